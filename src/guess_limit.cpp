#include "guess_limit.h"

#include <algorithm>
#include <utility>

#include "relay_fields.h"

namespace net {

namespace {

// Requester IDs are 9 digits; only this much of one is kept and compared.
std::string_view kept(std::string_view from) { return from.substr(0, kIdBytes); }

template <class Tally>
std::size_t tries_of(const Tally& tally, std::string_view from) {
    const std::string_view id = kept(from);
    return static_cast<std::size_t>(std::count_if(tally.begin(), tally.end(), [&](const auto& t) { return t.from == id; }));
}

}  // namespace

bool GuessLimit::in_force(const Tally& tally) const {
    if (tally.size() >= kInAll) return true;
    return std::any_of(tally.begin(), tally.end(), [&](const Try& t) { return tries_of(tally, t.from) >= kPerId; });
}

void GuessLimit::expire(Clock::time_point now) {
    for (Tally* tally : {&wrong_, &asked_})
        while (!tally->empty() && now - tally->front().at >= window_) tally->pop_front();
    if (!in_force(wrong_) && !in_force(asked_)) told_ = false;  // nothing is refused any more
}

bool GuessLimit::known(std::string_view from) const {
    return std::find(known_.begin(), known_.end(), kept(from)) != known_.end();
}

bool GuessLimit::refused(std::string_view from, Kind kind, Clock::time_point now) {
    std::lock_guard lk(mu_);
    expire(now);
    // Wrong passwords from an ID hold back its asks too: it cannot nag the person instead.
    if (tries_of(wrong_, from) >= kPerId) return true;
    const Tally& tally = kind == Kind::Password ? wrong_ : asked_;
    if (kind == Kind::Ask && tries_of(tally, from) >= kPerId) return true;
    return tally.size() >= kInAll && !known(from);
}

void GuessLimit::count_in(Tally& tally, std::string_view from, Clock::time_point now) {
    expire(now);
    // Refused ones are never let through, so never counted; the few of a known
    // technician let through beyond the limit are, for its own limit.
    if (tally.size() >= kInAll && !known(from)) return;
    tally.push_back(Try{std::string(kept(from)), now});
}

void GuessLimit::wrong(std::string_view from, Clock::time_point now) {
    std::lock_guard lk(mu_);
    count_in(wrong_, from, now);
}

void GuessLimit::asked(std::string_view from, Clock::time_point now) {
    std::lock_guard lk(mu_);
    count_in(asked_, from, now);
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
