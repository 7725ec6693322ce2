// The viewer window's record and what is worked out from it: where the
// remote image sits, the displayed size the host is told, the title with its
// statistics, the notice, the toolbar's items and hit test, and the tick's
// refresh.
#include "mac/viewwin.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "identity.h"
#include "mac/viewer.h"

namespace viewwin {

namespace {

// A notice shows for this long from the moment it takes the pill; current_notice drops it
// afterwards.
constexpr auto kNoticeLife = std::chrono::seconds(6);
// The tick recomputes the title and its statistics at most this often; notices and toggles also
// trigger refresh_title in between.
constexpr auto kTitleInterval = std::chrono::seconds(1);

// Width in the high 16 bits, height in the low, in device pixels.
std::uint32_t displayed_size(const ViewerWindow& w, const draw::Rect& r) {
    // Actual-size mode reports 0; only a fitted image tells the host its displayed size.
    if (!w.fit) return 0;
    const double s = w.surface->backing_scale();
    // Each side is truncated to whole device pixels and clamped to 16 bits, and NaN becomes 0.
    // Example: a scale of 2 and a rect of 800.4x450 give 1600 and 900.
    auto side = [s](double v) {
        const double t = std::trunc(s * v);
        return static_cast<std::uint32_t>(std::isnan(t) ? 0 : std::clamp(t, 0.0, 65535.0));
    };
    // For 1600x900 this packs to 1600 << 16 | 900.
    return side(r.width) << 16 | side(r.height);
}

// The remote size the image is laid out for: the current monitor when the
// host announced one, else the last frame, never 0.
std::pair<double, double> remote_size(const ViewerWindow& w) {
    // The index can be past the end of the list, for instance when no monitor was announced, so it
    // is checked before use.
    auto [index, list] = viewer::monitors(*w.shared);
    if (index < list.size() && list[index].width > 0 && list[index].height > 0)
        return {static_cast<double>(list[index].width), static_cast<double>(list[index].height)};
    // Floored at 1 so that image_rect never divides by zero before the first frame.
    return {static_cast<double>(std::max<std::uint64_t>(w.frame_width, 1)),
            static_cast<double>(std::max<std::uint64_t>(w.frame_height, 1))};
}

// Display pixels per canvas pixel of the image as laid out; 1 before a frame.
double image_scale(const ViewerWindow& w) {
    // Guards the divisions below before any frame has arrived.
    if (w.frame_width == 0 || w.frame_height == 0) return 1;
    // The smaller of the two axis ratios. Example: a 1920x1080 frame laid out at 960x540 gives
    // 0.5.
    return std::min(w.image_frame.width / static_cast<double>(w.frame_width),
                    w.image_frame.height / static_cast<double>(w.frame_height));
}

// The returned function holds a reference to the record, so it must not outlive it.
PictureMaker picture_maker(ViewerWindow& w) {
    return [&w](int width, int height) { return w.surface->make_picture(width, height); };
}

// Where the two overlap, if they do.
std::optional<draw::Rect> overlap(const draw::Rect& a, const draw::Rect& b) {
    const double x0 = std::max(a.x, b.x), x1 = std::min(a.x + a.width, b.x + b.width);
    const double y0 = std::max(a.y, b.y), y1 = std::min(a.y + a.height, b.y + b.height);
    // Edges that only touch (x0 == x1) count as no overlap.
    if (x0 >= x1 || y0 >= y1) return std::nullopt;
    return draw::Rect{x0, y0, x1 - x0, y1 - y0};
}

// The parts of `r` outside `hole`.
std::vector<draw::Rect> without(const draw::Rect& r, const draw::Rect& hole) {
    // Splits `r` into up to four pieces that do not overlap. Full-width bands go above and below
    // the cut, and strips only as tall as the cut go left and right of it. Example: r
    // {0,0,100,100} minus hole {40,0,20,10} gives {0,10,100,90}, {0,0,40,10} and {60,0,40,10}.
    const auto cut = overlap(r, hole);
    if (!cut) return {r};
    const double x0 = cut->x, x1 = cut->x + cut->width, y0 = cut->y, y1 = cut->y + cut->height;
    std::vector<draw::Rect> out;
    if (y0 > r.y) out.push_back({r.x, r.y, r.width, y0 - r.y});
    if (y1 < r.y + r.height) out.push_back({r.x, y1, r.width, r.y + r.height - y1});
    if (x0 > r.x) out.push_back({r.x, y0, x0 - r.x, y1 - y0});
    if (x1 < r.x + r.width) out.push_back({x1, y0, r.x + r.width - x1, y1 - y0});
    return out;
}

}  // namespace

// thread_local means each thread has its own cell; the window's record lives in the main thread's
// cell.
appkit::Cell<std::optional<ViewerWindow>>& window_cell() {
    thread_local appkit::Cell<std::optional<ViewerWindow>> cell;
    return cell;
}

ViewerWindow make_record(std::shared_ptr<ViewerShared> shared, std::string session, std::string peer_id,
                         CommandSender commands, std::unique_ptr<ViewerSurface> surface) {
    ViewerWindow w;
    w.commands = std::move(commands);
    w.session = std::move(session);
    w.peer_id = std::move(peer_id);
    w.surface = std::move(surface);
    w.shared = std::move(shared);
    // Starts the statistics interval at the opening, so the first title's fps and Mbps cover the
    // time since then.
    w.last_title_refresh = w.now();
    return w;
}

void install(ViewerWindow record) {
    // Closing first clears the old record's frame waker and closes its surface before the new
    // record takes the cell.
    close();
    // When the cell is already borrowed by a running handler, the new record is not stored and is
    // destroyed when this function returns, after the old window was closed.
    if (auto cell = window_cell().try_borrow_mut()) **cell = std::move(record);
}

void close() {
    std::optional<ViewerWindow> record;
    {
        // The borrow lives only inside this block, so the surface is closed after the cell is free
        // again.
        auto cell = window_cell().try_borrow_mut();
        // Nothing to do while a handler holds the cell or when no window is stored.
        if (!cell || !**cell) return;
        record = std::exchange(**cell, std::nullopt);
    }
    // Hands the shared record a null frame waker before the window goes away.
    if (record->shared) viewer::set_frame_waker(*record->shared, nullptr);
    // Out of the cell first: closing may deliver events that look for it.
    if (record->surface) record->surface->close();
}

bool exists() {
    // A failed borrow is read as "the window exists".
    auto cell = window_cell().try_borrow();
    // Only a handler working on the window holds it for writing.
    return !cell || (*cell)->has_value();
}

// ---- geometry ----

draw::Rect image_rect(const ViewerWindow& w) {
    const draw::Size view = w.surface->view_size();
    const double top = w.toolbar_shown ? toolbar::kHeight : 0;
    // At least 1, so a view shorter than the toolbar never yields a zero or negative division
    // below.
    const double room = std::max(view.height - top, 1.0);
    const auto [rw, rh] = remote_size(w);
    if (w.fit) {
        // The fitted scale never goes above 1, so the image is shrunk to fit but never enlarged.
        // Example: with a 1280x764 view, the toolbar shown (room 720) and a 1920x1080 remote, s =
        // 2/3, which gives 1280x720 at (0, 44).
        const double s = std::min({view.width / rw, room / rh, 1.0});
        const double iw = std::max(std::floor(rw * s), 1.0);
        const double ih = std::max(std::floor(rh * s), 1.0);
        return {std::floor((view.width - iw) * 0.5), top + std::floor((room - ih) * 0.5), iw, ih};
    }
    double px = 0, py = 0;
    // At actual size, the last pointer position sent pans the image, so moving the pointer toward
    // an edge brings that edge of the remote into view.
    if (w.pointer) {
        px = w.pointer->first / 65535.0;
        py = w.pointer->second / 65535.0;
    }
    // A remote wider than the view is shifted left by its pointer-weighted excess; a narrower one
    // is centred. Example: remote 1920, view 1280, pointer at the middle gives x = -320.
    const double x = view.width < rw ? std::floor(-(rw - view.width) * px) : std::floor((view.width - rw) * 0.5);
    const double y = room < rh ? std::floor(top - (rh - room) * py) : std::floor(top + (room - rh) * 0.5);
    return {x, y, rw, rh};
}

void layout(ViewerWindow& w) {
    w.image_frame = image_rect(w);
    // A new scale may want the picture shrunk otherwise: made again from
    // the whole canvas, which the redraw below then shows.
    if (!w.picture.empty() && w.picture.reduce() != reduction_for(image_scale(w)))
        (void)w.picture.update(*w.shared, reduction_for(image_scale(w)), picture_maker(w),
                               std::pair{w.frame_width, w.frame_height});
    // Clears the latency figure, since the next measurement starts with this new layout.
    w.shared->display_latency_us.store(0);
    w.shared->displayed_size.store(displayed_size(w, w.image_frame));
    // A new width can move the notice between the pill and the title, so the title follows it
    // here.
    viewer::follow_notice(w);
    w.surface->redraw();
}

ViewAreas view_areas(const ViewerWindow& w, const std::vector<TileRect>& changed) {
    // A bilinear filter reaches one picture pixel, at most one view pixel, further.
    constexpr double kReach = 2;
    const draw::Rect f = w.image_frame;
    const draw::Size view = w.surface->view_size();
    // Sizes in view points per canvas pixel along each axis, with the frame size floored at 1
    // against division by zero.
    const double sx = f.width / static_cast<double>(std::max<std::uint64_t>(w.frame_width, 1));
    const double sy = f.height / static_cast<double>(std::max<std::uint64_t>(w.frame_height, 1));
    // The visible part of the image: clipped to the view and kept below the toolbar when it is
    // shown.
    const double left = std::max(f.x, 0.0);
    const double top = std::max(f.y, w.toolbar_shown ? toolbar::kHeight : 0.0);
    const double right = std::min(f.x + f.width, view.width), bottom = std::min(f.y + f.height, view.height);
    // The same centred rectangle that toolbar_hit treats as the pull tab.
    const draw::Rect tab{(view.width - toolbar::kPullTabWidth) / 2, 0, toolbar::kPullTabWidth, toolbar::kPullTabHeight};
    ViewAreas out;
    for (const TileRect& r : changed) {
        if (r.width == 0 || r.height == 0) continue;
        // Example: with f.x = 0, sx = 0.5 and a tile at x 101 of width 10, x0 = floor(50.5) - 2 =
        // 48 and x1 = ceil(55.5) + 2 = 58.
        const double x0 = std::max(std::floor(f.x + static_cast<double>(r.x) * sx) - kReach, left);
        const double y0 = std::max(std::floor(f.y + static_cast<double>(r.y) * sy) - kReach, top);
        const double x1 = std::min(std::ceil(f.x + static_cast<double>(r.x + r.width) * sx) + kReach, right);
        const double y1 = std::min(std::ceil(f.y + static_cast<double>(r.y + r.height) * sy) + kReach, bottom);
        // Tiles that fall wholly outside the visible image are skipped.
        if (x1 <= x0 || y1 <= y0) continue;
        const draw::Rect area{x0, y0, x1 - x0, y1 - y0};
        // With the toolbar shown, the areas already lie below it and the pull tab is not drawn, so
        // all of them are painted at once.
        if (w.toolbar_shown) {
            out.now.push_back(area);
            continue;
        }
        // Under the pull tab the toolkit paints, so that the tab stays on top.
        if (auto under = overlap(area, tab)) out.queued.push_back(*under);
        const auto rest = without(area, tab);
        out.now.insert(out.now.end(), rest.begin(), rest.end());
    }
    return out;
}

// ---- notice ----

namespace {

bool failure_holds(const ViewerWindow& w) {
    // A failure notice holds the pill while it is younger than app::kNoticeShown.
    return w.notice && w.notice->failure && w.now() - w.notice->set < app::kNoticeShown;
}

}  // namespace

void set_notice(ViewerWindow& w, std::string_view text, app::ViewerNoticeKind kind) {
    const bool failure = kind == app::ViewerNoticeKind::Failure;
    // A plain notice that arrives during a failure's hold is scheduled for the hold's end and
    // replaces any notice already waiting.
    if (kind == app::ViewerNoticeKind::Plain && failure_holds(w)) {
        w.next_notice = ViewerNotice{std::string(text), w.notice->set + app::kNoticeShown};
    } else {
        // Any other case takes the pill now and drops the waiting notice.
        w.notice = ViewerNotice{std::string(text), w.now(), failure};
        w.next_notice.reset();
    }
    // Recomputes the title, which also restarts the statistics interval.
    viewer::refresh_title(w);
}

std::optional<std::string> current_notice(const ViewerWindow& w) {
    const Clock::time_point now = w.now();
    const ViewerNotice* shown = w.notice ? &*w.notice : nullptr;
    // The waiting notice replaces the current one once its start time has passed.
    if (w.next_notice && now >= w.next_notice->set) shown = &*w.next_notice;
    // The life counts from `set`; for a notice that waited, that is the end of the hold, not its
    // arrival.
    if (!shown || now - shown->set >= kNoticeLife) return std::nullopt;
    return shown->text;
}

std::optional<std::string> title_notice(const ViewerWindow& w) {
    auto notice = current_notice(w);
    if (!notice) return std::nullopt;
    const double W = w.surface->view_size().width;
    // The pill carries the notice only while the toolbar is shown, no remote activity occupies the
    // pill, and the pill fits at this width.
    const bool in_pill = w.toolbar_shown && activity_text(viewer::remote_activity(*w.shared)).empty() &&
                         pill_fits(toolbar_items(w, W), W);
    if (in_pill) return std::nullopt;
    return notice;
}

std::string_view activity_text(std::uint8_t kind) {
    switch (kind) {
        case 1: return "O cliente está usando o mouse";
        case 2: return "O cliente está usando o teclado";
        case 3: return "O cliente está usando o mouse e o teclado";
        default: return {};
    }
}

// ---- toolbar ----

std::vector<ToolbarItem> toolbar_items(const ViewerWindow& w, double view_width) {
    using namespace toolbar;
    std::vector<ToolbarItem> items;
    items.push_back({w.toolbar_shown ? "Ocultar" : "Fixar", kToggleX, kToggleWidth, kToggle, 0, ToolbarStyle::Plain});
    auto [index, monitors] = viewer::monitors(*w.shared);
    // Monitor buttons appear only with two or more monitors, capped at 256 because `sub` is a
    // byte. Example: index 1 sits at x = 184 + 178 = 362.
    if (monitors.size() >= 2) {
        for (std::size_t i = 0; i < monitors.size() && i <= 0xFF; ++i) {
            const std::string label = monitors[i].main ? fmt::format("Monitor {} (principal)", i + 1)
                                                       : fmt::format("Monitor {}", i + 1);
            items.push_back({label, kMonitorX + kMonitorPitch * static_cast<double>(i), kMonitorWidth, kMonitor,
                             static_cast<std::uint8_t>(i), i == index ? ToolbarStyle::Active : ToolbarStyle::Plain});
        }
    }
    const double W = view_width;
    // The right-hand group is placed from the view's width, so on a narrow view it can overlap the
    // left group or start at a negative x.
    items.push_back({w.fit ? "Tamanho real" : "Ajustar", W - kFitFromRight, 130, kFit, 0,
                     w.fit ? ToolbarStyle::Plain : ToolbarStyle::Active});
    switch (w.shared->elevation.load()) {
        case Elevation::Requested:
            items.push_back({"Aguardando...", W - 562, 110, kElevation, 0, ToolbarStyle::Waiting});
            break;
        case Elevation::Granted: items.push_back({"Admin ✓", W - 562, 110, kElevation, 0, ToolbarStyle::Active}); break;
        default: items.push_back({"Pedir admin", W - 562, 110, kElevation, 0, ToolbarStyle::Plain}); break;
    }
    items.push_back({"Gravar", W - 444, 100, kRecord, 0, ToolbarStyle::Plain});
    items.push_back({"Arquivos", W - 336, 110, kFiles, 0, ToolbarStyle::Plain});
    items.push_back({"Chat", W - 218, 90, kChat, 0, ToolbarStyle::Plain});
    items.push_back({"Encerrar", W - 120, 110, kEnd, 0, ToolbarStyle::Red});
    return items;
}

ToolbarHit toolbar_hit(const ViewerWindow& w, double x, double y) {
    const double W = w.surface->view_size().width;
    // With the toolbar hidden, only the pull tab at the top centre responds.
    if (!w.toolbar_shown) {
        if (y < toolbar::kPullTabHeight && (W - toolbar::kPullTabWidth) / 2 <= x && x < (W + toolbar::kPullTabWidth) / 2)
            return {toolbar::kPullTab, 0};
        return {};
    }
    // Points above or below the row of items hit nothing.
    if (y < toolbar::kItemTop || y >= toolbar::kItemTop + toolbar::kItemHeight) return {};
    // On a narrow window the right-hand items lie over the left-hand ones:
    // the click goes to the one painted last, which is the one on top.
    const auto items = toolbar_items(w, W);
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (it->x <= x && x < it->x + it->width) return {it->action, it->sub};
    return {};
}

namespace {

// The pill's left edge and the room right of it.
std::pair<double, double> pill_space(const std::vector<ToolbarItem>& items, double view_width) {
    using namespace toolbar;
    // The pill starts clear of the toggle and of every item that begins in the left half, which
    // covers the monitor buttons. Example: W 1600 with monitor 2 spanning 362..532 gives left 540
    // and room 1600 - 700 - 8 - 540 = 352.
    double left = kToggleX + kToggleWidth + kPillGap;
    for (const auto& item : items)
        if (item.x < view_width / 2) left = std::max(left, item.x + item.width + kPillGap);
    return {left, view_width - kFitFromRight - kPillGap - left};
}

}  // namespace

bool pill_fits(const std::vector<ToolbarItem>& items, double view_width) {
    return pill_space(items, view_width).second >= toolbar::kPillMinRoom;
}

std::optional<draw::Rect> pill_rect(const std::vector<ToolbarItem>& items, double view_width, double text_width) {
    using namespace toolbar;
    const auto [left, room] = pill_space(items, view_width);
    if (room < kPillMinRoom) return std::nullopt;
    // As wide as the text plus padding, and at least kPillWidth, but never wider than the room.
    // Example: with room 352, a text 100 wide gets 190 and a text 300 wide gets 324.
    const double width = std::min(std::max(std::min(room, kPillWidth), text_width + kPillPadding), room);
    return draw::Rect{left, kItemTop, width, kItemHeight};
}

// ---- the tick's part ----

bool present(ViewerWindow& w) {
    const std::uint64_t generation = w.shared->frame_generation.load();
    // The same generation as last shown means there is nothing new to do.
    if (generation == w.shown_generation) return false;
    const Clock::time_point t0 = w.now();
    std::uint64_t width = 0, height = 0;
    {
        // The canvas size is read under canvas_mu, the mutex that guards the shared canvas.
        std::lock_guard lk(w.shared->canvas_mu);
        width = w.shared->canvas.width;
        height = w.shared->canvas.height;
    }
    // A zero-sized canvas keeps the last layout.
    const bool resized = width != 0 && height != 0 && (width != w.frame_width || height != w.frame_height);
    if (resized) {
        w.frame_width = width;
        w.frame_height = height;
        layout(w);  // redraws the whole view
    }
    // For the size just laid out: a canvas that changed size meanwhile is
    // laid out and shown at the next wake or tick.
    const auto update = w.picture.update(*w.shared, reduction_for(image_scale(w)), picture_maker(w),
                                         std::pair{w.frame_width, w.frame_height});
    // The generation stays unmarked, so the next wake or tick tries this frame again.
    if (update.outcome == ViewerPicture::Outcome::again) return false;
    w.shown_generation = generation;
    // The generation counts as shown, but nothing is painted.
    if (update.outcome == ViewerPicture::Outcome::empty) return true;
    if (resized) {
        // The whole redraw that the layout asked for shows it, and measures.
        w.present_started = t0;
    } else if (const ViewAreas areas = view_areas(w, update.changed); !areas.now.empty() || !areas.queued.empty()) {
        // A frame of the same size repaints only where its tiles show, now.
        // One that changed nothing in view leaves the last latency standing.
        w.present_started = t0;
        // Areas under the pull tab are left to the toolkit's redraw so the tab stays painted over
        // the image; the rest is painted immediately.
        for (const draw::Rect& a : areas.queued) w.surface->redraw_area(a);
        w.surface->paint_now(areas.now, [&w](cairo_t* cr) { paint_image(cr, w); });
    }
    // Reports the displayed size again after this frame, from a freshly computed image rect.
    w.shared->displayed_size.store(displayed_size(w, image_rect(w)));
    if (auto shape = viewer::take_remote_cursor(*w.shared)) w.cursor = std::move(*shape);
    return true;
}

bool refresh(ViewerWindow& w) {
    if (!w.surface->visible()) {
        // A closed window is reported only once; later ticks return false.
        const bool first = !w.close_handled;
        w.close_handled = true;
        return first;
    }
    (void)present(w);
    // Keys held when the window loses the keyboard are released, because their key-up events would
    // never reach the view.
    if (!w.held_keys.empty() && !w.surface->key_window()) release_held_keys(w);
    if (w.now() - w.last_title_refresh >= kTitleInterval) viewer::refresh_title(w);
    return false;
}

// ---- on the window in its cell ----

bool set_notice(std::string_view text, app::ViewerNoticeKind kind) {
    // These cell-level forms do nothing and report false or none while a handler holds the cell or
    // no window exists.
    auto cell = window_cell().try_borrow_mut();
    if (!cell || !**cell) return false;
    set_notice(***cell, text, kind);
    return true;
}

bool refresh() {
    auto cell = window_cell().try_borrow_mut();
    if (!cell || !**cell) return false;
    return refresh(***cell);
}

std::optional<app::ViewerLink> link() {
    auto cell = window_cell().try_borrow();
    if (!cell || !**cell) return std::nullopt;
    return app::ViewerLink{(*cell)->value().shared, (*cell)->value().commands};
}

void toggle(app::ViewerToggle which) {
    auto cell = window_cell().try_borrow_mut();
    if (!cell || !**cell) return;
    ViewerWindow& w = ***cell;
    if (which == app::ViewerToggle::Toolbar)
        w.toolbar_shown = !w.toolbar_shown;
    else
        w.fit = !w.fit;
    // Either toggle changes where the image sits, so the layout is redone.
    layout(w);
}

void focus() {
    auto cell = window_cell().try_borrow();
    if (!cell || !**cell) return;
    const ViewerWindow& w = (*cell)->value();
    w.surface->focus_view();
    w.surface->redraw();
}

}  // namespace viewwin

