// The viewer window on GTK: a resizable window whose one drawing area paints
// the remote image and the toolbar and turns the user's mouse, wheel and
// keys into the calls of viewer.h. Every handler borrows the window's record
// from its cell and drops its event when the record is busy or gone.
#include <gtk/gtk.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "identity.h"
#include "mac/appkit.h"
#include "mac/image.h"
#include "mac/viewer.h"
#include "mac/viewwin.h"

// Last: Xlib's macros (None, Status, …) would clash with the headers above.
#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#undef Status
#undef None

namespace viewwin {

namespace {

constexpr double kScreenShare = 0.8;
// One unit of a touchpad's smooth delta is one wheel notch in GDK; as
// precise points (factor 4) that is 30 of them, so a swipe scrolls the
// host as far as the same notches of a wheel would.
constexpr double kTouchpadPointsPerUnit = 30;

struct CursorUnref {
    void operator()(GdkCursor* c) const { g_object_unref(c); }
};

// The work area of the primary monitor, or of the first one when none is primary.
GdkRectangle work_area() {
    GdkRectangle area{0, 0, 1024, 768};
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return area;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

// GDK's buttons as the view's: left, right, middle and the two side buttons.
int view_button(guint gdk_button) {
    switch (gdk_button) {
        case 1:
            return 1;
        case 3:
            return 2;
        case 2:
            return 3;
        case 8:
            return 4;
        case 9:
            return 5;
        default:
            return 0;
    }
}

class GtkViewerSurface final : public ViewerSurface {
public:
    GtkViewerSurface(std::string_view title, int width, int height) {
        window_ = appkit::make_window(
            title, appkit::kTitled | appkit::kClosable | appkit::kMiniaturizable | appkit::kResizable, width, height);
        view_ = gtk_drawing_area_new();
        gtk_widget_set_can_focus(view_, TRUE);
        gtk_widget_add_events(view_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                         GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                         GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
        gtk_container_add(GTK_CONTAINER(window_), view_);
    }
    GtkViewerSurface(const GtkViewerSurface&) = delete;
    GtkViewerSurface& operator=(const GtkViewerSurface&) = delete;
    ~GtkViewerSurface() override { close(); }

    GtkWidget* window() const { return window_; }
    GtkWidget* view() const { return view_; }

    draw::Size view_size() override {
        if (!view_) return {};
        return {static_cast<double>(gtk_widget_get_allocated_width(view_)),
                static_cast<double>(gtk_widget_get_allocated_height(view_))};
    }
    double backing_scale() override { return view_ ? gtk_widget_get_scale_factor(view_) : 1.0; }
    void set_title(std::string_view title) override {
        if (window_) gtk_window_set_title(GTK_WINDOW(window_), appkit::nsstring(title).c_str());
    }
    void redraw() override {
        if (view_) gtk_widget_queue_draw(view_);
    }
    void redraw_area(const draw::Rect& a) override {
        if (!view_) return;
        const int x = static_cast<int>(std::floor(a.x)), y = static_cast<int>(std::floor(a.y));
        gtk_widget_queue_draw_area(view_, x, y, static_cast<int>(std::ceil(a.x + a.width)) - x,
                                   static_cast<int>(std::ceil(a.y + a.height)) - y);
    }
    void paint_now(const std::vector<draw::Rect>& areas, const std::function<void(cairo_t*)>& paint) override {
        GdkWindow* top = window_ ? gtk_widget_get_window(window_) : nullptr;
        if (!view_ || !gtk_widget_is_drawable(view_) || !top || !GDK_IS_X11_WINDOW(top) || areas.empty()) {
            ViewerSurface::paint_now(areas, paint);
            return;
        }
        // Straight onto the window, without GTK's buffer or the next frame
        // of its clock: only the image goes there, opaque, so nothing shows
        // half drawn.
        cairo_surface_t* on = window_surface(top);
        if (on == nullptr) {
            ViewerSurface::paint_now(areas, paint);
            return;
        }
        int dx = 0, dy = 0;
        gtk_widget_translate_coordinates(view_, window_, 0, 0, &dx, &dy);
        // The areas overlap by the filter's reach: one region paints each
        // pixel once.
        cairo_region_t* region = cairo_region_create();
        for (const draw::Rect& a : areas) {
            const int x = static_cast<int>(std::floor(a.x)), y = static_cast<int>(std::floor(a.y));
            const cairo_rectangle_int_t r{x + dx, y + dy, static_cast<int>(std::ceil(a.x + a.width)) - x,
                                          static_cast<int>(std::ceil(a.y + a.height)) - y};
            cairo_region_union_rectangle(region, &r);
        }
        cairo_t* cr = cairo_create(on);
        gdk_cairo_region(cr, region);
        cairo_region_destroy(region);
        cairo_clip(cr);
        cairo_translate(cr, dx, dy);
        paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(on);
        gdk_display_flush(gdk_window_get_display(top));
    }
    image::Surface make_picture(int width, int height) override {
        // The toplevel's: asking the view's own window for its X id would
        // make it a native child, which a paint of the toplevel never reaches.
        GdkWindow* where = window_ ? gtk_widget_get_window(window_) : nullptr;
        if (!where || !GDK_IS_X11_WINDOW(where)) return ViewerSurface::make_picture(width, height);
        // A pixmap of the window's own visual, whatever its scale: its
        // pixels are the remote screen's.
        GdkDisplay* display = gdk_window_get_display(where);
        Display* d = GDK_WINDOW_XDISPLAY(where);
        GdkVisual* visual = gdk_window_get_visual(where);
        // A server short of memory refuses it: the picture stays in memory then.
        gdk_x11_display_error_trap_push(display);
        const Pixmap pixmap = XCreatePixmap(d, GDK_WINDOW_XID(where), static_cast<unsigned>(width),
                                            static_cast<unsigned>(height),
                                            static_cast<unsigned>(gdk_visual_get_depth(visual)));
        if (gdk_x11_display_error_trap_pop(display) != 0) return ViewerSurface::make_picture(width, height);
        image::Surface made(cairo_xlib_surface_create(d, pixmap, gdk_x11_visual_get_xvisual(visual), width, height));
        struct Owned {
            Display* display;
            Pixmap pixmap;
        };
        static cairo_user_data_key_t owned_key;
        auto owned = std::make_unique<Owned>(Owned{d, pixmap});
        const auto release = [](void* p) {
            const std::unique_ptr<Owned> o(static_cast<Owned*>(p));
            XFreePixmap(o->display, o->pixmap);
        };
        if (cairo_surface_set_user_data(made.get(), &owned_key, owned.get(), release) == CAIRO_STATUS_SUCCESS)
            (void)owned.release();  // the surface frees the pixmap when it goes
        else
            XFreePixmap(d, pixmap);
        return made;
    }
    void set_cursor(std::string_view name) override {
        if (!view_ || name == shown_cursor_) return;
        GdkWindow* where = gtk_widget_get_window(view_);
        if (!where) return;
        shown_cursor_ = std::string(name);
        gdk_window_set_cursor(where, cursor(gtk_widget_get_display(view_), shown_cursor_));
    }
    bool visible() override { return window_ && gtk_widget_get_visible(window_); }
    bool key_window() override {
        const bool lost = std::exchange(focus_lost_, false);
        return window_ && !lost && gtk_window_is_active(GTK_WINDOW(window_));
    }
    void focus_view() override {
        if (view_) gtk_widget_grab_focus(view_);
    }
    void close() override {
        if (!window_) return;
        on_window_.reset();  // before its window goes
        view_ = nullptr;
        gtk_widget_destroy(std::exchange(window_, nullptr));
    }

    // The window lost the keyboard while its record was busy: the next tick
    // must see it even when the focus came back before it ran.
    void note_focus_lost() { focus_lost_ = true; }

    void show() {
        const GdkRectangle area = work_area();
        int width = 0, height = 0;
        gtk_window_get_default_size(GTK_WINDOW(window_), &width, &height);
        gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        gtk_widget_show_all(window_);
        gtk_widget_grab_focus(view_);
        gtk_window_present(GTK_WINDOW(window_));
    }

private:
    // A Cairo surface on the toplevel's X window, made again when its size changed.
    cairo_surface_t* window_surface(GdkWindow* top) {
        const int scale = gdk_window_get_scale_factor(top);
        const int w = gdk_window_get_width(top) * scale, h = gdk_window_get_height(top) * scale;
        if (!on_window_ || w != on_window_size_.first || h != on_window_size_.second) {
            on_window_.reset(cairo_xlib_surface_create(GDK_WINDOW_XDISPLAY(top), GDK_WINDOW_XID(top),
                                                       gdk_x11_visual_get_xvisual(gdk_window_get_visual(top)), w, h));
            on_window_size_ = {w, h};
            if (cairo_surface_status(on_window_.get()) != CAIRO_STATUS_SUCCESS) {
                on_window_.reset();
                return nullptr;
            }
            cairo_surface_set_device_scale(on_window_.get(), scale, scale);
        }
        return on_window_.get();
    }

    GdkCursor* cursor(GdkDisplay* display, const std::string& name) {
        auto it = cursors_.find(name);
        if (it == cursors_.end()) {
            std::unique_ptr<GdkCursor, CursorUnref> made(gdk_cursor_new_from_name(display, name.c_str()));
            // A theme without that shape: the default arrow (null) instead.
            it = cursors_.emplace(name, std::move(made)).first;
        }
        return it->second.get();
    }

    GtkWidget* window_ = nullptr;
    GtkWidget* view_ = nullptr;
    std::map<std::string, std::unique_ptr<GdkCursor, CursorUnref>> cursors_;
    std::string shown_cursor_;
    bool focus_lost_ = false;
    image::Surface on_window_;
    std::pair<int, int> on_window_size_{0, 0};
};

// The record, when it exists and nobody else holds it.
template <class F>
void with_record(F&& f) {
    auto cell = window_cell().try_borrow_mut();
    if (!cell || !**cell) return;
    f(***cell);
}

gboolean on_draw(GtkWidget* view, cairo_t* cr, gpointer) {
    const double w = gtk_widget_get_allocated_width(view), h = gtk_widget_get_allocated_height(view);
    auto cell = window_cell().try_borrow_mut();
    ViewerWindow* record = cell && **cell ? &***cell : nullptr;
    paint(cr, record, w, h);
    return TRUE;
}

// At most one wake-up waits in the main loop; a frame composed while it
// runs asks for the next.
std::atomic<bool> frame_wake_pending{false};

gboolean frame_arrived(gpointer) {
    frame_wake_pending = false;
    with_record([](ViewerWindow& w) { (void)present(w); });
    return G_SOURCE_REMOVE;
}

// On the engine's thread.
void wake_for_frame() {
    if (!frame_wake_pending.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT, frame_arrived, nullptr, nullptr);
}

void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer) {
    with_record([](ViewerWindow& w) { layout(w); });
}

gboolean on_button(GtkWidget* view, GdkEventButton* e, gpointer) {
    // A double click is two presses already; GDK's extra events would be a third.
    if (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE) return TRUE;
    const int button = view_button(e->button);
    if (button == 0) return TRUE;
    if (e->type == GDK_BUTTON_PRESS) gtk_widget_grab_focus(view);
    with_record([&](ViewerWindow& w) { mouse_button(w, e->x, e->y, button, e->type == GDK_BUTTON_PRESS); });
    return TRUE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer) {
    with_record([&](ViewerWindow& w) { pointer_moved(w, e->x, e->y); });
    return TRUE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer) {
    // Positive dy scrolls up (away from the user), positive dx scrolls left.
    double dx = 0, dy = 0;
    bool precise = false;
    switch (e->direction) {
        case GDK_SCROLL_UP:
            dy = 1;
            break;
        case GDK_SCROLL_DOWN:
            dy = -1;
            break;
        case GDK_SCROLL_LEFT:
            dx = 1;
            break;
        case GDK_SCROLL_RIGHT:
            dx = -1;
            break;
        case GDK_SCROLL_SMOOTH: {
            // GDK's smooth deltas grow downwards and to the right.
            double gx = 0, gy = 0;
            gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(e), &gx, &gy);
            GdkDevice* source = gdk_event_get_source_device(reinterpret_cast<GdkEvent*>(e));
            precise = source && gdk_device_get_source(source) == GDK_SOURCE_TOUCHPAD;
            const double unit = precise ? kTouchpadPointsPerUnit : 1;
            dx = -gx * unit;
            dy = -gy * unit;
            break;
        }
    }
    if (dx == 0 && dy == 0) return TRUE;
    with_record([&](ViewerWindow& w) { wheel(w, e->x, e->y, dx, dy, precise); });
    return TRUE;
}

// On the window, ahead of its own key handling: while the view has the focus
// every key is the remote computer's, the program's shortcuts included.
gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer view) {
    if (!gtk_widget_is_focus(GTK_WIDGET(view))) return FALSE;
    const auto code = viewer::mac_key_from_x(e->hardware_keycode);
    if (!code) return TRUE;
    const bool down = e->type == GDK_KEY_PRESS;
    with_record([&](ViewerWindow& w) {
        if (*code == viewer::kCapsLock) {
            // X toggles the lock on the press; its release changes nothing.
            if (down) modifier_changed(w, *code, true);
        } else if (viewer::is_modifier(*code)) {
            modifier_changed(w, *code, down);
        } else {
            key(w, *code, down);
        }
    });
    return TRUE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer surface) {
    // The tick's own rule, at once: keys held here are let go on the host.
    bool done = false;
    with_record([&](ViewerWindow& w) {
        release_held_keys(w);
        done = true;
    });
    if (!done) static_cast<GtkViewerSurface*>(surface)->note_focus_lost();
    return FALSE;
}

struct EventFree {
    void operator()(GdkEvent* e) const { gdk_event_free(e); }
};
using Event = std::unique_ptr<GdkEvent, EventFree>;

// An event of the given type on a window, from the display's own device,
// handed to GTK's dispatch as the X server's events are.
Event make_event(GdkEventType type, GdkWindow* window, GdkDevice* device) {
    Event e(gdk_event_new(type));
    e->any.window = GDK_WINDOW(g_object_ref(window));
    e->any.send_event = TRUE;
    gdk_event_set_device(e.get(), device);
    return e;
}

Event key_event(GdkEventType type, GdkWindow* window, GdkDevice* keyboard, guint keyval, GdkModifierType state) {
    Event e = make_event(type, window, keyboard);
    e->key.time = GDK_CURRENT_TIME;
    e->key.keyval = keyval;
    e->key.state = state;
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(window)), keyval, &keys,
                                          &n) &&
        n > 0)
        e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    return e;
}

}  // namespace

