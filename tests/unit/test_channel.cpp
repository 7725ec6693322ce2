#include "channel.h"

#include <gtest/gtest.h>

#include <thread>

TEST(Channel, DeliversInOrderAndReportsDisconnect) {
    auto [tx, rx] = make_channel<int>();
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    int v = 0;
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Timeout);
    tx.reset();
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Disconnected);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = make_channel<int>();
    Sender<int> copy = tx;
    rx.close();
    EXPECT_FALSE(tx.send(1));
    EXPECT_FALSE(copy.send(2));
    EXPECT_FALSE(copy.connected());
}

TEST(Channel, DeadlineAndWakeFromAnotherThread) {
    auto [tx, rx] = make_channel<int>();
    int v = 0;
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(5), v), RecvStatus::Timeout);
    std::thread t([tx = std::move(tx)] { tx.send(42); });
    EXPECT_EQ(rx.recv_for(std::chrono::seconds(5), v), RecvStatus::Item);
    EXPECT_EQ(v, 42);
    t.join();
    EXPECT_EQ(rx.recv_for(std::chrono::seconds(5), v), RecvStatus::Disconnected);
}
