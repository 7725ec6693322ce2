/*
 * Unit tests for the session upkeep helpers in net: resetting a whole session, removing one
 * viewer, merging viewers' capability bytes, refreshing the stream on a direct-link change,
 * checking senders and sending to slots. The Upkeep fixture builds one SessionShared around an
 * injection channel, so the input releases the helpers inject can be drained and compared byte for
 * byte. Its helpers start a stream, add technician entries and install a current send. They return
 * the shared objects whose flags the tests then inspect. SlotSends adds a connection pair whose
 * written frames are drained back as payloads.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "conn_pair.h"
#include "input.h"
#include "net.h"
#include "net/ws7.h"
#include "session_shared.h"
#include "viewer_shared.h"

namespace {

using testing_support::ConnPair;

struct Upkeep : ::testing::Test {
    Sender<InjectItem> inj_tx;
    Receiver<InjectItem> inj_rx;
    std::shared_ptr<SessionShared> s;

    Upkeep() {
        std::tie(inj_tx, inj_rx) = make_channel<InjectItem>();
        s = std::make_shared<SessionShared>(make_shared_settings(Settings{}), inj_tx, system_clock());
        // The session now holds the sender and the fixture drops its own handle, so only what the
        // session sends can arrive on inj_rx.
        inj_tx.reset();
    }

    // Drains the queued injections without blocking and returns their message bytes in arrival
    // order. Each item must have no display set.
    std::vector<Bytes> injected() {
        std::vector<Bytes> out;
        while (auto item = inj_rx.try_recv()) {
            EXPECT_FALSE(item->display) << "releases carry no display";
            out.push_back(item->message);
        }
        return out;
    }

    // Starts a stream on the session and returns its shared state, so a test can read the flags
    // the code under test sets, such as stopped, recording or refresh.
    std::shared_ptr<StreamShared> start_stream() {
        auto st = stream::new_shared(0);
        s->stream.start(StreamHandle(st));
        return st;
    }

    // Registers a technician entry with the given session name and slot; the result of add is
    // discarded.
    void add_peer(std::string session, ViewerSlot slot) {
        (void)s->technicians.add(PeerEntry{std::move(session), "111222333", "", slot});
    }

    // Installs a new current send for the slot, replacing any earlier one. The returned transfer
    // shows whether a later replacement or removal cancelled it.
    std::shared_ptr<transfer::OutgoingTransfer> set_send(std::uint32_t id, ViewerSlot slot, bool finished = false) {
        auto t = std::make_shared<transfer::OutgoingTransfer>();
        t->finished = finished;
        auto cs = std::make_unique<CurrentSend>();
        cs->file_name = "f" + std::to_string(id);
        cs->transfer = t;
        cs->transfer_id = id;
        cs->slot = slot;
        s->sends.replace(std::move(cs));
        return t;
    }
};

// Presses built by input's helpers, and the releases the upkeep code is expected to inject;
// kLeftUpStaying is compared only as raw bytes.
const Bytes kShiftDown = input::key_message(0x2A, 0x10, false, false);
const Bytes kShiftUp = input::key_message(0x2A, 0x10, true, false);
const Bytes kLeftDown = input::mouse_message(MouseAction::down(1), 100, 100);
const Bytes kLeftUpStaying = {3, 0x82, 0, 0, 0, 0, 1, 0, 0};

// Each reset bumps generation even when there is nothing to tear down, so two resets of a fresh
// session give 2. Nothing is injected because no input is held.
TEST_F(Upkeep, ResetOfAnEmptyRecordStillCountsAGeneration) {
    net::reset_session(*s);
    net::reset_session(*s);
    EXPECT_EQ(s->generation, 2u);
    EXPECT_FALSE(s->stream.streaming());
    EXPECT_FALSE(s->technicians.any());
    EXPECT_TRUE(injected().empty());
}

TEST_F(Upkeep, ResetClearsEverySessionField) {
    auto st = start_stream();
    (void)s->viewer.start(viewer::new_shared(), "v1");
    auto t = set_send(7, std::nullopt);
    // The read end of a pipe, with its writer closed, becomes the incoming file's descriptor, so
    // fcntl can later show whether reset closed it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    s->incoming.with([&](std::optional<IncomingFile>& f) { f = IncomingFile{"x", 1, std::nullopt, UniqueFd(fds[0])}; });
    auto batch = transfer::make_private_temp_dir("upkeep-test-");
    ASSERT_TRUE(batch) << batch.error();
    (void)s->folders.begin_batch(*batch);
    s->folders.fetch_into("/tmp/a");
    s->held.track(std::uint8_t{1}, kShiftDown);
    s->held.track(std::uint8_t{2}, kLeftDown);
    add_peer("a", 1);
    add_peer("b", 2);
    s->wishes.set_caps(std::uint8_t{1}, 3);
    s->wishes.set_features(std::uint8_t{1}, 5);
    (void)s->wishes.set_recording(std::uint8_t{1}, true);
    s->capability = 0x83;
    auto link = p2p::new_state("tok", p2p::kListener, nullptr, nullptr);
    s->link.replace(link);

    // One reset must undo everything set up above. Slot 1 held Shift and slot 2 held the left
    // button, so exactly those two releases are injected, slot 1's first.
    net::reset_session(*s);

    EXPECT_EQ(s->generation, 1u);
    EXPECT_TRUE(st->stopped);
    EXPECT_FALSE(s->stream.streaming());
    EXPECT_EQ(s->viewer.get(), nullptr);
    EXPECT_EQ(s->viewer.current().session, "");
    EXPECT_EQ(s->sends.current(), std::nullopt);
    EXPECT_TRUE(t->cancelled);
    EXPECT_TRUE(s->sends.recent().empty()) << "a reset's send is not remembered";
    EXPECT_FALSE(s->incoming.take());
    // F_GETFD on a descriptor that is no longer open returns -1.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the part file's descriptor is closed";
    EXPECT_FALSE(s->folders.fetch_folder());
    EXPECT_FALSE(s->folders.end_batch());
    EXPECT_FALSE(std::filesystem::exists(*batch)) << "the batch's folder goes with the session";
    EXPECT_TRUE(s->held.counts().empty());
    EXPECT_EQ(injected(), (std::vector<Bytes>{kShiftUp, kLeftUpStaying}));
    EXPECT_FALSE(s->technicians.any());
    EXPECT_TRUE(s->wishes.caps().empty());
    EXPECT_TRUE(s->wishes.features().empty());
    EXPECT_TRUE(s->wishes.recording().empty());
    EXPECT_EQ(s->capability, 0);
    EXPECT_TRUE(link->stopped);
    EXPECT_EQ(s->link.state(), nullptr);
}

// Slot 1 pressed Shift, then the left button. Removing it releases the button first and then
// Shift, and leaves slot 2's held key counted. It returns false because no recording ended.
TEST_F(Upkeep, LeavingViewerReleasesOnlyWhatItHeld) {
    auto st = start_stream();
    add_peer("a", 1);
    add_peer("b", 2);
    s->held.track(std::uint8_t{1}, kShiftDown);
    s->held.track(std::uint8_t{1}, kLeftDown);
    s->held.track(std::uint8_t{2}, input::key_message(0x1D, 0x11, false, false));
    EXPECT_FALSE(net::remove_viewer(*s, 1));
    EXPECT_EQ(injected(), (std::vector<Bytes>{kLeftUpStaying, kShiftUp}));
    EXPECT_EQ(s->held.counts(), (std::map<ViewerSlot, std::size_t>{{std::uint8_t{2}, 1}}));
    EXPECT_FALSE(st->stopped);
}

// remove_viewer returns true only when it removes the last viewer wishing to record, and that also
// turns the stream's recording off. Removing slot 1 leaves slot 2 recording, slot 3 never
// recorded, and removing slot 2 ends recording.
TEST_F(Upkeep, LastRecordingViewerLeaving) {
    auto st = start_stream();
    st->recording = true;
    (void)s->wishes.set_recording(std::uint8_t{1}, true);
    (void)s->wishes.set_recording(std::uint8_t{2}, true);
    EXPECT_FALSE(net::remove_viewer(*s, 1)) << "another viewer still records";
    EXPECT_TRUE(st->recording);
    EXPECT_FALSE(net::remove_viewer(*s, 3)) << "a viewer that never recorded";
    EXPECT_TRUE(net::remove_viewer(*s, 2));
    EXPECT_FALSE(st->recording);
}

// 0x01 AND 0x03 keeps only bit 0, giving 0x81. Once slot 1 leaves only 0x03 remains, giving 0x83
// with video and cursor both on, and slot 1's features are forgotten too.
TEST_F(Upkeep, RemoveViewerRecomputesCapsAndForgetsItsFeatures) {
    auto st = start_stream();
    s->wishes.set_caps(std::uint8_t{1}, 0x01);
    s->wishes.set_caps(std::uint8_t{2}, 0x03);
    s->wishes.set_features(std::uint8_t{1}, 0x0F);
    s->wishes.set_features(std::uint8_t{2}, 0xFF);
    net::merge_viewer_caps(*s);
    EXPECT_EQ(s->capability, 0x81);
    net::remove_viewer(*s, 1);
    EXPECT_EQ(s->capability, 0x83);
    EXPECT_EQ(s->wishes.features(), (std::map<ViewerSlot, std::uint32_t>{{std::uint8_t{2}, 0xFF}}));
    EXPECT_TRUE(st->wants_video);
    EXPECT_TRUE(st->viewer_cursor);
}

// The merge ANDs every viewer's caps byte, keeps bits 0 and 1 and sets 0x80; for example, 0x03 and
// 0x02 give 0x02 and so 0x82. Bit 0 drives wants_video, bit 1 drives viewer_cursor, and caps_known
// is set.
TEST_F(Upkeep, MergeViewerCapsTable) {
    struct Case {
        std::vector<std::uint8_t> caps;
        std::uint8_t byte;
        bool video, cursor;
    } cases[] = {
        {{0x03, 0x02}, 0x82, false, true},
        {{0x03}, 0x83, true, true},
        {{0x01, 0x02}, 0x80, false, false},
        {{0xFF}, 0x83, true, true},  // only bits 0 and 1 survive
        {{0x00}, 0x80, false, false},
    };
    for (const auto& c : cases) {
        auto st = start_stream();
        // Each case starts from an empty wish table, with slots numbered from 1.
        s->wishes.clear();
        std::uint8_t slot = 1;
        for (auto b : c.caps) s->wishes.set_caps(slot++, b);
        net::merge_viewer_caps(*s);
        EXPECT_EQ(s->capability, c.byte);
        EXPECT_TRUE(st->caps_known);
        EXPECT_EQ(st->wants_video, c.video);
        EXPECT_EQ(st->viewer_cursor, c.cursor);
    }
}

// With no viewer caps the capability byte drops to 0, but the stream's cursor flag is kept and
// caps_known stays unset.
TEST_F(Upkeep, MergeWithoutViewersLeavesTheStreamAlone) {
    auto st = start_stream();
    st->viewer_cursor = true;
    s->capability = 0x82;
    net::merge_viewer_caps(*s);
    EXPECT_EQ(s->capability, 0);
    EXPECT_TRUE(st->viewer_cursor);
    EXPECT_FALSE(st->caps_known);
}

// A direct-link change asks the running stream for a refresh, a resync and a cursor resend, but
// not an encoder reset. With no stream the call does nothing.
TEST_F(Upkeep, DirectLinkChangedRefreshesTheStream) {
    net::direct_link_changed(*s);  // no stream: nothing to do
    auto st = start_stream();
    net::direct_link_changed(*s);
    EXPECT_TRUE(st->refresh);
    EXPECT_TRUE(st->resync);
    EXPECT_TRUE(st->cursor_resend);
    EXPECT_FALSE(st->encoder_reset);
}

// With multi off every sender passes, with or without a slot. With multi on, a sender passes only
// if a technician entry has the same slot, and a missing slot matches only a slotless entry.
TEST_F(Upkeep, KnownSenderTable) {
    EXPECT_TRUE(net::is_known_sender(*s, 9)) << "multi off: anyone";
    EXPECT_TRUE(net::is_known_sender(*s, std::nullopt));
    s->multi = true;
    EXPECT_FALSE(net::is_known_sender(*s, std::nullopt)) << "an empty list fails";
    add_peer("a", 1);
    EXPECT_TRUE(net::is_known_sender(*s, 1));
    EXPECT_FALSE(net::is_known_sender(*s, 2));
    EXPECT_FALSE(net::is_known_sender(*s, std::nullopt));
    add_peer("b", std::nullopt);
    EXPECT_TRUE(net::is_known_sender(*s, std::nullopt));
}

TEST_F(Upkeep, SessionOfSlot) {
    add_peer("none", std::nullopt);
    add_peer("two", 2);
    // A missing slot yields no session, even though a slotless entry exists.
    EXPECT_EQ(s->technicians.session_of(std::nullopt), std::nullopt);
    EXPECT_EQ(s->technicians.session_of(2), "two");
    EXPECT_EQ(s->technicians.session_of(3), std::nullopt);
}

// The loop installs ids 0 to 33. The 33 replaced sends are cancelled unless finished and go into a
// history of 32, so id 0 drops out, ids 1 to 32 remain oldest first, and 33 is still current.
TEST_F(Upkeep, ReplacedSendsAreRememberedAndCancelled) {
    std::vector<std::shared_ptr<transfer::OutgoingTransfer>> ts;
    for (std::uint32_t i = 0; i < 34; ++i) ts.push_back(set_send(i, std::nullopt, i == 5));
    // 33 replaced: the oldest (0) fell out.
    const auto recent = s->sends.recent();
    ASSERT_EQ(recent.size(), 32u);
    EXPECT_EQ(recent.front().transfer_id, 1u);
    EXPECT_EQ(recent.front().file_name, "f1");
    EXPECT_EQ(recent.back().transfer_id, 32u);
    EXPECT_TRUE(ts[0]->cancelled);
    EXPECT_FALSE(ts[5]->cancelled) << "a finished transfer is not touched";
    EXPECT_FALSE(ts[33]->cancelled);
}

// Removing a viewer touches only the send of its own slot. Removing slot 3 leaves slot 4's send
// alone, while removing slot 4 cancels it, clears current and records it in recent. A finished
// send survives the removal untouched.
TEST_F(Upkeep, LeavingViewerCancelsItsUnfinishedSendOnly) {
    auto t = set_send(1, 4);
    net::remove_viewer(*s, 3);
    EXPECT_FALSE(t->cancelled);
    net::remove_viewer(*s, 4);
    EXPECT_TRUE(t->cancelled);
    EXPECT_EQ(s->sends.current(), std::nullopt);
    ASSERT_EQ(s->sends.recent().size(), 1u);
    auto done = set_send(2, 4, true);
    net::remove_viewer(*s, 4);
    ASSERT_NE(s->sends.current(), std::nullopt) << "a finished send stays";
    EXPECT_FALSE(done->cancelled);
}

// Adds a connection pair. binaries() drains what was written, requires opcode 2 on each frame and
// returns only the payloads.
struct SlotSends : Upkeep {
    ConnPair p;
    std::vector<Bytes> binaries() {
        std::vector<Bytes> out;
        for (auto& [op, payload] : p.drain()) {
            EXPECT_EQ(op, 2);
            out.push_back(payload);
        }
        return out;
    }
};

// With no slot the payload goes out as is; with slot 5 it is prefixed by 31 and the slot byte.
TEST_F(SlotSends, SendToSlotWrapsOnlyForAPresentSlot) {
    ASSERT_TRUE(net::send_to_slot(*p.conn, std::nullopt, Bytes{11, 1, 'x'}));
    ASSERT_TRUE(net::send_to_slot(*p.conn, 5, Bytes{11, 1, 'x'}));
    EXPECT_EQ(binaries(), (std::vector<Bytes>{{11, 1, 'x'}, {31, 5, 11, 1, 'x'}}));
}

// Once a direct link is set, a slotted payload goes over it unwrapped, behind a four-byte length
// of 0,0,0,3 for three bytes, and nothing is written to the relay connection.
TEST_F(SlotSends, SendToSlotOverTheDirectLinkIsUnwrapped) {
    auto link = std::make_shared<p2p::DirectLink>();
    auto [frames_tx, frames_rx] = make_channel<Bytes>();
    link->frames = std::move(frames_tx);
    ws7::set_direct_link(*p.conn, link);
    ASSERT_TRUE(net::send_to_slot(*p.conn, 5, Bytes{11, 1, 'x'}));
    auto frame = frames_rx.try_recv();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (Bytes{0, 0, 0, 3, 11, 1, 'x'}));
    link->queued_bytes.fetch_sub(frame->size());  // written, as the link's writer would count it
    EXPECT_TRUE(binaries().empty());
}

// The chat line is 11, 2, the name's length, the name and then the text. It is wrapped once per
// recipient slot and skips the sender's own slot, while a sender with no slot reaches all three.
TEST_F(SlotSends, RelayChatSkipsTheSender) {
    add_peer("a", 1);
    add_peer("b", 2);
    add_peer("c", 3);
    net::relay_chat(*p.conn, *s, 2, "N", "hi");
    const Bytes line{11, 2, 1, 'N', 'h', 'i'};
    auto wrap = [&](std::uint8_t slot) {
        Bytes w{31, slot};
        w.insert(w.end(), line.begin(), line.end());
        return w;
    };
    EXPECT_EQ(binaries(), (std::vector<Bytes>{wrap(1), wrap(3)}));
    net::relay_chat(*p.conn, *s, std::nullopt, "N", "hi");
    EXPECT_EQ(binaries(), (std::vector<Bytes>{wrap(1), wrap(2), wrap(3)}));
}

// A slotless sender never gets its line back through a slotless entry. From slot 1, the line
// reaches the slotless entry unwrapped.
TEST_F(SlotSends, RelayChatNeverReachesASlotlessEntryFromASlotlessSender) {
    add_peer("a", std::nullopt);
    net::relay_chat(*p.conn, *s, std::nullopt, "N", "hi");
    EXPECT_TRUE(binaries().empty());
    add_peer("b", 1);
    net::relay_chat(*p.conn, *s, 1, "N", "hi");
    EXPECT_EQ(binaries(), (std::vector<Bytes>{{11, 2, 1, 'N', 'h', 'i'}})) << "to the slotless entry, unwrapped";
}

// A 300-byte name is cut to 255. The frame holds 2 wrap bytes, 3 header bytes, 255 name bytes and
// the one-byte text, and index 4 is the name-length byte.
TEST_F(SlotSends, LongNamesAreCutAt255Bytes) {
    add_peer("a", 1);
    net::relay_chat(*p.conn, *s, std::nullopt, std::string(300, 'n'), "t");
    auto got = binaries();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 2u + 3u + 255u + 1u);
    EXPECT_EQ(got[0][4], 255);
    EXPECT_EQ(got[0].back(), 't');
}

}  // namespace
