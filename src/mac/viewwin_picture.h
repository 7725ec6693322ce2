#pragma once
// The remote image where the viewer window paints it from. For a real window
// it is a pixmap on the X server, of the window's own kind, so that scaling
// it into the view is the server's work and only the tiles that changed ever
// travel there; elsewhere it is a picture in memory. A new frame takes the
// canvas lock only to copy its changed tiles out; painting never reads the
// canvas, so the engine never waits for the painter.
#include <cairo.h>

#include <cstdint>
#include <functional>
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
    Update update(ViewerShared& shared, int reduce, const PictureMaker& make);

    // Paints it into `frame` (view pixels), clipped there; nothing when empty.
    void paint(cairo_t* cr, const draw::Rect& frame) const;

    bool empty() const { return picture_ == nullptr; }
    int reduce() const { return reduce_; }

private:
    bool remake(std::uint64_t width, std::uint64_t height, int reduce, const PictureMaker& make);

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
// right and bottom edges cut short), rows `stride` bytes apart. `r` lies in
// the canvas and starts on a block.
void copy_reduced(const FrameBuffer& canvas, const TileRect& r, int reduce, unsigned char* to, std::size_t stride);

}  // namespace viewwin
