// Who gets to be a technician of this computer, through the test relay on
// loopback: a session start the relay makes up gets nothing, while the real
// road (a password, or the user's "Aceitar") still lets one and two
// technicians in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "channels.h"
#include "engine_instance.h"
#include "engine_support.h"
#include "input.h"
#include "inject.h"
#include "mac/capture.h"
#include "mac/inject_x11.h"
#include "mac/screen_source_x11.h"
#include "msgs.h"
#include "scoped_env.h"
#include "stream.h"
#include "temp_home.h"
#include "x_recorder.h"
#include "xserver.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

std::string hex(const Bytes& b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

Bytes from_slot(std::uint8_t slot, const Bytes& inner) {
    Bytes out(inner.size() + 2);
    out[0] = msgs::kFromSlot;
    out[1] = slot;
    std::copy(inner.begin(), inner.end(), out.begin() + 2);
    return out;
}

// Polls (bounded) until the condition holds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct AdmissionE2E : ::testing::Test {
    EngineHomes homes;
    std::unique_ptr<XServer> x;
    std::unique_ptr<ScopedEnv> display;
    std::unique_ptr<Recorder> screen;

    void SetUp() override {
        if (!XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
        capture::init_threads();
        x = XServer::start(true, "1024x768x24");
        ASSERT_TRUE(x);
        display = std::make_unique<ScopedEnv>("DISPLAY", x->name());
        screen = std::make_unique<Recorder>(x->name());
        ASSERT_TRUE(*screen);
        stream::set_screen_source_factory(capture::x11_screen_source);
        inject::set_sink_factory(inject::x11_sink);
    }
    ~AdmissionE2E() override {
        stream::set_screen_source_factory(nullptr);
        inject::set_sink_factory(nullptr);
    }
    std::filesystem::path home() { return homes.home(); }
};

TEST_F(AdmissionE2E, AStartNobodyAcceptedGetsNoStreamNoInputNoListing) {
    TestRelay relay;
    Instance host(relay.address(), home());
    host.registered();
    const int hconn = relay.conn_of(host.id);
    const auto before = screen->pointer();

    // What the issue saw work: a start out of nowhere, then a pointer move and
    // a folder request from its slot.
    const auto send = [&](const std::string& what) {
        ASSERT_TRUE(relay.ok(relay.control(fmt::format(R"({{"cmd":"send","id":"{}",{}}})", host.id, what))));
    };
    send(R"("json":{"type":"session_started","slot":7,"session":"forged1","peer":"123456789","token":""})");
    for (int i = 0; i < 3; ++i)
        send(fmt::format(R"("binary_hex":"{}")", hex(from_slot(7, input::mouse_message(MouseAction::move(), 60000, 60000)))));
    send(fmt::format(R"("binary_hex":"{}")", hex(from_slot(7, msgs::text_message(msgs::kFolderListRequest, "/etc")))));
    // Handled in order: once this wrong password is answered, so were they.
    send(R"("json":{"type":"incoming","session":"probe","from":"555666777","password":"errada"})");
    host.expect("Notice: 555 666 777 tentou acessar com a senha errada.");

    EXPECT_TRUE(host.none("SessionStarted", 1s)) << host.seen_text();
    EXPECT_TRUE(relay.binary_heads(hconn).empty()) << "no feature bits, no frames, no listing";
    EXPECT_EQ(screen->pointer(), before) << "the pointer stayed";
    const std::string log = slurp(homes.data_dir() / "conexao.txt");
    EXPECT_NE(log.find("início de sessão ignorado: a sessão forged1 (técnico 123456789) não foi aceita"),
              std::string::npos)
        << log;

    // The real road still works, for one technician and then a second one.
    Instance t1(relay.address(), home());
    Instance t2(relay.address(), home());
    t1.registered();
    t2.registered();
    t1.send(SessionCommand::Connect{host.id, host.password});
    const std::string s1 = t1.expect("SessionStarted: ");
    EXPECT_NE(host.expect("SessionStarted: "), "");
    t2.send(SessionCommand::Connect{host.id, ""});
    const std::string asked = host.expect("IncomingRequest: ");
    const std::string session = asked.substr(17, asked.find(' ', 17) - 17);
    host.send(SessionCommand::Answer{session, true});
    t2.expect("SessionStarted: ");
    EXPECT_EQ(host.expect("TechnicianJoined: ").rfind("TechnicianJoined: " + session + " " + t2.id, 0), 0u);

    // And a technician that got in moves the pointer, so the check above meant something.
    // Sent again while waiting: a move that comes before the stream has its display is dropped.
    EXPECT_TRUE(eventually([&] {
        t1.send_peer(input::mouse_message(MouseAction::move(), 16384, 16384));
        return screen->pointer() != before;
    })) << "the real technician's move arrived";
    EXPECT_LT(screen->pointer().first, 1024 / 2);
}

}  // namespace
