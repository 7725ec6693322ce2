#include "accepted_sessions.h"

#include <algorithm>

namespace net {

void AcceptedSessions::expire(Clock::time_point now) {
    while (!waiting_.empty() && now - waiting_.front().at >= within_) waiting_.pop_front();
}

void AcceptedSessions::note(std::string_view session, Clock::time_point now) {
    expire(now);
    if (session.size() > kMaxSessionBytes) return;
    if (waiting_.size() >= kMaxWaiting) waiting_.pop_front();
    waiting_.push_back(Waiting{std::string(session), now});
}

bool AcceptedSessions::take(std::string_view session, Clock::time_point now) {
    expire(now);
    const auto it =
        std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.session == session; });
    if (it == waiting_.end()) return false;
    waiting_.erase(it);
    return true;
}

}  // namespace net
