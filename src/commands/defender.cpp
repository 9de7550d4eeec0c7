/*
 * Checks, adds and removes security-scanner folder exclusions for the launcher and game folders by
 * running PowerShell preference commands. A check reads the whole exclusion list once and matches
 * each folder against it after normalising both sides. A change issues one add or remove command
 * per selected folder, launcher first, and stops at the first failure. The plain entry points look
 * up the launcher folder first and then call the _for variants.
 */
#include "commands/defender.hpp"

#include <vector>

#include "commands/launcher_paths.hpp"
#include "commands/powershell.hpp"
#include "commands/process_queries.hpp"
#include "commands/settings_file.hpp"

namespace sorvel {
namespace {

// -ErrorAction Stop turns a failing cmdlet into an error rather than a warning.
constexpr const char* kProbeScript = "Get-MpPreference -ErrorAction Stop | Out-Null";
// Joins the list with newlines, the form that exclusion_listed splits on.
constexpr const char* kListScript = "(Get-MpPreference -ErrorAction Stop).ExclusionPath -join \"`n\"";

// Lower case, blanks around it and trailing separators removed ("C:\" keeps
// its own).
std::string comparable(std::string_view path) {
    // A path that fails to lower-case becomes empty, and an empty path never matches.
    std::string p = utf8_to_lower(trim_unicode(path)).value_or("");
    while (p.size() > 1 && (p.back() == '\\' || p.back() == '/') && !(p.size() == 3 && p[1] == ':')) p.pop_back();
    return p;
}

Status change_one(bool add, const std::string& folder) {
    // The escaped folder goes inside single quotes in the script; if escaping fails, nothing is
    // run.
    auto escaped = ps_escape(folder);
    if (!escaped) return Err(escaped.error());
    std::string script = std::string(add ? "Add-MpPreference" : "Remove-MpPreference") + " -ExclusionPath '" +
                         *escaped + "' -Force";
    auto r = run_powershell(script);
    if (!r) return Err(r.error());
    return {};
}

}  // namespace

bool exclusion_listed(const std::string& list, const std::string& folder) {
    std::string wanted = comparable(folder);
    if (wanted.empty()) return false;
    std::size_t start = 0;
    // The <= makes sure the text after the last newline is still compared.
    while (start <= list.size()) {
        std::size_t nl = list.find('\n', start);
        if (nl == std::string::npos) nl = list.size();
        if (comparable(std::string_view(list).substr(start, nl - start)) == wanted) return true;
        start = nl + 1;
    }
    return false;
}

Status check_defender_api() {
    auto r = run_powershell(kProbeScript);
    if (!r) return Err(r.error());
    return {};
}

Result<LauncherGamePresence> check_defender_exclusions_for(const std::string& launcher_dir,
                                                           const std::string& game_path) {
    auto list = run_powershell(kListScript);
    if (!list) return Err(list.error());
    // Both answers come from the same list, read once.
    return LauncherGamePresence{exclusion_listed(*list, launcher_dir), exclusion_listed(*list, game_path)};
}

Status change_defender_exclusions_for(bool add, const std::string& launcher_dir, const std::string& game_path,
                                      const std::string& which) {
    Selection sel = select_items(which);
    // The launcher comes first; if it fails, the game folder is left unchanged.
    if (sel.launcher)
        if (auto st = change_one(add, launcher_dir); !st) return st;
    if (sel.game)
        if (auto st = change_one(add, game_path); !st) return st;
    return {};
}

Result<LauncherGamePresence> check_defender_exclusions(const std::string& game_path) {
    auto dir = get_launcher_dir();
    if (!dir) return Err(dir.error());
    return check_defender_exclusions_for(*dir, game_path);
}

Status add_defender_exclusions(const std::string& game_path, const std::string& which) {
    auto dir = get_launcher_dir();
    if (!dir) return Err(dir.error());
    return change_defender_exclusions_for(true, *dir, game_path, which);
}

Status remove_defender_exclusions(const std::string& game_path, const std::string& which) {
    auto dir = get_launcher_dir();
    if (!dir) return Err(dir.error());
    return change_defender_exclusions_for(false, *dir, game_path, which);
}

}  // namespace sorvel
