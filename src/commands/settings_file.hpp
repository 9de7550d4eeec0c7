#pragma once
// The game's settings file "UserSettings.xml": where it is, reading it as
// text, replacing it safely, and the rules for the values stored in it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace sorvel {

// One rule for every command that reads or writes the file: below APPDATA
// when it is set, else below the default Wine prefix of HOME
// ("$HOME/.wine/drive_c/users/<last part of HOME>/AppData/Roaming"), then
// "Need for Speed World/Settings/UserSettings.xml". Errors: "Cannot determine
// APPDATA" (set but not valid text), "Cannot determine HOME", "Cannot
// determine username".
Result<std::filesystem::path> user_settings_path();

// Whether the system reports metadata for the path.
bool path_exists(const std::filesystem::path& p);

// The whole file; the error is the system's description ("not a regular
// file" for a pipe or a device).
Result<std::string> read_file_bytes(const std::filesystem::path& p);
// The whole file as UTF-8 text, at most kMaxSettingsFileBytes; the error is
// the cause.
Result<std::string> read_text_file(const std::filesystem::path& p);

// Replaces the file by writing a temporary file beside it and renaming it
// over it; the file keeps its permissions, a link keeps pointing at it.
Status replace_file(const std::filesystem::path& p, std::string_view bytes);

// Leading and trailing Unicode white space removed.
std::string_view trim_unicode(std::string_view s);

// Value rules of the file: an optional sign and decimal digits inside the
// signed 32-bit range; a decimal float (optional sign, digits and/or a
// fraction, optional exponent) or inf/infinity/nan in any case.
std::optional<int32_t> parse_int_value(std::string_view s);
std::optional<float> parse_float_value(std::string_view s);
// Shortest plain decimal that reads back as the same float ("0.52", "1").
// Only finite values can be written.
std::string format_float_value(float f);

// The names of the open elements joined with "/".
class ElementPath {
public:
    void push(const std::string& name);
    void pop();
    const std::string& str() const { return path_; }
    std::size_t depth() const { return sizes_.size(); }

private:
    std::string path_;
    std::vector<std::size_t> sizes_;
};

}  // namespace sorvel
