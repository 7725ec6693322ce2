// Setting up the direct link: who listens and who connects, the listener's
// announcement and accept loop, the connectors and the hello with the token.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "json.h"
#include "net/ws7.h"
#include "p2p_link.h"
#include "session_shared.h"
#include "sockets.h"
#include "utf8.h"

namespace p2p {

namespace {

constexpr std::uint16_t kFallbackPort = 443;

bool set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return want == flags || ::fcntl(fd, F_SETFL, want) == 0;
}

socklen_t address_length(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::optional<sockaddr_storage> ipv4_address(const std::string& ip, std::uint16_t port) {
    sockaddr_storage out{};
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return std::nullopt;
    return out;
}

// A connect that gives up after `limit`; the socket is blocking again afterwards.
bool connect_within(int fd, const sockaddr_storage& to, std::chrono::milliseconds limit) {
    // Made non-blocking so connect returns at once with EINPROGRESS and the wait can be bounded by
    // `limit`, not by the system's own connect timeout.
    if (!set_blocking(fd, false)) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), address_length(to)) != 0) {
        // EINTR is treated like EINPROGRESS: the connection goes on in the background and the poll
        // below waits for it to finish.
        if (errno != EINPROGRESS && errno != EINTR) return false;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Recomputed on each pass, so an interrupted poll does not stretch the total: with a
            // 1500 ms limit and an EINTR after 600 ms, the next poll waits about 900 ms.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            // Zero is the time running out; a negative result other than EINTR is a poll error.
            if (r <= 0) return false;
            break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // POLLOUT only says the attempt has finished; SO_ERROR says whether it succeeded, for
        // example nonzero on a refused connection.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    }
    // Blocking again, so that the hello's send_all and the recv and send timeouts set by the
    // caller govern the socket.
    return set_blocking(fd, true);
}

// A set-up socket that close_state may shut down while this thread works on
// it; forgotten again before the socket is closed or handed over.
class Tracked {
public:
    // fd_ stays -1 when the state's set-up sockets are already closed; the reference into
    // state.setup_sockets requires that the state outlive this object, which callers ensure by
    // holding its shared_ptr.
    Tracked(DirectLinkState& state, int fd) : sockets_(state.setup_sockets), fd_(sockets_.add(fd) ? fd : -1) {}
    ~Tracked() { forget(); }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    // False when the state had closed already.
    explicit operator bool() const { return fd_ >= 0; }
    // Declared after the UniqueFd in every caller, so the destructor removes the number before the
    // socket is closed; otherwise a later shut_down_all could hit a reused descriptor number.
    void forget() {
        if (fd_ >= 0) sockets_.remove(std::exchange(fd_, -1));
    }

private:
    SetupSockets& sockets_;
    int fd_;
};

// Every part of one hello is read against the same absolute deadline, not a fresh one per part.
Status read_hello_part(int fd, std::uint8_t* buf, std::size_t n, std::chrono::steady_clock::time_point until) {
    return read_exact(fd, buf, n, ReadLimit{.until = until});
}

// Frees the listener's handshake slot however the handshake ends.
struct HandshakeSlot {
    std::shared_ptr<DirectLinkState> state;
    ~HandshakeSlot() {
        if (state) state->handshakes.fetch_sub(1);
    }
};

void accept_handshake(std::shared_ptr<DirectLinkState> state, UniqueFd conn) {
    HandshakeSlot slot{state};
    const int fd = conn.get();
    Tracked tracked(*state, fd);
    // The hello reads and the answer below expect a blocking socket, bounded by the deadline and
    // the socket timeouts.
    if (!tracked || !set_blocking(fd, true)) return;
    // Bound the send of the answer and each single recv, apart from the overall deadline.
    sockets::set_recv_timeout(fd, kHelloTimeout);
    sockets::set_send_timeout(fd, kHelloTimeout);
    // A peer that sends its hello a byte at a time gets no longer than one that sends nothing.
    const auto until = std::chrono::steady_clock::now() + kHelloTimeout;
    std::uint8_t magic[4];
    if (!read_hello_part(fd, magic, sizeof magic, until) || std::memcmp(magic, kMagic.data(), sizeof magic) != 0)
        return;
    std::uint8_t n = 0;
    if (!read_hello_part(fd, &n, 1, until)) return;
    // The length is one byte, so a token has at most 255 bytes; a length of zero gives an empty
    // token that is still compared with the state's.
    Bytes token(n);
    if (n > 0 && !read_hello_part(fd, token.data(), n, until)) return;
    // A connector takes any answer other than "OK" as a failure, so "NO" only ends that attempt.
    if (as_text(token) != state->token) {
        (void)sockets::send_all(fd, as_bytes(std::string_view("NO")));
        return;
    }
    // Among concurrent hellos with the right token only the first to set claimed gets "OK"; every
    // later one is refused.
    if (state->claimed.exchange(true)) {
        (void)sockets::send_all(fd, as_bytes(std::string_view("NO")));
        return;
    }
    if (!sockets::send_all(fd, as_bytes(std::string_view("OK")))) {
        // Clearing claimed lets a handshake still in progress win instead.
        state->claimed = false;  // this winner failed: let another try
        return;
    }
    // Dropped from the set-up sockets before the hand-over, so a later shut_down_all never touches
    // the adopted link's socket.
    tracked.forget();
    adopt_socket(state, std::move(conn));
}

