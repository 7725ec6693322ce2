#pragma once
// The test's hands and eyes on one virtual X server: finds top-level windows
// by their title, reads their pixels (and saves them as a PNG for a person to
// see), moves, clicks, scrolls and types with XTest, and asks for the
// clipboard. One connection of the test's own, closed with the object.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace testing_support {

// Pauses after input, for a program that must take one action in before the next.
struct XPace {
    std::chrono::milliseconds after_key{0};
    std::chrono::milliseconds after_action{0};  // focus, click, typed text
};

class XDesk {
public:
    using Window = unsigned long;  // Xlib's
    using KeySym = unsigned long;

    using Pace = XPace;

    explicit XDesk(const std::string& display, Pace pace = {});
    ~XDesk();
    XDesk(const XDesk&) = delete;
    XDesk& operator=(const XDesk&) = delete;
    explicit operator bool() const { return d_ != nullptr; }

    // ---- windows ----
    // _NET_WM_NAME, else WM_NAME.
    std::string title(Window w);
    // A mapped top-level window whose title starts with the text (or is it, `whole`).
    std::optional<Window> viewable(const std::string& prefix, bool whole = false);
    std::optional<Window> wait_viewable(const std::string& prefix, bool whole = false,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits (bounded) until no such window is mapped.
    bool wait_gone(const std::string& prefix, bool whole = false,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Geometry geometry(Window w);
    // A pop-up (a menu) on the screen: mapped, override-redirect, larger than 20 × 20.
    std::optional<Geometry> popup();
    // The window manager's urgency mark on the window.
    bool urgent(Window w);
    void raise(Window w);
    void move(Window w, int x, int y);
    void resize(Window w, int width, int height);
    // A plain window of one colour over everything, as a change of the screen.
    Window cover(int x, int y, int width, int height, unsigned long rgb);
    // What a window manager sends when the user clicks the close button.
    void close_button(Window w);

    // ---- pixels ----
    // The root window: its pixels are what the screen shows.
    Window root();
    // 0xRRGGBB per pixel; empty when the window cannot be read.
    std::vector<std::uint32_t> pixels(Window w, int x, int y, int width, int height);
    // 0xFFFFFFFF (no colour) when it cannot be read.
    std::uint32_t pixel(Window w, int x, int y);
    // Text lines drawn dark on a light box of the window: runs of rows holding ink.
    int text_lines(Window w, int x, int y, int width, int height);
    // Rows of the box holding ink: how much of it the text covers.
    int inked_rows(Window w, int x, int y, int width, int height);
    void save(Window w, const std::filesystem::path& png);
    void save_screen(const std::filesystem::path& png);

    // ---- input ----
    void focus(Window w);
    // The focus is in the window or one of its own windows.
    bool has_focus(Window w);
    void move_to(Window w, int x, int y);
    void button(unsigned b, bool down);
    // `count` clicks in a row (2: a double click) at a point of the window.
    void click(Window w, int x, int y, unsigned b = 1, int count = 1);
    void click_on_screen(int x, int y);
    void key(KeySym sym, bool control = false);
    void raw_key(KeySym sym, bool down);
    // A key typed while a modifier is held.
    void key_with(KeySym modifier, KeySym sym);
    // Lower-case letters, digits and blanks.
    void type(const std::string& text);

    // The CLIPBOARD selection as UTF-8, asked from whoever owns it; none
    // when nobody answers within the limit.
    std::optional<std::string> clipboard(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    unsigned long atom(const char* name);
    void settle(std::chrono::milliseconds pause);
    _XDisplay* d_;
    Pace pace_;
};

}  // namespace testing_support
