#pragma once
// A fake clock that counts how often it is read. Code that waits by polling
// reads the clock on every round, so a test can wait for rounds to pass
// instead of sleeping and hoping they did.
#include <atomic>
#include <chrono>

#include "clock.h"
#include "eventually.h"

namespace testing_support {

class CountingClock final : public Clock {
public:
    time_point now() const override {
        ++reads_;
        return inner_.now();
    }
    void sleep_for(duration d) override { inner_.advance(d); }
    void advance(duration d) { inner_.advance(d); }
    int reads() const { return reads_.load(); }
    // Waits (bounded in real time) until the clock has been read n times in all.
    bool wait_reads(int n) const {
        return eventually([&] { return reads_ >= n; }, kEventuallyLimit, std::chrono::milliseconds(1));
    }

private:
    FakeClock inner_;
    mutable std::atomic<int> reads_{0};
};

}  // namespace testing_support
