#pragma once
// The direct link of this computer's session (its set-up, then the link it
// adopted), and the newest screen frame the viewer session got over it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "lock_order.h"
#include "p2p_link.h"

class DirectLinkSlot {
public:
    DirectLinkSlot() = default;
    DirectLinkSlot(const DirectLinkSlot&) = delete;
    DirectLinkSlot& operator=(const DirectLinkSlot&) = delete;
    // A set-up or link still here would otherwise keep its socket and threads.
    ~DirectLinkSlot() { p2p::close_state(take()); }

    // A new set-up replaces the one before, which is closed.
    void replace(std::shared_ptr<p2p::DirectLinkState> state);
    // The set-up or link leaves the slot; the caller closes it.
    std::shared_ptr<p2p::DirectLinkState> take();
    std::shared_ptr<p2p::DirectLinkState> state() const;
    // That set-up is still the one here: its session goes on.
    bool holds(const std::weak_ptr<p2p::DirectLinkState>& state) const;
    // Both roles at once, or several technicians: the traffic goes through the relay.
    void give_up();
    // The link came up or went: no frame has come over it since.
    void forget_frames();
    // A screen frame of the viewed host arrived, over the link or through the
    // relay. One through the relay, newer than the last one over the link,
    // means the host has left the link: this side leaves it too, rather than
    // send its acknowledgements and input into it.
    void frame_arrived(std::uint32_t seq, bool over_link);

private:
    mutable OrderedMutex mu_{LockRank::DirectLinkSlot};
    std::shared_ptr<p2p::DirectLinkState> state_;
    std::optional<std::uint32_t> link_frame_seq_;
};
