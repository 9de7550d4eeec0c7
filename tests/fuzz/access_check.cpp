// Glob patterns, the capability document and the access check of plug-in
// commands: the key, the page's address and the scoped values come from the
// page.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/acl.hpp"
#include "framework/glob.hpp"
#include "lib/app_context.hpp"

using namespace sorvel;
using namespace sorvel::fw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const Capability kBuiltIn = [] {
        auto c = Capability::parse(app_context::capability_json());
        if (!c.ok()) std::abort();
        return std::move(*c);
    }();

    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: {  // a call of the page against the built-in capability
            const std::string key = in.ConsumeRandomLengthString(80);
            const std::string url = in.ConsumeRandomLengthString(120);
            const bool local = in.ConsumeBool();
            const std::string value = in.ConsumeRemainingBytesAsString();
            Caller who{"main", "main", local, url};
            auto access = check_access(kBuiltIn, key, who);
            if (access.ok()) {
                for (const char* scope_key : {"url", "path", "name"}) (void)scope_allows(access->scopes, scope_key, value);
            }
            (void)split_plugin_key(key);
            break;
        }
        case 1: {  // any pattern against any text
            const std::string pattern = in.ConsumeRandomLengthString(64);
            const std::string text = in.ConsumeRemainingBytesAsString();
            auto g = Glob::compile(pattern);
            if (g.ok()) {
                (void)g->matches(text);
                if (pattern.find_first_of("*?[") == std::string::npos && g->matches(text) != (pattern == text))
                    std::abort();  // a plain pattern matches itself only
            }
            break;
        }
        default: {  // a capability document
            auto c = Capability::parse(in.ConsumeRemainingBytesAsString());
            if (c.ok()) (void)check_access(*c, "plugin:app|version", Caller{"main", "main", true, "app://localhost/"});
        }
    }
    return 0;
}
