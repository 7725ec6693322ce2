/*
 * Accessors for one viewer session's record. Each takes only the lock of the field group it
 * touches, so the engine and the window never hold one group's lock while touching another.
 * Readers get copies or take-and-clear results: the cursor and the frame and byte counts are
 * handed over once and then reset. The activity and desktop indicators are stored with a deadline
 * from the record's own clock and read as 0 once it passes.
 */
#include "viewer_shared.h"

#include "timeouts.h"

namespace viewer {

// A null clock falls back to system_clock(), so a caller may pass none.
std::shared_ptr<ViewerShared> new_shared(std::shared_ptr<Clock> clock) {
    return std::make_shared<ViewerShared>(clock ? std::move(clock) : system_clock());
}

void set_monitors(ViewerShared& v, std::uint8_t index, std::vector<DisplayRect> list) {
    std::lock_guard lk(v.monitor_mu);
    v.monitor_index = index;
    v.monitors = std::move(list);
}

std::pair<std::uint8_t, std::vector<DisplayRect>> monitors(ViewerShared& v) {
    std::lock_guard lk(v.monitor_mu);
    // The list is copied under the lock, so the caller reads it without holding monitor_mu.
    return {v.monitor_index, v.monitors};
}

void set_frame_waker(ViewerShared& v, std::function<void()> wake) {
    std::lock_guard lk(v.waker_mu);
    v.frame_waker = std::move(wake);
}

// The waker runs while waker_mu is held, so set_frame_waker waits until a running wake returns.
void wake_for_frame(ViewerShared& v) {
    std::lock_guard lk(v.waker_mu);
    if (v.frame_waker) v.frame_waker();
}

void set_remote_cursor(ViewerShared& v, CursorShape shape) {
    std::lock_guard lk(v.cursor_mu);
    v.cursor = std::move(shape);
}

std::optional<CursorShape> take_remote_cursor(ViewerShared& v) {
    std::lock_guard lk(v.cursor_mu);
    // Leaving nullopt behind means each shape is handed to the window once.
    return std::exchange(v.cursor, std::nullopt);
}

void set_remote_activity(ViewerShared& v, bool on, std::uint8_t kind) {
    // The clock is read before the lock, which is then held only for the field writes.
    const auto now = v.clock->now();
    std::lock_guard lk(v.activity_mu);
    if (on) {
        v.activity_kind = kind;
        v.activity_deadline = now + timeouts::kRemoteIndicator;
    } else {
        v.activity_deadline.reset();
    }
}

std::uint8_t remote_activity(ViewerShared& v) {
    const auto now = v.clock->now();
    std::lock_guard lk(v.activity_mu);
    // Expired at the deadline itself: a read at exactly now + kRemoteIndicator gives 0.
    if (!v.activity_deadline || now >= *v.activity_deadline) return 0;
    return v.activity_kind == 0 ? 1 : v.activity_kind;
}

void set_remote_desktop_state(ViewerShared& v, std::uint8_t state) {
    const auto now = v.clock->now();
    std::lock_guard lk(v.desktop_mu);
    v.desktop_state = state;
    if (state != 0)
        v.desktop_deadline = now + timeouts::kRemoteIndicator;
    else
        v.desktop_deadline.reset();
}

std::uint8_t remote_desktop_state(ViewerShared& v) {
    const auto now = v.clock->now();
    std::lock_guard lk(v.desktop_mu);
    if (!v.desktop_deadline || now >= *v.desktop_deadline) return 0;
    return v.desktop_state;
}

// exchange reads and zeroes in one atomic step, so a count added between the read and the reset is
// never lost.
std::uint32_t take_frames_received(ViewerShared& v) { return v.frames_received.exchange(0); }
std::uint64_t take_received_bytes(ViewerShared& v) { return v.received_bytes.exchange(0); }

}  // namespace viewer
