#include "inject_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#undef Status  // Xlib's macro; ours is the result type

#include <cstring>
#include <string_view>

#include "display.h"
#include "xconn.h"

namespace inject {

namespace {

// The slave keyboard that XTest key events come from.
std::optional<int> xtest_keyboard(Display* d) {
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
    int major = 2, minor = 0;
    if (XIQueryVersion(d, &major, &minor) != Success) return std::nullopt;
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
    std::optional<int> found;
    for (int i = 0; info && i < n && !found; ++i) {
        const std::string_view name = info[i].name ? info[i].name : "";
        if (info[i].use == XISlaveKeyboard && name.ends_with("XTEST keyboard")) found = info[i].deviceid;
    }
    if (info) XIFreeDeviceInfo(info);
    return found;
}

std::optional<bool> repeat_enabled(Display* d, int device) {
    XkbDescPtr xkb = XkbAllocKeyboard();
    if (!xkb) return std::nullopt;
    xkb->device_spec = static_cast<unsigned>(device);
    std::optional<bool> on;
    if (XkbGetControls(d, XkbControlsEnabledMask, xkb) == Success && xkb->ctrls)
        on = (xkb->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
    XkbFreeKeyboard(xkb, 0, True);
    return on;
}

class X11Sink final : public EventSink {
public:
    explicit X11Sink(xconn::Connection conn) : conn_(std::move(conn)) {
        Display* d = conn_.get();
        screen_ = DefaultScreen(d);
        XDisplayKeycodes(d, &min_keycode_, &max_keycode_);
        repeat_off();
    }

    ~X11Sink() override {
        if (!repeat_device_ || conn_.lost()) return;
        XkbChangeEnabledControls(conn_.get(), static_cast<unsigned>(*repeat_device_), XkbRepeatKeysMask,
                                 XkbRepeatKeysMask);
        XSync(conn_.get(), False);
    }

    std::optional<DisplayRect> main_display() override {
        capture::XDisplaySource source(conn_.get());
        for (const auto& info : capture::displays(source))
            if (info.main) return info.rect();
        return std::nullopt;
    }

    void move(std::int32_t x, std::int32_t y) override {
        XTestFakeMotionEvent(conn_.get(), screen_, x, y, CurrentTime);
    }

    void button(unsigned number, bool down) override {
        XTestFakeButtonEvent(conn_.get(), number, down ? True : False, CurrentTime);
    }

    void key(unsigned keycode, bool down) override {
        // A code the server does not have would only earn an error.
        if (keycode < static_cast<unsigned>(min_keycode_) || keycode > static_cast<unsigned>(max_keycode_)) return;
        XTestFakeKeyEvent(conn_.get(), keycode, down ? True : False, CurrentTime);
    }

    bool flush() override {
        if (conn_.lost()) return false;
        XFlush(conn_.get());
        (void)conn_.take_error();  // e.g. a button the server's XTest pointer lacks
        return !conn_.lost();
    }

private:
    // The technician's own keyboard repeats a held key already; the server's
    // repeat would add presses of its own. The core keyboard takes the
    // controls of whichever keyboard it last switched to, so the change holds
    // from the next switch to the XTest keyboard on.
    void repeat_off() {
        Display* d = conn_.get();
        int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) return;
        const auto device = xtest_keyboard(d);
        if (!device || repeat_enabled(d, *device) != true) return;
        XkbChangeEnabledControls(d, static_cast<unsigned>(*device), XkbRepeatKeysMask, 0);
        XSync(d, False);
        if (!conn_.take_error()) repeat_device_ = device;
    }

    xconn::Connection conn_;
    int screen_ = 0;
    int min_keycode_ = 8;
    int max_keycode_ = 255;
    std::optional<int> repeat_device_;  // where repeat is to be turned on again
};

}  // namespace

std::unique_ptr<EventSink> x11_sink() {
    auto conn = xconn::Connection::open();
    if (!conn) return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(conn->get(), &event, &error, &major, &minor)) return nullptr;
    return std::make_unique<X11Sink>(std::move(*conn));
}

}  // namespace inject
