// The injector against a virtual X server of the test's own: a full-screen
// window records the events that the technician's messages turn into.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "input.h"
#include "mac/inject_x11.h"
#include "net.h"
#include "session_shared.h"
#include "x_recorder.h"
#include "xserver.h"

// Last: Xlib's macros (None, Status, …) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using testing_support::XRANDR;
using testing_support::Recorder;
using testing_support::XServer;

// Walks every XInput2 device and keeps the id of a slave keyboard whose name contains "XTEST". If
// several match, the last one wins. If the query fails or nothing matches, the result is empty.
// The list is freed only when the query returned one.
std::optional<int> xtest_keyboard(Display* d) {
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
    std::optional<int> id;
    for (int i = 0; info && i < n; ++i)
        if (info[i].use == XISlaveKeyboard && std::string(info[i].name).find("XTEST") != std::string::npos)
            id = info[i].deviceid;
    if (info) XIFreeDeviceInfo(info);
    return id;
}

// Reads the XKB enabled-controls mask for one device into a freshly allocated description and
// reports whether RepeatKeys is set. A description with no controls counts as off. The description
// and all its parts are freed before returning.
bool repeat_on(Display* d, unsigned device) {
    XkbDescPtr xkb = XkbAllocKeyboard();
    xkb->device_spec = device;
    XkbGetControls(d, XkbControlsEnabledMask, xkb);
    const bool on = xkb->ctrls && (xkb->ctrls->enabled_ctrls & XkbRepeatKeysMask);
    XkbFreeKeyboard(xkb, 0, True);
    return on;
}

// Without a display the coordinates are mapped onto the main display, as the first cases of
// PositionsLandOnTheDisplayEdges expect.
InjectItem mouse(MouseAction a, std::uint16_t x, std::uint16_t y, std::optional<DisplayRect> d = std::nullopt) {
    return {input::mouse_message(a, x, y), d};
}
InjectItem key(std::uint16_t scan, std::uint16_t vk, bool up, bool extended = false) {
    return {input::key_message(scan, vk, up, extended), std::nullopt};
}

// Counts exact matches only; the repeat test uses it to tally "key down 38 a" lines.
std::size_t count(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

// Every test gets its own Xvfb, a Recorder window on it and an X11 sink. If Xvfb is missing the
// test is skipped rather than failed.
class InjectX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
        server_ = XServer::start();
        ASSERT_TRUE(server_) << "Xvfb did not start";
        ::setenv("DISPLAY", server_->name().c_str(), 1);
        rec_ = std::make_unique<Recorder>(server_->name());
        ASSERT_TRUE(*rec_);
        sink_ = inject::x11_sink();
        ASSERT_TRUE(sink_) << "no XTest";
    }
    // Flushing before returning makes sure the events have been sent to the server before a test
    // reads the recorder. A failed ASSERT here returns only from post, so the test is marked
    // failed but keeps running.
    void post(const std::vector<InjectItem>& batch) {
        inject::post_batch(*sink_, batch);
        ASSERT_TRUE(sink_->flush());
    }

    // Members are destroyed in reverse order: the sink goes first, while the recorder and the
    // server it talks to still exist.
    std::unique_ptr<XServer> server_;
    std::unique_ptr<Recorder> rec_;
    std::unique_ptr<inject::EventSink> sink_;
};

