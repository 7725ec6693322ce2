#pragma once
// The direct link of this computer's session (its set-up, then the link it
// adopted), and what tells that the peer has left it: the newest screen
// frame the viewer session got over it; when the host session's technician
// was last heard on it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "clock.h"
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
    // The link came up or went: nothing of the peer has come over it since.
    void forget_frames();
    // A screen frame of the viewed host arrived, over the link or through the
    // relay. One through the relay, newer than the last one over the link,
    // means the host has left the link: this side leaves it too, rather than
    // send its acknowledgements and input into it.
    void frame_arrived(std::uint32_t seq, bool over_link);

    // The host session's technician, while the host holds the link with it.
    // What it still sends through the relay then was sent before it moved
    // onto the link, unless it has left the link; what it can only have
    // sent later makes this side leave the link too.
    // A message of it came over the link; `next_frame` is the number of the
    // next screen frame to go out.
    void technician_heard(std::uint32_t next_frame, Clock::time_point now);
    // Its acknowledgement through the relay: of a frame sent after it was
    // heard on the link, it has left.
    void technician_acked_through_relay(std::uint32_t seq);
    // Anything else of its session through the relay: once the link has
    // brought nothing of it for longer than the relay lags behind the link,
    // it has left.
    void technician_through_relay(Clock::time_point now);

    // The peer sent through the relay what only a peer that has left the
    // link sends there: this side leaves it too.
    void peer_left();

private:
    // The link is the host session's, and the host holds it.
    bool hosting_locked() const;
    void leave_locked();

    mutable OrderedMutex mu_{LockRank::DirectLinkSlot};
    std::shared_ptr<p2p::DirectLinkState> state_;
    std::optional<std::uint32_t> link_frame_seq_;
    // The host side: the first frame sent after the technician was first
    // heard on the link, and when it was last heard there.
    std::optional<std::uint32_t> frames_after_heard_;
    std::optional<Clock::time_point> technician_heard_at_;
};
