#pragma once
// Limits how fast requests are let through on this host. The access password
// has under a billion values and lives for the whole run, so a requester that
// is answered as fast as it asks would find it: after a few wrong passwords
// from one ID, or a few dozen from all IDs together within a minute, requests
// are refused without a check until that minute is over. Requests without a
// password ask the person at this computer, so a stream of them from fresh IDs
// would keep the person's "Aceitar" busy with strangers: they are counted the
// same way, on a tally of their own, so that neither kind keeps the other
// out. A technician who got in during this run is held by its own limits
// only, so that others cannot keep it out.
#include <cstddef>
#include <cstdint>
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
    // Of each kind, within the window.
    static constexpr std::size_t kPerId = 5;
    static constexpr std::size_t kInAll = 30;
    // Technicians remembered as having got in; an older one goes first.
    static constexpr std::size_t kKnownIds = 64;

    // A password to check, or the person asked to accept.
    enum class Kind : std::uint8_t { Password, Ask };

    explicit GuessLimit(Clock::duration window = timeouts::kGuessWindow) : window_(window) {}

    // True while this kind of request from this requester is refused without
    // a check: its own wrong passwords (or, for an ask, its asks) stand at the
    // limit, or, unless it got in before, those of all IDs together do.
    bool refused(std::string_view from, Kind kind, Clock::time_point now);
    // A checked password from this requester was wrong.
    void wrong(std::string_view from, Clock::time_point now);
    // The person at this computer was asked to accept this requester.
    void asked(std::string_view from, Clock::time_point now);
    // This requester got in: with a right password, or accepted by the person.
    void got_in(std::string_view from);
    // True the first time a request is refused while a limit is in force; again
    // only once every limit has lapsed and a new one came into force.
    bool tell_refusing();

private:
    struct Try {
        std::string from;
        Clock::time_point at;
    };
    // The window's tries of one kind, oldest first. Those of IDs that never
    // got in are counted only while fewer than kInAll stand here; those that
    // got in add at most kPerId each, so it never holds more than
    // kInAll + kKnownIds × kPerId.
    using Tally = std::deque<Try>;

    void expire(Clock::time_point now);
    bool in_force(const Tally& tally) const;
    void count_in(Tally& tally, std::string_view from, Clock::time_point now);
    bool known(std::string_view from) const;

    mutable OrderedMutex mu_{LockRank::SessionAnswers};
    Clock::duration window_;
    Tally wrong_;
    Tally asked_;
    std::deque<std::string> known_;  // oldest first
    bool told_ = false;
};

}  // namespace net
