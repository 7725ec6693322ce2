// Peer messages addressed to one technician, and the host's chat relay.
#include <vector>

#include "msgs.h"
#include "net.h"

namespace net {

Status send_to_slot(ws7::WsConnection& conn, ViewerSlot slot, ByteView message) {
    if (!slot || ws7::direct_link_up(conn)) return ws7::send_binary(conn, message);
    Bytes wrapped;
    wrapped.reserve(message.size() + 2);
    wrapped.push_back(msgs::kToSlot);
    wrapped.push_back(*slot);
    wrapped.insert(wrapped.end(), message.begin(), message.end());
    return ws7::send_binary(conn, wrapped);
}

void relay_chat(ws7::WsConnection& conn, SessionShared& s, ViewerSlot sender, std::string_view name,
                std::string_view text) {
    std::vector<ViewerSlot> targets;
    {
        std::lock_guard lk(s.list_mu);
        for (const auto& e : s.sessions)
            if (e.slot != sender) targets.push_back(e.slot);
    }
    if (targets.empty()) return;
    const Bytes line = msgs::named_chat_message(name, text);
    for (const auto& slot : targets) (void)send_to_slot(conn, slot, line);
}

Status handle_peer_message(const std::shared_ptr<ws7::WsConnection>& conn, const std::shared_ptr<SessionShared>& s,
                           ByteView message, const EventSender& events) {
    // Will strip the slot envelope and act on the message by its kind; until
    // then peer messages are dropped.
    (void)conn;
    (void)s;
    (void)message;
    (void)events;
    return {};
}

}  // namespace net
