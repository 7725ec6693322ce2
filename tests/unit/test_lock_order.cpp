#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lock_order.h"

namespace {

using namespace std::chrono_literals;

// What the check reported on this thread, instead of ending the process.
thread_local std::vector<std::pair<LockRank, LockRank>> t_reported;

void record(LockRank held, LockRank taken) { t_reported.emplace_back(held, taken); }

struct LockOrder : ::testing::Test {
    void SetUp() override {
        if (!lock_order::kChecked) GTEST_SKIP() << "this build does not check the lock order";
        t_reported.clear();
        previous = lock_order::set_violation_handler(record);
    }
    void TearDown() override {
        if (lock_order::kChecked) (void)lock_order::set_violation_handler(previous);
    }
    lock_order::ViolationHandler previous = nullptr;
};

using Reports = std::vector<std::pair<LockRank, LockRank>>;

TEST_F(LockOrder, RisingRanksAndLocksTakenOneAtATimePass) {
    OrderedMutex transition(LockRank::SessionTransition), stream(LockRank::HostStreamSlot),
        record_lock(LockRank::StreamRecord), channel(LockRank::Channel);
    {
        std::lock_guard a(transition);
        std::lock_guard b(stream);
        std::lock_guard c(record_lock);
        std::lock_guard d(channel);
    }
    // Let go, a lower one may be taken again.
    { std::lock_guard b(stream); }
    { std::lock_guard a(transition); }
    EXPECT_EQ(t_reported, Reports{});
}

TEST_F(LockOrder, ALockTakenAgainstTheOrderIsReportedWithBothRanks) {
    OrderedMutex stream(LockRank::HostStreamSlot), channel(LockRank::Channel);
    std::lock_guard c(channel);
    std::lock_guard s(stream);
    EXPECT_EQ(t_reported, (Reports{{LockRank::Channel, LockRank::HostStreamSlot}}));
}

TEST_F(LockOrder, TwoLocksOfOneRankAreNeverHeldTogether) {
    OrderedMutex canvas(LockRank::ViewerRecord), cursor(LockRank::ViewerRecord);
    std::lock_guard a(canvas);
    std::lock_guard b(cursor);
    EXPECT_EQ(t_reported, (Reports{{LockRank::ViewerRecord, LockRank::ViewerRecord}}));
}

TEST_F(LockOrder, ALockLetGoOutOfTurnLeavesTheOthersHeld) {
    OrderedMutex low(LockRank::SessionTransition), high(LockRank::IncomingFile), between(LockRank::OutgoingSends);
    std::unique_lock a(low);
    std::unique_lock b(high);
    a.unlock();  // the older one first
    { std::lock_guard c(between); }  // still under the one held
    EXPECT_EQ(t_reported, (Reports{{LockRank::IncomingFile, LockRank::OutgoingSends}}));
    b.unlock();
    t_reported.clear();
    { std::lock_guard c(between); }
    EXPECT_EQ(t_reported, Reports{});
}

TEST_F(LockOrder, AWaitOnAConditionTakesItsLockBackInOrder) {
    OrderedMutex outer(LockRank::StreamAcked), inner(LockRank::StreamRecord);
    std::condition_variable_any cv;
    bool ready = false;
    std::thread other([&] {
        std::lock_guard lk(outer);
        ready = true;
        cv.notify_all();
    });
    {
        std::unique_lock lk(outer);
        ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return ready; }));
        std::lock_guard nested(inner);
    }
    other.join();
    EXPECT_EQ(t_reported, Reports{});
}

TEST_F(LockOrder, ATryNeverWaitsSoItIsNoViolationButCountsAsHeld) {
    OrderedMutex stream(LockRank::HostStreamSlot), channel(LockRank::Channel);
    std::lock_guard c(channel);
    ASSERT_TRUE(stream.try_lock());
    EXPECT_EQ(t_reported, Reports{});
    OrderedMutex pointer(LockRank::RemotePointer);
    { std::lock_guard p(pointer); }  // below the channel: reported once, for the channel
    stream.unlock();
    EXPECT_EQ(t_reported, (Reports{{LockRank::Channel, LockRank::RemotePointer}}));
}

TEST(LockOrderDeath, TheDefaultEndsTheProcessNamingBothLocks) {
    if (!lock_order::kChecked) GTEST_SKIP() << "this build does not check the lock order";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto against_the_order = [] {
        OrderedMutex stream(LockRank::HostStreamSlot), channel(LockRank::Channel);
        std::lock_guard c(channel);
        std::lock_guard s(stream);
    };
    EXPECT_DEATH(against_the_order(), "lock order: HostStreamSlot taken while Channel is held");
}

TEST(LockRanks, EveryRankHasItsName) {
    for (int r = 0; r <= static_cast<int>(LockRank::Clock); ++r)
        EXPECT_NE(lock_rank_name(static_cast<LockRank>(r)), "?") << r;
}

}  // namespace
