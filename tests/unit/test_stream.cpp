// The host's screen stream: acknowledgements and the send window, the pointer
// rule, pacing, the sprite, and the loop itself over a fake screen and a
// socket-pair connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <span>
#include <thread>

#include "capture_frame.h"
#include "codec.h"
#include "codec_encode.h"
#include "conn_pair.h"
#include "cursor_msg.h"
#include "eventually.h"
#include "le.h"
#include "msgs.h"
#include "net.h"
#include "remote_pointer.h"
#include "net/ws7.h"
#include "p2p.h"
#include "session_shared.h"
#include "stream.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using testing_support::eventually;

std::vector<std::uint32_t> in_flight_seqs(StreamShared& s) {
    std::lock_guard lk(s.in_flight_mu);
    std::vector<std::uint32_t> out;
    for (const auto& f : s.in_flight) out.push_back(f.seq);
    return out;
}

std::uint32_t acked(StreamShared& s) {
    std::lock_guard lk(s.acked_mu);
    return s.acked_seq;
}

// A queued-bytes source for wait_send_window that notes when the waiter asks
// it: each call is the waiter going round its loop.
struct QueueProbe {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<int> calls{0};
    std::atomic<clock_type::rep> first{0}, last{0};

    std::function<std::uint64_t()> source() {
        return [this] {
            const auto now = clock_type::now().time_since_epoch().count();
            if (calls++ == 0) first = now;
            last = now;
            return bytes.load();
        };
    }
    // Waits (bounded) until the waiter has asked at least once.
    bool wait_asked() const {
        return eventually([this] { return calls > 0; }, 30s, 1ms);
    }
    // Waits (bounded) until the waiter asked again at least `d` after its first question.
    bool wait_asked_after(clock_type::duration d) const {
        return eventually([&] { return clock_type::duration(last - first) >= d; }, 30s, 1ms);
    }
};

TEST(FrameAck, RetiresOlderFramesAndSamplesOnlyTheOneInFlight) {
    StreamShared s;
    const auto t = clock_type::now() - 40ms;
    for (std::uint32_t q = 1; q <= 5; ++q) stream::note_sent(s, q, t);
    const stream::AckStats stats{true, 800, 600, 12, 4};
    stream::on_frame_ack(s, 3, stats);
    EXPECT_EQ(in_flight_seqs(s), (std::vector<std::uint32_t>{4, 5}));
    auto samples = stream::take_rtt_samples(s);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].stats, stats);
    EXPECT_GE(samples[0].rtt, 40ms);
    EXPECT_EQ(acked(s), 3u);
    EXPECT_TRUE(stream::take_rtt_samples(s).empty());

    // An acknowledgement of a frame no longer in flight: no sample, nothing removed.
    StreamShared late;
    stream::note_sent(late, 8, t);
    stream::note_sent(late, 9, t);
    stream::on_frame_ack(late, 7, {});
    EXPECT_EQ(in_flight_seqs(late), (std::vector<std::uint32_t>{8, 9}));
    EXPECT_TRUE(stream::take_rtt_samples(late).empty());
    EXPECT_EQ(acked(late), 7u);
    stream::on_frame_ack(late, 2, {});
    EXPECT_EQ(acked(late), 7u);  // never lowered
}

TEST(FrameAck, InFlightKeepsTheNewest64) {
    StreamShared s;
    for (std::uint32_t q = 1; q <= 70; ++q) stream::note_sent(s, q, clock_type::now());
    const auto seqs = in_flight_seqs(s);
    ASSERT_EQ(seqs.size(), 64u);
    EXPECT_EQ(seqs.front(), 7u);
    EXPECT_EQ(seqs.back(), 70u);
}

TEST(FrameAck, StatisticsOnlyInTheLongFormWithItsFlag) {
    EXPECT_EQ(stream::ack_message_with_stats(0x01020304, 7, 255, 1920, 1080),
              (Bytes{2, 4, 3, 2, 1, 1, 7, 255, 0x80, 0x07, 0x38, 0x04}));
    EXPECT_EQ(stream::parse_ack_stats(stream::ack_message_with_stats(9, 7, 8, 300, 200)),
              (stream::AckStats{true, 300, 200, 7, 8}));
    Bytes no_flag = stream::ack_message_with_stats(9, 7, 8, 300, 200);
    no_flag[5] = 0;
    EXPECT_FALSE(stream::parse_ack_stats(no_flag).present);
    EXPECT_FALSE(stream::parse_ack_stats(stream::ack_message(9)).present);
}

TEST(SendWindow, WaitsForTheWindowAndAnAcknowledgementOpensIt) {
    StreamShared s;
    s.acked_seq = 8;
    QueueProbe probe;
    // The acknowledgement deadline is far off: only the acknowledgement can end the wait.
    auto waiting = std::async(std::launch::async, [&] { return stream::wait_send_window(s, probe.source(), 10, 2, 60s); });
    ASSERT_TRUE(probe.wait_asked());
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    stream::on_frame_ack(s, 9, {});
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_LT(waiting.get(), 60s);
}

