#pragma once
// The direct TCP link between the two ends of a session: its set-up (roles,
// listener and "p2p" announcement, connectors, the hello with the token) and
// its transport (length-framed peer messages, reader and writer threads),
// and the events by which a link reports to its relay session.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "lock_order.h"
#include "p2p.h"
#include "result.h"
#include "thread_count.h"
#include "timeouts.h"

namespace ws7 {
struct WsConnection;
}
struct SessionShared;

namespace p2p {

struct DirectLinkState;

struct DirectLinkEvent {
    enum class Kind { Up, Down, Data };
    Kind kind = Kind::Down;
    Bytes data;  // Data: one peer message received over the link
    // Set on the way to the relay session: the link serves this computer's
    // viewer session (else its host session).
    bool viewer_session = false;
    // Up and Down: the set-up whose link it is, so that the relay session
    // can tell whether that link's session still goes on.
    std::weak_ptr<DirectLinkState> of;
};

// Where a link hands its events: the relay session's incoming channel.
using LinkSink = std::function<void(DirectLinkEvent)>;

inline constexpr std::uint8_t kListener = 0;
inline constexpr std::uint8_t kConnector = 1;

inline constexpr auto kSetupLimit = std::chrono::seconds(8);            // whole set-up, from its start
inline constexpr auto kConnectTimeout = std::chrono::milliseconds(1500);
inline constexpr auto kHelloTimeout = std::chrono::seconds(2);          // the whole hello, each way
inline constexpr auto kAcceptPoll = std::chrono::milliseconds(50);
inline constexpr std::uint32_t kMaxFrame = 8 * 1024 * 1024;             // largest message on the link
inline constexpr int kMaxHandshakes = 4;                                // hellos read at once by a listener
inline constexpr std::size_t kMaxCandidates = 16;                       // addresses tried from one announcement
inline constexpr std::string_view kMagic = "PRP1";

// The threads that work for one state (set-up and link), counted, so that
// whoever ends the state can wait until every one has let go of it.
using ThreadCount = ::ThreadCount;

// What tests may change about a set-up; the defaults are the product's.
struct SetupOptions {
    Clock::duration limit = kSetupLimit;
    std::string listen_address = "0.0.0.0";
    // Asked for the local address when the relay's address gives none; no
    // datagram is ever sent to it, any routable address serves.
    std::string fallback_target = "1.1.1.1";
    std::shared_ptr<Clock> clock;  // null: the system clock
    // A message begun on the link and a write to it may go this long without progress.
    std::chrono::milliseconds link_stall = timeouts::kLinkStall;
    // A peer that owes an answer and shows nothing for this long has gone.
    std::chrono::milliseconds link_silence = timeouts::kLinkSilence;
    // The link serves this computer's viewer session. What a viewer sends
    // (input, chat) gets no answer of its own, so a viewer that hears nothing
    // after sending asks the host for its screen again, and a host that
    // answers nothing either has gone.
    bool viewer_side = false;
    // Where the state's threads are counted; null: a count of its own. A
    // test shares one among its states to wait for all of them at its end.
    std::shared_ptr<ThreadCount> threads;
};

// The set-up's own sockets (the listening one, connections being dialled or
// greeted), shut down when the state closes so their threads end at once.
struct SetupSockets {
    OrderedMutex mu{LockRank::SetupSockets};
    std::vector<int> fds;
    bool closed = false;

    // False once closed: the caller drops the socket.
    bool add(int fd);
    void remove(int fd);
    // `how` as for shutdown(2); no socket is added afterwards.
    void shut_down_all(int how = SHUT_RDWR);
};

// The links attached to one relay connection, counted, so that an old link
// ending late can tell whether a newer one has been attached since.
struct LinkCounter {
    OrderedMutex mu{LockRank::LinkCounter};  // held while a link attaches and reports up, or detaches and reports down
    std::uint64_t attached = 0;
};

// One set-up attempt and, once won, the link it adopted.
struct DirectLinkState {
    std::string token;
    std::shared_ptr<Clock> clock = system_clock();
    Clock::time_point deadline;
    std::shared_ptr<ws7::WsConnection> connection;  // where an adopted link is attached
    std::shared_ptr<LinkSink> sink;
    std::shared_ptr<LinkCounter> links;
    std::chrono::milliseconds link_stall = timeouts::kLinkStall;
    std::chrono::milliseconds link_silence = timeouts::kLinkSilence;
    bool viewer_side = false;
    std::shared_ptr<ThreadCount> threads = std::make_shared<ThreadCount>();
    SetupSockets setup_sockets;

    OrderedMutex socket_mu{LockRank::LinkSocket};
    UniqueFd socket;                 // the adopted link's socket; none during the set-up
    UniqueFd ending;                 // answered after the give-up: only read, until the peer ends it
    std::weak_ptr<DirectLink> link;  // the adopted link's handle, owned by the connection's slot

