#include "channel.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pelter