TEST(SendWindow, QueuedBytesHoldItWithoutEverGivingUpOnAcknowledgements) {
    StreamShared s;
    stream::note_sent(s, 1, clock_type::now());
    QueueProbe probe;
    probe.bytes = 300'000;
    auto waiting = std::async(std::launch::async, [&] { return stream::wait_send_window(s, probe.source(), 1, 2, 50ms); });
    // The waiter went round again well past the acknowledgement deadline:
    // still waiting, nothing forgotten.
    ASSERT_TRUE(probe.wait_asked_after(300ms));
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(in_flight_seqs(s).size(), 1u);
    EXPECT_EQ(acked(s), 0u);
    probe.bytes = 0;  // one frame outstanding is inside the window
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(in_flight_seqs(s).size(), 1u);
}

TEST(SendWindow, LostAcknowledgementsCostTheDeadlineThenAreForgotten) {
    StreamShared s;
    for (std::uint32_t q = 1; q <= 4; ++q) stream::note_sent(s, q, clock_type::now());
    const auto waited = stream::wait_send_window(s, [] { return 0u; }, 4, 2, 150ms);
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 30s);  // the one deadline, not a wait without end
    EXPECT_EQ(acked(s), 4u);
    EXPECT_TRUE(in_flight_seqs(s).empty());
}

TEST(SendWindow, ResyncAndStopEndTheWaitAtOnce) {
    StreamShared s;
    stream::note_sent(s, 6, clock_type::now());
    s.resync = true;
    EXPECT_LT(stream::wait_send_window(s, [] { return 0u; }, 6, 2, 60s), 30s);
    EXPECT_EQ(acked(s), 6u);
    EXPECT_TRUE(in_flight_seqs(s).empty());
    EXPECT_FALSE(s.resync);

    StreamShared stopped;
    QueueProbe probe;
    auto waiting = std::async(std::launch::async,
                              [&] { return stream::wait_send_window(stopped, probe.source(), 10, 2, 60s); });
    ASSERT_TRUE(probe.wait_asked());  // inside the wait, not before it
    StreamHandle handle(std::shared_ptr<StreamShared>(&stopped, [](StreamShared*) {}));
    handle.release();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_LT(waiting.get(), 60s);
}

TEST(PointerRule, PaintsWhereTheViewerNeedsIt) {
    const DisplayRect rect{100, 50, 200, 100, true};
    using R = input::RemotePointerSample;
    struct Case {
        const char* what;
        std::optional<stream::PointerPosition> p;
        bool viewer_cursor, recording;
        std::optional<R> remote;
        bool paint;
    };
    const std::vector<Case> cases{
        {"unreadable", std::nullopt, false, false, std::nullopt, false},
        {"inside, viewer needs the sprite", stream::PointerPosition{100, 50}, false, false, std::nullopt, true},
        {"last column and row", stream::PointerPosition{299, 149}, false, false, std::nullopt, true},
        {"just right of the display", stream::PointerPosition{300, 60}, false, false, std::nullopt, false},
        {"just above", stream::PointerPosition{150, 49}, false, true, std::nullopt, false},
        {"viewers draw it, nobody placed it", stream::PointerPosition{150, 60}, true, false, std::nullopt, true},
        {"technician moving it", stream::PointerPosition{150, 60}, true, false, R{150, 60, true}, false},
        {"technician moved it recently, far away", stream::PointerPosition{150, 60}, true, false, R{10, 10, true}, false},
        {"placed a while ago, 2 points off", stream::PointerPosition{152, 62}, true, false, R{150, 60, false}, false},
        {"placed a while ago, 3 points off", stream::PointerPosition{153, 60}, true, false, R{150, 60, false}, true},
        {"placed a while ago, 3 points up", stream::PointerPosition{150, 57}, true, false, R{150, 60, false}, true},
        {"recording overrides the technician", stream::PointerPosition{150, 60}, true, true, R{150, 60, true}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stream::should_paint_pointer(c.p, rect, c.viewer_cursor, c.recording, c.remote), c.paint) << c.what;
    }
}

