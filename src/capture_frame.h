#pragma once
// The latest captured frame as the capture thread leaves it for the screen
// loop, the conversion of the display server's pixels into it, and the
// pointer sprite the loop paints. No X server needed here, so the engine and
// its tests use these directly.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bytes.h"
#include "display_rect.h"
#include "lock_order.h"
#include "tile_mask.h"

namespace capture {

// The latest frame, shared by the capture thread (writer) and the reader.
struct FrameSlot {
    std::condition_variable_any wake;      // a frame or a stop error was stored
    std::condition_variable_any returned;  // the reader gave the pixels back
    OrderedMutex lock{LockRank::FrameSlot};  // guards everything below
    Bytes pixels;                      // BGRA (the fourth byte unused), rows packed: width × 4 × height bytes
    std::optional<std::string> error;  // why the capture stopped, until the reader takes it
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t counter = 0;  // frames stored so far
    // Tiles that may differ from the frame the reader took last; the reader
    // takes the mask with the frame and leaves none.
    TileMask changed = TileMask::none(0, 0);
    // The reader works on `pixels` itself instead of a copy (see FrameLoan):
    // writers wait until it gives them back.
    bool lent = false;
    // The reader asks for the next frame. A capture that grabs on demand
    // grabs only then; a new frame stored answers it.
    bool wanted = false;
    // Pointer motions seen, by a capture that reports them; the reader then
    // reads the pointer only when this has grown.
    std::uint64_t pointer_moves = 0;
};

// Raised once a captured frame has arrived; never cleared.
extern std::atomic<bool> FRAME_SEEN;

// How long a writer waits for the reader to give the pixels back.
inline constexpr auto LOAN_WAIT = std::chrono::seconds(2);

// The reader's hold on the slot's pixels: while it lasts it reads them without
// the lock, and may paint into them if it puts them back before letting go.
class FrameLoan {
public:
    FrameLoan() = default;
    // Takes the pixels; the caller holds the slot's lock.
    explicit FrameLoan(std::shared_ptr<FrameSlot> slot);
    FrameLoan(FrameLoan&& o) noexcept : slot_(std::move(o.slot_)) {}
    FrameLoan& operator=(FrameLoan&& o) noexcept;
    FrameLoan(const FrameLoan&) = delete;
    FrameLoan& operator=(const FrameLoan&) = delete;
    ~FrameLoan() { give_back(); }

    void give_back();
    FrameSlot* operator->() const { return slot_.get(); }
    explicit operator bool() const { return slot_ != nullptr; }

private:
    std::shared_ptr<FrameSlot> slot_;
};

// Asks for the next frame; true when it had not been asked for yet (the
// capture then needs waking).
bool want_frame(FrameSlot& slot);

// How the display server lays out a pixel: 2, 3 or 4 bytes in its byte
// order, each colour a run of bits named by its mask.
struct PixelFormat {
    int bits_per_pixel = 32;
    bool msb_first = false;
    std::uint32_t red_mask = 0xFF0000;
    std::uint32_t green_mask = 0xFF00;
    std::uint32_t blue_mask = 0xFF;
    bool operator==(const PixelFormat&) const = default;
};

// Turns pixels of one format into BGRA, made once per capture.
class PixelConverter {
public:
    explicit PixelConverter(const PixelFormat& format = {});
    // Whether the format is one it reads.
    bool usable() const { return usable_; }
    // BGRA already: rows are taken as they are.
    bool direct() const { return direct_; }
    std::size_t bytes_per_pixel() const { return bytes_; }
    // n pixels from `src` into BGRA at `dst` (the fourth byte 255).
    void convert(const std::uint8_t* src, std::size_t n, std::uint8_t* dst) const;

    struct Channel {
        int shift = 0;
        std::uint32_t mask = 0;
        std::vector<std::uint8_t> to8;  // each value of the channel as 0..255
    };

private:
    PixelFormat format_;
    bool usable_ = false;
    bool direct_ = false;
    std::size_t bytes_ = 4;
    Channel red_, green_, blue_;
};

// A rectangle of a grabbed picture: where it lies in the frame, and its rows,
// `pitch` bytes apart, in the server's pixel format.
struct Piece {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    const std::uint8_t* data = nullptr;
    std::size_t pitch = 0;
};

enum class Stored {
    New,   // something differed: stored, counted, the reader woken
    Same,  // nothing differed (or nothing usable was given): nothing stored
    Busy,  // the reader kept the pixels past LOAN_WAIT: nothing stored
};

// Brings the slot's width × height frame up to date with the pieces (clipped
// to the frame): only what differs is copied, and the tiles it lies in join
// `changed`. A new frame raises FRAME_SEEN, answers the reader's want and
// wakes it. A slot without a frame of this size starts from a black one and
// marks every tile.
Stored store_pieces(FrameSlot& slot, std::uint64_t width, std::uint64_t height, const PixelConverter& converter,
                    std::span<const Piece> pieces);

// A whole BGRA frame whose rows lie `bytes_per_row` apart; true when stored.
// A frame equal to the one held is not stored, nor is one with an impossible
// layout.
bool store_frame(FrameSlot& slot, const std::uint8_t* data, std::size_t bytes_per_row, std::uint64_t width,
                 std::uint64_t height);

// Leaves a stop error in the slot (replacing one not yet taken) and wakes the reader.
void store_error(FrameSlot& slot, std::string text);

// Counts a pointer motion and wakes the reader.
void note_pointer_moved(FrameSlot& slot);

inline constexpr int CURSOR_ROWS = 19;
inline constexpr int CURSOR_COLUMNS = 12;

// The part of a frame that the sprite covers with its tip at global point
// (x, y), clipped to the frame; empty when it lies outside.
struct CursorBox {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};
CursorBox cursor_box(std::uint64_t width, std::uint64_t height, const DisplayRect& rect, std::int32_t x,
                     std::int32_t y);

// Paints the 19-row arrow with its tip at global point (x, y) into a BGRA
// frame (rows packed) that shows `rect`; pixels outside the frame are skipped.
void draw_cursor(Bytes& pixels, std::uint64_t width, std::uint64_t height, const DisplayRect& rect, std::int32_t x,
                 std::int32_t y);

// What the sprite was painted over, to be put back.
struct CursorUnder {
    CursorBox box;
    Bytes pixels;
};
// draw_cursor that keeps what it paints over.
CursorUnder draw_cursor_over(Bytes& pixels, std::uint64_t width, std::uint64_t height, const DisplayRect& rect,
                             std::int32_t x, std::int32_t y);
void restore(Bytes& pixels, std::uint64_t width, const CursorUnder& under);

}  // namespace capture
