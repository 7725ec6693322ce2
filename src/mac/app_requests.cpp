// Requests to this computer on the home window's status bar.
//
// One request is asked at a time; a few more wait for it, and one that finds
// no room is refused. What "Aceitar" answers is what the person could read:
// a request that stood on the bar, unchanged, for kRequestReadable before the
// press began. So no request takes the bar sooner than that after another
// did, and none while a button of the bar is held down. While technicians
// watch, the request takes turns on the bar with who is watching, as a notice
// does. The same requester asking again is the same request: its older
// session is refused and the newer one takes its place quietly.
#include <algorithm>
#include <utility>

#include "mac/app.h"

namespace app {

namespace {

bool watched(const AppState& state) { return !state.host_sessions.empty(); }

void refuse(AppState& state, std::string session) {
    (void)state.commands.send(SessionCommand::Answer{std::move(session), false});
}

// A press on "Aceitar" or on the second button is under way: what it went
// down on stays.
bool bar_pressed() {
    const auto home = home::state_cell().try_borrow();
    if (!home) return false;
    const std::uint8_t code = (*home)->pressed.code;
    return code == hit::kAccept || code == hit::kSecondary;
}

bool may_take_bar(const AppState& state, Clock::time_point now) {
    if (bar_pressed() || now - state.request_shown_at < kRequestReadable) return false;
    if (!watched(state)) return true;
    return !state.notice && now - state.watching_since >= kNoticeShown;
}

void take_bar(AppState& state, Clock::time_point now) {
    IncomingRequestInfo& request = *state.incoming_request;
    request.resting = false;
    request.shown_at = now;
    state.request_shown_at = now;
    if (std::exchange(request.announced, true)) return;
    // "Aceitar" and "Recusar" are on the home page only.
    show_page(state, page::kHome);
    state.ui->show_home(true);
}

// The request on the bar went: while technicians watch, who is watching has
// the bar for its turn before the next one.
std::optional<IncomingRequestInfo> leave_bar(AppState& state) {
    if (watched(state)) state.watching_since = state.clock->now();
    return std::exchange(state.incoming_request, std::nullopt);
}

}  // namespace

void request_arrives(AppState& state, std::string session, std::string from) {
    const auto again = [&](IncomingRequestInfo& asked) {
        if (asked.from != from) return false;
        if (asked.session != session) refuse(state, std::exchange(asked.session, std::move(session)));
        return true;
    };
    if (state.incoming_request && again(*state.incoming_request)) return;
    for (IncomingRequestInfo& waiting : state.waiting_requests)
        if (again(waiting)) return;
    if (state.waiting_requests.size() >= kRequestsWaiting) {
        refuse(state, std::move(session));
        return;
    }
    state.waiting_requests.push_back(IncomingRequestInfo{std::move(session), std::move(from)});
    (void)advance_requests(state);
}

void request_withdrawn(AppState& state, std::string_view session) {
    // Without a session the engine forgets every request it was asked.
    if (session.empty()) {
        drop_requests(state);
        return;
    }
    if (state.incoming_request && state.incoming_request->session == session) {
        if (request_shown(state))
            (void)leave_bar(state);
        else
            state.incoming_request.reset();
    }
    std::erase_if(state.waiting_requests, [&](const IncomingRequestInfo& r) { return r.session == session; });
    (void)advance_requests(state);
}

void drop_requests(AppState& state) {
    state.incoming_request.reset();
    state.waiting_requests.clear();
}

bool request_shown(const AppState& state) { return state.incoming_request && !state.incoming_request->resting; }

std::optional<IncomingRequestInfo> take_shown_request(AppState& state) {
    if (!request_shown(state)) return std::nullopt;
    return leave_bar(state);
}

std::optional<IncomingRequestInfo> take_readable_request(AppState& state, Clock::time_point pressed_at) {
    if (!request_shown(state) || pressed_at - state.incoming_request->shown_at < kRequestReadable)
        return std::nullopt;
    return leave_bar(state);
}

bool advance_requests(AppState& state) {
    const auto now = state.clock->now();
    if (!state.incoming_request && !state.waiting_requests.empty()) {
        state.incoming_request = std::move(state.waiting_requests.front());
        state.waiting_requests.pop_front();
        state.incoming_request->resting = true;
    }
    if (!state.incoming_request) return false;
    IncomingRequestInfo& request = *state.incoming_request;
    if (request.resting) {
        if (!may_take_bar(state, now)) return false;
        take_bar(state, now);
        return true;
    }
    if (!watched(state) || now - request.shown_at < kNoticeShown || bar_pressed()) return false;
    request.resting = true;
    state.watching_since = now;
    return true;
}

void rest_request(AppState& state) {
    if (request_shown(state) && !bar_pressed()) state.incoming_request->resting = true;
}

}  // namespace app
