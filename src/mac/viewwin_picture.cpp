/*
 * Keeps a copy of the shared canvas, shrunk by a power-of-two reduction, in a surface that paint
 * scales into the view. update reads the canvas size under the canvas lock and calls remake when
 * the surface is missing or the size or reduction has changed. It then takes the canvas's changed
 * rectangles, grows and merges them onto whole blocks, and averages them in with copy_reduced. A
 * surface that is not an in-memory RGB24 image is filled through a staging image: all at once when
 * the staging image holds every row, otherwise through upload_in_bands. paint reads only the
 * surface, never the canvas.
 */
#include "mac/viewwin_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "viewer_shared.h"

namespace viewwin {

namespace {

// Largest reduction allowed. It keeps each block at 64 pixels or fewer, so a channel sum in
// copy_reduced stays at most 64 × 255, well inside 32 bits.
constexpr int kMaxReduce = 8;
// Cairo's and the X server's own limit on a side.
constexpr std::uint64_t kMaxSide = 32767;

// Requires a nonzero size within kMaxSide and at least width × height × 4 bytes, checked by
// division so no product can overflow: 8,294,400 bytes / 4 / 1920 is 1080, which is enough for
// 1920 × 1080.
bool usable(const FrameBuffer& c) {
    return c.width > 0 && c.height > 0 && c.width <= kMaxSide && c.height <= kMaxSide &&
           c.pixels.size() / 4 / c.width >= c.height;
}

// Ceiling division: 1921 canvas pixels at reduction 4 make 481 picture pixels.
std::uint64_t blocks(std::uint64_t pixels, int reduce) {
    return (pixels + static_cast<std::uint64_t>(reduce) - 1) / static_cast<std::uint64_t>(reduce);
}

// The rectangle grown to whole blocks and cut to the canvas.
TileRect on_blocks(const TileRect& r, int reduce, std::uint64_t width, std::uint64_t height) {
    // The end is clipped to the canvas first, so a rectangle wholly outside it comes back with
    // width 0. The start is then rounded down and the end up to a block, and the end is capped
    // again at the edge. Example: {5, 3, 10, 10} at reduction 4 on a canvas 12 wide gives x from 4
    // to 12 and y from 0 to 16, so {4, 0, 8, 16}.
    const auto k = static_cast<std::uint64_t>(reduce);
    const std::uint64_t x1 = std::min(r.x + r.width, width), y1 = std::min(r.y + r.height, height);
    if (r.x >= x1 || r.y >= y1) return {};
    const std::uint64_t x0 = r.x / k * k, y0 = r.y / k * k;
    return {x0, y0, std::min(blocks(x1, reduce) * k, width) - x0, std::min(blocks(y1, reduce) * k, height) - y0};
}

// The rectangles on whole blocks, overlaps and neighbours merged into as
// few as cover them once: each pixel is copied and sent once.
std::vector<TileRect> merged_blocks(const std::vector<TileRect>& rects, int reduce, std::uint64_t width,
                                      std::uint64_t height) {
    // A Cairo region merges the rectangles into ones that do not overlap. The int casts hold
    // because callers pass a canvas size that usable accepted.
    std::unique_ptr<cairo_region_t, decltype(&cairo_region_destroy)> region(cairo_region_create(),
                                                                             cairo_region_destroy);
    for (const TileRect& r : rects) {
        const TileRect b = on_blocks(r, reduce, width, height);
        if (b.width == 0) continue;
        const cairo_rectangle_int_t box{static_cast<int>(b.x), static_cast<int>(b.y), static_cast<int>(b.width),
                                        static_cast<int>(b.height)};
        cairo_region_union_rectangle(region.get(), &box);
    }
    std::vector<TileRect> out;
    const int n = cairo_region_num_rectangles(region.get());
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t box;
        cairo_region_get_rectangle(region.get(), i, &box);
        out.push_back({static_cast<std::uint64_t>(box.x), static_cast<std::uint64_t>(box.y),
                       static_cast<std::uint64_t>(box.width), static_cast<std::uint64_t>(box.height)});
    }
    return out;
}

}  // namespace

// Doubles from 1 while the shown size would stay under half, stopping at kMaxReduce. For a scale
// of 0.2, the products 0.2 and 0.4 are under half and 0.8 is not, so the result is 4. The test is
// negated so that a NaN scale climbs to 8.
int reduction_for(double scale) {
    int k = 1;
    while (k < kMaxReduce && !(scale * k >= 0.5)) k *= 2;
    return k;
}

