/*
 * Tests the downloader's event layer. It checks that to_json renders DownloadEvent and VerifyEvent
 * with a fixed key order, full-width numbers and escaped text. It checks that emit_download and
 * emit_verify send under their event names and absorb exceptions from the app, and that
 * progress_rate turns bytes and elapsed seconds into speed and eta. ProgressReporter is also
 * covered: it repeatedly builds an event from the current rate and emits it, and stop() sends one
 * final event and nothing after. EventLog and ThrowingApp are the AppHandle implementations these
 * checks run against.
 */
#include "downloader/events.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "kit/wait_until.hpp"

using namespace sorvel;
using sorvel::testkit::wait_until;
using namespace std::chrono_literals;

namespace {

// Records every event; `after_stop` counts those that arrive once the test
// has declared the sender stopped.
class EventLog : public AppHandle {
public:
    // closed_ is read under the same lock that guards the append, so an emit that lands after
    // close() is counted in after_stop_ and still recorded.
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lk(m_);
        if (closed_) ++after_stop_;
        events_.emplace_back(std::string(event), std::move(payload));
    }
    std::shared_ptr<WindowHandle> window(std::string_view) override { return nullptr; }
    [[noreturn]] void exit(int) override { std::abort(); }

    // Returns a copy made under the lock, so a test can iterate it while a reporter thread keeps
    // emitting.
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lk(m_);
        return events_;
    }
    std::size_t size() const {
        std::lock_guard lk(m_);
        return events_.size();
    }
    // Marks the moment the test treats the sender as stopped; every later emit raises after_stop_.
    void close() {
        std::lock_guard lk(m_);
        closed_ = true;
    }
    std::size_t after_stop() const {
        std::lock_guard lk(m_);
        return after_stop_;
    }

private:
    // Mutable so the const accessors can lock it.
    mutable std::mutex m_;
    std::vector<std::pair<std::string, std::string>> events_;
    bool closed_ = false;
    std::size_t after_stop_ = 0;
};

class ThrowingApp : public AppHandle {
public:
    // Every emit throws, so any sender given this app must contain the failure itself.
    void emit(std::string_view, std::string) override { throw std::runtime_error("page gone"); }
    std::shared_ptr<WindowHandle> window(std::string_view) override { return nullptr; }
    [[noreturn]] void exit(int) override { std::abort(); }
};

// Polls through wait_until until at least n events are logged; the result is false if wait_until
// gives up first.
bool wait_for_events(const EventLog& log, std::size_t n) {
    return wait_until([&] { return log.size() >= n; });
}

}  // namespace

// Only status and file_name are set, yet every key is written, with numbers as 0 and error as JSON
// null.
TEST(Events, DownloadEventWithNothingCountedHasAllKeys) {
    DownloadEvent ev;
    ev.status = "verifying";
    ev.file_name = "x";
    EXPECT_EQ(to_json(ev),
              R"({"status":"verifying","file_name":"x","current_file":0,"total_files":0,"downloaded_bytes":0,)"
              R"("total_bytes":0,"speed":0,"eta":0,"error":null})");
}

// The maximum uint32 and uint64 values show that counts are printed as exact integers with no
// rounding or truncation.
TEST(Events, RecordsKeepTheirKeyOrderAndFullRanges) {
    DownloadEvent d;
    d.status = "downloading";
    d.file_name = "Sections 3/12";
    d.current_file = std::numeric_limits<uint32_t>::max();
    d.total_files = 12;
    d.downloaded_bytes = std::numeric_limits<uint64_t>::max();
    d.total_bytes = 5;
    d.speed = 6;
    d.eta = 7;
    d.error = "boom";
    EXPECT_EQ(to_json(d),
              R"({"status":"downloading","file_name":"Sections 3/12","current_file":4294967295,"total_files":12,)"
              R"("downloaded_bytes":18446744073709551615,"total_bytes":5,"speed":6,"eta":7,"error":"boom"})");

    VerifyEvent v;
    v.status = "scanning";
    v.current_file = "[Game] Data/a.bin";
    v.current_index = 1;
    v.total_files = 2;
    v.corrupted_count = 3;
    EXPECT_EQ(to_json(v),
              R"({"status":"scanning","current_file":"[Game] Data/a.bin","current_index":1,"total_files":2,)"
              R"("corrupted_count":3})");
}

