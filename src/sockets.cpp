/*
 * Wraps POSIX socket calls: sends loop until every byte is out and retry on EINTR, the receive
 * retries on EINTR, and the setters apply time-outs, TCP_NODELAY and keepalive bounds. A failed
 * send reports os_error's text, while the setters discard setsockopt's result, so none of them
 * reports failure.
 */
#include "sockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace sockets {

std::string os_error(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

bool is_timeout(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT;
}

Status send_all(int fd, ByteView data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE; a
        // short send just advances off and the loop sends the rest.
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        off += static_cast<std::size_t>(n);
    }
    return {};
}

Status send_all(int fd, ByteView head, ByteView body) {
    iovec iov[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                    {const_cast<std::uint8_t*>(body.data()), body.size()}};
    std::size_t total = head.size() + body.size(), sent = 0;
    while (sent < total) {
        // Skip what is already out.
        std::size_t skip = sent;
        int first = 0;
        iovec v[2];
        for (int i = 0; i < 2; ++i) v[i] = iov[i];
        while (first < 2 && skip >= v[first].iov_len) skip -= v[first++].iov_len;
        // The vectors are rebuilt from sent each round: with a 10-byte head, a 20-byte body and 15
        // bytes already out, skip drops the head and leaves 5, so only the body goes, from its
        // sixth byte, 15 bytes long.
        v[first].iov_base = static_cast<std::uint8_t*>(v[first].iov_base) + skip;
        v[first].iov_len -= skip;
        msghdr msg{};
        msg.msg_iov = v + first;
        msg.msg_iovlen = static_cast<std::size_t>(2 - first);
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

long recv_some(int fd, void* buf, std::size_t len) {
    for (;;) {
        const ssize_t n = ::recv(fd, buf, len, 0);
        // Nothing runs between recv and the return, so errno still describes a failure; 0 means
        // the peer closed its side.
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

static void set_timeout(int fd, int opt, std::chrono::milliseconds t) {
    timeval tv{};
    // 1500 ms gives 1 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

void set_recv_timeout(int fd, std::chrono::milliseconds t) { set_timeout(fd, SO_RCVTIMEO, t); }
void set_send_timeout(int fd, std::chrono::milliseconds t) { set_timeout(fd, SO_SNDTIMEO, t); }

void set_nodelay(int fd) {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_silence_bound(int fd, std::chrono::milliseconds silence) {
    // Clamped to at least 1 ms, since 0 would leave the system default in force.
    const auto ms = static_cast<unsigned>(std::max<std::int64_t>(silence.count(), 1));
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    // With the user time-out set, probes that go unanswered for that long end
    // the connection, whatever their count.
    const int idle = static_cast<int>(std::max<std::int64_t>(ms / 2000, 1));
    const int interval = 1;
    // For 10000 ms: the first probe after 5 s idle, then one a second, at most 6 probes.
    const int count = idle + 1;
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

Result<UniqueFd> dup_cloexec(int fd) {
    // Takes the lowest free number from 3 up, keeping 0 to 2 for the standard streams.
    const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (d < 0) return fail(os_error(errno));
    return UniqueFd(d);
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace sockets
