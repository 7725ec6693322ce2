// The viewer window of the real program, end to end: a host desktop and a
// viewer desktop, each on a virtual X server of its own, through the test
// relay. The host's screen wears a pattern of coloured blocks and records
// the input that reaches it; the viewer connects with the host's fixed
// password from its command line and is driven with XTest. Pictures of both
// screens go to build/viewer-pages for a person to look at.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bytes.h"
#include "engine_instance.h"
#include "eventually.h"
#include "freezing_proxy.h"
#include "mac/home_layout.h"
#include "mac/image.h"
#include "mac/viewwin_palette.h"
#include "msgs.h"
#include "proc_status.h"
#include "process.h"
#include "temp_dir.h"
#include "temp_home.h"
#include "timeouts.h"
#include "utf8.h"
#include "x_clipboard.h"
#include "x_desk.h"
#include "x_recorder.h"
#include "xserver.h"

// Last: Xlib's macros (None, Status, …) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::BlockPattern;
using testing_support::eventually;
using testing_support::Recorder;
using testing_support::XDesk;

constexpr const char* kHostId = "712345678";
constexpr const char* kHostTitle = "Palvero Remote · 712 345 678";
constexpr const char* kViewerId = "812345678";
constexpr const char* kFixedPassword = "fixa-e2e-42";
constexpr int kScreenW = 1920, kScreenH = 1080;

fs::path pictures() { return fs::path(PALVERO_PICTURES_OUT).parent_path() / "viewer-pages"; }

bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (const int shift : {16, 8, 0})
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance)
            return false;
    return true;
}

struct ViewerWindowE2E : ::testing::Test {
    std::unique_ptr<testing_support::XServer> host_x, viewer_x;
    std::string viewer_screen = "1920x1080x24";
    // Through the relay only: the direct link's notice would come and go on its own.
    std::vector<std::string> relay_args{"--no-p2p-forward"};
    std::unique_ptr<testing_support::TestRelay> relay;
    testing_support::TempDir root;
    std::unique_ptr<testing_support::Background> host, viewer;
    std::unique_ptr<XDesk> host_desk, viewer_desk;
    std::unique_ptr<Recorder> recorder;
    Window view = 0;
    XDesk::Geometry view_geometry;

    static fs::path data_of(const fs::path& home) { return home / "Library" / "Application Support" / "Palvero-Remote"; }
    fs::path host_home() const { return root.path() / "host"; }
    fs::path viewer_home() const { return root.path() / "viewer"; }

