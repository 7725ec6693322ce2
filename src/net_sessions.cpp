// The three relay messages that start and end sessions.
#include <fmt/format.h>

#include "log.h"
#include "msgs.h"
#include "net.h"
#include "net/ws7.h"
#include "peer_message.h"
#include "session_shared.h"
#include "update.h"
#include "viewer_shared.h"

namespace net {

namespace {

// This viewer takes cursor messages and draws the pointer itself; it never asks for H.264.
constexpr msgs::ViewerCaps kOwnCaps{msgs::ViewerCaps::kCursor};

ViewerSlot slot_of(const JsonObject& m) {
    const auto n = json::get_u64(m, "slot");
    if (n && *n >= 1 && *n <= 255) return static_cast<std::uint8_t>(*n);
    return std::nullopt;
}

}  // namespace

void note_accepted(SessionShared& s, std::string_view session, std::string_view from) {
    std::lock_guard lk(s.accepted_mu);
    s.accepted.note(session, from, s.clock->now());
}

bool note_user_accepted(SessionShared& s, std::string_view session) {
    std::lock_guard lk(s.accepted_mu);
    return s.accepted.accept_asked(session, s.clock->now());
}

void note_connect(SessionShared& s, std::string_view target) {
    std::lock_guard lk(s.connect_mu);
    s.connecting.asked(target);
}

Status MessageLoop::on_connect_result(const JsonObject& m) {
    const std::string target = json::get_string(m, "target");
    const std::string session = json::get_string(m, "session");
    bool ours = false;
    {
        std::lock_guard lk(shared_->connect_mu);
        ours = shared_->connecting.answer(target, session);
    }
    if (!ours) {
        ignored("resposta de conexão ignorada",
                fmt::format("{} (sessão {}) não responde a um pedido deste computador", target, session));
        return {};
    }
    if (!json::get_bool(m, "accept")) {
        const std::string reason = json::get_string(m, "reason");
        const std::string latest = json::get_string(m, "latest");
        if (reason == "outdated" && update::is_newer_version(latest)) {
            shared_->outdated = true;
            post_event(events_, UiEvent::UpdateAvailable{
                                    latest, update::parse_update_digest(json::get_string(m, "update_sha256")).value_or(""),
                                    json::get_string(m, "update_url")});
        }
        post_event(events_, UiEvent::ConnectRefused{target, reason});
        suppress_ = reason == "outdated";
        return {};
    }

    std::lock_guard transition(shared_->transition_mu);
    // A link belongs to one session: with technicians connected, both
    // sessions go through the relay, before anything of this one is sent.
    const bool hosting_too = hosting(*shared_);
    if (hosting_too) give_up_direct_link(*shared_);
    if (auto st = ws7::send_binary(*conn_, msgs::viewer_caps_message(kOwnCaps)); !st) return st;
    if (auto st = ws7::send_binary(*conn_, msgs::feature_bits_message()); !st) return st;
    auto v = viewer::new_shared(shared_->clock);
    std::shared_ptr<ViewerShared> old;
    {
        std::lock_guard lk(shared_->viewer_mu);
        old = std::exchange(shared_->viewer, v);
        shared_->viewer_session = session;
    }
    old.reset();
    if (!hosting_too) start_direct_link(link_, target, json::get_string(m, "token"), true);
    post_event(events_, UiEvent::SessionStarted{session, target, "", v, true});
    return {};
}

Status MessageLoop::on_session_started(const JsonObject& m) {
    const ViewerSlot slot = slot_of(m);
    const std::string session = json::get_string(m, "session");
    const std::string peer = json::get_string(m, "peer");
    const std::string alias = json::get_string(m, "peerAlias");
    bool accepted = false;
    {
        std::lock_guard lk(shared_->accepted_mu);
        accepted = shared_->accepted.take(session, peer, shared_->clock->now());
    }
    if (!accepted) {
        ignored("início de sessão ignorado",
                fmt::format("a sessão {} (técnico {}) não foi aceita por este computador", session, peer));
        return {};
    }

    std::lock_guard transition(shared_->transition_mu);
    std::size_t before = 0;
    {
        std::lock_guard lk(shared_->list_mu);
        before = shared_->sessions.size();
        shared_->sessions.push_back(PeerEntry{session, peer, alias, slot});
    }

    if (before == 0) {
        // The viewer session's link would carry the technician's frames and replies.
        const bool viewing_too = viewing(*shared_);
        if (viewing_too) give_up_direct_link(*shared_);
        merge_viewer_caps(*shared_);
        auto stream_shared = stream::new_shared(shared_->capability);
        stream::start(conn_, stream_shared, events_);
        {
            std::lock_guard lk(shared_->stream_mu);
            shared_->stream = StreamHandle(stream_shared);  // an old stream is stopped
        }
        {
            std::lock_guard lk(shared_->held_mu);
            shared_->held.clear();
        }
        if (auto st = ws7::send_binary(*conn_, msgs::feature_bits_message()); !st) return st;
        if (!viewing_too) start_direct_link(link_, peer, json::get_string(m, "token"), false);
        post_event(events_, UiEvent::SessionStarted{session, peer, alias, nullptr, false});
        return {};
    }

    // Several technicians: the frames go to all of them, so over the relay,
    // also when a direct link to the first one is already up.
    give_up_direct_link(*shared_);
    {
        std::lock_guard lk(shared_->stream_mu);
        if (shared_->stream) {
            StreamShared& st = *shared_->stream;
            st.refresh = true;
            st.cursor_resend = true;
            st.encoder_reset = true;
            stream::signal(st);
            st.resync = true;
            st.cursor_resend = true;
            stream::signal(st);
        }
    }
    if (auto st = ws7::send_binary(*conn_, msgs::feature_bits_message()); !st) return st;
    relay_chat(*conn_, *shared_, slot, "Palvero",
               fmt::format("O técnico {} entrou na sessão.", identity::display_name(peer, alias)));
    post_event(events_, UiEvent::TechnicianJoined{session, peer, alias});
    return {};
}

Status MessageLoop::on_ended(const JsonObject& m) {
    const std::string session = json::get_string(m, "session");
    const std::string reason = json::get_string(m, "reason");

    std::lock_guard transition(shared_->transition_mu);
    std::optional<PeerEntry> found;
    std::size_t left = 0;
    std::vector<std::string> remaining;
    {
        std::lock_guard lk(shared_->list_mu);
        auto& list = shared_->sessions;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->session == session) {
                found = std::move(*it);
                list.erase(it);
                break;
            }
        }
        left = list.size();
        for (const auto& e : list) remaining.push_back(e.session);
    }

    if (found && left > 0) {
        if (remove_viewer(*shared_, found->slot)) post_event(events_, UiEvent::RemoteRecording{false});
        relay_chat(*conn_, *shared_, std::nullopt, "Palvero",
                   fmt::format("O técnico {} saiu da sessão.", identity::display_name(found->peer, found->peer_alias)));
        post_event(events_, UiEvent::TechnicianLeft{found->session});
        return {};
    }

    if (!found && left > 0) {
        // Host and viewer at once: the end of this computer's own viewer
        // session names no technician. It ends everything, as the viewer's
        // own End does, technicians' sessions included.
        bool own_viewer = false;
        {
            std::lock_guard lk(shared_->viewer_mu);
            own_viewer = shared_->viewer && !session.empty() && shared_->viewer_session == session;
        }
        if (!own_viewer) return {};
        reset_session_unlocked(*shared_);
        for (const auto& other : remaining)
            (void)ws7::send_text(*conn_, json::write_object({json::str("type", "end"), json::str("session", other)}));
        post_event(events_, UiEvent::SessionEnded{reason});
        return {};
    }

    bool own_viewer = false;
    std::string own_session;
    {
        std::lock_guard lk(shared_->viewer_mu);
        own_viewer = shared_->viewer != nullptr;
        own_session = shared_->viewer_session;
    }
    if (found && own_viewer) {
        // The last technician left while this computer views another: only
        // the host session ends. Its state is told apart from the viewer
        // session's by the technician's slot.
        if (shared_->multi && found->slot) {
            const bool recording = remove_viewer(*shared_, found->slot);
            end_host_role_unlocked(*shared_);
            if (recording) post_event(events_, UiEvent::RemoteRecording{false});
            post_event(events_, UiEvent::TechnicianLeft{found->session});
            return {};
        }
        // Without a slot the two cannot be told apart: everything ends, and
        // the relay hears of the viewer session's end too.
        reset_session_unlocked(*shared_);
        if (!own_session.empty())
            (void)ws7::send_text(*conn_,
                                 json::write_object({json::str("type", "end"), json::str("session", own_session)}));
        post_event(events_, UiEvent::SessionEnded{reason});
        return {};
    }
    reset_session_unlocked(*shared_);
    post_event(events_, UiEvent::SessionEnded{reason});
    return {};
}

}  // namespace net
