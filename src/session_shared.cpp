#include "session_shared.h"

#include "identity.h"
#include "le.h"
#include "net/ws7.h"

namespace {
std::uint32_t first_transfer_id() {
    std::uint8_t b[4];
    identity::kernel_random(b);
    return static_cast<std::uint32_t>(le::load(b, 4)) | 0x80000000u;
}
}  // namespace

SessionShared::SessionShared(SettingsRef s, Sender<InjectItem> inj, std::shared_ptr<Clock> c)
    : settings(s ? std::move(s) : make_shared_settings(Settings{})),
      clock(c ? std::move(c) : system_clock()),
      injector(std::move(inj)),
      transfer_ids(first_transfer_id()) {
    ping.sent = clock->now();
}

SessionShared::~SessionShared() {
    // A link or set-up still stored would otherwise keep its socket and threads.
    p2p::close_state(link_state);
}

std::shared_ptr<ws7::WsConnection> current_connection(SessionShared& s) {
    std::lock_guard lk(s.conn_mu);
    return s.connection;
}

bool viewing(SessionShared& s) {
    std::lock_guard lk(s.viewer_mu);
    return s.viewer != nullptr;
}

bool hosting(SessionShared& s) {
    std::lock_guard lk(s.list_mu);
    return !s.sessions.empty();
}
