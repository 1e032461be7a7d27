// A small unbounded channel: many senders, one receiver. Sending never waits
// and reports whether the receiver is still there; try_receive never waits.
// A send wakes the receiver only when it is blocked in receive(): a receiver
// that drains with try_receive (the window, once a frame) or that sleeps in
// wait_until_ended costs its senders no wake-up at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pelter {

namespace channel_detail {
template <class T>
struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    int senders = 0;
    bool receiver_alive = true;
    // Set under the mutex for as long as receive() waits for a value: a send
    // that sees it under the same mutex notifies, and the receiver is by then
    // registered with the condition variable, so no wake-up is lost.
    bool receiver_waiting = false;
    std::uint64_t wake_ups = 0;  // sends that notified, for tests and benchmarks
};
}  // namespace channel_detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
    Sender(const Sender& other) : Sender(other.shared_) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
        if (!shared_) return;
        bool last = false;
        {
            std::lock_guard lock(shared_->mutex);
            last = --shared_->senders == 0;
        }
        // Outside the lock, so that the woken receiver does not block on it; our
        // reference keeps the shared state alive until here.
        if (last) shared_->ready.notify_all();
    }

    // False when the receiving end is gone; the value is then dropped.
    bool send(T value) const {
        bool wake = false;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_alive) return false;
            shared_->queue.push_back(std::move(value));
            wake = shared_->receiver_waiting;
            if (wake) ++shared_->wake_ups;
        }
        if (wake) shared_->ready.notify_one();
        return true;
    }

private:
    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value if one is waiting; never waits.
    std::optional<T> try_receive() {
        std::lock_guard lock(shared_->mutex);
        return pop_locked();
    }

    // Waits for the next value; absent once every sender is gone and the queue is empty.
    std::optional<T> receive() {
        std::unique_lock lock(shared_->mutex);
        shared_->receiver_waiting = true;
        shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
        shared_->receiver_waiting = false;
        return pop_locked();
    }

    // Sleeps until `deadline` or until every sender is gone, whichever comes
    // first; values sent meanwhile wait in the queue without waking it. True
    // once every sender is gone. For a receiver that takes values in batches.
    bool wait_until_ended(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(shared_->mutex);
        return shared_->ready.wait_until(lock, deadline, [&] { return shared_->senders == 0; });
    }

    // How many sends have woken this receiver so far.
    std::uint64_t wake_ups() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->wake_ups;
    }

private:
    std::optional<T> pop_locked() {
        if (shared_->queue.empty()) return std::nullopt;
        T value = std::move(shared_->queue.front());
        shared_->queue.pop_front();
        return value;
    }

    void close() {
        if (!shared_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_alive = false;
        dropped.swap(shared_->queue);
    }

    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto shared = std::make_shared<channel_detail::Shared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace pelter
