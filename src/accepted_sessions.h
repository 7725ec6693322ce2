#pragma once
// The requests this computer was asked and the sessions it answered with
// "accept", each for one technician, until the relay's "session_started".
// Only such a start, naming that technician, makes this computer a host: a
// start nobody accepted must not hand out the screen, the input and the files.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "clock.h"
#include "lock_order.h"
#include "timeouts.h"

namespace net {

class AcceptedSessions {
public:
    // Requests and accepts waiting at once, each; an older one goes first. A
    // host answers one request at a time, so this is far more than ever waits.
    static constexpr std::size_t kMaxWaiting = 64;

    explicit AcceptedSessions(Clock::duration within = timeouts::kAcceptedStart) : within_(within) {}

    // A request without a password went to the user, who answers it.
    void asked(std::string_view session, std::string_view from);
    // The user accepted the session: true when its request still waits; the
    // session is then accepted for that requester.
    bool accept_asked(std::string_view session, Clock::time_point now);
    // This computer is about to answer "accept" for the requester's session.
    void note(std::string_view session, std::string_view from, Clock::time_point now);
    // True once for a session accepted for this technician less than the
    // bound ago; the accept goes. A start naming anyone else leaves it.
    bool take(std::string_view session, std::string_view peer, Clock::time_point now);
    // The request was withdrawn: it goes, and so does its accept. Without a
    // session, the request of the moment, as the desktop takes it: all go.
    void withdraw(std::string_view session);
    void clear();
    std::size_t size() const;

private:
    struct Request {
        std::string session;
        std::string from;
    };
    struct Accepted {
        std::string session;
        std::string from;
        Clock::time_point at;
    };
    void expire(Clock::time_point now);
    void note_locked(std::string_view session, std::string_view from, Clock::time_point now);

    mutable OrderedMutex mu_{LockRank::SessionAnswers};
    Clock::duration within_;
    std::deque<Request> asked_;       // oldest first
    std::deque<Accepted> accepted_;   // oldest first
};

}  // namespace net