TEST(Events, TextsAreEscapedAndKeptValid) {
    struct Case {
        std::string text, json;
    };
    const std::vector<Case> cases = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\Games\\nfsw.exe", R"("C:\\Games\\nfsw.exe")"},
        {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
        {std::string("ctl\x01\x1f", 5), R"("ctl\u0001\u001f")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad\xFFtail", "\"bad\xEF\xBF\xBDtail\""},  // never an exception for a stray byte
    };
    for (auto& c : cases) {
        VerifyEvent v;
        v.status = "repairing";
        v.current_file = c.text;
        EXPECT_EQ(to_json(v), R"({"status":"repairing","current_file":)" + c.json +
                                  R"(,"current_index":0,"total_files":0,"corrupted_count":0})");
        DownloadEvent d;
        d.file_name = c.text;
        EXPECT_NE(to_json(d).find(R"("file_name":)" + c.json), std::string::npos) << to_json(d);
    }
}

// The payload sent must be exactly what to_json gives for the same record.
TEST(Events, EmitUsesTheEventNamesAndSwallowsDeliveryFailures) {
    EventLog log;
    DownloadEvent d;
    d.status = "completed";
    d.file_name = "Repair complete";
    VerifyEvent v;
    v.status = "completed";
    emit_download(log, d);
    emit_verify(log, v);
    auto evs = log.events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].first, "download-progress");
    EXPECT_EQ(evs[0].second, to_json(d));
    EXPECT_EQ(evs[1].first, "verify-progress");
    EXPECT_EQ(evs[1].second, to_json(v));

    // With an app that throws on every emit, both senders must still return normally.
    ThrowingApp broken;
    EXPECT_NO_THROW(emit_download(broken, d));
    EXPECT_NO_THROW(emit_verify(broken, v));
}

TEST(Events, ProgressRateTable) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* name;
        uint64_t bytes;
        double elapsed;
        uint64_t base;
        uint64_t speed, eta;
    };
    // Speed is bytes over elapsed, truncated, and only once elapsed exceeds half a second; eta is
    // remaining bytes (base minus bytes) over the untruncated rate. For example, 1000 bytes in 2.0
    // s with base 5000 gives speed 500 and 4000 / 500 = 8. For 1000 bytes in 0.5001 s, the rate
    // 1999.6 gives speed 1999 and eta 4000 / 1999.6 = 2.
    const std::vector<Case> cases = {
        {"nothing yet", 0, 0.0, 100, 0, 0},
        {"half a second is not enough", 1000, 0.5, 5000, 0, 0},
        {"just past half a second", 1000, 0.5001, 5000, 1999, 2},
        {"plain", 1000, 2.0, 5000, 500, 8},
        {"speed truncated", 1000, 3.0, 2000, 333, 3},  // 1000 / 333 = 3.003
        {"eta from real division", 1000, 1.0, 2999, 1000, 1},
        {"remaining equal to bytes", 1000, 2.0, 1000, 500, 0},
        {"remaining below bytes", 1000, 2.0, 10, 500, 0},
        {"no bytes means no speed and no eta", 0, 10.0, 5000, 0, 0},
        {"speed saturates", kMax, 0.75, kMax, kMax, 0},
        {"eta saturates", 1, 1.0, kMax, 1, kMax},
        {"negative elapsed", 1000, -3.0, 5000, 0, 0},
    };
    for (auto& c : cases) {
        // Both results are compared per case; the case name is printed on a mismatch.
        auto r = progress_rate(c.bytes, c.elapsed, c.base);
        EXPECT_EQ(r.speed, c.speed) << c.name;
        EXPECT_EQ(r.eta, c.eta) << c.name;
    }
}

