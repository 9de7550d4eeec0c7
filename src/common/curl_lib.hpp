#pragma once
// libcurl, opened on the first HTTP client instead of at exec: with the
// libraries it pulls in (TLS, SSH, LDAP, RTMP...) it is a dozen of the
// libraries the launcher would otherwise load, relocate and initialise
// before its window, for requests that come later if at all.
#include <curl/curl.h>

#include <string>
#include <type_traits>

namespace sorvel::http::curl {

struct Functions {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_free) free;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_cleanup) multi_cleanup;
};

// Opens the library and initialises it, once per process. Null, with why in
// `error`, when it cannot be opened, lacks a function or does not start.
const Functions* open(std::string* error);

// The library once open() has succeeded: every transfer comes from a client
// that was built only after it did.
const Functions& lib();

// What curl_easy_setopt's own type checks would insist on: an integer goes
// as the long (or curl_off_t) that libcurl reads back.
template <class T>
CURLcode setopt(CURL* h, CURLoption option, T value) {
    static_assert(!std::is_integral_v<T> || std::is_same_v<T, long> || std::is_same_v<T, curl_off_t>,
                  "libcurl reads integer options as long or curl_off_t");
    return lib().easy_setopt(h, option, value);
}

}  // namespace sorvel::http::curl