namespace viewer {

namespace {

void set_title(ViewerWindow& w) {
    // Remembers which notice the title carries, so follow_notice can tell when it has gone stale.
    w.titled_notice = viewwin::title_notice(w);
    w.surface->set_title(title_text(w));
}

}  // namespace

void refresh_title(ViewerWindow& w) {
    const Clock::time_point now = w.now();
    // Seconds since the last refresh, floored at 1 ms; the negated test also catches NaN. Example:
    // 30 frames and 1,500,000 bytes over 1.5 s give 20 fps and 8.0 Mbps.
    double interval = std::chrono::duration<double>(now - w.last_title_refresh).count();
    if (!(interval >= 0.001)) interval = 0.001;
    w.last_title_refresh = now;
    const std::uint32_t frames = take_frames_received(*w.shared);
    const std::uint64_t bytes = take_received_bytes(*w.shared);
    const double fps = std::round(frames / interval);
    // Clamped so that the conversion to 32 bits stays in range.
    w.fps = static_cast<std::uint32_t>(std::min(fps, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
    w.mbps = static_cast<double>(bytes) * 8 / interval / 1'000'000;
    set_title(w);
    w.surface->redraw();
}

void follow_notice(ViewerWindow& w) {
    // Rebuilds the title from the figures already taken, without restarting the statistics
    // interval.
    if (viewwin::title_notice(w) != w.titled_notice) set_title(w);
}

std::string title_text(ViewerWindow& w) {
    ViewerShared& s = *w.shared;
    std::string t = fmt::format("Palvero Remote · {}", identity::format_id(w.peer_id));
    // Right after the ID, ahead of the figures: a title too long for its bar
    // loses its end, and the notice is what the user must read.
    if (auto notice = viewwin::title_notice(w)) t += fmt::format(" · {}", *notice);
    t += fmt::format(" · {} · {}", s.direct_link.load() ? "Direto" : "Relay", s.h264.load() ? "H.264" : "JPEG");
    // The size part is left out until the first frame has arrived.
    if (w.frame_width != 0) t += fmt::format(" · {}x{}", w.frame_width, w.frame_height);
    t += fmt::format(" · {} fps · {:.1f} Mbps · ping {} ms", w.fps, w.mbps, s.ping_ms.load());
    switch (s.elevation.load()) {
        case Elevation::Requested: t += " · aguardando UAC do cliente"; break;
        case Elevation::Granted: t += " · ADMIN"; break;
        default: break;
    }
    switch (remote_desktop_state(s)) {
        case 1: t += " · tela protegida no cliente"; break;
        case 2: t += " · janela de administrador no cliente"; break;
        default: break;
    }
    const std::string_view activity = viewwin::activity_text(remote_activity(s));
    if (!activity.empty()) t += fmt::format(" · {}", activity);
    return t;
}

}  // namespace viewer
