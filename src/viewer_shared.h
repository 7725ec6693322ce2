#pragma once
// The record of one viewer session, shared by the engine (which fills it from
// the host's messages) and the viewer window (which writes back what only it
// knows). Neither side waits for the other: each group has its own lock or is
// one atomic word.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "clock.h"
#include "codec.h"
#include "cursor_shape.h"
#include "display_rect.h"
#include "frame_buffer.h"
#include "lock_order.h"

// The viewer's request for the host's administrator rights.
enum class Elevation : std::uint8_t { None = 0, Requested = 1, Granted = 2 };

struct ViewerShared {
    explicit ViewerShared(std::shared_ptr<Clock> c) : clock(std::move(c)) {}
    ViewerShared(const ViewerShared&) = delete;
    ViewerShared& operator=(const ViewerShared&) = delete;

    OrderedMutex monitor_mu{LockRank::ViewerRecord};
    std::uint8_t monitor_index = 0;
    std::vector<DisplayRect> monitors;

    OrderedMutex canvas_mu{LockRank::ViewerRecord};
    FrameBuffer canvas;
    codec::ComposeHistory composed;  // inside canvas_mu: keeps late frames off newer tiles
    std::atomic<std::uint64_t> frame_generation{0};  // + 1 per composed frame, inside canvas_mu
    std::atomic<std::uint64_t> received_bytes{0};    // since the title last took it

    OrderedMutex waker_mu{LockRank::ViewerRecord};
    std::function<void()> frame_waker;  // the window's: run after each composed frame

    OrderedMutex cursor_mu{LockRank::ViewerRecord};
    std::optional<CursorShape> cursor;  // newest shape not yet taken by the window

    OrderedMutex activity_mu{LockRank::ViewerRecord};
    std::uint8_t activity_kind = 0;  // 1 mouse, 2 keyboard, 3 both
    std::optional<Clock::time_point> activity_deadline;

    OrderedMutex desktop_mu{LockRank::ViewerRecord};
    std::uint8_t desktop_state = 0;  // 1 secure desktop, 2 administrator window
    std::optional<Clock::time_point> desktop_deadline;

    std::atomic<std::uint32_t> frames_received{0};     // since the title last took it
    std::atomic<std::uint32_t> ping_ms{0};             // last relay round trip
    std::atomic<std::uint32_t> display_latency_us{0};  // written by the window
    std::atomic<std::uint32_t> displayed_size{0};      // width << 16 | height, 0 at actual size
    std::atomic<std::uint8_t> h264{0};
    std::atomic<Elevation> elevation{Elevation::None};
    std::atomic<std::uint8_t> direct_link{0};  // 1 while traffic runs over the direct link

    const std::shared_ptr<Clock> clock;  // for the indicators' deadlines
};

namespace viewer {

std::shared_ptr<ViewerShared> new_shared(std::shared_ptr<Clock> clock = system_clock());

void set_monitors(ViewerShared& v, std::uint8_t index, std::vector<DisplayRect> list);
std::pair<std::uint8_t, std::vector<DisplayRect>> monitors(ViewerShared& v);

// What wakes the window for a new frame (empty: nothing to wake). Runs on
// the engine's thread, outside the canvas lock, so it must not wait.
void set_frame_waker(ViewerShared& v, std::function<void()> wake);
void wake_for_frame(ViewerShared& v);

// Replaces a shape the window has not taken yet.
void set_remote_cursor(ViewerShared& v, CursorShape shape);
std::optional<CursorShape> take_remote_cursor(ViewerShared& v);

// On: shown for the next 2.5 s; off: gone at once.
void set_remote_activity(ViewerShared& v, bool on, std::uint8_t kind);
// 0 when nothing is shown; kinds 0 and 1 both read as 1.
std::uint8_t remote_activity(ViewerShared& v);

void set_remote_desktop_state(ViewerShared& v, std::uint8_t state);
// The state while its deadline lies ahead, else 0.
std::uint8_t remote_desktop_state(ViewerShared& v);

// Counts since the previous call; each call leaves 0.
std::uint32_t take_frames_received(ViewerShared& v);
std::uint64_t take_received_bytes(ViewerShared& v);

}  // namespace viewer
