// The desktop program under a virtual X server of the test's own, against
// the test relay: it registers, connects when an ID and a password are typed
// into its fields, comes back when launched again, and quits on Ctrl+Q.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine_instance.h"
#include "process.h"
#include "temp_dir.h"
#include "temp_home.h"
#include "x_desk.h"
#include "xserver.h"

// Last: Xlib's macros (None, Status, …) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Written into the identity file before each launch, so the program registers under this ID and
// running() can look for it in the relay's state.
constexpr const char* kId = "512345678";
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

// One run of the program whose exit code the test waits for.
class Desktop {
public:
    Desktop(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env)
        : proc_(argv_of(args), env) {}

    pid_t pid() const { return proc_.pid(); }
    std::optional<int> wait_exit(std::chrono::milliseconds limit) { return proc_.wait_exit(limit); }
    std::string stderr_text() const { return proc_.stderr_text(); }

private:
    // The binary goes first so it becomes argv[0]; the test's arguments follow unchanged.
    static std::vector<std::string> argv_of(const std::vector<std::string>& args) {
        std::vector<std::string> argv{PALVERO_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    testing_support::Background proc_;
};

struct DesktopE2E : ::testing::Test {
    std::unique_ptr<testing_support::XServer> x;
    std::unique_ptr<testing_support::TestRelay> relay;
    // Declared before home: members are initialised in declaration order, and home is built from
    // root.path().
    TempDir root;
    fs::path home = root.path() / "home";
    std::unique_ptr<testing_support::XDesk> hands;

    void SetUp() override {
        if (!testing_support::XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
        x = testing_support::XServer::start();
        ASSERT_TRUE(x) << "the virtual X server did not start";
        relay = std::make_unique<testing_support::TestRelay>();
        const fs::path data = home / "Library" / "Application Support" / "Palvero-Remote";
        // The identity lands under the test's own HOME before anything starts, so every launch
        // within one test shares this identity.
        testing_support::write_raw(data / "identity.txt", fmt::format("{}\n{}\n", kId, kSecret));
        // A person's pace: each action taken in before the next.
        hands = std::make_unique<testing_support::XDesk>(x->name(), testing_support::XDesk::Pace{10ms, 100ms});
        // Fails the setup when the helper could not open the test's display.
        ASSERT_TRUE(*hands);
    }

    // Points the program at the test's display and relay; entries set to nullopt keep outer values
    // of those variables out of the child, which the no-display test relies on for DISPLAY.
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"HOME", home.string()},
                {"DISPLAY", x->name()},
                {"PALVERO_SERVER", fmt::format("ws://127.0.0.1:{}/ws", relay->port())},
                {"APPDATA", std::nullopt},
                {"PALVERO_SNAPSHOT_PAGES", std::nullopt}};
    }
    std::unique_ptr<Desktop> launch(const std::vector<std::string>& args = {}) {
        return std::make_unique<Desktop>(args, env());
    }
    // Started, registered and showing its window.
    std::optional<Window> running(Desktop& d) {
        // The relay's state mentions the fixed ID only once the program has registered; only then
        // is the window looked for by its title.
        if (!relay->wait(fmt::format(R"("registered":"{}")", kId), 20)) {
            ADD_FAILURE() << "not registered: " << d.stderr_text();
            return std::nullopt;
        }
        auto w = hands->wait_viewable("Palvero Remote", true);
        if (!w) ADD_FAILURE() << "no window: " << d.stderr_text();
        return w;
    }
};

TEST_F(DesktopE2E, RegistersAndConnectsWhenAnIdAndPasswordAreTypedAndEnterPressed) {
    auto desktop = launch();
    const auto w = running(*desktop);
    ASSERT_TRUE(w);

    // A second engine in its own home under the test's root, so it registers apart from the
    // desktop and serves as the machine being reached.
    testing_support::Instance host(relay->address(), root.path() / "host");
    const std::string host_id = host.registered();

    hands->focus(*w);
    hands->click(*w, 646 + 30, 238 + 11);  // the ID field
    hands->type(host_id);
    hands->click(*w, 646 + 30, 284 + 11);  // the password field
    hands->type(host.password);
    hands->key(XK_Return);

    // An empty result from expect counts as the event never arriving.
    EXPECT_NE(host.expect("SessionStarted", 15s), "") << desktop->stderr_text();
    EXPECT_TRUE(relay->wait(R"("sessions":1,"state":"active")", 10));
    const std::string record = testing_support::slurp(relay->record());
    // The relay's record stores each message as an escaped JSON string, so the expected connect
    // body carries backslash-quoted keys in this order.
    EXPECT_NE(record.find(fmt::format(R"(\"type\":\"connect\",\"target\":\"{}\",\"password\":\"{}\")", host_id,
                                      host.password)),
              std::string::npos)
        << record;
}

