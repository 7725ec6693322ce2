// Keeping the session record consistent as sessions begin and end.
#include <vector>

#include "msgs.h"
#include "net.h"
#include "net/ws7.h"
#include "remote_pointer.h"
#include "session_shared.h"
#include "viewer_shared.h"

namespace net {

void reset_session(SessionShared& s) {
    auto transition = s.transition();
    reset_session_unlocked(s);
}

void reset_session_unlocked(SessionShared& s) {
    // First, so that threads of the old session stop before their state goes.
    s.generation.fetch_add(1);
    s.stream.take().release();
    s.viewer.take().reset();
    s.sends.take().reset();  // cancels it
    s.deliveries.clear();    // what is left of it on the relay concerns the old session only
    s.incoming.take().reset();  // closes its descriptor
    s.folders.clear().remove();
    s.injector.send_all(s.held.release_all());
    (void)s.technicians.clear();
    s.wishes.clear();  // what the technicians told of themselves goes with them
    p2p::close_state(s.link.take());
    s.capability = 0;
    input::clear_remote_pointer();
    // The threads that hold the old session's files let them go before
    // another session begins.
    (void)s.transfer_threads->wait_idle(timeouts::kTransferStop);
}

std::string end_text(std::string_view session) {
    return json::write_object({json::str("type", "end"), json::str("session", session)});
}

void end_all_sessions_unlocked(SessionShared& s, ws7::WsConnection* conn, std::string_view named) {
    std::vector<std::string> others = s.technicians.sessions_other_than(std::string(named));
    if (const auto own = s.viewer.current(); own.viewer && !own.session.empty() && own.session != named)
        others.push_back(own.session);
    reset_session_unlocked(s);
    if (conn)
        for (const auto& other : others) (void)ws7::send_text(*conn, end_text(other));
}

bool remove_viewer(SessionShared& s, ViewerSlot slot) {
    s.injector.send_all(s.held.release(slot));
    const bool last_recording = s.wishes.forget(slot);
    if (last_recording) (void)s.stream.set_recording(false);
    merge_viewer_caps(s);
    s.incoming.take_from({slot}).reset();
    s.sends.drop_unfinished_to({slot});
    input::clear_remote_pointer();
    return last_recording;
}

void end_host_role_unlocked(SessionShared& s) {
    s.stream.take().release();
    s.injector.send_all(s.held.release_all());
    const std::vector<ViewerSlot> slots = s.technicians.clear();
    s.incoming.take_from(slots).reset();
    s.sends.drop_unfinished_to(slots);
    s.wishes.clear();
    s.capability = 0;
    input::clear_remote_pointer();
}

void give_up_direct_link(SessionShared& s) { s.link.give_up(); }

void merge_viewer_caps(SessionShared& s) {
    const auto common = s.wishes.common_caps();
    s.capability = common ? static_cast<std::uint8_t>(*common | stream::kCapsKnown) : 0;
    if (common) s.stream.set_viewer_caps(*common);
}

void direct_link_changed(SessionShared& s) { s.stream.restart_on_new_path(); }

void direct_link_ended(const std::shared_ptr<ws7::WsConnection>& conn, SessionShared& s, const EventSender& events) {
    drop_link_transfers(s, events);
    // What the host sent into the link meanwhile is lost too.
    if (conn && s.viewer.viewing()) (void)ws7::send_binary(*conn, Bytes{msgs::kind_byte(PeerMessageKind::RefreshRequest)});
}

bool is_known_sender(SessionShared& s, ViewerSlot slot) { return !s.multi || s.technicians.knows(slot); }

}  // namespace net
