// Ctrl-C (SIGINT) and SIGTERM for a command that runs until it is told to
// end: while one of these lives, the signals do not end the process but
// call `on_interrupt` on a thread of its own, which the command uses to
// stop its job cleanly. Make it before any other thread starts, so that
// those threads inherit the blocked signals.
#pragma once

#include <functional>
#include <thread>

#include <signal.h>

namespace pelter {

class InterruptWatch {
public:
    explicit InterruptWatch(std::function<void()> on_interrupt);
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

}  // namespace pelter
