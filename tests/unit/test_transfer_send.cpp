// The sender of one file under flow control, over a fake transport and a
// fake clock; the sends the command loop starts, and batches, over a
// connection whose far end the test reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "conn_pair.h"
#include "counting_clock.h"
#include "link_events.h"
#include "engine_support.h"
#include "eventually.h"
#include "msgs.h"
#include "peer_message.h"
#include "net.h"
#include "net/ws7.h"
#include "session_shared.h"
#include "sha256.h"
#include "temp_dir.h"
#include "transfer.h"
#include "turn_queue.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

// Sizes files and acknowledgement offsets below; the RecordAck rows put the small-acknowledgement
// boundary at exactly one of these.
constexpr std::uint64_t MiB = 1024 * 1024;

// Deterministic bytes so a FileEnd digest can be checked against what was written. Byte i is
// (i*31+7)%253, so byte 0 is 7 and byte 1 is 38. The pattern repeats every 253 bytes. 65536 is not
// a multiple of 253, so neighbouring chunks differ and a swapped or repeated chunk changes the
// digest.
std::string contents(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) % 253);
    return s;
}

// Returns the path so a call can go straight into job() or a send. The temporary ofstream is
// closed at the end of its statement, so the file is complete on disk before anything opens it.
fs::path write_file(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p;
}

// A peer message as the tests read it; a FileEnd says whether its digest is that of `sent`.
std::string describe(const Bytes& m, const std::string& sent = {}) {
    // The first byte is the message kind. Chunks are shown by payload length after a five-byte
    // head, so a 65541-byte message reads "chunk 65536". A FileEnd's digest, at the same offset,
    // is compared with the SHA-256 of `sent`. Callers that only look at counts or at the last
    // "abort" leave `sent` out.
    if (m.empty()) return "empty";
    switch (m[0]) {
        case 12: {
            const auto f = msgs::parse_file_start(m);
            return fmt::format("start {:x} {} flags={} folder='{}' name='{}'", f->id, f->size, f->flags, f->folder, f->name);
        }
        case 13:
            return fmt::format("chunk {}", m.size() - 5);
        case 14: {
            const auto d = sha256::of(as_bytes(sent));
            return std::equal(d.begin(), d.end(), m.begin() + 5) ? "end ok" : "end bad";
        }
        case 16:
            return "abort";
        default:
            return fmt::format("kind {}", m[0]);
    }
}

// Progress and Done are matched first. Anything else is read as Failed through std::get, which
// throws if the event holds some other alternative.
std::string describe(const TransferEvent& e) {
    if (const auto* p = std::get_if<TransferEvent::Progress>(&e.v))
        return fmt::format("Progress {} {}/{} {}", p->sending ? "send" : "recv", p->done, p->total, p->name);
    if (const auto* d = std::get_if<TransferEvent::Done>(&e.v)) return fmt::format("Done {}{}", d->name, d->saved ? " saved" : "");
    const auto& f = std::get<TransferEvent::Failed>(e.v);
    return fmt::format("Failed '{}': {}", f.name, f.error);
}

// Consumes everything queued on rx now and keeps only transfer events, in order. A second call
// therefore sees only newer events, and some tests call it just to discard a finished send's
// events.
std::vector<std::string> transfer_events(EventReceiver& rx) {
    std::vector<std::string> out;
    for (const auto& e : testing_support::drain(rx))
        if (const auto* t = e.as<UiEvent::Transfer>()) out.push_back(describe(t->event));
    return out;
}

// Records what the sender sends; can refuse one message.
struct Wire {
    // Guards msgs and refuse_at. The sender's thread writes them while the test thread reads them.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> msgs;
    // Index in msgs at which the next send fails once; -1 never refuses. The refused message is
    // not recorded and the index is reset. So with refuse_at = 1, FileStart becomes msgs[0], the
    // chunk is refused, and the FileAbort that follows becomes msgs[1].
    int refuse_at = -1;

    // The closure keeps `this`, so the Wire must outlive every sender that holds the transport.
    // The fixture's destructor joins the sender thread before its members go.
    transfer::Transport transport() {
        return [this](ByteView m) -> Status {
            std::lock_guard lk(mu);
            if (refuse_at == static_cast<int>(msgs.size())) {
                refuse_at = -1;
                return fail("Broken pipe (os error 32)");
            }
            msgs.emplace_back(m.begin(), m.end());
            cv.notify_all();
            return {};
        };
    }
    // Waits at most 30 s of real time. On a hang the ASSERT that wraps it fails instead of
    // blocking the suite.
    bool wait_for(std::size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 30s, [&] { return msgs.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return msgs.size();
    }
    std::vector<std::string> described(const std::string& sent = {}) {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto& m : msgs) out.push_back(describe(m, sent));
        return out;
    }
};

// The sender runs against a CountingClock that moves only through advance(). The 60 s no-progress
// bound therefore passes only when a test says so, and the clock's read count shows the sender
// polling at its window.
struct FileSender : ::testing::Test {
    TempDir dir;
    std::shared_ptr<testing_support::CountingClock> clock = std::make_shared<testing_support::CountingClock>();
    EventSender tx;
    EventReceiver rx;
    Wire wire;
    std::shared_ptr<transfer::OutgoingTransfer> t;
    std::thread th;
    // window_poll of 2 ms makes a blocked sender read the clock often, which stays_at relies on.
    // The 250 ms progress interval never elapses unless the clock is advanced.
    const transfer::SendTimings timings{.no_progress = 60s, .window_poll = 2ms, .progress_interval = 250ms};

    FileSender() { std::tie(tx, rx) = make_event_channel(); }
    // A sender waiting at its window would otherwise wait on the fake clock for good. Cancelling
    // first lets a test that stopped at a failed ASSERT still join the thread.
    ~FileSender() override {
        if (th.joinable()) {
            if (t) transfer::cancel(*t);
            th.join();
        }
    }

