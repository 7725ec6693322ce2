// The permission polls against virtual X servers of the test's own: a screen
// that a capture can start on counts as Screen Recording, XTEST as Accessibility,
// and a display that cannot be reached as neither. Each check runs in a child
// process, since the polls keep their X connection for the process's life.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "mac/app.h"
#include "xserver.h"

namespace {

using testing_support::XServer;

struct Granted {
    bool screen = false;
    bool input = false;
};

// The two polls as a process on that display sees them.
Granted poll_in_child(const std::string& display) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("DISPLAY", display.c_str(), 1);
        const int bits = (app::screen_recording_preflight() ? 1 : 0) | (app::accessibility_trusted() ? 2 : 0);
        ::_exit(bits);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    const int bits = WEXITSTATUS(status);
    return {(bits & 1) != 0, (bits & 2) != 0};
}

TEST(PermissionsX11, WhatTheDisplayAllowsIsWhatThePollsReport) {
    if (!XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    {
        auto x = XServer::start();
        ASSERT_TRUE(x);
        const Granted g = poll_in_child(x->name());
        EXPECT_TRUE(g.screen);
        EXPECT_TRUE(g.input);
    }
    // A screen counts as recordable at every depth a capture converts, and
    // not where its pixels are colour indexes: a capture could not start.
    for (const auto& [depth, recordable] : {std::pair{"16", true}, {"30", true}, {"8", false}}) {
        auto x = XServer::start(true, std::string("640x480x") + depth);
        ASSERT_TRUE(x);
        EXPECT_EQ(poll_in_child(x->name()).screen, recordable) << "depth " << depth;
    }
    {
        auto x = XServer::start(true, "640x480x24", {"XTEST"});
        ASSERT_TRUE(x);
        const Granted g = poll_in_child(x->name());
        EXPECT_TRUE(g.screen);
        EXPECT_FALSE(g.input) << "a server without XTEST cannot take injected input";
    }
    {
        auto x = XServer::start(true, "640x480x24");
        ASSERT_TRUE(x);
        const std::string gone = x->name();
        x->kill();
        const Granted g = poll_in_child(gone);
        EXPECT_FALSE(g.screen);
        EXPECT_FALSE(g.input);
    }
}

}  // namespace
