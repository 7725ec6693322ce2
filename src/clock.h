#pragma once
// Injectable monotonic clock: production code asks it for the time and for
// waits, so tests can step time instead of sleeping through time-outs.
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "lock_order.h"

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    virtual void sleep_for(duration d) = 0;
};

class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
};

// The process-wide real clock.
inline std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
    return c;
}

// For tests: time moves only when told to; sleeping advances it.
class FakeClock final : public Clock {
public:
    time_point now() const override {
        std::lock_guard lk(mu_);
        return t_;
    }
    void sleep_for(duration d) override { advance(d); }
    void advance(duration d) {
        std::lock_guard lk(mu_);
        t_ += d;
    }

private:
    mutable OrderedMutex mu_{LockRank::Clock};
    time_point t_{std::chrono::hours(1)};
};