// When xrandr is present the screen is split into two 960-wide monitors. Otherwise the main
// display is the whole 1920x1080 screen and only the three main-display cases run.
TEST_F(InjectX11, PositionsLandOnTheDisplayEdges) {
    std::optional<DisplayRect> left, right;
    if (::access(XRANDR, X_OK) == 0) {
        // xrandr monitor geometry is width/mm x height/mm + x + y. "screen" ties A to the screen's
        // output; "none" gives B none.
        ASSERT_EQ(server_->xrandr({"--setmonitor", "A", "960/254x1080/286+0+0", "screen"}).code, 0);
        ASSERT_EQ(server_->xrandr({"--setmonitor", "B", "960/254x1080/286+960+0", "none"}).code, 0);
        // Only the last field sets left apart from right. Positions without a display land on the
        // left one, as the expected points below show.
        left = DisplayRect{0, 0, 960, 1080, true};
        right = DisplayRect{960, 0, 960, 1080, false};
    }
    struct Case {
        const char* name;
        std::optional<DisplayRect> display;
        std::uint16_t x, y;
        std::pair<int, int> at;
    };
    // Worked: 32768/65535 of 959 is 479.5 and rounds to 480, of 1919 it rounds to 960, and of 1079
    // to 540. 65535 reaches the last pixel.
    std::vector<Case> cases = {
        {"main display, bottom right", std::nullopt, 65535, 65535, {left ? 959 : 1919, 1079}},
        {"main display, top left", std::nullopt, 0, 0, {0, 0}},
        {"main display, middle", std::nullopt, 32768, 32768, {left ? 480 : 960, 540}},
    };
    if (right) {
        // The right display's x of 960 is added: 0 gives 960, and 65535 gives 960 + 959 = 1919.
        cases.push_back({"right display, top left", right, 0, 0, {960, 0}});
        cases.push_back({"right display, bottom right", right, 65535, 65535, {1919, 1079}});
        cases.push_back({"left display, top right", left, 65535, 0, {959, 0}});
    }
    // Each move is checked before the next is posted, so every case's position is seen on its own.
    for (const auto& c : cases) {
        post({mouse(MouseAction::move(), c.x, c.y, c.display)});
        EXPECT_EQ(rec_->pointer_at(c.at), c.at) << c.name;
    }
    // A button with the stay bit leaves the pointer where it is.
    post({mouse(MouseAction::move(), 100, 100, right), mouse(MouseAction::down(1).staying(), 65535, 65535, right),
          mouse(MouseAction::up(1).staying(), 65535, 65535, right)});
    // Worked: 100/65535 × 959 ≈ 1.46 → 1, plus 960 gives 961. Across 1919 it is ≈ 2.93 → 3. Down,
    // 100/65535 × 1079 ≈ 1.65 → 2 in both layouts.
    const std::pair<int, int> moved{right ? 961 : 3, 2};  // 100/65535 of 959 and 1919 across, rounded
    EXPECT_EQ(rec_->pointer_at(moved), moved);
    EXPECT_EQ(rec_->events(2), (std::vector<std::string>{"press 1", "release 1"}));
    // Although both button items carry 65535,65535, the pointer is still where the move put it.
    EXPECT_EQ(rec_->pointer(), moved);
}

TEST_F(InjectX11, ButtonsAndWheelLines) {
    std::vector<InjectItem> batch;
    for (std::uint8_t b = 1; b <= 5; ++b) {
        batch.push_back(mouse(MouseAction::down(b).staying(), 0, 0));
        batch.push_back(mouse(MouseAction::up(b).staying(), 0, 0));
    }
    post(batch);
    // Worked: buttons 1 to 5 reach X as 1, 3, 2, 8, 9.
    EXPECT_EQ(rec_->events(10), (std::vector<std::string>{"press 1", "release 1", "press 3", "release 3", "press 2",
                                                          "release 2", "press 8", "release 8", "press 9", "release 9"}));

    post({mouse(MouseAction::wheel_v(240).staying(), 0, 0), mouse(MouseAction::wheel_v(-30).staying(), 0, 0),
          mouse(MouseAction::wheel_h(120).staying(), 0, 0), mouse(MouseAction::wheel_h(-120).staying(), 0, 0)});
    // Worked: a vertical 240 gives two clicks of button 4, and -30 gives one click of 5 even
    // though it is a partial step. Horizontal 120 gives 7 and -120 gives 6.
    EXPECT_EQ(rec_->events(10), (std::vector<std::string>{"press 4", "release 4", "press 4", "release 4", "press 5",
                                                          "release 5", "press 7", "release 7", "press 6", "release 6"}));
    // Nothing beyond these ten arrived, so -30 produced exactly one click and 240 no more than
    // two.
    EXPECT_TRUE(rec_->rest().empty());
}

