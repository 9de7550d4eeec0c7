#pragma once
// Glob patterns for window labels, URL scopes and path scopes: `*` (also
// written `**`) matches any run of characters, `/` included; `?` one
// character; `[abc]`, `[a-z]` and `[!abc]` a character class.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sorvel::fw {

class Glob {
public:
    static Result<Glob> compile(std::string_view pattern);
    bool matches(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

private:
    explicit Glob(std::string p) : pattern_(std::move(p)) {}
    std::string pattern_;
};

}  // namespace sorvel::fw
