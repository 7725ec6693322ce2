/*
 * Records the presence queries this computer sent and matches each relay answer against them, all
 * under one lock. note appends a query, trimmed to kMaxIds. answer first drops queries at least
 * within_ old, then splits the online text and accepts it only when some waiting query named every
 * non-empty piece.
 */
#include "presence_queries.h"

#include <algorithm>

namespace net {

void PresenceQueries::note(std::vector<std::string> ids, Clock::time_point now) {
    std::lock_guard lk(mu_);
    if (ids.size() > kMaxIds) ids.resize(kMaxIds);
    // With four queries waiting, a fifth drops the oldest, so the deque never holds more than
    // kMaxWaiting.
    if (waiting_.size() >= kMaxWaiting) waiting_.pop_front();
    waiting_.push_back(Query{std::move(ids), now});
}

void PresenceQueries::clear() {
    std::lock_guard lk(mu_);
    waiting_.clear();
}

std::optional<std::vector<std::string>> PresenceQueries::answer(std::string_view online, Clock::time_point now) {
    std::lock_guard lk(mu_);
    while (!waiting_.empty() && now - waiting_.front().at >= within_) waiting_.pop_front();
    // Counted before anything is copied: a text of commas alone can be megabytes long.
    if (static_cast<std::size_t>(std::count(online.begin(), online.end(), ',')) >= kMaxIds) return std::nullopt;
    std::vector<std::string_view> pieces;
    // "a,,b" splits into "a", "", "b"; an empty piece passes the check below without being asked
    // for, and it is still returned.
    for (std::size_t start = 0;;) {
        const std::size_t comma = online.find(',', start);
        pieces.push_back(online.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    for (auto q = waiting_.begin(); q != waiting_.end(); ++q) {
        const bool asked = std::all_of(pieces.begin(), pieces.end(), [&](std::string_view id) {
            return id.empty() || std::find(q->ids.begin(), q->ids.end(), id) != q->ids.end();
        });
        if (!asked) continue;
        // The matched query and every older one are erased; newer queries keep waiting.
        waiting_.erase(waiting_.begin(), std::next(q));
        return std::vector<std::string>(pieces.begin(), pieces.end());
    }
    return std::nullopt;
}

}  // namespace net
