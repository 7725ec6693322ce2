#include "guess_limit.h"

#include <algorithm>
#include <utility>

namespace net {

namespace {
std::string_view kept(std::string_view from) { return from.substr(0, GuessLimit::kIdBytes); }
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

bool GuessLimit::id_refused(std::string_view from, Clock::time_point now) {
    expire(now);
    return count(from) >= kWrongPerId;
}

bool GuessLimit::all_refused(Clock::time_point now) {
    expire(now);
    return wrong_.size() >= kWrongInAll;
}

void GuessLimit::wrong(std::string_view from, Clock::time_point now) {
    expire(now);
    if (wrong_.size() >= kWrongInAll) return;  // refused ones are never checked, so never counted
    wrong_.push_back(Wrong{std::string(kept(from)), now});
}

bool GuessLimit::tell_refusing() { return !std::exchange(told_, true); }

}  // namespace net
