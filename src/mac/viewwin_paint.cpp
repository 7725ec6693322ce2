// The viewer view's paint: the background, the remote image scaled into its
// rectangle from the window's picture, and the toolbar with its status pill,
// or the pull tab of the hidden toolbar.
#include <algorithm>
#include <chrono>
#include <limits>

#include "mac/draw.h"
#include "mac/viewwin.h"
#include "mac/viewwin_palette.h"

namespace viewwin {

namespace {

using draw::Align;
using draw::Color;
using draw::Rect;

using namespace palette;

// The labels and the pill share this font, and paint_pill measures the pill's text with it, so
// both must change together.
constexpr draw::Font kFont{15, draw::Weight::semibold};

// A monitor item must also match the pressed sub index, so pressing one monitor button does not
// light up every monitor button.
bool pressed(const ViewerWindow& w, const ToolbarItem& item) {
    return item.action == w.pressed_action && (item.action != toolbar::kMonitor || item.sub == w.pressed_sub);
}

// Red items get a gradient that darkens when pressed, Active items stay plain red even when
// pressed, and every other style uses the item colour. Only Waiting items draw their label in
// amber.
void paint_item(cairo_t* cr, const ViewerWindow& w, const ToolbarItem& item) {
    const Rect r{item.x, toolbar::kItemTop, item.width, toolbar::kItemHeight};
    const bool down = pressed(w, item);
    switch (item.style) {
        case ToolbarStyle::Red: draw::gradient_round_rect(cr, down ? kRedPressed : kRed, r); break;
        case ToolbarStyle::Active: draw::fill_round_rect(cr, kRed, r, 9); break;
        default: draw::fill_round_rect(cr, down ? kItemPressed : kItem, r, 9); break;
    }
    draw::text_in_rect(cr, item.label, kFont, item.style == ToolbarStyle::Waiting ? kAmber : kWhite, Align::center, r);
}

void paint_pill(cairo_t* cr, ViewerWindow& w, const std::vector<ToolbarItem>& items, double W) {
    std::string text;
    Color colour = kLight;
    // The host's activity wins over any notice and is drawn in amber; with neither, no pill is
    // drawn.
    const std::string_view activity = activity_text(viewer::remote_activity(*w.shared));
    if (!activity.empty()) {
        text = activity;
        colour = kAmber;
    } else if (auto notice = current_notice(w)) {
        text = std::move(*notice);
    } else {
        return;
    }
    const auto r = pill_rect(items, W, draw::text_width(text, kFont));
    // When pill_rect gives no rectangle, the pill is skipped.
    if (!r) return;
    draw::fill_round_rect(cr, kItem, *r, 9);
    draw::stroke_round_rect(cr, colour, *r, 9, 1);
    draw::text_in_rect(cr, text, kFont, colour, Align::center, *r);
}

void paint_toolbar(cairo_t* cr, ViewerWindow& w, double W) {
    draw::fill_round_rect(cr, kBar, {0, 0, W, toolbar::kHeight}, 0);
    draw::fill_round_rect(cr, kBarEdge, {0, toolbar::kHeight - 1, W, 1}, 0);
    // A link that is not direct is labelled as relay, in grey, in a fixed 78-wide slot at the
    // bar's left.
    const bool direct = w.shared->direct_link.load() != 0;
    draw::text_in_rect(cr, direct ? "● Direto" : "● Relay", kFont, direct ? kGreen : kGrey, Align::left,
                       {10, 0, 78, toolbar::kHeight});
    const auto items = toolbar_items(w, W);
    for (const auto& item : items) paint_item(cr, w, item);
    // The pill is drawn after the items, so it lies on top where the two meet.
    paint_pill(cr, w, items, W);
}

void paint_pull_tab(cairo_t* cr, double W) {
    draw::fill_round_rect(cr, kBar, {(W - toolbar::kPullTabWidth) / 2, 0, toolbar::kPullTabWidth, toolbar::kPullTabHeight}, 6);
    // A 20-wide grip line at y 8, centred like the tab.
    draw::line(cr, kLight, W / 2 - 10, 8, W / 2 + 10, 8, 1.5);
}

// The first paint of a new frame tells the host how long showing it took.
void note_display_latency(ViewerWindow& w) {
    // Without a start time this frame was already reported. The reset below makes later paints of
    // the same frame skip reporting.
    if (!w.present_started) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(w.now() - *w.present_started).count();
    // The clamp turns a negative span into 0 and caps long ones at the 32-bit maximum, so the
    // store never wraps.
    const auto most = static_cast<long long>(std::numeric_limits<std::uint32_t>::max());
    w.shared->display_latency_us.store(static_cast<std::uint32_t>(std::clamp<long long>(us, 0, most)));
    w.present_started.reset();
}

}  // namespace

void paint(cairo_t* cr, ViewerWindow* w, double view_width, double view_height) {
    // The background covers the whole view, so it shows around the image frame and when the record
    // is busy or gone.
    draw::fill_round_rect(cr, kBackground, {0, 0, view_width, view_height}, 0);
    if (!w) return;
    w->picture.paint(cr, w->image_frame);
    // A new frame redraws the image alone: the toolbar's texts are laid out
    // only when the redrawn part reaches them.
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    if (w->toolbar_shown) {
        // Because y1 is the top of the redrawn area, a repaint lying wholly below the toolbar
        // never lays out its texts.
        if (y1 < toolbar::kHeight) paint_toolbar(cr, *w, view_width);
    } else if (y1 < toolbar::kPullTabHeight) {
        paint_pull_tab(cr, view_width);
    }
    note_display_latency(*w);
}

// Only the image, with no background or toolbar, yet it still reports the latency of the frame.
void paint_image(cairo_t* cr, ViewerWindow& w) {
    w.picture.paint(cr, w.image_frame);
    note_display_latency(w);
}

}  // namespace viewwin
