/*
 * Listens on a kernel-chosen loopback port and runs a thread that accepts connections one after
 * another, passing each socket to the test's handler, which speaks WebSocket by hand with the
 * helpers here. The helpers read an HTTP head, send raw bytes, build server frames and split what
 * the client sent into frames. The thread ends after max_connections handlers have returned, or
 * once it sees stop_ between polls.
 */
#include "raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "le.h"
#include "sockets.h"

namespace testing_support {

RawServer::RawServer(Handler handler, int max_connections) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 8);
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Handlers run one at a time on this thread, and the join in the destructor waits for a
    // running one. The socket closes when c leaves scope after its handler returns.
    thread_ = std::thread([this, handler = std::move(handler), max_connections] {
        for (int served = 0; served < max_connections && !stop_;) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c.valid()) continue;
            // A 5 s receive timeout bounds every blocking read a handler makes.
            sockets::set_recv_timeout(c.get(), std::chrono::seconds(5));
            ++served;
            handler(c.get());
        }
    });
}

RawServer::~RawServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::string RawServer::url(const std::string& path) const { return fmt::format("ws://127.0.0.1:{}{}", port_, path); }

std::string read_head(int fd) {
    std::string head;
    char c;
    // Reads one byte per recv so nothing after the blank line is consumed, leaving the frame bytes
    // that follow for the handler's next read. The head is capped at 65536 bytes.
    while (head.size() < 65536) {
        const long n = sockets::recv_some(fd, &c, 1);
        if (n <= 0) break;
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    return head;
}

void send_text(int fd, std::string_view s) { (void)sockets::send_all(fd, as_bytes(s)); }
void send_bytes(int fd, const Bytes& b) { (void)sockets::send_all(fd, b); }

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes server_frame(std::uint8_t first_byte, const Bytes& payload, bool masked) {
    Bytes out{first_byte};
    const std::uint8_t m = masked ? 0x80 : 0;
    const std::size_t n = payload.size();
    // Encodes the length: up to 125 fits in the second byte; larger sizes use 126 plus 2
    // big-endian bytes, or 127 plus 8. For example, 200 bytes give 0x7E 0x00 0xC8.
    if (n <= 125) {
        out.push_back(static_cast<std::uint8_t>(m | n));
    } else if (n <= 0xFFFF) {
        out.push_back(m | 126);
        be::put(out, n, 2);
    } else {
        out.push_back(m | 127);
        be::put_u64(out, n);
    }
    const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    // When masked, a fixed mask follows the length, and each payload byte i is XORed with mask
    // byte i mod 4.
    if (masked) out.insert(out.end(), mask, mask + 4);
    for (std::size_t i = 0; i < n; ++i) out.push_back(masked ? payload[i] ^ mask[i % 4] : payload[i]);
    return out;
}

Bytes read_all(int fd) {
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
        const long n = sockets::recv_some(fd, buf, sizeof buf);
        // Stops at end of file, at an error or at the receive timeout.
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::vector<std::pair<std::uint8_t, Bytes>> client_frames(const Bytes& w) {
    std::vector<std::pair<std::uint8_t, Bytes>> out;
    std::size_t i = 0;
    // Stops at the first frame whose header or payload is incomplete and returns the frames before
    // it. Only the opcode of the first byte is kept.
    while (i + 2 <= w.size()) {
        const std::uint8_t op = w[i] & 0x0F;
        const bool masked = w[i + 1] & 0x80;
        std::uint64_t n = w[i + 1] & 0x7F;
        i += 2;
        if (n == 126) {
            if (i + 2 > w.size()) break;
            n = be::u16(w, i);
            i += 2;
        } else if (n == 127) {
            if (i + 8 > w.size()) break;
            n = be::u64(w, i);
            i += 8;
        }
        std::uint8_t mask[4] = {0, 0, 0, 0};
        if (masked) {
            if (i + 4 > w.size()) break;
            std::memcpy(mask, &w[i], 4);
            i += 4;
        }
        if (i + n > w.size()) break;
        Bytes p(w.begin() + static_cast<std::ptrdiff_t>(i), w.begin() + static_cast<std::ptrdiff_t>(i + n));
        // An unmasked frame keeps the zero mask, so the XOR leaves its payload unchanged.
        for (std::size_t k = 0; k < p.size(); ++k) p[k] ^= mask[k % 4];
        out.emplace_back(op, std::move(p));
        i += n;
    }
    return out;
}

}  // namespace testing_support
