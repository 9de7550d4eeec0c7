#pragma once
// The home of long-lived work: one Boost.Asio io_context with two threads of
// its own. The local game proxy, the game-process watches and the presence
// timers live here; shutdown() stops them all and joins the threads.
#include <chrono>

#include <boost/asio/io_context.hpp>

namespace sorvel::io {

// Started on first use.
boost::asio::io_context& context();

// True once shutdown has begun: long-lived work should wind down.
bool stopping();

// Cancels the timers of sleep_for, stops the context and joins its threads
// (from any thread, also one of the context's own, which is then left to
// end by itself). Later calls do nothing.
void shutdown();

// Blocks the calling thread (never one of the context's) for `d` on a timer
// of the context. False when shutdown cut the wait short or had happened.
bool sleep_for(std::chrono::milliseconds d);

// True on one of the context's threads.
bool on_io_thread();

}  // namespace sorvel::io
