#pragma once
// Waiting in a test for something another thread or process brings about:
// the condition is polled, and the wait is bounded in time and in rounds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace testing_support {

// Generous, for a loaded 2-core machine: a condition that is coming comes well
// before it, so only a fault waits this long.
inline constexpr std::chrono::milliseconds kEventuallyLimit{30'000};
inline constexpr std::chrono::milliseconds kEventuallyPoll{20};

// Asks `pred` every `poll` until it holds (true) or `limit` has passed (false).
// `pred` is asked once more after the last pause, so a condition that came
// during it counts; the rounds are capped too, in case the clock stalls.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::milliseconds poll = kEventuallyPoll) {
    poll = std::max(poll, std::chrono::milliseconds(1));
    const auto until = std::chrono::steady_clock::now() + limit;
    const std::int64_t rounds = limit / poll + 1;
    for (std::int64_t round = 0;; ++round) {
        if (pred()) return true;
        if (round >= rounds || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace testing_support