    // Each call replaces t with a new OutgoingTransfer sized to the opened file, so t always
    // belongs to the latest job. The ID 0x80000007 is what describe prints as "start 80000007".
    transfer::FileSendJob job(const fs::path& path, std::string folder = "", std::uint8_t flags = 0) {
        auto opened = transfer::open_for_send(path);
        EXPECT_TRUE(opened) << opened.error();
        t = std::make_shared<transfer::OutgoingTransfer>(opened->size);
        return transfer::FileSendJob{tx,   opened->name, std::move(folder), wire.transport(), t,     opened->size,
                                     std::move(opened->file), 0x80000007u, std::nullopt, flags, clock, timings};
    }
    // Runs the sender on th. Tests that need no concurrency call send_thread directly on the test
    // thread instead.
    void start(transfer::FileSendJob j) { th = std::thread(transfer::send_thread, std::move(j)); }
    // Joining first means `finished` is read only after the sender has returned.
    void finish() {
        th.join();
        EXPECT_TRUE(t->finished);
    }
    // True when the sender waits at its window with n messages sent: it read
    // the clock round after round of its wait without sending more.
    bool stays_at(std::size_t n) {
        // Any change in the message count moves the baseline of clock reads to the current count.
        // Only five reads in a row with no new message count as waiting. For example, at a full
        // window of 33 messages, five 2 ms polls with the count at 33 return true. A sender that
        // is still sending keeps resetting the baseline.
        int from = clock->reads();
        std::size_t seen = wire.count();
        const bool still = testing_support::eventually(
            [&] {
                const int reads = clock->reads();
                if (const std::size_t now = wire.count(); now != seen) {
                    seen = now;
                    from = reads;
                    return false;
                }
                return reads - from >= 5;
            },
            30s, 1ms);
        // Waiting alone is not enough: the count it settled at must be the one expected.
        return still && seen == n;
    }
};

// Each row runs the sender synchronously with a fresh Wire in place of the fixture's. 200000 bytes
// is three full chunks of 65536 (196608) and one of 3392. An empty file sends only FileStart and
// FileEnd and reports no progress.
TEST_F(FileSender, SizesFromEmptyToSeveralChunks) {
    struct Row {
        std::size_t size;
        std::vector<std::string> wire;
        std::vector<std::string> events;
    };
    const std::vector<Row> rows = {
        {0, {"start 80000007 0 flags=2 folder='' name='f.bin'", "end ok"}, {"Done f.bin"}},
        {65536,
         {"start 80000007 65536 flags=2 folder='' name='f.bin'", "chunk 65536", "end ok"},
         {"Progress send 65536/65536 f.bin", "Done f.bin"}},
        // With the clock standing still, progress is shown at the first chunk and at the end only.
        {200000,
         {"start 80000007 200000 flags=2 folder='' name='f.bin'", "chunk 65536", "chunk 65536", "chunk 65536",
          "chunk 3392", "end ok"},
         {"Progress send 65536/200000 f.bin", "Progress send 200000/200000 f.bin", "Done f.bin"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        Wire w;
        const std::string data = contents(r.size);
        // A directory per size keeps the file name "f.bin" in every expected FileStart.
        auto j = job(write_file(dir.path() / std::to_string(r.size) / "f.bin", data));
        j.send = w.transport();
        // job() has just replaced t, so the check on t->finished is about this row's transfer.
        transfer::send_thread(std::move(j));
        EXPECT_TRUE(t->finished);
        EXPECT_EQ(w.described(data), r.wire);
        EXPECT_EQ(transfer_events(rx), r.events);
    }
}

// 3 MiB is more than one window, so the sender must stop and wait for acknowledgements that never
// come.
TEST_F(FileSender, WithoutAcknowledgementsItStopsAtTheWindowAndGivesUpAfterAMinute) {
    start(job(write_file(dir.path() / "big.bin", contents(3 * MiB))));
    // FileStart plus 32 chunks of 64 KiB fills a 2 MiB window.
    ASSERT_TRUE(wire.wait_for(1 + 32));
    EXPECT_TRUE(stays_at(33)) << "2 MiB in flight at most";
    // One second short of the 60 s no-progress bound, so the sender must still be waiting.
    clock->advance(59s);
    EXPECT_TRUE(stays_at(33));
    EXPECT_FALSE(t->finished);
    // This step reaches the bound exactly.
    clock->advance(1s);
    // Should the sender have read the clock after the first step, keep it moving.
    int round = 0;
    (void)testing_support::eventually(
        [&] {
            // Every 20th poll, about every 200 ms, moves the clock a further minute, so a sender
            // that took its baseline after the 1 s step still reaches the bound.
            if (++round % 20 == 0) clock->advance(60s);
            return t->finished.load();
        },
        30s, 10ms);
    finish();
    const auto w = wire.described();
    // The 33 messages of the full window plus one FileAbort. No chunk goes out after the window
    // fills.
    ASSERT_EQ(w.size(), 34u);
    EXPECT_EQ(w.back(), "abort");
    const auto ev = transfer_events(rx);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), "Failed 'big.bin': o outro computador não responde");
}

// A 5 MiB file with an acknowledgement after 50 s. The no-progress minute must be counted from
// that acknowledgement, not from the start.
TEST_F(FileSender, EachAcknowledgementStartsTheMinuteAfresh) {
    const std::string data = contents(5 * MiB);
    start(job(write_file(dir.path() / "big.bin", data)));
    ASSERT_TRUE(wire.wait_for(33));
    ASSERT_TRUE(stays_at(33));  // waiting, with the minute begun, before the clock moves
    clock->advance(50s);
    // Acknowledging 1 MiB moves the window's end to 3 MiB, which is 16 more chunks: 33 + 16 = 49
    // messages.
    transfer::record_ack(*t, MiB);
    ASSERT_TRUE(wire.wait_for(33 + 16));
    EXPECT_TRUE(stays_at(49));
    clock->advance(50s);
    EXPECT_TRUE(stays_at(49));
    EXPECT_FALSE(t->finished) << "100 s in all, but only 50 s since the last acknowledgement";
    // Acknowledging the whole file lets the sender send the rest and FileEnd.
    transfer::record_ack(*t, 5 * MiB);
    finish();
    EXPECT_EQ(wire.described(data).back(), "end ok");
    EXPECT_EQ(transfer_events(rx).back(), "Done big.bin");
}

