// The tests' one wait for a condition: it asks until the condition holds and
// gives up once its time is spent, without spinning.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "eventually.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

TEST(Eventually, AsksUntilTheConditionHoldsAndNoFurther) {
    for (const int holds_at : {1, 3, 50}) {
        int asked = 0;
        EXPECT_TRUE(eventually([&] { return ++asked == holds_at; }, 30s, 1ms)) << holds_at;
        EXPECT_EQ(asked, holds_at);
    }
}

TEST(Eventually, GivesUpOnceTheLimitHasPassedAndPausesBetweenQuestions) {
    struct Row {
        std::chrono::milliseconds limit, poll;
    };
    // A pause of 0 would spin: it counts as 1 ms.
    for (const Row r : {Row{0ms, 20ms}, Row{60ms, 10ms}, Row{30ms, 0ms}}) {
        SCOPED_TRACE(testing::Message() << r.limit.count() << " ms every " << r.poll.count() << " ms");
        int asked = 0;
        const auto from = std::chrono::steady_clock::now();
        EXPECT_FALSE(eventually(
            [&] {
                ++asked;
                return false;
            },
            r.limit, r.poll));
        EXPECT_GE(std::chrono::steady_clock::now() - from, r.limit);
        EXPECT_GE(asked, 1);
        EXPECT_LE(asked, r.limit / std::max(r.poll, 1ms) + 1);
    }
}

}  // namespace