TEST(Pacing, RateAndTheBudgetExample) {
    EXPECT_DOUBLE_EQ(stream::pacing_rate(false, 3'000'000), 750'000);
    EXPECT_DOUBLE_EQ(stream::pacing_rate(false, 10'000'000), 1'500'000);
    EXPECT_DOUBLE_EQ(stream::pacing_rate(false, 1'000'000), 750'000);
    EXPECT_DOUBLE_EQ(stream::pacing_rate(true, 1'000'000), 6'250'000);

    // A 600,000-byte frame after a full budget waits about 267 ms.
    const auto t = clock_type::now();
    stream::Pacing p{400'000, t - 10s};
    const auto next = stream::pace(p, 750'000, stream::RELAY_BUDGET_CAP, t, 50ms, t, 600'000);
    EXPECT_DOUBLE_EQ(p.budget, -200'000);
    const double delay_ms = std::chrono::duration<double, std::milli>(next - t).count();
    EXPECT_NEAR(delay_ms, 266.67, 0.5);
    EXPECT_EQ(p.previous_send, t);

    // A small frame only waits for the interval.
    stream::Pacing q{400'000, t - 10s};
    EXPECT_EQ(stream::pace(q, 750'000, stream::RELAY_BUDGET_CAP, t, 50ms, t + 5ms, 10'000), t + 50ms);
    EXPECT_DOUBLE_EQ(q.budget, 390'000);
}

TEST(DrawCursor, ArrowAtThePointerClippedToTheFrame) {
    const DisplayRect rect{100, 100, 8, 8, true};
    Bytes px(8 * 8 * 4, 7);
    auto at = [&](int x, int y) { return Bytes(px.begin() + (y * 8 + x) * 4, px.begin() + (y * 8 + x) * 4 + 4); };
    capture::draw_cursor(px, 8, 8, rect, 102, 103);
    EXPECT_EQ(at(2, 3), (Bytes{0, 0, 0, 255}));       // tip
    EXPECT_EQ(at(3, 5), (Bytes{255, 255, 255, 255})); // row 2 'W'
    EXPECT_EQ(at(3, 3), (Bytes{7, 7, 7, 7}));         // right of the tip: untouched
    EXPECT_EQ(at(1, 7), (Bytes{7, 7, 7, 7}));         // left of the arrow

    // Partly off the frame on every side: no write outside, rows inside painted.
    Bytes edge(8 * 8 * 4, 7);
    capture::draw_cursor(edge, 8, 8, rect, 95, 90);
    capture::draw_cursor(edge, 8, 8, rect, 107, 107);
    EXPECT_EQ(edge.size(), 8u * 8 * 4);
    EXPECT_EQ(Bytes(edge.begin() + (7 * 8 + 7) * 4, edge.begin() + (7 * 8 + 7) * 4 + 4), (Bytes{0, 0, 0, 255}));
    Bytes tiny(4 * 4, 1);
    capture::draw_cursor(tiny, 8, 8, rect, 100, 100);  // a buffer too small is left alone
    EXPECT_EQ(tiny, Bytes(16, 1));
}

// ---- the loop over a fake screen ----

struct FakeCapture final : stream::ScreenCapture {
    explicit FakeCapture(std::shared_ptr<capture::FrameSlot> s) : s_(std::move(s)) {}
    const std::shared_ptr<capture::FrameSlot>& slot() const override { return s_; }
    void want_frame() override {
        if (on_want) on_want();
    }
    bool reports_pointer_moves() const override { return reports_moves; }
    std::shared_ptr<capture::FrameSlot> s_;
    std::function<void()> on_want;
    bool reports_moves = false;
};

struct FakeScreen final : stream::ScreenSource {
    std::mutex mu;
    std::vector<DisplayRect> rects{{0, 0, 320, 200, true}, {320, 0, 256, 128, false}};
    std::optional<std::string> start_error;
    std::optional<stream::PointerPosition> where = stream::PointerPosition{5000, 5000};  // on no display
    std::vector<std::uint32_t> started;
    std::shared_ptr<capture::FrameSlot> slot = std::make_shared<capture::FrameSlot>();
    // How often the loop asked: the display list at most every 2 s, the
    // pointer every few milliseconds while it waits for a frame.
    std::atomic<int> rect_calls{0}, pointer_calls{0};

    std::vector<DisplayRect> display_rects() override {
        std::lock_guard lk(mu);
        ++rect_calls;
        return rects;
    }
    std::optional<std::uint32_t> display_id(const DisplayRect& r) override {
        std::lock_guard lk(mu);
        for (std::size_t i = 0; i < rects.size(); ++i)
            if (rects[i] == r) return static_cast<std::uint32_t>(i + 1);
        return std::nullopt;
    }
    Result<std::unique_ptr<stream::ScreenCapture>> start_capture(std::uint32_t id, std::uint64_t w,
                                                                 std::uint64_t h) override {
        std::lock_guard lk(mu);
        started.push_back(id);
        if (start_error) return fail(*start_error);
        slot = std::make_shared<capture::FrameSlot>();
        auto s = slot;
        Bytes px(w * h * 4, 0x40);
        capture::store_frame(*s, px.data(), w * 4, w, h);
        auto cap = std::make_unique<FakeCapture>(s);
        cap->reports_moves = reports_moves;
        cap->on_want = [this, s] {
            ++wants;
            if (on_demand) store_held(*s);
        };
        return cap;
    }
    std::function<void()> on_pointer;  // runs inside the loop's pass, under `mu`
    std::optional<stream::PointerPosition> pointer() override {
        std::lock_guard lk(mu);
        ++pointer_calls;
        if (on_pointer) on_pointer();
        return where;
    }
    // Waits (bounded) until the count reaches n.
    static bool wait_count(const std::atomic<int>& count, int n) {
        return eventually([&] { return count >= n; }, 30s, 5ms);
    }
    // A new frame on the running capture: the current one with a square changed.
    void change(std::uint64_t x, std::uint64_t y, std::uint64_t side, std::uint8_t value) {
        std::shared_ptr<capture::FrameSlot> s;
        {
            std::lock_guard lk(mu);
            s = slot;
        }
        Bytes px;
        std::uint64_t w = 0, h = 0;
        {
            std::unique_lock lk(s->lock);
            s->returned.wait_for(lk, 30s, [&] { return !s->lent; });
            px = held.empty() ? s->pixels : held;
            w = s->width;
            h = s->height;
        }
        for (std::uint64_t r = y; r < y + side && r < h; ++r)
            for (std::uint64_t c = x; c < x + side && c < w; ++c) std::fill_n(px.begin() + (r * w + c) * 4, 3, value);
        if (on_demand) {
            std::lock_guard lk(mu);
            held = std::move(px);
            held_width = w;
            held_height = h;
        } else if (drawn_only) {
            static const capture::PixelConverter bgra;
            const capture::Piece square{x, y, side, side, px.data() + (y * w + x) * 4, w * 4};
            capture::store_pieces(*s, w, h, bgra, std::span(&square, 1));
        } else {
            capture::store_frame(*s, px.data(), w * 4, w, h);
        }
    }
    // As a capture that grabs only what was drawn on.
    bool drawn_only = false;
    // As a capture that grabs only when asked: changes wait in `held`.
    bool on_demand = false;
    // As a capture that counts the pointer's motions in the slot.
    bool reports_moves = false;
    void move_pointer(stream::PointerPosition p) {
        std::shared_ptr<capture::FrameSlot> s;
        {
            std::lock_guard lk(mu);
            where = p;
            s = slot;
        }
        capture::note_pointer_moved(*s);
    }
    Bytes held;
    std::uint64_t held_width = 0, held_height = 0;
    std::atomic<int> wants{0};
    void store_held(capture::FrameSlot& s) {
        Bytes px;
        std::uint64_t w = 0, h = 0;
        {
            std::lock_guard lk(mu);
            px = std::exchange(held, Bytes{});
            w = held_width;
            h = held_height;
        }
        if (!px.empty()) capture::store_frame(s, px.data(), w * 4, w, h);
    }
};

struct FrameInfo {
    std::uint32_t seq = 0;
    std::uint16_t width = 0, height = 0;
    std::vector<TileRect> tiles;
};

std::optional<FrameInfo> parse_frame(const Bytes& m) {
    auto u16 = [&](std::size_t o) { return le::u16(m, o); };
    if (m.size() < codec::FRAME_HEAD_BYTES || !msgs::is_kind(m, PeerMessageKind::ScreenFrame)) return std::nullopt;
    FrameInfo f{le::u32(m, 1), u16(5), u16(7), {}};
    std::size_t o = codec::FRAME_HEAD_BYTES;
    for (int i = 0; i < u16(9) && o + codec::TILE_HEAD_BYTES <= m.size(); ++i) {
        f.tiles.push_back({u16(o), u16(o + 2), u16(o + 4), u16(o + 6)});
        o += codec::TILE_HEAD_BYTES + le::u32(m, o + 8);
    }
    return f;
}

class StreamLoop : public ::testing::Test {
protected:
    void start(std::uint8_t caps = 0x82) {
        shared_ = stream::new_shared(caps);
        auto [tx, rx] = make_channel<UiEvent>();
        events_ = std::move(rx);
        thread_ = std::thread([this, tx = std::move(tx)] {
            result_ = stream::run_host_stream(*pair_.conn, *shared_, tx, screen_);
            done_ = true;
        });
    }
    void TearDown() override {
        if (shared_) {
            shared_->stopped = true;
            stream::signal(*shared_);
        }
        if (thread_.joinable()) thread_.join();
    }
    // The next binary messages, up to n within the wait.
    std::vector<Bytes> binaries(std::size_t n, std::chrono::milliseconds wait = 30s) {
        std::vector<Bytes> out;
        const auto until = clock_type::now() + wait;
        while (out.size() < n && clock_type::now() < until) {
            for (auto& [op, payload] : pair_.frames(1, 100ms))
                if (op == 2) out.push_back(std::move(payload));
        }
        return out;
    }
    // The first notice within a generous wait.
    std::optional<std::string> next_notice() {
        const auto until = clock_type::now() + 30s;
        UiEvent e;
        while (events_->recv_until(until, e) == RecvStatus::Item)
            if (auto* n = std::get_if<UiEvent::Notice>(&e.v)) return n->text;
        return std::nullopt;
    }
    // The notices already sent, without waiting.
    std::vector<std::string> notices_so_far() {
        std::vector<std::string> out;
        while (auto e = events_->try_recv())
            if (auto* n = std::get_if<UiEvent::Notice>(&e->v)) out.push_back(n->text);
        return out;
    }
    void ack(const Bytes& frame) { stream::on_frame_ack(*shared_, parse_frame(frame)->seq, {}); }
    // Starts for a viewer that draws no cursor, the pointer at (10, 10) of the
    // main display, so that the sprite is in the picture; the first frame
    // (after the monitor list: no cursor message for this viewer) is taken
    // and acknowledged.
    std::optional<FrameInfo> start_with_sprite() {
        screen_.where = stream::PointerPosition{10, 10};
        start(0x80);
        auto first = binaries(2);
        EXPECT_EQ(first.size(), 2u);
        if (first.size() != 2) return std::nullopt;
        ack(first[1]);
        return parse_frame(first[1]);
    }

    testing_support::ConnPair pair_;
    FakeScreen screen_;
    std::shared_ptr<StreamShared> shared_;
    std::optional<Receiver<UiEvent>> events_;
    std::thread thread_;
    Status result_;
    std::atomic<bool> done_{false};
};

TEST_F(StreamLoop, MonitorListCursorWholeFrameThenOnlyTheChangedTile) {
    start();
    auto first = binaries(3);
    ASSERT_EQ(first.size(), 3u);
    const auto list = msgs::decode_monitor_list(first[0]);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->first, 0);
    EXPECT_EQ(list->second, screen_.rects);
    EXPECT_EQ(first[1], stream::cursor_message(CursorShape{CursorShape::Standard{0}}));
    auto whole = parse_frame(first[2]);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->seq, 1u);
    EXPECT_EQ(whole->tiles, (std::vector<TileRect>{{0, 0, 320, 200}}));
    EXPECT_EQ(stream::selected_display(*shared_), screen_.rects[0]);
    ack(first[2]);

    screen_.change(130, 10, 4, 0xF0);
    auto next = binaries(1);
    ASSERT_EQ(next.size(), 1u);
    auto small = parse_frame(next[0]);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->seq, 2u);
    EXPECT_EQ(small->tiles, (std::vector<TileRect>{{128, 0, 128, 128}}));
}

TEST_F(StreamLoop, OutOfRangeRequestGetsTheMainDisplayAndASwitchGoesWhole) {
    start();
    shared_->monitor_request = 5;
    auto first = binaries(3);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(msgs::decode_monitor_list(first[0])->first, 0);
    ack(first[2]);

    shared_->monitor_request = 1;
    auto switched = binaries(2);
    ASSERT_EQ(switched.size(), 2u);
    EXPECT_EQ(msgs::decode_monitor_list(switched[0])->first, 1);
    auto whole = parse_frame(switched[1]);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->tiles, (std::vector<TileRect>{{0, 0, 256, 128}}));
    EXPECT_EQ(stream::selected_display(*shared_), screen_.rects[1]);
    std::lock_guard lk(screen_.mu);
    EXPECT_EQ(screen_.started, (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(StreamLoop, RefreshResendsTheWholeFrameOfAnIdleScreen) {
    start();
    auto first = binaries(3);
    ASSERT_EQ(first.size(), 3u);
    ack(first[2]);
    // Idle passes looked at the screen and sent nothing: the refresh's frame is the next one.
    ASSERT_TRUE(FakeScreen::wait_count(screen_.pointer_calls, screen_.pointer_calls + 10));
    shared_->refresh = true;
    auto again = binaries(1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(parse_frame(again[0])->seq, 2u);
    EXPECT_EQ(parse_frame(again[0])->tiles, (std::vector<TileRect>{{0, 0, 320, 200}}));
}

TEST_F(StreamLoop, ARefreshArrivingDuringAPassOfAChangingScreenStillBringsAWholeFrame) {
    start();
    auto first = binaries(3);
    ASSERT_EQ(first.size(), 3u);
    ack(first[2]);
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; i < 3000 && !stop; ++i) {
            screen_.change(130, 10, 4, static_cast<std::uint8_t>(i));
            std::this_thread::sleep_for(5ms);
        }
    });
    // The refresh lands while a pass is already under way: waiting for its
    // frame or holding it. It must not be lost in that pass.
    std::atomic<bool> armed{false};
    {
        std::lock_guard lk(screen_.mu);
        screen_.on_pointer = [&] {
            if (armed.exchange(false)) shared_->refresh = true;
        };
    }
    bool whole = false;
    for (int round = 0; round < 5; ++round) {
        armed = true;
        whole = false;
        const auto until = clock_type::now() + 10s;
        while (!whole && clock_type::now() < until) {
            for (const auto& m : binaries(1, 1s)) {
                const auto f = parse_frame(m);
                if (!f) continue;
                ack(m);
                whole = !armed && f->tiles == std::vector<TileRect>{{0, 0, 320, 200}};
            }
        }
        if (!whole) break;
    }
    stop = true;
    changer.join();
    {
        std::lock_guard lk(screen_.mu);
        screen_.on_pointer = nullptr;
    }
    EXPECT_TRUE(whole);
}

TEST_F(StreamLoop, AFrameTooLargeForTheRelayIsDroppedWhenTheLinkFailsAndComesAgainWhole) {
    constexpr std::uint64_t w = 2560, h = 1600;
    screen_.rects = {{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), true}};
    start();
    auto first = binaries(3);
    ASSERT_EQ(first.size(), 3u);
    ack(first[2]);
    // A link that looks up until the first send on it fails.
    auto link = std::make_shared<p2p::DirectLink>();
    {
        auto [tx, rx] = make_channel<Bytes>();
        link->frames = tx;
    }
    ws7::set_direct_link(*pair_.conn, link);
    // Noise: far more than the relay carries in one message once encoded.
    Bytes px(w * h * 4);
    std::uint32_t x = 12345;
    for (auto& b : px) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    std::shared_ptr<capture::FrameSlot> slot;
    {
        std::lock_guard lk(screen_.mu);
        slot = screen_.slot;
    }
    capture::store_frame(*slot, px.data(), w * 4, w, h);
    std::uint64_t covered = 0;
    // Encoding a whole noisy 2560 × 1600 frame takes tens of seconds under the sanitizers.
    const auto until = clock_type::now() + 120s;
    while (covered < w * h && clock_type::now() < until) {
        for (const auto& m : binaries(1, 1s)) {
            EXPECT_LE(m.size(), ws7::kMaxMessage);
            const auto f = parse_frame(m);
            if (!f) continue;
            ack(m);
            for (const auto& t : f->tiles) covered += std::uint64_t{t.width} * t.height;
        }
    }
    EXPECT_GE(covered, w * h);
    EXPECT_EQ(ws7::direct_link(*pair_.conn), nullptr);
}

TEST_F(StreamLoop, AJoiningTechnicianGetsListCursorAndWholeFrameAgain) {
    start();
    auto first = binaries(3);
    ASSERT_EQ(first.size(), 3u);
    ack(first[2]);
    // What the session does when a further technician joins.
    shared_->refresh = true;
    shared_->cursor_resend = true;
    shared_->encoder_reset = true;
    shared_->resync = true;
    stream::signal(*shared_);
    // The flags may land in the middle of a pass, so the order can vary;
    // what matters is that all three go out again and the frame is whole.
    bool list = false, cursor = false, whole = false;
    const auto until = clock_type::now() + 30s;
    while (!(list && cursor && whole) && clock_type::now() < until) {
        for (const auto& m : binaries(1)) {
            list = list || m == first[0];
            cursor = cursor || m == first[1];
            const auto f = parse_frame(m);
            whole = whole || (f && f->tiles == std::vector<TileRect>{{0, 0, 320, 200}});
        }
    }
    EXPECT_TRUE(list);
    EXPECT_TRUE(cursor);
    EXPECT_TRUE(whole);
}

TEST_F(StreamLoop, PointerPaintedForAViewerWithoutCursorAndRemovedWhenItLeaves) {
    ASSERT_TRUE(start_with_sprite());
    {
        std::lock_guard lk(screen_.mu);
        screen_.where = stream::PointerPosition{5000, 10};
    }
    auto gone = binaries(1);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(parse_frame(gone[0])->tiles, (std::vector<TileRect>{{0, 0, 128, 128}}));
}

TEST_F(StreamLoop, WhenTheCaptureGrabsOnlyWhatWasDrawnTheSpritesTilesGoToo) {
    screen_.drawn_only = true;
    ASSERT_TRUE(start_with_sprite());

    screen_.change(130, 150, 4, 0xF0);
    auto changed = binaries(1);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(parse_frame(changed[0])->tiles, (std::vector<TileRect>{{128, 128, 128, 72}}));
    ack(changed[0]);

    // Nothing drawn, the pointer moves to another tile row: both places are looked at.
    {
        std::lock_guard lk(screen_.mu);
        screen_.where = stream::PointerPosition{10, 140};
    }
    auto moved = binaries(1);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(parse_frame(moved[0])->tiles, (std::vector<TileRect>{{0, 0, 128, 128}, {0, 128, 128, 72}}));
}

TEST_F(StreamLoop, APaintingRuleChangeOnAnIdleScreenPaintsOrRemovesThePointerAtOnce) {
    struct Forget {
        ~Forget() { input::clear_remote_pointer(); }
    } forget;
    // The technician put the pointer where it is: nobody needs the sprite.
    screen_.where = stream::PointerPosition{0, 0};
    input::note_remote_pointer(input::InputPosition{0, 0}, screen_.rects[0]);
    start(0x82);
    auto first = binaries(3);
    ASSERT_EQ(first.size(), 3u);
    ack(first[2]);
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    const std::vector<Step> steps{
        {"recording starts", [&] { shared_->recording = true; }},
        {"recording ends", [&] { shared_->recording = false; }},
        {"a viewer that draws no cursor", [&] { shared_->viewer_cursor = false; }},
        {"every viewer draws it again", [&] { shared_->viewer_cursor = true; }},
        {"the technician's pointer goes", [] { input::clear_remote_pointer(); }},
    };
    for (const auto& step : steps) {
        step.change();
        std::optional<FrameInfo> frame;
        const auto until = clock_type::now() + 10s;
        while (!frame && clock_type::now() < until) {
            for (const auto& m : binaries(1, 1s)) {
                if ((frame = parse_frame(m))) ack(m);
            }
        }
        ASSERT_TRUE(frame) << step.what;
        EXPECT_EQ(frame->tiles, (std::vector<TileRect>{{0, 0, 128, 128}})) << step.what;
    }
}

TEST_F(StreamLoop, CaptureFailureIsNoticedOncePerRun) {
    screen_.start_error = "falhou de propósito";
    start();
    EXPECT_EQ(next_notice(), "Tela: falhou de propósito");
    // The display list is asked for again 2 s on: the failed passes before it said nothing more.
    ASSERT_TRUE(FakeScreen::wait_count(screen_.rect_calls, 2));
    EXPECT_EQ(notices_so_far(), std::vector<std::string>{});
    EXPECT_FALSE(done_);
}

TEST_F(StreamLoop, AViewerAskingForVideoIsToldThisComputerSendsJpeg) {
    start(0x83);  // capabilities known, the viewer draws the cursor and asks for H.264
    EXPECT_EQ(next_notice(), "Tela: H.264 ainda não existe neste computador. Usando JPEG.");
    auto frames = binaries(3);
    ASSERT_EQ(frames.size(), 3u);
    const auto whole = parse_frame(frames[2]);
    ASSERT_TRUE(whole) << "then JPEG frames as for any viewer";
    EXPECT_EQ(whole->tiles, (std::vector<TileRect>{{0, 0, 320, 200}}));
}

TEST_F(StreamLoop, NoDisplayIdlesSilentlyAndStopEndsIt) {
    screen_.rects.clear();
    start();
    // Idle passes, one listing the displays again 2 s on, and no notice from any.
    ASSERT_TRUE(FakeScreen::wait_count(screen_.rect_calls, 2));
    EXPECT_EQ(notices_so_far(), std::vector<std::string>{});
    shared_->stopped = true;
    stream::signal(*shared_);
    thread_.join();
    EXPECT_TRUE(result_.has_value());
}

TEST_F(StreamLoop, SendFailureEndsTheLoopWithItsText) {
    start();
    ASSERT_FALSE(binaries(1).empty());
    pair_.close_peer();
    ws7::close(*pair_.conn);
    // Each change is a frame to send, until the loop finds the connection gone.
    ASSERT_TRUE(eventually(
        [&] {
            if (done_) return true;
            screen_.change(0, 0, 200, static_cast<std::uint8_t>(clock_type::now().time_since_epoch().count()));
            return false;
        },
        30s, 50ms));
    thread_.join();
    EXPECT_FALSE(result_.has_value());
}

TEST_F(StreamLoop, ThePointerIsReadWithoutHoldingTheFrameSlot) {
    // Once the first frame is out the screen is idle and the loop polls the
    // pointer while it waits for a frame: a capture storing one meanwhile
    // must not have to wait for that round trip.
    std::atomic<bool> armed{false}, checked{false};
    std::atomic<int> stored{-1};  // 1: the frame went in while the pointer was read
    std::jthread storer;
    screen_.on_pointer = [&] {
        if (!armed || checked.exchange(true)) return;
        auto slot = screen_.slot;
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        storer = std::jthread([slot, done] {
            Bytes px(320 * 200 * 4, 0x41);
            capture::store_frame(*slot, px.data(), 320 * 4, 320, 200);
            done->set_value();
        });
        stored = finished.wait_for(30s) == std::future_status::ready ? 1 : 0;
    };
    struct Unhook {
        FakeScreen& screen;
        ~Unhook() {
            std::lock_guard lk(screen.mu);
            screen.on_pointer = nullptr;
        }
    } unhook{screen_};
    start();
    auto first = binaries(3);
    ASSERT_EQ(first.size(), 3u);
    armed = true;
    ack(first[2]);
    (void)eventually([&] { return stored != -1; }, 30s, 5ms);
    EXPECT_EQ(stored, 1) << "the frame waited for the pointer read";
    // The stored frame is the next picture.
    std::optional<FrameInfo> next;
    for (const auto& m : binaries(1))
        if (msgs::is_kind(m, PeerMessageKind::ScreenFrame)) next = parse_frame(m);
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->tiles.empty());
}

TEST_F(StreamLoop, ACaptureThatGrabsWhenAskedIsAskedForEachFrame) {
    screen_.on_demand = true;
    start();
    auto first = binaries(3);
    ASSERT_EQ(first.size(), 3u);
    ack(first[2]);
    for (const std::uint8_t value : {0xF0, 0x10}) {
        // Drawn, but only grabbed once the loop asks: then at once.
        screen_.change(130, 10, 4, value);
        auto next = binaries(1);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(parse_frame(next[0])->tiles, (std::vector<TileRect>{{128, 0, 128, 128}}));
        ack(next[0]);
    }
    EXPECT_GE(screen_.wants, 2);
}

TEST_F(StreamLoop, TheSpriteGoesIntoThePictureSentButNotIntoTheCapturedFrame) {
    const auto first = start_with_sprite();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tiles, (std::vector<TileRect>{{0, 0, 320, 200}}));
    // The capture's frame holds the screen only, so the next comparison is with the screen.
    std::shared_ptr<capture::FrameSlot> slot;
    {
        std::lock_guard lk(screen_.mu);
        slot = screen_.slot;
    }
    std::unique_lock lk(slot->lock);
    ASSERT_TRUE(slot->returned.wait_for(lk, 30s, [&] { return !slot->lent; }));
    EXPECT_EQ(slot->pixels, Bytes(320 * 200 * 4, 0x40));
}

