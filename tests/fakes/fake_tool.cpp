// Stand-ins for host programs that this machine lacks, chosen by the name
// they are started under (a link named "netsh" or "powershell"); under any
// other name the program only records that it ran.
//
// Every run appends one JSON line {"tool", "args", "cwd"} to
// $SORVEL_FAKE_DIR/calls.jsonl. The state the tools keep (firewall rules,
// scanner exclusions) lives in that folder too. $SORVEL_FAKE_DIR/answers.json
// may hold [{"tool", "match", "code", "stdout", "stderr"}]: the first entry of
// the tool whose "match" occurs in the joined arguments answers instead of
// the emulation. Such an entry may instead end the run by "signal" (its
// default action), or "hold" it until a signal ends it (at most 300 s).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Falls back to the system temp folder when SORVEL_FAKE_DIR is unset or empty.
fs::path state_dir() {
    const char* d = std::getenv("SORVEL_FAKE_DIR");
    return d && *d ? fs::path(d) : fs::temp_directory_path();
}

// A missing or unparsable file gives `fallback`, so a tool's first run starts from empty state.
json load(const std::string& name, json fallback) {
    std::ifstream in(state_dir() / name);
    if (!in) return fallback;
    try {
        return json::parse(in);
    } catch (...) {
        return fallback;
    }
}

// Overwrites the whole file each time.
void save(const std::string& name, const json& v) { std::ofstream(state_dir() / name) << v.dump(2); }

// `cwd` is read with an error code, so a failing lookup records an empty path instead of throwing.
// Invalid UTF-8 in arguments is replaced rather than aborting the dump.
void record(const std::string& tool, const std::vector<std::string>& args) {
    std::error_code ec;
    json line = {{"tool", tool}, {"args", args}, {"cwd", fs::current_path(ec).string()}};
    std::ofstream(state_dir() / "calls.jsonl", std::ios::app) << line.dump(-1, ' ', false, json::error_handler_t::replace)
                                                              << "\n";
}

// Writes and flushes both streams, then hands back the exit code for the caller to return.
int answer(const std::string& out, const std::string& err, int code) {
    std::cout << out << std::flush;
    std::cerr << err << std::flush;
    return code;
}

