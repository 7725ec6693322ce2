/*
 * Drives and inspects an X display for tests through one Xlib connection. Window lookups walk the
 * root's children and match titles. Pixel checks capture areas with XGetImage as 0xRRGGBB values
 * and judge text by rows of dark pixels. Input is synthesised with XTest; most actions end with
 * XSync, so the server has processed them, and many then sleep for a pause taken from pace_.
 */
#include "x_desk.h"

#include <algorithm>
#include <thread>

#include "bytes.h"
#include "eventually.h"
#include "mac/image.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace testing_support {

namespace {

// Dark text on a light panel.
bool ink(std::uint32_t c) { return ((c >> 16) & 0xFF) < 128 && ((c >> 8) & 0xFF) < 128 && (c & 0xFF) < 128; }

// For each row of pixels `width` wide, whether it holds ink.
std::vector<bool> rows_with_ink(const std::vector<std::uint32_t>& p, int width) {
    std::vector<bool> out;
    // A trailing partial row is dropped and a non-positive width gives no rows; a pixel is ink
    // when each channel is below 128, so 0x7F7F7F is ink and 0x808080 is not.
    for (auto row = p.begin(); width > 0 && p.end() - row >= width; row += width)
        out.push_back(std::any_of(row, row + width, ink));
    return out;
}

// The root's children, bottom first.
std::vector<::Window> top_levels(Display* d) {
    ::Window root, parent;
    ::Window* children = nullptr;
    unsigned n = 0;
    std::vector<::Window> out;
    // On failure the list is empty; children was allocated by Xlib and is released with XFree.
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return out;
    out.assign(children, children + n);
    if (children) XFree(children);
    return out;
}

bool mapped(Display* d, ::Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

}  // namespace

// d_ is null when the display cannot be opened; the error handler is process-wide and replaces any
// handler set before.
XDesk::XDesk(const std::string& display, Pace pace) : d_(XOpenDisplay(display.c_str())), pace_(pace) {
    // A window the program destroys between two requests of ours is no failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XDesk::~XDesk() {
    if (d_) XCloseDisplay(d_);
}

unsigned long XDesk::atom(const char* name) { return XInternAtom(d_, name, False); }

void XDesk::settle(std::chrono::milliseconds pause) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
}

// ---- windows ----

std::string XDesk::title(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    // _NET_WM_NAME in UTF-8 is tried first, up to 1024 longs; a window without it falls back to
    // WM_NAME through XFetchName, and a window with neither gives an empty title.
    if (XGetWindowProperty(d_, w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &type, &format, &n,
                           &after, &data) == Success &&
        data) {
        out.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
        return out;
    }
    char* name = nullptr;
    if (XFetchName(d_, w, &name) && name) {
        out = name;
        XFree(name);
    }
    return out;
}

std::optional<XDesk::Window> XDesk::viewable(const std::string& prefix, bool whole) {
    for (const ::Window w : top_levels(d_)) {
        if (!mapped(d_, w)) continue;
        const std::string t = title(w);
        // With whole the title must equal prefix; otherwise rfind at position 0 tests for a
        // prefix, so "Edit" matches "Editor". The first match from the bottom of the stack wins.
        if (whole ? t == prefix : t.rfind(prefix, 0) == 0) return w;
    }
    return std::nullopt;
}

std::optional<XDesk::Window> XDesk::wait_viewable(const std::string& prefix, bool whole,
                                                   std::chrono::milliseconds limit) {
    // The result of eventually is discarded; w holds what the last call to viewable found.
    std::optional<Window> w;
    (void)eventually([&] { return (w = viewable(prefix, whole)).has_value(); }, limit);
    return w;
}

bool XDesk::wait_gone(const std::string& prefix, bool whole, std::chrono::milliseconds limit) {
    return eventually([&] { return !viewable(prefix, whole); }, limit);
}

XDesk::Geometry XDesk::geometry(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    return {a.x, a.y, a.width, a.height};
}

std::optional<XDesk::Geometry> XDesk::popup() {
    std::optional<Geometry> found;
    for (const ::Window w : top_levels(d_)) {
        XWindowAttributes a{};
        // Later windows are higher in the stack, so the topmost viewable override-redirect window
        // wins; each side must exceed 20 pixels, so 21 by 21 qualifies and 20 by 40 does not.
        if (XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable && a.override_redirect && a.width > 20 &&
            a.height > 20)
            found = Geometry{a.x, a.y, a.width, a.height};
    }
    return found;
}

