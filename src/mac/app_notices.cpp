// When the home window's notices take the status bar, and for how long.
//
// Without technicians a notice stays until another replaces it. While
// technicians are connected the bar's first task is to say who is watching: a
// notice stands in that line's place for kNoticeShown, then the line holds the
// bar for as long again before the next notice, so a stream of notices (a
// guesser's wrong passwords, a transfer's progress) can never hide it. The
// same notice again is counted on the one shown or waiting, a file's progress
// and result follow on that file's notice, and a transfer's failure is read
// for its whole time whatever comes after it. When the sessions end, their
// news still to be read comes before the end's text, which then stays.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "mac/app.h"
#include "net.h"

namespace app {

namespace {

using Stage = NoticeFile::Stage;

bool same(const Notice& a, const Notice& b) {
    return a.kind == b.kind && a.text == b.text && !a.file == !b.file;
}

// Whether `later` is news of the file whose progress `earlier` tells.
bool follows(const Notice& earlier, const Notice& later) {
    if (!earlier.file || !later.file || earlier.file->stage != Stage::progress) return false;
    if (earlier.file->name != later.file->name) return false;
    return !later.file->sending || later.file->sending == earlier.file->sending;
}

bool young(const Notice& n, Clock::time_point now) { return now - n.set_at < kNoticeShown; }

bool failed(const Notice& n) { return n.file && n.file->stage == Stage::failed; }

bool young_failure(const Notice& n, Clock::time_point now) { return failed(n) && young(n, now); }

bool watched(const AppState& state) { return !state.host_sessions.empty(); }

// News that the end of the sessions makes untrue: a transfer going on, the
// direct link's state.
bool tells_session_goes_on(const Notice& n) {
    if (n.file) return n.file->stage == Stage::progress;
    return n.text == net::kLinkUpNotice || n.text == net::kLinkDownNotice;
}

// A file's progress keeps the time its notice began with; its result is read
// for a whole notice's time.
void follow(Notice& earlier, Notice later, Clock::time_point now) {
    const bool result = later.file->stage != Stage::progress;
    const Clock::time_point began = earlier.set_at;
    earlier = std::move(later);
    earlier.set_at = result ? now : began;
}

bool bar_free(const AppState& state, Clock::time_point now) {
    if (!state.waiting_notices.empty()) return false;
    // A request asked takes the next turn.
    if (watched(state))
        return !state.incoming_request && !state.notice && now - state.watching_since >= kNoticeShown;
    return !(state.notice && young_failure(*state.notice, now));
}

void wait_turn(AppState& state, Notice notice) {
    auto& waiting = state.waiting_notices;
    waiting.push_back(std::move(notice));
    if (waiting.size() <= kNoticesWaiting) return;
    // The oldest plain one goes, else the oldest failure; the sessions' end stays.
    const auto oldest = [&](bool failures) {
        return std::find_if(waiting.begin(), waiting.end(),
                            [&](const Notice& n) { return !n.session_end && (failures || !failed(n)); });
    };
    auto out = oldest(false);
    if (out == waiting.end()) out = oldest(true);
    waiting.erase(out != waiting.end() ? out : waiting.begin());
}

void take_bar(AppState& state, Clock::time_point now) {
    state.notice = std::move(state.waiting_notices.front());
    state.waiting_notices.pop_front();
    state.notice->set_at = now;
}

// A failure that has not had its time comes back after whatever took its place.
void set_aside(AppState& state, Clock::time_point now) {
    if (state.notice && young_failure(*state.notice, now)) state.waiting_notices.push_front(std::move(*state.notice));
    state.notice.reset();
}

}  // namespace

std::string notice_text(const Notice& notice) {
    if (notice.count <= 1) return notice.text;
    return fmt::format("{} ({} vezes)", notice.text, notice.count);
}

void post_notice(AppState& state, Notice notice) {
    const auto now = state.clock->now();
    notice.set_at = now;
    notice.count = 1;
    // Shown first, then the waiting ones: the notice it repeats or follows.
    const auto merged = [&](Notice& earlier) {
        if (follows(earlier, notice)) {
            follow(earlier, std::move(notice), now);
            return true;
        }
        if (!same(earlier, notice)) return false;
        if (earlier.count < std::numeric_limits<std::uint32_t>::max()) ++earlier.count;
        return true;
    };
    if (state.notice && merged(*state.notice)) return;
    for (Notice& w : state.waiting_notices)
        if (merged(w)) return;
    if (bar_free(state, now)) {
        state.notice = std::move(notice);
        return;
    }
    wait_turn(state, std::move(notice));
}

void show_notice(AppState& state, NoticeKind kind, std::string text) {
    const auto now = state.clock->now();
    set_aside(state, now);
    state.notice = Notice{std::move(text), kind, now};
}

void show_session_end(AppState& state, NoticeKind kind, std::string text) {
    const auto now = state.clock->now();
    auto& waiting = state.waiting_notices;
    std::erase_if(waiting, tells_session_goes_on);
    if (state.notice && tells_session_goes_on(*state.notice)) state.notice.reset();
    Notice end{std::move(text), kind, now};
    end.session_end = true;
    // The session's news first, in order, then the end, which no older news replaces.
    if (waiting.empty() && !(state.notice && young(*state.notice, now))) {
        state.notice = std::move(end);
        return;
    }
    waiting.push_back(std::move(end));
}

void clear_notices(AppState& state) {
    state.notice.reset();
    state.waiting_notices.clear();
}

void watching_begins(AppState& state) {
    const auto now = state.clock->now();
    set_aside(state, now);
    rest_request(state);
    // An earlier session's end, still waiting, does not tell of this one.
    std::erase_if(state.waiting_notices, [](const Notice& n) { return n.session_end; });
    state.watching_since = now;
}

bool advance_notices(AppState& state) {
    const auto now = state.clock->now();
    if (watched(state)) {
        bool changed = false;
        if (state.notice && !young(*state.notice, now)) {
            state.notice.reset();
            state.watching_since = now;
            changed = true;
        }
        if (!state.notice && !state.incoming_request && !state.waiting_notices.empty() &&
            now - state.watching_since >= kNoticeShown) {
            take_bar(state, now);
            changed = true;
        }
        return changed;
    }
    if (state.waiting_notices.empty() || (state.notice && young(*state.notice, now))) return false;
    take_bar(state, now);
    return true;
}

}  // namespace app