// Entries of other tools are skipped. A missing "match" is the empty string, which occurs in any
// arguments.
std::optional<int> scripted(const std::string& tool, const std::string& joined) {
    for (const auto& a : load("answers.json", json::array())) {
        if (a.value("tool", "") != tool || joined.find(a.value("match", "")) == std::string::npos) continue;
        // Core dumps are turned off and the default action restored before raising, so the signal
        // ends the run the way a crash would. If that action does not end the process, the entry
        // goes on to "hold" and its answer.
        if (int sig = a.value("signal", 0)) {
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::signal(sig, SIG_DFL);
            ::raise(sig);
        }
        if (a.value("hold", false)) {
            ::alarm(300);
            for (;;) ::pause();
        }
        // Missing fields default to empty output and exit code 0.
        return answer(a.value("stdout", ""), a.value("stderr", ""), a.value("code", 0));
    }
    return std::nullopt;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// ---- netsh advfirewall ----

constexpr const char* kNoRules = "No rules match the specified criteria.\n";

// Returns what follows "key=" in the first argument that starts with it; an absent key and an
// empty value both give "".
std::string value_of(const std::vector<std::string>& args, const std::string& key) {
    for (const auto& a : args)
        if (a.rfind(key + "=", 0) == 0) return a.substr(key.size() + 1);
    return "";
}

int netsh(const std::vector<std::string>& a) {
    // True when the arguments begin with exactly these words; later arguments are free.
    auto is = [&](std::initializer_list<const char*> words) {
        if (a.size() < words.size()) return false;
        std::size_t i = 0;
        for (const char* w : words)
            if (a[i++] != w) return false;
        return true;
    };
    // Only this exact argument list reports the three profiles as ON.
    if (a == std::vector<std::string>{"advfirewall", "show", "allprofiles", "state"}) {
        std::string out;
        for (const char* p : {"Domain", "Private", "Public"})
            out += std::string("\n") + p + " Profile Settings:\n----------------------------------------------------------------------\nState                                 ON\n";
        return answer(out + "Ok.\n\n", "", 0);
    }
    // Rules persist across runs in netsh_rules.json as a name, direction and program.
    json rules = load("netsh_rules.json", json::array());
    std::string name = value_of(a, "name");
    auto named = [&](const json& r) { return r["name"] == name; };
    if (is({"advfirewall", "firewall", "add", "rule"})) {
        std::string dir = value_of(a, "dir");
        // A rule needs a name, a direction of in or out, and action=allow. Anything else fails
        // with exit code 1 and saves nothing. Adding an existing name stores a second rule under
        // it.
        if (name.empty() || (dir != "in" && dir != "out") || value_of(a, "action") != "allow")
            return answer("A specified value is not valid.\n\nUsage: add rule name=<string> dir=in|out ...\n", "", 1);
        rules.push_back({{"name", name}, {"dir", dir}, {"program", value_of(a, "program")}});
        save("netsh_rules.json", rules);
        return answer("Ok.\n\n", "", 0);
    }
    if (is({"advfirewall", "firewall", "delete", "rule"}) || is({"advfirewall", "firewall", "show", "rule"})) {
        // Every rule with the name matches, so a name added twice is shown twice and deleted
        // together. No match fails with exit code 1 for both verbs.
        std::size_t n = std::count_if(rules.begin(), rules.end(), named);
        if (n == 0) return answer("\n" + std::string(kNoRules) + "\n", "", 1);
        // `is` has already required at least four arguments, so a[2] is the verb.
        if (a[2] == "show") {
            std::string out;
            for (const auto& r : rules)
                if (named(r))
                    out += "\nRule Name:                            " + name +
                           "\n----------------------------------------------------------------------\nEnabled:       "
                           "                       Yes\nDirection:                            " +
                           (r["dir"] == "in" ? "In" : "Out") + "\nAction:                               Allow\n";
            return answer(out + "Ok.\n\n", "", 0);
        }
        rules.erase(std::remove_if(rules.begin(), rules.end(), named), rules.end());
        save("netsh_rules.json", rules);
        return answer("\nDeleted " + std::to_string(n) + " rule(s).\nOk.\n\n", "", 0);
    }
    // Any other command exits with 1 and names its first argument.
    return answer("The following command was not found: " + (a.empty() ? "" : a[0]) + ".\n", "", 1);
}

// ---- powershell and the scanner's preferences ----

// U+2018..U+201B and ': what PowerShell takes for a single quote.
std::size_t quote_at(const std::string& s, std::size_t i) {
    // Gives the quote's length in bytes, 1 for the ASCII one and 3 for the UTF-8 forms, or 0 when
    // s[i] starts no quote. The bounds checks keep a truncated sequence from counting.
    if (i < s.size() && s[i] == '\'') return 1;
    if (i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' && static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x9B)
        return 3;
    return 0;
}

// A single-quoted literal starting at s[i]: its value and the index after it.
std::optional<std::pair<std::string, std::size_t>> literal(const std::string& s, std::size_t i) {
    // Any of these quote forms opens, closes or escapes, and the forms need not match each other.
    std::size_t q = quote_at(s, i);
    if (!q) return std::nullopt;
    i += q;
    std::string out;
    while (i < s.size()) {
        // Example: 'it''s' yields it's and the index just past the last quote.
        if (std::size_t q1 = quote_at(s, i)) {
            std::size_t q2 = quote_at(s, i + q1);
            // A quote not followed by another closes the literal.
            if (!q2) return std::make_pair(out, i + q1);
            out += s.substr(i + q1, q2);  // a doubled quote stands for the second one
            i += q1 + q2;
            continue;
        }
        out += s[i++];
    }
    // No closing quote was found.
    return std::nullopt;
}

int parser_error(const std::string& script) {
    return answer("", "ParserError: The string is missing the terminator or has unexpected tokens: " + script + "\n", 1);
}

int powershell(const std::vector<std::string>& a) {
    // Anything but exactly these four arguments exits with 64.
    if (a.size() != 4 || a[0] != "-NoProfile" || a[1] != "-NonInteractive" || a[2] != "-Command")
        return answer("", "powershell: unexpected arguments\n", 64);
    const std::string& script = a[3];
    json excl = load("defender_exclusions.json", json::array());
    // The probe succeeds silently, as if the scanner were present.
    if (script == "Get-MpPreference -ErrorAction Stop | Out-Null") return 0;
    if (script == "(Get-MpPreference -ErrorAction Stop).ExclusionPath -join \"`n\"") {
        std::string out;
        // Exclusions are joined by newlines with one more at the end, so an empty list prints just
        // a newline.
        for (std::size_t i = 0; i < excl.size(); ++i) out += (i ? "\n" : "") + excl[i].get<std::string>();
        return answer(out + "\n", "", 0);
    }
    for (const char* verb : {"Add-MpPreference", "Remove-MpPreference"}) {
        std::string head = std::string(verb) + " -ExclusionPath ";
        if (script.rfind(head, 0) != 0) continue;
        auto lit = literal(script, head.size());
        // The literal must be followed by " -Force" and nothing else; otherwise the run fails like
        // a PowerShell parse error, with exit code 1.
        if (!lit || script.substr(lit->second) != " -Force") return parser_error(script);
        const std::string& path = lit->first;
        // Paths compare after ASCII lower-casing, byte by byte.
        auto same = [&](const json& e) { return lower(e.get<std::string>()) == lower(path); };
        // Adding skips a path already present in any case, and removing drops every
        // case-insensitive match. The file is saved either way.
        if (verb[0] == 'A') {
            if (std::none_of(excl.begin(), excl.end(), same)) excl.push_back(path);
        } else {
            excl.erase(std::remove_if(excl.begin(), excl.end(), same), excl.end());
        }
        save("defender_exclusions.json", excl);
        return 0;
    }
    return 0;  // any other script: only recorded (see answers.json)
}

}  // namespace

int main(int argc, char** argv) {
    // The tool is chosen by the bare name it was started under, so links of different names share
    // this program.
    std::string tool = fs::path(argv[0]).filename().string();
    std::vector<std::string> args(argv + 1, argv + argc);
    // Recording comes first, so a run that a scripted signal or hold ends still appears in
    // calls.jsonl.
    record(tool, args);
    std::string joined;
    // An answer's "match" is searched for in the arguments joined by single spaces.
    for (const auto& s : args) joined += (joined.empty() ? "" : " ") + s;
    if (auto code = scripted(tool, joined)) return *code;
    if (tool == "netsh") return netsh(args);
    if (tool == "powershell") return powershell(args);
    return 0;
}
