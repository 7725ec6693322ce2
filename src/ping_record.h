#pragma once
// The relay ping this computer sent last, so that its pong can be timed.
#include <cstdint>
#include <mutex>
#include <optional>

#include "clock.h"
#include "lock_order.h"

class PingRecord {
public:
    void sent(std::uint64_t seq, Clock::time_point at) {
        std::lock_guard lk(mu_);
        seq_ = seq;
        at_ = at;
    }
    // When the ping with this number went out; none unless it is the latest.
    std::optional<Clock::time_point> sent_at(std::uint64_t seq) const {
        std::lock_guard lk(mu_);
        if (seq_ == 0 || seq != seq_) return std::nullopt;
        return at_;
    }

private:
    mutable OrderedMutex mu_{LockRank::PingRecord};
    std::uint64_t seq_ = 0;  // no ping carries 0
    Clock::time_point at_{};
};