bool snapshot(const std::filesystem::path& path) {
    GtkWidget* window = nullptr;
    with_record([&](ViewerWindow& w) {
        if (auto* s = dynamic_cast<GtkViewerSurface*>(w.surface.get())) window = s->window();
    });
    // Drawn after the record is free again: the view paints from it.
    if (window == nullptr) return false;
    (void)image::snapshot_window(window, path);
    return true;
}

void synthetic_input() {
    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
    draw::Rect image;
    with_record([&](ViewerWindow& w) {
        auto* s = dynamic_cast<GtkViewerSurface*>(w.surface.get());
        if (!s || !s->window() || !s->view()) return;
        window = s->window();
        view = s->view();
        image = image_rect(w);
    });
    if (window == nullptr) return;
    GdkWindow* view_window = gtk_widget_get_window(view);
    GdkWindow* top = gtk_widget_get_window(window);
    if (view_window == nullptr || top == nullptr) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
    GdkDevice* pointer = gdk_seat_get_pointer(seat);
    GdkDevice* keyboard = gdk_seat_get_keyboard(seat);
    const double x = image.x + image.width * 0.5, y = image.y + image.height * 0.5;

    Event move = make_event(GDK_MOTION_NOTIFY, view_window, pointer);
    move->motion.time = GDK_CURRENT_TIME;
    move->motion.x = x;
    move->motion.y = y;
    gtk_main_do_event(move.get());
    for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        Event click = make_event(type, view_window, pointer);
        click->button.time = GDK_CURRENT_TIME;
        click->button.x = x;
        click->button.y = y;
        click->button.button = 1;
        gtk_main_do_event(click.get());
    }
    gtk_main_do_event(key_event(GDK_KEY_PRESS, top, keyboard, GDK_KEY_a, GdkModifierType(0)).get());
    gtk_main_do_event(key_event(GDK_KEY_RELEASE, top, keyboard, GDK_KEY_a, GdkModifierType(0)).get());
    // Command-C: its release is what the other platform's key equivalent sends too.
    const auto command = GdkModifierType(GDK_SUPER_MASK | GDK_MOD4_MASK);
    gtk_main_do_event(key_event(GDK_KEY_PRESS, top, keyboard, GDK_KEY_c, command).get());
    gtk_main_do_event(key_event(GDK_KEY_RELEASE, top, keyboard, GDK_KEY_c, command).get());
}

