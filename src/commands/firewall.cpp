/*
 * Manages two named firewall rules, one for the launcher's executable and one for the game's
 * nfsw.exe, by running netsh with fixed argument lists. Every call to the tool goes through
 * netsh_run. The add, delete and show helpers build on it, and the public functions pick rules
 * through select_items and stop at the first rule that fails. Whether a rule is present is read
 * back by showing it by name and looking at netsh's output text.
 */
#include "commands/firewall.hpp"

#include "commands/launcher_paths.hpp"
#include "commands/settings_file.hpp"
#include "common/charset.hpp"
#include "common/text.hpp"

namespace sorvel {
namespace {

}  // namespace

nlohmann::ordered_json presence_json(const LauncherGamePresence& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["has_launcher"] = p.has_launcher;
    j["has_game"] = p.has_game;
    return j;
}

// Anything but these two exact words, the empty string included, selects both rules.
Selection select_items(const std::string& which) {
    if (which == "launcher") return {true, false};
    if (which == "game") return {false, true};
    return {true, true};
}

Result<proc::Output> netsh_run(const std::vector<std::string>& args) {
    auto out = proc::run("netsh", args);
    if (!out) return Err("netsh: " + out.error());
    return out;
}

Status fw_add_rule(const std::string& name, const std::string& program) {
    // The same rule name is added twice, once for inbound and once for outbound traffic.
    for (const char* dir : {"in", "out"}) {
        auto out = netsh_run({"advfirewall", "firewall", "add", "rule", "name=" + name, std::string("dir=") + dir,
                              "action=allow", "program=" + program, "protocol=any", "enable=yes", "profile=any"});
        if (!out) return Err(out.error());
        // A non-zero exit whose output contains "already" (case ignored) is taken to mean the rule
        // exists, and the loop goes on.
        if (out->status.success()) continue;
        std::string text = out->stdout_text();
        if (to_lower_ascii(text).find("already") != std::string::npos) continue;
        return Err("netsh add rule failed: " + std::string(trim_unicode(text)));
    }
    return {};
}

Status fw_delete_rule(const std::string& name) {
    // Only a failure to start netsh is an error; the exit status is not looked at, so deleting a
    // name with no rule still succeeds.
    auto out = netsh_run({"advfirewall", "firewall", "delete", "rule", "name=" + name});
    if (!out) return Err(out.error());
    return {};
}

bool fw_rule_exists(const std::string& name) {
    auto out = netsh_run({"advfirewall", "firewall", "show", "rule", "name=" + name});
    // Present only when netsh starts, exits with success, and its output lacks "No rules match";
    // any other outcome answers false.
    return out && out->status.success() && out->stdout_text().find("No rules match") == std::string::npos;
}

Status check_firewall_api() {
    auto out = netsh_run({"advfirewall", "show", "allprofiles", "state"});
    if (!out) return Err(out.error());
    // The profile-state query serves only as a probe of whether netsh's firewall context answers.
    if (!out->status.success()) return Err("Windows Firewall API unavailable");
    return {};
}

LauncherGamePresence check_firewall_rules() {
    LauncherGamePresence p;
    p.has_launcher = fw_rule_exists(kLauncherRule);
    p.has_game = fw_rule_exists(kGameRule);
    return p;
}

Status add_firewall_rules(const std::string& game_path, const std::string& which) {
    // The launcher rule is tied to the path of the running executable.
    auto exe = current_exe_path();
    if (!exe) return Err("Cannot determine launcher exe: " + exe.error());
    return add_firewall_rules_for(*exe, game_path, which);
}

Status add_firewall_rules_for(const std::filesystem::path& launcher_exe, const std::string& game_path,
                              const std::string& which) {
    std::string launcher = charset::to_valid_utf8(launcher_exe.string());
    // Both paths are made valid UTF-8 before they go into the program= argument.
    std::string game = charset::to_valid_utf8((std::filesystem::path(game_path) / "nfsw.exe").string());
    Selection sel = select_items(which);
    if (sel.launcher)
        if (auto st = fw_add_rule(kLauncherRule, launcher); !st) return st;
    if (sel.game)
        if (auto st = fw_add_rule(kGameRule, game); !st) return st;
    return {};
}

Status remove_firewall_rules(const std::string& which) {
    Selection sel = select_items(which);
    if (sel.launcher)
        if (auto st = fw_delete_rule(kLauncherRule); !st) return st;
    if (sel.game)
        if (auto st = fw_delete_rule(kGameRule); !st) return st;
    return {};
}

}  // namespace sorvel
