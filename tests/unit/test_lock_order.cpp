/*
 * Tests the lock-order check. Each OrderedMutex has a LockRank. Two things are reported: taking a
 * lock whose rank is not above every rank held, and sending on a bounded channel while any ranked
 * lock is held. The LockOrder fixture installs record, which keeps each report in thread-local
 * vectors instead of ending the process, and puts back the previous handler afterwards. The death
 * tests keep the default handler and match its message. Expected places come from __LINE__
 * offsets, so the lines they aim at must keep their distance from those offsets.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel.h"
#include "lock_order.h"

namespace {

using namespace std::chrono_literals;

// What the check reported on this thread, instead of ending the process:
// the ranks of a lock taken against the order, the rank held at a wait.
thread_local std::vector<std::pair<LockRank, LockRank>> t_reported;
// Ranks held when a send that may wait for room was reported.
thread_local std::vector<LockRank> t_waits;
// The latest full report, with its places, for the tests that check where locks were declared and
// taken.
thread_local std::optional<lock_order::Violation> t_last;

// A report with wanted set is a lock taken against the order. Without wanted, it is a send that
// may wait, where only held matters.
void record(const lock_order::Violation& fault) {
    if (fault.wanted)
        t_reported.emplace_back(fault.held.rank, fault.wanted->rank);
    else
        t_waits.push_back(fault.held.rank);
    t_last = fault;
}

// Used as the channel's cost function: each string costs its length, so an empty string costs
// nothing.
std::size_t length_of(const std::string& s) { return s.size(); }

// "NAME:LINE" of a place the check reports, and of a line of this file.
std::string at(const lock_order::Site& site) {
    // Only the file name and line are kept, so expectations do not depend on the source path of
    // the build.
    return std::filesystem::path(site.file_name()).filename().string() + ":" + std::to_string(site.line());
}
std::string line(int n) { return "test_lock_order.cpp:" + std::to_string(n); }

struct LockOrder : ::testing::Test {
    void SetUp() override {
        // The test is skipped when the build does not check the lock order.
        if (!lock_order::kChecked) GTEST_SKIP() << "this build does not check the lock order";
        t_reported.clear();
        t_waits.clear();
        t_last.reset();
        // The vectors are cleared per test because tests on one thread share these thread-locals.
        previous = lock_order::set_violation_handler(record);
    }
    void TearDown() override {
        // gtest still calls TearDown after a skip in SetUp. In that case previous was never set,
        // so the handler is only put back in checked builds.
        if (lock_order::kChecked) (void)lock_order::set_violation_handler(previous);
    }
    lock_order::ViolationHandler previous = nullptr;
};

using Reports = std::vector<std::pair<LockRank, LockRank>>;

// Ranks are taken in rising order, each after the ones below it. Every scoped lock is let go at
// its closing brace.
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

// Each lock by where it is declared and where it was taken: one rank covers
// several mutexes.
TEST_F(LockOrder, ALockTakenAgainstTheOrderIsReportedWithBothLocksAndWhereEachWasTaken) {
    // Both mutexes are declared on the next line, so held.declared and wanted.declared must both
    // point there.
    const int declared = __LINE__ + 1;
    OrderedMutex stream(LockRank::HostStreamSlot), channel(LockRank::Channel);
    const int held_at = __LINE__ + 1;
    std::unique_lock c(channel);
    const int taken_at = __LINE__ + 1;
    std::lock_guard s(stream);
    // Each pair is the held rank first, then the wanted rank.
    EXPECT_EQ(t_reported, (Reports{{LockRank::Channel, LockRank::HostStreamSlot}}));
    ASSERT_TRUE(t_last && t_last->wanted);
    EXPECT_EQ(at(t_last->held.declared), line(declared));
    EXPECT_EQ(at(t_last->held.taken), line(held_at));
    EXPECT_EQ(at(t_last->wanted->declared), line(declared));
    EXPECT_EQ(at(t_last->wanted->taken), line(taken_at));
}

// A send that may wait for room waits for the receiver's thread, which may
// wait for a lock the sender holds: the check reports any ranked lock held
// then, for every item that costs room, whether or not there is room now.
TEST_F(LockOrder, ASendThatMayWaitForRoomIsReportedUnderAnyRankedLock) {
    OrderedMutex links(LockRank::LinkCounter), leaf(LockRank::RemotePointer);
    // 10 is the limit passed to make_bounded_channel, and length_of prices each item. The strings
    // sent in this test add up to 4 + 0 + 1 + 1 + 1 = 7.
    auto [bounded, rx] = make_bounded_channel<std::string>(10, length_of);
    auto [unbounded, urx] = make_channel<std::string>();
    ASSERT_TRUE(bounded.send("free")) << "no lock held";
    {
        const int taken_at = __LINE__ + 1;
        std::lock_guard lk(links);
        // An empty string costs zero, so it is not reported even under a lock.
        ASSERT_TRUE(bounded.send(std::string())) << "costs nothing: never waits";
        ASSERT_TRUE(unbounded.send("never waits"));
        EXPECT_EQ(t_waits, std::vector<LockRank>{});
        const int sent_at = __LINE__ + 1;
        // There is room for "a", yet it is reported, because the check asks whether the send may
        // wait, not whether it would wait now.
        ASSERT_TRUE(bounded.send("a"));
        EXPECT_EQ(t_waits, std::vector<LockRank>{LockRank::LinkCounter}) << "room for it, yet it might have waited";
        // A wait report has no wanted lock. Its waited field holds the place of the send.
        ASSERT_TRUE(t_last && !t_last->wanted);
        EXPECT_EQ(at(t_last->held.taken), line(taken_at));
        EXPECT_EQ(at(t_last->waited), line(sent_at));
    }
    t_waits.clear();
    {
        std::lock_guard lk(leaf);
        ASSERT_TRUE(bounded.send("b"));
    }
    EXPECT_EQ(t_waits, std::vector<LockRank>{LockRank::RemotePointer}) << "a leaf too";
    t_waits.clear();
    // With every lock let go, a send is no report.
    ASSERT_TRUE(bounded.send("c")) << "every lock let go";
    EXPECT_EQ(t_waits, std::vector<LockRank>{});
    EXPECT_EQ(t_reported, Reports{});
}

// Holding two locks of the same rank at once is reported as a pair of equal ranks, even though
// they are different mutexes.
TEST_F(LockOrder, TwoLocksOfOneRankAreNeverHeldTogether) {
    OrderedMutex canvas(LockRank::ViewerRecord), cursor(LockRank::ViewerRecord);
    std::lock_guard a(canvas);
    std::lock_guard b(cursor);
    EXPECT_EQ(t_reported, (Reports{{LockRank::ViewerRecord, LockRank::ViewerRecord}}));
}

// Letting a lock go out of turn removes only that lock. The locks still held keep deciding what
// may be taken.
TEST_F(LockOrder, ALockLetGoOutOfTurnLeavesTheOthersHeld) {
    OrderedMutex low(LockRank::SessionTransition), high(LockRank::IncomingFile), between(LockRank::OutgoingSends);
    std::unique_lock a(low);
    std::unique_lock b(high);
    a.unlock();  // the older one first
    { std::lock_guard c(between); }  // still under the one held
    // The report names IncomingFile as held, because it is still held while SessionTransition was
    // let go.
    EXPECT_EQ(t_reported, (Reports{{LockRank::IncomingFile, LockRank::OutgoingSends}}));
    b.unlock();
    t_reported.clear();
    { std::lock_guard c(between); }
    EXPECT_EQ(t_reported, Reports{});
}

// The other thread can take outer only because the wait lets it go. When the wait takes outer
// back, the check counts it as held again, so taking inner after it is in order.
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
        // The predicate covers a notify sent before the wait starts. The 30 s bound turns a hang
        // into a failed assertion.
        ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return ready; }));
        std::lock_guard nested(inner);
    }
    other.join();
    EXPECT_EQ(t_reported, Reports{});
}

TEST_F(LockOrder, ATryNeverWaitsSoItIsNoViolationButCountsAsHeld) {
    OrderedMutex stream(LockRank::HostStreamSlot), channel(LockRank::Channel);
    std::lock_guard c(channel);
    // try_lock cannot wait, so taking a lower rank this way is not reported. Once it succeeds,
    // stream counts as held.
    ASSERT_TRUE(stream.try_lock());
    EXPECT_EQ(t_reported, Reports{});
    OrderedMutex pointer(LockRank::RemotePointer);
    { std::lock_guard p(pointer); }  // below the channel: reported once, for the channel
    stream.unlock();
    EXPECT_EQ(t_reported, (Reports{{LockRank::Channel, LockRank::RemotePointer}}));
}

// "NAME:LINE" as a pattern for a death test's message.
std::string here(int line) { return "[^ ]*test_lock_order\\.cpp:" + std::to_string(line); }

// The threadsafe death test style runs the dying statement in a fresh copy of the test binary,
// which suits a process with threads.
TEST(LockOrderDeath, TheDefaultEndsTheProcessNamingBothLocksAndWhereEachWasTaken) {
    if (!lock_order::kChecked) GTEST_SKIP() << "this build does not check the lock order";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // __LINE__ + 3 is the line inside the lambda that declares both mutexes. The lock held and the
    // lock taken against the order follow on the next two lines.
    const int declared = __LINE__ + 3;
    const int held_at = declared + 1, taken_at = declared + 2;
    const auto against_the_order = [] {
        OrderedMutex stream(LockRank::HostStreamSlot), channel(LockRank::Channel);
        std::lock_guard c(channel);
        std::lock_guard s(stream);
    };
    // The parentheses in the message are escaped because EXPECT_DEATH matches a regular
    // expression, and here() allows any directory before the file name.
    EXPECT_DEATH(against_the_order(), "lock order: HostStreamSlot \\(" + here(declared) + "\\) taken at " +
                                          here(taken_at) + " while Channel \\(" + here(declared) +
                                          "\\) is held, taken at " + here(held_at) + "\n");
}

TEST(LockOrderDeath, ASendThatMayWaitUnderALockEndsTheProcessNamingTheLockAndWhereItWasTaken) {
    if (!lock_order::kChecked) GTEST_SKIP() << "this build does not check the lock order";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int declared = __LINE__ + 3;
    // The lock is taken two lines after the mutex is declared, and the send follows on the line
    // after that.
    const int held_at = declared + 2, sent_at = declared + 3;
    const auto send_under_a_lock = [] {
        OrderedMutex links(LockRank::LinkCounter);
        auto [tx, rx] = make_bounded_channel<std::string>(10, length_of);
        std::lock_guard lk(links);
        (void)tx.send("x");
    };
    EXPECT_DEATH(send_under_a_lock(), "lock order: a send that may wait for room at " + here(sent_at) +
                                          " while LinkCounter \\(" + here(declared) + "\\) is held, taken at " +
                                          here(held_at) + "\n");
}

TEST(LockRanks, EveryRankHasItsName) {
    // Walks every value from 0 up to Clock inclusive. lock_rank_name answers ? for a value it has
    // no name for.
    for (int r = 0; r <= static_cast<int>(LockRank::Clock); ++r)
        EXPECT_NE(lock_rank_name(static_cast<LockRank>(r)), "?") << r;
}

}  // namespace
