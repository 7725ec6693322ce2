#pragma once
// The latest captured frame as the capture thread leaves it for the screen
// loop, and the pointer sprite the loop paints into its copy. No X server
// needed here, so the engine and its tests use these directly.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "bytes.h"
#include "display_rect.h"
#include "row_span.h"

namespace capture {

// The latest frame, shared by the capture thread (writer) and the reader.
struct FrameSlot {
    std::condition_variable wake;  // a frame or a stop error was stored
    std::mutex lock;               // guards everything below
    Bytes pixels;                  // BGRA, rows packed: width × 4 × height bytes
    std::optional<std::string> error;  // why the capture stopped, until the reader takes it
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t counter = 0;  // frames stored so far
    // Rows that may differ from the frame the reader took last; the reader
    // takes the span with the frame and leaves none.
    RowSpan changed = RowSpan::none();
};

// Raised once a captured frame has arrived; never cleared.
extern std::atomic<bool> FRAME_SEEN;

// Copies a frame whose rows lie `bytes_per_row` apart into the slot, rows
// packed, reusing its storage; counts it, raises FRAME_SEEN and wakes the
// reader. A frame equal to the one held is not stored (false), nor is one
// with an impossible layout.
bool store_frame(FrameSlot& slot, const std::uint8_t* data, std::size_t bytes_per_row, std::uint64_t width,
                 std::uint64_t height);

// Like store_frame when only rows [first, end) can have changed since the
// frame the slot holds: only those are compared and copied, and the span
// that really differs joins `changed`. A slot without a frame of this size
// takes the whole frame.
bool store_rows(FrameSlot& slot, const std::uint8_t* data, std::size_t bytes_per_row, std::uint64_t width,
                std::uint64_t height, std::uint64_t first, std::uint64_t end);

// Leaves a stop error in the slot (replacing one not yet taken) and wakes the reader.
void store_error(FrameSlot& slot, std::string text);

inline constexpr int CURSOR_ROWS = 19;

// Paints the 19-row arrow with its tip at global point (x, y) into a BGRA
// frame (rows packed) that shows `rect`; pixels outside the frame are skipped.
void draw_cursor(Bytes& pixels, std::uint64_t width, std::uint64_t height, const DisplayRect& rect, std::int32_t x,
                 std::int32_t y);

}  // namespace capture
