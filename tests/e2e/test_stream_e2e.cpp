// A host session streaming a real virtual X screen through the test relay:
// the first stream messages and a small change afterwards.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine_instance.h"
#include "engine_support.h"
#include "eventually.h"
#include "cursor_msg.h"
#include "mac/capture.h"
#include "mac/screen_source_x11.h"
#include "scoped_env.h"
#include "stream.h"
#include "temp_dir.h"
#include "xserver.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

struct StreamE2E : ::testing::Test {
    EngineHomes homes;
    ~StreamE2E() override { stream::set_screen_source_factory(nullptr); }
    std::filesystem::path home() { return homes.home(); }
};

// The kinds and lengths of what the host sent, feature bits left out.
std::vector<std::string> stream_heads(TestRelay& relay, int conn) {
    std::vector<std::string> out;
    for (auto& h : relay.binary_heads(conn))
        if (h.rfind("1b", 0) != 0) out.push_back(h);
    return out;
}

std::uint32_t le(const std::string& hex, std::size_t byte, std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v |= std::stoul(hex.substr((byte + i) * 2, 2), nullptr, 16) << (8 * i);
    return v;
}

TEST_F(StreamE2E, MonitorListCursorOneWholeFrameThenSmallTiles) {
    if (!XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
    capture::init_threads();
    auto x = XServer::start(true, "1024x768x24");
    ASSERT_TRUE(x);
    ScopedEnv display{"DISPLAY", x->name()};
    Painter painter(x->name());
    ASSERT_TRUE(painter);
    painter.fill(0, 0, 1024, 768, 0x336699);
    // The pointer sits outside the pictures that matter: it is not painted
    // for a viewer that draws it, but keep it out of the small change anyway.
    stream::set_screen_source_factory(capture::x11_screen_source);

    TestRelay relay({"--no-p2p-forward"});  // the relay path, with its message limit
    Instance host(relay.address(), home());
    host.registered();
    Instance viewer(relay.address(), home());
    viewer.registered();
    viewer.send(SessionCommand::Connect{host.id, host.password});
    viewer.expect("SessionStarted: ");
    host.expect("SessionStarted: ");
    const int conn = relay.conn_of(host.id);
    ASSERT_GE(conn, 0);

    std::vector<std::string> heads;
    (void)eventually([&] { return (heads = stream_heads(relay, conn)).size() >= 3; }, 30s, 50ms);
    ASSERT_GE(heads.size(), 3u);
    EXPECT_EQ(heads[0].substr(0, 2), "09") << heads[0];  // monitor list
    EXPECT_EQ(heads[0].substr(heads[0].find('/')), "/16");  // one display
    EXPECT_EQ(heads[1], record_head(stream::cursor_message(CursorShape{CursorShape::Standard{0}})));
    ASSERT_EQ(heads[2].substr(0, 2), "01") << heads[2];
    EXPECT_EQ(le(heads[2], 1, 4), 1u);     // first sequence number
    EXPECT_EQ(le(heads[2], 5, 2), 1024u);  // frame size
    EXPECT_EQ(le(heads[2], 7, 2), 768u);
    EXPECT_EQ(le(heads[2], 9, 2), 1u);  // one tile ...
    EXPECT_EQ(le(heads[2], 11, 2), 0u);
    EXPECT_EQ(le(heads[2], 15, 2), 1024u);  // ... of the whole screen
    EXPECT_EQ(le(heads[2], 17, 2), 768u);

    painter.fill(300, 300, 10, 10, 0xFFFFFF);
    std::optional<std::string> small;
    (void)eventually(
        [&] {
            for (const auto& h : stream_heads(relay, conn))
                if (h.rfind("01", 0) == 0 && le(h, 1, 4) > 1) small = h;
            return small.has_value();
        },
        30s, 50ms);
    ASSERT_TRUE(small) << "no second frame";
    EXPECT_EQ(le(*small, 9, 2), 1u);
    EXPECT_EQ(le(*small, 11, 2), 256u);  // the tile holding (300, 300)
    EXPECT_EQ(le(*small, 13, 2), 256u);
    EXPECT_EQ(le(*small, 15, 2), 128u);
    EXPECT_EQ(le(*small, 17, 2), 128u);
}

}  // namespace
