// Keeping the session record consistent as sessions begin and end.
#include <algorithm>
#include <vector>

#include "input.h"
#include "net.h"
#include "peer_message.h"
#include "remote_pointer.h"
#include "session_shared.h"
#include "viewer_shared.h"

namespace net {

namespace {

constexpr std::size_t kRecentSends = 32;

void send_releases(SessionShared& s, std::vector<Bytes> releases) {
    if (releases.empty()) return;
    std::lock_guard lk(s.injector_mu);
    for (auto& m : releases) (void)s.injector.send(InjectItem{std::move(m), std::nullopt});
}

// Every technician's keys and buttons still down come up on this computer.
void release_everything_held(SessionShared& s) {
    std::map<ViewerSlot, HeldInputSet> held;
    {
        std::lock_guard lk(s.held_mu);
        held.swap(s.held);
    }
    std::vector<Bytes> releases;
    for (auto& [slot, set] : held)
        for (auto& m : input::release_all_held(set)) releases.push_back(std::move(m));
    send_releases(s, std::move(releases));
}

// What the technicians told this host of themselves: capabilities, feature
// bits, recording state.
void forget_technicians_settings(SessionShared& s) {
    {
        std::lock_guard lk(s.caps_mu);
        s.viewer_caps.clear();
    }
    {
        std::lock_guard lk(s.features_mu);
        s.viewer_features.clear();
    }
    {
        std::lock_guard lk(s.recording_mu);
        s.recording.clear();
    }
    s.common_features = 0;
}

}  // namespace

void reset_session(SessionShared& s) {
    std::lock_guard transition(s.transition_mu);
    reset_session_unlocked(s);
}

void reset_session_unlocked(SessionShared& s) {
    // First, so that threads of the old session stop before their state goes.
    s.generation.fetch_add(1);
    StreamHandle old_stream;
    {
        std::lock_guard lk(s.stream_mu);
        old_stream = std::move(s.stream);
    }
    old_stream.release();
    std::shared_ptr<ViewerShared> old_viewer;
    {
        std::lock_guard lk(s.viewer_mu);
        old_viewer = std::move(s.viewer);
        s.viewer.reset();
        s.viewer_session.clear();
    }
    std::unique_ptr<CurrentSend> old_send;
    {
        std::lock_guard lk(s.send_mu);
        old_send = std::move(s.current_send);
    }
    old_send.reset();  // cancels it
    {
        std::lock_guard lk(s.delivery_mu);
        s.relay_delivery.reset();  // what is left of it on the relay concerns the old session only
    }
    {
        std::lock_guard lk(s.incoming_mu);
        s.incoming_file.reset();  // closes its descriptor
    }
    {
        std::lock_guard lk(s.fetch_mu);
        s.fetch_folder.reset();
    }
    transfer::ScratchFolder old_clipboard;
    {
        std::lock_guard lk(s.clipboard_mu);
        s.clipboard_folder.reset();
        std::swap(old_clipboard, s.clipboard_kept);
    }
    old_clipboard.remove();
    release_everything_held(s);
    {
        std::lock_guard lk(s.list_mu);
        s.sessions.clear();
    }
    forget_technicians_settings(s);
    std::shared_ptr<p2p::DirectLinkState> link;
    {
        std::lock_guard lk(s.link_mu);
        link = std::move(s.link_state);
        s.link_state.reset();
        s.link_frame_seq.reset();
    }
    p2p::close_state(link);
    s.capability = 0;
    input::clear_remote_pointer();
}

bool remove_viewer(SessionShared& s, ViewerSlot slot) {
    {
        std::lock_guard lk(s.held_mu);
        auto it = s.held.find(slot);
        if (it != s.held.end()) {
            std::vector<Bytes> releases = input::release_all_held(it->second);
            s.held.erase(it);
            send_releases(s, std::move(releases));  // injector mutex inside the held-input mutex
        }
    }
    {
        std::lock_guard lk(s.caps_mu);
        s.viewer_caps.erase(slot);
    }
    {
        std::lock_guard lk(s.features_mu);
        s.viewer_features.erase(slot);
    }
    bool last_recording = false;
    {
        std::lock_guard lk(s.recording_mu);
        last_recording = s.recording.erase(slot) > 0 && s.recording.empty();
    }
    if (last_recording) {
        std::lock_guard lk(s.stream_mu);
        if (s.stream) s.stream->recording = false;
    }
    merge_viewer_caps(s);
    merge_feature_bits(s);
    {
        std::lock_guard lk(s.incoming_mu);
        if (s.incoming_file && s.incoming_file->slot == slot) s.incoming_file.reset();
    }
    {
        std::lock_guard lk(s.send_mu);
        if (s.current_send && s.current_send->slot == slot &&
            !(s.current_send->transfer && transfer::is_finished(*s.current_send->transfer)))
            replace_current_send(s, s.current_send, nullptr);
    }
    input::clear_remote_pointer();
    return last_recording;
}

void end_host_role_unlocked(SessionShared& s) {
    StreamHandle old_stream;
    {
        std::lock_guard lk(s.stream_mu);
        old_stream = std::move(s.stream);
    }
    old_stream.release();
    release_everything_held(s);
    std::vector<ViewerSlot> slots;
    {
        std::lock_guard lk(s.list_mu);
        for (const auto& e : s.sessions) slots.push_back(e.slot);
        s.sessions.clear();
    }
    {
        std::lock_guard lk(s.incoming_mu);
        if (s.incoming_file && std::find(slots.begin(), slots.end(), s.incoming_file->slot) != slots.end())
            s.incoming_file.reset();
    }
    {
        std::lock_guard lk(s.send_mu);
        if (s.current_send && std::find(slots.begin(), slots.end(), s.current_send->slot) != slots.end() &&
            !(s.current_send->transfer && transfer::is_finished(*s.current_send->transfer)))
            replace_current_send(s, s.current_send, nullptr);
    }
    forget_technicians_settings(s);
    s.capability = 0;
    input::clear_remote_pointer();
}

void give_up_direct_link(SessionShared& s) {
    std::lock_guard lk(s.link_mu);
    p2p::give_up(s.link_state);
}

void merge_viewer_caps(SessionShared& s) {
    std::uint8_t all = msgs::ViewerCaps::kAll;
    std::size_t n = 0;
    {
        std::lock_guard lk(s.caps_mu);
        for (const auto& [slot, caps] : s.viewer_caps) {
            all &= caps;
            ++n;
        }
    }
    s.capability = n > 0 ? static_cast<std::uint8_t>(all | stream::kCapsKnown) : 0;
    if (n == 0) return;
    std::lock_guard lk(s.stream_mu);
    if (!s.stream) return;
    s.stream->wants_video = (all & msgs::ViewerCaps::kVideo) != 0;
    s.stream->viewer_cursor = (all & msgs::ViewerCaps::kCursor) != 0;
    s.stream->caps_known = true;
}

void merge_feature_bits(SessionShared& s) {
    std::lock_guard lk(s.features_mu);
    if (s.viewer_features.empty()) {
        s.common_features = 0;
        return;
    }
    std::uint32_t all = 0xFFFFFFFFu;
    for (const auto& [slot, bits] : s.viewer_features) all &= bits;
    s.common_features = all;
}

void direct_link_changed(SessionShared& s) {
    std::lock_guard lk(s.stream_mu);
    if (!s.stream) return;
    s.stream->refresh = true;
    s.stream->resync = true;
    s.stream->cursor_resend = true;
    stream::signal(*s.stream);
}

bool is_known_sender(SessionShared& s, ViewerSlot slot) {
    if (!s.multi) return true;
    std::lock_guard lk(s.list_mu);
    for (const auto& e : s.sessions)
        if (e.slot == slot) return true;
    return false;
}

std::optional<std::string> session_of_slot(SessionShared& s, ViewerSlot slot) {
    if (!slot) return std::nullopt;
    std::lock_guard lk(s.list_mu);
    for (const auto& e : s.sessions)
        if (e.slot == slot) return e.session;
    return std::nullopt;
}

void replace_current_send(SessionShared& s, std::unique_ptr<CurrentSend>& current, std::unique_ptr<CurrentSend> next) {
    std::unique_ptr<CurrentSend> old = std::exchange(current, std::move(next));
    if (!old) return;
    {
        std::lock_guard lk(s.recent_mu);
        if (s.recent_sends.size() >= kRecentSends) s.recent_sends.pop_front();
        s.recent_sends.push_back(RecentSend{old->transfer_id, old->file_name});
    }
    old.reset();  // cancels an unfinished transfer
}

}  // namespace net
