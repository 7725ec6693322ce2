/*
 * Forwards one loopback TCP connection at a time between a client and a target port looked up for
 * each connection, on a thread the constructor starts and the destructor joins. serve accepts and
 * dials, then hands both sockets to forward, which copies bytes each way and returns only when
 * both ends have closed. The test's freeze and cut flags are atomics that forward reads on every
 * round. Each way keeps a Framing that tracks where its stream stands among the link's
 * length-prefixed messages, so a cut can stop exactly between two messages.
 */
#include "freezing_proxy.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "bytes.h"
#include "eventually.h"
#include "sockets.h"

namespace testing_support {

namespace {

// Builds an IPv4 loopback address from a port in host order; port 0 lets the kernel pick a free
// port at bind.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

FreezingProxy::FreezingProxy(Target target) : target_(std::move(target)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 4) != 0)
        return;
    // Reached only after bind and listen succeeded; otherwise the constructor returned early, no
    // thread runs and port() stays 0.
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// serve and forward both wake from a 100 ms poll to check stop_, which bounds how long the join
// waits.
FreezingProxy::~FreezingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool FreezingProxy::wait_forwarding(std::chrono::milliseconds limit) {
    return eventually([this] { return forwarding_.load(); }, limit, std::chrono::milliseconds(10));
}

void FreezingProxy::serve() {
    // Ends with the object, and after ten minutes in any case.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
        pollfd p{listener_.get(), POLLIN, 0};
        // The 100 ms timeout lets the loop see stop_ and the deadline. While forward serves a
        // connection, the next one waits in the listen backlog.
        if (::poll(&p, 1, 100) != 1) continue;
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // When the callback gives no port, or the connect below fails, the loop moves on and the
        // accepted client is dropped along with its UniqueFd.
        const auto port = client.valid() ? target_() : std::nullopt;
        if (!port) continue;
        UniqueFd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in to = loopback(*port);
        if (::connect(target.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) continue;
        forward(std::move(client), std::move(target));
    }
}

void FreezingProxy::Framing::feed(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        // Takes only the bytes that finish the current part. With 4 header bytes needed and 6 fed,
        // 4 complete the length and the other 2 start the body.
        const std::size_t take = std::min(n, need_);
        // Header bytes are kept in head_ at offset got_ so next_part can read them; token and body
        // bytes are only counted.
        if (phase_ != kHelloToken && phase_ != kBody)
            for (std::size_t i = 0; i < take; ++i) head_[got_ + i] = p[i];
        got_ += take;
        need_ -= take;
        p += take;
        n -= take;
        if (need_ == 0) next_part();
    }
}

void FreezingProxy::Framing::next_part() {
    const Phase done = phase_;
    got_ = 0;
    // The hello's fifth byte gives the length of a token that follows; with 0 the stream goes
    // straight to message headers.
    if (done == kHelloHead && head_[4] > 0) {
        phase_ = kHelloToken;
        need_ = head_[4];
    } else if (done == kHead) {
        // Big-endian: bytes 00 00 01 00 give 256, so 256 body bytes are needed next. A length of 0
        // keeps the phase at kHead with 4 needed, so an empty message counts as a boundary at
        // once.
        const std::size_t length =
            (std::size_t{head_[0]} << 24) | (std::size_t{head_[1]} << 16) | (std::size_t{head_[2]} << 8) | head_[3];
        phase_ = length ? kBody : kHead;
        need_ = length ? length : 4;
    } else {
        // The end of a token, a body, the answer or a tokenless hello all lead to the next 4-byte
        // header.
        phase_ = kHead;
        need_ = 4;
    }
}

void FreezingProxy::forward(UniqueFd client, UniqueFd target) {
    forwarding_ = true;
    const int from[2] = {client.get(), target.get()};
    const int to[2] = {target.get(), client.get()};
    bool open[2] = {true, true};
    bool spent[2] = {false, false};  // the one byte after the freeze went
    // Index 0 carries client to target and index 1 carries target to client, matching Direction.
    Framing framing[2] = {Framing(kToTarget), Framing(kToClient)};
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!stop_ && (open[0] || open[1]) && std::chrono::steady_clock::now() < until) {
        pollfd p[2];
        int way[2];
        nfds_t n = 0;
        for (int d = 0; d < 2; ++d)
            if (open[d] && !(frozen_[d] && spent[d]) && !(cut_[d] && framing[d].at_boundary())) {
                p[n] = {from[d], POLLIN, 0};
                way[n++] = d;
            }
        // A frozen way is never read again: the sender's buffers fill up.
        if (::poll(n ? p : nullptr, n, 100) <= 0) continue;
        for (nfds_t i = 0; i < n; ++i) {
            if (!p[i].revents) continue;
            const int d = way[i];
            if (cut_[d] && framing[d].at_boundary()) continue;  // cut while the poll waited
            std::uint8_t buf[65536];
            // A frozen way reads exactly one more byte, so the peer sees a message begun but never
            // finished.
            const bool last = frozen_[d];
            // After a cut, no byte of the next message is taken.
            const std::size_t most = last ? 1 : cut_[d] ? std::min(sizeof buf, framing[d].part_left()) : sizeof buf;
            // With a cut, recv takes at most what finishes the current part. If 300 body bytes are
            // left, at most 300 are read; then at_boundary holds and the way leaves the poll set.
            const long r = ::recv(from[d], buf, most, 0);
            if (r <= 0) {
                // The end of one way goes on to the other side, as TCP's would.
                open[d] = false;
                (void)::shutdown(to[d], SHUT_WR);
                continue;
            }
            // A failed send marks the way closed without shutting down either side.
            if (!sockets::send_all(to[d], ByteView(buf, static_cast<std::size_t>(r)))) {
                open[d] = false;
                continue;
            }
            // Framing sees exactly the bytes that were forwarded, so its boundary matches what the
            // receiver got.
            framing[d].feed(buf, static_cast<std::size_t>(r));
            // Never reset, so it sums over every connection the proxy served.
            forwarded_[d] += static_cast<std::uint64_t>(r);
            if (last) spent[d] = true;
        }
    }
    forwarding_ = false;
}

}  // namespace testing_support
