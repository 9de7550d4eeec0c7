/*
 * Opens libcurl with dlopen on first use and fills a Functions table with the address of each
 * function it needs, once per process through a function-local static. open() hands a failure back
 * to its caller as text. lib() treats use after a failed open as a program error and aborts.
 */
#include "common/curl_lib.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace sorvel::http::curl {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct Loaded {
    Functions fns{};
    std::string error;  // empty once loaded
};

template <class F>
void bind(void* lib, const char* name, F& slot, std::string& error) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    // Only the first missing name is kept as the error; binding goes on, so every slot is set,
    // null where absent.
    if (!slot && error.empty()) error = std::string(kLibrary) + " has no " + name;
}

Loaded load() {
    Loaded l;
    // RTLD_NOW resolves every symbol at open, so a missing dependency fails here and not at some
    // later call; RTLD_LOCAL keeps libcurl's symbols out of the global namespace.
    void* h = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* why = dlerror();
        l.error = why ? why : std::string("cannot open ") + kLibrary;
        return l;
    }
    Functions& f = l.fns;
    std::string& e = l.error;
#define SORVEL_BIND(member) bind(h, "curl_" #member, f.member, e);
    SORVEL_BIND(global_init) SORVEL_BIND(easy_init) SORVEL_BIND(easy_setopt) SORVEL_BIND(easy_perform)
    SORVEL_BIND(easy_cleanup) SORVEL_BIND(easy_reset) SORVEL_BIND(easy_getinfo) SORVEL_BIND(easy_strerror)
    SORVEL_BIND(slist_append) SORVEL_BIND(slist_free_all) SORVEL_BIND(url) SORVEL_BIND(url_set)
    SORVEL_BIND(url_get) SORVEL_BIND(url_cleanup) SORVEL_BIND(url_strerror) SORVEL_BIND(free)
    SORVEL_BIND(multi_init) SORVEL_BIND(multi_add_handle) SORVEL_BIND(multi_remove_handle)
    SORVEL_BIND(multi_perform) SORVEL_BIND(multi_poll) SORVEL_BIND(multi_wakeup) SORVEL_BIND(multi_info_read)
    SORVEL_BIND(multi_setopt) SORVEL_BIND(multi_cleanup)
#undef SORVEL_BIND
    if (!e.empty()) return l;  // the handle stays open: nothing of it is used
    // global_init runs only once every function was found; a failed start keeps libcurl's text, so
    // open() then gives null.
    if (CURLcode rc = f.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) e = f.easy_strerror(rc);
    return l;
}

const Loaded& loaded() {
    static const Loaded l = load();  // thread-safe, once
    return l;
}

}  // namespace

const Functions* open(std::string* error) {
    const Loaded& l = loaded();
    if (l.error.empty()) return &l.fns;
    if (error) *error = l.error;
    return nullptr;
}

const Functions& lib() {
    const Loaded& l = loaded();
    if (!l.error.empty()) {
        std::fprintf(stderr, "libcurl used although it could not be opened: %s\n", l.error.c_str());
        std::abort();
    }
    return l.fns;
}

}  // namespace sorvel::http::curl
