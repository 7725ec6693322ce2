/*
 * Turns UI events into one-line descriptions whose fixed prefixes tests match with expect() and
 * none(). drain() takes whatever events are already waiting, and the vector overload of describe()
 * maps each of them to its text.
 */
#include "engine_support.h"

#include <utility>

#include <fmt/format.h>

namespace testing_support {

// try_recv does not wait, so only events that are already waiting are returned.
std::vector<UiEvent> drain(EventReceiver& events) {
    std::vector<UiEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
}

std::string describe(const UiEvent& e) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, UiEvent::ServerStatus>)
                return fmt::format("ServerStatus({}): {}", std::to_underlying(x.state), x.text);
            else if constexpr (std::is_same_v<T, UiEvent::Registered>)
                return "Registered: " + x.id;
            else if constexpr (std::is_same_v<T, UiEvent::IncomingRequest>)
                return fmt::format("IncomingRequest: {} from {}", x.session, x.from);
            else if constexpr (std::is_same_v<T, UiEvent::IncomingCancelled>)
                return "IncomingCancelled: " + x.session;
            else if constexpr (std::is_same_v<T, UiEvent::ConnectPending>)
                return "ConnectPending: " + x.session;
            else if constexpr (std::is_same_v<T, UiEvent::ConnectRefused>)
                return fmt::format("ConnectRefused: {} {}", x.target, x.reason);
            else if constexpr (std::is_same_v<T, UiEvent::SessionStarted>)
                return fmt::format("SessionStarted: {} {} '{}' {}", x.session, x.peer_id, x.peer_alias,
                                   x.as_viewer ? "viewer" : "host");
            else if constexpr (std::is_same_v<T, UiEvent::SessionEnded>)
                return x.connection_lost ? std::string("SessionEnded (connection lost)") : "SessionEnded: " + x.reason;
            else if constexpr (std::is_same_v<T, UiEvent::UpdateAvailable>)
                return fmt::format("UpdateAvailable: '{}' '{}' '{}'", x.latest, x.sha256, x.url);
            else if constexpr (std::is_same_v<T, UiEvent::Notice>)
                return "Notice: " + x.text;
            else if constexpr (std::is_same_v<T, UiEvent::RemoteRecording>)
                return fmt::format("RemoteRecording: {}", x.recording);
            else if constexpr (std::is_same_v<T, UiEvent::TechnicianJoined>)
                return fmt::format("TechnicianJoined: {} {} '{}'", x.session, x.peer_id, x.peer_alias);
            else if constexpr (std::is_same_v<T, UiEvent::TechnicianLeft>)
                return "TechnicianLeft: " + x.session;
            else if constexpr (std::is_same_v<T, UiEvent::PresenceOnline>) {
                // Example: IDs a and b give "PresenceOnline: [a] [b]"; an empty list gives
                // "PresenceOnline:".
                std::string s = "PresenceOnline:";
                for (const auto& id : x.ids) s += " [" + id + "]";
                return s;
            } else if constexpr (std::is_same_v<T, UiEvent::Transfer>) {
                // Only a failed transfer is described in detail; every other transfer event reads
                // just "Transfer".
                if (const auto* f = std::get_if<TransferEvent::Failed>(&x.event.v))
                    return fmt::format("TransferFailed: '{}' {}", f->name, f->error);
                return "Transfer";
            } else
                return "Other";
        },
        e.v);
}

std::vector<std::string> describe(const std::vector<UiEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
}

}  // namespace testing_support
