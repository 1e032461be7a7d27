// Ctrl-C (SIGINT) and SIGTERM for a command that talks to the server: while
// one of these lives, the signals do not end the process but call
// `on_interrupt` (with the signal's number) on a thread of its own, which
// the command uses to stop its job cleanly and say what it left. Make it
// before any other thread starts, so that those threads inherit the blocked
// signals.
#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

#include <signal.h>

namespace pelter {

class InterruptWatch {
public:
    explicit InterruptWatch(std::function<void(int signal)> on_interrupt);
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    // The signals take their usual effect again.
    ~InterruptWatch();

private:
    sigset_t old_mask_{};
    int signal_fd_ = -1;
    int end_fd_ = -1;  // readable once this ends
    std::jthread waiter_;
};

// The stop a signal asks of a command's jobs, and the first signal that asked it.
struct Interruption {
    std::stop_source stop;
    std::atomic<int> signal{0};

    void operator()(int number) {
        int none = 0;
        signal.compare_exchange_strong(none, number);
        stop.request_stop();
    }
};

// The exit status of a command its signal stopped, as a shell gives a
// process the signal ended: 130 after SIGINT, 143 after SIGTERM.
inline int interrupted_status(int signal) { return 128 + signal; }

}  // namespace pelter
