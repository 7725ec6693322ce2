#pragma once
// A TCP proxy on loopback that sits in a direct link: it takes one
// connection at a time, dials the target and forwards both ways, and on
// request stops forwarding one way, as a network that stops carrying data
// in the middle of a stream, or between two messages, as a NAT that drops
// its mapping (no reset, nothing more arrives). What it no longer forwards
// it leaves unread, so the sender's buffers fill up too.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "fd.h"

namespace testing_support {

class FreezingProxy {
public:
    // From the side that connects to the proxy to the target, and back.
    enum Direction { kToTarget = 0, kToClient = 1 };
    // The target's loopback port, asked when a connection comes; none: the
    // connection is refused (closed).
    using Target = std::function<std::optional<std::uint16_t>()>;

    explicit FreezingProxy(Target target);
    ~FreezingProxy();
    FreezingProxy(const FreezingProxy&) = delete;
    FreezingProxy& operator=(const FreezingProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // One more byte goes that way (so that a message has begun), then nothing.
    void freeze(Direction d) { frozen_[d] = true; }
    // The message under way that way goes whole (the link's hello and its
    // answer count as messages), then nothing.
    void cut(Direction d) { cut_[d] = true; }
    // Bytes forwarded that way so far, over all connections.
    std::uint64_t forwarded(Direction d) const { return forwarded_[d].load(); }
    // Waits (bounded) until a connection is being forwarded.
    bool wait_forwarding(std::chrono::milliseconds limit);

    // Where one way of the stream stands in the link's framing: the hello (or
    // its answer), then 4-byte big-endian lengths each followed by a message.
    class Framing {
    public:
        explicit Framing(Direction d) : phase_(d == kToTarget ? kHelloHead : kAnswer), need_(d == kToTarget ? 5 : 2) {}
        // Between two messages: nothing of the next one has gone yet.
        bool at_boundary() const { return phase_ == kHead && need_ == 4; }
        // Bytes that finish the current part (a header, a body...).
        std::size_t part_left() const { return need_; }
        void feed(const std::uint8_t* p, std::size_t n);

    private:
        enum Phase { kHelloHead, kHelloToken, kAnswer, kHead, kBody };
        void next_part();
        Phase phase_;
        std::size_t need_;
        std::array<std::uint8_t, 5> head_{};
        std::size_t got_ = 0;
    };

private:
    void serve();
    void forward(UniqueFd client, UniqueFd target);

    Target target_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> forwarding_{false};
    std::array<std::atomic<bool>, 2> frozen_{};
    std::array<std::atomic<bool>, 2> cut_{};
    std::array<std::atomic<std::uint64_t>, 2> forwarded_{};
    std::thread thread_;
};

}  // namespace testing_support
