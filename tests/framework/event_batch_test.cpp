// Events on their way to the page: batches taken from the outbox in order,
// producers paced by what the page has taken, and the page's bridge handing
// a batch to its callbacks (run in JavaScriptCore, as the page runs it).
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framework/bridge_script.hpp"
#include "framework/outbox.hpp"

namespace sorvel::fw {
namespace {

using namespace std::chrono_literals;

OutMessage event(std::string name, std::string payload) {
    OutMessage m;
    m.kind = OutMessage::Kind::Event;
    m.event = std::move(name);
    m.body = std::move(payload);
    return m;
}

OutMessage reply(uint64_t id) {
    OutMessage m;
    m.call_id = id;
    m.ok = true;
    m.body = "null";
    return m;
}

// "e1" for an event named e1, "r7" for the reply to call 7.
std::vector<std::string> names(const Outbox::Ready& r) {
    std::vector<std::string> out;
    for (const auto& m : r.messages)
        out.push_back(m.kind == OutMessage::Kind::Event ? m.event : "r" + std::to_string(m.call_id));
    return out;
}

using Names = std::vector<std::string>;

TEST(EventBatch, BatchesKeepTheOrderOfEventsAndReplies) {
    OutboxLimits limits;
    limits.flights = 2;
    limits.batch_bytes = 10;  // each event below is 2 + 4 bytes: two make a batch
    limits.first_batch_events = 2;
    limits.ramp_events = 2;  // no ramp: two on their way from the start
    Outbox box(nullptr, limits);
    box.push(reply(1));
    for (const char* e : {"e1", "e2", "e3"}) box.push(event(e, "1234"));
    box.push(reply(2));
    box.push(event("e4", "1234"));

    auto first = box.take_ready();
    EXPECT_EQ(names(first), (Names{"r1", "e1", "e2"}));
    EXPECT_EQ(first.event_bytes, 12u);
    auto second = box.take_ready();  // a reply after events waits for the next lot
    EXPECT_EQ(names(second), (Names{"e3"}));
    // Two batches on their way: a reply still goes (after them), events wait.
    EXPECT_EQ(names(box.take_ready()), (Names{"r2"}));
    EXPECT_EQ(names(box.take_ready()), Names{});
    box.push(reply(4));  // and a reply behind waiting events waits with them
    EXPECT_EQ(names(box.take_ready()), Names{});

    box.batch_done(first.event_bytes);
    auto third = box.take_ready();
    EXPECT_EQ(names(third), (Names{"e4"}));
    EXPECT_EQ(names(box.take_ready()), (Names{"r4"}));
    EXPECT_FALSE(box.arm_trim(1)) << "busy";
    EXPECT_FALSE(box.batch_done(second.event_bytes)) << "a batch is still on its way";
    EXPECT_TRUE(box.batch_done(third.event_bytes)) << "all gone";
    EXPECT_FALSE(box.arm_trim(25)) << "24 bytes went through";
    EXPECT_TRUE(box.arm_trim(24));
    EXPECT_FALSE(box.arm_trim(24)) << "armed once";
    EXPECT_TRUE(box.take_trim());
    EXPECT_FALSE(box.arm_trim(1)) << "nothing since";

    // A trim armed at an idle moment is put off when events come meanwhile.
    box.push(event("e5", "1234"));
    EXPECT_TRUE(box.batch_done(box.take_ready().event_bytes));
    EXPECT_TRUE(box.arm_trim(6));
    box.push(event("e6", "1234"));
    EXPECT_FALSE(box.take_trim());
    EXPECT_TRUE(box.batch_done(box.take_ready().event_bytes));
    EXPECT_TRUE(box.arm_trim(12)) << "both floods still count";
    EXPECT_TRUE(box.take_trim());

    box.push(reply(3));  // replies alone make no batch
    auto r = box.take_ready();
    EXPECT_EQ(names(r), (Names{"r3"}));
    EXPECT_EQ(r.event_bytes, 0u);
}

// A flood starts with a batch of one event, each next batch holds twice as
// many (so the page draws its first steps one by one), and after a quiet
// moment the next flood starts small again.
TEST(EventBatch, AFloodRampsUpFromOneEventAndStartsAgainAfterAQuietMoment) {
    OutboxLimits limits;
    limits.ramp_events = 8;
    Outbox box(nullptr, limits);
    for (int i = 0; i < 20; ++i) box.push(event("e" + std::to_string(i), "1234"));
    // While it ramps up (batches of 1, 2 and 4), one batch at a time.
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) {
        auto r = box.take_ready();
        sizes.push_back(r.messages.size());
        if (i < 2) EXPECT_TRUE(box.take_ready().messages.empty()) << "batch " << i;
        if (i < 2) box.batch_done(r.event_bytes);
        else {
            // The next may hold 8: two on their way at once from here.
            auto next = box.take_ready();
            sizes.push_back(next.messages.size());
            box.batch_done(r.event_bytes);
            auto last = box.take_ready();
            sizes.push_back(last.messages.size());
            box.batch_done(next.event_bytes);
            EXPECT_TRUE(box.batch_done(last.event_bytes)) << "all gone";
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 4, 8, 5}));
    for (int i = 0; i < 3; ++i) box.push(event("f" + std::to_string(i), "1234"));
    auto again = box.take_ready();
    EXPECT_EQ(names(again), (Names{"f0"}));
}