bool XDesk::urgent(Window w) {
    XWMHints* hints = XGetWMHints(d_, w);
    if (!hints) return false;
    const bool on = (hints->flags & XUrgencyHint) != 0;
    XFree(hints);
    return on;
}

void XDesk::raise(Window w) {
    XRaiseWindow(d_, w);
    XSync(d_, False);
}

void XDesk::move(Window w, int x, int y) {
    XMoveWindow(d_, w, x, y);
    XSync(d_, False);
}

void XDesk::resize(Window w, int width, int height) {
    XResizeWindow(d_, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(d_, False);
}

XDesk::Window XDesk::cover(int x, int y, int width, int height, unsigned long rgb) {
    XSetWindowAttributes a{};
    // Override-redirect keeps the window manager from managing the window; rgb is used directly as
    // the pixel value.
    a.override_redirect = True;
    a.background_pixel = rgb;
    const ::Window w = XCreateWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(width),
                                     static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d_, w);
    XSync(d_, False);
    return w;
}

void XDesk::close_button(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("WM_PROTOCOLS");
    e.xclient.format = 32;
    // This is the WM_DELETE_WINDOW protocol message a window manager sends when its close button
    // is pressed.
    e.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XSync(d_, False);
}

// ---- pixels ----

XDesk::Window XDesk::root() { return DefaultRootWindow(d_); }

std::vector<std::uint32_t> XDesk::pixels(Window w, int x, int y, int width, int height) {
    std::vector<std::uint32_t> out;
    XImage* img =
        XGetImage(d_, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!img) return out;
    out.reserve(static_cast<std::size_t>(width) * height);
    // Values are row-major, width times height of them, each masked to the low 24 bits; the result
    // is empty when XGetImage fails, for instance for an area outside the window.
    for (int py = 0; py < height; ++py)
        for (int px = 0; px < width; ++px) out.push_back(XGetPixel(img, px, py) & 0xFFFFFF);
    XDestroyImage(img);
    return out;
}

std::uint32_t XDesk::pixel(Window w, int x, int y) {
    const auto p = pixels(w, x, y, 1, 1);
    // 0xFFFFFFFF cannot come from pixels, whose values are masked to 24 bits, so it marks a failed
    // capture.
    return p.empty() ? 0xFFFFFFFF : p[0];
}

int XDesk::text_lines(Window w, int x, int y, int width, int height) {
    const auto p = pixels(w, x, y, width, height);
    if (p.empty()) return -1;
    int lines = 0;
    bool in_line = false;
    for (const bool inked : rows_with_ink(p, width)) {
        // A line is a run of consecutive inked rows: rows inked no, yes, yes, no, yes give 2
        // lines, while inked_rows counts 3.
        if (inked && !in_line) ++lines;
        in_line = inked;
    }
    return lines;
}

int XDesk::inked_rows(Window w, int x, int y, int width, int height) {
    const auto p = pixels(w, x, y, width, height);
    if (p.empty()) return -1;
    const auto rows = rows_with_ink(p, width);
    return static_cast<int>(std::count(rows.begin(), rows.end(), true));
}

void XDesk::save(Window w, const std::filesystem::path& png) {
    const auto g = geometry(w);
    const auto p = pixels(w, 0, 0, g.width, g.height);
    if (p.empty()) return;
    Bytes bgra;
    bgra.reserve(p.size() * 4);
    // Each 0xRRGGBB value becomes the bytes B, G, R and then 0xFF alpha, so 0x112233 gives 33 22
    // 11 FF.
    for (const std::uint32_t v : p)
        for (const int shift : {0, 8, 16, 24}) bgra.push_back(static_cast<std::uint8_t>(shift == 24 ? 0xFF : v >> shift));
    std::error_code ec;
    // Errors from creating the folder and from writing the PNG are both ignored; an empty capture
    // writes nothing.
    std::filesystem::create_directories(png.parent_path(), ec);
    auto surface =
        image::cgimage_from_bgra(bgra, static_cast<std::uint64_t>(g.width), static_cast<std::uint64_t>(g.height));
    (void)image::write_png(surface.get(), png);
}

void XDesk::save_screen(const std::filesystem::path& png) { save(DefaultRootWindow(d_), png); }

