/*
 * Keeps two bounded queues under one mutex: requests put to the user (asked_) and sessions
 * answered with accept (accepted_), each tied to a requester id. A request reaches accepted_
 * through accept_asked, or note records an accept directly. take then consumes a matching accept
 * once, before within_ has passed. expire and note_locked expect mu_ to be held; every public
 * method takes it first.
 */
#include "accepted_sessions.h"

#include <algorithm>

#include "relay_fields.h"

namespace net {

namespace {

// Longer texts are never the relay's: they are not noted, so nothing matches them.
bool fits(std::string_view session, std::string_view from) {
    return session.size() <= kSessionBytes && from.size() <= kIdBytes;
}

}  // namespace

void AcceptedSessions::expire(Clock::time_point now) {
    while (!accepted_.empty() && now - accepted_.front().at >= within_) accepted_.pop_front();
}

void AcceptedSessions::asked(std::string_view session, std::string_view from) {
    std::lock_guard lk(mu_);
    if (!fits(session, from)) return;
    // A repeated request for the same session replaces the earlier one, so the latest requester is
    // the one kept. At kMaxWaiting, the oldest waiting request is dropped to make room.
    std::erase_if(asked_, [&](const Request& r) { return r.session == session; });
    if (asked_.size() >= kMaxWaiting) asked_.pop_front();
    asked_.push_back(Request{std::string(session), std::string(from)});
}

bool AcceptedSessions::accept_asked(std::string_view session, Clock::time_point now) {
    std::lock_guard lk(mu_);
    const auto it = std::find_if(asked_.begin(), asked_.end(), [&](const Request& r) { return r.session == session; });
    if (it == asked_.end()) return false;
    // The requester is moved out before erase, because erasing invalidates the iterator.
    const std::string from = std::move(it->from);
    asked_.erase(it);
    note_locked(session, from, now);
    return true;
}

void AcceptedSessions::note(std::string_view session, std::string_view from, Clock::time_point now) {
    std::lock_guard lk(mu_);
    note_locked(session, from, now);
}

void AcceptedSessions::note_locked(std::string_view session, std::string_view from, Clock::time_point now) {
    expire(now);
    if (!fits(session, from)) return;
    if (accepted_.size() >= kMaxWaiting) accepted_.pop_front();
    accepted_.push_back(Accepted{std::string(session), std::string(from), now});
}

bool AcceptedSessions::take(std::string_view session, std::string_view peer, Clock::time_point now) {
    std::lock_guard lk(mu_);
    expire(now);
    const auto it = std::find_if(accepted_.begin(), accepted_.end(),
                                 [&](const Accepted& a) { return a.session == session && a.from == peer; });
    if (it == accepted_.end()) return false;
    accepted_.erase(it);
    return true;
}

void AcceptedSessions::clear() {
    std::lock_guard lk(mu_);
    asked_.clear();
    accepted_.clear();
}

std::size_t AcceptedSessions::size() const {
    std::lock_guard lk(mu_);
    return accepted_.size();
}

void AcceptedSessions::withdraw(std::string_view session) {
    std::lock_guard lk(mu_);
    std::erase_if(asked_, [&](const Request& r) { return session.empty() || r.session == session; });
    std::erase_if(accepted_, [&](const Accepted& a) { return session.empty() || a.session == session; });
}

}  // namespace net
