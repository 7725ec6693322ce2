/*
 * Drives net::CommandLoop by hand against a fake clock and a test connection, checking what
 * reaches the wire and which events are posted. The Commands fixture gives one FakeClock to both
 * the SessionShared state and the loop's options, so advancing it moves every deadline the loop
 * keeps. wait_out stands in for the real wait ending. The tests cover mouse-move pacing, the ping
 * timer, JSON control messages, session ends and their locking, and the no-connection cases. The
 * last test runs net::command_loop on its own thread to see how it stops.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "input.h"
#include "net.h"
#include "net_fixture.h"
#include "session_shared.h"
#include "viewer_shared.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ConnPair;
using testing_support::Events;
using testing_support::Frame;

// A plain move to column x, row 0; the tests tell moves apart by x alone.
Bytes move_to(std::uint16_t x) { return input::mouse_message(MouseAction::move(), x, 0); }
SessionCommand peer(Bytes b) { return SessionCommand::PeerMessage{std::move(b)}; }
Frame bin(Bytes b) { return {2, std::move(b)}; }
Frame txt(std::string_view s) { return {1, Bytes(s.begin(), s.end())}; }

// p, tx, wire() and events() come from the EngineTest base.
struct Commands : testing_support::EngineTest {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<SessionShared> shared =
        std::make_shared<SessionShared>(make_shared_settings(Settings{}), Sender<InjectItem>{}, clock);
    std::unique_ptr<net::CommandLoop> loop;

    Commands() {
        net::EngineOptions options;
        options.clock = clock;
        // The loop gets the same clock as shared, so time the test advances is seen by both.
        // connect then attaches the pair's connection before any test body runs.
        loop = std::make_unique<net::CommandLoop>(shared, tx, options);
        connect();
    }
    void connect() {
        shared->connection.set(p.conn);
    }
    void disconnect() {
        shared->connection.clear();
    }
    // What the real loop does when its wait ends: time moves to the deadline.
    void wait_out() {
        const auto d = loop->wait_deadline();
        // The clock only moves forward, so a deadline already passed leaves it as it is.
        if (d > clock->now()) clock->advance(d - clock->now());
        loop->on_timeout();
    }
};

// The first move goes out at once and opens a 4 ms window. Moves inside the window replace a
// single held move, so move 2 gives way to move 3, which is sent when the window ends. The third
// move comes 2 ms in, so the deadline is 2 ms away.
TEST_F(Commands, ThreeQuickMovesBecomeTwo) {
    loop->on_command(peer(move_to(1)));
    clock->advance(1ms);
    loop->on_command(peer(move_to(2)));
    clock->advance(1ms);
    loop->on_command(peer(move_to(3)));
    EXPECT_TRUE(loop->holding_move());
    EXPECT_EQ(wire(), std::vector<Frame>{bin(move_to(1))});
    EXPECT_EQ(loop->wait_deadline(), clock->now() + 2ms) << "4 ms after the first move";
    wait_out();
    EXPECT_EQ(wire(), std::vector<Frame>{bin(move_to(3))});
    EXPECT_FALSE(loop->holding_move());
}

// Input other than a plain move sends the held move first, keeping the order the peer gave.
TEST_F(Commands, OtherInputFlushesTheHeldMoveFirst) {
    const Bytes press = input::mouse_message(MouseAction::down(1), 3, 0);
    loop->on_command(peer(move_to(1)));
    loop->on_command(peer(move_to(2)));
    loop->on_command(peer(press));
    EXPECT_EQ(wire(), (std::vector<Frame>{bin(move_to(1)), bin(move_to(2)), bin(press)}));
}

// A move arriving after the window, here at 5 ms, is sent at once, and the held move is discarded
// rather than sent late.
TEST_F(Commands, ALateMoveDropsTheHeldOne) {
    loop->on_command(peer(move_to(1)));
    loop->on_command(peer(move_to(2)));  // held
    clock->advance(5ms);
    loop->on_command(peer(move_to(3)));
    EXPECT_FALSE(loop->holding_move());
    EXPECT_EQ(wire(), (std::vector<Frame>{bin(move_to(1)), bin(move_to(3))}));
}

// Moves built with staying pass straight through without touching the held one. The two-byte
// message still counts as a plain move, so it is the one held at the end.
TEST_F(Commands, OnlyPlainMovesArePaced) {
    const Bytes staying = input::mouse_message(MouseAction::move().staying(), 1, 1);
    loop->on_command(peer(move_to(1)));
    loop->on_command(peer(staying));
    loop->on_command(peer(staying));
    loop->on_command(peer(Bytes{3, 0}));  // short, but still a plain move
    EXPECT_TRUE(loop->holding_move());
    EXPECT_EQ(wire(), (std::vector<Frame>{bin(move_to(1)), bin(staying), bin(staying)}));
}

// Each 10 s timeout counts a ping and records its send time even without a connection, but writes
// nothing. After reconnecting, the next ping carries seq 4, so the count does not restart.
TEST_F(Commands, PingsCountOnWithoutAConnection) {
    disconnect();
    for (int i = 0; i < 3; ++i) wait_out();  // 30 s without a connection
    EXPECT_EQ(loop->ping_counter(), 3u);
    EXPECT_EQ(shared->ping.sent_at(3), clock->now());
    EXPECT_TRUE(wire().empty());
    connect();
    wait_out();
    EXPECT_EQ(wire(), std::vector<Frame>{txt(R"({"type":"ping","seq":4})")});
}

// The first ping is due 10 s after start. A command handled past that time does not send it;
// on_timeout does. The next deadline is then 10 s from that moment, and a timeout before it sends
// nothing.
TEST_F(Commands, BusyQueueDelaysThePing) {
    clock->advance(11s);
    loop->on_command(SessionCommand::Wake{});  // a command past the deadline: no ping
    EXPECT_TRUE(wire().empty());
    clock->advance(1s);
    loop->on_timeout();
    EXPECT_EQ(wire(), std::vector<Frame>{txt(R"({"type":"ping","seq":1})")});
    EXPECT_EQ(loop->wait_deadline(), clock->now() + 10s);
    clock->advance(9s);
    loop->on_timeout();  // before the deadline: nothing
    EXPECT_TRUE(wire().empty());
}

// When the outbox refuses the ping, the counter still advances, and the loop ends the connection
// with a close frame instead of posting an event.
TEST_F(Commands, RefusedPingClosesTheConnection) {
    net::outbox_close(*p.conn->outbox);
    wait_out();
    EXPECT_EQ(loop->ping_counter(), 1u);
    EXPECT_EQ(wire(), (std::vector<Frame>{{8, {0x03, 0xE8}}})) << "closed, so the worker reconnects";
    EXPECT_TRUE(events().empty()) << "nothing is posted";
}

// control_message gives JSON for commands meant for the relay and nothing for Wake and Reconnect.
// A quote in the password is escaped, and a refusal carries reason rejected in place of an accept
// field.
TEST_F(Commands, ControlMessages) {
    EXPECT_EQ(net::control_message(SessionCommand::Connect{"loja", "p\"w"}),
              R"({"type":"connect","target":"loja","password":"p\"w"})");
    EXPECT_EQ(net::control_message(SessionCommand::Connect{"123456789", ""}),
              R"({"type":"connect","target":"123456789","password":""})");
    EXPECT_EQ(net::control_message(SessionCommand::Answer{"s1", true}),
              R"({"type":"answer","session":"s1","accept":true})");
    EXPECT_EQ(net::control_message(SessionCommand::Answer{"s1", false}),
              R"({"type":"answer","session":"s1","reason":"rejected"})");
    EXPECT_EQ(net::control_message(SessionCommand::End{"s1"}), R"({"type":"end","session":"s1"})");
    EXPECT_EQ(net::control_message(SessionCommand::Wake{}), std::nullopt);
    EXPECT_EQ(net::control_message(SessionCommand::Reconnect{}), std::nullopt);
}

// With the server unreachable, whether the connection is cleared or its outbox closed, the command
// is not sent and the user gets the no-connection notice.
TEST_F(Commands, ConnectAndAnswerNeedTheServer) {
    loop->on_command(SessionCommand::Connect{"loja", "x"});
    EXPECT_EQ(wire(), std::vector<Frame>{txt(R"({"type":"connect","target":"loja","password":"x"})")});
    EXPECT_TRUE(events().empty());
    disconnect();
    loop->on_command(SessionCommand::Answer{"s", true});
    EXPECT_EQ(events(), Events{"Notice: Sem conexão com o servidor. Tente de novo."});
    connect();
    net::outbox_close(*p.conn->outbox);
    loop->on_command(SessionCommand::Connect{"loja", "x"});
    EXPECT_EQ(events(), Events{"Notice: Sem conexão com o servidor. Tente de novo."});
}

// What the relay may answer is noted before the command goes out: the
// connect, until its answer or the user's End for it; the user's accept, for
// the request it answers.
TEST_F(Commands, ConnectAndAcceptAreNotedForTheRelaysReplies) {
    // Connect marks shared->connecting as waiting. An End with an empty session cancels it, while
    // an End naming another session does not.
    loop->on_command(SessionCommand::Connect{"987654321", ""});
    EXPECT_TRUE(shared->connecting.waiting());
    loop->on_command(SessionCommand::End{"another"});
    EXPECT_TRUE(shared->connecting.waiting()) << "an End for another session";
    loop->on_command(SessionCommand::End{""});
    EXPECT_FALSE(shared->connecting.waiting()) << "cancelled before the relay named a session";

    // accepted holds a request only after it was asked about. Answering s2, which nobody asked
    // about, adds nothing, and take still finds s1 under the same id.
    shared->accepted.asked("s1", "111222333");
    loop->on_command(SessionCommand::Answer{"s1", true});
    loop->on_command(SessionCommand::Answer{"s2", true});  // nobody asked
    EXPECT_EQ(shared->accepted.size(), 1u);
    EXPECT_TRUE(shared->accepted.take("s1", "111222333", clock->now()));
}

// An End for one technician resets the whole session. The stream stops, every technician is
// removed and generation goes to 1. The relay gets an end for each technician in the order they
// were added.
TEST_F(Commands, EndWithTwoTechnicians) {
    auto st = stream::new_shared(0);
    shared->stream.start(StreamHandle(st));
    (void)shared->technicians.add(PeerEntry{"a", "1", "", 1});
    (void)shared->technicians.add(PeerEntry{"b", "2", "", 2});
    loop->on_command(SessionCommand::End{"b"});
    EXPECT_TRUE(st->stopped);
    EXPECT_FALSE(shared->technicians.any());
    EXPECT_EQ(shared->generation, 1u);
    EXPECT_EQ(wire(), (std::vector<Frame>{txt(R"({"type":"end","session":"a"})"),
                                          txt(R"({"type":"end","session":"b"})")}));
    EXPECT_TRUE(events().empty());
}

// While viewing, the viewer's session is ended first and the technician's second.
TEST_F(Commands, EndingATechnicianWhileViewingTellsTheRelayOfBoth) {
    shared->stream.start(StreamHandle(stream::new_shared(0)));
    (void)shared->technicians.add(PeerEntry{"a", "1", "", 1});
    (void)shared->viewer.start(viewer::new_shared(), "v");
    loop->on_command(SessionCommand::End{"a"});
    EXPECT_EQ(shared->viewer.get(), nullptr);
    EXPECT_EQ(wire(), (std::vector<Frame>{txt(R"({"type":"end","session":"v"})"),
                                          txt(R"({"type":"end","session":"a"})")}));
    // The viewer's own End names its session once.
    (void)shared->viewer.start(viewer::new_shared(), "v");
    // An End naming the viewer's own session sends a single end for it.
    loop->on_command(SessionCommand::End{"v"});
    EXPECT_EQ(wire(), (std::vector<Frame>{txt(R"({"type":"end","session":"v"})")}));
}

// The reset does not wait on the relay. The viewer is cleared although the end cannot be sent, and
// the user is told there is no connection.
TEST_F(Commands, EndWithoutConnectionStillResets) {
    disconnect();
    (void)shared->viewer.start(viewer::new_shared(), "");
    loop->on_command(SessionCommand::End{"v"});
    EXPECT_EQ(shared->viewer.get(), nullptr);
    EXPECT_EQ(events(), Events{"Notice: Sem conexão com o servidor. Tente de novo."});
}

// transition() holds the lock a session start takes, and End must wait for it. After 100 ms it is
// still blocked and generation is unchanged. A stream started under the lock is stopped once End
// goes on.
TEST_F(Commands, EndWaitsForASessionTransitionUnderWay) {
    auto hold = shared->transition();  // the worker is starting a session
    auto ending = std::async(std::launch::async, [&] { loop->on_command(SessionCommand::End{"s"}); });
    EXPECT_EQ(ending.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(shared->generation, 0u);
    shared->stream.start(StreamHandle(stream::new_shared(0)));  // what the worker finished
    auto st = shared->stream.record();
    hold.unlock();
    ending.get();
    EXPECT_TRUE(st->stopped) << "no stream survives the reset";
}

// Clipboard bytes go out unchanged as a binary frame. Without a connection they are dropped with a
// notice.
TEST_F(Commands, ClipboardNeedsTheServer) {
    loop->on_command(SessionCommand::SendClipboard{{8, 1, 2}});
    EXPECT_EQ(wire(), std::vector<Frame>{bin({8, 1, 2})});
    disconnect();
    loop->on_command(SessionCommand::SendClipboard{{8, 1, 2}});
    EXPECT_EQ(events(), Events{"Notice: A área de transferência não foi enviada: sem conexão."});
}

// ListFolder sends its path as a binary message, and FetchFile sends the remote path while
// remembering the local folder. With no connection nothing is sent and no notice is posted, yet
// the local folder is still replaced.
TEST_F(Commands, FolderRequests) {
    loop->on_command(SessionCommand::ListFolder{"/a b"});
    loop->on_command(SessionCommand::FetchFile{"/x", "/local"});
    EXPECT_EQ(wire(), (std::vector<Frame>{bin({18, '/', 'a', ' ', 'b'}), bin({20, '/', 'x'})}));
    EXPECT_EQ(shared->folders.fetch_folder(), "/local");
    disconnect();
    loop->on_command(SessionCommand::ListFolder{"/a"});
    loop->on_command(SessionCommand::FetchFile{"/y", "/other"});
    EXPECT_EQ(shared->folders.fetch_folder(), "/other") << "replaced also without a connection";
    EXPECT_TRUE(wire().empty());
    EXPECT_TRUE(events().empty());
}

// A presence query goes out only once shared->presence is set and only with at least one id. The
// ids are joined with commas.
TEST_F(Commands, PresenceOnlyWhenTheRelayAnswersIt) {
    loop->on_command(SessionCommand::PresenceQuery{{"1", "2"}});
    EXPECT_TRUE(wire().empty());
    shared->presence = true;
    loop->on_command(SessionCommand::PresenceQuery{{}});
    EXPECT_TRUE(wire().empty());
    loop->on_command(SessionCommand::PresenceQuery{{"111", "222"}});
    EXPECT_EQ(wire(), std::vector<Frame>{txt(R"({"type":"presence","ids":"111,222"})")});
}

// Reconnect sends nothing but the close frame.
TEST_F(Commands, ReconnectClosesTheConnection) {
    loop->on_command(SessionCommand::Reconnect{});
    auto frames = wire();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Frame{8, {0x03, 0xE8}}));
}

// finish closes the connection once and discards the held move. The first move may or may not get
// out before the close, so only counts are checked.
TEST_F(Commands, FinishClosesAndDropsTheHeldMove) {
    loop->on_command(peer(move_to(1)));
    loop->on_command(peer(move_to(2)));
    loop->finish();
    const auto frames = wire();  // the close may overtake (or cut off) the queued first move
    EXPECT_EQ(std::count(frames.begin(), frames.end(), Frame{8, {0x03, 0xE8}}), 1);
    EXPECT_EQ(std::count(frames.begin(), frames.end(), bin(move_to(2))), 0) << "the held move is dropped";
}

// With stop already set, command_loop returns at once and still closes the connection, which the
// drained frames show.
TEST(CommandLoopThread, EndsOnStopOrWhenTheDesktopIsGone) {
    auto shared = std::make_shared<SessionShared>(make_shared_settings(Settings{}), Sender<InjectItem>{},
                                                  system_clock());
    ConnPair p;
    shared->connection.set(p.conn);
    auto [ev_tx, ev_rx] = make_event_channel();
    {
        auto [cmd_tx, cmd_rx] = make_command_channel();
        auto stop = std::make_shared<std::atomic<bool>>(true);
        net::command_loop(shared, std::move(cmd_rx), stop, ev_tx);  // returns at once
    }
    EXPECT_EQ(p.drain(50ms), (std::vector<Frame>{{8, {0x03, 0xE8}}}));

    ConnPair q;
    shared->connection.set(q.conn);
    auto [cmd_tx, cmd_rx] = make_command_channel();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // A 20 ms ping interval makes the second run send a ping soon after the connect.
    net::EngineOptions options;
    options.ping_interval = 20ms;
    auto done = std::async(std::launch::async, [&, rx = std::move(cmd_rx)]() mutable {
        net::command_loop(shared, std::move(rx), stop, ev_tx, options);
    });
    cmd_tx.send(SessionCommand::Connect{"1", ""});
    auto texts = q.texts(2);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], R"({"type":"connect","target":"1","password":""})");
    EXPECT_EQ(texts[1], R"({"type":"ping","seq":1})");
    // Dropping the sender ends the loop within 2 s even though stop stays false.
    cmd_tx.reset();
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    // A command sent after the loop ended just disappears.
    EXPECT_FALSE(cmd_tx.send(SessionCommand::Wake{}));
}

}  // namespace
