/*
 * Carries out the recorder. The constructor opens its own connection and makes an
 * override-redirect window the size of the screen, optionally backed by a pixmap painted with the
 * block pattern. It then waits until the window is mapped and takes the focus. events() drains the
 * queued X events, turns button and key events into text through describe(), and polls the
 * connection between drains; through() and rest() build on it. pointer(), buttons() and key_down()
 * ask the server for its current state instead of reading events. describe() also notes where the
 * last button event happened.
 */
#include "x_recorder.h"

#include <poll.h>

#include <fmt/format.h>

#include "eventually.h"

// Last: Xlib's macros (None, Status, …) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace testing_support {

using namespace std::chrono_literals;

// column must lie in 0..kColumns-1 and row in 0..kRows-1; the table is indexed row first.
std::uint32_t BlockPattern::color(int column, int row) {
    static constexpr std::uint32_t kColors[kRows][kColumns] = {
        {0xD02020, 0x20A040, 0x2050D0, 0xE0C020},
        {0x20C0C0, 0xC030C0, 0xF08020, 0x404040},
        {0xF0F0F0, 0x80D040, 0x6020A0, 0xA06030},
    };
    return kColors[row][column];
}

std::uint32_t BlockPattern::color_at(int x, int y, int width, int height) {
    // Uses the same integer division as the block edges the constructor paints, so a point maps to
    // the block drawn there. For example, x=1000 of width 1920 gives 4000/1920 = column 2, and
    // y=500 of height 1080 gives 1500/1080 = row 1, so the colour is 0xF08020.
    return color(x * kColumns / width, y * kRows / height);
}

Recorder::Recorder(const std::string& display, bool pattern) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    const int w = DisplayWidth(d_, DefaultScreen(d_)), h = DisplayHeight(d_, DefaultScreen(d_));
    unsigned long mask = CWOverrideRedirect | CWEventMask;
    Pixmap blocks = 0;
    if (pattern) {
        blocks = XCreatePixmap(d_, DefaultRootWindow(d_), static_cast<unsigned>(w), static_cast<unsigned>(h),
                               static_cast<unsigned>(DefaultDepth(d_, DefaultScreen(d_))));
        GC gc = XCreateGC(d_, blocks, 0, nullptr);
        for (int row = 0; row < BlockPattern::kRows; ++row)
            for (int column = 0; column < BlockPattern::kColumns; ++column) {
                XSetForeground(d_, gc, BlockPattern::color(column, row));
                // Edges come from column*w/kColumns, so the blocks tile without gaps when w does
                // not divide evenly. For w=1001 the edges are 0, 250, 500, 750, 1001, and the last
                // block takes the remainder.
                const int x0 = column * w / BlockPattern::kColumns, x1 = (column + 1) * w / BlockPattern::kColumns;
                const int y0 = row * h / BlockPattern::kRows, y1 = (row + 1) * h / BlockPattern::kRows;
                XFillRectangle(d_, blocks, gc, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0));
            }
        XFreeGC(d_, gc);
        // The server paints the background pixmap itself on exposure, so the recorder has no
        // drawing code.
        a.background_pixmap = blocks;
        mask |= CWBackPixmap;
    }
    win_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                         CopyFromParent, InputOutput, CopyFromParent, mask, &a);
    // The window background keeps the pixmap's contents, so the pixmap can be freed right after
    // the window is created.
    if (blocks) XFreePixmap(d_, blocks);
    XMapRaised(d_, win_);
    XEvent e;
    // The focus can only be set on a viewable window, so the code waits for MapNotify before
    // take_focus() and skips any other structure events.
    XWindowEvent(d_, win_, StructureNotifyMask, &e);  // until it is mapped
    while (e.type != MapNotify) XWindowEvent(d_, win_, StructureNotifyMask, &e);
    take_focus();
}

Recorder::~Recorder() {
    if (d_) XCloseDisplay(d_);
}

void Recorder::take_focus() {
    // If the window becomes unviewable, the focus reverts to its parent. XSync makes sure the
    // change has happened before this returns.
    XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
    XSync(d_, False);
}

std::vector<std::string> Recorder::events(std::size_t n, std::chrono::milliseconds limit) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        // Xlib may already hold events in its buffer, so XPending is drained before poll waits on
        // the socket. describe() drops events other than button and key events, such as MapNotify.
        while (out.size() < n && XPending(d_)) {
            XEvent e;
            XNextEvent(d_, &e);
            if (auto s = describe(e)) out.push_back(*s);
        }
        if (out.size() < n) {
            // Waits at most 20 ms per round. The result holds fewer than n events when the
            // deadline passes.
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
    }
    return out;
}

std::vector<std::string> Recorder::through(const std::string& last, std::chrono::milliseconds limit) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each round waits up to 100 ms for one more event. Whatever arrived is returned even if
    // `last` never comes.
    while ((out.empty() || out.back() != last) && std::chrono::steady_clock::now() < deadline) {
        for (auto& e : events(1, 100ms)) out.push_back(std::move(e));
    }
    return out;
}

std::pair<int, int> Recorder::pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
}

std::pair<int, int> Recorder::pointer_at(std::pair<int, int> want) {
    std::pair<int, int> at;
    (void)eventually([&] { return (at = pointer()) == want; });
    return at;
}

unsigned Recorder::buttons() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    // Masks off the modifier bits and any buttons beyond 3.
    return mask & (Button1Mask | Button2Mask | Button3Mask);
}

bool Recorder::key_down(unsigned keycode) {
    char keys[32] = {};
    XQueryKeymap(d_, keys);
    // The keymap has one bit per keycode, bit keycode%8 of byte keycode/8; keycode 38 is byte 4,
    // bit 6. keycode must be below 256.
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

std::optional<std::string> Recorder::describe(const XEvent& e) {
    switch (e.type) {
        case ButtonPress:
        case ButtonRelease:
            // Stored in root coordinates for both presses and releases.
            last_button_at_ = std::make_pair(e.xbutton.x_root, e.xbutton.y_root);
            return fmt::format("{} {}", e.type == ButtonPress ? "press" : "release", e.xbutton.button);
        case KeyPress:
        case KeyRelease: {
            XKeyEvent k = e.xkey;
            char text[8] = {};
            KeySym sym = 0;
            // Only the keysym is used. XKeysymToString returns null for a keysym without a name,
            // which is printed as "?".
            XLookupString(&k, text, sizeof text - 1, &sym, nullptr);
            return fmt::format("key {} {} {}", e.type == KeyPress ? "down" : "up", k.keycode,
                               XKeysymToString(sym) ? XKeysymToString(sym) : "?");
        }
        default:
            return std::nullopt;
    }
}

}  // namespace testing_support
