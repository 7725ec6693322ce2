#pragma once
// Limits how fast passwords are checked on this host. The access password has
// under a billion values and lives for the whole run, so a requester that is
// answered as fast as it asks would find it: after a few wrong passwords from
// one ID, or a few dozen from all IDs together within a minute, requests are
// refused without a check until that minute is over. A technician who got in
// with the password during this run is held by its own limit only, so that
// guessers cannot keep it out.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "clock.h"
#include "lock_order.h"
#include "timeouts.h"

namespace net {

class GuessLimit {
public:
    static constexpr std::size_t kWrongPerId = 5;
    static constexpr std::size_t kWrongInAll = 30;
    // Technicians remembered as having got in; an older one goes first.
    static constexpr std::size_t kKnownIds = 64;

    explicit GuessLimit(Clock::duration window = timeouts::kGuessWindow) : window_(window) {}

    // True while this requester's requests are refused without a check.
    bool id_refused(std::string_view from, Clock::time_point now);
    // True while every request with a password from this requester is refused
    // without a check: the guesses of all IDs together stand at their limit,
    // and the requester never got in.
    bool all_refused(std::string_view from, Clock::time_point now);
    // A checked password from this requester was wrong.
    void wrong(std::string_view from, Clock::time_point now);
    // A checked password from this requester was right.
    void got_in(std::string_view from);
    // True the first time a request is refused while a limit is in force; again
    // only once every limit has lapsed and a new one came into force.
    bool tell_refusing();

private:
    struct Wrong {
        std::string from;
        Clock::time_point at;
    };
    void expire(Clock::time_point now);
    std::size_t count(std::string_view from) const;
    bool known(std::string_view from) const;

    mutable OrderedMutex mu_{LockRank::SessionAnswers};
    Clock::duration window_;
    // The window's wrong passwords, oldest first. Those of IDs that never got
    // in are checked only while fewer than kWrongInAll stand here; those that
    // got in add at most kWrongPerId each, so it never holds more than
    // kWrongInAll + kKnownIds × kWrongPerId.
    std::deque<Wrong> wrong_;
    std::deque<std::string> known_;  // oldest first
    bool told_ = false;
};

}  // namespace net
