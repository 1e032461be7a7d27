/*
 * Turns SIGINT and SIGTERM into calls on a thread of its own. The constructor blocks both signals
 * and reads them from a descriptor; the destructor wakes the thread through a second descriptor,
 * joins it and restores the old mask.
 */
#include "apps/pelter/interrupt_watch.hpp"

#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace pelter {
namespace {

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void(int signal)> on_interrupt) {
    const sigset_t signals = interrupt_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, &old_mask_);
    // Comes after the mask is set: an unblocked signal would take its usual effect and not wait to
    // be read.
    signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
    end_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // Blocked in poll until a signal or the end: no wake-ups while nothing happens.
    waiter_ = std::jthread([this, on_interrupt = std::move(on_interrupt)] {
        for (;;) {
            pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {end_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            // The end is looked at first, so no call is made once the destructor has begun waking
            // the thread.
            if (fds[1].revents != 0) return;
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo info{};
                if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    on_interrupt(static_cast<int>(info.ssi_signo));
            }
        }
    });
}

InterruptWatch::~InterruptWatch() {
    const std::uint64_t one = 1;
    (void)!::write(end_fd_, &one, sizeof one);
    // Joined before the descriptors are closed, since the thread still polls them.
    waiter_.join();
    ::close(end_fd_);
    ::close(signal_fd_);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace pelter
