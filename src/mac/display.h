#pragma once
// The local display list: which monitors there are, in which order the viewer
// sees them, which one is the main display, and how a 0..65535 input
// coordinate becomes a point on one of them. Geometry is in root-window
// pixels (an X "point"), origin at the top left, y downwards.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "display_rect.h"

struct _XDisplay;

namespace capture {

inline constexpr std::size_t MAX_DISPLAYS = 16;

// One active display. The identifier names it for `capture::start`: the
// monitor's name atom, or 0 for the whole root window.
struct DisplayInfo {
    std::uint32_t id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool main = false;

    bool operator==(const DisplayInfo&) const = default;
    DisplayRect rect() const { return {x, y, width, height, main}; }
};

// A monitor as the display server reports it.
struct MonitorReport {
    std::uint32_t id = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool primary = false;
};

// What a display source answers: none when it cannot be asked at all.
class DisplaySource {
public:
    virtual ~DisplaySource() = default;
    virtual std::optional<std::vector<MonitorReport>> monitors() = 0;
};

// The X server: RandR 1.5 monitors, or the root window alone without them.
// With no connection given, each question opens one of its own.
class XDisplaySource final : public DisplaySource {
public:
    explicit XDisplaySource(_XDisplay* display = nullptr) : display_(display) {}
    std::optional<std::vector<MonitorReport>> monitors() override;

private:
    _XDisplay* display_;
};

// Nearest integer, halves away from zero, saturating at the 32-bit range
// (NaN gives 0).
std::int32_t round_bound(double v);

// The list in the source's order, at most 16, bounds rounded. The main
// display is the one flagged primary, else the one at (0, 0), else the first.
std::vector<DisplayInfo> displays(DisplaySource& source);
std::vector<DisplayInfo> displays();

// The main display's rectangle, asking the X server; none without displays.
std::optional<DisplayRect> main_display_rect();

// Stable sort by x, then y; the order and index space the viewer sees.
std::vector<DisplayRect> sorted_rects(const std::vector<DisplayInfo>& list);
std::vector<DisplayRect> display_rects(DisplaySource& source);
std::vector<DisplayRect> display_rects();

// The identifier of the first display whose rectangle equals `rect`.
std::optional<std::uint32_t> find_display_id(const std::vector<DisplayInfo>& list, const DisplayRect& rect);

struct InputPoint {
    double x = 0;
    double y = 0;
    bool operator==(const InputPoint&) const = default;
};

// 0 maps to the left (top) edge, 65535 to the last pixel inside.
InputPoint map_input(std::uint16_t nx, std::uint16_t ny, const DisplayRect& rect);

// Without a rectangle, onto the main display's bounds (each truncated toward
// zero); with no display at all, onto an empty rectangle at the origin.
InputPoint map_input(std::uint16_t nx, std::uint16_t ny, const std::optional<DisplayRect>& rect, DisplaySource& source);

}  // namespace capture