TEST(EventBatch, AProducerFasterThanThePageIsPacedByIt) {
    OutboxLimits limits;
    limits.event_bytes = 100;  // ten events of 10 bytes
    limits.batch_bytes = 30;
    limits.stall = 600s;  // never, here
    Outbox box(nullptr, limits);
    constexpr int kEvents = 200;
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (int i = 0; i < kEvents; ++i) {
            std::string seq = std::to_string(1000 + i);  // "e" + "seq" + 4 digits + "xx": 10 bytes
            box.push(event("e", "seq" + seq + "xx"), true);
            ++pushed;
        }
    });
    // Nothing taken: the producer stops at the bound and stays there.
    while (pushed.load() < 10) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pushed.load(), 10);

    std::vector<std::string> got;
    std::size_t done_bytes = 0;
    while (static_cast<int>(got.size()) < kEvents) {
        auto r = box.take_ready();
        if (r.messages.empty()) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        for (auto& m : r.messages) got.push_back(m.body);
        // What has been pushed and is not yet done never passes the bound
        // (the one push under way may have just got in).
        EXPECT_LE((pushed.load() - static_cast<int>(done_bytes / 10)) * 10, 100 + 10);
        done_bytes += r.event_bytes;
        box.batch_done(r.event_bytes);
    }
    producer.join();
    ASSERT_EQ(got.size(), std::size_t{kEvents});
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(got[i], "seq" + std::to_string(1000 + i) + "xx");
}

TEST(EventBatch, APageThatTakesNothingHoldsNoProducerForEver) {
    OutboxLimits limits;
    limits.event_bytes = 10;
    limits.stall = 100ms;
    Outbox box(nullptr, limits);
    std::thread producer([&] {
        for (int i = 0; i < 50; ++i) box.push(event("e", "123456789"), true);
    });
    producer.join();  // waits out the stall once, then goes on
    EXPECT_EQ(box.take_all().size(), 50u);

    // Without leave to wait (the main thread), a full bound never waits.
    limits.stall = 600s;
    Outbox main_box(nullptr, limits);
    for (int i = 0; i < 50; ++i) main_box.push(event("e", "123456789"));
    EXPECT_EQ(main_box.take_all().size(), 50u);
}

// A JavaScriptCore context standing in for the page: a window with the
// message handler the bridge needs, and a console that records errors.
class Page {
public:
    Page() : ctx_(jsc_context_new()) {
        run(R"JS(
          var window = this;
          window.top = window;
          var errors = [];
          var console = { error: function (e) { errors.push(String(e && e.message || e)); } };
          window.webkit = { messageHandlers: { sorvel: { postMessage: function () { return Promise.resolve('{"ok":null}'); } } } };
        )JS");
        run(bridge_script("token"));
    }
    ~Page() { g_object_unref(ctx_); }

