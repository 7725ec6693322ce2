#include "channel.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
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

namespace {
std::size_t length_of(const std::string& s) { return s.size(); }
}  // namespace

// A bounded channel holds its senders back instead of growing: a send waits
// for room, an item larger than the bound still passes alone, and a receiver
// that goes away lets a waiting sender go.
TEST(Channel, ABoundedChannelMakesTheSenderWaitForRoom) {
    using namespace std::chrono_literals;
    auto [tx, rx] = make_bounded_channel<std::string>(10, length_of);
    ASSERT_TRUE(tx.send(std::string(6, 'a')));
    ASSERT_TRUE(tx.send(std::string(4, 'b')));
    auto third = std::async(std::launch::async, [&tx = tx] { return tx.send(std::string(3, 'c')); });
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout) << "10 of 10 queued: it waits";
    EXPECT_EQ(rx.recv(), std::string(6, 'a'));
    ASSERT_EQ(third.wait_for(30s), std::future_status::ready) << "room for it now";
    EXPECT_TRUE(third.get());
    EXPECT_EQ(rx.recv(), std::string(4, 'b'));
    EXPECT_EQ(rx.recv(), std::string(3, 'c'));

    ASSERT_TRUE(tx.send(std::string(50, 'd'))) << "alone, a large item passes";
    auto blocked = std::async(std::launch::async, [&tx = tx] { return tx.send("e"); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    rx.close();
    ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready) << "the receiver's end lets it go";
    EXPECT_FALSE(blocked.get());
}

// What costs nothing never waits, also behind an item larger than the bound:
// a sender that must not be held back (a link reporting its end while it
// holds a lock others wait for) still gets through, in order.
TEST(Channel, AnItemThatCostsNothingNeverWaitsForRoom) {
    using namespace std::chrono_literals;
    auto [tx, rx] = make_bounded_channel<std::string>(10, length_of);
    ASSERT_TRUE(tx.send(std::string(50, 'd')));
    auto notices = std::async(std::launch::async, [&tx = tx] { return tx.send(std::string()) && tx.send(std::string()); });
    ASSERT_EQ(notices.wait_for(30s), std::future_status::ready) << "nothing was taken, yet they passed";
    EXPECT_TRUE(notices.get());
    EXPECT_EQ(rx.recv(), std::string(50, 'd'));
    EXPECT_EQ(rx.recv(), std::string());
    EXPECT_EQ(rx.recv(), std::string());
}
