#pragma once
// Running PowerShell scripts, and placing text into their single-quoted
// literals.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sorvel {

// `powershell -NoProfile -NonInteractive -Command <script>`: the trimmed
// standard output on exit status 0; otherwise the trimmed standard error, or
// the trimmed standard output when that is empty. "PowerShell: {}" when it
// cannot be started.
Result<std::string> run_powershell(const std::string& script);

// The text with every character PowerShell takes for a single quote (' and
// U+2018 to U+201B) doubled, so that it cannot end the literal it is placed
// in. Text with a line break or a NUL is refused.
Result<std::string> ps_escape(std::string_view text);

}  // namespace sorvel
