// Requests to the real program through the test relay, as the person at the
// host meets them on the home window: a stranger asking from fresh IDs does
// not get the "Aceitar" meant for the technician, and a stream of requests
// does not hide who is watching. Clicked and read with XTest and the
// window's pixels on a virtual X server of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine_instance.h"
#include "eventually.h"
#include "mac/app.h"
#include "mac/home_layout.h"
#include "process.h"
#include "temp_dir.h"
#include "temp_home.h"
#include "x_desk.h"
#include "xserver.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Instance;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kId = "632145879";
constexpr const char* kSecret = "ffeeddccbbaa99887766554433221100";
constexpr const char* kFixedPassword = "fixa-pedidos-7";

// The status bar's colours at the points that tell its rows apart.
using home::layout::kGreen;        // the success dot; "Aceitar"
using home::layout::kSuccessFill;  // the bar's fill behind who is watching

struct RequestsE2E : ::testing::Test {
    std::unique_ptr<testing_support::XServer> x;
    std::unique_ptr<testing_support::TestRelay> relay;
    testing_support::TempDir root;
    fs::path home = root.path() / "home";
    fs::path data = home / "Library" / "Application Support" / "Palvero-Remote";
    std::unique_ptr<testing_support::XDesk> screen;
    std::unique_ptr<testing_support::Background> program;
    std::optional<testing_support::XDesk::Window> w;
    int homes = 0;

    void SetUp() override {
        if (!testing_support::XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
        x = testing_support::XServer::start();
        ASSERT_TRUE(x) << "the virtual X server did not start";
        // No direct link: its notice would take turns on the bar too.
        relay = std::make_unique<testing_support::TestRelay>(std::vector<std::string>{"--no-p2p-forward"});
        testing_support::write_raw(data / "identity.txt", fmt::format("{}\n{}\n", kId, kSecret));
        testing_support::write_raw(data / "settings.json", fmt::format(R"({{"fixed_password":"{}"}})", kFixedPassword));
        screen = std::make_unique<testing_support::XDesk>(x->name());
        ASSERT_TRUE(*screen);
        program = std::make_unique<testing_support::Background>(std::vector<std::string>{PALVERO_BINARY},
                                                                 relay->desktop_env(home, x->name()));
        ASSERT_TRUE(relay->wait(fmt::format(R"("registered":"{}")", kId), 30)) << program->stderr_text();
        ASSERT_TRUE(eventually([&] { return (w = screen->viewable("Palvero Remote", true)).has_value(); }, 30s));
        ASSERT_TRUE(eventually([&] { return screen->pixel(*w, 600, 10) == home::layout::kTopBar; }, 10s));
    }

    // Computers of their own, each with a fresh ID, registered before the test's clock starts.
    std::vector<std::unique_ptr<Instance>> computers(int count) {
        std::vector<std::unique_ptr<Instance>> out;
        for (int i = 0; i < count; ++i) {
            out.push_back(std::make_unique<Instance>(relay->address(), root.path() / fmt::format("c{}", ++homes)));
            out.back()->registered();
        }
        return out;
    }
    // A request on the bar: "Aceitar" is drawn.
    bool asking() { return screen->pixel(*w, 652, 378) == kGreen; }
    // "O técnico … está vendo e controlando esta tela.": the success dot and fill
    // with "Encerrar" beside them, no "Aceitar".
    bool watching() {
        return screen->pixel(*w, 242, 378) == kGreen && screen->pixel(*w, 700, 362) == kSuccessFill &&
               screen->pixel(*w, 780, 378) == 0xFFFFFF;
    }
};

// The issue's sequence: the technician asks with an empty password; once his
// request shows, a stranger asks from a fresh ID every 0.5 s, and the person
// presses "Aceitar" 1 s after the technician's request showed.
TEST_F(RequestsE2E, AStrangersStreamDoesNotGetTheClickMeantForTheTechnician) {
    auto technician = std::move(computers(1).front());
    auto strangers = computers(8);
    technician->send(SessionCommand::Connect{kId, ""});
    ASSERT_TRUE(eventually([&] { return asking(); }, 20s)) << program->stderr_text();
    const auto shown = Clock::now();

    // The scenario's own timing: each stranger at its instant, the press at its own.
    bool pressed = false;
    for (std::size_t i = 0; i < strangers.size(); ++i) {
        const auto at = shown + 250ms + 500ms * static_cast<int>(i);
        if (!pressed && at > shown + 1s) {
            std::this_thread::sleep_until(shown + 1s);
            screen->click(*w, 700, 378);
            pressed = true;
        }
        std::this_thread::sleep_until(at);
        strangers[i]->send(SessionCommand::Connect{kId, ""});
    }
    ASSERT_TRUE(pressed);

    // The press answered within this: a start the relay gives anyone then comes.
    EXPECT_TRUE(relay->wait(R"("sessions":1,"state":"active")", 20));
    const std::string sessions = relay->control(R"({"cmd":"state"})");
    const auto active = [&](const std::string& viewer) {
        return sessions.find(fmt::format(R"("state":"active","host":"{}","viewer":"{}")", kId, viewer)) !=
               std::string::npos;
    };
    const auto stranger_in = std::count_if(strangers.begin(), strangers.end(), [&](const auto& s) { return active(s->id); });
    RecordProperty("accepted", active(technician->id) ? "technician" : stranger_in ? "stranger" : "nobody");
    EXPECT_EQ(stranger_in, 0) << sessions;
    // What the person read is what the press accepted.
    EXPECT_TRUE(active(technician->id)) << sessions;
    EXPECT_NE(technician->expect("SessionStarted", 20s), "");
    for (const auto& s : strangers) EXPECT_TRUE(s->none("SessionStarted", 0ms)) << s->id << ": " << s->seen_text();
}

// With a technician watching, a request without a password every 2 s from a
// fresh ID for 20 s; the bar is read every 0.5 s.
TEST_F(RequestsE2E, WhoIsWatchingShowsRegularlyUnderAStreamOfRequests) {
    auto technician = std::move(computers(1).front());
    auto askers = computers(10);
    technician->send(SessionCommand::Connect{kId, kFixedPassword});
    ASSERT_NE(technician->expect("SessionStarted: ", 20s), "") << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return watching(); }, 20s)) << "who is watching, first";

    const auto start = Clock::now();
    int samples = 0, watching_samples = 0, asking_samples = 0;
    auto longest_away = 0ms, away = 0ms;
    std::size_t asked = 0;
    for (int k = 0; k < 46; ++k) {
        const auto at = start + 500ms * k;
        std::this_thread::sleep_until(at);
        if (k % 4 == 0 && asked < askers.size()) askers[asked++]->send(SessionCommand::Connect{kId, ""});
        ++samples;
        if (watching()) {
            ++watching_samples;
            away = 0ms;
        } else {
            asking_samples += asking();
            away += 500ms;
            longest_away = std::max(longest_away, away);
        }
    }
    ASSERT_EQ(asked, askers.size());
    RecordProperty("watching", fmt::format("{} of {}", watching_samples, samples));
    // Before: 0 of 41 in 40 s. Now the bar takes turns, a request and who is watching.
    EXPECT_GE(watching_samples * 3, samples) << watching_samples << " of " << samples;
    EXPECT_GT(asking_samples, 0) << "the request is shown too";
    EXPECT_LE(longest_away, 2 * app::kNoticeShown) << "who is watching is never away for long";
}

}  // namespace
