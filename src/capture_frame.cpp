/*
 * Passes captured screen pictures from a writer to a reader through a FrameSlot guarded by its
 * lock. The writer converts source pixels to BGRA with PixelConverter and stores them; the reader
 * borrows them with a FrameLoan and wakes on slot.wake. While a loan is out, the writer waits up
 * to LOAN_WAIT and then gives up with Busy. A same-size frame copies only the row runs that
 * differ, marking their tiles; a new size rebuilds the whole frame. The pointer helpers draw a
 * fixed sprite and can save and restore what it covered.
 */
#include "capture_frame.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

#include "le.h"
#include "lock_order.h"

namespace capture {

std::atomic<bool> FRAME_SEEN{false};

// ---- the reader's side ----

FrameLoan::FrameLoan(std::shared_ptr<FrameSlot> slot) : slot_(std::move(slot)) {
    if (slot_) slot_->lent = true;
}

// The loan's own slot is given back first, so that slot does not stay marked lent. Self-assignment
// is skipped so a loan never returns itself.
FrameLoan& FrameLoan::operator=(FrameLoan&& o) noexcept {
    if (this != &o) {
        give_back();
        slot_ = std::move(o.slot_);
    }
    return *this;
}

// lent is cleared under the lock and the writer is notified after the lock is released. A second
// call does nothing, because slot_ is reset.
void FrameLoan::give_back() {
    if (!slot_) return;
    {
        std::lock_guard lk(slot_->lock);
        slot_->lent = false;
    }
    slot_->returned.notify_all();
    slot_.reset();
}

bool want_frame(FrameSlot& slot) {
    std::lock_guard lk(slot.lock);
    // Reports whether wanted was clear before, so only the first request between two stores
    // returns true; store_pieces clears the flag on a new frame.
    return !std::exchange(slot.wanted, true);
}

// ---- pixel formats ----

namespace {

// Accepts only one contiguous run of at most 16 bits and builds a table scaling it to 0..255 with
// rounding. For example, 0xF800 gives shift 11 and top 31, and value 16 maps to (4080 + 15) / 31 =
// 132.
std::optional<PixelConverter::Channel> channel(std::uint32_t mask) {
    if (mask == 0) return std::nullopt;
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    if (bits > 16 || (mask >> shift) != (std::uint32_t{1} << bits) - 1) return std::nullopt;  // not one run
    PixelConverter::Channel c{shift, mask, {}};
    const std::uint32_t top = (std::uint32_t{1} << bits) - 1;
    c.to8.resize(top + 1);
    for (std::uint32_t v = 0; v <= top; ++v) c.to8[v] = static_cast<std::uint8_t>((v * 255 + top / 2) / top);
    return c;
}

template <std::size_t Bytes, bool Msb>
std::uint32_t read_pixel(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(ByteOrder<Msb>::load(p, Bytes));
}

template <std::size_t Bytes, bool Msb>
void convert_run(const std::uint8_t* src, std::size_t n, std::uint8_t* dst, const PixelConverter::Channel& r,
                 const PixelConverter::Channel& g, const PixelConverter::Channel& b) {
    // Each output pixel is written as B, G, R and then opaque alpha; src steps by the source pixel
    // size while dst steps by 4.
    for (std::size_t i = 0; i < n; ++i, src += Bytes, dst += 4) {
        const std::uint32_t v = read_pixel<Bytes, Msb>(src);
        dst[0] = b.to8[(v & b.mask) >> b.shift];
        dst[1] = g.to8[(v & g.mask) >> g.shift];
        dst[2] = r.to8[(v & r.mask) >> r.shift];
        dst[3] = 255;
    }
}

}  // namespace

PixelConverter::PixelConverter(const PixelFormat& format) : format_(format) {
    // usable_ stays false unless the depth is 16, 24 or 32 and the masks are single runs that do
    // not overlap and fit in the pixel. The 64-bit room lets a 32-bit depth compare against 2^32.
    if (format.bits_per_pixel != 16 && format.bits_per_pixel != 24 && format.bits_per_pixel != 32) return;
    bytes_ = static_cast<std::size_t>(format.bits_per_pixel / 8);
    auto r = channel(format.red_mask), g = channel(format.green_mask), b = channel(format.blue_mask);
    if (!r || !g || !b) return;
    if ((format.red_mask & format.green_mask) || (format.red_mask & format.blue_mask) ||
        (format.green_mask & format.blue_mask)) {
        return;
    }
    const std::uint64_t room = std::uint64_t{1} << format.bits_per_pixel;
    if (format.red_mask >= room || format.green_mask >= room || format.blue_mask >= room) return;
    red_ = std::move(*r);
    green_ = std::move(*g);
    blue_ = std::move(*b);
    usable_ = true;
    // A format equal to the default makes convert copy four bytes per pixel unchanged.
    direct_ = format == PixelFormat{};
}

void PixelConverter::convert(const std::uint8_t* src, std::size_t n, std::uint8_t* dst) const {
    if (direct_) {
        std::memcpy(dst, src, n * 4);
        return;
    }
    const bool msb = format_.msb_first;
    switch (bytes_) {
        case 2:
            return msb ? convert_run<2, true>(src, n, dst, red_, green_, blue_)
                       : convert_run<2, false>(src, n, dst, red_, green_, blue_);
        case 3:
            return msb ? convert_run<3, true>(src, n, dst, red_, green_, blue_)
                       : convert_run<3, false>(src, n, dst, red_, green_, blue_);
        default:
            return msb ? convert_run<4, true>(src, n, dst, red_, green_, blue_)
                       : convert_run<4, false>(src, n, dst, red_, green_, blue_);
    }
}

// ---- the writer's side ----

namespace {

// Waits (bounded) until the reader has given the pixels back.
bool wait_returned(FrameSlot& slot, std::unique_lock<OrderedMutex>& lk) {
    // The predicate also absorbs spurious wakeups; false means the loan outlasted LOAN_WAIT.
    return slot.returned.wait_for(lk, LOAN_WAIT, [&] { return !slot.lent; });
}

struct Clipped {
    std::uint64_t x0, y0, x1, y1;
};

std::optional<Clipped> clip(const Piece& p, std::uint64_t width, std::uint64_t height, std::size_t bytes) {
    // Drops a piece with no data, no size, or a pitch too short for its row. Because x and y are
    // unsigned, only the right and bottom edges clip: a piece at x 1900 of width 100 on a
    // 1920-wide frame ends at 1920.
    if (!p.data || p.width == 0 || p.height == 0 || p.pitch / bytes < p.width) return std::nullopt;
    const std::uint64_t x1 = std::min(width, p.x + p.width), y1 = std::min(height, p.y + p.height);
    if (p.x >= x1 || p.y >= y1) return std::nullopt;
    return Clipped{p.x, p.y, x1, y1};
}

// Copies every piece into a black frame of the new size: no comparison.
bool take_whole(FrameSlot& slot, std::uint64_t width, std::uint64_t height, const PixelConverter& conv,
                std::span<const Piece> pieces) {
    const std::size_t bytes = conv.bytes_per_pixel();
    // The frame is zeroed first, so areas that no piece covers come out black.
    slot.pixels.assign(static_cast<std::size_t>(width * height * 4), 0);
    bool any = false;
    for (const auto& p : pieces) {
        const auto c = clip(p, width, height, bytes);
        if (!c) continue;
        for (std::uint64_t r = c->y0; r < c->y1; ++r) {
            conv.convert(p.data + (r - p.y) * p.pitch, static_cast<std::size_t>(c->x1 - c->x0),
                         slot.pixels.data() + (r * width + c->x0) * 4);
        }
        any = true;
    }
    if (!any) return false;
    slot.width = width;
    slot.height = height;
    slot.changed = TileMask();
    return true;
}

// Copies what differs, marking its tiles; whether anything did.
bool take_changes(FrameSlot& slot, std::uint64_t width, const PixelConverter& conv, std::span<const Piece> pieces) {
    const std::size_t bytes = conv.bytes_per_pixel();
    if (!slot.changed.fits(width, slot.height)) slot.changed = TileMask();
    std::array<std::uint8_t, TILE_SIZE * 4> scratch;
    bool any = false;
    for (const auto& p : pieces) {
        const auto c = clip(p, width, slot.height, bytes);
        if (!c) continue;
        for (std::uint64_t r = c->y0; r < c->y1; ++r) {
            const std::uint8_t* src = p.data + (r - p.y) * p.pitch + (c->x0 - p.x) * bytes;
            std::uint8_t* dst = slot.pixels.data() + (r * width + c->x0) * 4;
            // Most rows of a drawn-on rectangle are often unchanged: one comparison then.
            if (conv.direct() && std::memcmp(src, dst, (c->x1 - c->x0) * 4) == 0) continue;
            for (std::uint64_t x = c->x0; x < c->x1;) {
                // Runs are cut at tile borders so that each comparison marks a single tile. Were
                // TILE_SIZE 64, x from 100 to 300 would split into 100–128, 128–192, 192–256 and
                // 256–300.
                const std::uint64_t end = std::min(c->x1, (x / TILE_SIZE + 1) * TILE_SIZE);
                const auto n = static_cast<std::size_t>(end - x);
                const std::uint8_t* bgra = src;
                if (!conv.direct()) {
                    conv.convert(src, n, scratch.data());
                    bgra = scratch.data();
                }
                if (std::memcmp(bgra, dst, n * 4) != 0) {
                    std::memcpy(dst, bgra, n * 4);
                    slot.changed.add(x / TILE_SIZE, r / TILE_SIZE);
                    any = true;
                }
                // src and dst advance whether or not the run changed, so later runs stay aligned.
                src += n * bytes;
                dst += n * 4;
                x = end;
            }
        }
    }
    return any;
}

}  // namespace

Stored store_pieces(FrameSlot& slot, std::uint64_t width, std::uint64_t height, const PixelConverter& conv,
                    std::span<const Piece> pieces) {
    // An unusable format or an empty size reports Same without touching the slot or waking anyone.
    if (!conv.usable() || width == 0 || height == 0) return Stored::Same;
    std::unique_lock lk(slot.lock);
    if (!wait_returned(slot, lk)) return Stored::Busy;
    // counter > 0 means some frame was stored before, and the size check keeps take_changes inside
    // a buffer of matching length.
    const bool same_size = slot.counter > 0 && slot.width == width && slot.height == height &&
                           slot.pixels.size() == width * height * 4;
    const bool stored =
        same_size ? take_changes(slot, width, conv, pieces) : take_whole(slot, width, height, conv, pieces);
    if (!stored) return Stored::Same;
    ++slot.counter;
    // wanted is cleared and waiters are woken only for a new frame, so after Same or Busy a
    // pending request stays pending.
    slot.wanted = false;
    FRAME_SEEN.store(true, std::memory_order_relaxed);
    slot.wake.notify_all();
    return Stored::New;
}

bool store_frame(FrameSlot& slot, const std::uint8_t* data, std::size_t bytes_per_row, std::uint64_t width,
                 std::uint64_t height) {
    // The default converter, built once, takes rows that are already BGRA; bytes_per_row may be
    // larger than width * 4 for padded rows.
    static const PixelConverter bgra;
    const Piece whole{0, 0, width, height, data, bytes_per_row};
    return store_pieces(slot, width, height, bgra, std::span(&whole, 1)) == Stored::New;
}

void store_error(FrameSlot& slot, std::string text) {
    {
        std::lock_guard lk(slot.lock);
        slot.error = std::move(text);
    }
    slot.wake.notify_all();
}

// Wakes the same waiters on slot.wake that a new frame does, counting the move in pointer_moves.
void note_pointer_moved(FrameSlot& slot) {
    {
        std::lock_guard lk(slot.lock);
        ++slot.pointer_moves;
    }
    slot.wake.notify_all();
}

// ---- the pointer sprite ----

namespace {

// 'B' black, 'W' white, anything else leaves the pixel.
constexpr std::array<std::string_view, CURSOR_ROWS> kArrow{
    "B",          "BB",         "BWB",        "BWWB",        "BWWWB",      "BWWWWB",      "BWWWWWB",
    "BWWWWWWB",   "BWWWWWWWB",  "BWWWWWWWWB", "BWWWWWWWWWB", "BWWWWWWBBBBB", "BWWWBWWB",   "BWWBBWWB",
    "BWB  BWWB",  "BB   BWWB",  "B     BWWB", "      BWWB",  "       BB",
};

}  // namespace

CursorBox cursor_box(std::uint64_t width, std::uint64_t height, const DisplayRect& rect, std::int32_t x,
                     std::int32_t y) {
    // The sprite's top-left corner sits at the pointer, measured from the display's origin, and
    // the box is clipped to the frame. With rect.x 1920 and x 1915, col0 is -5, so the box starts
    // at column 0 and is CURSOR_COLUMNS - 5 wide.
    const std::int64_t col0 = std::int64_t{x} - rect.x, row0 = std::int64_t{y} - rect.y;
    const std::int64_t c0 = std::max<std::int64_t>(col0, 0), r0 = std::max<std::int64_t>(row0, 0);
    const std::int64_t c1 = std::min<std::int64_t>(col0 + CURSOR_COLUMNS, static_cast<std::int64_t>(width));
    const std::int64_t r1 = std::min<std::int64_t>(row0 + CURSOR_ROWS, static_cast<std::int64_t>(height));
    if (c0 >= c1 || r0 >= r1) return {};
    return {static_cast<std::uint64_t>(c0), static_cast<std::uint64_t>(r0), static_cast<std::uint64_t>(c1 - c0),
            static_cast<std::uint64_t>(r1 - r0)};
}

void draw_cursor(Bytes& pixels, std::uint64_t width, std::uint64_t height, const DisplayRect& rect, std::int32_t x,
                 std::int32_t y) {
    if (pixels.size() < width * height * 4) return;
    const std::int64_t col0 = std::int64_t{x} - rect.x;
    const std::int64_t row0 = std::int64_t{y} - rect.y;
    for (std::size_t r = 0; r < kArrow.size(); ++r) {
        const std::int64_t fy = row0 + static_cast<std::int64_t>(r);
        if (fy < 0 || fy >= static_cast<std::int64_t>(height)) continue;
        // A row string may be shorter than CURSOR_COLUMNS; past its end, as at spaces, the frame's
        // pixels are kept.
        for (std::size_t c = 0; c < kArrow[r].size(); ++c) {
            const std::int64_t fx = col0 + static_cast<std::int64_t>(c);
            if (fx < 0 || fx >= static_cast<std::int64_t>(width)) continue;
            const char ch = kArrow[r][c];
            if (ch != 'B' && ch != 'W') continue;
            const std::uint8_t v = ch == 'W' ? 255 : 0;
            std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(fy) * width + static_cast<std::size_t>(fx)) * 4;
            p[0] = v;
            p[1] = v;
            p[2] = v;
            p[3] = 255;
        }
    }
}

