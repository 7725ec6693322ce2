#pragma once
// Turns served in the order they were taken: whoever took a turn first goes
// first, whichever of the waiting threads happens to run first.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "lock_order.h"

class TurnQueue {
    struct State {
        OrderedMutex mu{LockRank::TurnQueue};
        std::condition_variable_any cv;
        std::uint64_t next = 0;     // the number the next turn gets
        std::uint64_t serving = 0;  // the turn that may go now
        std::set<std::uint64_t> ended_early;  // ended before they came up
        std::size_t waiting = 0;
    };

public:
    // One place in the queue. Dropping it ends the turn, whether it came up
    // or not, so that the turns after it go on.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& o) noexcept : state_(std::move(o.state_)), n_(o.n_) {}
        Turn& operator=(Turn&& o) noexcept {
            if (this != &o) {
                end();
                state_ = std::move(o.state_);
                n_ = o.n_;
            }
            return *this;
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { end(); }

        explicit operator bool() const { return state_ != nullptr; }
        // Blocks, without a time-out, until every earlier turn has ended.
        void wait();

    private:
        friend class TurnQueue;
        Turn(std::shared_ptr<State> s, std::uint64_t n) : state_(std::move(s)), n_(n) {}
        void end();
        std::shared_ptr<State> state_;
        std::uint64_t n_ = 0;
    };

    Turn take();
    // Turns blocked in wait() now.
    std::size_t waiting() const;

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
