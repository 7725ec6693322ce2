#pragma once
// A TCP proxy on loopback that sits in a direct link: it takes one
// connection at a time, dials the target and forwards both ways, and on
// request stops forwarding one way, as a network that stops carrying data
// in the middle of a stream. What it no longer forwards it leaves unread,
// so the sender's writes stall too.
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
    // Bytes forwarded that way so far, over all connections.
    std::uint64_t forwarded(Direction d) const { return forwarded_[d].load(); }
    // Waits (bounded) until a connection is being forwarded.
    bool wait_forwarding(std::chrono::milliseconds limit);

private:
    void serve();
    void forward(UniqueFd client, UniqueFd target);

    Target target_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> forwarding_{false};
    std::array<std::atomic<bool>, 2> frozen_{};
    std::array<std::atomic<std::uint64_t>, 2> forwarded_{};
    std::thread thread_;
};

}  // namespace testing_support