CursorUnder draw_cursor_over(Bytes& pixels, std::uint64_t width, std::uint64_t height, const DisplayRect& rect,
                             std::int32_t x, std::int32_t y) {
    CursorUnder under;
    if (pixels.size() < width * height * 4) return under;
    under.box = cursor_box(width, height, rect, x, y);
    const auto& b = under.box;
    // The clipped box is copied out before drawing so restore can put it back exactly; an empty
    // box saves nothing.
    under.pixels.resize(static_cast<std::size_t>(b.width * b.height * 4));
    for (std::uint64_t r = 0; r < b.height; ++r) {
        std::memcpy(under.pixels.data() + r * b.width * 4, pixels.data() + ((b.y + r) * width + b.x) * 4,
                    static_cast<std::size_t>(b.width * 4));
    }
    draw_cursor(pixels, width, height, rect, x, y);
    return under;
}

void restore(Bytes& pixels, std::uint64_t width, const CursorUnder& under) {
    const auto& b = under.box;
    // When the saved pixels do not match their box, or the frame is too small for it, nothing is
    // copied.
    if (under.pixels.size() != b.width * b.height * 4 || pixels.size() < ((b.y + b.height) * width) * 4) return;
    for (std::uint64_t r = 0; r < b.height; ++r) {
        std::memcpy(pixels.data() + ((b.y + r) * width + b.x) * 4, under.pixels.data() + r * b.width * 4,
                    static_cast<std::size_t>(b.width * 4));
    }
}

}  // namespace capture
