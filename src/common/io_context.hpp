#pragma once
// The home of long-lived work: Boost.Asio io contexts with a thread each,
// two in all. The local game proxy, the game-process watches and the
// presence timers live here; shutdown() stops them all and joins the threads.
// The first context takes timers, watches and accept loops; connections are
// spread over both (each is served on one thread, so its handlers never hop
// between threads).
#include <chrono>
#include <string_view>

#include <boost/asio/io_context.hpp>

namespace sorvel::io {

// Started on first use.
boost::asio::io_context& context();
// The contexts for connections, in turn.
boost::asio::io_context& next_lane();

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

// Diagnostics written from the io threads: lines are gathered per thread and
// written together, at the latest 10 ms after the first of them, so a busy
// connection does not pay a system call per line. Elsewhere they are
// written at once. Each call appends whole lines.
void write_diagnostics(std::string_view lines);

}  // namespace sorvel::io
