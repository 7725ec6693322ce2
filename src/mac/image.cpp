/*
 * Turns PNG bytes, raw pixel buffers and live windows into cairo image surfaces, paints them into
 * rectangles, and writes surfaces back out as PNG files. Pictures are looked up by name in an
 * optional build-time table through the weak `palvero_picture` reference, decoded by
 * `surface_from_png` through a bounded read cursor, and cached per thread by `load_icons`. A
 * picture that is missing or fails to decode becomes a null surface, and `draw_picture` quietly
 * skips null surfaces, so a gap in the assets leaves blank space rather than an error. Saving a
 * window goes through the same PNG path: `snapshot_window` renders the window's child into a
 * surface and hands it to `write_png`, which writes the file through `atomic_file`.
 */
#include "image.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "atomic_file.h"
#include "le.h"

// The PNG bytes of the program's pictures come from a table generated at build
// time (assets/). The reference is weak so that a build without the table
// still links and simply shows no pictures.
extern "C" bool palvero_picture(const char* name, const unsigned char** data, std::size_t* size)
    __attribute__((weak));

namespace image {

namespace {

struct CairoDestroy {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

struct ReadCursor {
    ByteView bytes;
    std::size_t pos = 0;
};

cairo_status_t read_bytes(void* closure, unsigned char* out, unsigned int length) {
    auto* cur = static_cast<ReadCursor*>(closure);
    // Reads are all or nothing: a short read is an error rather than a partial copy. `pos` only
    // grows by lengths already checked, so the subtraction cannot wrap.
    if (cur->bytes.size() - cur->pos < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, cur->bytes.data() + cur->pos, length);
    cur->pos += length;
    return CAIRO_STATUS_SUCCESS;
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    // Collects cairo's PNG output in a string and never reports a failure.
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

Surface embedded(const char* name) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    // A build without the table or without this name yields a null surface, which `draw_picture`
    // skips.
    if (palvero_picture == nullptr || !palvero_picture(name, &data, &size)) return nullptr;
    return surface_from_png(ByteView(data, size));
}

// Cairo's own limit on image sides.
constexpr std::uint32_t kMaxSide = 32767;

}  // namespace

Surface surface_from_png(ByteView bytes) {
    static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Input that does not start with the PNG signature is turned away before cairo reads it.
    if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0) {
        return nullptr;
    }
    ReadCursor cur{bytes};
    Surface s(cairo_image_surface_create_from_png_stream(read_bytes, &cur));
    // Any decoding failure gives null, so callers only ever see working surfaces or nothing.
    if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    return s;
}

const Icons& load_icons() {
    // Built once per thread on first use and kept for that thread's lifetime; every painter shares
    // these surfaces.
    thread_local const Icons icons = [] {
        Icons i;
        i.sidebar = {embedded("sidebar-home"), embedded("sidebar-recent"), embedded("sidebar-saved"),
                     embedded("sidebar-settings"), embedded("sidebar-help")};
        i.logo = embedded("logo");
        i.header_wide = embedded("header-wide");
        i.header_second = embedded("header-second");
        i.sidebar_foot = embedded("sidebar-foot");
        i.maker_logo = embedded("maker-logo");
        i.id_badge = embedded("id-badge");
        i.copy = embedded("copy");
        i.connect_card = embedded("connect-card");
        i.id_box = embedded("id-box");
        i.password_box = embedded("password-box");
        i.security = embedded("security");
        i.row_menu = embedded("row-menu");
        i.security_left = embedded("security-left");
        i.security_right = embedded("security-right");
        return i;
    }();
    return icons;
}

void draw_picture(cairo_t* cr, cairo_surface_t* picture, const draw::Rect& r) {
    // A null picture or an empty target draws nothing.
    if (picture == nullptr || r.width <= 0 || r.height <= 0) return;
    const int iw = cairo_image_surface_get_width(picture);
    const int ih = cairo_image_surface_get_height(picture);
    if (iw <= 0 || ih <= 0) return;
    cairo_save(cr);
    cairo_translate(cr, r.x, r.y);
    // Each side is scaled on its own, so the picture fills the rectangle without keeping its
    // aspect. Example: a 64×64 picture in a 22×22 box is scaled by 0.34375 both ways.
    cairo_scale(cr, r.width / iw, r.height / ih);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_pattern_t* pattern = cairo_get_source(cr);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);  // no fading at the edges when scaled
    cairo_new_path(cr);
    cairo_rectangle(cr, 0, 0, iw, ih);
    cairo_fill(cr);
    cairo_restore(cr);
}

Surface cgimage_from_bgra(ByteView pixels, std::uint32_t w, std::uint32_t h) {
    // The side limit also keeps the later casts to int in range.
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return nullptr;
    const std::size_t row = static_cast<std::size_t>(w) * 4;
    if (pixels.size() < row * h) return nullptr;
    Surface s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(w), static_cast<int>(h)));
    if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_surface_flush(s.get());
    unsigned char* dst = cairo_image_surface_get_data(s.get());
    // Cairo may pad each row, so rows are copied one by one at the surface's stride rather than in
    // one block.
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(s.get()));
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* src = pixels.data() + y * row;
        unsigned char* out = dst + y * stride;
        if constexpr (std::endian::native == std::endian::little) {
            // RGB24 is a native 0x00RRGGBB word: blue, green, red, pad in memory.
            std::memcpy(out, src, row);
        } else {
            for (std::uint32_t x = 0; x < w; ++x) {
                // Three bytes read little-endian (blue, green, red) make the 0x00RRGGBB word,
                // which is stored in native order; the fourth source byte is not used.
                const auto v = static_cast<std::uint32_t>(le::load(src + 4 * x, 3));
                std::memcpy(out + 4 * x, &v, 4);
            }
        }
    }
    // The pixels were written straight into the surface's memory, so cairo has to be told they
    // changed.
    cairo_surface_mark_dirty(s.get());
    return s;
}

Status write_png(cairo_surface_t* surface, const std::filesystem::path& path) {
    if (surface == nullptr) return {};
    std::string png;
    // The whole PNG is encoded in memory first, so a failed encode leaves any existing file
    // untouched.
    const cairo_status_t st = cairo_surface_write_to_png_stream(surface, append_bytes, &png);
    if (st != CAIRO_STATUS_SUCCESS) return fail(fmt::format("{}: {}", path.string(), cairo_status_to_string(st)));
    return atomic_file::write(path, png, 0644);
}

Status snapshot_window(GtkWidget* window, const std::filesystem::path& path) {
    if (window == nullptr || !GTK_IS_BIN(window)) return {};
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
    if (content == nullptr) return {};
    // A zero-sized child is clamped to 1×1, so a surface can still be made.
    const int w = std::max(gtk_widget_get_allocated_width(content), 1);
    const int h = std::max(gtk_widget_get_allocated_height(content), 1);
    Surface s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
    if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) {
        return fail(fmt::format("{}: {}", path.string(), cairo_status_to_string(cairo_surface_status(s.get()))));
    }
    {
        // GTK draws top-left first already: no flip is needed.
        std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(s.get()));
        gtk_widget_draw(content, cr.get());
    }
    cairo_surface_flush(s.get());
    return write_png(s.get(), path);
}

}  // namespace image