TEST_F(InjectX11, KeysReachTheSamePhysicalKeys) {
    // Shift + A types a capital A.
    post({key(0x2A, 0x10, false), key(0x1E, 0x41, false), key(0x1E, 0x41, true), key(0x2A, 0x10, true),
          key(0x1E, 0x41, false), key(0x1E, 0x41, true)});
    // Keycodes 50 and 38 stay the same while the keysym flips between A and a, so the server's
    // modifier state follows the injected Shift.
    EXPECT_EQ(rec_->events(6), (std::vector<std::string>{"key down 50 Shift_L", "key down 38 A", "key up 38 A",
                                                         "key up 50 Shift_L", "key down 38 a", "key up 38 a"}));

    // The server's own keymap names the keys the table aims at.
    struct Case {
        std::uint16_t scan;
        bool extended;
        KeySym sym;
    } cases[] = {
        {0x01, false, XK_Escape},     {0x0E, false, XK_BackSpace},  {0x1C, false, XK_Return},
        {0x1C, true, XK_KP_Enter},    {0x1D, true, XK_Control_R},   {0x38, false, XK_Alt_L},
        {0x35, true, XK_KP_Divide},   {0x37, false, XK_KP_Multiply}, {0x3B, false, XK_F1},
        {0x58, false, XK_F12},        {0x45, false, XK_Num_Lock},   {0x47, true, XK_Home},
        {0x48, true, XK_Up},          {0x49, true, XK_Prior},       {0x4B, true, XK_Left},
        {0x4D, true, XK_Right},       {0x4F, true, XK_End},         {0x50, true, XK_Down},
        {0x51, true, XK_Next},        {0x52, true, XK_Insert},      {0x53, true, XK_Delete},
        {0x5B, true, XK_Super_L},     {0x5C, true, XK_Super_R},     {0x2B, false, XK_backslash},
        {0x29, false, XK_grave},      {0x56, false, XK_less},
    };
    // Each scan code, with its extended flag, must land on an X keycode whose group 0, level 0
    // keysym in the server's own keymap is the listed one. For example, 0x1C gives Return plainly
    // and KP_Enter extended.
    for (const auto& c : cases) {
        const auto code = inject::x_keycode(c.scan, c.extended);
        ASSERT_TRUE(code.has_value()) << std::hex << c.scan;
        EXPECT_EQ(XkbKeycodeToKeysym(rec_->display(), static_cast<KeyCode>(*code), 0, 0), c.sym)
            << std::hex << c.scan << (c.extended ? " extended" : "");
    }

    // Print Screen (E0 37) and Pause (virtual key 0x13) type nothing.
    post({key(0x37, 0x2C, false, true), key(0x37, 0x2C, true, true), key(0x45, 0x13, false), key(0x45, 0x13, true)});
    // Empty means the two Print Screen items and the two Pause items produced no event at all.
    EXPECT_TRUE(rec_->rest().empty());
}

// The sink turns XKB auto-repeat off for the XTEST keyboard while it lives and restores it when
// destroyed. The last part shows that without this, the same hold repeats.
TEST_F(InjectX11, AHeldKeyIsPressedOnceAndRepeatComesBackAfterwards) {
    Display* d = rec_->display();
    const auto xtest = xtest_keyboard(d);
    ASSERT_TRUE(xtest.has_value());
    const auto device = static_cast<unsigned>(*xtest);
    // The fixture's sink is dropped first, so the starting state is the server's own and not one a
    // sink already changed.
    sink_.reset();
    ASSERT_TRUE(repeat_on(d, device)) << "the server starts with repeat on";
    // A quick repeat, so that a short hold would show it.
    ASSERT_TRUE(XkbSetAutoRepeatRate(d, device, 50, 20));
    XSync(d, False);

    // How often the key went down from a press to its release. The hold
    // lasts until `downs` came, or without them 400 ms: time for a repeat
    // to show that should not.
    const auto hold = [&](auto press, auto release, std::size_t downs) {
        press();
        std::vector<std::string> seen;
        if (downs == 0) std::this_thread::sleep_for(400ms);
        for (int i = 0; i < 50 && count(seen, "key down 38 a") < downs; ++i) {
            const auto more = rec_->through("key down 38 a");
            if (more.empty()) break;
            seen.insert(seen.end(), more.begin(), more.end());
        }
        release();
        // Reading through the release still counts any downs that came after the last read.
        const auto rest = rec_->through("key up 38 a");
        seen.insert(seen.end(), rest.begin(), rest.end());
        return count(seen, "key down 38 a");
    };
    sink_ = inject::x11_sink();
    ASSERT_TRUE(sink_);
    XSync(d, False);
    EXPECT_FALSE(repeat_on(d, device));
    EXPECT_TRUE(repeat_on(d, XkbUseCoreKbd)) << "the core keyboard is left alone";
    // Exactly one down over 400 ms, although the 50 ms delay would have allowed several repeats.
    EXPECT_EQ(hold([&] { post({key(0x1E, 0x41, false)}); }, [&] { post({key(0x1E, 0x41, true)}); }, 0), 1u);

    sink_.reset();
    XSync(d, False);
    EXPECT_TRUE(repeat_on(d, device)) << "repeat is restored when the injector ends";

    // What the single press above owes to the sink: with repeat on for the
    // keyboard the events come from, the server repeats a held key itself.
    XkbChangeEnabledControls(d, XkbUseCoreKbd, XkbRepeatKeysMask, XkbRepeatKeysMask);
    XSync(d, False);
    // Raw XTest events on keycode 38 bypass the sink. With repeat on, waiting for four downs must
    // find more than three.
    EXPECT_GT(hold(
                  [&] {
                      XTestFakeKeyEvent(d, 38, True, CurrentTime);
                      XFlush(d);
                  },
                  [&] {
                      XTestFakeKeyEvent(d, 38, False, CurrentTime);
                      XFlush(d);
                  },
                  4),
              3u);
}

