// WebSocket send path against raw TCP: 4 MiB binary messages through the
// outbox and writer thread to a reader on loopback, compared with plain
// send() of the same bytes in the same run. Prints the throughput ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "net/ws7.h"
#include "sockets.h"

namespace {

struct Loopback {
    UniqueFd client, server;
};

Loopback connect_loopback() {
    UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l.get(), 1);
    socklen_t len = sizeof a;
    ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    UniqueFd s(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return {std::move(c), std::move(s)};
}

// Reads until `total` bytes arrived.
void drain(int fd, std::size_t total) {
    static thread_local std::uint8_t buf[1 << 16];
    std::size_t got = 0;
    while (got < total) {
        const long n = sockets::recv_some(fd, buf, sizeof buf);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
    }
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    sockets::ignore_sigpipe();
    const int count = argc > 1 ? std::atoi(argv[1]) : 64;
    const std::size_t size = 4u << 20;
    Bytes message(size);
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 31);
    message[0] = 1;  // a screen frame: the bulk queue

    const std::size_t frame_bytes = size + 14;
    double ws_best = 1e9, raw_best = 1e9;
    for (int round = 0; round < 3; ++round) {
        {
            auto lb = connect_loopback();
            auto conn = ws7::adopt(std::move(lb.client), nullptr);
            if (!conn) {
                std::fprintf(stderr, "%s\n", conn.error().c_str());
                return 1;
            }
            const int peer = lb.server.get();
            const auto t = std::chrono::steady_clock::now();
            std::thread reader([&] { drain(peer, frame_bytes * count); });
            // Paced like a sender under flow control: hold back while two
            // messages wait, so memory stays bounded as in real use.
            auto& out = *(*conn)->outbox;
            for (int i = 0; i < count; ++i) {
                for (int spin = 0; out.queued_bytes.load() > 2 * size && spin < 200000; ++spin)
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                (void)ws7::send_binary(**conn, message);
            }
            reader.join();
            ws_best = std::min(ws_best, seconds_since(t));
        }
        {
            auto lb = connect_loopback();
            const int peer = lb.server.get();
            const auto t = std::chrono::steady_clock::now();
            std::thread reader([&] { drain(peer, size * count); });
            for (int i = 0; i < count; ++i) (void)sockets::send_all(lb.client.get(), message);
            reader.join();
            raw_best = std::min(raw_best, seconds_since(t));
        }
    }
    const double mib = double(size) * count / (1 << 20);
    std::printf("websocket: %.0f MiB/s   raw tcp: %.0f MiB/s   ratio %.2f (target >= 0.70)\n", mib / ws_best,
                mib / raw_best, raw_best / ws_best);
    return 0;
}