// Errors after which the listening socket is still usable: the loop sleeps kAcceptPoll and tries
// again; any other error ends the loop.
bool accept_error_is_transient(int err) {
    switch (err) {
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Waits for a connection to accept, or for close_state shutting the socket down.
void wait_for_connection(int listener) {
    // The 50 ms bound makes the accept loop recheck its stop conditions at least that often even
    // when nobody connects.
    pollfd p{listener, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(kAcceptPoll.count()));
}

void accept_loop(std::shared_ptr<DirectLinkState> state, UniqueFd listener) {
    Tracked tracked(*state, listener.get());
    // Non-blocking, so accept4 never holds the loop away from its checks of stopped, given_up,
    // claimed and the deadline.
    if (!tracked || !set_blocking(listener.get(), false)) return;
    while (!state->stopped && !state->given_up && !state->claimed && !state->expired()) {
        // At most kMaxHandshakes (4) hellos are read at once; a fifth connection stays in the
        // backlog of 128 until a slot frees.
        if (state->handshakes.load() >= kMaxHandshakes) {
            // Leave further connections in the backlog until a hello is done with.
            std::this_thread::sleep_for(kAcceptPoll);
            continue;
        }
        const int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            UniqueFd conn(c);
            // Counted before the thread exists, so the cap above already includes it;
            // HandshakeSlot gives it back.
            state->handshakes.fetch_add(1);
            if (!start_thread(*state, [state, conn = std::move(conn)]() mutable {
                    accept_handshake(std::move(state), std::move(conn));
                }))
                state->handshakes.fetch_sub(1);  // the connection was closed with the failed thread's body
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for_connection(listener.get());
            continue;
        }
        if (accept_error_is_transient(errno)) {
            std::this_thread::sleep_for(kAcceptPoll);
            continue;
        }
        break;
    }
}

void connect_thread(sockaddr_storage address, std::shared_ptr<DirectLinkState> state) {
    // One of these runs for each candidate, all racing; a thread started after another has won, or
    // after the end or the deadline, does nothing.
    if (state->stopped || state->given_up || state->claimed || state->expired()) return;
    UniqueFd s(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return;
    Tracked tracked(*state, s.get());
    if (!tracked || !connect_within(s.get(), address, kConnectTimeout)) return;
    sockets::set_recv_timeout(s.get(), kHelloTimeout);
    sockets::set_send_timeout(s.get(), kHelloTimeout);
    // A token above 255 bytes cannot fit in the one-byte length, so no hello is sent.
    if (state->token.size() > 255) return;
    // The hello is "PRP1", one length byte and the token: a 6-byte token gives an 11-byte hello.
    Bytes hello(kMagic.begin(), kMagic.end());
    hello.push_back(static_cast<std::uint8_t>(state->token.size()));
    hello.insert(hello.end(), state->token.begin(), state->token.end());
    if (!sockets::send_all(s.get(), hello)) return;
    std::uint8_t answer[2];
    // Exactly two bytes are expected: "OK" or "NO".
    if (!read_hello_part(s.get(), answer, sizeof answer, std::chrono::steady_clock::now() + kHelloTimeout)) return;
    if (answer[0] != 'O' || answer[1] != 'K') return;
    // Another candidate's connection was adopted first: this one is shut both ways so the peer's
    // end of it ends too.
    if (state->claimed.exchange(true)) {
        (void)::shutdown(s.get(), SHUT_RDWR);
        return;
    }
    tracked.forget();
    adopt_socket(state, std::move(s));
}

}  // namespace

bool SetupSockets::add(int fd) {
    std::lock_guard lk(mu);
    // Refused once closed, so that a socket opened after close_state or give_up is not left
    // without a shutdown; the caller drops it.
    if (closed) return false;
    fds.push_back(fd);
    return true;
}

void SetupSockets::remove(int fd) {
    std::lock_guard lk(mu);
    std::erase(fds, fd);
}

void SetupSockets::shut_down_all(int how) {
    std::lock_guard lk(mu);
    // Set even for a SHUT_WR call from give_up, so no set-up socket is added after either one.
    closed = true;
    // A listening socket shut down both ways wakes its poll and fails the
    // next accept; shut for writing only, it is left to its loop's checks.
    for (const int fd : fds) (void)::shutdown(fd, how);
}

// For example "abc" against "abd" gives connector, "ab" against "abc" gives connector, and equal
// IDs make both ends listeners.
std::uint8_t choose_role(std::string_view own_id, std::string_view peer_id) {
    // char_traits<char> compares as unsigned bytes, a prefix first.
    return own_id.compare(peer_id) < 0 ? kConnector : kListener;
}

std::optional<sockaddr_storage> parse_candidate(std::string_view candidate, std::uint16_t port) {
    sockaddr_storage out{};
    if (!candidate.empty() && candidate.front() == '[') {
        // Rejects "[]" and texts with an opening bracket but no closing one.
        if (candidate.size() < 3 || candidate.back() != ']') return std::nullopt;
        std::string_view inner = candidate.substr(1, candidate.size() - 2);
        std::uint32_t zone = 0;
        if (const auto pct = inner.find('%'); pct != std::string_view::npos) {
            const auto digits = inner.substr(pct + 1);
            // The zone must be 1 to 10 decimal digits and fit 32 bits: "[fe80::1%3]" gives scope
            // 3, while a named zone such as "%eth0" is rejected.
            if (digits.empty() || digits.size() > 10 ||
                !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            const auto n = json::parse_unsigned(digits);
            if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
            zone = static_cast<std::uint32_t>(*n);
            inner = inner.substr(0, pct);
        }
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_scope_id = zone;
        if (::inet_pton(AF_INET6, std::string(inner).c_str(), &a->sin6_addr) != 1) return std::nullopt;
        return out;
    }
    // Any text not starting with '[' is tried as a dotted IPv4 address; a host name fails here, as
    // no lookup is done.
    return ipv4_address(std::string(candidate), port);
}

std::vector<sockaddr_storage> candidate_addresses(const std::vector<std::string>& candidates, std::uint16_t port) {
    // A text that does not parse never yields an address, so only the texts
    // that did are remembered for the duplicates; they are few.
    std::vector<std::string> taken;
    std::vector<sockaddr_storage> out;
    for (const auto& raw : candidates) {
        // The cap counts parsed addresses, not texts read: invalid or duplicate texts do not use
        // up any of the 16 places.
        if (out.size() == kMaxCandidates) break;
        std::string c(utf8::trim(raw));
        if (c.empty() || std::find(taken.begin(), taken.end(), c) != taken.end()) continue;
        if (auto a = parse_candidate(c, port)) {
            taken.push_back(std::move(c));
            out.push_back(*a);
        }
    }
    return out;
}

std::optional<std::string> local_ipv4(const sockaddr_storage& target) {
    // Connecting a datagram socket only picks a route and local address; no packet goes out.
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    int r;
    do {
        r = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&target), address_length(target));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return std::nullopt;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // Only an IPv4 local address is used; an IPv6 target is expected to fail the connect on this
    // AF_INET socket.
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.ss_family != AF_INET)
        return std::nullopt;
    const auto* a = reinterpret_cast<const sockaddr_in*>(&local);
    const std::uint32_t host = ntohl(a->sin_addr.s_addr);
    if (host == 0 || (host >> 24) == 127) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

std::shared_ptr<DirectLinkState> new_state(std::string_view token, std::uint8_t role,
                                           std::shared_ptr<ws7::WsConnection> connection,
                                           std::shared_ptr<LinkSink> sink, const SetupOptions& options,
                                           std::shared_ptr<LinkCounter> links) {
    auto s = std::make_shared<DirectLinkState>();
    s->token = std::string(token);
    s->clock = options.clock ? options.clock : system_clock();
    // The deadline and expired() both use the same clock, so a test clock moves both.
    s->deadline = s->clock->now() + options.limit;
    s->connection = std::move(connection);
    s->sink = std::move(sink);
    s->links = links ? std::move(links) : std::make_shared<LinkCounter>();
    s->link_stall = options.link_stall;
    s->link_silence = options.link_silence;
    s->viewer_side = options.viewer_side;
    if (options.threads) s->threads = options.threads;
    s->role = role;
    return s;
}

Listening listen(std::string_view token, const std::optional<sockaddr_storage>& relay_address,
                 std::shared_ptr<ws7::WsConnection> connection, std::shared_ptr<LinkSink> sink,
                 const SetupOptions& options, std::shared_ptr<LinkCounter> links) {
    Listening out;
    // The state is returned even when the listening socket fails; candidates then stays unset and
    // nothing is announced.
    out.state = new_state(token, kListener, std::move(connection), std::move(sink), options, std::move(links));

    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return out;
    int one = 1;
    // Port 0 lets the kernel choose; the port actually given is read back with getsockname below.
    const auto bind_to = ipv4_address(options.listen_address, 0);
    if (!bind_to || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*bind_to), sizeof(sockaddr_in)) != 0 ||
        ::listen(fd.get(), 128) != 0)
        return out;

    std::optional<std::uint16_t> port;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0 && bound.sin_family == AF_INET)
        port = ntohs(bound.sin_port);

    std::optional<std::string> local;
    if (relay_address) local = local_ipv4(*relay_address);
    // The route toward the relay's address is tried first, then the route toward the fallback
    // target.
    if (!local)
        if (const auto fallback = ipv4_address(options.fallback_target, kFallbackPort)) local = local_ipv4(*fallback);

    if (!start_thread(*out.state, [state = out.state, fd = std::move(fd)]() mutable {
            accept_loop(std::move(state), std::move(fd));
        }))
        return out;  // nobody would answer: announce nothing
    // A known port is announced even when no local address was found, with an empty candidate
    // text.
    if (port) {
        out.candidates = local.value_or("");
        out.port = *port;
    }
    return out;
}

