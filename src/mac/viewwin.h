#pragma once
// The viewer window of a viewer session: its main-thread record, where the
// remote image sits in the view (fitted or at actual size, panned by the
// pointer), the title with its statistics, the notice, and the 44-point
// toolbar the view paints itself.
//
// The arithmetic and the decisions are plain functions over the record; the
// toolkit is reached only through `ViewerSurface`, which the GTK side
// implements (viewwin_gtk.cpp) and tests replace.
#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channels.h"
#include "clock.h"
#include "cursor_shape.h"
#include "mac/app.h"
#include "mac/appkit.h"
#include "mac/draw.h"
#include "mac/image.h"
#include "mac/viewwin_picture.h"
#include "viewer_shared.h"

// What the window's logic asks of the toolkit. Main thread only.
class ViewerSurface {
public:
    virtual ~ViewerSurface() = default;
    // The view's size in points (the window's content).
    virtual draw::Size view_size() = 0;
    // Device pixels per point.
    virtual double backing_scale() = 0;
    virtual void set_title(std::string_view title) = 0;
    virtual void redraw() = 0;
    // Only that part of the view; a new frame changes the image alone.
    virtual void redraw_area(const draw::Rect& area) {
        (void)area;
        redraw();
    }
    // Paints those parts of the view at once with `paint`, ahead of the
    // toolkit's own schedule and over what the view shows there; by default
    // they are only queued for the toolkit's redraw. They lie in the image,
    // where `paint` draws it alone.
    virtual void paint_now(const std::vector<draw::Rect>& areas, const std::function<void(cairo_t*)>& paint) {
        (void)paint;
        for (const draw::Rect& a : areas) redraw_area(a);
    }
    // A surface for the remote image, of the view's own kind so that
    // painting it into the view is cheap; in memory by default.
    virtual image::Surface make_picture(int width, int height) {
        return image::Surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    }
    // A standard cursor by its freedesktop name ("default", "text", ...).
    virtual void set_cursor(std::string_view name) = 0;
    // False once the user closed the window with its close button.
    virtual bool visible() = 0;
    // The window has the keyboard focus.
    virtual bool key_window() = 0;
    // Gives the view the keyboard focus.
    virtual void focus_view() = 0;
    // Closes and releases the window.
    virtual void close() = 0;
};

struct ViewerNotice {
    std::string text;
    Clock::time_point set{};  // when it takes the pill
    bool failure = false;
};

// How a toolbar item is drawn.
enum class ToolbarStyle : std::uint8_t { Plain = 0, Red = 1, Active = 2, Waiting = 3 };

// One button of the toolbar.
struct ToolbarItem {
    std::string label;
    double x = 0;  // view points
    double width = 0;
    std::uint8_t action = 0;  // 0..7
    std::uint8_t sub = 0;     // the monitor index of a monitor item
    ToolbarStyle style = ToolbarStyle::Plain;
    bool operator==(const ToolbarItem&) const = default;
};

namespace toolbar {
inline constexpr std::uint8_t kToggle = 0;
inline constexpr std::uint8_t kMonitor = 1;
inline constexpr std::uint8_t kFit = 2;
inline constexpr std::uint8_t kElevation = 3;
inline constexpr std::uint8_t kRecord = 4;
inline constexpr std::uint8_t kFiles = 5;
inline constexpr std::uint8_t kChat = 6;
inline constexpr std::uint8_t kEnd = 7;
inline constexpr std::uint8_t kPullTab = 8;
inline constexpr std::uint8_t kNone = 255;
inline constexpr double kHeight = 44;
// The items' row within the toolbar.
inline constexpr double kItemTop = 7;
inline constexpr double kItemHeight = 30;
// The tab of the hidden toolbar, centred at the top of the view.
inline constexpr double kPullTabWidth = 72;
inline constexpr double kPullTabHeight = 16;
// The items on the left: "Ocultar", then one per monitor.
inline constexpr double kToggleX = 96;
inline constexpr double kToggleWidth = 80;
inline constexpr double kMonitorX = 184;
inline constexpr double kMonitorPitch = 178;
inline constexpr double kMonitorWidth = 170;
// "Tamanho real" starts this far left of the view's right edge, the items
// right of it follow.
inline constexpr double kFitFromRight = 700;
// The status pill between the two groups: this far clear of both, as wide
// as its text with some padding but at least kPillWidth where there is room
// for it, and left out where less than kPillMinRoom is free.
inline constexpr double kPillGap = 8;
inline constexpr double kPillPadding = 24;
inline constexpr double kPillWidth = 190;
inline constexpr double kPillMinRoom = 150;
}  // namespace toolbar

// The viewer window; at most one exists, in viewwin::window_cell().
struct ViewerWindow {
    CommandSender commands;  // the viewer's input and toolbar messages
    std::string session;
    std::string peer_id;
    std::vector<std::uint16_t> held_keys;  // macOS key codes pressed in the view, not yet released
    std::optional<ViewerNotice> notice;
    // The newest notice that came while a failure held the pill; it takes
    // the pill when the failure's hold ends.
    std::optional<ViewerNotice> next_notice;
    CursorShape cursor;  // last remote shape taken from the shared record
    Clock::time_point last_title_refresh{};
    // The notice the title carried when it was last set.
    std::optional<std::string> titled_notice;
    std::unique_ptr<ViewerSurface> surface;  // the window and its view
    draw::Rect image_frame;                  // where the image is painted ("image layer")
    viewwin::ViewerPicture picture;          // what is painted there
    std::shared_ptr<ViewerShared> shared;
    std::uint64_t shown_generation = 0;
    std::uint64_t frame_width = 0;  // pixel size of the last frame put on the layer
    std::uint64_t frame_height = 0;
    double wheel_accumulator = 0;
    double mbps = 0;
    std::uint32_t fps = 0;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer;  // last position sent, 0..65535
    std::uint8_t pressed_action = toolbar::kNone;
    std::uint8_t pressed_sub = 0;
    bool fit = true;
    bool toolbar_shown = true;
    bool close_handled = false;
    // Bit (1 << button) for each button whose Down went to the host and whose
    // Up has not: only those are released from outside the image.
    std::uint8_t buttons_down = 0;
    // Set when a new frame generation was taken; the draw that first shows
    // it measures the display latency from here and clears it.
    std::optional<Clock::time_point> present_started;

