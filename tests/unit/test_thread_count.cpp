// Counted threads: the wait for them ends only once every body, and what it
// held, is gone; that is what the screen, capture and injector stops rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "thread_count.h"

namespace {

using namespace std::chrono_literals;

// Something a body holds that takes a while to let go of, as an X
// connection to a slow server does.
struct SlowToRelease {
    explicit SlowToRelease(std::atomic<int>& held) : held_(held) { ++held_; }
    SlowToRelease(const SlowToRelease&) = delete;
    SlowToRelease& operator=(const SlowToRelease&) = delete;
    ~SlowToRelease() {
        std::this_thread::sleep_for(100ms);
        --held_;
    }
    std::atomic<int>& held_;
};

TEST(ThreadCount, TheWaitEndsOnlyOnceEveryBodyHasLetGoOfWhatItHeld) {
    const auto count = std::make_shared<ThreadCount>();
    std::atomic<int> held{0};
    std::promise<void> end_first, end_second;
    for (auto* end : {&end_first, &end_second}) {
        ASSERT_TRUE(start_counted_thread(count, [hold = std::make_unique<SlowToRelease>(held),
                                                 until = end->get_future()]() mutable { until.wait(); }));
    }
    EXPECT_FALSE(count->wait_idle(50ms)) << "both still run";
    end_first.set_value();
    EXPECT_FALSE(count->wait_idle(300ms)) << "the second still runs";
    end_second.set_value();
    ASSERT_TRUE(count->wait_idle(30s));
    EXPECT_EQ(held, 0) << "a body's captures outlived its count";

    // Counted anew after an idle spell.
    std::promise<void> end_third;
    ASSERT_TRUE(start_counted_thread(count, [until = end_third.get_future()]() mutable { until.wait(); }));
    EXPECT_FALSE(count->wait_idle(50ms));
    end_third.set_value();
    EXPECT_TRUE(count->wait_idle(30s));
}

}  // namespace
