#pragma once
// Setting up the direct TCP link between the two ends of a session, and the
// events by which a link reports to its relay session.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "clock.h"
#include "fd.h"
#include "p2p.h"

namespace ws7 {
struct WsConnection;
}
struct SessionShared;

namespace p2p {

struct DirectLinkEvent {
    enum class Kind { Up, Down, Data };
    Kind kind = Kind::Down;
    Bytes data;  // Data: one peer message received over the link
};

// Where a link hands its events: the relay session's incoming channel.
using LinkSink = std::function<void(DirectLinkEvent)>;

inline constexpr std::uint8_t kListener = 0;
inline constexpr std::uint8_t kConnector = 1;

// One set-up attempt and, once won, the link it adopted.
struct DirectLinkState {
    std::string token;
    Clock::time_point deadline;
    std::shared_ptr<ws7::WsConnection> connection;  // where an adopted link is attached
    std::shared_ptr<LinkSink> sink;

    std::mutex socket_mu;
    UniqueFd socket;                    // the adopted link's socket; none during the set-up
    std::shared_ptr<DirectLink> link;   // the adopted link's handle, attached to the connection

    std::uint8_t role = kListener;
    std::atomic<bool> stopped{false};
    std::atomic<bool> given_up{false};
    std::atomic<bool> claimed{false};
    std::atomic<bool> candidates_taken{false};
};

std::shared_ptr<DirectLinkState> new_state(std::string_view token, std::uint8_t role,
                                           std::shared_ptr<ws7::WsConnection> connection,
                                           std::shared_ptr<LinkSink> sink);

// Tries the listener's announced addresses (connector side).
void connect_candidates(DirectLinkState& state, const std::vector<std::string>& candidates, std::uint16_t port);

// Stops the set-up or ends the adopted link and detaches it from the relay
// connection. A null state is fine.
void close_state(const std::shared_ptr<DirectLinkState>& state);

// A further technician joined: no link is adopted any more, and one already
// adopted is closed so that every technician gets the frames over the relay.
// True when the state is finished with (the caller then forgets it).
bool give_up(const std::shared_ptr<DirectLinkState>& state);

// An adopted link is running on this state.
bool adopted(DirectLinkState& state);

}  // namespace p2p

namespace net {

// What the relay session hands to the direct-link set-up, made once per relay connection.
struct DirectLinkContext {
    std::shared_ptr<ws7::WsConnection> connection;
    std::string own_id;
    std::shared_ptr<SessionShared> shared;
    std::shared_ptr<p2p::LinkSink> sink;
    std::optional<sockaddr_storage> relay_address;  // the relay's first resolved address
};

// Begins the set-up for a new session with the peer's ID and the relay's token.
void start_direct_link(const DirectLinkContext& context, std::string_view peer_id, std::string_view token);

}  // namespace net
