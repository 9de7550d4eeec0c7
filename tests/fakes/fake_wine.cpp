// Stands in for `wine` in tests: records how it was started, talks to the
// game address it was given as the game would, then ends as told.
//
//   wine <exe> <SERVER ID> <game address> <token> <user id>
//   wine --version      prints a version line and ends, as wine does
//
// Environment:
//   FAKE_WINE_RECORD    file that receives a JSON record: args, cwd, the
//                       WINEDLLOVERRIDES value, and the answers to the requests
//   FAKE_WINE_REQUESTS  paths separated by "|", each fetched as
//                       <game address><path> before the record is written
//   FAKE_WINE_WAIT      end only once this file exists (at most 120 s)
//   FAKE_WINE_EXIT      exit status (default 0)
//   FAKE_WINE_SIGNAL    end by this signal instead
//   FAKE_WINE_NAME      the process name to take at once (as the game's
//                       own process is named, for a watch by name)
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "common/text.hpp"

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::puts("wine-9.0 (fake)");
        return 0;
    }
    if (const std::string name = env("FAKE_WINE_NAME"); !name.empty()) ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    nlohmann::json record;
    record["args"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
    record["cwd"] = std::filesystem::current_path().string();
    const char* overrides = std::getenv("WINEDLLOVERRIDES");
    record["WINEDLLOVERRIDES"] = overrides ? nlohmann::json(overrides) : nlohmann::json(nullptr);
    record["pid"] = ::getpid();
    record["answers"] = nlohmann::json::array();

    const std::string requests = env("FAKE_WINE_REQUESTS");
    if (!requests.empty() && argc > 3) {
        sorvel::http::ClientOptions o;
        o.max_redirects = 0;
        auto client = sorvel::http::Client::build(o);
        const std::string base = sorvel::trim_trailing_slashes(argv[3]);
        std::size_t start = 0;
        while (client && start <= requests.size()) {
            auto bar = requests.find('|', start);
            const std::string path = requests.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            auto r = (*client)->get(base + path);
            if (r)
                record["answers"].push_back({{"path", path}, {"status", r->status}, {"body", r->body}});
            else
                record["answers"].push_back({{"path", path}, {"error", r.error()}});
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
    }

    if (const std::string out = env("FAKE_WINE_RECORD"); !out.empty()) {
        const std::string tmp = out + ".tmp";
        std::ofstream(tmp) << record.dump();
        std::filesystem::rename(tmp, out);
    }
    if (const std::string wait = env("FAKE_WINE_WAIT"); !wait.empty()) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!std::filesystem::exists(wait) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (const std::string sig = env("FAKE_WINE_SIGNAL"); !sig.empty()) {
        const int n = std::atoi(sig.c_str());
        ::signal(n, SIG_DFL);
        ::raise(n);
    }
    const std::string code = env("FAKE_WINE_EXIT");
    return code.empty() ? 0 : std::atoi(code.c_str());
}