// Through the real path: the dispatcher tracks what a technician holds and
// queues it for the injector thread; the technician leaving releases it.
TEST_F(InjectX11, ATechnicianWhoLeavesLetsGoOfShiftAndTheButton) {
    // The injector thread builds its own sink through the factory passed to inject::run, so the
    // fixture's sink is not needed.
    sink_.reset();
    auto [tx, rx] = make_channel<InjectItem>();
    auto s = std::make_shared<SessionShared>(make_shared_settings(Settings{}), tx, system_clock());
    // Only the SessionShared keeps a sender now. When s is released at the end the channel has no
    // senders left, run returns and join can finish.
    tx.reset();
    s->multi = true;
    (void)s->technicians.add(PeerEntry{"s1", "111111111", "", ViewerSlot{1}});
    auto stream = stream::new_shared(0);
    {
        std::lock_guard lk(stream->display_mu);
        // With the full 1920x1080 screen as the display, 32768 maps to 960,540.
        stream->display = DisplayRect{0, 0, 1920, 1080, true};
    }
    s->stream.start(StreamHandle(stream));
    std::thread injector([clock = s->clock, rx = std::move(rx)]() mutable {
        inject::run(clock, std::move(rx), inject::x11_sink);
    });

    auto [events, ui] = make_event_channel();
    // Each message gets the two bytes {30, 1} in front and goes to handle_peer_message with no
    // connection, which must accept it.
    const auto from_slot_1 = [&](Bytes m) {
        m.insert(m.begin(), {30, 1});
        ASSERT_TRUE(net::handle_peer_message(nullptr, s, m, events));
    };
    from_slot_1(input::mouse_message(MouseAction::move(), 32768, 32768));
    from_slot_1(input::key_message(0x2A, 0x10, false, false));
    from_slot_1(input::mouse_message(MouseAction::down(1), 32768, 32768));
    EXPECT_EQ(rec_->events(2), (std::vector<std::string>{"key down 50 Shift_L", "press 1"}));
    EXPECT_EQ(rec_->pointer_at({960, 540}), std::make_pair(960, 540));
    EXPECT_TRUE(rec_->key_down(50));
    EXPECT_EQ(rec_->buttons(), unsigned{Button1Mask});

    net::remove_viewer(*s, ViewerSlot{1});
    // Leaving releases what slot 1 held in reverse order of pressing: the button first, then
    // Shift.
    EXPECT_EQ(rec_->events(2), (std::vector<std::string>{"release 1", "key up 50 Shift_L"}));
    EXPECT_FALSE(rec_->key_down(50));
    EXPECT_EQ(rec_->buttons(), 0u);
    EXPECT_EQ(rec_->pointer(), std::make_pair(960, 540)) << "the releases leave the pointer where it is";

    s.reset();  // the queue's last sender goes with the record
    injector.join();
}

}  // namespace
