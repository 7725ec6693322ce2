// The host's answer to a technician's request for administrator rights: this
// system cannot grant them, so it asks its user for the permissions instead
// and declines.
#include "net.h"
#include "peer_message.h"
#include "session_shared.h"

namespace net {

std::atomic<bool> ELEVATION_ASKED{false};

void elevation_request_thread(EventSender events, std::shared_ptr<SessionShared> s, std::uint64_t generation,
                              ViewerSlot asker) {
    post_event(events, UiEvent::Notice{"O técnico pediu acesso de administrador. Confirme o aviso do Windows (UAC)."});
    ELEVATION_ASKED = true;
    s->elevation_asked = 0;
    if (s->generation.load() != generation) return;  // that session is over: nobody to answer
    post_event(events, UiEvent::Notice{"A elevação a administrador foi cancelada ou falhou."});
    const Bytes declined{msgs::kind_byte(PeerMessageKind::ElevationResult), msgs::ElevationResult::kDeclined};
    if (const auto conn = s->connection.get()) (void)send_to_slot(*conn, asker, declined);
}

}  // namespace net
