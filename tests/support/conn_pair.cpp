/*
 * Gives a test one real engine connection over a Unix socket pair, with the test acting as the
 * relay on the other end. Bytes the engine writes collect in wire_ through pump(). frames(),
 * texts() and drain() decode that buffer and hand out each frame once. send_text() and
 * send_binary() write ready-made server frames to the peer socket.
 */
#include "conn_pair.h"

#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

#include "raw_server.h"

namespace testing_support {

// sv[0] is handed to the engine through ws7::adopt and sv[1] stays with the test; a failed adopt
// throws its error text.
ConnPair::ConnPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    peer_.reset(sv[1]);
    auto adopted = ws7::adopt(UniqueFd(sv[0]), nullptr);
    if (!adopted) throw std::runtime_error(adopted.error());
    conn = std::move(*adopted);
}

ConnPair::~ConnPair() {
    if (conn) ws7::close(*conn);
}

// 0x81 is a WebSocket first byte with the final bit set and opcode 1 (text); 0x82 below is the
// same for binary.
void ConnPair::send_text(std::string_view text) { send_bytes(peer_.get(), server_frame(0x81, to_bytes(text))); }

void ConnPair::send_binary(const Bytes& message) { send_bytes(peer_.get(), server_frame(0x82, message)); }

void ConnPair::close_peer() { peer_.reset(); }

void ConnPair::pump(std::chrono::milliseconds wait) {
    if (!peer_.valid()) return;
    pollfd p{peer_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    // One non-blocking recv of at most 64 KiB per call; end of stream or an error adds nothing, so
    // callers loop on their own deadlines.
    std::uint8_t buf[65536];
    const long n = ::recv(peer_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) wire_.insert(wire_.end(), buf, buf + n);
}

std::vector<std::pair<std::uint8_t, Bytes>> ConnPair::frames(std::size_t n, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // wire_ is never trimmed, so the whole buffer is decoded again each round; taken_ counts
        // the frames already moved out, and only newer ones join pending_.
        auto all = client_frames(wire_);
        for (std::size_t i = taken_; i < all.size(); ++i) pending_.push_back(std::move(all[i]));
        taken_ = all.size();
        if (pending_.size() >= n) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Slices of at most 50 ms let the deadline be checked again after each read; with n of 0
        // the loop ends at once.
        pump(std::min(left, std::chrono::milliseconds(50)));
    }
    return std::exchange(pending_, {});
}

std::vector<std::string> ConnPair::texts(std::size_t n, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::vector<std::string> out;
    std::vector<std::pair<std::uint8_t, Bytes>> others;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto got = frames(1, std::max(left, std::chrono::milliseconds(0)));
        if (got.empty()) break;
        for (auto& f : got) {
            // Non-text frames go back into pending_ afterwards, so the next frames() returns them
            // first; a batch with several texts can make the result longer than n.
            if (f.first == 1)
                out.emplace_back(f.second.begin(), f.second.end());
            else
                others.push_back(std::move(f));
        }
    }
    pending_ = std::move(others);
    return out;
}

std::vector<std::pair<std::uint8_t, Bytes>> ConnPair::drain(std::chrono::milliseconds pause) {
    // The writer may need room in the socket for what it still holds: read meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (conn && ws7::queued_bytes(*conn) > 0 && std::chrono::steady_clock::now() < until)
        pump(std::chrono::milliseconds(1));
    // After the writer's queue is empty, reading goes on until one pause brings no new bytes, for
    // at most 100 rounds.
    for (int i = 0; i < 100; ++i) {
        const std::size_t before = wire_.size();
        pump(pause);
        if (wire_.size() == before) break;
    }
    return frames(0, std::chrono::milliseconds(0));
}

}  // namespace testing_support