    void SetUp() override {
        if (!testing_support::XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
        host_x = testing_support::XServer::start();
        viewer_x = testing_support::XServer::start(true, viewer_screen);
        ASSERT_TRUE(host_x && viewer_x) << "the virtual X servers did not start";
        relay = std::make_unique<testing_support::TestRelay>(relay_args);
        testing_support::write_raw(data_of(host_home()) / "identity.txt",
                                   fmt::format("{}\n00112233445566778899aabbccddeeff\n", kHostId));
        testing_support::write_raw(data_of(host_home()) / "settings.json",
                                   fmt::format(R"({{"fixed_password":"{}"}})", kFixedPassword));
        testing_support::write_raw(data_of(viewer_home()) / "identity.txt",
                                   fmt::format("{}\nffeeddccbbaa99887766554433221100\n", kViewerId));
        host_desk = std::make_unique<XDesk>(host_x->name());
        viewer_desk = std::make_unique<XDesk>(viewer_x->name());
        ASSERT_TRUE(*host_desk && *viewer_desk);
    }

    std::unique_ptr<testing_support::Background> launch(const fs::path& home, const std::string& display,
                                                       std::vector<std::string> args = {}) {
        const std::map<std::string, std::optional<std::string>> env{
            {"HOME", home.string()},
            {"DISPLAY", display},
            {"PALVERO_SERVER", fmt::format("ws://127.0.0.1:{}/ws", relay->port())},
            {"APPDATA", std::nullopt},
            {"PALVERO_SNAPSHOT_PAGES", std::nullopt}};
        args.insert(args.begin(), PALVERO_BINARY);
        return std::make_unique<testing_support::Background>(args, env);
    }

    std::string logs() const {
        return fmt::format("host: {}\nviewer: {}", host ? host->stderr_text() : "", viewer ? viewer->stderr_text() : "");
    }

    // Both desktops running, the session started and the viewer window up.
    void start_session(std::vector<std::string> host_args = {}, std::vector<std::string> viewer_args = {}) {
        host = launch(host_home(), host_x->name(), std::move(host_args));
        ASSERT_TRUE(relay->wait(fmt::format(R"("registered":"{}")", kHostId), 30)) << logs();
        const auto home_window = host_desk->wait_viewable("Palvero Remote", true);
        ASSERT_TRUE(home_window) << logs();
        // Off the screen: the host raises its window when the session starts,
        // which on a slow machine comes after the pattern is up, and the
        // pattern is what the tests look at.
        host_desk->move(*home_window, kScreenW, 0);
        ASSERT_TRUE(eventually([&] { return host_desk->geometry(*home_window).x == kScreenW; })) << logs();
        // The whole screen, with the keyboard focus.
        recorder = std::make_unique<Recorder>(host_x->name(), true);
        ASSERT_TRUE(*recorder);

        viewer_args.insert(viewer_args.begin(), {"--connect", kHostId, kFixedPassword});
        viewer = launch(viewer_home(), viewer_x->name(), std::move(viewer_args));
        const auto w = viewer_desk->wait_viewable(kHostTitle);
        ASSERT_TRUE(w) << "no viewer window: " << logs();
        view = *w;
        view_geometry = viewer_desk->geometry(view);
        ASSERT_TRUE(relay->wait(R"("sessions":1,"state":"active")", 30)) << logs();
        // The host's window takes the keyboard when it is presented, which on
        // a slow machine can come after the pattern took it.
        recorder->take_focus();
    }

    // Where a point of the host's screen is shown in the fitted image.
    std::pair<int, int> shown_at(int x, int y) const {
        const double w = view_geometry.width, h = view_geometry.height - 44.0;
        const double s = std::min({w / kScreenW, h / kScreenH, 1.0});
        const double iw = std::floor(kScreenW * s), ih = std::floor(kScreenH * s);
        const double ix = std::floor((w - iw) / 2), iy = 44 + std::floor((h - ih) / 2);
        return {static_cast<int>(ix + x * (iw - 1) / (kScreenW - 1)), static_cast<int>(iy + y * (ih - 1) / (kScreenH - 1))};
    }

    // The block centres of the pattern as the viewer window shows them, all
    // within JPEG's tolerance.
    bool shows_the_pattern() {
        for (int row = 0; row < BlockPattern::kRows; ++row)
            for (int column = 0; column < BlockPattern::kColumns; ++column) {
                const int hx = (2 * column + 1) * kScreenW / (2 * BlockPattern::kColumns);
                const int hy = (2 * row + 1) * kScreenH / (2 * BlockPattern::kRows);
                const auto [vx, vy] = shown_at(hx, hy);
                if (!near(viewer_desk->pixel(view, vx, vy), BlockPattern::color(column, row), 24)) return false;
            }
        return true;
    }
};

TEST_F(ViewerWindowE2E, OpensOnSessionStartAt80PercentOfTheScreenAndShowsTheHostsScreen) {
    ASSERT_NO_FATAL_FAILURE(start_session());
    // No window manager here: the work area is the whole 1920x1080 screen.
    EXPECT_EQ(view_geometry.width, 1536);
    EXPECT_EQ(view_geometry.height, 864);
    EXPECT_EQ(view_geometry.x, 192) << "centred";
    EXPECT_EQ(view_geometry.y, 108);
    EXPECT_TRUE(viewer_desk->has_focus(view)) << "the new window has the keyboard";

    EXPECT_TRUE(eventually([&] { return shows_the_pattern(); })) << logs();
    EXPECT_EQ(viewer_desk->pixel(view, 600, 10), viewwin::palette::kBar) << "the toolbar";
    EXPECT_EQ(viewer_desk->pixel(view, 10, 500), viewwin::palette::kBackground) << "the background beside the fitted image";
    // The title gains the statistics within a second or two.
    EXPECT_TRUE(eventually([&] {
        const std::string t = viewer_desk->title(view);
        return t.find(" · Relay · JPEG · ") != std::string::npos && t.find(" fps · ") != std::string::npos;
    })) << viewer_desk->title(view);
    viewer_desk->save(view, pictures() / "viewer-window.png");
    viewer_desk->save_screen(pictures() / "viewer-screen.png");
    host_desk->save_screen(pictures() / "host-screen.png");

    // A change on the host's screen shows in the window as it happens.
    host_desk->cover(200, 150, 500, 400, 0x101010);
    const auto [cx, cy] = shown_at(450, 350);
    EXPECT_TRUE(eventually([&] { return near(viewer_desk->pixel(view, cx, cy), 0x101010, 24); }))
        << std::hex << viewer_desk->pixel(view, cx, cy) << "\n" << logs();
}

TEST_F(ViewerWindowE2E, ResizingRefitsThePictureAndTamanhoRealPansItWithThePointer) {
    ASSERT_NO_FATAL_FAILURE(start_session());
    ASSERT_TRUE(eventually([&] { return shows_the_pattern(); })) << logs();

    // Half the screen's width and the toolbar: scale 0.5 at (0, 44).
    viewer_desk->resize(view, 960, 584);
    ASSERT_TRUE(eventually([&] { return viewer_desk->geometry(view).width == 960; }));
    view_geometry = viewer_desk->geometry(view);
    EXPECT_TRUE(eventually([&] { return shows_the_pattern(); })) << "refitted";
    EXPECT_TRUE(near(viewer_desk->pixel(view, 2, 46), BlockPattern::color(0, 0), 24));
    EXPECT_TRUE(near(viewer_desk->pixel(view, 957, 581), BlockPattern::color(3, 2), 24));
    viewer_desk->save(view, pictures() / "viewer-window-small.png");

    // "Tamanho real", 700 points from the right edge: the picture at its own
    // size, its top left corner under the pointer at the image's top left...
    viewer_desk->click(view, view_geometry.width - 700 + 65, 22);
    viewer_desk->move_to(view, 1, 45);
    EXPECT_TRUE(eventually([&] {
        return near(viewer_desk->pixel(view, 300, 100), BlockPattern::color(0, 0), 24) &&
               near(viewer_desk->pixel(view, 500, 100), BlockPattern::color(1, 0), 24);
    })) << "the first two blocks at 1:1";
    // ...and its bottom right corner with the pointer kept at the bottom
    // right: each move pans by where the pointer is in the image, so a hand
    // that stays there draws the corner in.
    int step = 0;
    EXPECT_TRUE(eventually([&] {
        ++step;
        viewer_desk->move_to(view, 958 - step % 2, 582 - step % 2);
        return near(viewer_desk->pixel(view, 950, 575), BlockPattern::color(3, 2), 24) &&
               near(viewer_desk->pixel(view, 400, 575), BlockPattern::color(2, 2), 24);
    })) << "panned to the last blocks";
    viewer_desk->save(view, pictures() / "viewer-window-actual-size.png");
    // Clicks in the toolbar and pointer moves sent no button or key.
    EXPECT_TRUE(recorder->rest().empty());
}

TEST_F(ViewerWindowE2E, ClicksWheelAndKeysReachTheHostAndCtrlQGoesThereWithoutQuitting) {
    ASSERT_NO_FATAL_FAILURE(start_session());
    ASSERT_TRUE(eventually([&] { return shows_the_pattern(); })) << logs();

    struct Click {
        unsigned local;   // XTest button on the viewer's screen
        unsigned remote;  // what the host's screen gets
        int hx, hy;       // where on the host
    } clicks[] = {{1, 1, 600, 400}, {3, 3, 1500, 300}, {2, 2, 300, 900}};
    for (const auto& c : clicks) {
        const auto [vx, vy] = shown_at(c.hx, c.hy);
        viewer_desk->click(view, vx, vy, c.local);
        EXPECT_EQ(recorder->events(2), (std::vector<std::string>{fmt::format("press {}", c.remote),
                                                                 fmt::format("release {}", c.remote)}))
            << "button " << c.local << "\n" << logs();
        const auto at = recorder->last_button_at();
        ASSERT_TRUE(at);
        EXPECT_NEAR(at->first, c.hx, 4) << "button " << c.local;
        EXPECT_NEAR(at->second, c.hy, 4) << "button " << c.local;
    }

    // A wheel turned up in the viewer scrolls up on the host (button 4), down
    // is 5; tilted left is 6, right 7.
    const auto [wx, wy] = shown_at(960, 540);
    viewer_desk->move_to(view, wx, wy);
    for (const unsigned b : {4u, 5u, 6u, 7u}) {
        viewer_desk->button(b, true);
        viewer_desk->button(b, false);
        EXPECT_EQ(recorder->events(2),
                  (std::vector<std::string>{fmt::format("press {}", b), fmt::format("release {}", b)}))
            << "wheel button " << b;
    }

    viewer_desk->key(XK_a);
    EXPECT_EQ(recorder->events(2), (std::vector<std::string>{"key down 38 a", "key up 38 a"}));

    // The program's own quit key goes to the remote computer instead.
    viewer_desk->key(XK_q, true);
    EXPECT_EQ(recorder->events(4), (std::vector<std::string>{"key down 37 Control_L", "key down 24 q", "key up 24 q",
                                                            "key up 37 Control_L"}));
    // Super is the Mac's Command key, which reaches a PC as Control.
    viewer_desk->key_with(XK_Super_L, XK_c);
    EXPECT_EQ(recorder->events(4), (std::vector<std::string>{"key down 37 Control_L", "key down 54 c", "key up 54 c",
                                                            "key up 37 Control_L"}));
    // Each press of Caps Lock toggles the host's lock once: a down and an up
    // on the press, nothing on the release.
    for (int i = 0; i < 2; ++i) {
        viewer_desk->raw_key(XK_Caps_Lock, true);
        EXPECT_EQ(recorder->events(2), (std::vector<std::string>{"key down 66 Caps_Lock", "key up 66 Caps_Lock"}));
        viewer_desk->raw_key(XK_Caps_Lock, false);
    }
    viewer_desk->key(XK_b);
    EXPECT_EQ(recorder->events(2), (std::vector<std::string>{"key down 56 b", "key up 56 b"}))
        << "the viewer still runs its session";
    EXPECT_FALSE(viewer->wait_exit(0ms)) << "and did not quit";
    EXPECT_TRUE(viewer_desk->viewable(kHostTitle));
    EXPECT_TRUE(recorder->rest().empty());
}

TEST_F(ViewerWindowE2E, KeysHeldWhenTheWindowLosesTheKeyboardAreReleasedOnTheHost) {
    ASSERT_NO_FATAL_FAILURE(start_session());
    viewer_desk->raw_key(XK_a, true);
    viewer_desk->raw_key(XK_Shift_L, true);
    EXPECT_EQ(recorder->events(2), (std::vector<std::string>{"key down 38 a", "key down 50 Shift_L"}));
    // The user turns to the home window with both keys still down.
    const auto home = viewer_desk->viewable("Palvero Remote", true);
    ASSERT_TRUE(home);
    ASSERT_NE(*home, view);
    viewer_desk->focus(*home);
    // In the order they went down; the host's Shift is still down for the A.
    EXPECT_EQ(recorder->events(2), (std::vector<std::string>{"key up 38 A", "key up 50 Shift_L"}));
    viewer_desk->raw_key(XK_Shift_L, false);
    viewer_desk->raw_key(XK_a, false);
    EXPECT_TRUE(recorder->rest().empty()) << "the keys came up in the other window";
}

TEST_F(ViewerWindowE2E, EncerrarEndsTheSessionAndClosesTheWindow) {
    ASSERT_NO_FATAL_FAILURE(start_session());
    // "Encerrar" is the toolbar's last item, 120 points from the right edge.
    viewer_desk->click(view, view_geometry.width - 120 + 55, 22);
    EXPECT_TRUE(viewer_desk->wait_gone(kHostTitle)) << logs();
    EXPECT_TRUE(relay->wait(R"("sessions":0)", 30)) << logs();
    EXPECT_TRUE(recorder->rest().empty()) << "the click was the toolbar's, not the host's";
    EXPECT_FALSE(viewer->wait_exit(0ms)) << "the program goes on with its home window";
}

TEST_F(ViewerWindowE2E, TheCloseButtonEndsTheSessionAndClosesTheWindow) {
    ASSERT_NO_FATAL_FAILURE(start_session());
    viewer_desk->close_button(view);
    EXPECT_TRUE(viewer_desk->wait_gone(kHostTitle)) << logs();
    EXPECT_TRUE(relay->wait(R"("sessions":0)", 30)) << logs();
    EXPECT_FALSE(viewer->wait_exit(0ms));
}

TEST_F(ViewerWindowE2E, ChatLinesGoBothWaysAndAReceivedLineLeavesTheKeysWithTheViewer) {
    ASSERT_NO_FATAL_FAILURE(start_session());
    // The transcript's text view inside the chat window.
    constexpr int kTx = 28, kTy = 26, kTw = 364, kTh = 234;

    // "Chat" in the toolbar opens the viewer's chat window with the keyboard
    // in its input; the host's opens too, for the technician's "chat opened".
    viewer_desk->click(view, view_geometry.width - 218 + 45, 22);
    const auto viewer_chat = viewer_desk->wait_viewable("Chat · 712 345 678");
    ASSERT_TRUE(viewer_chat) << logs();
    const auto host_chat = host_desk->wait_viewable("Chat · 812 345 678");
    ASSERT_TRUE(host_chat) << logs();
    EXPECT_EQ(host_desk->geometry(*host_chat).width, 420);
    EXPECT_EQ(host_desk->geometry(*host_chat).height, 460);
    ASSERT_TRUE(eventually([&] { return viewer_desk->has_focus(*viewer_chat); }));

    viewer_desk->type("bom dia");
    viewer_desk->key(XK_Return);
    EXPECT_TRUE(eventually([&] { return host_desk->text_lines(*host_chat, kTx, kTy, kTw, kTh) == 1; }))
        << "the technician's line on the host";
    EXPECT_TRUE(eventually([&] { return viewer_desk->text_lines(*viewer_chat, kTx, kTy, kTw, kTh) == 1; }))
        << "and in the technician's own transcript";
    EXPECT_TRUE(recorder->rest().empty()) << "typing in the chat sends no keys to the host's screen";

    // The host's user answers in the chat's input.
    host_desk->focus(*host_chat);
    host_desk->type("oi");
    host_desk->key(XK_Return);
    EXPECT_TRUE(eventually([&] { return viewer_desk->text_lines(*viewer_chat, kTx, kTy, kTw, kTh) == 2; }))
        << "the host's line on the viewer";
    viewer_desk->save(*viewer_chat, pictures() / "viewer-chat.png");
    host_desk->save(*host_chat, pictures() / "host-chat.png");

    // The technician closes the chat and works in the viewer window again;
    // the next line shows the chat, but the keys stay with the remote computer.
    viewer_desk->close_button(*viewer_chat);
    ASSERT_TRUE(viewer_desk->wait_gone("Chat · ")) << logs();
    viewer_desk->focus(view);
    ASSERT_TRUE(eventually([&] { return viewer_desk->has_focus(view); }));
    recorder->take_focus();
    viewer_desk->key(XK_j);
    EXPECT_EQ(recorder->events(2), (std::vector<std::string>{"key down 44 j", "key up 44 j"}));
    host_desk->focus(*host_chat);
    host_desk->type("tudo certo");
    host_desk->key(XK_Return);
    const auto again = viewer_desk->wait_viewable("Chat · 712 345 678");
    ASSERT_TRUE(again) << logs();
    EXPECT_EQ(*again, *viewer_chat) << "the same window, kept";
    EXPECT_TRUE(eventually([&] { return viewer_desk->text_lines(*again, kTx, kTy, kTw, kTh) == 3; }))
        << "with its earlier lines";
    EXPECT_TRUE(viewer_desk->has_focus(view)) << "the received line did not take the keyboard";
    recorder->take_focus();
    viewer_desk->key(XK_k);
    EXPECT_EQ(recorder->events(2), (std::vector<std::string>{"key down 45 k", "key up 45 k"}));
    viewer_desk->save_screen(pictures() / "viewer-screen-chat.png");

    // The session's end closes the chat windows on both sides.
    viewer_desk->click(view, view_geometry.width - 120 + 55, 22);
    EXPECT_TRUE(viewer_desk->wait_gone("Chat · ")) << logs();
    EXPECT_TRUE(host_desk->wait_gone("Chat · ")) << logs();
}

// The chat window "Chat" opens takes the keyboard, and on a display without
// a window manager nothing but its own map ever asks it to paint: the screen
// shows its panels, button and placeholder without it being moved or typed
// into, also while the viewer window paints the frames that keep coming.
TEST_F(ViewerWindowE2E, TheChatWindowChatOpensIsDrawnAsSoonAsItIsMapped) {
    ASSERT_NO_FATAL_FAILURE(start_session());
    viewer_desk->click(view, view_geometry.width - 218 + 45, 22);
    const auto chat = viewer_desk->wait_viewable("Chat · 712 345 678");
    ASSERT_TRUE(chat) << logs();
    const auto at = viewer_desk->geometry(*chat);
    // What the screen holds there, not what the window was last given.
    const auto screen = [&](int x, int y) { return viewer_desk->pixel(viewer_desk->root(), at.x + x, at.y + y); };
    const auto brightness = [&] {
        const auto p = viewer_desk->pixels(viewer_desk->root(), at.x, at.y, 420, 460);
        if (p.size() != 420u * 460u) return -1.0;
        double sum = 0;
        for (const std::uint32_t v : p) sum += ((v >> 16 & 0xFF) + (v >> 8 & 0xFF) + (v & 0xFF)) / (3.0 * 255);
        return sum / static_cast<double>(p.size());
    };
    const auto drawn = [&] {
        return screen(5, 5) == 0xFFFFFF && screen(200, 150) == 0xF1F3F7 && screen(380, 360) == 0xF1F3F7 &&
               near(screen(270, 408), 0xE11B2E, 24) && brightness() > 0.9;
    };
    EXPECT_TRUE(eventually(drawn, 5s)) << "mean brightness " << brightness();
    EXPECT_TRUE(eventually([&] { return viewer_desk->has_focus(*chat); })) << "it has the keyboard";
    const auto input = viewer_desk->pixels(viewer_desk->root(), at.x + 28, at.y + 292, 172, 20);
    EXPECT_GT(std::count_if(input.begin(), input.end(), [](std::uint32_t v) { return v != 0xF1F3F7; }), 20)
        << "the placeholder";
    const double first = brightness();

    // Frames go on: a change on the host's screen reaches the viewer window
    // beside the chat, and the chat stays as it was.
    host_desk->cover(100, 100, 200, 200, 0x101010);
    const auto [cx, cy] = shown_at(200, 200);
    EXPECT_TRUE(eventually([&] { return near(viewer_desk->pixel(view, cx, cy), 0x101010, 24); })) << logs();
    EXPECT_TRUE(drawn()) << "mean brightness " << brightness();
    RecordProperty("brightness", fmt::format("{:.2f} at once, {:.2f} after frames", first, brightness()));
    viewer_desk->save_screen(pictures() / "viewer-chat-opened.png");
}

// Three megabytes pasted into the chat's input: the desktop goes on at once,
// the picture and the clicks of the session with it, and the input holds the
// paste's start, as much as a chat line keeps.
TEST_F(ViewerWindowE2E, APasteOfThreeMegabytesIntoTheChatLeavesTheDesktopAnsweringAndKeepsItsStart) {
    ASSERT_NO_FATAL_FAILURE(start_session());
    ASSERT_TRUE(eventually([&] { return shows_the_pattern(); })) << logs();
    viewer_desk->click(view, view_geometry.width - 218 + 45, 22);
    const auto chat = viewer_desk->wait_viewable("Chat · 712 345 678");
    ASSERT_TRUE(chat) << logs();
    ASSERT_TRUE(eventually([&] { return viewer_desk->has_focus(*chat); }));
    const pid_t pid = viewer->pid();
    ASSERT_TRUE(testing_support::reset_peak(pid));
    const long rss_before = testing_support::status_kib(pid, "VmRSS");
    const double cpu_before = testing_support::cpu_seconds(pid);

    // After the 17 bytes of its start the bound falls inside an "á".
    std::string pasted = "Colei isto aqui: ";
    while (pasted.size() < 3'000'000) pasted += "um texto colado várias vezes, ";
    testing_support::ClipboardOwner clipboard(viewer_x->name(), pasted);
    ASSERT_TRUE(clipboard);
    const auto pasted_at = std::chrono::steady_clock::now();
    viewer_desk->key(XK_v, true);
    ASSERT_TRUE(eventually([&] { return clipboard.answered() > 0; })) << "the program asked for the text";

    // The session's picture goes on while the text goes in...
    host_desk->cover(200, 150, 500, 400, 0x101010);
    const auto [cx, cy] = shown_at(450, 350);
    EXPECT_TRUE(eventually([&] { return near(viewer_desk->pixel(view, cx, cy), 0x101010, 24); }, 10s))
        << "the picture stood still\n" << logs();
    // ...and the input shows it; a desktop that stood still shows it late.
    constexpr int kIx = 28, kIy = 292, kIw = 364, kIh = 88;
    const bool shown = eventually([&] { return viewer_desk->inked_rows(*chat, kIx, kIy, kIw, kIh) > 20; }, 120s);
    const auto shown_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pasted_at);
    EXPECT_TRUE(shown) << logs();
    EXPECT_LT(shown_after, 10s);
    const double cpu = testing_support::cpu_seconds(pid) - cpu_before;
    const long peak = testing_support::status_kib(pid, "VmHWM");
    // The input scrolls within its frame: the window keeps its size, and
    // "Enviar" shows on the screen below the input.
    const auto at = viewer_desk->geometry(*chat);
    EXPECT_EQ(at.height, 460);
    EXPECT_TRUE(near(viewer_desk->pixel(viewer_desk->root(), at.x + 270, at.y + 408), 0xE11B2E, 24)) << "Enviar";
    viewer_desk->save_screen(pictures() / "viewer-chat-pasted.png");

