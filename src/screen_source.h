#pragma once
// What the host's screen loop needs from the display server, behind one small
// interface: the display list, a capture of one display, and the pointer.
// The X11 implementation lives with the capture code; tests use fakes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture_frame.h"
#include "display_rect.h"
#include "result.h"

namespace stream {

struct PointerPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PointerPosition&) const = default;
};

// One running capture; destroying it stops the capture.
class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    virtual const std::shared_ptr<capture::FrameSlot>& slot() const = 0;
    // Asks for the next frame. A capture that grabs on demand grabs only
    // when asked, so that it never grabs more often than frames leave; one
    // that stores every change on its own needs no asking.
    virtual void want_frame() {}
    // Whether it counts the pointer's motions in the slot (pointer_moves), so
    // that the pointer need only be read after one.
    virtual bool reports_pointer_moves() const { return false; }
};

// One per screen thread, used from that thread only.
class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // Sorted by x, then y: the order and index space the viewer sees.
    virtual std::vector<DisplayRect> display_rects() = 0;
    // The identifier of the first display whose rectangle equals `rect`.
    virtual std::optional<std::uint32_t> display_id(const DisplayRect& rect) = 0;
    virtual Result<std::unique_ptr<ScreenCapture>> start_capture(std::uint32_t display_id, std::uint64_t width,
                                                                 std::uint64_t height) = 0;
    // Global points rounded to integers; none when it cannot be read.
    virtual std::optional<PointerPosition> pointer() = 0;
};

using ScreenSourceFactory = std::function<std::unique_ptr<ScreenSource>()>;

// Installed once at start by the desktop side. Without one a host has no
// display and streams nothing.
void set_screen_source_factory(ScreenSourceFactory factory);
std::unique_ptr<ScreenSource> make_screen_source();

}  // namespace stream