// ---- input ----

void XDesk::focus(Window w) {
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    XSync(d_, False);
    settle(pace_.after_action);
}

bool XDesk::has_focus(Window w) {
    ::Window f = 0;
    int revert = 0;
    XGetInputFocus(d_, &f, &revert);
    // Starts at the focused window and climbs through parents, at most 16 levels. It returns true
    // when w is the focused window or one of its ancestors below the root. None, PointerRoot or
    // reaching a top-level window without a match gives false.
    for (int depth = 0; f != 0 && f != PointerRoot && depth < 16; ++depth) {
        if (f == w) return true;
        ::Window root, parent;
        ::Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d_, f, &root, &parent, &children, &n)) return false;
        if (children) XFree(children);
        if (parent == root) return false;
        f = parent;
    }
    return false;
}

void XDesk::move_to(Window w, int x, int y) {
    int rx = 0, ry = 0;
    ::Window child;
    // XTest moves the pointer in screen coordinates, so the point relative to the window is first
    // translated to the root.
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(d_, DefaultScreen(d_), rx, ry, CurrentTime);
    XSync(d_, False);
}

void XDesk::button(unsigned b, bool down) {
    XTestFakeButtonEvent(d_, b, down ? True : False, CurrentTime);
    XSync(d_, False);
}

void XDesk::click(Window w, int x, int y, unsigned b, int count) {
    move_to(w, x, y);
    // Each press is followed by its release, so count 2 gives a double click, with a single settle
    // after all of them.
    for (int i = 0; i < count; ++i) {
        button(b, true);
        button(b, false);
    }
    settle(pace_.after_action);
}

void XDesk::click_on_screen(int x, int y) {
    XTestFakeMotionEvent(d_, DefaultScreen(d_), x, y, CurrentTime);
    button(1, true);
    button(1, false);
    settle(pace_.after_action);
}

void XDesk::key(KeySym sym, bool control) {
    const KeyCode ctrl = XKeysymToKeycode(d_, XK_Control_L);
    // Control_L is pressed before the key and released after it, so the key arrives with Control
    // held.
    if (control) XTestFakeKeyEvent(d_, ctrl, True, CurrentTime);
    const KeyCode code = XKeysymToKeycode(d_, sym);
    XTestFakeKeyEvent(d_, code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, False, CurrentTime);
    if (control) XTestFakeKeyEvent(d_, ctrl, False, CurrentTime);
    XSync(d_, False);
    settle(pace_.after_key);
}

void XDesk::raw_key(KeySym sym, bool down) {
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down ? True : False, CurrentTime);
    XSync(d_, False);
}

void XDesk::key_with(KeySym modifier, KeySym sym) {
    raw_key(modifier, true);
    raw_key(sym, true);
    raw_key(sym, false);
    raw_key(modifier, false);
}

void XDesk::type(const std::string& text) {
    // Characters are looked up by keysym name, which for letters and digits is the character
    // itself; the keysym name for a space is not " ", hence the special case.
    for (const char c : text) key(c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str()));
    settle(pace_.after_action);
}

std::optional<std::string> XDesk::clipboard(std::chrono::milliseconds limit) {
    const Atom selection = atom("CLIPBOARD");
    const Atom utf8 = atom("UTF8_STRING");
    const Atom property = atom("PALVERO_TEST_CLIP");
    // An unmapped 1x1 window acts as the requestor that receives the owner's answer; it is
    // destroyed before returning on every path.
    const ::Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(d_, selection, utf8, property, w, CurrentTime);
    XFlush(d_);
    std::optional<std::string> text;
    XEvent e{};
    const bool answered = eventually([&] { return XCheckTypedWindowEvent(d_, w, SelectionNotify, &e) != 0; }, limit);
    // A reply whose property is None means the owner refused; the text then stays nullopt, as it
    // does on time-out.
    if (answered && e.xselection.property == property) {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads up to 1<<16 longs, that is 262144 bytes, and deletes the property after reading
        // it.
        if (XGetWindowProperty(d_, w, property, 0, 1 << 16, True, AnyPropertyType, &type, &format, &n, &after, &data) ==
                Success &&
            data) {
            text = std::string(reinterpret_cast<const char*>(data), n);
            XFree(data);
        }
    }
    XDestroyWindow(d_, w);
    return text;
}

}  // namespace testing_support