    // What the input holds, copied out of it.
    viewer_desk->key(XK_a, true);
    viewer_desk->key(XK_c, true);
    ASSERT_TRUE(eventually([&] { return clipboard.taken(); })) << "the program copied its input";
    const auto held = viewer_desk->clipboard();
    ASSERT_TRUE(held);
    EXPECT_LE(held->size(), msgs::kMaxChatTextBytes);
    EXPECT_GT(held->size() + 4, msgs::kMaxChatTextBytes) << "within a character of the bound";
    EXPECT_TRUE(utf8::valid(*held)) << "cut where a character ends";
    EXPECT_EQ(pasted.compare(0, held->size(), *held), 0) << "the paste's start";

    // The session's input still reaches the host: away from the chat
    // windows on both screens and from the cover.
    const auto [vx, vy] = shown_at(1500, 200);
    viewer_desk->click(view, vx, vy);
    EXPECT_EQ(recorder->events(2, 10s), (std::vector<std::string>{"press 1", "release 1"})) << logs();

    const std::string figures = fmt::format("shown after {} ms, {:.1f} s of processor time, {} KiB resident before, "
                                            "{} KiB at the peak",
                                            shown_after.count(), cpu, rss_before, peak);
    RecordProperty("paste of 3 MB", figures);
    std::cout << "[ figures  ] paste of 3 MB: " << figures << "\n";
}