cairo_filter_t filter_for(double sx, double sy) {
    return std::abs(sx - 1) < 1e-9 && std::abs(sy - 1) < 1e-9 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR;
}

void copy_reduced(const FrameBuffer& canvas, const TileRect& r, int reduce, unsigned char* to, std::size_t stride,
                  std::uint64_t first_row) {
    const std::size_t pitch = static_cast<std::size_t>(canvas.width) * 4;
    const std::uint8_t* pixels = canvas.pixels.data();
    // At reduction 1, picture and canvas pixels coincide, so row spans are copied unchanged.
    if (reduce == 1) {
        // BGRX rows are what Cairo's RGB24 holds on this byte order.
        for (std::uint64_t y = r.y; y < r.y + r.height; ++y)
            std::memcpy(to + (y - first_row) * stride + r.x * 4, pixels + y * pitch + r.x * 4,
                        static_cast<std::size_t>(r.width) * 4);
        return;
    }
    const auto k = static_cast<std::uint64_t>(reduce);
    // These are the picture columns and rows the rectangle covers. It starts on a block, so r.x /
    // k is exact, and the end rounds up to take in a cut-short edge block.
    const std::uint64_t ox0 = r.x / k, ox1 = blocks(r.x + r.width, reduce);
    const std::uint64_t oy0 = r.y / k, oy1 = blocks(r.y + r.height, reduce);
    std::vector<std::uint32_t> sum(static_cast<std::size_t>(ox1 - ox0) * 3);
    for (std::uint64_t oy = oy0; oy < oy1; ++oy) {
        std::fill(sum.begin(), sum.end(), 0);
        const std::uint64_t y0 = oy * k, y1 = std::min(y0 + k, canvas.height);
        for (std::uint64_t y = y0; y < y1; ++y) {
            const std::uint8_t* p = pixels + y * pitch + ox0 * k * 4;
            const std::uint64_t end = std::min(ox1 * k, canvas.width);
            for (std::uint64_t x = ox0 * k; x < end; ++x, p += 4) {
                std::uint32_t* s = &sum[static_cast<std::size_t>(x / k - ox0) * 3];
                s[0] += p[0];
                s[1] += p[1];
                s[2] += p[2];
            }
        }
        unsigned char* out = to + (oy - first_row) * stride + ox0 * 4;
        for (std::uint64_t ox = ox0; ox < ox1; ++ox, out += 4) {
            // This counts only the canvas pixels inside the block, so edge blocks average over
            // what they have. At reduction 2 on a canvas 5 wide, block 2 holds only column 4:
            // across is 1, and with two rows n is 2.
            const std::uint64_t across = std::min((ox + 1) * k, canvas.width) - ox * k;
            const auto n = static_cast<std::uint32_t>(across * (y1 - y0));
            const std::uint32_t* s = &sum[static_cast<std::size_t>(ox - ox0) * 3];
            // Adding half the count rounds to the nearest value: a sum of 3 over 2 pixels gives (3
            // + 1) / 2 = 2.
            for (int c = 0; c < 3; ++c) out[c] = static_cast<unsigned char>((s[c] + n / 2) / n);
            out[3] = 0;
        }
    }
}

bool ViewerPicture::remake(std::uint64_t width, std::uint64_t height, int reduce, const PictureMaker& make) {
    // Everything is dropped first, so a failure below leaves the picture empty with a size of 0,
    // and the next update tries again.
    staging_.reset();
    picture_.reset();
    width_ = height_ = 0;
    const int w = static_cast<int>(blocks(width, reduce)), h = static_cast<int>(blocks(height, reduce));
    image::Surface made = make(w, h);
    if (!made || cairo_surface_status(made.get()) != CAIRO_STATUS_SUCCESS) return false;
    const bool in_memory = cairo_surface_get_type(made.get()) == CAIRO_SURFACE_TYPE_IMAGE &&
                           cairo_image_surface_get_format(made.get()) == CAIRO_FORMAT_RGB24;
    if (!in_memory) {
        // For an X pixmap this is a shared-memory image where the server has
        // the extension: the tiles then reach the pixmap without the socket.
        const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
        // Every picture row fits when the whole image is within staging_bytes_; otherwise as many
        // whole rows as fit, and at least one. At 16 MiB, a 7680-wide picture has 30,720-byte
        // rows, so 4320 rows do not fit and 546 are kept.
        const int rows = row_bytes * static_cast<std::size_t>(h) <= staging_bytes_
                             ? h
                             : static_cast<int>(std::clamp<std::size_t>(staging_bytes_ / row_bytes, 1, h));
        staging_.reset(cairo_surface_create_similar_image(made.get(), CAIRO_FORMAT_RGB24, w, rows));
        // With no in-memory staging image there is nowhere to write tiles, so the new surface is
        // dropped and the call fails.
        if (!staging_ || cairo_surface_status(staging_.get()) != CAIRO_STATUS_SUCCESS ||
            cairo_surface_get_type(staging_.get()) != CAIRO_SURFACE_TYPE_IMAGE) {
            staging_.reset();
            return false;
        }
    }
    picture_ = std::move(made);
    width_ = width;
    height_ = height;
    reduce_ = reduce;
    return true;
}

