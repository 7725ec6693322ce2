/*
 * Drives the network message dispatcher through the dispatch_rig Rig and checks the effect strings
 * it records, with multi-technician mode on or off and the role set to host, viewer, both or none.
 * The main table builds a fresh Rig for each row, feeds the row's messages from one source, and
 * compares the ordered effects with the row's expectation. Further tests cover several cases. An
 * acknowledgement send that fails ends dispatch. Frame acknowledgements carry statistics. Either
 * side leaves the direct link once the relay proves the peer has moved back. The window is woken
 * after a frame is composed, and capabilities are carried into a stream made later. The last tests
 * check send_to_slot, relay_chat and sender_label on their own.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "channels.h"
#include "cursor_msg.h"
#include "dispatch_rig.h"
#include "link_events.h"
#include "net/ws7.h"
#include "p2p_link.h"
#include "input.h"
#include "msgs.h"
#include "timeouts.h"
#include "viewer_shared.h"

namespace {

using namespace dispatch_rig;
using Effects = std::vector<std::string>;

// Builds a message from small integers; each value is narrowed to a byte with static_cast, so
// callers keep to 0..255 or the value wraps.
Bytes b(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

// A move at 32768 on both axes; the table expects it to come out as pointer 960,540.
const Bytes kMove = input::mouse_message(MouseAction::move(), 32768, 32768);
// Button 1 down at 0,65535; the expected effects place it at pointer 0,1079.
const Bytes kLeftDown = input::mouse_message(MouseAction::down(1), 0, 65535);
// A key press that the table expects to mark one key as held for the sending technician.
const Bytes kShiftDown = input::key_message(0x2A, 0x10, false, false);
// Sequence 7, 4 × 2 pixels, no tiles.
const Bytes kFrame = b({1, 7, 0, 0, 0, 4, 0, 2, 0, 0, 0});
// The acknowledgement a viewer must send for kFrame, compared byte for byte with what the rig
// records as sent.
const Bytes kAck7 = b({2, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});

// One table case: the Rig is built from multi, role and slots, each message in in is fed from
// source in order, and the recorded effects must equal want exactly, order included.
struct Row {
    const char* what;
    bool multi;
    int role;
    // Slots of the session's technicians handed to the Rig; std::nullopt is an entry without a
    // slot.
    std::vector<ViewerSlot> slots;
    std::vector<Bytes> in;
    Effects want;
    // Where every fed message of the row comes from unless the row says otherwise; the link
    // sources decide whose a bare message is.
    net::PeerSource source = net::PeerSource::Relay;
};

// A single technician entry without a slot, used by most rows with multi off.
const std::vector<ViewerSlot> kOne{std::nullopt};
const std::vector<ViewerSlot> kSlot1{1};
const std::vector<ViewerSlot> kSlots12{1, 2};

// Built once on first call as a function-local static and returned by reference, so the Table test
// copies it before appending both_roles().
const std::vector<Row>& rows() {
    // The expectations pin down worked numbers. Caps 3 from slot 1 and 2 from slot 2 yield
    // capability 0x82, and 0xFF keeps only bits 0 and 1 as caps 3 and capability 0x83. Feature
    // bytes 0x0F,0,0,0x80 read low byte first as 0x8000000f, and ack bytes 9,1 read as 9 + 1×256 =
    // 265. With two technicians, a chat from slot 2 is relayed to slot 1 under the label '222 222
    // 222', replacing whatever name the sender chose.
    static const std::vector<Row> r = {
        // Envelopes and kinds nobody acts on.
        {"30 with a slot and nothing inside", true, Host, kSlot1, {b({30, 5})}, {}},
        {"30, 5, 7 is a refresh from slot 5", true, Host, {5}, {b({30, 5, 7})}, {"refresh"}},
        {"30 without multi is ignored", false, Host, kOne, {b({30, 5, 7})}, {}},
        {"31 never comes in", true, Host, kSlot1, {b({31, 1, 7}), from_slot(1, b({31, 1, 7}))}, {}},
        {"31 never comes in without multi", false, Host, kOne, {b({31, 1, 7})}, {}},
        {"a nested envelope is ignored", true, Host, kSlot1, {from_slot(1, b({30, 1, 7}))}, {}},
        {"empty message", false, Both, kOne, {Bytes{}}, {}},
        {"kinds 0 and 33..255", false, Both, kOne, {b({0}), b({33, 1}), b({200}), b({255, 0})}, {}},
        {"a video frame is dropped", false, Viewer, {}, {b({5, 1, 0, 0, 0, 4, 0, 4, 0, 1, 9})}, {}},

        // Input: host only, sender check with multi on.
        {"move with one technician", false, Host, kOne, {kMove}, {"inject " + hex(kMove) + " on display", "pointer 960,540"}},
        {"button down from a known slot", true, Host, kSlot1, {from_slot(1, kLeftDown)},
         {"inject " + hex(kLeftDown) + " on display", "held[1] 1", "pointer 0,1079"}},
        {"key from a known slot", true, Host, kSlot1, {from_slot(1, kShiftDown)},
         {"inject " + hex(kShiftDown) + " on display", "held[1] 1"}},
        {"input from a slot nobody holds", true, Host, kSlot1, {from_slot(9, kMove), from_slot(9, kShiftDown)}, {}},
        {"without multi 30 is no envelope, for input too", false, Host, kSlot1, {from_slot(9, kMove)}, {}},
        {"over the host session's link, input is its technician's", true, Host, kSlot1, {kLeftDown},
         {"inject " + hex(kLeftDown) + " on display", "held[1] 1", "pointer 0,1079"}, net::PeerSource::HostLink},
        {"with multi, unwrapped input from the relay is the first technician's", true, Host, kSlots12, {kLeftDown},
         {"inject " + hex(kLeftDown) + " on display", "held[1] 1", "pointer 0,1079"}},
        {"with multi, an unwrapped frame ack is the first technician's", true, Host, kSlots12, {b({2, 9, 0, 0, 0})},
         {"acked 9"}},
        {"input on a viewer", false, Viewer, {}, {kMove}, {}},
        {"input with multi on and an empty list", true, Host, {}, {kMove}, {}},

        // Capabilities and feature bits, whatever the role.
        {"caps of two technicians merge", true, Host, kSlots12, {from_slot(1, b({6, 3})), from_slot(2, b({6, 2}))},
         {"stream caps video=0 cursor=1", "capability 0x82", "caps[1] 3", "caps[2] 2"}},
        {"1-byte caps store 0", false, None, kOne, {b({6})}, {"capability 0x80", "caps[0] 0"}},
        {"caps keep bits 0 and 1", false, None, kOne, {b({6, 0xFF})}, {"capability 0x83", "caps[0] 3"}},
        {"feature bits of each technician", true, None, kSlots12,
         {from_slot(1, b({27, 0x0F, 0, 0, 0x80})), from_slot(2, b({27, 6, 0, 0, 0x80}))},
         {"features[1] 0x8000000f", "features[2] 0x80000006"}},
        {"short feature bits", false, None, kOne, {b({27, 1, 2, 3})}, {}},

        // Cursor and the technician's pointer leaving the picture.
        {"pointer left clears the host's record", false, Host, kOne, {kMove, b({25, 2})},
         {"inject " + hex(kMove) + " on display"}},
        {"pointer left on a viewer is no shape", false, Viewer, {}, {b({25, 2})}, {}},
        {"pointer left on host and viewer", true, Both, kSlot1, {from_slot(1, kMove), from_slot(1, b({25, 2}))},
         {"inject " + hex(kMove) + " on display"}},
        {"standard cursor on a viewer", false, Viewer, {}, {b({25, 0, 1, 0})}, {"cursor standard 0"}},
        {"hidden cursor on a viewer", false, Viewer, {}, {b({25, 0, 0})}, {"cursor hidden"}},
        {"cursor on a host only", false, Host, kOne, {b({25, 0, 1, 0})}, {}},
        {"malformed cursor", false, Viewer, {}, {b({25, 0, 1, 7, 0})}, {}},

        // Screen frames on a viewer. The frame carries no tiles: it counts as
        // composed, but the canvas takes its size only once tiles come.
        {"a decoded frame is composed and acknowledged", false, Viewer, {}, {kFrame},
         {"send " + hex(kAck7), "frame 1 canvas 0x0", "received 1 frames 11 bytes"}},
        {"a technician's envelope never reaches a viewer session", true, Viewer, {}, {from_slot(3, kFrame)}, {}},
        {"over the viewer session's link", true, Viewer, {}, {kFrame},
         {"send " + hex(kAck7), "frame 1 canvas 0x0", "received 1 frames 11 bytes"}, net::PeerSource::ViewerLink},
        {"a frame that fails to decode", false, Viewer, {}, {b({1, 7, 0, 0, 0, 4, 0, 2})},
         {"Notice: Quadro de tela inválido: mensagem curta demais"}},
        {"a tile outside the frame", false, Viewer, {},
         {b({1, 7, 0, 0, 0, 4, 0, 2, 0, 1, 0, 1, 0, 0, 0, 4, 0, 2, 0, 0, 0, 0, 0})},
         {"Notice: Quadro de tela inválido: bloco fora da tela"}},
        {"a frame without viewer state", false, Host, kOne, {kFrame}, {}},

        // Acknowledgements, refresh and monitor choice on a host.
        {"frame ack", false, Host, kOne, {b({2, 9, 0, 0, 0})}, {"acked 9"}},
        {"frame ack with statistics", false, Host, kOne, {b({2, 9, 1, 0, 0, 1, 5, 6, 0, 4, 0, 3})}, {"acked 265"}},
        {"short frame ack", false, Host, kOne, {b({2, 9, 0, 0})}, {}},
        {"frame ack on a viewer", false, Viewer, {}, {b({2, 9, 0, 0, 0})}, {}},
        {"refresh on a viewer", false, Viewer, {}, {b({7})}, {}},
        {"select monitor", false, Host, kOne, {b({10, 2})}, {"monitor request 2"}},
        {"select monitor without index", false, Host, kOne, {b({10})}, {}},

        // Clipboard and the monitor list.
        {"clipboard on a host", false, Host, kOne, {b({8, 1, 2})}, {"Clipboard: 080102"}},
        {"clipboard on a viewer", false, Viewer, {}, {b({8})}, {"Clipboard: 08"}},
        {"clipboard outside a session", false, None, {}, {b({8, 1})}, {}},
        {"monitor list", false, Viewer, {},
         {msgs::encode_monitor_list(1, {{-1280, 0, 1280, 1024, false}, {0, 0, 1920, 1080, true}})},
         {"monitors 1: -1280,0,1280x1024 0,0,1920x1080*"}},
        {"monitor list one byte too long", false, Viewer, {},
         {cat(msgs::encode_monitor_list(0, {{0, 0, 1, 1, true}}), b({0}))}, {}},
        {"monitor list on a host", false, Host, kOne, {msgs::encode_monitor_list(0, {{0, 0, 1, 1, true}})}, {}},

        // Chat.
        {"host, one technician: shown as it came", false, Host, kOne, {msgs::text_chat_message("oi")},
         {"Chat: Text 'oi'", "ChatNotify"}},
        {"host: an opened chat asks no notification", false, Host, kOne, {msgs::chat_opened_message()}, {"Chat: Open"}},
        {"host: a technician's named line loses its name", false, Host, kOne, {msgs::named_chat_message("Palvero", "oi")},
         {"Chat: Text 'oi'", "ChatNotify"}},
        {"host, two technicians: relayed and labelled", true, Host, kSlots12, {from_slot(2, msgs::text_chat_message("oi"))},
         {"send " + hex(cat(b({31, 1}), msgs::named_chat_message("222 222 222", "oi"))), "Chat: Named '222 222 222' 'oi'",
          "ChatNotify"}},
        {"host, two technicians: a chosen name cannot pose", true, Host, kSlots12,
         {from_slot(2, msgs::named_chat_message("111 111 111", "sou eu"))},
         {"send " + hex(cat(b({31, 1}), msgs::named_chat_message("222 222 222", "sou eu"))),
          "Chat: Named '222 222 222' 'sou eu'", "ChatNotify"}},
        {"host, two technicians: an unknown slot is shown unlabelled", true, Host, kSlots12,
         {from_slot(7, msgs::text_chat_message("oi"))}, {"Chat: Text 'oi'", "ChatNotify"}},
        {"viewer: a named line from the host", false, Viewer, {}, {msgs::named_chat_message("Palvero", "entrou")},
         {"Chat: Named 'Palvero' 'entrou'"}},
        {"viewer: a text line asks no notification", false, Viewer, {}, {msgs::text_chat_message("oi")}, {"Chat: Text 'oi'"}},
        {"an unparsable line", false, Host, kOne, {b({11, 1, 0xFF}), b({11, 9})}, {}},
        {"chat outside a session", false, None, kOne, {msgs::text_chat_message("oi")}, {}},

        // Recording state.
        {"recording on", true, Host, kSlot1, {from_slot(1, b({17, 1}))}, {"RemoteRecording: true", "recording", "recording[1]"}},
        {"recording on then off", true, Host, kSlot1, {from_slot(1, b({17, 1})), from_slot(1, b({17, 0}))},
         {"RemoteRecording: true", "RemoteRecording: false"}},
        {"a 1-byte recording state means off", false, Host, kOne, {b({17, 1}), b({17})},
         {"RemoteRecording: true", "RemoteRecording: false"}},
        {"recording on a viewer", false, Viewer, {}, {b({17, 1})}, {}},

        // Elevation.
        {"two requests, one answer thread", true, Host, kSlot1, {from_slot(1, b({23})), from_slot(1, b({23}))},
         {"elevation asked", "answer thread"}},
        {"a request from a slot nobody holds", true, Host, kSlot1, {from_slot(4, b({23}))}, {}},
        {"a request on a viewer", false, Viewer, {}, {b({23})}, {}},
        {"granted", false, Viewer, {}, {b({24, 1})}, {"Notice: Administrador liberado no cliente.", "elevation 2"}},
        {"declined", false, Viewer, {}, {b({24, 0}), b({24})},
         {"Notice: A elevação a administrador não foi concluída.", "Notice: A elevação a administrador não foi concluída."}},
        {"an answer on a host", false, Host, kOne, {b({24, 1})}, {}},

        // Remote activity and desktop state on a viewer.
        {"activity on without a kind", false, Viewer, {}, {b({26, 1})}, {"activity 1"}},
        {"activity on, keyboard", false, Viewer, {}, {b({26, 1, 2})}, {"activity 2"}},
        {"activity off", false, Viewer, {}, {b({26, 1, 3}), b({26, 0, 3})}, {}},
        {"activity on a host", false, Host, kOne, {b({26, 1, 3})}, {}},
        {"desktop state", false, Viewer, {}, {b({32, 1})}, {"desktop 1"}},
        {"a 1-byte desktop state clears it", false, Viewer, {}, {b({32, 2}), b({32})}, {}},
        {"desktop state on a host", false, Host, kOne, {b({32, 2})}, {}},
    };
    return r;
}

// Host and viewer at once: technicians' messages come wrapped from the relay,
// those of the host this computer views bare; each reaches its own role only.
const std::vector<Row>& both_roles() {
    // Built on every call but read only while the static table below is first initialised; later
    // calls just return the stored table.
    const Bytes list_request = msgs::text_message(PeerMessageKind::FolderListRequest, "/");
    // The last three rows switch to role Host and wrap messages in slot 4, which no list entry
    // holds; stream choices, clipboard and folder listing must all produce no effect.
    static const std::vector<Row> r = {
        {"the viewed host's input is never injected", true, Both, kSlot1, {kMove, kShiftDown, b({25, 2})}, {}},
        {"nor over a link of the viewer session", true, Both, kSlot1, {kMove}, {}, net::PeerSource::ViewerLink},
        {"a technician's input is", true, Both, kSlot1, {from_slot(1, kMove)},
         {"inject " + hex(kMove) + " on display", "pointer 960,540"}},
        {"the viewed host cannot steer the stream", true, Both, kSlot1,
         {b({7}), b({10, 2}), b({17, 1}), b({2, 9, 0, 0, 0}), b({23}), b({6, 3}), b({27, 1, 0, 0, 0})}, {}},
        {"the viewed host cannot list this computer's folders", true, Both, kSlot1, {list_request}, {}},
        {"a technician's frame is never drawn in the viewer", true, Both, kSlot1,
         {from_slot(1, kFrame), from_slot(1, b({25, 0, 0})), from_slot(1, b({26, 1})), from_slot(1, b({24, 1})),
          from_slot(1, msgs::encode_monitor_list(0, {{0, 0, 1, 1, true}}))},
         {}},
        {"nor one over the host session's link", true, Both, kSlot1, {kFrame}, {}, net::PeerSource::HostLink},
        {"the viewed host's frame is", true, Both, kSlot1, {kFrame},
         {"send " + hex(kAck7), "frame 1 canvas 0x0", "received 1 frames 11 bytes"}},
        {"the viewed host's chat is a viewer's line", true, Both, kSlot1, {msgs::text_chat_message("oi")},
         {"Chat: Text 'oi'"}},
        {"a technician's chat is a host's line", true, Both, kSlot1, {from_slot(1, msgs::text_chat_message("oi"))},
         {"Chat: Text 'oi'", "ChatNotify"}},
        {"without multi nothing bare is a technician's", false, Both, kOne, {kMove, b({7}), list_request}, {}},
        // Only a technician the session knows acts on this computer.
        {"stream choices from an unknown slot", true, Host, kSlot1,
         {from_slot(4, b({7})), from_slot(4, b({10, 2})), from_slot(4, b({17, 1})), from_slot(4, b({2, 9, 0, 0, 0}))},
         {}},
        {"clipboard from an unknown slot", true, Host, kSlot1, {from_slot(4, b({8, 1}))}, {}},
        {"a listing for an unknown slot", true, Host, kSlot1, {from_slot(4, list_request)}, {}},
    };
    return r;
}

// Each row gets its own Rig, so no state carries between cases, and SCOPED_TRACE names the failing
// row.
TEST(Dispatch, Table) {
    std::vector<Row> all = rows();
    // both_roles() is called twice, but both calls return the same static vector, so begin and end
    // belong to one range.
    all.insert(all.end(), both_roles().begin(), both_roles().end());
    for (const auto& row : all) {
        SCOPED_TRACE(row.what);
        Rig rig(row.multi, row.role, row.slots);
        for (const auto& m : row.in) {
            // Ignored and malformed messages must still report success; no table row expects an
            // error.
            auto st = rig.feed(m, row.source);
            EXPECT_TRUE(st) << st.error();
        }
        // Compared as a whole vector, so an extra, missing or reordered effect fails the row.
        EXPECT_EQ(rig.effects(), row.want);
    }
}

// Closing the outbox makes the viewer's acknowledgement of kFrame fail, and feed reports that
// failure as its error.
TEST(Dispatch, FailedAcknowledgementEndsTheDispatcher) {
    Rig rig(false, Viewer, {});
    net::outbox_close(*rig.p.conn->outbox);  // every later send is refused
    const auto st = rig.feed(kFrame);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "conexão encerrada");
    // Other sends fail quietly: a relayed chat line does not end it.
    Rig chat(true, Host, kSlots12);
    net::outbox_close(*chat.p.conn->outbox);
    EXPECT_TRUE(chat.feed(from_slot(2, msgs::text_chat_message("oi"))));
    EXPECT_EQ(describe(chat.rx.try_recv().value_or(UiEvent{})), "Chat: Named '222 222 222' 'oi'");
}

TEST(Dispatch, ScreenFrameStatistics) {
    Rig rig(false, Viewer, {});
    rig.viewer->display_latency_us = 300'000;  // 300 ms is capped at 255
    // Width goes in the high 16 bits and height in the low 16; the acknowledgements read them back
    // as 1280 and 720.
    rig.viewer->displayed_size = (1280u << 16) | 720u;
    // Set before the first frame; the check after the three feeds shows dispatch has reset it to
    // 0.
    rig.viewer->h264 = 1;
    ASSERT_TRUE(rig.feed(kFrame));
    ASSERT_TRUE(rig.feed(kFrame));  // a frame seen before is acknowledged too
    // 16,999 µs goes out as 16, so latency is sent in whole milliseconds rounded down.
    rig.viewer->display_latency_us = 16'999;
    ASSERT_TRUE(rig.feed(kFrame));
    // Three acknowledgements of sequence 7: the repeated frame is not skipped, and each carries
    // the latency set at the time it was fed.
    EXPECT_EQ(rig.sent(), (std::vector<Bytes>{stream::ack_message_with_stats(7, 0, 255, 1280, 720),
                                              stream::ack_message_with_stats(7, 0, 255, 1280, 720),
                                              stream::ack_message_with_stats(7, 0, 16, 1280, 720)}));
    EXPECT_EQ(rig.viewer->h264, 0);
    // All three frames count as received, the repeats included.
    EXPECT_EQ(viewer::take_frames_received(*rig.viewer), 3u);
}

// A screen frame of 4 × 2 without tiles, numbered.
Bytes frame_numbered(std::uint8_t seq) { return b({1, seq, 0, 0, 0, 4, 0, 2, 0, 0, 0}); }

// The viewer compares relay frames with the highest sequence seen over the link. It keeps the link
// while relay frames stay at or below that number, and takes it down at the first one above it:
// 201 after 200.
TEST(Dispatch, AViewerLeavesTheLinkOnceTheHostsNewerFramesComeThroughTheRelay) {
    Rig rig(false, Viewer, {});
    testing_support::LinkEventLog log;
    // A connector state over one end of a Unix socket pair; far holds the other end open, so the
    // link stays up until the state is closed.
    auto state = p2p::new_state("t", p2p::kConnector, rig.p.conn, log.sink);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd far(sv[1]);
    p2p::adopt_socket(state, UniqueFd(sv[0]));
    // Waits for the Up event logged by adopt_socket, so the link is already up when the session
    // takes it.
    ASSERT_EQ(log.next_kind(), p2p::DirectLinkEvent::Kind::Up);
    rig.s->link.replace(state);
    const auto link_up = [&] { return ws7::direct_link_up(*rig.p.conn); };
    ASSERT_TRUE(link_up());

    ASSERT_TRUE(rig.feed(frame_numbered(3)));  // the host has not moved onto the link yet
    EXPECT_TRUE(link_up());
    // The link has now brought 5, so the relay's 4 and 5 are no newer and keep the link.
    ASSERT_TRUE(rig.feed(frame_numbered(5), net::PeerSource::ViewerLink));
    ASSERT_TRUE(rig.feed(frame_numbered(4)));  // sent through the relay before the host moved
    ASSERT_TRUE(rig.feed(frame_numbered(5)));
    // The link has now brought 200; the relay's 100 lags far behind and must not count as the host
    // moving back.
    ASSERT_TRUE(rig.feed(frame_numbered(200), net::PeerSource::ViewerLink));
    ASSERT_TRUE(rig.feed(frame_numbered(100)));  // a slow relay's, far behind the link's
    EXPECT_TRUE(link_up());
    // No Down event within 100 ms confirms that no relay frame so far affected the link.
    EXPECT_FALSE(log.next_kind(100ms));

    ASSERT_TRUE(rig.feed(frame_numbered(201)));  // the host is back on the relay
    EXPECT_FALSE(link_up()) << "its acknowledgement and what follows take the relay";
    EXPECT_EQ(log.next_kind(), p2p::DirectLinkEvent::Kind::Down);
    // Closing the state must let its threads finish; wait_idle bounds the wait at 10 s.
    p2p::close_state(state);
    EXPECT_TRUE(state->threads->wait_idle(10s));
}

// The mirror on the host: while it holds the link, what its technician
// still sends through the relay was sent before it moved onto the link,
// unless it has left the link; what it can only have sent later makes the
// host leave it too. The message itself is handled as ever.
TEST(Dispatch, AHostLeavesTheLinkOnceItsTechnicianSendsThroughTheRelayWhatBelongsOnIt) {
    // File-transfer messages; the row that sends them expects the link to be kept however late
    // they arrive through the relay.
    const Bytes chunk = msgs::file_chunk_message(4, as_bytes(std::string_view("01234")));
    struct Row {
        const char* what;
        bool heard_on_link;  // something of the technician came over the link first
        Clock::duration then;
        std::vector<Bytes> through_relay;
        bool leaves;
        std::vector<ViewerSlot> slots = kOne;
        bool multi = false;
    };
    // kRelayLag is the boundary: relay input exactly one lag after the link last brought something
    // makes the host leave, and 1 ms less does not.
    const auto lag = timeouts::kRelayLag;
    const std::vector<Row> rows = {
        {"input once the link has brought nothing for the relay's lag", true, lag, {kMove}, true},
        {"a refresh request likewise", true, lag, {b({7})}, true},
        {"input within the lag: sent before the move", true, lag - 1ms, {kMove, b({7})}, false},
        {"input before anything came over the link", false, 10 * lag, {kMove}, false},
        {"an acknowledgement of a frame sent after it was heard on the link", true, 0s, {b({2, 11, 0, 0, 0})}, true},
        {"of one sent before, however late", true, 10 * lag, {b({2, 10, 0, 0, 0})}, false},
        {"files keep the path they began on", true, 10 * lag,
         {chunk, msgs::file_ack_message(4, 5), msgs::file_abort_message(4), b({22})}, false},
        {"several technicians: the link is given up already", true, 10 * lag, {from_slot(1, kMove)}, false, kSlots12,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Rig rig(row.multi, Host, row.slots);
        HeldLink link(rig, false);
        ASSERT_TRUE(link.up(rig));
        // An acknowledgement above 10 names a frame sent after the link was heard. So ack 11
        // forces leaving, while ack 10 does not, even 10 lags later.
        rig.stream->sent_seq = 10;  // frames up to 10 went out before anything came over the link
        if (row.heard_on_link) {
            // The shift press over the host link marks the technician as heard on it and starts
            // the lag.
            ASSERT_TRUE(rig.feed(kShiftDown, net::PeerSource::HostLink));
        }
        // With several technicians the link is given up before the relay messages, so no further
        // leave is seen.
        if (row.slots.size() > 1) net::give_up_direct_link(*rig.s);
        // Moves the rig's clock, not real time, so the lag boundary is hit exactly.
        rig.clock->advance(row.then);
        for (const auto& m : row.through_relay) ASSERT_TRUE(rig.feed(m));
        // An expected leave is waited for up to 10 s; an absent one is watched for 100 ms only,
        // which keeps the passing cases quick.
        EXPECT_EQ(link.left(row.leaves ? 10s : 100ms), row.leaves);
        // Whether the link is left or not, relayed input is still injected.
        if (row.through_relay.front() == kMove) {
            const Effects e = rig.effects();
            EXPECT_NE(std::find(e.begin(), e.end(), "inject " + hex(kMove) + " on display"), e.end())
                << "and it is handled";
        }
    }
}

// The waker probes canvas_mu with try_lock from inside the call. It records whether composing had
// already released the canvas, and the frame generation at that moment.
TEST(Dispatch, AComposedFrameWakesTheWindowWithTheCanvasFree) {
    Rig rig(false, Viewer, {});
    struct Wake {
        bool canvas_free;
        std::uint64_t generation;
    };
    std::vector<Wake> wakes;
    viewer::set_frame_waker(*rig.viewer, [&] {
        const bool free = rig.viewer->canvas_mu.try_lock();
        if (free) rig.viewer->canvas_mu.unlock();
        wakes.push_back({free, rig.viewer->frame_generation.load()});
    });
    ASSERT_TRUE(rig.feed(kFrame));
    ASSERT_TRUE(rig.feed(b({1, 7, 0})));  // fails to decode: nothing new to show
    ASSERT_TRUE(rig.feed(kFrame));
    // Only the two frames that composed woke the window. Their generations 1 and 2 show the
    // counter rises before each wake.
    ASSERT_EQ(wakes.size(), 2u);
    for (std::size_t i = 0; i < wakes.size(); ++i) {
        EXPECT_TRUE(wakes[i].canvas_free) << "the window may take the canvas at once";
        EXPECT_EQ(wakes[i].generation, i + 1) << "woken once the frame counts";
    }
    // Clearing the waker with nullptr lets frames compose with no callback.
    viewer::set_frame_waker(*rig.viewer, nullptr);
    ASSERT_TRUE(rig.feed(kFrame));
    EXPECT_EQ(wakes.size(), 2u) << "nobody to wake";
}

// Slot 1's caps 2 set capability 0x82 on the session even though no stream exists. new_shared
// reads that value, so a stream made later knows the caps and the viewer cursor.
TEST(Dispatch, CapabilitiesReachALaterStreamAndSurviveWithoutOne) {
    Rig rig(true, None, kSlots12);
    ASSERT_TRUE(rig.feed(from_slot(1, b({6, 2}))));
    EXPECT_EQ(rig.s->capability, 0x82);
    auto fresh = stream::new_shared(rig.s->capability);
    EXPECT_TRUE(fresh->caps_known);
    EXPECT_TRUE(fresh->viewer_cursor);
}

// ---- replies to one technician ----

struct Wire {
    std::vector<Bytes> relay;
    std::vector<Bytes> link;
};

// An open direct link takes the bare message behind a length prefix, whatever the slot. Otherwise
// the relay gets it, wrapped as 31 plus the slot when there is one.
TEST(SendToSlot, EnvelopeAndPathFollowTheSameLink) {
    struct Case {
        const char* what;
        ViewerSlot slot;
        int link;  // 0 none, 1 open, 2 closed
        Bytes relay;  // what the relay gets, empty: nothing
        Bytes link_frame;
    };
    // Five bytes long, which is why the link frame starts with 0, 0, 0, 5 ahead of it.
    const Bytes msg = b({16, 1, 2, 3, 4});
    const Case cases[] = {
        {"no slot, no link", std::nullopt, 0, msg, {}},
        {"slot, no link", 3, 0, cat(b({31, 3}), msg), {}},
        {"slot over an open link goes unwrapped over it", 3, 1, {}, cat(b({0, 0, 0, 5}), msg)},
        {"no slot over an open link", std::nullopt, 1, {}, cat(b({0, 0, 0, 5}), msg)},
        {"slot with a closed link goes wrapped to the relay", 3, 2, cat(b({31, 3}), msg), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(true, Host, {3});
        auto [frames_tx, frames_rx] = make_channel<Bytes>();
        auto link = std::make_shared<p2p::DirectLink>();
        link->frames = std::move(frames_tx);
        // A closed link is installed but passed over, so case 2 falls back to the wrapped relay
        // path.
        if (c.link == 2) link->closed = true;
        // Case 0 installs no link at all.
        if (c.link != 0) ws7::set_direct_link(*rig.p.conn, link);
        ASSERT_TRUE(net::send_to_slot(*rig.p.conn, c.slot, msg));
        const auto relay = rig.sent();
        EXPECT_EQ(relay, c.relay.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.relay});
        auto over_link = frames_rx.try_recv();
        EXPECT_EQ(over_link.value_or(Bytes{}), c.link_frame);
    }
}

// An empty message reports success yet goes out on neither path, with or without a slot.
TEST(SendToSlot, EmptyMessageIsNeverSent) {
    Rig rig(false, Host, kOne);
    auto [frames_tx, frames_rx] = make_channel<Bytes>();
    auto link = std::make_shared<p2p::DirectLink>();
    link->frames = std::move(frames_tx);
    ws7::set_direct_link(*rig.p.conn, link);
    EXPECT_TRUE(net::send_to_slot(*rig.p.conn, std::nullopt, Bytes{}));
    EXPECT_TRUE(net::send_to_slot(*rig.p.conn, 4, Bytes{}));
    EXPECT_FALSE(frames_rx.try_recv());
    EXPECT_TRUE(rig.sent().empty());
}

// relay_chat skips each entry whose slot equals the sender's, nullopt included. Entries with a
// slot get the line wrapped as 31 plus the slot, and an entry without one gets it bare.
TEST(RelayChat, GoesToEveryOtherTechnician) {
    struct Case {
        const char* what;
        std::vector<ViewerSlot> list;
        ViewerSlot sender;
        std::vector<std::string> to;  // hex of the envelope head, or "bare"
    };
    const Case cases[] = {
        {"from slot 2 among 1, 2, 3", {1, 2, 3}, 2, {"1f01", "1f03"}},
        {"without a slot among 1 and 3", {1, 3}, std::nullopt, {"1f01", "1f03"}},
        {"an entry without a slot never gets a line from a sender without one", {std::nullopt, 1}, std::nullopt, {"1f01"}},
        {"from slot 1, an entry without a slot gets it bare", {std::nullopt, 1}, 1, {"bare"}},
        {"alone", {2}, 2, {}},
        {"empty list", {}, std::nullopt, {}},
    };
    const Bytes line = msgs::named_chat_message("Palvero", "O técnico saiu.");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(true, Host, c.list);
        net::relay_chat(*rig.p.conn, *rig.s, c.sender, "Palvero", "O técnico saiu.");
        std::vector<std::string> to;
        for (const auto& m : rig.sent()) {
            // A bare line went to an entry without a slot.
            if (m == line) {
                to.push_back("bare");
                continue;
            }
            // Otherwise the first two bytes are the envelope head, and the rest must be the
            // unchanged line.
            ASSERT_GE(m.size(), 2u);
            EXPECT_EQ(Bytes(m.begin() + 2, m.end()), line);
            to.push_back(hex(Bytes(m.begin(), m.begin() + 2)));
        }
        EXPECT_EQ(to, c.to);
    }
}

// A 300-byte name goes out cut to its first 255 bytes; slot 2 sends, so only slot 1 receives.
TEST(RelayChat, LongNameIsCutTo255Bytes) {
    Rig rig(true, Host, {1, 2});
    net::relay_chat(*rig.p.conn, *rig.s, 2, std::string(300, 'x'), "oi");
    const auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], cat(b({31, 1, 11, 2, 255}), std::string(255, 'x') + "oi"));
}

// sender_label takes the number of the first entry whose slot matches, nullopt matching nullopt,
// and groups it in threes with spaces. No match, or an empty list, gives nullopt.
TEST(SenderLabel, FirstMatchingEntry) {
    const std::vector<PeerEntry> list{{"a", "123456789", "", std::nullopt}, {"b", "987654321", "", 4},
                                      {"c", "555555555", "", 4}, {"d", "111222333", "", std::nullopt}};
    // Entries b and c share slot 4; b comes first, so its number is used.
    EXPECT_EQ(net::sender_label(list, 4), "987 654 321");
    EXPECT_EQ(net::sender_label(list, std::nullopt), "123 456 789");
    EXPECT_EQ(net::sender_label(list, 9), std::nullopt);
    EXPECT_EQ(net::sender_label({}, std::nullopt), std::nullopt);
}

}  // namespace
