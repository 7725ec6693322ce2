/*
 * Gives the screen loop its X server access through one connection that is opened on first use.
 * Display listing, display ids and the pointer position each call usable() first, which opens or
 * reopens the connection, and then check(), which takes any pending X error and drops the
 * connection once it is lost. start_capture does not use conn_: it starts a capture stream and
 * wraps it, so the loop sees only its frame slot, frame requests and pointer-reporting flag.
 */
#include "screen_source_x11.h"

#include <X11/Xlib.h>
#undef Status

#include "capture.h"
#include "display.h"
#include "xconn.h"

namespace capture {

namespace {

// Forwards each call to the CaptureStream it owns; the stream lives exactly as long as this
// object.
class X11Capture final : public stream::ScreenCapture {
public:
    explicit X11Capture(CaptureStream s) : stream_(std::move(s)) {}
    const std::shared_ptr<FrameSlot>& slot() const override { return stream_.slot(); }
    void want_frame() override { stream_.want_frame(); }
    bool reports_pointer_moves() const override { return stream_.stats().pointer; }

private:
    CaptureStream stream_;
};

class X11ScreenSource final : public stream::ScreenSource {
public:
    std::vector<DisplayRect> display_rects() override {
        if (!usable()) return {};
        XDisplaySource source(conn_->get());
        auto rects = capture::display_rects(source);
        check();
        return rects;
    }

    std::optional<std::uint32_t> display_id(const DisplayRect& rect) override {
        if (!usable()) return std::nullopt;
        XDisplaySource source(conn_->get());
        auto id = find_display_id(displays(source), rect);
        check();
        return id;
    }

    Result<std::unique_ptr<stream::ScreenCapture>> start_capture(std::uint32_t display_id, std::uint64_t width,
                                                                 std::uint64_t height) override {
        auto s = capture::start(display_id, width, height);
        if (!s) return fail(s.error());
        return std::make_unique<X11Capture>(std::move(*s));
    }

    std::optional<stream::PointerPosition> pointer() override {
        if (!usable()) return std::nullopt;
        Display* d = conn_->get();
        Window root_ret = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        // check() runs before `same` is trusted, so an X error raised by the query also yields
        // none.
        const Bool same = XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
        if (!check() || !same) return std::nullopt;  // on another screen: not on ours
        return stream::PointerPosition{rx, ry};
    }

private:
    // A lost server is retried with a fresh connection on a later call.
    bool usable() {
        // Returns false only when opening fails, and conn_ then stays empty, so the next call
        // tries to open again.
        if (conn_ && !conn_->lost()) return true;
        conn_.reset();
        auto c = xconn::Connection::open();
        if (!c) return false;
        conn_.emplace(std::move(*c));
        return true;
    }
    // False when an error was pending or the connection is lost. Taking the error clears it, so it
    // is not blamed on the next call; a lost connection is dropped here so that usable() opens a
    // fresh one.
    bool check() {
        const bool ok = !conn_->take_error() && !conn_->lost();
        if (conn_->lost()) conn_.reset();
        return ok;
    }

    std::optional<xconn::Connection> conn_;
};

}  // namespace

std::unique_ptr<stream::ScreenSource> x11_screen_source() { return std::make_unique<X11ScreenSource>(); }

}  // namespace capture
