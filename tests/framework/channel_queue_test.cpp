// Replies and events from many threads, drained in one FIFO.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "framework/outbox.hpp"
#include "framework/reply_channel.hpp"

namespace sorvel::fw {
namespace {

using nlohmann::json;

// Stands for the main thread: drains whenever woken, like the window's loop.
struct Drainer {
    std::mutex m;
    std::condition_variable cv;
    int wakes = 0;
    // The wake callback can run on any producer thread, so it only counts under m and notifies; it
    // captures this, so the Drainer must outlive every push.
    std::shared_ptr<Outbox> box = std::make_shared<Outbox>([this] {
        std::lock_guard lk(m);
        ++wakes;
        cv.notify_all();
    });
    std::vector<OutMessage> delivered;

    // Drains until `n` messages have been delivered.
    void drain_until(std::size_t n) {
        while (delivered.size() < n) {
            std::unique_lock lk(m);
            cv.wait(lk, [&] { return wakes > 0; });
            // Clearing the count before take_all means a push landing after the take, onto the
            // emptied queue, raises a fresh wake, so no message is stranded.
            wakes = 0;
            lk.unlock();
            for (auto& msg : box->take_all()) delivered.push_back(std::move(msg));
        }
    }
};

TEST(ChannelQueue, EachCallsEventsArriveInOrderBeforeItsReply) {
    Drainer d;
    constexpr int kCalls = 16, kEvents = 200;
    std::vector<rt::Task<void>> tasks;
    for (int call = 0; call < kCalls; ++call) {
        // Call ids start at 1, so the reply check below gets the call index back by subtracting 1.
        auto reply = std::make_shared<CallReply>(d.box, uint64_t(call + 1), "burst");
        tasks.push_back(rt::spawn([box = d.box, reply, call] {
            for (int i = 0; i < kEvents; ++i)
                push_event(*box, "progress", json{{"call", call}, {"seq", i}}.dump());
            reply->resolve(std::to_string(call));
        }));
    }
    // 16 calls times 201 messages is 3216: every event plus one reply per call.
    d.drain_until(std::size_t(kCalls) * (kEvents + 1));
    for (auto& t : tasks) ASSERT_TRUE(t.join().ok());

    std::map<int, int> next_seq;
    std::map<int, bool> replied;
    // next_seq tracks the next expected event per call, and replied marks calls whose reply has
    // passed, so any event after its reply or out of sequence fails.
    for (const auto& m : d.delivered) {
        if (m.kind == OutMessage::Kind::Event) {
            auto p = json::parse(m.body);
            int call = p["call"];
            EXPECT_FALSE(replied[call]) << "event after the reply of call " << call;
            EXPECT_EQ(p["seq"].get<int>(), next_seq[call]++) << "call " << call;
        } else {
            int call = int(m.call_id) - 1;
            EXPECT_TRUE(m.ok);
            EXPECT_EQ(m.body, std::to_string(call));
            EXPECT_EQ(next_seq[call], kEvents) << "reply of call " << call << " before its events";
            replied[call] = true;
        }
    }
    EXPECT_EQ(replied.size(), std::size_t(kCalls));
}

TEST(ChannelQueue, ASyncReplyIsQueuedLikeAnyOther) {
    // A handler that emits and replies before returning keeps that order too.
    Drainer d;
    auto reply = std::make_shared<CallReply>(d.box, 7, "sync");
    push_event(*d.box, "first", "1");
    reply->resolve("null");
    push_event(*d.box, "after", "2");
    d.drain_until(3);
    ASSERT_EQ(d.delivered.size(), 3u);
    EXPECT_EQ(d.delivered[0].event, "first");
    EXPECT_EQ(d.delivered[1].kind, OutMessage::Kind::Reply);
    EXPECT_EQ(d.delivered[1].call_id, 7u);
    EXPECT_EQ(d.delivered[2].event, "after");
}

TEST(ChannelQueue, WakesOnlyWhenTheQueueWasEmpty) {
    int wakes = 0;
    Outbox box([&] { ++wakes; });
    push_event(box, "a", "1");
    push_event(box, "b", "2");
    push_event(box, "c", "3");
    // Three pushes, one wake: only the first found the queue empty. After take_all empties it, the
    // next push wakes again.
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(box.take_all().size(), 3u);
    push_event(box, "d", "4");
    EXPECT_EQ(wakes, 2);
}

TEST(ChannelQueue, FirstReplyWinsFromAnyThread) {
    auto box = std::make_shared<Outbox>(nullptr);
    auto reply = std::make_shared<CallReply>(box, 1, "race");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([reply, i] {
            if (i % 2)
                reply->resolve(std::to_string(i));
            else
                reply->reject("no " + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    reply.reset();  // dropping it after a reply sends nothing more
    EXPECT_EQ(box->take_all().size(), 1u);
}

TEST(ChannelQueue, ReplyEdgeCases) {
    auto box = std::make_shared<Outbox>(nullptr);
    {
        // Destroyed unanswered, it queues a failure that names its command.
        CallReply dropped(box, 1, "forgetful");  // never answered
    }
    CallReply bad(box, 2, "garbled");
    // A resolve value that is not valid JSON is queued as a failure instead of being passed on.
    bad.resolve("{not json");
    CallReply ok(box, 3, "fine");
    ok.resolve(R"({"a":[1,2,"\u00e9"]})");
    auto got = box->take_all();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[0].ok);
    EXPECT_EQ(got[0].body, "command forgetful ended without a reply");
    EXPECT_FALSE(got[1].ok);
    EXPECT_EQ(got[1].body, "command garbled replied with a value that is not JSON");
    EXPECT_TRUE(got[2].ok);
    EXPECT_EQ(got[2].body, R"({"a":[1,2,"\u00e9"]})");
}

TEST(ChannelQueue, RepliesAfterTheOutboxIsGoneAreDropped) {
    auto box = std::make_shared<Outbox>(nullptr);
    auto reply = std::make_shared<CallReply>(box, 1, "late");
    // Drops the only shared_ptr to the outbox before the reply is resolved.
    box.reset();
    reply->resolve("1");  // must not crash
    SUCCEED();
}

TEST(ChannelQueue, EventsWhosePayloadIsNotJsonAreDropped) {
    Outbox box(nullptr);
    // The unparsable payload is dropped outright, with no error message queued in its place.
    push_event(box, "bad", "{oops");
    push_event(box, "good", R"({"x":1})");
    auto got = box.take_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event, "good");
}

}  // namespace
}  // namespace sorvel::fw