TEST(Reporter, SendsWhileRunningAndNothingAfterStop) {
    EventLog log;
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> builds{0};
    {
        // Runs on a 5 ms period with a total of 1000; the counter callback adds 10 on each call,
        // and the build callback counts its own calls.
        ProgressReporter rep(log, 5ms, 1000, [&](uint64_t speed, uint64_t eta) {
            ++builds;
            DownloadEvent ev;
            ev.status = "downloading";
            ev.file_name = "Sections";
            ev.downloaded_bytes = bytes.load();
            ev.total_bytes = 1000;
            ev.speed = speed;
            ev.eta = eta;
            return ev;
        }, [&] { return bytes.fetch_add(10) + 10; });
        EXPECT_TRUE(wait_for_events(log, 3));
        // stop() must not return while a send is still under way, or the close below could let one
        // slip in after it.
        rep.stop();
        log.close();
        rep.stop();  // a second stop is harmless
        // Gives any stray late tick time to show up in after_stop.
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(log.after_stop(), 0u);
    auto evs = log.events();
    ASSERT_GE(evs.size(), 3u);
    // Every built event was emitted: no build is made without a send.
    EXPECT_EQ(static_cast<std::size_t>(builds.load()), evs.size());
    for (auto& [name, payload] : evs) {
        EXPECT_EQ(name, "download-progress");
        EXPECT_EQ(payload.rfind(R"({"status":"downloading","file_name":"Sections",)", 0), 0u) << payload;
    }
}

TEST(Reporter, StopCutsTheSleepShortAndReportsTheLastCounts) {
    EventLog log;
    std::atomic<uint64_t> bytes{0};
    // This overload takes the total as a callable, here returning 2^40; the ten-minute period
    // means no periodic tick can come before stop.
    ProgressReporter rep(log, 10min, [] { return uint64_t(1) << 40; }, [&](uint64_t, uint64_t) {
        DownloadEvent ev;
        ev.status = "extracting";
        ev.downloaded_bytes = bytes.load();
        return ev;
    }, [&] { return bytes.load(); });
    bytes = 42;
    rep.stop();  // returns without waiting out the ten minutes
    auto evs = log.events();
    // The single event is the final one sent by stop, carrying the counter value read at that
    // moment.
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_NE(evs[0].second.find(R"("downloaded_bytes":42,)"), std::string::npos) << evs[0].second;
}

TEST(Reporter, APhaseThatEndsBeforeTheTaskStartsStillSendsItsCounts) {
    // Many at once on a busy pool: some are stopped before their task runs.
    for (int round = 0; round < 50; ++round) {
        EventLog log;
        ProgressReporter rep(log, 10min, 10, [](uint64_t, uint64_t) {
            DownloadEvent ev;
            ev.status = "downloading";
            ev.downloaded_bytes = 7;
            return ev;
        }, [] { return uint64_t(7); });
        rep.stop();
        // Even when stop comes before the pooled task runs, exactly one event with the counts
        // still goes out.
        ASSERT_EQ(log.events().size(), 1u) << "round " << round;
    }
}

TEST(Reporter, SurvivesFailingCallbacksAndApps) {
    ThrowingApp broken;
    std::atomic<int> calls{0};
    {
        // The build callback throws on every odd call and the app throws on every emit; the
        // reporter must keep ticking regardless.
        ProgressReporter rep(broken, 1ms, 10, [&](uint64_t, uint64_t) -> DownloadEvent {
            if (++calls % 2) throw std::runtime_error("counter gone");
            return DownloadEvent{};
        }, [] { return uint64_t(1); });
        // Four calls prove the loop survived at least two thrown builds and the emits that
        // followed.
        wait_until([&] { return calls.load() >= 4; });
    }  // the destructor stops it
    EXPECT_GE(calls.load(), 4);
}
