#pragma once
// Puts the fake host programs (tests/fakes: netsh, powershell) first on PATH
// for one test, with a fresh folder for what they record and keep.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/process_state.hpp"  // EnvGuard
#include "kit/temp_dir.hpp"

namespace sorvel::testkit {

struct FakeCall {
    std::string tool;
    std::vector<std::string> args;
    std::string cwd;
};

class FakeTools {
public:
    // `bin`: the folder of the fakes (SORVEL_FAKE_BIN). An empty one puts an
    // empty folder first and takes the rest of PATH away: no tool is found.
    explicit FakeTools(const std::string& bin) {
        save("PATH", path_);
        save("SORVEL_FAKE_DIR", dir_);
        std::filesystem::create_directories(state_.path() / "empty");
        std::string first = bin.empty() ? (state_.path() / "empty").string() : bin;
        ::setenv("PATH", (bin.empty() ? first : first + ":" + path_.value_or("/usr/bin:/bin")).c_str(), 1);
        ::setenv("SORVEL_FAKE_DIR", state_.path().c_str(), 1);
    }
    ~FakeTools() {
        restore("PATH", path_);
        restore("SORVEL_FAKE_DIR", dir_);
    }
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    const std::filesystem::path& dir() const { return state_.path(); }

    // The next runs of `tool` whose joined arguments contain `match` answer so.
    void answer(const std::string& tool, const std::string& match, int code, const std::string& out,
                const std::string& err = "") {
        script({{"tool", tool}, {"match", match}, {"code", code}, {"stdout", out}, {"stderr", err}});
    }
    // The next runs of `tool` end by `signal` instead of answering.
    void end_by_signal(const std::string& tool, int signal) { script({{"tool", tool}, {"match", ""}, {"signal", signal}}); }
    // The next runs of `tool` stay until a signal ends them.
    void hold(const std::string& tool) { script({{"tool", tool}, {"match", ""}, {"hold", true}}); }
    void clear_answers() {
        answers_ = nlohmann::json::array();
        std::filesystem::remove(state_.path() / "answers.json");
    }

    std::vector<FakeCall> calls() const {
        std::vector<FakeCall> out;
        std::ifstream in(state_.path() / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line);
            out.push_back({j["tool"], j["args"].get<std::vector<std::string>>(), j["cwd"]});
        }
        return out;
    }
    void clear_calls() { std::filesystem::remove(state_.path() / "calls.jsonl"); }

    // The tools' kept state, e.g. "netsh_rules.json", "defender_exclusions.json".
    nlohmann::json state(const std::string& name) const {
        std::ifstream in(state_.path() / name);
        if (!in) return nlohmann::json::array();
        return nlohmann::json::parse(in);
    }
    void set_state(const std::string& name, const nlohmann::json& v) {
        std::ofstream(state_.path() / name) << v.dump();
    }

private:
    void script(nlohmann::json entry) {
        answers_.push_back(std::move(entry));
        std::ofstream(state_.path() / "answers.json") << answers_.dump();
    }
    static void save(const char* name, std::optional<std::string>& slot) {
        if (const char* v = std::getenv(name)) slot = v;
    }
    static void restore(const char* name, const std::optional<std::string>& v) {
        if (v)
            ::setenv(name, v->c_str(), 1);
        else
            ::unsetenv(name);
    }

    TempDir state_;
    std::optional<std::string> path_, dir_;
    nlohmann::json answers_ = nlohmann::json::array();
};

}  // namespace sorvel::testkit