    Clock::time_point now() const { return shared->clock->now(); }
};

namespace viewwin {

appkit::Cell<std::optional<ViewerWindow>>& window_cell();

// A record with the values of a window just opened.
ViewerWindow make_record(std::shared_ptr<ViewerShared> shared, std::string session, std::string peer_id,
                         CommandSender commands, std::unique_ptr<ViewerSurface> surface);
// Stores the record, closing a window that is open first.
void install(ViewerWindow record);

// Opens the GTK window (main thread only) and installs its record.
void open(std::shared_ptr<ViewerShared> shared, const std::string& session, const std::string& peer_id,
          CommandSender commands);
// Takes the record out of its cell, closes its window and drops it.
void close();
bool exists();

// ---- geometry ----

draw::Rect image_rect(const ViewerWindow& w);
// Places the image on its rectangle, resets the display latency and writes
// the displayed size into the shared record; asks for a redraw. The title
// follows at once where the new width moves the notice into or out of it.
void layout(ViewerWindow& w);

// Where changed canvas pixels show in the view: each rectangle scaled into
// the image and grown by the reach of the scaling filter, cut to the image
// and the view and kept off the toolbar. `now`: what the image alone paints
// (the surface's paint_now); `queued`: where the pull tab lies over the
// image, for the toolkit's redraw.
struct ViewAreas {
    std::vector<draw::Rect> now;
    std::vector<draw::Rect> queued;
};
ViewAreas view_areas(const ViewerWindow& w, const std::vector<TileRect>& changed);

// ---- notice and title ----

// A failure takes the pill at once and holds it for app::kNoticeShown; a
// plain notice that comes meanwhile waits for the hold's end, the newest one
// only.
void set_notice(ViewerWindow& w, std::string_view text, app::ViewerNoticeKind kind = app::ViewerNoticeKind::Plain);
// The notice on the pill while it is younger than 6 whole seconds there.
std::optional<std::string> current_notice(const ViewerWindow& w);
// The current notice where the pill cannot show it, for the title: no room
// for the pill at this width, the toolbar hidden, or the remote activity in
// the pill. None while the pill shows it.
std::optional<std::string> title_notice(const ViewerWindow& w);
// What the remote user is using (1 mouse, 2 keyboard, 3 both) as the title
// and the status pill say it; empty for 0.
std::string_view activity_text(std::uint8_t kind);

// ---- toolbar ----

std::vector<ToolbarItem> toolbar_items(const ViewerWindow& w, double view_width);
struct ToolbarHit {
    std::uint8_t action = toolbar::kNone;
    std::uint8_t sub = 0;
    bool operator==(const ToolbarHit&) const = default;
};
ToolbarHit toolbar_hit(const ViewerWindow& w, double x, double y);
// Where the status pill goes for a text that wide, among those items; none
// where the window is too narrow for it.
std::optional<draw::Rect> pill_rect(const std::vector<ToolbarItem>& items, double view_width, double text_width);
// The toolbar has room for the pill at that width.
bool pill_fits(const std::vector<ToolbarItem>& items, double view_width);

// ---- painting (the view's draw handler) ----

// Background, image and toolbar or pull tab into a view of the given size;
// only the background without a record. The image comes from the window's
// picture, never from the canvas; the first paint of a new frame writes the
// display latency.
void paint(cairo_t* cr, ViewerWindow* w, double view_width, double view_height);
// The image alone, into parts of the view that show nothing else (the
// surface's paint_now); notes the display latency as paint does.
void paint_image(cairo_t* cr, ViewerWindow& w);

// ---- the tick's part ----

// A new frame generation: its changed tiles into the picture, painted at
// once where they show, the displayed size and the remote cursor. Run when
// the engine wakes the window for a frame and by every tick. False when
// there was nothing new.
bool present(ViewerWindow& w);

// New frame, remote cursor, keys to release, title. True once, when it finds
// that the user closed the window (close_handled was not set before).
bool refresh(ViewerWindow& w);

// ---- the same on the window in its cell (what app::Ui calls) ----

// False when the window is busy or missing: the text is dropped.
bool set_notice(std::string_view text, app::ViewerNoticeKind kind = app::ViewerNoticeKind::Plain);
bool refresh();
std::optional<app::ViewerLink> link();
void toggle(app::ViewerToggle which);
void focus();

// ---- snapshot mode (GTK) ----

// The viewer window as a PNG; false when none is open or it is busy.
bool snapshot(const std::filesystem::path& path);
// A pointer move and a left click at the centre of the remote image, a key
// press and release of A, and of C with the Command (Super) modifier, handed
// to GTK's own event dispatch so that they take the path of real events.
void synthetic_input();

}  // namespace viewwin

namespace viewer {

// New statistics and window title.
void refresh_title(ViewerWindow& w);
// The title as refresh_title sets it, from the figures already taken.
std::string title_text(ViewerWindow& w);
// The title again, with the figures already taken, when the notice it
// carries is no longer the one it should.
void follow_notice(ViewerWindow& w);

}  // namespace viewer
