#pragma once
// Screen capture of one display: a thread with its own X connection grabs
// the display's rectangle of the root window (which never shows the pointer
// sprite) and leaves the newest frame in a slot that the reader takes from.
// Where the server has DAMAGE the thread sleeps on the X connection until
// something is drawn, then grabs only the rectangles drawn on; otherwise it
// grabs the whole display every 1/30 s. A reader that asks for each frame
// (want_frame) is sent one only when it asks, at once; for one that does not,
// a change is grabbed at most every 1/30 s. Frames arrive as BGRA whatever
// the server's depth. Where the server has XInput 2, the thread also counts
// the pointer's motions in the slot, so that nobody needs to poll it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bytes.h"
#include "capture_frame.h"
#include "result.h"

struct _XDisplay;

namespace capture {

// How long a stop waits for the capture thread.
inline constexpr auto STOP_GRACE = std::chrono::milliseconds(250);

// One running capture. Dropping it stops the capture.
class CaptureStream {
public:
    CaptureStream() = default;
    CaptureStream(CaptureStream&&) noexcept = default;
    CaptureStream& operator=(CaptureStream&& o) noexcept;
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;
    ~CaptureStream();

    const std::shared_ptr<FrameSlot>& slot() const { return slot_; }
    explicit operator bool() const { return slot_ != nullptr; }

    // Asks for the next frame: it comes as soon as something is drawn (at
    // once when something already was). From the first call on, the capture
    // grabs only when asked.
    void want_frame();

    // Tells the thread to end and gives it a moment (`grace`) to close its
    // connection; it never waits on the X server.
    void stop(std::chrono::milliseconds grace = STOP_GRACE);

    // What the capture thread has done: its wake-ups, the grabs among them,
    // whether the server tells it what changed (otherwise it grabs at every
    // wake-up), and whether it counts the pointer's motions in the slot.
    struct Stats {
        std::uint64_t ticks = 0;
        std::uint64_t grabs = 0;
        bool damage = false;
        bool pointer = false;
    };
    Stats stats() const;

    struct Control;

private:
    friend Result<CaptureStream> start(std::uint32_t, std::uint64_t, std::uint64_t);
    std::shared_ptr<FrameSlot> slot_;
    std::shared_ptr<Control> control_;
};

// Starts capturing the display with this identifier (see `capture::displays`).
// The X server has no scaling, so frames come at the display's own size,
// which is the size in points the caller passes.
Result<CaptureStream> start(std::uint32_t display_id, std::uint64_t width, std::uint64_t height);

void stop(CaptureStream stream);

// Whether a capture of this connection's screen can start: its pixels are of
// a kind the capture converts, and its root window can be read.
bool capturable(_XDisplay* display);

// XInitThreads; to be called first thing in the process.
void init_threads();

}  // namespace capture
