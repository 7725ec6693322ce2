#pragma once
// Pictures and pixel images on Cairo: the program's own pictures (PNG bytes
// stored in the program, decoded once per thread), BGRA frames as image
// surfaces, PNG files, and window snapshots.
#include <cairo.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "bytes.h"
#include "draw.h"
#include "result.h"

namespace image {

struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
// Null means "no picture": drawing it draws nothing.
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;

// A PNG decoded into a surface; null when the bytes are no PNG.
Surface surface_from_png(ByteView bytes);

// The program's pictures, in the home window's order. Any of them may be null
// when its bytes are missing or do not decode.
struct Icons {
    std::array<Surface, 5> sidebar;  // one per sidebar entry, 28x28 (the third 28x30)
    Surface logo;                    // 100x98
    Surface header_wide;             // 431x141
    Surface header_second;           // 263x89
    Surface sidebar_foot;            // 165x115
    Surface maker_logo;              // 120x50
    Surface id_badge;                // 93x90
    Surface copy;                    // 33x30
    Surface connect_card;            // 30x30
    Surface id_box;                  // 26x23
    Surface password_box;            // 24x24
    Surface security;                // 44x48
    Surface row_menu;                // 20x26
    Surface security_left;           // 262x120
    Surface security_right;          // 194x112
};

// Decoded on the first call on each thread and kept for the thread's life.
const Icons& load_icons();

// The picture scaled into the rectangle, source over; nothing for null.
void draw_picture(cairo_t* cr, cairo_surface_t* picture, const draw::Rect& r);
inline void draw_picture(cairo_t* cr, const Surface& picture, const draw::Rect& r) {
    draw_picture(cr, picture.get(), r);
}

// A copy of w x h BGRA pixels (rows of w*4 bytes, the fourth byte ignored)
// into an opaque RGB24 surface. Null when w or h is 0, when fewer than
// w*4*h bytes are given, or when the size is beyond what Cairo can hold.
Surface cgimage_from_bgra(ByteView pixels, std::uint32_t w, std::uint32_t h);

// The surface as a PNG file, written atomically (temporary file, rename).
// Nothing happens for a null surface. Callers may ignore the result.
Status write_png(cairo_surface_t* surface, const std::filesystem::path& path);

// The window's content (its child widget) rendered with gtk_widget_draw at
// its allocated size (each side at least 1 pixel) and written as a PNG.
// Nothing happens for a window without content.
Status snapshot_window(GtkWidget* window, const std::filesystem::path& path);

}  // namespace image
