#include "lib/command_dispatcher.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

#include "common/runtime.hpp"
#include "lib/command_table.hpp"

namespace sorvel {

Result<std::string> run_command(const CommandRow& row, const nlohmann::json& raw_args,
                                const std::shared_ptr<AppHandle>& app) {
    try {
        auto args = decode_args(row.name, row.keys, raw_args);
        if (!args) return Err(args);
        CommandContext ctx{app};
        auto value = row.handler(*args, ctx);
        if (!value) return Err(value);
        // Text from outside (file names, program output) may hold invalid
        // UTF-8; it is replaced rather than failing the whole reply.
        return value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return Err(std::string(row.name) + " failed unexpectedly: " + e.what());
    } catch (...) {
        return Err(std::string(row.name) + " failed unexpectedly");
    }
}

namespace {

void send(const std::shared_ptr<ReplyChannel>& reply, Result<std::string> outcome) noexcept {
    if (!reply) return;
    try {
        if (outcome)
            reply->resolve(std::move(*outcome));
        else
            reply->reject(outcome.error());
    } catch (...) {
        // The channel is the framework's; a failure to deliver is not ours to retry.
    }
}

// Runs sync commands one at a time, in the order they were called.
class CommandThread {
public:
    explicit CommandThread(const char* name) {
        std::thread t([this] { loop(); });
        pthread_setname_np(t.native_handle(), name);
        t.detach();
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard lk(m_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

    // Nothing queued and nothing running.
    bool idle() {
        std::lock_guard lk(m_);
        return jobs_.empty() && !busy_;
    }

private:
    void loop() {
        std::unique_lock lk(m_);
        for (;;) {
            cv_.wait(lk, [&] { return !jobs_.empty(); });
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
            lk.unlock();
            job();  // replies itself; never throws
            job = nullptr;
            lk.lock();
            busy_ = false;
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
};

// Both live until the process ends.
CommandThread& command_thread() {
    static CommandThread* t = new CommandThread("sorvel-command");
    return *t;
}

// The presence commands wait on the Discord socket, seconds when no client
// runs: they keep their order among themselves on a thread of their own, so
// the window and every other sync command never queue behind them.
CommandThread& presence_thread() {
    static CommandThread* t = new CommandThread("sorvel-presence");
    return *t;
}

bool is_presence_command(const CommandRow& row) { return row.name.starts_with("discord_rpc_"); }

}  // namespace

void dispatch_command(const CommandRow& row, CommandCall& call) {
    if (is_sync(row.mode)) {
        auto run = [row, args = call.args, reply = call.reply, app = call.app]() noexcept {
            send(reply, run_command(row, args, app));
        };
        const bool here = row.mode == CommandMode::window || row.mode == CommandMode::instant;
        if (here && command_thread().idle()) {
            run();
            return;
        }
        (is_presence_command(row) ? presence_thread() : command_thread()).post(std::move(run));
        return;
    }
    try {
        rt::spawn([row, args = call.args, reply = call.reply, app = call.app]() noexcept {
            send(reply, run_command(row, args, app));
        });
    } catch (const std::exception& e) {
        send(call.reply, Err(std::string(row.name) + " could not be started: " + e.what()));
    }
}

bool command_dispatcher(CommandCall& call) {
    const CommandRow* row = find_command(call.name);
    if (!row) return false;
    dispatch_command(*row, call);
    return true;
}

}  // namespace sorvel