void open(std::shared_ptr<ViewerShared> shared, const std::string& session, const std::string& peer_id,
          CommandSender commands) {
    const GdkRectangle area = work_area();
    const int width = std::max(1, static_cast<int>(std::floor(area.width * kScreenShare)));
    const int height = std::max(1, static_cast<int>(std::floor(area.height * kScreenShare)));
    auto surface = std::make_unique<GtkViewerSurface>(
        fmt::format("Palvero Remote · {}", identity::format_id(peer_id)), width, height);
    GtkViewerSurface* s = surface.get();
    GtkWidget* view = s->view();
    g_signal_connect(view, "draw", G_CALLBACK(on_draw), nullptr);
    g_signal_connect_after(view, "size-allocate", G_CALLBACK(on_size_allocate), nullptr);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), nullptr);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), nullptr);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
    g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), nullptr);
    g_signal_connect(s->window(), "key-press-event", G_CALLBACK(on_key), view);
    g_signal_connect(s->window(), "key-release-event", G_CALLBACK(on_key), view);
    g_signal_connect(s->window(), "focus-out-event", G_CALLBACK(on_focus_out), s);

    ViewerShared& record_shared = *shared;
    install(make_record(std::move(shared), session, peer_id, std::move(commands), std::move(surface)));
    // After install: closing a window that was open wakes nobody any more.
    viewer::set_frame_waker(record_shared, wake_for_frame);
    s->show();
    with_record([](ViewerWindow& w) { layout(w); });
}

}  // namespace viewwin
