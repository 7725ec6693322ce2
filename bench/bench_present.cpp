// Presenting a fully changed 1920×1080 frame in the viewer window: the
// window's own paint of a 1536×864 view in fit mode (background, the canvas
// scaled into its rectangle, the toolbar) against one direct TurboJPEG
// decompress of the same frame, measured in the same run.
// Aim: presentation <= 0.5 of a decode, so a 30 frames/s stream is not held
// back by the window.
//
// With an X display (DISPLAY set), the same paint is also timed into an X
// pixmap, as GTK's double buffer on X11 is, up to the X server's having
// drawn it.
#include <cairo.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec_encode.h"
#include "desktop_frame.h"
#include "mac/viewwin.h"

// Last: Xlib's macros (None, Status, …) would clash with the headers above.
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#undef Status

namespace {

double seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A window of a fixed size that is always shown and focused.
class BenchSurface final : public ViewerSurface {
public:
    draw::Size view_size() override { return {1536, 864}; }
    double backing_scale() override { return 1; }
    void set_title(std::string_view) override {}
    void redraw() override {}
    void set_cursor(std::string_view) override {}
    bool visible() override { return true; }
    bool key_window() override { return true; }
    void focus_view() override {}
    void close() override {}
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    constexpr std::uint64_t W = 1920, H = 1080;
    constexpr int VW = 1536, VH = 864;
    // Two different screens, alternated, so that every frame changes everything.
    const bench::Canvas screens[2] = {bench::desktop(W, H, 1), bench::desktop(W, H, 2)};

    codec::Compressor comp;
    Bytes jpegs[2];
    for (int s = 0; s < 2; ++s) {
        auto j = codec::encode_jpeg(comp, screens[s].pixels.data(), W * 4, TileRect{0, 0, W, H}, 70);
        if (!j) return std::fprintf(stderr, "encode failed: %s\n", j.error().c_str()), 1;
        jpegs[s] = std::move(*j);
    }

    auto shared = viewer::new_shared();
    {
        std::lock_guard lk(shared->canvas_mu);
        shared->canvas.width = W;
        shared->canvas.height = H;
        shared->canvas.pixels = screens[0].pixels;
    }
    auto [sender, receiver] = make_command_channel();
    viewwin::install(viewwin::make_record(shared, "s", "123456789", sender, std::make_unique<BenchSurface>()));

    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> view(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, VW, VH), cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(view.get()), cairo_destroy);

    tjhandle tj = tjInitDecompress();
    Bytes target(W * H * 4);
    double t_decode = 1e9, t_present = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const Bytes& jpeg = jpegs[i % 2];
        auto t = std::chrono::steady_clock::now();
        if (tjDecompress2(tj, const_cast<unsigned char*>(jpeg.data()), jpeg.size(), target.data(), int(W), int(W * 4),
                          int(H), TJPF_BGRX, 0) != 0)
            return std::fprintf(stderr, "direct decompress failed\n"), 1;
        t_decode = std::min(t_decode, seconds(t));

        // A new frame arrives (not timed), then the tick and the draw show it.
        {
            std::lock_guard lk(shared->canvas_mu);
            std::memcpy(shared->canvas.pixels.data(), screens[(i + 1) % 2].pixels.data(), W * H * 4);
            shared->frame_generation.fetch_add(1);
        }
        t = std::chrono::steady_clock::now();
        {
            auto cell = viewwin::window_cell().try_borrow_mut();
            if (!cell || !**cell) return std::fprintf(stderr, "no window record\n"), 1;
            viewwin::refresh(***cell);
            viewwin::paint(cr.get(), &***cell, VW, VH);
        }
        cairo_surface_flush(view.get());
        t_present = std::min(t_present, seconds(t));
    }
    tjDestroy(tj);

    // The same into an X pixmap, when there is a display.
    double t_x11 = -1;
    if (Display* d = XOpenDisplay(nullptr)) {
        const int screen = DefaultScreen(d);
        const Pixmap pixmap = XCreatePixmap(d, DefaultRootWindow(d), VW, VH, DefaultDepth(d, screen));
        std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> xs(
            cairo_xlib_surface_create(d, pixmap, DefaultVisual(d, screen), VW, VH), cairo_surface_destroy);
        std::unique_ptr<cairo_t, decltype(&cairo_destroy)> xcr(cairo_create(xs.get()), cairo_destroy);
        t_x11 = 1e9;
        for (int i = 0; i < rounds; ++i) {
            {
                std::lock_guard lk(shared->canvas_mu);
                std::memcpy(shared->canvas.pixels.data(), screens[i % 2].pixels.data(), W * H * 4);
                shared->frame_generation.fetch_add(1);
            }
            const auto t = std::chrono::steady_clock::now();
            {
                auto cell = viewwin::window_cell().try_borrow_mut();
                if (!cell || !**cell) return std::fprintf(stderr, "no window record\n"), 1;
                viewwin::refresh(***cell);
                viewwin::paint(xcr.get(), &***cell, VW, VH);
            }
            cairo_surface_flush(xs.get());
            XSync(d, False);
            t_x11 = std::min(t_x11, seconds(t));
        }
        xcr.reset();
        xs.reset();
        XFreePixmap(d, pixmap);
        XCloseDisplay(d);
    }

    std::printf("fully changed %llux%llu frame into a %dx%d view, fit mode:\n", static_cast<unsigned long long>(W),
                static_cast<unsigned long long>(H), VW, VH);
    std::printf("  direct decompress: %.2f ms\n", t_decode * 1e3);
    std::printf("  present (tick + paint): %.2f ms\n", t_present * 1e3);
    std::printf("  ratio present/decode time: %.2f (aim <= 0.5)\n", t_present / t_decode);
    if (t_x11 >= 0) {
        std::printf("  present into an X pixmap (tick + paint + the server's drawing): %.2f ms\n", t_x11 * 1e3);
        std::printf("  ratio X present/decode time: %.2f\n", t_x11 / t_decode);
    }
    viewwin::close();
    return 0;
}
