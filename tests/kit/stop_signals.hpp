#pragma once
// How the helper servers of the window tests end: on SIGTERM, on SIGINT or
// when their standard input closes.
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace sorvel::testkit {

class StopSignals {
public:
    // The signals are taken by wait(); blocked here, before the server starts
    // its threads, so that none of those threads receives them.
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }

    // Until one of them comes; the end of stdin stops it as SIGTERM does.
    // Gives the signal.
    int wait() {
        std::thread([] {
            char buf[256];
            while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
        int sig = 0;
        sigwait(&set_, &sig);
        return sig;
    }

private:
    sigset_t set_;
};

}  // namespace sorvel::testkit
