#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace pelter {
namespace {

TEST(Channel, KeepsOrderAndNeverWaitsWhenEmpty) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_FALSE(rx.try_receive());
    EXPECT_TRUE(tx.send("a"));
    EXPECT_TRUE(tx.send("b"));
    EXPECT_EQ(rx.try_receive(), "a");
    EXPECT_EQ(rx.try_receive(), "b");
    EXPECT_FALSE(rx.try_receive());
}

TEST(Channel, SendReportsADroppedReceiver) {
    auto [tx, rx] = make_channel<int>();
    {
        auto gone = std::move(rx);
        EXPECT_TRUE(tx.send(1));
    }
    EXPECT_FALSE(tx.send(2));
}

TEST(Channel, ReplacingAReceiverDropsTheOldChannel) {
    auto [old_tx, old_rx] = make_channel<int>();
    auto [new_tx, new_rx] = make_channel<int>();
    std::optional<Receiver<int>> slot;
    slot.emplace(std::move(old_rx));
    slot.emplace(std::move(new_rx));
    EXPECT_FALSE(old_tx.send(1));
    EXPECT_TRUE(new_tx.send(2));
    EXPECT_EQ(slot->try_receive(), 2);
}

TEST(Channel, ReceiveEndsOnceEverySenderIsGoneAndTheQueueIsEmpty) {
    auto [tx, rx] = make_channel<int>();
    {
        Sender<int> copy = tx;
        EXPECT_TRUE(copy.send(7));
    }
    { auto last = std::move(tx); }
    EXPECT_EQ(rx.receive(), 7);
    EXPECT_FALSE(rx.receive());
    EXPECT_FALSE(rx.try_receive());
}

// Many senders on their own threads, one receiver that waits: every value
// arrives once, each sender's values in its own order.
TEST(Channel, ManySendersOneReceiver) {
    constexpr int senders = 8;
    constexpr int per_sender = 2000;
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    for (int s = 0; s < senders; ++s) {
        std::thread([tx, s] {
            for (int i = 0; i < per_sender; ++i) tx.send({s, i});
        }).detach();
    }
    { auto drop = std::move(tx); }

    std::vector<int> next(senders, 0);
    int received = 0;
    while (auto value = rx.receive()) {
        ASSERT_EQ(value->second, next[value->first]) << "sender " << value->first;
        ++next[value->first];
        ++received;
    }
    EXPECT_EQ(received, senders * per_sender);
}

// A receiver that is not blocked in receive() is never woken: the window
// drains once a frame and pays no wake-up per value.
TEST(Channel, SendsWakeOnlyAReceiverThatWaits) {
    auto [tx, rx] = make_channel<int>();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(rx.try_receive(), i);
    EXPECT_EQ(rx.wake_ups(), 0u);

    // Sent while the receiver sleeps in wait_until_ended: queued, not woken.
    std::thread sender([&tx] {
        for (int i = 0; i < 100; ++i) tx.send(i);
    });
    sender.join();
    EXPECT_FALSE(rx.wait_until_ended(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    EXPECT_EQ(rx.wake_ups(), 0u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(rx.try_receive(), i);

    // A receiver blocked in receive() is woken by the next send.
    std::thread late([&tx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tx.send(42);
    });
    EXPECT_EQ(rx.receive(), 42);
    late.join();
    EXPECT_LE(rx.wake_ups(), 1u);
}

// The last sender going away ends a sleep long before its deadline.
TEST(Channel, WaitUntilEndedWakesWhenTheLastSenderGoes) {
    auto [tx, rx] = make_channel<int>();
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([tx = std::move(tx)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tx.send(1);
    });
    EXPECT_TRUE(rx.wait_until_ended(start + std::chrono::minutes(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    sender.join();
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_FALSE(rx.receive());
}

// Senders that wait for a value to be taken before they send the next one
// keep sending just as the receiver goes to sleep in receive(): a lost
// wake-up leaves a value in the queue with every thread waiting. The receiver
// alternates try_receive and receive, so that it enters and leaves the
// waiting state all the time.
TEST(Channel, NoWakeUpIsLostWhileTheReceiverComesAndGoes) {
    constexpr int senders = 6;
    constexpr int per_sender = 3000;
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    std::vector<std::atomic<int>> taken(senders);
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([tx, s, &taken] {
            for (int i = 0; i < per_sender; ++i) {
                tx.send({s, i});
                if (i % 2 == 0) {
                    while (taken[s].load() <= i) std::this_thread::yield();
                }
            }
        });
    }
    std::optional<Sender<std::pair<int, int>>> keep(std::move(tx));

    auto receiving = std::async(std::launch::async, [&rx, &taken] {
        std::vector<int> next(senders, 0);
        int received = 0;
        for (int turn = 0; received < senders * per_sender; ++turn) {
            const bool waits = turn % 2 == 1;
            auto value = waits ? rx.receive() : rx.try_receive();
            if (!value && waits) return received;  // every sender gone
            if (!value) continue;
            if (value->second != next[value->first]) return -1;
            taken[value->first].store(++next[value->first]);
            ++received;
        }
        return received;
    });
    const bool finished = receiving.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "a wake-up was lost";
    if (!finished) {
        // Let the senders run out and go: their going wakes even a stuck receive().
        for (auto& count : taken) count.store(per_sender);
    }
    for (auto& thread : threads) thread.join();
    keep.reset();
    EXPECT_EQ(receiving.get(), senders * per_sender);
}

}  // namespace
}  // namespace pelter
