#include "guess_limit.h"

#include <algorithm>
#include <utility>

#include "relay_fields.h"

namespace net {

namespace {
// Requester IDs are 9 digits; only this much of one is kept and compared.
std::string_view kept(std::string_view from) { return from.substr(0, kIdBytes); }
}  // namespace

void GuessLimit::expire(Clock::time_point now) {
    while (!wrong_.empty() && now - wrong_.front().at >= window_) wrong_.pop_front();
    if (wrong_.size() >= kWrongInAll) return;
    for (const Wrong& w : wrong_)
        if (count(w.from) >= kWrongPerId) return;
    told_ = false;  // nothing is refused any more
}

std::size_t GuessLimit::count(std::string_view from) const {
    const std::string_view id = kept(from);
    return static_cast<std::size_t>(std::count_if(wrong_.begin(), wrong_.end(), [&](const Wrong& w) { return w.from == id; }));
}

bool GuessLimit::known(std::string_view from) const {
    return std::find(known_.begin(), known_.end(), kept(from)) != known_.end();
}

bool GuessLimit::id_refused(std::string_view from, Clock::time_point now) {
    std::lock_guard lk(mu_);
    expire(now);
    return count(from) >= kWrongPerId;
}

bool GuessLimit::all_refused(std::string_view from, Clock::time_point now) {
    std::lock_guard lk(mu_);
    expire(now);
    return wrong_.size() >= kWrongInAll && !known(from);
}

void GuessLimit::wrong(std::string_view from, Clock::time_point now) {
    std::lock_guard lk(mu_);
    expire(now);
    // Refused ones are never checked, so never counted; the few of a known
    // technician checked beyond the limit are, for its own limit.
    if (wrong_.size() >= kWrongInAll && !known(from)) return;
    wrong_.push_back(Wrong{std::string(kept(from)), now});
}

void GuessLimit::got_in(std::string_view from) {
    std::lock_guard lk(mu_);
    if (from.empty() || from.size() > kIdBytes || known(from)) return;
    if (known_.size() >= kKnownIds) known_.pop_front();
    known_.emplace_back(from);
}

bool GuessLimit::tell_refusing() {
    std::lock_guard lk(mu_);
    return !std::exchange(told_, true);
}

}  // namespace net