// A first acknowledgement below 1 MiB sets small_ack. After it, the window is 512 KiB instead of 2
// MiB.
TEST_F(FileSender, AnEarlySmallAcknowledgementNarrowsTheWindowForGood) {
    start(job(write_file(dir.path() / "ten.bin", contents(10 * MiB))));
    ASSERT_TRUE(wire.wait_for(33));
    ASSERT_TRUE(stays_at(33));
    transfer::record_ack(*t, 131072);
    EXPECT_TRUE(t->small_ack);
    // The pass under way still had the wide window: one chunk, then 512 KiB rules.
    ASSERT_TRUE(wire.wait_for(34));
    EXPECT_TRUE(stays_at(34));
    // 33 chunks acknowledged. 33 + 8 chunks (512 KiB) = 41 chunks, plus FileStart = 42 messages.
    transfer::record_ack(*t, 32 * 65536 + 65536);
    ASSERT_TRUE(wire.wait_for(42));
    EXPECT_TRUE(stays_at(42)) << "8 chunks = 512 KiB past the acknowledgement";
    // A cancel, unlike the no-progress bound, sends no FileAbort and reports no failure.
    transfer::cancel(*t);
    finish();
    EXPECT_EQ(wire.count(), 42u) << "a cancelled sender leaves without FileAbort";
    for (const auto& e : transfer_events(rx)) EXPECT_EQ(e.rfind("Failed", 0), std::string::npos) << e;
}

// The rows put the boundary at 1 MiB: MiB - 1 is small and MiB is not. An acknowledgement that
// covers a whole file smaller than that, or an empty file, is not small. The second part checks
// that `acked` keeps the largest offset seen.
TEST(RecordAck, SmallFlagAndLargestOffset) {
    struct Row {
        std::uint64_t offset, size;
        bool small;
    };
    for (const Row& r : std::vector<Row>{{131072, 10 * MiB, true},
                                         {MiB - 1, 10 * MiB, true},
                                         {MiB, 10 * MiB, false},
                                         {600 * 1024, 600 * 1024, false},  // the whole file at once
                                         {0, 0, false}}) {
        transfer::OutgoingTransfer t(r.size);
        transfer::record_ack(t, r.offset);
        EXPECT_EQ(t.small_ack, r.small) << r.offset << "/" << r.size;
    }
    // 5 MiB and then 2 MiB: the later, lower offset must leave both acked and small_ack as the
    // first one set them.
    transfer::OutgoingTransfer t(10 * MiB);
    transfer::record_ack(t, 5 * MiB);
    transfer::record_ack(t, 2 * MiB);
    EXPECT_EQ(t.acked, 5 * MiB) << "an older acknowledgement never moves the window back";
    EXPECT_FALSE(t.small_ack);
}

TEST_F(FileSender, AFileThatShrinksFailsAtItsNewEnd) {
    const fs::path p = write_file(dir.path() / "s.bin", contents(300000));
    auto j = job(p);
    // The job already holds the open file and the 300000-byte size. Truncating afterwards leaves
    // 100000 bytes: one 65536 chunk and a short one of 34464, and then the read comes up short of
    // the promised size.
    fs::resize_file(p, 100000);
    transfer::send_thread(std::move(j));
    EXPECT_EQ(wire.described(), (std::vector<std::string>{"start 80000007 300000 flags=2 folder='' name='s.bin'",
                                                          "chunk 65536", "chunk 34464", "abort"}));
    EXPECT_EQ(transfer_events(rx).back(), "Failed 's.bin': o arquivo mudou de tamanho durante o envio");
}

TEST_F(FileSender, AMessageThatCannotBeQueuedFailsTheSend) {
    // A 1000-byte file is one chunk, so indexes 0, 1 and 2 are the only three messages a good send
    // makes.
    for (int at : {0, 1, 2}) {  // FileStart, the chunk, FileEnd
        SCOPED_TRACE(at);
        Wire w;
        w.refuse_at = at;
        auto j = job(write_file(dir.path() / "n.bin", contents(1000)));
        j.send = w.transport();
        transfer::send_thread(std::move(j));
        // refuse_at resets after its one refusal, so the FileAbort that follows the refused
        // message is recorded.
        EXPECT_EQ(w.described().back(), "abort") << "FileAbort is still attempted";
        const auto ev = transfer_events(rx);
        EXPECT_EQ(ev.back(), "Failed 'n.bin': rede: Broken pipe (os error 32)");
        EXPECT_EQ(std::count(ev.begin(), ev.end(), "Done n.bin"), 0);
    }
}

TEST_F(FileSender, WhenItsOwnPathEndedTheAbortTakesTheSessionsPath) {
    Wire lane, session;
    // Counts down per message. The first two sends reach the lane and every later one fails, as a
    // dropped direct link would.
    int open = 2;  // FileStart and one chunk, then the link is gone
    auto j = job(write_file(dir.path() / "l.bin", contents(200000)));
    j.send = [&open, inner = lane.transport()](ByteView m) -> Status {
        if (open-- > 0) return inner(m);
        return fail("a conexão direta caiu");
    };
    // The control transport is where the FileAbort must go once the send path has failed. The lane
    // gets nothing more.
    j.control = session.transport();
    transfer::send_thread(std::move(j));
    // 200000 bytes would need four chunks. Only FileStart and the first chunk got through.
    EXPECT_EQ(lane.count(), 2u);
    EXPECT_EQ(session.described(), std::vector<std::string>{"abort"});
    EXPECT_EQ(transfer_events(rx).back(), "Failed 'l.bin': rede: a conexão direta caiu");
}

TEST_F(FileSender, CancelledBeforeTheFirstChunkStopsSilently) {
    auto j = job(write_file(dir.path() / "c.bin", contents(1000)));
    // The flag is set before the thread starts. FileStart still goes out and is the only message,
    // with no abort and no event.
    t->cancelled = true;
    transfer::send_thread(std::move(j));
    EXPECT_EQ(wire.count(), 1u);
    EXPECT_TRUE(transfer_events(rx).empty());
    EXPECT_TRUE(t->finished);
}

// 65535 folder bytes go out whole. One more yields no FileStart at all, only an abort and a
// failure.
TEST_F(FileSender, FolderTextsUpToTheLengthFieldAndNoFurther) {
    const fs::path p = write_file(dir.path() / "name.txt", "x");
    transfer::send_thread(job(p, std::string(65535, 'd')));
    {
        std::lock_guard lk(wire.mu);
        ASSERT_FALSE(wire.msgs.empty());
        const auto f = msgs::parse_file_start(wire.msgs[0]);
        EXPECT_EQ(f->folder.size(), 65535u);
        EXPECT_EQ(f->name, "name.txt");
        // Clearing makes the second send's described() show only its own messages.
        wire.msgs.clear();
    }
    // Discards the first send's Done so the second check sees only the failure.
    transfer_events(rx);
    transfer::send_thread(job(p, std::string(65536, 'd')));
    EXPECT_EQ(wire.described(), std::vector<std::string>{"abort"}) << "no FileStart that the peer would misread";
    EXPECT_EQ(transfer_events(rx), std::vector<std::string>{"Failed 'name.txt': o nome da pasta de destino é longo demais"});
}

