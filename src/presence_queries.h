#pragma once
// The presence queries this computer sent and not yet saw answered. An answer
// is taken only for a query that asked for every ID it names, so a relay
// cannot push lists of its own making, of any length, onto the home window.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "lock_order.h"
#include "relay_fields.h"
#include "timeouts.h"

namespace net {

class PresenceQueries {
public:
    // IDs in one query; the desktop asks for the computers of its recent list.
    static constexpr std::size_t kMaxIds = kPresenceIds;
    // Queries waiting at once; an older one goes first.
    static constexpr std::size_t kMaxWaiting = 4;

    explicit PresenceQueries(Clock::duration within = timeouts::kPresenceAnswer) : within_(within) {}

    // The IDs a query is sent for: the first kMaxIds of them.
    void note(std::vector<std::string> ids, Clock::time_point now);
    // The answer's IDs (its "online" text cut at every ","), when a waiting
    // query asked for each of them; that query and older ones are done. None
    // for an answer nobody asked for.
    std::optional<std::vector<std::string>> answer(std::string_view online, Clock::time_point now);
    void clear();

private:
    struct Query {
        std::vector<std::string> ids;
        Clock::time_point at;
    };
    mutable OrderedMutex mu_{LockRank::SessionAnswers};
    Clock::duration within_;
    std::deque<Query> waiting_;  // oldest first
};

}  // namespace net
