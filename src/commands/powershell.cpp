/*
 * Runs PowerShell commands and prepares text for use inside their single-quoted literals.
 */
#include "commands/powershell.hpp"

#include "commands/settings_file.hpp"
#include "common/process.hpp"

namespace sorvel {

Result<std::string> run_powershell(const std::string& script) {
    auto out = proc::run("powershell", {"-NoProfile", "-NonInteractive", "-Command", script});
    if (!out) return Err("PowerShell: " + out.error());
    std::string stdout_text(trim_unicode(out->stdout_text()));
    if (out->status.success()) return stdout_text;
    std::string stderr_text(trim_unicode(out->stderr_text()));
    // Standard error is preferred as the message; standard output stands in only when standard
    // error is empty.
    return Err(stderr_text.empty() ? stdout_text : stderr_text);
}

Result<std::string> ps_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        std::string_view rest = text.substr(i);
        // Carriage return, line feed, NUL and three multi-byte line separators are refused rather
        // than escaped.
        if (c == '\n' || c == '\r' || c == '\0' || rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") ||
            rest.starts_with("\xE2\x80\xA9"))
            return Err("Path with a line break or NUL refused");
        out += c;
        // Each quote is written twice, so it's becomes it''s.
        if (c == '\'') {
            out += '\'';
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
            // U+2018..U+201B: E2 80 98..9B
            out.append(text.substr(i + 1, 2));
            // The three-byte curly quote is written twice. Its first byte is already out, the next
            // two bytes finish it, and then the whole sequence follows again; i skips the two
            // trailing bytes.
            out.append(text.substr(i, 3));
            i += 2;
        }
    }
    return out;
}

}  // namespace sorvel
