/*
 * Holds at most one outstanding connect under mu_: asked records it, pending binds it to the
 * relay's session and found computer, answer consumes it once on a match, and cancel or clear drop
 * it. Each method takes the lock, so calls may come from any thread; an answer with nothing
 * waiting returns false.
 */
#include "pending_connect.h"

#include "relay_fields.h"

namespace net {

void PendingConnect::asked(std::string_view target) {
    std::lock_guard lk(mu_);
    waiting_ = Waiting{std::string(target), false, {}, {}};
}

void PendingConnect::clear() {
    std::lock_guard lk(mu_);
    waiting_.reset();
}

bool PendingConnect::waiting() const {
    std::lock_guard lk(mu_);
    return waiting_.has_value();
}

bool PendingConnect::pending(std::string_view session, std::string_view target) {
    std::lock_guard lk(mu_);
    if (!waiting_) return false;
    // A later one is for a later connect, the relay having withdrawn the older request.
    waiting_->bound = true;
    waiting_->session = std::string(session);
    waiting_->found = std::string(target);
    return true;
}

bool PendingConnect::answer(std::string_view target, std::string_view session) {
    std::lock_guard lk(mu_);
    if (!waiting_) return false;
    const Waiting& w = *waiting_;
    // An answer matches on the asked target, or, once bound, on a non-empty session or found
    // computer; before binding, a nickname target takes any answer.
    const bool ours = target == w.target ||
                      (w.bound && ((!w.session.empty() && session == w.session) || (!w.found.empty() && target == w.found))) ||
                      (!w.bound && !is_id(w.target));
    if (ours) waiting_.reset();
    return ours;
}

void PendingConnect::cancel(std::string_view session) {
    std::lock_guard lk(mu_);
    // An empty session cancels whatever waits; otherwise the sessions must be equal.
    if (waiting_ && (session.empty() || session == waiting_->session)) waiting_.reset();
}

}  // namespace net