TEST_F(StreamLoop, ACaptureThatReportsPointerMotionsSparesThePolling) {
    screen_.reports_moves = true;
    ASSERT_TRUE(start_with_sprite());
    // An idle screen through two display-list refreshes (4 s): polled every
    // 30 ms that would be over a hundred reads; without motions only the
    // occasional one.
    const int reads = screen_.pointer_calls, lists = screen_.rect_calls;
    ASSERT_TRUE(FakeScreen::wait_count(screen_.rect_calls, lists + 2));
    EXPECT_LT(screen_.pointer_calls - reads, 20);

    // A motion is read, and the sprite moves.
    screen_.move_pointer({10, 140});
    auto moved = binaries(1);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(parse_frame(moved[0])->tiles, (std::vector<TileRect>{{0, 0, 128, 128}, {0, 128, 128, 72}}));
}

TEST(StreamThread, TheSessionEndWaitsUntilTheScreenThreadHasLetGoOfTheDisplay) {
    struct Probe {
        std::atomic<bool> made{false};
        std::atomic<bool> ended{false};
        std::atomic<int> gone{-1};  // 0: before the session's end returned, 1: after
        std::shared_ptr<StreamShared> stream;
    };
    // Its display list takes as long as a round trip to a slow server: until
    // the stream is stopped.
    struct Source final : stream::ScreenSource {
        explicit Source(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
        ~Source() override { probe->gone = probe->ended ? 1 : 0; }
        std::vector<DisplayRect> display_rects() override {
            (void)eventually([this] { return probe->stream->stopped.load(); }, 30s, 1ms);
            return {};
        }
        std::optional<std::uint32_t> display_id(const DisplayRect&) override { return std::nullopt; }
        Result<std::unique_ptr<stream::ScreenCapture>> start_capture(std::uint32_t, std::uint64_t,
                                                                     std::uint64_t) override {
            return fail("nenhum");
        }
        std::optional<stream::PointerPosition> pointer() override { return std::nullopt; }
        std::shared_ptr<Probe> probe;
    };
    struct Restore {
        ~Restore() { stream::set_screen_source_factory(nullptr); }
    } restore;
    auto probe = std::make_shared<Probe>();
    probe->stream = stream::new_shared(0x82);
    stream::set_screen_source_factory([probe]() -> std::unique_ptr<stream::ScreenSource> {
        probe->made = true;
        return std::make_unique<Source>(probe);
    });
    testing_support::ConnPair pair;
    auto s = std::make_shared<SessionShared>(make_shared_settings(Settings{}), ::Sender<InjectItem>{}, system_clock());
    stream::start(pair.conn, probe->stream, EventSender{});
    s->stream.start(StreamHandle(probe->stream));
    ASSERT_TRUE(eventually([&] { return probe->made.load(); }, 30s, 1ms));
    net::reset_session(*s);
    probe->ended = true;
    EXPECT_EQ(probe->gone, 0) << "the screen source outlived the session's end";
    EXPECT_TRUE(probe->stream->threads->wait_idle(30s));
}

}  // namespace
