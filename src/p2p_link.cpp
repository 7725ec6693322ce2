#include "p2p_link.h"

#include <sys/socket.h>

#include "net/ws7.h"
#include "session_shared.h"

namespace p2p {

namespace {
constexpr auto kSetupLimit = std::chrono::seconds(8);
}

std::shared_ptr<DirectLinkState> new_state(std::string_view token, std::uint8_t role,
                                           std::shared_ptr<ws7::WsConnection> connection,
                                           std::shared_ptr<LinkSink> sink) {
    auto s = std::make_shared<DirectLinkState>();
    s->token = std::string(token);
    s->deadline = system_clock()->now() + kSetupLimit;
    s->connection = std::move(connection);
    s->sink = std::move(sink);
    s->role = role;
    return s;
}

void connect_candidates(DirectLinkState& state, const std::vector<std::string>& candidates, std::uint16_t port) {
    // Will start one connect thread per distinct announced address.
    (void)state;
    (void)candidates;
    (void)port;
}

void close_state(const std::shared_ptr<DirectLinkState>& state) {
    if (!state) return;
    state->stopped = true;
    std::shared_ptr<DirectLink> link;
    {
        std::lock_guard lk(state->socket_mu);
        if (state->socket.valid()) {
            (void)::shutdown(state->socket.get(), SHUT_RDWR);
            state->socket.reset();
        }
        link = std::move(state->link);
    }
    if (link) link->closed = true;
    if (state->connection && link) ws7::clear_direct_link(*state->connection, link);
}

bool adopted(DirectLinkState& state) {
    std::lock_guard lk(state.socket_mu);
    return state.socket.valid() || state.link != nullptr;
}

bool give_up(const std::shared_ptr<DirectLinkState>& state) {
    if (!state) return true;
    state->given_up = true;
    if (adopted(*state)) {
        close_state(state);
        return true;
    }
    return false;
}

}  // namespace p2p

namespace net {

void start_direct_link(const DirectLinkContext& context, std::string_view peer_id, std::string_view token) {
    // Will pick the connector by the lower ID, listen or wait for candidates,
    // and store the attempt in the session record; until then traffic stays
    // on the relay.
    (void)context;
    (void)peer_id;
    (void)token;
}

}  // namespace net
