// WebSocket send path against raw TCP: 4 MiB binary messages through the
// outbox and writer thread to a reader on loopback, compared with plain
// send() of the same bytes in the same run. Prints the wall-time ratio and
// the CPU time per byte of each (the process's CPU: sender, writer and
// reader together), which varies far less between runs than wall time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

// What the reader has taken so far; the sender waits on it.
struct Progress {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t received = 0;
    bool ended = false;

    // Waits until at most `ahead` bytes are sent and not yet read, or the reader is gone.
    void wait_until_within(std::size_t sent, std::size_t ahead) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return ended || sent - received <= ahead; });
    }
};

// Reads until `total` bytes arrived, telling `progress` as it goes.
void drain(int fd, std::size_t total, Progress& progress) {
    static thread_local std::uint8_t buf[1 << 16];
    std::size_t got = 0, told = 0;
    while (got < total) {
        const long n = sockets::recv_some(fd, buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got - told >= (1u << 20) || got >= total) {
            {
                std::lock_guard lk(progress.mu);
                progress.received = got;
            }
            progress.cv.notify_one();
            told = got;
        }
    }
    {
        std::lock_guard lk(progress.mu);
        progress.ended = true;
    }
    progress.cv.notify_one();
}

double cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Measure {
    double wall = 1e9;
    double cpu = 1e9;
};

// Runs `body` and keeps the best wall and CPU times over the rounds.
template <typename F>
void measure(Measure& m, F&& body) {
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    body();
    m.wall = std::min(m.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    m.cpu = std::min(m.cpu, cpu_seconds() - c0);
}

}  // namespace

int main(int argc, char** argv) {
    sockets::ignore_sigpipe();
    const int count = std::max(argc > 1 ? std::atoi(argv[1]) : 256, 1);
    const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);
    const std::size_t size = 4u << 20;
    Bytes message(size);
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 31);
    message[0] = 1;  // a screen frame: the bulk queue

    const std::size_t frame_bytes = size + 14;
    Measure ws, raw;
    for (int round = 0; round < rounds; ++round) {
        bool failed = false;
        measure(ws, [&] {
            auto lb = connect_loopback();
            auto conn = ws7::adopt(std::move(lb.client), nullptr);
            if (!conn) {
                std::fprintf(stderr, "%s\n", conn.error().c_str());
                failed = true;
                return;
            }
            const int peer = lb.server.get();
            Progress progress;
            std::thread reader([&] { drain(peer, frame_bytes * count, progress); });
            // Paced like a sender under flow control: at most two messages
            // ahead of the reader, so memory stays bounded as in real use.
            for (int i = 0; i < count; ++i) {
                progress.wait_until_within(frame_bytes * std::size_t(i), 2 * frame_bytes);
                (void)ws7::send_binary(**conn, message);
            }
            reader.join();
        });
        if (failed) return 1;
        measure(raw, [&] {
            auto lb = connect_loopback();
            const int peer = lb.server.get();
            Progress progress;
            std::thread reader([&] { drain(peer, size * count, progress); });
            for (int i = 0; i < count; ++i) {
                progress.wait_until_within(size * std::size_t(i), 2 * size);
                (void)sockets::send_all(lb.client.get(), message);
            }
            reader.join();
        });
    }
    const double bytes = double(size) * count;
    const double mib = bytes / (1 << 20);
    std::printf("%d messages of 4 MiB a round, best of %d rounds\n", count, rounds);
    std::printf("websocket: %.0f MiB/s, %.3f ns CPU/byte   raw tcp: %.0f MiB/s, %.3f ns CPU/byte\n", mib / ws.wall,
                ws.cpu / bytes * 1e9, mib / raw.wall, raw.cpu / bytes * 1e9);
    std::printf("wall-time throughput ratio %.2f (target >= 0.70)   CPU per byte %.2fx raw tcp (goal <= 2.0)\n",
                raw.wall / ws.wall, ws.cpu / raw.cpu);
    return 0;
}
