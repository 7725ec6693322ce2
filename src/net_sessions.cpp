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
    s.accepted.note(session, from, s.clock->now());
}

bool note_user_accepted(SessionShared& s, std::string_view session) {
    return s.accepted.accept_asked(session, s.clock->now());
}

void note_connect(SessionShared& s, std::string_view target) { s.connecting.asked(target); }

Status MessageLoop::on_connect_result(const JsonObject& m) {
    const std::string target = json::get_string(m, "target");
    const std::string session = json::get_string(m, "session");
    if (!shared_->connecting.answer(target, session)) {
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

    auto transition = shared_->transition();
    // A link belongs to one session: with technicians connected, both
    // sessions go through the relay, before anything of this one is sent.
    const bool hosting_too = shared_->technicians.any();
    if (hosting_too) give_up_direct_link(*shared_);
    if (auto st = ws7::send_binary(*conn_, msgs::viewer_caps_message(kOwnCaps)); !st) return st;
    if (auto st = ws7::send_binary(*conn_, msgs::feature_bits_message()); !st) return st;
    auto v = viewer::new_shared(shared_->clock);
    shared_->viewer.start(v, session).reset();
    if (!hosting_too) start_direct_link(link_, target, json::get_string(m, "token"), true);
    post_event(events_, UiEvent::SessionStarted{session, target, "", v, true});
    return {};
}

Status MessageLoop::on_session_started(const JsonObject& m) {
    const ViewerSlot slot = slot_of(m);
    const std::string session = json::get_string(m, "session");
    const std::string peer = json::get_string(m, "peer");
    const std::string alias = json::get_string(m, "peerAlias");
    if (!shared_->accepted.take(session, peer, shared_->clock->now())) {
        ignored("início de sessão ignorado",
                fmt::format("a sessão {} (técnico {}) não foi aceita por este computador", session, peer));
        return {};
    }
    // Let in by a password or by the user: others' guesses and requests no longer keep it out.
    shared_->guesses.got_in(peer);

    auto transition = shared_->transition();
    const std::size_t before = shared_->technicians.add(PeerEntry{session, peer, alias, slot});

    if (before == 0) {
        // The viewer session's link would carry the technician's frames and replies.
        const bool viewing_too = shared_->viewer.viewing();
        if (viewing_too) give_up_direct_link(*shared_);
        merge_viewer_caps(*shared_);
        auto stream_shared = stream::new_shared(shared_->capability);
        stream::start(conn_, stream_shared, events_);
        shared_->stream.start(StreamHandle(stream_shared));  // an old stream is stopped
        shared_->held.clear();
        if (auto st = ws7::send_binary(*conn_, msgs::feature_bits_message()); !st) return st;
        if (!viewing_too) start_direct_link(link_, peer, json::get_string(m, "token"), false);
        post_event(events_, UiEvent::SessionStarted{session, peer, alias, nullptr, false});
        return {};
    }

    // Several technicians: the frames go to all of them, so over the relay,
    // also when a direct link to the first one is already up.
    give_up_direct_link(*shared_);
    shared_->stream.restart_for_new_viewer();
    if (auto st = ws7::send_binary(*conn_, msgs::feature_bits_message()); !st) return st;
    relay_chat(*conn_, *shared_, slot, "Palvero",
               fmt::format("O técnico {} entrou na sessão.", identity::display_name(peer, alias)));
    post_event(events_, UiEvent::TechnicianJoined{session, peer, alias});
    return {};
}

namespace {

// What a relay's "ended" does here, from what it names and what else runs.
enum class Ended {
    Ignore,              // it names no session of this computer while technicians stay
    TechnicianLeaves,    // one of several technicians: the others stay
    HostRoleEnds,        // the last technician, while this computer views another
    EndsEverything,      // one of this computer's sessions, and every other with it
    ResetsEverything,    // a session this computer does not know, while no technician stays
};

struct EndedFacts {
    bool technician = false;   // it names a technician of the host session
    bool others_stay = false;  // technicians stay after it
    bool own_viewer = false;   // it names this computer's own viewer session
    bool viewing = false;      // this computer views another
    // The technician's slot tells its state apart from the viewer session's.
    bool told_apart = false;
};

Ended ended_action(const EndedFacts& f) {
    if (f.others_stay) {
        if (f.technician) return Ended::TechnicianLeaves;
        // Host and viewer at once: the end of its own viewer session names no
        // technician, and ends everything, as the viewer's own End does.
        return f.own_viewer ? Ended::EndsEverything : Ended::Ignore;
    }
    if (f.technician) return f.viewing && f.told_apart ? Ended::HostRoleEnds : Ended::EndsEverything;
    return f.own_viewer ? Ended::EndsEverything : Ended::ResetsEverything;
}

}  // namespace

Status MessageLoop::on_ended(const JsonObject& m) {
    const std::string session = json::get_string(m, "session");
    const std::string reason = json::get_string(m, "reason");

    auto transition = shared_->transition();
    const Technicians::Left left = shared_->technicians.remove(session);
    const ViewerSessionSlot::Current own = shared_->viewer.current();
    const EndedFacts facts{
        .technician = left.entry.has_value(),
        .others_stay = !left.remaining.empty(),
        .own_viewer = own.viewer && !session.empty() && own.session == session,
        .viewing = own.viewer != nullptr,
        .told_apart = shared_->multi && left.entry && left.entry->slot,
    };
    switch (ended_action(facts)) {
        case Ended::Ignore:
            return {};
        case Ended::TechnicianLeaves:
            if (remove_viewer(*shared_, left.entry->slot)) post_event(events_, UiEvent::RemoteRecording{false});
            relay_chat(*conn_, *shared_, std::nullopt, "Palvero",
                       fmt::format("O técnico {} saiu da sessão.",
                                   identity::display_name(left.entry->peer, left.entry->peer_alias)));
            post_event(events_, UiEvent::TechnicianLeft{left.entry->session});
            return {};
        case Ended::HostRoleEnds: {
            // Only the host session ends; the viewer session goes on.
            const bool recording = remove_viewer(*shared_, left.entry->slot);
            end_host_role_unlocked(*shared_);
            if (recording) post_event(events_, UiEvent::RemoteRecording{false});
            post_event(events_, UiEvent::TechnicianLeft{left.entry->session});
            return {};
        }
        case Ended::EndsEverything:
            end_all_sessions_unlocked(*shared_, conn_.get(), session);
            post_event(events_, UiEvent::SessionEnded{reason});
            return {};
        case Ended::ResetsEverything:
            reset_session_unlocked(*shared_);
            post_event(events_, UiEvent::SessionEnded{reason});
            return {};
    }
    return {};
}

}  // namespace net