// ---- a notice where the toolbar has no room for its pill ----

// A screen on which the viewer window opens (at 80 %) too narrow for the pill.
struct NarrowScreen {
    const char* name;
    const char* size;
    int window_width;
};

void PrintTo(const NarrowScreen& screen, std::ostream* os) { *os << screen.name; }

struct NarrowViewerE2E : ViewerWindowE2E, ::testing::WithParamInterface<NarrowScreen> {
    NarrowViewerE2E() { viewer_screen = GetParam().size; }
    // The window's title carries the notice right after the ID.
    bool title_starts(const std::string& notice) {
        return viewer_desk->title(view).rfind(fmt::format("{} · {} · ", kHostTitle, notice), 0) == 0;
    }
};

TEST_P(NarrowViewerE2E, TheTitleCarriesTheReplyToGravarAndAFileTheHostCouldNotSave) {
    // The host cannot make its folder for received files: a file has its name.
    testing_support::write_raw(host_home() / "Documents" / "Palvero Remote" / "Arquivos recebidos", "");
    // Alone in the viewer's desktop folder, so that the file panel's list holds nothing else.
    testing_support::write_raw(viewer_home() / "Desktop" / "relatorio.txt", "dados");
    ASSERT_NO_FATAL_FAILURE(start_session());
    ASSERT_EQ(view_geometry.width, GetParam().window_width);

    // "Gravar", 444 points from the right edge.
    viewer_desk->click(view, view_geometry.width - 444 + 50, 22);
    EXPECT_TRUE(eventually([&] { return title_starts("A gravação ainda não existe neste computador."); }))
        << viewer_desk->title(view);

    // "Arquivos", 336 points from the right edge: the file panel.
    viewer_desk->click(view, view_geometry.width - 336 + 55, 22);
    const auto panel = viewer_desk->wait_viewable("Escolha os arquivos");
    ASSERT_TRUE(panel) << logs();
    viewer_desk->focus(*panel);
    ASSERT_TRUE(eventually([&] { return viewer_desk->has_focus(*panel); }));
    // To the desktop folder (Alt-D), where the file is the list's one name
    // (End), chosen with Return; again while the folder is being read.
    viewer_desk->key_with(XK_Alt_L, XK_d);
    EXPECT_TRUE(eventually(
        [&] {
            viewer_desk->key(XK_End);
            viewer_desk->key(XK_Return);
            return !viewer_desk->viewable("Escolha os arquivos");
        },
        20s, 1s))
        << logs();
    const std::string failure = "relatorio.txt: o outro computador cancelou ou não pôde gravar o arquivo";
    EXPECT_TRUE(eventually([&] { return title_starts(failure); })) << viewer_desk->title(view) << "\n" << logs();
    viewer_desk->save(view, pictures() / fmt::format("viewer-window-failure-{}.png", GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(Screens, NarrowViewerE2E,
                         ::testing::Values(NarrowScreen{"Screen1280x800", "1280x800x24", 1024},
                                           NarrowScreen{"Screen1680x1050", "1680x1050x24", 1344}),
                         [](const auto& info) { return std::string(info.param.name); });

// Snapshot mode on both sides: the viewer's "viewer.png" holds the host's
// screen, and its synthetic click and keys reach the host once, at its first
// step four seconds or more after its first picture of the viewer window.
TEST_F(ViewerWindowE2E, SnapshotsShowTheSessionAndTheirSyntheticInputReachesTheHost) {
    const fs::path shots = root.path() / "shots";
    fs::create_directories(shots / "host");
    fs::create_directories(shots / "viewer");
    ASSERT_NO_FATAL_FAILURE(start_session({"--snapshot", (shots / "host").string()},
                                          {"--snapshot", (shots / "viewer").string(), "--snapshot-pages"}));
    ASSERT_TRUE(eventually([&] { return shows_the_pattern(); })) << logs();

    const auto picture_shows_pattern = [&] {
        const auto bytes = testing_support::slurp(shots / "viewer" / "viewer.png");
        auto png = image::surface_from_png(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        if (!png || cairo_image_surface_get_width(png.get()) != view_geometry.width) return false;
        cairo_surface_flush(png.get());
        const auto* data = cairo_image_surface_get_data(png.get());
        const int stride = cairo_image_surface_get_stride(png.get());
        for (int row = 0; row < BlockPattern::kRows; ++row)
            for (int column = 0; column < BlockPattern::kColumns; ++column) {
                const auto [vx, vy] = shown_at((2 * column + 1) * kScreenW / (2 * BlockPattern::kColumns),
                                               (2 * row + 1) * kScreenH / (2 * BlockPattern::kRows));
                const auto* p = data + vy * stride + vx * 4;
                const std::uint32_t rgb = (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
                if (!near(rgb, BlockPattern::color(column, row), 24)) return false;
            }
        return true;
    };
    EXPECT_TRUE(eventually(picture_shows_pattern, 40s)) << logs();

    // The synthetic click lands at the centre of the host's screen, then A, then C.
    EXPECT_EQ(recorder->through("key up 54 c", 40s),
              (std::vector<std::string>{"press 1", "release 1", "key down 38 a", "key up 38 a", "key down 54 c",
                                        "key up 54 c"}))
        << logs();
    const auto at = recorder->last_button_at();
    ASSERT_TRUE(at);
    EXPECT_NEAR(at->first, kScreenW / 2, 4);
    EXPECT_NEAR(at->second, kScreenH / 2, 4);

    for (const char* name : {"main-home.png", "tela.png"}) {
        EXPECT_TRUE(fs::exists(shots / "host" / name)) << name;
        EXPECT_TRUE(fs::exists(shots / "viewer" / name)) << name;
    }
    EXPECT_FALSE(fs::exists(shots / "host" / "viewer.png")) << "the host has no viewer window";
}

// ---- the network fails under a running session ----

// The home window's status bar: the colour of its dot, and the fill where
// its button ("Encerrar" while a session runs) would be.
constexpr std::uint32_t kDotSession = 0x24A148;  // a session runs
constexpr std::uint32_t kDotWaiting = 0xE08E0B;  // a notice of the waiting kind
constexpr std::uint32_t kDotInfo = 0x2563EB;     // an information notice
constexpr std::uint32_t kButtonFill = 0xFFFFFF;
constexpr std::uint32_t kInfoFill = 0xEAF3FF;

std::string contains(bool direct) { return direct ? " · Direto · " : " · Relay · "; }

// The relay goes away under a running session, with the direct link up or
// without one, and comes back on the same port.
struct RelayLossE2E : ViewerWindowE2E, ::testing::WithParamInterface<bool> {
    RelayLossE2E() {
        if (GetParam()) relay_args.clear();  // the relay forwards the direct link's announcement
    }
};

TEST_P(RelayLossE2E, BothSidesShowTheEndAndTheViewerConnectsAgainOnceTheRelayIsBack) {
    const bool direct = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_session());
    ASSERT_TRUE(eventually([&] { return viewer_desk->title(view).find(contains(direct)) != std::string::npos; }))
        << viewer_desk->title(view) << "\n" << logs();
    ASSERT_TRUE(eventually([&] { return shows_the_pattern(); })) << logs();
    const auto host_home = host_desk->viewable("Palvero Remote", true);
    const auto viewer_home = viewer_desk->viewable("Palvero Remote", true);
    ASSERT_TRUE(host_home && viewer_home);
    // Over the recorder's pattern and the viewer window, to be read.
    host_desk->move(*host_home, (kScreenW - draw::kHomeWidth) / 2, (kScreenH - draw::kHomeHeight) / 2);
    host_desk->raise(*host_home);
    viewer_desk->raise(*viewer_home);
    ASSERT_TRUE(eventually([&] { return host_desk->pixel(*host_home, 780, 378) == kButtonFill; })) << "Encerrar";
    ASSERT_TRUE(eventually([&] { return viewer_desk->pixel(*viewer_home, 242, 378) == kDotSession; }));

    const auto port = relay->port();
    ASSERT_EQ(::kill(relay->process().pid(), SIGKILL), 0);
    relay.reset();
    // Within a few seconds the viewer window closes with a notice on the
    // home window, and the host's status bar no longer shows a technician.
    EXPECT_TRUE(eventually([&] { return !viewer_desk->viewable(kHostTitle); }, 15s)) << logs();
    EXPECT_TRUE(eventually([&] { return viewer_desk->pixel(*viewer_home, 242, 378) == kDotWaiting; }, 15s))
        << logs();
    EXPECT_TRUE(eventually(
        [&] {
            return host_desk->pixel(*host_home, 242, 378) == kDotInfo &&
                   host_desk->pixel(*host_home, 780, 378) == kInfoFill;
        },
        15s))
        << logs();
    viewer_desk->save(*viewer_home, pictures() / (direct ? "relay-lost-viewer-direct.png" : "relay-lost-viewer.png"));
    host_desk->save(*host_home, pictures() / (direct ? "relay-lost-host-direct.png" : "relay-lost-host.png"));

    host_desk->raise(static_cast<Window>(recorder->window()));  // the pattern to see again
    std::vector<std::string> again = relay_args;
    again.insert(again.end(), {"--port", std::to_string(port)});
    relay = std::make_unique<testing_support::TestRelay>(again);
    ASSERT_TRUE(relay->wait(fmt::format(R"("registered":["{}","{}"])", kHostId, kViewerId), 30)) << logs();
    // "Conectar", with the ID and the password still in their fields.
    const draw::Rect connect = home::layout::kConnect;
    viewer_desk->click(*viewer_home, static_cast<int>(connect.x + connect.width / 2),
                       static_cast<int>(connect.y + connect.height / 2));
    const auto w = viewer_desk->wait_viewable(kHostTitle);
    ASSERT_TRUE(w) << logs();
    view = *w;
    view_geometry = viewer_desk->geometry(view);
    EXPECT_TRUE(eventually([&] { return shows_the_pattern(); })) << logs();
    EXPECT_TRUE(relay->wait(R"("sessions":1,"state":"active")", 30)) << logs();
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayLossE2E, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "DirectLink" : "RelayOnly"; });

// The direct link goes through a proxy that stops carrying one way, or both,
// in the middle of a message or between two messages (as a NAT that drops
// its mapping: no reset, nothing more arrives). The host has the smaller ID:
// it dials the port the viewer announced, which the relay replaces by the
// proxy's.
// What goes on meanwhile: the host's screen changes, so it owes frames; or
// the screen is still and the technician keeps moving the pointer, or
// clicks once, so only the viewer has sent something.
enum class Meanwhile { kScreenChanges, kViewerMoves, kViewerClicksOnAStillScreen };

struct LinkStop {
    const char* name;
    bool between_messages;  // else one byte of a message goes, then nothing
    std::vector<testing_support::FreezingProxy::Direction> ways;
    std::chrono::seconds limit;  // from the stop until frames and clicks go over the relay
    Meanwhile meanwhile = Meanwhile::kScreenChanges;
};

void PrintTo(const LinkStop& stop, std::ostream* os) { *os << stop.name; }

struct LinkFreezeE2E : ViewerWindowE2E, ::testing::WithParamInterface<LinkStop> {
    std::unique_ptr<testing_support::FreezingProxy> proxy;
    LinkFreezeE2E() { relay_args.clear(); }

    // The toolbar's "● Direto" is green, its "● Relay" grey.
    bool label_green() {
        const auto p = viewer_desk->pixels(view, 10, 0, 78, 44);
        return std::any_of(p.begin(), p.end(), [](std::uint32_t c) { return near(c, 0x3FB950, 16); });
    }
    // A session whose direct link goes through the proxy, up and showing the host's screen.
    void start_over_the_proxy() {
        proxy = std::make_unique<testing_support::FreezingProxy>([this] { return relay->announced_p2p_port(); });
        ASSERT_NE(proxy->port(), 0);
        ASSERT_TRUE(testing_support::TestRelay::ok(
            relay->control(fmt::format(R"({{"cmd":"set","values":{{"p2p_port":{}}}}})", proxy->port()))));
        ASSERT_NO_FATAL_FAILURE(start_session());
        ASSERT_TRUE(eventually([&] { return viewer_desk->title(view).find(contains(true)) != std::string::npos; }))
            << viewer_desk->title(view) << "\n" << logs();
        ASSERT_TRUE(proxy->wait_forwarding(1s));
        ASSERT_TRUE(eventually([&] { return shows_the_pattern(); })) << logs();
    }
    // Screen frames the relay received from the host.
    int relayed_frames(int host_conn) {
        const auto heads = relay->binary_heads(host_conn);
        return static_cast<int>(
            std::count_if(heads.begin(), heads.end(), [](const std::string& h) { return h.rfind("01", 0) == 0; }));
    }
};

TEST_P(LinkFreezeE2E, FramesAndClicksGoOverTheRelaySoonAfterTheStop) {
    const LinkStop& stop = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_over_the_proxy());
    ASSERT_TRUE(eventually([&] { return label_green(); }));
    const int host_conn = relay->conn_of(kHostId);
    const int frames_before = relayed_frames(host_conn);

    for (const auto way : stop.ways) {
        if (stop.between_messages)
            proxy->cut(way);
        else
            proxy->freeze(way);
    }
    const auto cut_at = std::chrono::steady_clock::now();
    auto stopped_at = cut_at;
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(stopped_at + stop.limit -
                                                                     std::chrono::steady_clock::now());
    };
    const auto since_stop = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count();
    };
    const auto viewer_on_relay = [&] { return viewer_desk->title(view).find(contains(false)) != std::string::npos; };
    std::optional<double> host_back, viewer_back;
    std::optional<std::chrono::steady_clock::time_point> host_back_at;
    if (stop.meanwhile == Meanwhile::kViewerClicksOnAStillScreen) {
        // The click goes into the link; the host, which has sent nothing,
        // cannot tell, so the viewer has to find it out.
        const auto [mx, my] = shown_at(100, 100);
        viewer_desk->click(view, mx, my);
        if (eventually(viewer_on_relay, left())) viewer_back = since_stop();
        std::cout << fmt::format("[ figures  ] {}: viewer on the relay after {} s\n", stop.name,
                                 viewer_back ? fmt::format("{:.1f}", *viewer_back) : "-");
        ASSERT_TRUE(viewer_back) << viewer_desk->title(view) << "\n" << logs();
        // From now on the host owes frames; what is left to do gets the bound again.
        stopped_at = std::chrono::steady_clock::now();
    }
    // Something new on the host's screen, so that frames go out (and the
    // viewer's acknowledgements come back).
    if (stop.meanwhile != Meanwhile::kViewerMoves) host_desk->cover(300, 200, 400, 300, 0x3050F0);
    // When each side went back to the relay: the host's frames reach the
    // relay again, the viewer's title says so.
    int step = 0;
    eventually(
        [&] {
            if (!host_back && relayed_frames(host_conn) > frames_before) {
                host_back = since_stop();
                host_back_at = std::chrono::steady_clock::now();
            }
            if (!viewer_back && viewer_on_relay()) viewer_back = since_stop();
            if (stop.meanwhile == Meanwhile::kViewerMoves) {
                const auto [mx, my] = shown_at(200 + ++step % 400, 300);
                viewer_desk->move_to(view, mx, my);
            }
            return host_back && viewer_back;
        },
        left(), std::chrono::milliseconds(100));
    std::cout << fmt::format("[ figures  ] {}: host on the relay after {} s, viewer after {} s\n", stop.name,
                             host_back ? fmt::format("{:.1f}", *host_back) : "-",
                             viewer_back ? fmt::format("{:.1f}", *viewer_back) : "-");
    EXPECT_TRUE(host_back) << "frames came over the relay\n" << logs();
    EXPECT_TRUE(viewer_back) << viewer_desk->title(view) << "\n" << logs();
    if (stop.meanwhile == Meanwhile::kViewerClicksOnAStillScreen && host_back_at) {
        // The viewer's fall-back tells the host through the relay: it leaves
        // the link too, rather than find it dead with a bound of its own.
        const auto host_after_cut = *host_back_at - cut_at;
        std::cout << fmt::format("[ figures  ] {}: host on the relay {:.1f} s after the cut\n", stop.name,
                                 std::chrono::duration<double>(host_after_cut).count());
        EXPECT_LE(host_after_cut, stop.limit) << "within the bound of the viewer's fall-back";
    }
    if (stop.meanwhile == Meanwhile::kViewerMoves) host_desk->cover(300, 200, 400, 300, 0x3050F0);
    EXPECT_TRUE(eventually([&] { return !label_green(); }, left())) << "the label says Relay";
    const auto [cx, cy] = shown_at(500, 350);
    EXPECT_TRUE(eventually([&] { return near(viewer_desk->pixel(view, cx, cy), 0x3050F0, 24); }, left()))
        << logs();
    viewer_desk->save(view, pictures() / fmt::format("viewer-window-link-{}.png", stop.name));

    const auto [vx, vy] = shown_at(1200, 800);
    viewer_desk->click(view, vx, vy);
    EXPECT_EQ(recorder->events(2, std::max(left(), std::chrono::milliseconds(5000))),
              (std::vector<std::string>{"press 1", "release 1"}))
        << logs();
    const auto at = recorder->last_button_at();
    ASSERT_TRUE(at);
    EXPECT_NEAR(at->first, 1200, 4);
    EXPECT_NEAR(at->second, 800, 4);
}

