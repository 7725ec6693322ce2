// A host streaming to three technicians through the test relay, one of which
// stops reading: the other two keep receiving frames at their own pace.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "capture_frame.h"
#include "engine_instance.h"
#include "engine_support.h"
#include "eventually.h"
#include "identity.h"
#include "net/ws7.h"
#include "screen_source.h"
#include "stream.h"
#include "viewer_shared.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

constexpr std::uint64_t W = 640, H = 480;

// A display whose whole picture changes all the time, so that every frame is large.
class NoisyCapture final : public stream::ScreenCapture {
public:
    NoisyCapture() : thread_([this](std::stop_token stop) { run(stop); }) {}
    const std::shared_ptr<capture::FrameSlot>& slot() const override { return slot_; }

private:
    void run(std::stop_token stop) {
        Bytes px(W * H * 4);
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (int frame = 0; frame < 100000 && !stop.stop_requested(); ++frame) {
            for (std::size_t i = 0; i + 8 <= px.size(); i += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(px.data() + i, &x, 8);
            }
            capture::store_frame(*slot_, px.data(), W * 4, W, H);
            std::this_thread::sleep_for(20ms);  // the display's refresh
        }
    }
    std::shared_ptr<capture::FrameSlot> slot_ = std::make_shared<capture::FrameSlot>();
    std::jthread thread_;  // last: stopped before the slot goes
};

struct NoisyScreen final : stream::ScreenSource {
    std::vector<DisplayRect> display_rects() override { return {{0, 0, int(W), int(H), true}}; }
    std::optional<std::uint32_t> display_id(const DisplayRect&) override { return 1; }
    Result<std::unique_ptr<stream::ScreenCapture>> start_capture(std::uint32_t, std::uint64_t,
                                                                 std::uint64_t) override {
        return std::make_unique<NoisyCapture>();
    }
    std::optional<stream::PointerPosition> pointer() override { return std::nullopt; }
};

// A technician that joins the session and then never reads again, as one on
// a link far slower than the host's stream.
struct StalledTechnician {
    std::shared_ptr<ws7::WsConnection> conn;

    bool join(const ServerAddress& relay, const std::string& host_id, const std::string& password) {
        auto c = ws7::connect(relay);
        if (!c) return false;
        conn = c->conn;
        const Identity me = identity::new_identity();
        const std::string reg = fmt::format(
            R"({{"type":"register","id":"{}","secret":"{}","multi":false,"version":"0.17.6","build":"93","pc":"pc","user":"u"}})",
            me.id, me.secret);
        if (!ws7::send_text(*conn, reg)) return false;
        if (auto r = ws7::read_text(*conn); !r || r->find("\"registered\"") == std::string::npos) return false;
        if (!ws7::send_text(*conn, fmt::format(R"({{"type":"connect","target":"{}","password":"{}"}})", host_id, password)))
            return false;
        for (int i = 0; i < 20; ++i) {
            auto m = ws7::read_text(*conn);
            if (!m) return false;
            if (m->find("\"connect_result\"") != std::string::npos) return m->find("\"accept\":true") != std::string::npos;
        }
        return false;
    }
    ~StalledTechnician() {
        if (conn) ws7::close(*conn);
    }
};

struct TechniciansE2E : ::testing::Test {
    EngineHomes homes;
    TechniciansE2E() {
        stream::set_screen_source_factory([] { return std::make_unique<NoisyScreen>(); });
    }
    ~TechniciansE2E() override { stream::set_screen_source_factory(nullptr); }
};

std::shared_ptr<ViewerShared> join(Instance& technician, Instance& host) {
    technician.send(SessionCommand::Connect{host.id, host.password});
    technician.expect("SessionStarted: ");
    const auto* started = technician.last.as<UiEvent::SessionStarted>();
    return started ? started->viewer : nullptr;
}

TEST_F(TechniciansE2E, OneThatStopsReadingHoldsUpNoOther) {
    TestRelay relay({"--no-p2p-forward"});  // several technicians share the relay path anyway
    Instance host(relay.address(), homes.home());
    Instance t1(relay.address(), homes.home());
    Instance t2(relay.address(), homes.home());
    host.registered();
    t1.registered();
    t2.registered();
    const auto v1 = join(t1, host);
    ASSERT_TRUE(v1);
    StalledTechnician stalled;
    ASSERT_TRUE(stalled.join(relay.address(), host.id, host.password));
    const auto v2 = join(t2, host);
    ASSERT_TRUE(v2);
    ASSERT_TRUE(relay.wait(R"("sessions":3,"state":"active")"));

    // Well beyond what the stalled one's socket buffers hold (some 10 MiB at
    // most here): the relay keeps the rest for it while the others go on.
    constexpr std::uint64_t kMore = 24ull << 20;
    const std::uint64_t from1 = v1->received_bytes, from2 = v2->received_bytes;
    (void)eventually(
        [&] { return v1->received_bytes - from1 >= kMore && v2->received_bytes - from2 >= kMore; }, 150s, 50ms);
    EXPECT_GE(v1->received_bytes - from1, kMore);
    EXPECT_GE(v2->received_bytes - from2, kMore);
    EXPECT_TRUE(host.none("TechnicianLeft", 0ms)) << "the stalled one is still in the session";
}

}  // namespace
