// The main job's own window on the host's screen: it shows where the
// viewer's click and keys land, in the program's language.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <filesystem>
#include <string>

#include "eventually.h"
#include "process.h"
#include "x_desk.h"
#include "xserver.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Background;
using testing_support::XDesk;
using testing_support::XServer;

// Found two directories above PALVERO_RELAY_DIR, under scripts; the window runs as its own python3
// process on the test's X server.
std::filesystem::path demo_window_script() {
    return std::filesystem::path(PALVERO_RELAY_DIR).parent_path().parent_path() / "scripts" / "demo_window.py";
}

TEST(DemoWindowE2E, SpeaksPortugueseAndReportsTheClickAndKeysThatLand) {
    if (!XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    // The geometry string follows Xvfb's width x height x depth form.
    auto x = XServer::start(true, "1024x768x24");
    ASSERT_TRUE(x) << "no X server";
    Background window({"/usr/bin/python3", demo_window_script().string(), "100", "80", "640", "400"},
                      {{"DISPLAY", x->name()}});
    // The script prints ready once its window exists; waiting for that first keeps the title
    // lookup below from racing the window's creation.
    ASSERT_TRUE(window.wait_line("ready", 60s)) << window.stderr_text();
    XDesk desk(x->name());
    ASSERT_TRUE(desk);
    const auto w = desk.wait_viewable("Demonstração do Palvero Remote", true);
    ASSERT_TRUE(w) << "the window's title is the program's language";

    desk.click(*w, 300, 200);
    // wait_line returns the text after the prefix, so the click must come back with the same
    // window coordinates that were sent.
    const auto click = window.wait_line("click ", 30s);
    ASSERT_TRUE(click);
    EXPECT_EQ(*click, "300 200");
    desk.focus(*w);
    desk.key(XK_a);
    const auto key = window.wait_line("key ", 30s);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, "a");
    // Polled, since the dot may be painted after the click line is printed.
    EXPECT_TRUE(testing_support::eventually([&] { return desk.pixel(*w, 300, 200) == 0xE11B2E; }))
        << "a red dot where the click landed";
    desk.save(*w, std::filesystem::path(PALVERO_PICTURES_OUT) / "demo-window.png");
}

}  // namespace