ViewerPicture::Update ViewerPicture::update(ViewerShared& shared, int reduce, const PictureMaker& make,
                                            std::optional<std::pair<std::uint64_t, std::uint64_t>> laid_out) {
    reduce = std::clamp(reduce, 1, kMaxReduce);
    std::uint64_t width = 0, height = 0;
    {
        std::lock_guard lk(shared.canvas_mu);
        if (usable(shared.canvas)) {
            width = shared.canvas.width;
            height = shared.canvas.height;
        }
    }
    if (width == 0) return {Outcome::empty, {}};
    if (laid_out && *laid_out != std::pair{width, height}) return {Outcome::again, {}};
    // Made outside the lock: a new pixmap and its shared memory take a while.
    const bool fresh = !picture_ || width != width_ || height != height_ || reduce != reduce_;
    if (fresh && !remake(width, height, reduce, make)) return {Outcome::empty, {}};

    if (staging_ && staging_rows() < static_cast<int>(blocks(height, reduce))) {
        Update out{Outcome::updated, {}};
        {
            std::lock_guard lk(shared.canvas_mu);
            FrameBuffer& c = shared.canvas;
            // The size is checked again because the canvas may have changed between the two locks.
            // The check comes before take, so a call that returns here consumes no changes.
            if (c.width != width || c.height != height || !usable(c)) return {Outcome::again, {}};
            std::vector<TileRect> rects = c.changed.take();
            // A new picture holds nothing yet, so the whole canvas is sent whatever was marked.
            if (fresh) rects = {TileRect{0, 0, width, height}};
            out.changed = merged_blocks(rects, reduce, width, height);
        }
        // A canvas of a new size marked all of itself changed: the next call
        // makes the picture again and sends all of it.
        if (!upload_in_bands(shared, out.changed)) return {Outcome::again, {}};
        return out;
    }

    cairo_surface_t* into = staging_ ? staging_.get() : picture_.get();
    // Waits until the X server has read the last tiles out of shared memory.
    cairo_surface_flush(into);
    unsigned char* data = cairo_image_surface_get_data(into);
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(into));
    Update out{Outcome::updated, {}};
    {
        std::lock_guard lk(shared.canvas_mu);
        FrameBuffer& c = shared.canvas;
        if (c.width != width || c.height != height || !usable(c)) return {Outcome::again, {}};
        std::vector<TileRect> rects = c.changed.take();
        if (fresh) rects = {TileRect{0, 0, width, height}};
        out.changed = merged_blocks(rects, reduce, width, height);
        for (const TileRect& b : out.changed) copy_reduced(c, b, reduce, data, stride);
    }
    cairo_surface_mark_dirty(into);
    if (staging_ && !out.changed.empty()) {
        // One request per rectangle, server side: the pixmap takes the tiles.
        cairo_t* cr = cairo_create(picture_.get());
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, staging_.get(), 0, 0);
        // All rectangles share one path and one fill. A source offset of 0 works because this
        // staging image holds every picture row, so staging and picture coordinates agree.
        // Dividing a start that lies on a block is exact, and sizes round up.
        for (const TileRect& r : out.changed)
            cairo_rectangle(cr, static_cast<double>(r.x / reduce), static_cast<double>(r.y / reduce),
                            static_cast<double>(blocks(r.width, reduce)), static_cast<double>(blocks(r.height, reduce)));
        cairo_fill(cr);
        cairo_destroy(cr);
        // Cairo may have drawn into a memory copy of the pixmap: onto the
        // server with it before anything paints from the pixmap.
        cairo_surface_flush(picture_.get());
    }
    return out;
}