// What the viewer does to find a dead link out costs a live one nothing: on
// a still screen, a technician who keeps moving the pointer for longer than
// the bound is answered, and the link stays.
struct LiveLinkE2E : LinkFreezeE2E {};

TEST_F(LiveLinkE2E, AStillScreenAndAMovingPointerKeepTheLink) {
    ASSERT_NO_FATAL_FAILURE(start_over_the_proxy());
    const auto until = std::chrono::steady_clock::now() + 2 * timeouts::kLinkSilence;
    int step = 0;
    bool stayed = true;
    while (std::chrono::steady_clock::now() < until && stayed) {
        const auto [mx, my] = shown_at(200 + ++step % 400, 300);
        viewer_desk->move_to(view, mx, my);
        stayed = viewer_desk->title(view).find(contains(true)) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(stayed) << viewer_desk->title(view) << "\n" << logs();
}

using Way = testing_support::FreezingProxy::Direction;
INSTANTIATE_TEST_SUITE_P(
    Ways, LinkFreezeE2E,
    ::testing::Values(LinkStop{"HostToViewer", false, {Way::kToTarget}, 10s},
                      LinkStop{"ViewerToHost", false, {Way::kToClient}, 10s},
                      LinkStop{"BetweenMessagesBothWays", true, {Way::kToTarget, Way::kToClient}, 15s},
                      LinkStop{"BetweenMessagesHostToViewer", true, {Way::kToTarget}, 15s},
                      LinkStop{"BetweenMessagesViewerToHost", true, {Way::kToClient}, 15s},
                      LinkStop{"BetweenMessagesHostToViewerWhileTheViewerMoves", true, {Way::kToTarget}, 15s,
                               Meanwhile::kViewerMoves},
                      LinkStop{"BetweenMessagesViewerToHostOnAStillScreen", true, {Way::kToClient}, 15s,
                               Meanwhile::kViewerClicksOnAStillScreen},
                      LinkStop{"BetweenMessagesBothWaysOnAStillScreen", true, {Way::kToTarget, Way::kToClient}, 15s,
                               Meanwhile::kViewerClicksOnAStillScreen}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