// Opening a FIFO for reading ordinarily blocks until a writer appears. Rejecting it by type keeps
// a send from hanging. A directory is refused the same way, and a missing path reports the OS
// error text.
TEST(OpenForSend, OnlyRegularFilesAndNeverBlocking) {
    TempDir dir;
    write_file(dir.path() / "ok.txt", "abc");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    struct Row {
        fs::path path;
        std::string want;
    };
    for (const Row& r : std::vector<Row>{{dir.path() / "ok.txt", "ok.txt 3"},
                                         {dir.path() / "fifo", "não é um arquivo comum"},
                                         {dir.path(), "não é um arquivo comum"},
                                         {dir.path() / "missing", "No such file or directory (os error 2)"}}) {
        auto o = transfer::open_for_send(r.path);
        // A success is shown as "name size", a failure as its error text, so one column compares
        // both.
        EXPECT_EQ(o ? fmt::format("{} {}", o->name, o->size) : o.error(), r.want) << r.path;
    }
}

// start_file_send and batches over a connection whose far end the test reads.
struct Sends : ::testing::Test {
    TempDir dir;
    testing_support::ConnPair p;
    std::shared_ptr<SessionShared> s;
    EventSender tx;
    EventReceiver rx;

    Sends() {
        std::tie(tx, rx) = make_event_channel();
        s = std::make_shared<SessionShared>(make_shared_settings(Settings{}), ::Sender<InjectItem>{},
                                            std::make_shared<FakeClock>());
        s->connection.set(p.conn);
    }
    // Resetting the session stops any send still under way. A test that leaves the 3 MiB file
    // waiting does not keep its thread alive after the fixture.
    ~Sends() override { net::reset_session(*s); }

    void send(const fs::path& path, const std::string& dest = "",
              std::shared_ptr<ws7::WsConnection> conn = nullptr) {
        net::start_file_send(conn ? conn : p.conn, s, path.string(), dest, tx);
    }
    // The next transfer event, waiting a few seconds.
    std::string next_event() {
        // Progress events are skipped, and so are UI events that are not transfers. After 100
        // events or a 30 s wait with nothing, "none" comes back, so a missing event fails the
        // comparison instead of hanging.
        UiEvent e;
        for (int i = 0; i < 100; ++i) {
            if (rx.recv_until(std::chrono::steady_clock::now() + 30s, e) != RecvStatus::Item) return "none";
            if (const auto* t = e.as<UiEvent::Transfer>()) {
                std::string d = describe(t->event);
                if (d.rfind("Progress", 0) != 0) return d;
            }
        }
        return "none";
    }
    // The next n messages on the wire, FileChunks left out.
    std::vector<std::string> wire(std::size_t n, bool with_ids = true) {
        // Frames with an opcode other than 2 and all FileChunks are dropped. FileEnd is shown as
        // "end" without its digest. Without IDs, a FileStart shows its size, so "start 2" is a
        // two-byte file. Reading stops early when no frame comes within 30 s.
        std::vector<std::string> out;
        for (int i = 0; i < 100 && out.size() < n; ++i) {
            auto got = p.frames(1, 30s);
            if (got.empty()) break;
            for (auto& [op, m] : got) {
                if (op != 2 || m[0] == 13) continue;
                if (m[0] == 14) {
                    out.push_back("end");
                } else if (m[0] == 12 && !with_ids) {
                    const auto f = msgs::parse_file_start(m);
                    out.push_back(fmt::format("start {} flags={} folder='{}' name='{}'", f->size, f->flags, f->folder, f->name));
                } else {
                    out.push_back(describe(m));
                }
            }
        }
        return out;
    }
};

// The 3 MiB file stops at its window for lack of acknowledgements, so it is still under way when
// the second send is asked for.
TEST_F(Sends, ASecondFileWhileOneIsUnderWayIsRefused) {
    send(write_file(dir.path() / "big.bin", contents(3 * MiB)));
    send(write_file(dir.path() / "small.bin", "x"));
    EXPECT_EQ(next_event(), "Failed 'small.bin': já há um envio em andamento");
    const auto current = s->sends.current();
    ASSERT_NE(current, std::nullopt);
    EXPECT_EQ(current->file_name, "big.bin");
    EXPECT_FALSE(current->transfer->finished) << "the first file goes on";
}

// A file waiting for acknowledgements on a direct link that ends gets none:
// it fails at once, and its abort takes the relay. One that began on the
// relay is not touched by a link's end.
TEST_F(Sends, AFileOnALinkThatEndsFailsAtOnceOneOnTheRelayGoesOn) {
    // Only the poll is shortened. The no-progress bound keeps its default, so the failure on the
    // link must come from the link's end, not from a timeout.
    const transfer::SendTimings timings{.window_poll = 2ms};
    const fs::path big = write_file(dir.path() / "big.bin", contents(3 * MiB));
    for (const bool on_link : {true, false}) {
        SCOPED_TRACE(on_link ? "on the link" : "on the relay");
        // A fresh link per round. Frames sent over it land in `frames`, and the relay's go to p.
        auto link = std::make_shared<p2p::DirectLink>();
        auto [frames_tx, frames] = make_channel<Bytes>();
        link->frames = std::move(frames_tx);
        // On the link, the link must be up before the send starts so the send picks it. On the
        // relay, it comes up only after the window is full.
        if (on_link) ws7::set_direct_link(*p.conn, link);
        net::start_file_send(p.conn, s, big.string(), "", tx, timings);
        // FileStart and 2 MiB: the window is full, and no acknowledgement comes.
        std::size_t out = 0;
        ASSERT_TRUE(testing_support::eventually([&] {
            if (on_link)
                while (frames.try_recv()) ++out;
            else
                out += p.frames(1, 10ms).size();
            // 33 = FileStart and 32 chunks, a full window.
            return out >= 33;
        })) << out;
        if (!on_link) ws7::set_direct_link(*p.conn, link);
        // The link is marked closed and then removed. On the link this must fail the waiting send;
        // on the relay it must leave the send alone.
        link->closed = true;
        ws7::clear_direct_link(*p.conn, link);
        if (on_link) {
            EXPECT_EQ(next_event(), "Failed 'big.bin': rede: a conexão direta caiu");
            EXPECT_EQ(wire(1), std::vector<std::string>{"abort"});
        } else {
            EXPECT_TRUE(p.drain(50ms).empty()) << "still waiting for its acknowledgement";
            // Acknowledging the whole file shows the relay send was still alive and only waiting.
            transfer::record_ack(*s->sends.current()->transfer, 3 * MiB);
            EXPECT_EQ(next_event(), "Done big.bin");
        }
    }
}

