/*
 * Keeps a process-wide window log for the automation build, guarded by one mutex, and answers its
 * two test commands. __test_emit checks its arguments, then a spawned worker emits the events in
 * order and resolves the reply after the last one. __test_window_log returns the whole log as a
 * JSON array of strings.
 */
#include "framework/test_hooks.hpp"

#if SORVEL_AUTOMATION
#include <mutex>
#include <vector>

#include "common/runtime.hpp"
#include "framework/event_registry.hpp"
#include "framework/host.hpp"

namespace sorvel::fw::test_hooks {
namespace {

std::mutex g_log_m;
std::vector<std::string> g_log;

}  // namespace

void log_window(std::string_view entry) {
    std::lock_guard lk(g_log_m);
    // The log stops growing at 10000 entries; later entries are dropped without notice.
    if (g_log.size() < 10000) g_log.emplace_back(entry);
}

bool handle(Host& host, const std::string& cmd, const nlohmann::json& args, const std::shared_ptr<ReplyChannel>& reply) {
    if (cmd == "__test_emit") {
        // A worker thread emits `count` events, then replies: all of them must
        // reach the page before the reply.
        const auto count_arg = args.value("count", nlohmann::json(10));
        // A missing count means 10. A non-integer one becomes -1, so the range check rejects it.
        const int64_t count = count_arg.is_number_integer() ? count_arg.get<int64_t>() : -1;
        std::string event = "test-event";
        // A non-string event becomes empty text, which valid_event_name then checks like any other
        // name.
        if (auto e = args.find("event"); e != args.end()) event = e->is_string() ? e->get<std::string>() : "";
        if (count < 0 || count > 100000 || !valid_event_name(event)) {
            reply->reject("__test_emit takes {count: 0..100000, event: <name>}");
            return true;
        }
        auto app = host.app();
        (void)rt::spawn([app, reply, count, event] {
            for (int64_t i = 0; i < count; ++i) app->emit(event, nlohmann::json{{"seq", i}}.dump());
            reply->resolve(std::to_string(count));
        });
        return true;
    }
    if (cmd == "__test_window_log") {
        std::lock_guard lk(g_log_m);
        reply->resolve(nlohmann::json(g_log).dump());
        return true;
    }
    return false;
}

}  // namespace sorvel::fw::test_hooks
#endif
