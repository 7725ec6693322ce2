#pragma once
// The sessions this computer answered with "accept", each waiting for the
// relay's "session_started". Only such a start makes this computer a host: a
// start nobody accepted must not hand out the screen, the input and the files.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "clock.h"
#include "timeouts.h"

namespace net {

class AcceptedSessions {
public:
    // Accepts waiting at once; an older one goes first. A host answers one
    // request at a time, so this is far more than ever waits.
    static constexpr std::size_t kMaxWaiting = 64;
    // Relay session identifiers are short tokens; a longer one is never noted.
    static constexpr std::size_t kMaxSessionBytes = 256;

    explicit AcceptedSessions(Clock::duration within = timeouts::kAcceptedStart) : within_(within) {}

    // This computer is about to answer "accept" for the session.
    void note(std::string_view session, Clock::time_point now);
    // True once for a session noted less than the bound ago; the note goes.
    bool take(std::string_view session, Clock::time_point now);
    void clear() { waiting_.clear(); }
    std::size_t size() const { return waiting_.size(); }

private:
    struct Waiting {
        std::string session;
        Clock::time_point at;
    };
    void expire(Clock::time_point now);

    Clock::duration within_;
    std::deque<Waiting> waiting_;  // oldest first
};

}  // namespace net