// With no connection the failure names the file from its path. With a trailing separator the last
// real component is still used. A path with no name at all falls back to 'arquivo'. Only a
// connected send tries to open the file and reports why it could not.
TEST_F(Sends, FailuresBeforeAnythingIsSent) {
    fs::create_directories(dir.path() / "pasta");
    net::start_file_send(nullptr, s, (dir.path() / "x.txt").string(), "", tx);
    EXPECT_EQ(next_event(), "Failed 'x.txt': sem conexão");
    net::start_file_send(nullptr, s, (dir.path() / "pasta").string(), "", tx);
    EXPECT_EQ(next_event(), "Failed 'pasta': sem conexão");
    net::start_file_send(nullptr, s, (dir.path() / "pasta").string() + "/", "", tx);
    EXPECT_EQ(next_event(), "Failed 'pasta': sem conexão") << "a trailing separator still names it";
    net::start_file_send(nullptr, s, "/", "", tx);
    EXPECT_EQ(next_event(), "Failed 'arquivo': sem conexão") << "a path without a name";
    send(dir.path() / "missing.txt");
    EXPECT_EQ(next_event(), "Failed 'missing.txt': não foi possível abrir: No such file or directory (os error 2)");
    EXPECT_TRUE(p.drain(20ms).empty());
}

TEST_F(Sends, TransferIdsWrap) {
    // The next ID handed out is the largest 32-bit value. The following one must wrap to 0.
    s->transfer_ids = 0xFFFFFFFFu;
    send(write_file(dir.path() / "a.txt", "a"));
    EXPECT_EQ(next_event(), "Done a.txt");
    send(write_file(dir.path() / "b.txt", "b"));
    EXPECT_EQ(next_event(), "Done b.txt");
    EXPECT_EQ(wire(4), (std::vector<std::string>{"start ffffffff 1 flags=2 folder='' name='a.txt'", "end",
                                                 "start 0 1 flags=2 folder='' name='b.txt'", "end"}));
}

// Each file's folder is the destination plus its path inside the tree, joined with '/'. The
// symbolic link is skipped. The output is sorted because the walk's order is not fixed; two Done
// events and two FileStart/FileEnd pairs are expected.
TEST_F(Sends, AFolderGoesAsATreeUnderItsDestination) {
    write_file(dir.path() / "Fotos" / "a.jpg", "a");
    write_file(dir.path() / "Fotos" / "sub" / "b.jpg", "bb");
    fs::create_symlink(dir.path() / "Fotos" / "a.jpg", dir.path() / "Fotos" / "link.jpg");
    for (const std::string dest : {"", "/destino"}) {
        SCOPED_TRACE(dest);
        send(dir.path() / "Fotos", dest);
        EXPECT_EQ(next_event().rfind("Done ", 0), 0u);
        EXPECT_EQ(next_event().rfind("Done ", 0), 0u);
        auto w = wire(4, false);
        std::sort(w.begin(), w.end());
        const std::string base = dest.empty() ? "" : dest + "/";
        EXPECT_EQ(w, (std::vector<std::string>{"end", "end", "start 1 flags=2 folder='" + base + "Fotos' name='a.jpg'",
                                               "start 2 flags=2 folder='" + base + "Fotos/sub' name='b.jpg'"}))
            << "the symbolic link is not sent";
    }
}

// A file that cannot be opened fails on its own, and the rest of the batch still goes.
TEST_F(Sends, ABatchGoesOnPastAFileThatCannotBeOpened) {
    auto b = net::batch_inputs(s, p.conn, std::nullopt,
                               {{dir.path() / "gone.txt", ""}, {write_file(dir.path() / "ok.txt", "ok"), ""}}, tx);
    net::start_batch_send(std::move(b));
    EXPECT_EQ(next_event(), "Failed 'gone.txt': não foi possível abrir: No such file or directory (os error 2)");
    EXPECT_EQ(next_event(), "Done ok.txt");
}

// The folder is checked at the file that was opened, not at the path that
// was asked for: a path that led elsewhere when it was looked at still sends nothing.
TEST_F(Sends, ABatchThatWithholdsAFolderSendsNoneOfItsFilesWhateverTheirPath) {
    // Every route to the identity file is asked for: its own path, a symlink, and a path through
    // "x/..".
    const fs::path data = dir.path() / "Palvero-Remote";
    write_file(data / "identity.txt", "segredo");
    fs::create_symlink(data / "identity.txt", dir.path() / "link");
    auto b = net::batch_inputs(s, p.conn, std::nullopt,
                               {{data / "identity.txt", ""}, {dir.path() / "link", ""},
                                {dir.path() / "x" / ".." / "Palvero-Remote" / "identity.txt", ""},
                                {write_file(dir.path() / "ok.txt", "ok"), ""}},
                               tx);
    // "x" is created only after batch_inputs has run, so the "x/.." path first pointed nowhere. It
    // resolves into the withheld folder only when the batch opens it.
    fs::create_directories(dir.path() / "x");
    // Set after batch_inputs, so the check happens when each file is opened.
    b.withheld = transfer::WithheldFolder(data);
    net::start_batch_send(std::move(b));
    // Each withheld file fails as if the OS had refused it.
    const std::string refused = "não foi possível abrir: Permission denied (os error 13)";
    EXPECT_EQ(next_event(), "Failed 'identity.txt': " + refused);
    EXPECT_EQ(next_event(), "Failed 'link': " + refused);
    EXPECT_EQ(next_event(), "Failed 'identity.txt': " + refused);
    EXPECT_EQ(next_event(), "Done ok.txt");
    // The two-byte ok.txt is the only thing on the wire.
    EXPECT_EQ(wire(2, false), (std::vector<std::string>{"start 2 flags=2 folder='' name='ok.txt'", "end"}));
}

// A batch that finds the current send busy waits for it.
struct BusySend : Sends {
    // Never finished until a test calls mark_finished, so every new send finds the current slot
    // taken.
    std::shared_ptr<transfer::OutgoingTransfer> busy = std::make_shared<transfer::OutgoingTransfer>(10);
    BusySend() {
        auto cs = std::make_unique<CurrentSend>();
        cs->file_name = "other";
        cs->transfer = busy;
        cs->transfer_id = 1;
        s->sends.replace(std::move(cs));
    }
};

