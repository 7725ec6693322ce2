/*
 * Lists the local monitors and maps input onto them. `ask_server` gets reports from RandR 1.5, or
 * else the root window's size as one display. `build_list` rounds them, caps them at 16 and marks
 * the main one. `displays` and `sorted_rects` build on it for callers and for the viewer's order.
 * `find_display_id` and `map_input` turn a viewer rectangle back into a capture identifier or a
 * screen point. Each call asks the source again; nothing is cached between calls.
 */
#include "display.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib's macro; ours is the result type

#include <algorithm>
#include <cmath>
#include <limits>

#include "pointer_map.h"
#include "xconn.h"

namespace capture {

namespace {

// The first 16 reports with their bounds rounded and the main display marked:
// the one flagged primary, else the one at (0, 0), else the first. Returns the
// main one's index (0 for an empty list).
std::size_t build_list(const std::vector<MonitorReport>& reports, std::vector<DisplayInfo>& list) {
    // Cleared first, so a reused vector holds only this answer.
    list.clear();
    std::optional<std::size_t> primary, origin;
    for (const auto& m : reports) {
        // Reports past the sixteenth are ignored, even a primary one.
        if (list.size() == MAX_DISPLAYS) break;
        list.push_back({m.id, round_bound(m.x), round_bound(m.y), round_bound(m.width), round_bound(m.height), false});
        if (m.primary && !primary) primary = list.size() - 1;
        // Tested on the rounded bounds, so a monitor reported at (0.4, -0.3) counts as the one at
        // the origin.
        if (list.back().x == 0 && list.back().y == 0 && !origin) origin = list.size() - 1;
    }
    // For example, with A at (1920, 0) and B at (0, 0), neither primary, main is 1 (B). With none
    // primary and none at the origin it is 0.
    const std::size_t main = primary.value_or(origin.value_or(0));
    // An empty list returns 0 with nothing marked, as the comment above says.
    if (!list.empty()) list[main].main = true;
    return main;
}

std::optional<std::vector<MonitorReport>> ask_server(Display* d) {
    const Window root = DefaultRootWindow(d);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // XRRGetMonitors needs RandR 1.5. A server reporting 1.4 or no RandR falls through to the root
    // window.
    if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int n = 0;
        // True asks for active monitors only.
        XRRMonitorInfo* info = XRRGetMonitors(d, root, True, &n);
        std::vector<MonitorReport> out;
        // A null answer leaves `out` empty. The name atom becomes the identifier that
        // `capture::start` takes.
        for (int i = 0; info && i < n; ++i) {
            out.push_back({static_cast<std::uint32_t>(info[i].name), static_cast<double>(info[i].x),
                           static_cast<double>(info[i].y), static_cast<double>(info[i].width),
                           static_cast<double>(info[i].height), info[i].primary != 0});
        }
        if (info) XRRFreeMonitors(info);
        // Zero monitors also falls back to the root window, so a reachable server always yields at
        // least one display.
        if (!out.empty()) return out;
    }
    // No monitors to be had: the root window is the one display.
    XWindowAttributes attrs{};
    // Without even the root window's size the source cannot be asked, which callers see as none.
    if (!XGetWindowAttributes(d, root, &attrs)) return std::nullopt;
    return std::vector<MonitorReport>{{0, 0, 0, static_cast<double>(attrs.width), static_cast<double>(attrs.height), true}};
}

}  // namespace

std::optional<std::vector<MonitorReport>> XDisplaySource::monitors() {
    // A borrowed connection is used as is; its errors are left to its owner.
    if (display_) return ask_server(display_);
    auto conn = xconn::Connection::open();
    if (!conn) return std::nullopt;
    auto out = ask_server(conn->get());
    // On a connection of its own, a lost link or any X error discards the whole answer rather than
    // trusting a partial one.
    if (conn->lost() || conn->take_error()) return std::nullopt;
    return out;
}

std::int32_t round_bound(double v) {
    if (std::isnan(v)) return 0;
    // For example, 2.5 gives 3, and -2.5 gives -3.
    const double r = std::round(v);  // halves away from zero
    // Infinities saturate here too: -inf gives INT32_MIN, +inf gives INT32_MAX.
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

std::vector<DisplayInfo> displays(DisplaySource& source) {
    std::vector<DisplayInfo> list;
    // A source that cannot be asked gives an empty list.
    if (auto reports = source.monitors()) build_list(*reports, list);
    return list;
}

std::vector<DisplayInfo> displays() {
    XDisplaySource source;
    return displays(source);
}

std::optional<DisplayRect> main_display_rect() {
    // Asks the X server anew on each call.
    for (const auto& d : displays())
        if (d.main) return d.rect();
    return std::nullopt;
}

std::vector<DisplayRect> sorted_rects(const std::vector<DisplayInfo>& list) {
    std::vector<DisplayRect> rects;
    rects.reserve(list.size());
    for (const auto& d : list) rects.push_back(d.rect());
    // Example: (1920, 0), (0, 1080), (0, 0) sorts to (0, 0), (0, 1080), (1920, 0). Stable, so
    // equal origins keep the source's order.
    std::stable_sort(rects.begin(), rects.end(),
                     [](const DisplayRect& a, const DisplayRect& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    return rects;
}

std::vector<DisplayRect> display_rects(DisplaySource& source) { return sorted_rects(displays(source)); }

std::vector<DisplayRect> display_rects() {
    XDisplaySource source;
    return display_rects(source);
}

std::optional<std::uint32_t> find_display_id(const std::vector<DisplayInfo>& list, const DisplayRect& rect) {
    for (const auto& d : list) {
        // The first match wins when two displays share a rectangle.
        if (d.rect() == rect) return d.id;
    }
    return std::nullopt;
}

InputPoint map_input(std::uint16_t nx, std::uint16_t ny, const DisplayRect& rect) {
    const input::DisplayPoint p = input::map_position({nx, ny}, rect);
    return {p.x, p.y};
}

InputPoint map_input(std::uint16_t nx, std::uint16_t ny, const std::optional<DisplayRect>& rect, DisplaySource& source) {
    if (rect) return map_input(nx, ny, *rect);
    DisplayRect main{};
    if (auto reports = source.monitors(); reports && !reports->empty()) {
        std::vector<DisplayInfo> list;
        // `build_list` keeps reports in order and stops at 16, so its main index, at most 15, is
        // also the index into `reports`.
        const auto& m = (*reports)[build_list(*reports, list)];
        // Truncates where `round_bound` rounds: 1919.6 gives 1919 here, not 1920. NaN gives 0, and
        // the clamp keeps the cast in range.
        const auto trunc = [](double v) {
            if (std::isnan(v)) return 0;
            return static_cast<std::int32_t>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
        };
        main = {trunc(m.x), trunc(m.y), trunc(m.width), trunc(m.height), true};
    }
    // With no reports, `main` stays a zero rectangle at the origin.
    return map_input(nx, ny, main);
}

}  // namespace capture