    // The value as text, or "exception: ..." when the code threw.
    std::string run(const std::string& code) {
        JSCValue* v = jsc_context_evaluate(ctx_, code.c_str(), static_cast<gssize>(code.size()));
        std::string out;
        if (JSCException* e = jsc_context_get_exception(ctx_)) {
            char* what = jsc_exception_report(e);
            out = std::string("exception: ") + (what ? what : "");
            g_free(what);
            jsc_context_clear_exception(ctx_);
        } else {
            char* s = jsc_value_to_string(v);
            out = s ? s : "";
            g_free(s);
        }
        g_object_unref(v);
        return out;
    }

    std::string deliver_batch(const std::string& batch) {
        GBytes* bytes = g_bytes_new(batch.data(), batch.size());
        JSCValue* text = jsc_value_new_string_from_bytes(ctx_, bytes);
        g_bytes_unref(bytes);
        jsc_context_set_value(ctx_, "batch", text);
        g_object_unref(text);
        return run("window.__SORVEL_IPC__.__deliverBatch(batch); 'delivered'");
    }

private:
    JSCContext* ctx_;
};

// Ends the child with a report of the first mismatch.
void expect_same(const std::string& what, const std::string& got, const std::string& want) {
    if (got == want) return;
    std::fprintf(stderr, "%s:\n  got:  %s\n  want: %s\n", what.c_str(), got.c_str(), want.c_str());
    std::_Exit(1);
}

void run_page_batches() {
    Page page;
    // a writes into its record; b leaves after its second record; c throws.
    expect_same("callbacks", page.run(R"JS(
      var got = [];
      var ipc = window.__SORVEL_IPC__;
      var a = ipc.callback(function (m) { got.push('a ' + m.event + ' ' + m.id + ' ' + JSON.stringify(m.payload)); m.payload.n = -1; });
      var b = ipc.callback(function (m) { got.push('b ' + m.id + ' ' + JSON.stringify(m.payload)); if (m.payload.n === 2) ipc.uncallback(b); });
      var c = ipc.callback(function (m) { throw new Error('c failed on ' + m.payload.n); });
      [a, b, c].join(',');
    )JS"), "1,2,3");
    std::string batch;
    for (int n = 1; n <= 3; ++n) {
        const std::string payload = "{\"n\":" + std::to_string(n) + ",\"file\":\"[Game] x\\u00e9\"}";
        append_batch_record(batch, 1, "verify-progress", 11, payload);
        append_batch_record(batch, 2, "verify-progress", 12, payload);
        append_batch_record(batch, 3, "verify-progress", 13, payload);
    }
    append_batch_record(batch, 99, "verify-progress", 14, "{}");  // no such callback: passed over
    finish_batch(batch);
    expect_same("delivery", page.deliver_batch(batch), "delivered");
    expect_same("records", page.run("got.join('\\n')"),
                "a verify-progress 11 {\"n\":1,\"file\":\"[Game] x\u00e9\"}\n"
                "b 12 {\"n\":1,\"file\":\"[Game] x\u00e9\"}\n"
                "a verify-progress 11 {\"n\":2,\"file\":\"[Game] x\u00e9\"}\n"
                "b 12 {\"n\":2,\"file\":\"[Game] x\u00e9\"}\n"
                "a verify-progress 11 {\"n\":3,\"file\":\"[Game] x\u00e9\"}");
    expect_same("errors", page.run("errors.join('; ')"), "c failed on 1; c failed on 2; c failed on 3");

    // Empty and broken batches deliver nothing and throw nothing.
    std::string empty;
    finish_batch(empty);
    expect_same("empty batch", empty, "[]");
    page.run("got = []; 0");
    for (const std::string& text : {empty, std::string("[1,"), std::string("{\"a\":1}"), std::string("[1]")})
        expect_same("broken batch " + text, page.deliver_batch(text), "delivered");
    expect_same("records of broken batches", page.run("got.length"), "0");
    std::_Exit(0);
}

// JavaScriptCore sets signal handlers of its own: it runs in a child process.
TEST(EventBatchDeathTest, ThePageHandsABatchToItsCallbacksInOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_page_batches(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sorvel::fw