// The second path does not exist. The batch still goes out as the kind-21 marker, the one file
// with flags=3, FileEnd and the kind-22 marker, and nothing for the missing file.
TEST_F(BusySend, AClipboardBatchWaitsThenGoesBetweenItsMarkers) {
    net::send_clipboard_files(p.conn, s, {write_file(dir.path() / "c.txt", "c").string(), (dir.path() / "nada").string()},
                              tx);
    // Not even the opening marker may leave while the busy send holds the slot.
    EXPECT_TRUE(p.drain(30ms).empty()) << "the batch, its beginning included, waits for the busy send";
    transfer::mark_finished(*busy);
    EXPECT_EQ(next_event(), "Done c.txt");
    EXPECT_EQ(wire(4, false),
              (std::vector<std::string>{"kind 21", "start 1 flags=3 folder='' name='c.txt'", "end", "kind 22"}));
}

TEST_F(Sends, ClipboardBatchesFollowOneAnotherWhole) {
    // The receiver keeps one batch folder: a second batch's files must not
    // come between the first one's.
    using Seq = std::vector<std::string>;
    // In each round both orders are built, but only the first, in the order asked for, is
    // accepted.
    const Seq first{"kind 21", "a.txt", "end", "b.txt", "end", "kind 22"};
    const Seq second{"kind 21", "c.txt", "end", "kind 22"};
    Seq either_order[2] = {first, second};
    either_order[0].insert(either_order[0].end(), second.begin(), second.end());
    either_order[1].insert(either_order[1].end(), first.begin(), first.end());
    // One after the other, in the order they were asked for.
    const std::vector<std::string> one{write_file(dir.path() / "a.txt", "a").string(),
                                       write_file(dir.path() / "b.txt", "b").string()};
    const std::vector<std::string> two{write_file(dir.path() / "c.txt", "c").string()};
    // Ten rounds give an interleaving of the two batches' threads more chances to show up.
    for (int round = 0; round < 10; ++round) {
        net::send_clipboard_files(p.conn, s, one, tx);
        net::send_clipboard_files(p.conn, s, two, tx);
        Seq got;
        // Stops once the six items of the first batch and the four of the second have been read,
        // or when the wire goes quiet.
        for (int i = 0; i < 100 && got.size() < either_order[0].size(); ++i) {
            const auto frames = p.frames(1, 30s);
            if (frames.empty()) break;
            for (const auto& [op, m] : frames) {
                if (op != 2 || m[0] == 13) continue;
                got.push_back(m[0] == 12 ? msgs::parse_file_start(m)->name : m[0] == 14 ? "end" : describe(m));
            }
        }
        EXPECT_EQ(got, either_order[0]) << "round " << round << ": in the order they were asked for";
    }
}

TEST_F(Sends, ClipboardBatchesGoInTheOrderTheyWereAskedForWhicheverThreadRunsFirst) {
    // The receiver keeps the folder of the batch that came last: an older
    // batch overtaking a newer one would leave the older copy in place.
    using Seq = std::vector<std::string>;
    // Both batches are made here in this order. The order expected on the wire follows these
    // calls, not which thread starts first.
    auto first = net::clipboard_batch(p.conn, s, {write_file(dir.path() / "a.txt", "a").string()}, tx);
    auto second = net::clipboard_batch(p.conn, s, {write_file(dir.path() / "c.txt", "c").string()}, tx);
    ASSERT_TRUE(first && second);
    // The newer batch's thread starts first.
    std::thread later([b = std::move(*second)]() mutable { net::batch_send_thread(std::move(b)); });
    // Its thread waits for the first batch's turn (or, wrongly, sends meanwhile).
    const bool waits = testing_support::eventually([&] { return s->clipboard_turns.waiting() == 1; }, 5s);
    std::thread earlier([b = std::move(*first)]() mutable { net::batch_send_thread(std::move(b)); });
    Seq got;
    // Eight items: two markers, a FileStart and a FileEnd for each batch.
    for (int i = 0; i < 100 && got.size() < 8; ++i) {
        const auto frames = p.frames(1, 30s);
        if (frames.empty()) break;
        for (const auto& [op, m] : frames) {
            if (op != 2 || m[0] == 13) continue;
            got.push_back(m[0] == 12 ? msgs::parse_file_start(m)->name : m[0] == 14 ? "end" : describe(m));
        }
    }
    earlier.join();
    later.join();
    EXPECT_TRUE(waits);
    EXPECT_EQ(got, (Seq{"kind 21", "a.txt", "end", "kind 22", "kind 21", "c.txt", "end", "kind 22"}));
}

TEST(TurnQueue, TurnsGoInTheOrderTakenAndOneDroppedUnservedLetsTheNextGo) {
    // Turns a, b and c are taken in that order. c's thread waits, b's turn is dropped before it
    // comes, and then a is served. Dropping b must pass the turn to c; otherwise c would never
    // run.
    TurnQueue q;
    auto a = q.take(), b = q.take(), c = q.take();
    std::vector<char> order;
    std::mutex mu;
    std::thread tc([&, t = std::move(c)]() mutable {
        t.wait();
        std::lock_guard lk(mu);
        order.push_back('c');
    });
    // c must be blocked in wait() before b is dropped, so the handover to c is what gets tested.
    ASSERT_TRUE(testing_support::eventually([&] { return q.waiting() == 1; }));
    b = {};  // given up before its turn came
    std::thread ta([&, t = std::move(a)]() mutable {
        t.wait();
        std::lock_guard lk(mu);
        order.push_back('a');
    });
    ta.join();
    tc.join();
    EXPECT_EQ(order, (std::vector<char>{'a', 'c'}));
    // Once both have been served, no one is left waiting.
    EXPECT_EQ(q.waiting(), 0u);
}

TEST_F(BusySend, ABatchWhoseConnectionWentStopsWithoutItsMarkers) {
    net::send_clipboard_files(p.conn, s, {write_file(dir.path() / "c.txt", "c").string()}, tx);
    // The connection is gone before the busy send finishes. When the batch's turn comes, it must
    // send nothing, not even its markers.
    s->connection.clear();
    transfer::mark_finished(*busy);
    EXPECT_TRUE(p.drain(100ms).empty());
}