int ViewerPicture::staging_rows() const { return staging_ ? cairo_image_surface_get_height(staging_.get()) : 0; }

bool ViewerPicture::upload_in_bands(ViewerShared& shared, const std::vector<TileRect>& rects) {
    const auto k = static_cast<std::uint64_t>(reduce_);
    const auto rows = static_cast<std::uint64_t>(staging_rows());
    // Each rectangle cut into bands of whole blocks no taller than the staging copy.
    struct Band {
        TileRect canvas;         // its canvas pixels
        std::uint64_t top = 0;   // its first picture row
        std::uint64_t rows = 0;  // picture rows
    };
    std::vector<Band> bands;
    for (const TileRect& r : rects) {
        // Picture rows are cut into runs of at most `rows`. With 546 staging rows, a full 4320-row
        // rectangle at reduction 1 gives seven bands of 546 and one of 498.
        const std::uint64_t top = r.y / k, end = blocks(r.y + r.height, reduce_);
        for (std::uint64_t y = top; y < end; y += rows) {
            const std::uint64_t n = std::min(rows, end - y);
            const std::uint64_t cy = y * k, cy_end = std::min((y + n) * k, r.y + r.height);
            bands.push_back({{r.x, cy, r.width, cy_end - cy}, y, n});
        }
    }
    cairo_surface_t* staging = staging_.get();
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(staging));
    // Each pass copies as many consecutive bands as fit into the staging image, then draws them.
    // The canvas lock is held only while one batch is copied.
    for (std::size_t next = 0; next < bands.size();) {
        // The server has read the previous batch out of the staging copy.
        cairo_surface_flush(staging);
        unsigned char* data = cairo_image_surface_get_data(staging);
        const std::size_t first = next;
        std::vector<std::uint64_t> at;  // each band's first staging row
        {
            std::lock_guard lk(shared.canvas_mu);
            const FrameBuffer& c = shared.canvas;
            if (c.width != width_ || c.height != height_ || !usable(c)) return false;
            // No band is taller than `rows`, so the first band of a batch always fits and every
            // pass makes progress.
            for (std::uint64_t used = 0; next < bands.size() && used + bands[next].rows <= rows; ++next) {
                const Band& b = bands[next];
                copy_reduced(c, b.canvas, reduce_, data + used * stride, stride, b.top);
                at.push_back(used);
                used += b.rows;
            }
        }
        cairo_surface_mark_dirty(staging);
        cairo_t* cr = cairo_create(picture_.get());
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        for (std::size_t i = first; i < next; ++i) {
            const Band& b = bands[i];
            // The source is shifted per band so that staging row at[i - first] lands on picture
            // row b.top. This is why each band needs its own fill.
            cairo_set_source_surface(cr, staging, 0, static_cast<double>(b.top) - static_cast<double>(at[i - first]));
            cairo_rectangle(cr, static_cast<double>(b.canvas.x / k), static_cast<double>(b.top),
                            static_cast<double>(blocks(b.canvas.width, reduce_)), static_cast<double>(b.rows));
            cairo_fill(cr);
        }
        cairo_destroy(cr);
        cairo_surface_flush(picture_.get());
    }
    return true;
}

void ViewerPicture::paint(cairo_t* cr, const draw::Rect& frame) const {
    if (!picture_ || frame.width <= 0 || frame.height <= 0) return;
    // This is the scale from picture pixels to the frame: a 480-wide picture shown 960 wide gives
    // an sx of 2.
    const auto w = static_cast<double>(blocks(width_, reduce_)), h = static_cast<double>(blocks(height_, reduce_));
    const double sx = frame.width / w, sy = frame.height / h;
    cairo_save(cr);
    cairo_rectangle(cr, frame.x, frame.y, frame.width, frame.height);
    cairo_clip(cr);
    cairo_translate(cr, frame.x, frame.y);
    cairo_scale(cr, sx, sy);
    cairo_set_source_surface(cr, picture_.get(), 0, 0);
    cairo_pattern_t* pattern = cairo_get_source(cr);
    cairo_pattern_set_filter(pattern, filter_for(sx, sy));
    // Padding keeps the edges from fading into transparency.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_restore(cr);
}

}  // namespace viewwin
