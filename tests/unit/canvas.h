#pragma once
// An opaque image surface to paint on in tests, with pixel probes.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "mac/draw.h"
#include "mac/image.h"

namespace canvas_rig {

using draw::Color;

// An opaque image surface filled with a colour, and pixel probes on it.
class Canvas {
public:
    Canvas(int w, int h, Color background = 0xFFFFFF)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)), cr_(cairo_create(surface_.get()), cairo_destroy) {
        draw::set_color(cr_.get(), background);
        cairo_paint(cr_.get());
    }
    cairo_t* cr() const { return cr_.get(); }
    int width() const { return cairo_image_surface_get_width(surface_.get()); }
    int height() const { return cairo_image_surface_get_height(surface_.get()); }

    Color at(int x, int y) const {
        cairo_surface_flush(surface_.get());
        const unsigned char* row =
            cairo_image_surface_get_data(surface_.get()) + y * cairo_image_surface_get_stride(surface_.get());
        std::uint32_t v;
        std::memcpy(&v, row + 4 * x, 4);
        return v & 0xFFFFFF;
    }
    // Any channel below the middle: ink of dark text on a light background.
    bool ink(int x, int y) const {
        const Color c = at(x, y);
        return ((c >> 16) & 0xFF) < 128 || ((c >> 8) & 0xFF) < 128 || (c & 0xFF) < 128;
    }

    struct Box {
        int left, top, right, bottom;  // inclusive
    };
    // Grows the box (or starts it) to hold the pixel.
    static void extend(std::optional<Box>& box, int x, int y) {
        if (!box) box = Box{x, y, x, y};
        box->left = std::min(box->left, x);
        box->right = std::max(box->right, x);
        box->top = std::min(box->top, y);
        box->bottom = std::max(box->bottom, y);
    }
    // Bounding box of the ink inside the given columns, none without ink.
    std::optional<Box> ink_box(int x0 = 0, int x1 = -1) const {
        if (x1 < 0) x1 = width() - 1;
        std::optional<Box> box;
        for (int y = 0; y < height(); ++y)
            for (int x = x0; x <= x1; ++x) {
                if (ink(x, y)) extend(box, x, y);
            }
        return box;
    }

    // Bounding box of the pixels inside the box (inclusive) that differ from
    // `background` by more than the tolerance in a channel; none when all match.
    std::optional<Box> changed_box(Box area, Color background, int tolerance = 24) const;
    // The count of such pixels.
    int changed_count(Box area, Color background, int tolerance = 24) const;

    cairo_surface_t* surface() const { return surface_.get(); }

private:
    image::Surface surface_;
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr_;
};

inline int channel(Color c, int shift) { return static_cast<int>((c >> shift) & 0xFF); }

inline ::testing::AssertionResult near(Color got, Color want, int tolerance) {
    for (int shift : {16, 8, 0}) {
        if (std::abs(channel(got, shift) - channel(want, shift)) > tolerance) {
            return ::testing::AssertionFailure() << std::hex << "got 0x" << got << ", want 0x" << want;
        }
    }
    return ::testing::AssertionSuccess();
}

inline int brightness(Color c) { return channel(c, 16) + channel(c, 8) + channel(c, 0); }

inline bool differs(Color a, Color b, int tolerance) {
    for (int shift : {16, 8, 0})
        if (std::abs(channel(a, shift) - channel(b, shift)) > tolerance) return true;
    return false;
}

inline std::optional<Canvas::Box> Canvas::changed_box(Box area, Color background, int tolerance) const {
    std::optional<Box> box;
    for (int y = std::max(area.top, 0); y <= std::min(area.bottom, height() - 1); ++y)
        for (int x = std::max(area.left, 0); x <= std::min(area.right, width() - 1); ++x) {
            if (differs(at(x, y), background, tolerance)) extend(box, x, y);
        }
    return box;
}

inline int Canvas::changed_count(Box area, Color background, int tolerance) const {
    int n = 0;
    for (int y = std::max(area.top, 0); y <= std::min(area.bottom, height() - 1); ++y)
        for (int x = std::max(area.left, 0); x <= std::min(area.right, width() - 1); ++x)
            n += differs(at(x, y), background, tolerance) ? 1 : 0;
    return n;
}

}  // namespace canvas_rig