// Counts a directory's entries and returns 0 if it cannot be read. On Linux, /proc/self/task lists
// the process's threads and /proc/self/fd its open descriptors.
std::size_t entries_in(const char* folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

TEST_F(BusySend, RequestedFilesWaitInOrderWithoutAThreadOrFileEachAndTheExcessIsRefused) {
    // Requests 0 to kMaxWaitingFetches are kept: one being served and kMaxWaitingFetches waiting.
    // The last 23 are refused.
    constexpr std::size_t kRequests = net::kMaxWaitingFetches + 24;
    const std::size_t threads_before = entries_in("/proc/self/task");
    const std::size_t fds_before = entries_in("/proc/self/fd");
    std::vector<std::string> served;
    for (std::size_t i = 0; i < kRequests; ++i) {
        const std::string name = fmt::format("f{:02}.txt", i);
        // Each file holds its own seven-character name, so every FileStart reads "start 7".
        const fs::path f = write_file(dir.path() / name, name);
        net::handle_transfer(net::TransferOrigin{p.conn, s, std::nullopt, tx, true}, msgs::FetchPath{f.string()});
        if (i <= net::kMaxWaitingFetches) served.push_back(fmt::format("start 7 flags=3 folder='' name='{}'", name));
    }
    // One request is being served (waiting for the busy send), the bound waits.
    ASSERT_LE(entries_in("/proc/self/task"), threads_before + 2);
    EXPECT_LE(entries_in("/proc/self/fd"), fds_before + 2);
    for (std::size_t i = net::kMaxWaitingFetches + 1; i < kRequests; ++i)
        EXPECT_EQ(next_event(), fmt::format("Failed 'f{:02}.txt': não foi possível iniciar o envio", i));
    transfer::mark_finished(*busy);
    std::vector<std::string> got;
    // Each kept request yields a FileStart and a FileEnd. The "end" entries are dropped so the
    // FileStarts can be compared in request order.
    for (const auto& m : wire(2 * served.size(), false))
        if (m != "end") got.push_back(m);
    EXPECT_EQ(got, served);
    for (const auto& name : served) EXPECT_EQ(next_event().rfind("Done f", 0), 0u) << name;
    EXPECT_TRUE(p.drain(30ms).empty()) << "nothing of the refused requests goes out";
}

// A file sent over the relay, then the direct link up: what may send the next
// file over the link, the receiver's answers and the bounds on waiting for them.
struct DeliveryRig {
    TempDir dir;
    testing_support::ConnPair p;
    // Shared with the session, so tests move the delivery bounds by advancing it.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<SessionShared> s;
    std::shared_ptr<p2p::DirectLink> link = std::make_shared<p2p::DirectLink>();
    // Receives whatever the session sends over the direct link once the link is set.
    Receiver<Bytes> over_link;
    EventSender tx;
    EventReceiver rx;
    // Numbers the files so each send has a fresh name to wait for.
    int files = 0;

    DeliveryRig() {
        std::tie(tx, rx) = make_event_channel();
        s = std::make_shared<SessionShared>(make_shared_settings(Settings{}), ::Sender<InjectItem>{}, clock);
        s->connection.set(p.conn);
        auto [ltx, lrx] = make_channel<Bytes>();
        link->frames = std::move(ltx);
        over_link = std::move(lrx);
    }
    ~DeliveryRig() { net::reset_session(*s); }

    struct Sent {
        std::uint32_t id = 0;
        bool direct = false;
    };
    // One file, once its sender is done.
    Sent send(std::size_t size) {
        // Waits for this file's Done, up to 30 s per event, before looking at either path.
        const std::string name = fmt::format("f{}.bin", ++files);
        net::start_file_send(p.conn, s, write_file(dir.path() / name, contents(size)).string(), "", tx);
        for (UiEvent e; rx.recv_until(std::chrono::steady_clock::now() + 30s, e) == RecvStatus::Item;) {
            const auto* t = e.as<UiEvent::Transfer>();
            if (t && describe(t->event) == "Done " + name) break;
        }
        Sent out;
        // A frame on the link means the file went direct. The FileStart sits after a four-byte
        // prefix, and the remaining frames are drained.
        if (auto f = over_link.try_recv()) {
            out.direct = true;
            out.id = msgs::parse_file_start(ByteView(*f).subspan(4))->id;
            while (over_link.try_recv()) {
            }
            return out;
        }
        // On the relay the FileStart's ID is taken from the frames, and the rest is drained.
        for (const auto& [op, m] : p.frames(2, 30s))
            if (op == 2 && m[0] == 12) out.id = msgs::parse_file_start(m)->id;
        p.drain(0ms);
        // The writer counts a message out only after the peer may have read it.
        EXPECT_TRUE(testing_support::eventually([&] { return p.conn->outbox->queued_transfers.load() == 0; }));
        return out;
    }
    // A FileAck or FileAbort from the receiver, as the dispatcher hands it over.
    void answer(const Bytes& m, ViewerSlot from = std::nullopt) {
        // Only FileAck and FileAbort are answers. Any other message fails the test.
        auto read = msgs::read_message(m);
        ASSERT_TRUE(read);
        const net::TransferOrigin origin{p.conn, s, from, tx, false};
        if (auto* ack = std::get_if<msgs::FileAck>(&*read))
            net::handle_transfer(origin, *ack);
        else if (auto* abort = std::get_if<msgs::FileAbort>(&*read))
            net::handle_transfer(origin, *abort);
        else
            ADD_FAILURE() << "not an answer";
    }
};

// Each row first sends one 1000-byte or empty file over the relay, brings up the link, applies its
// `then`, and checks whether a 10-byte second file goes direct. A full acknowledgement or an abort
// of the right transfer frees the link. An acknowledgement one byte short, or one for another ID,
// does not. Silence frees it only after the bound, and a later acknowledgement starts that bound
// again.
TEST(Delivery, TheNextFileTakesTheLinkOnceTheReceiverHasTheRelaysWhole) {
    struct Row {
        const char* what;
        std::size_t size;
        std::function<void(DeliveryRig&, std::uint32_t)> then;
        bool direct;
    };
    // Builds a FileAck for the given transfer at `offset`, as if it came from `from`.
    const auto ack = [](std::uint64_t offset, ViewerSlot from = std::nullopt) {
        return [=](DeliveryRig& d, std::uint32_t id) { d.answer(msgs::file_ack_message(id, offset), from); };
    };
    const auto wait = [](Clock::duration how_long) {
        return [=](DeliveryRig& d, std::uint32_t) { d.clock->advance(how_long); };
    };
    const std::vector<Row> rows = {
        {"no answer yet", 1000, [](DeliveryRig&, std::uint32_t) {}, false},
        {"its last byte acknowledged", 1000, ack(1000), true},
        {"an acknowledgement short of the end", 1000, ack(999), false},
        {"another transfer's acknowledgement", 1000,
         [](DeliveryRig& d, std::uint32_t id) { d.answer(msgs::file_ack_message(id + 1, 1000)); }, false},
        {"aborted", 1000, [](DeliveryRig& d, std::uint32_t id) { d.answer(msgs::file_abort_message(id)); }, true},
        {"aborted without an ID", 1000, [](DeliveryRig& d, std::uint32_t) { d.answer(Bytes{16}); }, true},
        {"a receiver that never answers, almost a minute", 1000, wait(timeouts::kRelayDeliveryUnconfirmed - 1s), false},
        {"a receiver that never answers, a minute", 1000, wait(timeouts::kRelayDeliveryUnconfirmed), true},
        {"a receiver that keeps answering, a minute after the sender's end", 1000,
         [=](DeliveryRig& d, std::uint32_t id) {
             wait(50s)(d, id);
             ack(500)(d, id);
             wait(timeouts::kRelayDeliveryUnconfirmed - 1s)(d, id);
         },
         false},
        {"a receiver that answered, then a minute without a word", 1000,
         [=](DeliveryRig& d, std::uint32_t id) {
             wait(50s)(d, id);
             ack(500)(d, id);
             wait(timeouts::kRelayDeliveryUnconfirmed)(d, id);
         },
         true},
        {"an empty file, almost its bound", 0, wait(timeouts::kRelayDeliveryEmptyFile - 1s), false},
        {"an empty file, its bound", 0, wait(timeouts::kRelayDeliveryEmptyFile), true},
        {"the session ended", 1000, [](DeliveryRig& d, std::uint32_t) { net::reset_session(*d.s); }, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        DeliveryRig d;
        const DeliveryRig::Sent first = d.send(r.size);
        // The link is not up yet, so the first file must take the relay.
        ASSERT_FALSE(first.direct);
        ws7::set_direct_link(*d.p.conn, d.link);
        ASSERT_TRUE(ws7::direct_link_up(*d.p.conn)) << "the session's own traffic moves at once";
        r.then(d, first.id);
        EXPECT_EQ(d.send(10).direct, r.direct);
    }
}

TEST(Delivery, AnswersAboutAnEarlierFileStillOnTheRelayKeepTheLatestHeld) {
    // A slow relay: the first file's tail is still on its way long after the
    // second's sender is done, and its receiver keeps acknowledging the first.
    DeliveryRig d;
    const auto first = d.send(1000);
    ws7::set_direct_link(*d.p.conn, d.link);
    const auto second = d.send(1000);
    ASSERT_FALSE(second.direct);
    // Each step stays 10 s inside the bound before an acknowledgement of the first file arrives,
    // so the relay is held past three bounds' worth of time in all.
    for (int i = 1; i <= 3; ++i) {
        d.clock->advance(timeouts::kRelayDeliveryUnconfirmed - 10s);
        d.answer(msgs::file_ack_message(first.id, 300 * i));
        EXPECT_FALSE(net::transfer_lane(*d.s, *d.p.conn).direct) << "answer " << i;
    }
    // Even the first file's final acknowledgement only restarts the wait, because the second file
    // on the relay is not confirmed.
    d.answer(msgs::file_ack_message(first.id, 1000));
    d.clock->advance(timeouts::kRelayDeliveryUnconfirmed - 1s);
    EXPECT_FALSE(net::transfer_lane(*d.s, *d.p.conn).direct) << "the second is not confirmed";
    // The bound has now passed since the last answer, so the link is free.
    d.clock->advance(1s);
    EXPECT_TRUE(net::transfer_lane(*d.s, *d.p.conn).direct) << "a minute without a word";
}

TEST(Delivery, OnlyTheLatestFileOnTheRelayCounts) {
    DeliveryRig d;
    const auto first = d.send(1000);
    ws7::set_direct_link(*d.p.conn, d.link);
    const auto second = d.send(1000);
    ASSERT_FALSE(second.direct) << "the first may still be on its way";
    // Confirming the earlier file does nothing while a later one is unconfirmed. Confirming the
    // latest frees the link.
    d.answer(msgs::file_ack_message(first.id, 1000));
    EXPECT_FALSE(net::transfer_lane(*d.s, *d.p.conn).direct) << "the second is not confirmed";
    d.answer(msgs::file_ack_message(second.id, 1000));
    EXPECT_TRUE(net::transfer_lane(*d.s, *d.p.conn).direct);
}

TEST(BatchCancelled, ConnectionGenerationAndTheSlotsSession) {
    testing_support::ConnPair p;
    // A null clock is passed; this test only reads batch state.
    auto s = std::make_shared<SessionShared>(make_shared_settings(Settings{}), ::Sender<InjectItem>{}, nullptr);
    s->connection.set(p.conn);
    (void)s->technicians.add(PeerEntry{"s2", "222222222", "", 2});
    // Slot 2 is looked up when the batch is made, and its session "s2" is stored in the batch.
    auto b = net::batch_inputs(s, p.conn, 2, {}, EventSender{});
    EXPECT_EQ(b.session, "s2");
    EXPECT_FALSE(net::batch_cancelled(b));
    (void)s->technicians.remove("s2");
    (void)s->technicians.add(PeerEntry{"s9", "222222222", "", 2});  // the slot now belongs to another session
    // The same slot now belongs to session "s9", so the batch counts as cancelled.
    EXPECT_TRUE(net::batch_cancelled(b));
    (void)s->technicians.clear();
    (void)s->technicians.add(PeerEntry{"s2", "222222222", "", 2});
    // The slot is back with "s2", but a new generation still cancels the batch.
    s->generation++;
    EXPECT_TRUE(net::batch_cancelled(b));
    // The batch is brought up to date with the generation so that only the cleared connection can
    // cancel it next.
    b.generation = s->generation;
    s->connection.clear();
    EXPECT_TRUE(net::batch_cancelled(b));
    s->connection.set(p.conn);
    // Slot 7 has no session when the batch is made, so the batch is cancelled from the start. A
    // batch with no slot is not cancelled while connection and generation hold.
    auto unknown = net::batch_inputs(s, p.conn, 7, {}, EventSender{});
    EXPECT_TRUE(net::batch_cancelled(unknown)) << "a slot without a session at start";
    EXPECT_FALSE(net::batch_cancelled(net::batch_inputs(s, p.conn, std::nullopt, {}, EventSender{})));
}

}  // namespace
