#pragma once
// The remote image where the viewer window paints it from. For a real window
// it is a pixmap on the X server, of the window's own kind, so that scaling
// it into the view is the server's work and only the tiles that changed ever
// travel there; elsewhere it is a picture in memory. A new frame takes the
// canvas lock only to copy its changed tiles out; painting never reads the
// canvas, so the engine never waits for the painter.
#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "frame_buffer.h"
#include "mac/draw.h"
#include "mac/image.h"

struct ViewerShared;

namespace viewwin {

// How far the picture is shrunk below the canvas for an image shown at
// `scale` (its displayed size over the canvas's): 1 down to half size, which
// a bilinear filter still shows without skipping pixels; below that, the
// power of two (at most 8) that brings the rest back to half size or more,
// each picture pixel the average of its block.
int reduction_for(double scale);

// The filter that scales picture pixels by (sx, sy): none at 1:1, bilinear
// otherwise.
cairo_filter_t filter_for(double sx, double sy);

// A surface of that many pixels for the picture to live in.
using PictureMaker = std::function<image::Surface(int width, int height)>;

class ViewerPicture {
public:
    // What the copy the X server reads from may take at most. A picture
    // larger than that (a whole 8K screen at its actual size) goes through
    // it in bands of rows, so that the window never holds a second copy of
    // such a screen beside the canvas.
    static constexpr std::size_t kStagingBytes = std::size_t{16} << 20;

    explicit ViewerPicture(std::size_t staging_bytes = kStagingBytes) : staging_bytes_(staging_bytes) {}

    enum class Outcome {
        updated,  // `changed` says where
        empty,    // no image in the canvas
        again,    // the canvas changed size meanwhile: try at the next frame or tick
    };
    struct Update {
        Outcome outcome = Outcome::empty;
        std::vector<TileRect> changed;  // canvas pixels, whole blocks of the reduction
    };

    // Brings the picture up to date with the canvas: the tiles that changed
    // since the last call, or all of it when it is new, of a new size or of
    // another reduction. A surface that cannot be made leaves it empty.
    // `laid_out`: the canvas size `reduce` was chosen for. The engine may
    // have composed a frame of another size since; a picture made for it at
    // that reduction could be many times the view (a whole 8K screen), so
    // that canvas is left for the next call.
    Update update(ViewerShared& shared, int reduce, const PictureMaker& make,
                  std::optional<std::pair<std::uint64_t, std::uint64_t>> laid_out = std::nullopt);

    // Paints it into `frame` (view pixels), clipped there; nothing when empty.
    void paint(cairo_t* cr, const draw::Rect& frame) const;

    bool empty() const { return picture_ == nullptr; }
    int reduce() const { return reduce_; }

    // Rows of the picture its staging copy holds at once: all of them unless
    // the picture is larger than the staging allowance; 0 without one.
    int staging_rows() const;

private:
    bool remake(std::uint64_t width, std::uint64_t height, int reduce, const PictureMaker& make);
    // Copies and sends `rects` (canvas pixels, on whole blocks) through a
    // staging copy that holds only some of the picture's rows, one batch of
    // bands at a time; false when the canvas changed size meanwhile.
    bool upload_in_bands(ViewerShared& shared, const std::vector<TileRect>& rects);

    std::size_t staging_bytes_;
    image::Surface picture_;
    // Where the X server copies from: shared memory where the server has it.
    // Null when the picture is in memory itself.
    image::Surface staging_;
    std::uint64_t width_ = 0;  // of the canvas it shows
    std::uint64_t height_ = 0;
    int reduce_ = 1;
};

// The canvas pixels of `r` into a picture of the canvas shrunk by `reduce`
// (each pixel the average of its reduce × reduce block, the blocks at the
// right and bottom edges cut short), rows `stride` bytes apart, `to` holding
// the picture from its row `first_row` on. `r` lies in the canvas and starts
// on a block.
void copy_reduced(const FrameBuffer& canvas, const TileRect& r, int reduce, unsigned char* to, std::size_t stride,
                  std::uint64_t first_row = 0);

}  // namespace viewwin