void connect_candidates(const std::shared_ptr<DirectLinkState>& state, const std::vector<std::string>& candidates,
                        std::uint16_t port) {
    // Does nothing for a listener, for port 0, or on any call after the first for the same state.
    if (!state || port == 0 || state->role != kConnector || state->candidates_taken.exchange(true)) return;
    for (const auto& address : candidate_addresses(candidates, port))
        if (!start_thread(*state, [address, state] { connect_thread(address, state); })) return;
}

}  // namespace p2p

namespace net {

std::string p2p_announcement(std::string_view candidates, std::uint16_t port) {
    // The JSON object has type "p2p", kind "cands", the candidate text under "ips" and the port.
    return json::write_object(
        {json::str("type", "p2p"), json::str("kind", "cands"), json::str("ips", candidates), json::num("port", port)});
}

void start_direct_link(const DirectLinkContext& context, std::string_view peer_id, std::string_view token,
                       bool viewer_session) {
    // Without a token or shared session data, no set-up is started.
    if (token.empty() || !context.shared) return;
    SessionShared& shared = *context.shared;
    std::shared_ptr<p2p::LinkSink> sink;
    if (context.sink)
        sink = std::make_shared<p2p::LinkSink>([inner = context.sink, viewer_session](p2p::DirectLinkEvent e) {
            e.viewer_session = viewer_session;
            if (*inner) (*inner)(std::move(e));
        });
    p2p::SetupOptions setup = context.setup;
    setup.viewer_side = viewer_session;
    if (p2p::choose_role(context.own_id, peer_id) == p2p::kConnector) {
        // The connector opens nothing here; its connections start only when connect_candidates
        // gets the listener's announcement.
        shared.link.replace(p2p::new_state(token, p2p::kConnector, context.connection, sink, setup, context.links));
        return;
    }
    auto listening = p2p::listen(token, context.relay_address, context.connection, sink, setup, context.links);
    shared.link.replace(listening.state);
    // The announcement goes out only when there is something to announce and a relay connection to
    // send it on.
    if (listening.candidates && context.connection)
        (void)ws7::send_text(*context.connection, p2p_announcement(*listening.candidates, listening.port));
}

}  // namespace net