    std::uint8_t role = kListener;
    std::atomic<bool> stopped{false};
    std::atomic<bool> given_up{false};
    std::atomic<bool> claimed{false};
    std::atomic<bool> candidates_taken{false};
    std::atomic<int> handshakes{0};  // listener: hellos being read now

    bool expired() const { return clock->now() > deadline; }
};

// Connector when this computer's ID is the smaller one (bytes compared, a
// prefix being smaller); listener otherwise, also for equal IDs.
std::uint8_t choose_role(std::string_view own_id, std::string_view peer_id);

// "a.b.c.d" or "[v6]" / "[v6%zone]" with the port; no name lookup.
std::optional<sockaddr_storage> parse_candidate(std::string_view candidate, std::uint16_t port);
// The first kMaxCandidates distinct candidates that parse, trimmed, in order.
std::vector<sockaddr_storage> candidate_addresses(const std::vector<std::string>& candidates, std::uint16_t port);

// This computer's IPv4 address on the route toward `target`, unless it is
// 0.0.0.0 or a loopback address. Nothing is sent.
std::optional<std::string> local_ipv4(const sockaddr_storage& target);

std::shared_ptr<DirectLinkState> new_state(std::string_view token, std::uint8_t role,
                                           std::shared_ptr<ws7::WsConnection> connection,
                                           std::shared_ptr<LinkSink> sink, const SetupOptions& options = {},
                                           std::shared_ptr<LinkCounter> links = nullptr);

struct Listening {
    std::shared_ptr<DirectLinkState> state;
    // What to announce; none when there is no listening socket or no port.
    std::optional<std::string> candidates;
    std::uint16_t port = 0;
};

// Opens the listening socket, works out the candidate text and starts the accept loop.
Listening listen(std::string_view token, const std::optional<sockaddr_storage>& relay_address,
                 std::shared_ptr<ws7::WsConnection> connection, std::shared_ptr<LinkSink> sink,
                 const SetupOptions& options = {}, std::shared_ptr<LinkCounter> links = nullptr);

// Tries the listener's announced addresses, one thread each (connector side;
// only the first call for a state does anything).
void connect_candidates(const std::shared_ptr<DirectLinkState>& state, const std::vector<std::string>& candidates,
                        std::uint16_t port);

// The hello is exchanged: the socket becomes the session's direct link.
void adopt_socket(const std::shared_ptr<DirectLinkState>& state, UniqueFd socket);

// How long a read may wait for more bytes; unset parts do not limit it.
struct ReadLimit {
    std::optional<std::chrono::steady_clock::time_point> until;  // all bytes in by then
    std::optional<std::chrono::milliseconds> stall;              // the longest wait for the next bytes
    // Set to the steady clock's count whenever bytes come.
    std::atomic<std::int64_t>* heard = nullptr;
};

// Exactly n bytes; the end of the stream is an error too.
Status read_exact(int fd, std::uint8_t* buf, std::size_t n, const ReadLimit& limit = {});

// Runs `body` on a thread of its own, counted in the state's threads until
// the body and what it holds are gone. False when no thread could be made.
bool start_thread(DirectLinkState& state, std::move_only_function<void()> body);

// Stops the set-up or ends the adopted link and detaches it from the relay
// connection; the state's threads end soon after (state->threads tells when).
// A null state is fine.
void close_state(const std::shared_ptr<DirectLinkState>& state);

// A further technician joined: nothing more is sent on a link, so that every
// technician gets the frames over the relay. The peer is told the end, and
// what it sent before it saw it is still handed on until it ends its side
// too; the state is kept until the session ends (close_state), which cuts
// what is left. A null state is fine.
void give_up(const std::shared_ptr<DirectLinkState>& state);

// An adopted link is running on this state.
bool adopted(DirectLinkState& state);

// The peer has left the link (what it sends comes over the relay): this side
// leaves it too. The link ends as when its connection fails, reporting its
// end once; the state stays until the session ends. A null state is fine.
void cut_link(const std::shared_ptr<DirectLinkState>& state);

}  // namespace p2p

namespace net {

// What the relay session hands to the direct-link set-up, made once per relay connection.
struct DirectLinkContext {
    std::shared_ptr<ws7::WsConnection> connection;
    std::string own_id;
    std::shared_ptr<SessionShared> shared;
    std::shared_ptr<p2p::LinkSink> sink;
    std::optional<sockaddr_storage> relay_address;  // the relay's first resolved address
    p2p::SetupOptions setup;
    std::shared_ptr<p2p::LinkCounter> links = std::make_shared<p2p::LinkCounter>();
};

// Begins the set-up for a new session with the peer's ID and the relay's
// token; the link's events say which of this computer's sessions it serves.
void start_direct_link(const DirectLinkContext& context, std::string_view peer_id, std::string_view token,
                       bool viewer_session);

// The "p2p" text a listener sends through the relay.
std::string p2p_announcement(std::string_view candidates, std::uint16_t port);

}  // namespace net
