// Presenting frames in the viewer window, a 1920×1080 remote screen in a
// 1536×864 view in fit mode, against a direct TurboJPEG decompress of a whole
// frame, measured in the same run:
// - a fully changed frame, the window's logic and paint on image surfaces;
//   aim: presentation <= 0.5 of a decode, so a 30 frames/s stream is not held
//   back by the window;
// - with an X display (DISPLAY set), as the window does it there: the
//   picture kept in a pixmap, the changed tiles uploaded and painted at once
//   into a stand-in for the window, timed up to the server having drawn them
//   (XSync); for a fully changed frame and for the tiles a 1024×608 panel
//   moving over the screen changes, beside the reference of a whole redraw
//   scaled from memory (what the window did before it kept its picture on
//   the server). Aim: the panel's present costs no more of that whole
//   redraw than its share of the frame's tiles.
#include <cairo.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "codec_encode.h"
#include "desktop_frame.h"
#include "mac/viewwin.h"

// Last: Xlib's macros (None, Status, …) would clash with the headers above.
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#undef Status

namespace {

constexpr std::uint64_t W = 1920, H = 1080;
constexpr int VW = 1536, VH = 864;

double seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using CairoPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// A window of a fixed size that is always shown and focused; with a target,
// it paints at once onto it as the real window does.
class BenchSurface final : public ViewerSurface {
public:
    explicit BenchSurface(cairo_t* target = nullptr, Display* display = nullptr)
        : target_(target), display_(display) {}
    draw::Size view_size() override { return {VW, VH}; }
    double backing_scale() override { return 1; }
    void set_title(std::string_view) override {}
    void redraw() override {}
    void set_cursor(std::string_view) override {}
    bool visible() override { return true; }
    bool key_window() override { return true; }
    void focus_view() override {}
    void close() override {}
    void paint_now(const std::vector<draw::Rect>& areas, const std::function<void(cairo_t*)>& paint) override {
        if (!target_) return;
        // One clip region of the overlapping areas, as the window makes.
        cairo_region_t* region = cairo_region_create();
        for (const draw::Rect& a : areas) {
            const cairo_rectangle_int_t r{int(a.x), int(a.y), int(a.width + 0.999), int(a.height + 0.999)};
            cairo_region_union_rectangle(region, &r);
        }
        cairo_save(target_);
        for (int i = 0; i < cairo_region_num_rectangles(region); ++i) {
            cairo_rectangle_int_t r;
            cairo_region_get_rectangle(region, i, &r);
            cairo_rectangle(target_, r.x, r.y, r.width, r.height);
        }
        cairo_region_destroy(region);
        cairo_clip(target_);
        paint(target_);
        cairo_restore(target_);
    }
    // On a display: a pixmap of the screen's visual, as the real window makes.
    image::Surface make_picture(int width, int height) override {
        if (!display_) return ViewerSurface::make_picture(width, height);
        const int screen = DefaultScreen(display_);
        pixmaps_.push_back(XCreatePixmap(display_, DefaultRootWindow(display_), static_cast<unsigned>(width),
                                         static_cast<unsigned>(height),
                                         static_cast<unsigned>(DefaultDepth(display_, screen))));
        return image::Surface(
            cairo_xlib_surface_create(display_, pixmaps_.back(), DefaultVisual(display_, screen), width, height));
    }
    ~BenchSurface() override {
        for (Pixmap p : pixmaps_) XFreePixmap(display_, p);
    }

private:
    cairo_t* target_;
    Display* display_;
    std::vector<Pixmap> pixmaps_;
};

// The canvas takes the other screen's pixels where the rectangles lie, as
// composing a frame of those tiles does.
void arrive(ViewerShared& v, const bench::Canvas& from, const std::vector<TileRect>& tiles) {
    std::lock_guard lk(v.canvas_mu);
    for (const TileRect& t : tiles) {
        for (std::uint64_t y = t.y; y < t.y + t.height; ++y)
            std::memcpy(v.canvas.pixels.data() + (y * W + t.x) * 4, from.pixels.data() + (y * W + t.x) * 4,
                        t.width * 4);
        v.canvas.changed.add(t);
    }
    v.frame_generation.fetch_add(1);
}

// The grid tiles that a 1024×608 panel at (448, 236) touches.
std::vector<TileRect> panel_tiles() {
    std::vector<TileRect> out;
    for (const TileRect& t : codec::tile_grid(W, H))
        if (t.x + t.width > 448 && t.x < 448 + 1024 && t.y + t.height > 236 && t.y < 236 + 608)
            out.push_back({t.x, t.y, t.width, t.height});
    return out;
}

// What the window did before: the whole canvas, wrapped in memory, scaled
// into the image rectangle with Cairo's good filter.
void whole_redraw_from_memory(cairo_t* cr, ViewerShared& v, const draw::Rect& f) {
    std::lock_guard lk(v.canvas_mu);
    SurfacePtr image(cairo_image_surface_create_for_data(v.canvas.pixels.data(), CAIRO_FORMAT_RGB24, int(W), int(H),
                                                         int(W * 4)),
                     cairo_surface_destroy);
    cairo_save(cr);
    cairo_rectangle(cr, f.x, f.y, f.width, f.height);
    cairo_clip(cr);
    cairo_translate(cr, f.x, f.y);
    cairo_scale(cr, f.width / double(W), f.height / double(H));
    cairo_set_source_surface(cr, image.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_finish(image.get());
}

// Best of `rounds`, each timing `step` after `before`.
double best(int rounds, const std::function<void(int)>& before, const std::function<void()>& step) {
    double t_best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        before(i);
        const auto t = std::chrono::steady_clock::now();
        step();
        t_best = std::min(t_best, seconds(t));
    }
    return t_best;
}

ViewerWindow& window() {
    auto cell = viewwin::window_cell().try_borrow_mut();
    if (!cell || !**cell) {
        std::fprintf(stderr, "no window record\n");
        std::exit(1);
    }
    return ***cell;  // the bench is the cell's only user
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    // Two different screens, alternated, so that every frame changes everything.
    const bench::Canvas screens[2] = {bench::desktop(W, H, 1), bench::desktop(W, H, 2)};
    const std::vector<TileRect> whole = {{0, 0, W, H}};
    const std::vector<TileRect> panel = panel_tiles();

    codec::Compressor comp;
    Bytes jpegs[2];
    for (int s = 0; s < 2; ++s) {
        auto j = codec::encode_jpeg(comp, screens[s].pixels.data(), W * 4, TileRect{0, 0, W, H}, 70);
        if (!j) return std::fprintf(stderr, "encode failed: %s\n", j.error().c_str()), 1;
        jpegs[s] = std::move(*j);
    }
    tjhandle tj = tjInitDecompress();
    Bytes target(W * H * 4);
    const double t_decode = best(
        rounds, [](int) {},
        [&, i = 0]() mutable {
            const Bytes& jpeg = jpegs[i++ % 2];
            if (tjDecompress2(tj, const_cast<unsigned char*>(jpeg.data()), jpeg.size(), target.data(), int(W),
                              int(W * 4), int(H), TJPF_BGRX, 0) != 0)
                std::exit(std::fprintf(stderr, "direct decompress failed\n"));
        });
    tjDestroy(tj);

    auto shared = viewer::new_shared();
    {
        std::lock_guard lk(shared->canvas_mu);
        shared->canvas.width = W;
        shared->canvas.height = H;
        shared->canvas.pixels = screens[0].pixels;
        shared->canvas.changed.reset_to(whole[0]);
        shared->frame_generation.fetch_add(1);
    }
    auto [sender, receiver] = make_command_channel();

    // In memory: the tick takes the frame, the view's draw paints it.
    SurfacePtr view(cairo_image_surface_create(CAIRO_FORMAT_RGB24, VW, VH), cairo_surface_destroy);
    CairoPtr cr(cairo_create(view.get()), cairo_destroy);
    viewwin::install(viewwin::make_record(shared, "s", "123456789", sender, std::make_unique<BenchSurface>()));
    viewwin::refresh(window());
    const double t_memory = best(
        rounds, [&](int i) { arrive(*shared, screens[(i + 1) % 2], whole); },
        [&] {
            viewwin::refresh(window());
            viewwin::paint(cr.get(), &window(), VW, VH);
            cairo_surface_flush(view.get());
        });

    std::printf("%llux%llu remote screen into a %dx%d view, fit mode:\n", static_cast<unsigned long long>(W),
                static_cast<unsigned long long>(H), VW, VH);
    std::printf("  direct decompress of a whole frame: %.2f ms\n", t_decode * 1e3);
    std::printf("  fully changed frame in memory (tick + paint): %.2f ms, ratio to decode %.2f (aim <= 0.5)\n",
                t_memory * 1e3, t_memory / t_decode);

    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        std::printf("  (no X display: DISPLAY unset, the server's path not measured)\n");
        viewwin::close();
        return 0;
    }
    {
        // A stand-in for the window: a pixmap of the view's size.
        const int screen = DefaultScreen(d);
        const Pixmap stand_in = XCreatePixmap(d, DefaultRootWindow(d), VW, VH, DefaultDepth(d, screen));
        SurfacePtr xs(cairo_xlib_surface_create(d, stand_in, DefaultVisual(d, screen), VW, VH), cairo_surface_destroy);
        CairoPtr xcr(cairo_create(xs.get()), cairo_destroy);
        viewwin::install(
            viewwin::make_record(shared, "s", "123456789", sender, std::make_unique<BenchSurface>(xcr.get(), d)));
        viewwin::refresh(window());
        viewwin::paint(xcr.get(), &window(), VW, VH);
        XSync(d, False);
        const auto present = [&] {
            viewwin::present(window());
            cairo_surface_flush(xs.get());
            XSync(d, False);
        };
        const double t_whole = best(rounds, [&](int i) { arrive(*shared, screens[i % 2], whole); }, present);
        const double t_panel = best(rounds, [&](int i) { arrive(*shared, screens[i % 2], panel); }, present);
        const draw::Rect frame = window().image_frame;
        const double t_before = best(
            rounds, [&](int i) { arrive(*shared, screens[i % 2], panel); },
            [&] {
                whole_redraw_from_memory(xcr.get(), *shared, frame);
                cairo_surface_flush(xs.get());
                XSync(d, False);
            });
        std::printf("  on the X server, up to its having drawn them (XSync):\n");
        std::printf("    fully changed frame: %.2f ms, ratio to decode %.2f\n", t_whole * 1e3, t_whole / t_decode);
        std::printf("    panel's %zu changed tiles: %.2f ms\n", panel.size(), t_panel * 1e3);
        std::printf("    reference, the whole canvas scaled from memory: %.2f ms\n", t_before * 1e3);
        const double share = double(panel.size()) / double(codec::tile_grid(W, H).size());
        std::printf("    ratio panel / whole redraw from memory: %.2f (aim <= %.2f, the panel's share of the tiles)\n",
                    t_panel / t_before, share);
        viewwin::close();
        xcr.reset();
        xs.reset();
        XFreePixmap(d, stand_in);
    }
    XCloseDisplay(d);
    return 0;
}
