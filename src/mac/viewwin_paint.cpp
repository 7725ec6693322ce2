// The viewer view's paint: the background, the remote image scaled into its
// rectangle straight from the shared canvas, and the toolbar with its status
// pill, or the pull tab of the hidden toolbar.
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>

#include "mac/draw.h"
#include "mac/viewwin.h"

namespace viewwin {

namespace {

using draw::Align;
using draw::Color;
using draw::Rect;

constexpr Color kBackground = 0x0B111C;
constexpr Color kBar = 0x111C32;
constexpr Color kBarEdge = 0x242E42;
constexpr Color kRed = 0xE11B2E;
constexpr Color kRedPressed = 0xB41222;
constexpr Color kItem = 0x27303F;
constexpr Color kItemPressed = 0x343E50;
constexpr Color kWhite = 0xFFFFFF;
constexpr Color kAmber = 0xF5A524;
constexpr Color kGreen = 0x3FB950;
constexpr Color kGrey = 0x8A909E;
constexpr Color kLight = 0xC6CBD6;
constexpr draw::Font kFont{15, draw::Weight::semibold};
constexpr double kPullTabHeight = 16;

struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

// The canvas (BGRX, which is Cairo's RGB24 on this byte order) wrapped
// without a copy and painted scaled into the image rectangle. The caller
// holds the canvas lock for as long as the wrapper lives.
void paint_image(cairo_t* cr, const FrameBuffer& canvas, const Rect& frame) {
    if (canvas.width == 0 || canvas.height == 0 || frame.width <= 0 || frame.height <= 0) return;
    if (canvas.width > static_cast<std::uint64_t>(std::numeric_limits<int>::max() / 4) ||
        canvas.height > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        return;
    const int w = static_cast<int>(canvas.width);
    const int h = static_cast<int>(canvas.height);
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, w);
    if (stride != w * 4 || canvas.pixels.size() / static_cast<std::size_t>(stride) < static_cast<std::size_t>(h))
        return;
    // Cairo only reads from a source surface.
    auto* data = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(canvas.pixels.data()));
    std::unique_ptr<cairo_surface_t, SurfaceDestroy> image(
        cairo_image_surface_create_for_data(data, CAIRO_FORMAT_RGB24, w, h, stride));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return;
    cairo_save(cr);
    cairo_rectangle(cr, frame.x, frame.y, frame.width, frame.height);
    cairo_clip(cr);
    cairo_translate(cr, frame.x, frame.y);
    cairo_scale(cr, frame.width / w, frame.height / h);
    cairo_set_source_surface(cr, image.get(), 0, 0);
    cairo_pattern_t* pattern = cairo_get_source(cr);
    // Good filtering averages the pixels a shrunk image leaves out; padding
    // keeps the edges from fading into transparency.
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_restore(cr);
    // Nothing may keep the wrapper past the lock: the engine writes the
    // pixels next.
    cairo_surface_finish(image.get());
}

bool pressed(const ViewerWindow& w, const ToolbarItem& item) {
    return item.action == w.pressed_action && (item.action != toolbar::kMonitor || item.sub == w.pressed_sub);
}

void paint_item(cairo_t* cr, const ViewerWindow& w, const ToolbarItem& item) {
    const Rect r{item.x, 7, item.width, 30};
    const bool down = pressed(w, item);
    switch (item.style) {
        case 1: draw::gradient_round_rect(cr, down ? kRedPressed : kRed, r); break;
        case 2: draw::fill_round_rect(cr, kRed, r, 9); break;
        default: draw::fill_round_rect(cr, down ? kItemPressed : kItem, r, 9); break;
    }
    draw::text_in_rect(cr, item.label, kFont, item.style == 3 ? kAmber : kWhite, Align::center, r);
}

void paint_pill(cairo_t* cr, ViewerWindow& w, const std::vector<ToolbarItem>& items, double W) {
    double left = 176 + 8;
    for (const auto& item : items)
        if (item.x < W / 2) left = std::max(left, item.x + item.width + 8);

    std::string text;
    Color colour = kLight;
    const std::string_view activity = activity_text(viewer::remote_activity(*w.shared));
    if (!activity.empty()) {
        text = activity;
        colour = kAmber;
    } else if (auto notice = current_notice(w)) {
        text = std::move(*notice);
    } else {
        return;
    }
    const double room = W - 700 - 8 - left;
    if (room < 150) return;
    const double width = std::min(std::max(std::min(room, 190.0), draw::text_width(text, kFont) + 24), room);
    const Rect r{left, 7, width, 30};
    draw::fill_round_rect(cr, kItem, r, 9);
    draw::stroke_round_rect(cr, colour, r, 9, 1);
    draw::text_in_rect(cr, text, kFont, colour, Align::center, r);
}

void paint_toolbar(cairo_t* cr, ViewerWindow& w, double W) {
    draw::fill_round_rect(cr, kBar, {0, 0, W, toolbar::kHeight}, 0);
    draw::fill_round_rect(cr, kBarEdge, {0, 43, W, 1}, 0);
    const bool direct = w.shared->direct_link.load() != 0;
    draw::text_in_rect(cr, direct ? "● Direto" : "● Relay", kFont, direct ? kGreen : kGrey, Align::left,
                       {10, 0, 78, toolbar::kHeight});
    const auto items = toolbar_items(w, W);
    for (const auto& item : items) paint_item(cr, w, item);
    paint_pill(cr, w, items, W);
}

void paint_pull_tab(cairo_t* cr, double W) {
    draw::fill_round_rect(cr, kBar, {(W - 72) / 2, 0, 72, kPullTabHeight}, 6);
    draw::line(cr, kLight, W / 2 - 10, 8, W / 2 + 10, 8, 1.5);
}

}  // namespace

void paint(cairo_t* cr, ViewerWindow* w, double view_width, double view_height) {
    draw::fill_round_rect(cr, kBackground, {0, 0, view_width, view_height}, 0);
    if (!w) return;
    {
        std::lock_guard lk(w->shared->canvas_mu);
        paint_image(cr, w->shared->canvas, w->image_frame);
    }
    // A new frame redraws the image alone: the toolbar's texts are laid out
    // only when the redrawn part reaches them.
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    if (w->toolbar_shown) {
        if (y1 < toolbar::kHeight) paint_toolbar(cr, *w, view_width);
    } else if (y1 < kPullTabHeight) {
        paint_pull_tab(cr, view_width);
    }
    // The first paint of a new frame tells the host how long showing it took.
    if (w->present_started) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(w->now() - *w->present_started).count();
        const auto most = static_cast<long long>(std::numeric_limits<std::uint32_t>::max());
        w->shared->display_latency_us.store(static_cast<std::uint32_t>(std::clamp<long long>(us, 0, most)));
        w->present_started.reset();
    }
}

}  // namespace viewwin
