#include "direct_link_slot.h"

#include <cstdint>
#include <utility>

#include "timeouts.h"

void DirectLinkSlot::replace(std::shared_ptr<p2p::DirectLinkState> state) {
    std::shared_ptr<p2p::DirectLinkState> old;
    {
        std::lock_guard lk(mu_);
        old = std::exchange(state_, std::move(state));
    }
    p2p::close_state(old);
}

std::shared_ptr<p2p::DirectLinkState> DirectLinkSlot::take() {
    std::lock_guard lk(mu_);
    link_frame_seq_.reset();
    return std::exchange(state_, nullptr);
}

std::shared_ptr<p2p::DirectLinkState> DirectLinkSlot::state() const {
    std::lock_guard lk(mu_);
    return state_;
}

bool DirectLinkSlot::holds(const std::weak_ptr<p2p::DirectLinkState>& state) const {
    std::lock_guard lk(mu_);
    // By owner, so that a set-up long gone never matches a newer one at its address.
    return state_ && !state.owner_before(state_) && !state_.owner_before(state);
}

void DirectLinkSlot::give_up() {
    std::lock_guard lk(mu_);
    p2p::give_up(state_);
}

void DirectLinkSlot::forget_frames() {
    std::lock_guard lk(mu_);
    link_frame_seq_.reset();
    frames_after_heard_.reset();
    technician_heard_at_.reset();
}

void DirectLinkSlot::frame_arrived(std::uint32_t seq, bool over_link) {
    std::lock_guard lk(mu_);
    auto& last = link_frame_seq_;
    if (over_link) {
        last = seq;
        return;
    }
    // Older frames sent through the relay before the link came up may still
    // arrive, however far behind: only a newer one says the host has left.
    if (!last || static_cast<std::int32_t>(seq - *last) <= 0) return;
    leave_locked();
}

void DirectLinkSlot::technician_heard(std::uint32_t next_frame, Clock::time_point now) {
    std::lock_guard lk(mu_);
    if (!frames_after_heard_) frames_after_heard_ = next_frame;
    technician_heard_at_ = now;
}

void DirectLinkSlot::technician_acked_through_relay(std::uint32_t seq) {
    std::lock_guard lk(mu_);
    // The viewer saw that frame after it had moved: it answers over the link while on it.
    if (hosting_locked() && frames_after_heard_ && static_cast<std::int32_t>(seq - *frames_after_heard_) >= 0)
        leave_locked();
}

void DirectLinkSlot::technician_through_relay(Clock::time_point now) {
    std::lock_guard lk(mu_);
    if (hosting_locked() && technician_heard_at_ && now - *technician_heard_at_ >= timeouts::kRelayLag)
        leave_locked();
}

void DirectLinkSlot::peer_left() {
    std::lock_guard lk(mu_);
    leave_locked();
}

bool DirectLinkSlot::hosting_locked() const {
    // Given up for several technicians, the host has left it already.
    return state_ && !state_->viewer_side && !state_->given_up;
}

void DirectLinkSlot::leave_locked() {
    link_frame_seq_.reset();
    frames_after_heard_.reset();
    technician_heard_at_.reset();
    p2p::cut_link(state_);
}