TEST_F(DesktopE2E, CommandLineConnectRunsOnceRegisteredAndHidesThePassword) {
    testing_support::Instance host(relay->address(), root.path() / "host");
    const std::string host_id = host.registered();
    auto desktop = launch({"--connect", host_id, host.password});
    ASSERT_TRUE(running(*desktop));
    EXPECT_NE(host.expect("SessionStarted", 15s), "") << desktop->stderr_text();

    // /proc/<pid>/cmdline lists the running process's arguments separated by NUL bytes; the ID
    // must still be there and the password must not.
    const std::string cmdline = testing_support::slurp(fmt::format("/proc/{}/cmdline", desktop->pid()));
    EXPECT_NE(cmdline.find(host_id), std::string::npos) << "the ID stays";
    EXPECT_EQ(cmdline.find(host.password), std::string::npos) << "the password went";
}

TEST_F(DesktopE2E, ASecondLaunchBringsTheRunningWindowBackAndExitsZero) {
    auto desktop = launch();
    const auto w = running(*desktop);
    ASSERT_TRUE(w);
    hands->focus(*w);
    hands->key(XK_h, true);  // Ctrl+H hides
    ASSERT_TRUE(hands->wait_gone("Palvero Remote", true)) << desktop->stderr_text();

    // With the first copy hidden, a second launch must hand over to it and exit 0, bringing its
    // window back.
    auto second = launch();
    EXPECT_EQ(second->wait_exit(20s), 0) << second->stderr_text();
    EXPECT_TRUE(hands->wait_viewable("Palvero Remote", true)) << "the running desktop came forward";

    // Even with --connect arguments, a later launch only reports that the program is already
    // running and exits 0.
    auto third = launch({"--connect", "123456789", "abc"});
    EXPECT_EQ(third->wait_exit(20s), 0);
    EXPECT_NE(third->stderr_text().find("já está em execução"), std::string::npos) << third->stderr_text();

    const std::string state = relay->control(R"({"cmd":"state"})");
    // A single connection at the relay means neither later launch started an engine of its own.
    EXPECT_TRUE(relay->wait(R"("conns":1)", 2)) << "only one engine registered this identity: " << state;
    // wait_exit with a zero limit gives no value while the process is still alive.
    EXPECT_FALSE(desktop->wait_exit(0ms)) << "the first desktop still runs";
}

TEST_F(DesktopE2E, CtrlQQuitsWithExitCodeZero) {
    auto desktop = launch();
    const auto w = running(*desktop);
    ASSERT_TRUE(w);
    hands->focus(*w);
    hands->key(XK_q, true);
    EXPECT_EQ(desktop->wait_exit(10s), 0) << desktop->stderr_text();
}

TEST_F(DesktopE2E, CtrlCAndAPlainKillEndItAsCtrlQDoes) {
    // A fresh program for each signal; SCOPED_TRACE tags any failure with the signal's number.
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        auto desktop = launch();
        ASSERT_TRUE(running(*desktop));
        ASSERT_EQ(::kill(desktop->pid(), sig), 0);
        EXPECT_EQ(desktop->wait_exit(20s), 0) << desktop->stderr_text();
    }
}

TEST_F(DesktopE2E, WithoutADisplayItSaysSoAndExitsOne) {
    auto e = env();
    e["DISPLAY"] = std::nullopt;
    Desktop desktop({}, e);
    EXPECT_EQ(desktop.wait_exit(20s), 1);
    // rfind at position 0 is a prefix test: stderr must begin with the error marker.
    EXPECT_EQ(desktop.stderr_text().rfind("erro: ", 0), 0u) << desktop.stderr_text();
    // The short wait checks that the fixed ID never reached the relay.
    EXPECT_FALSE(relay->wait(fmt::format(R"("registered":"{}")", kId), 1)) << "no engine started";
}

}  // namespace
