/*
 * Builds a session worker's shared state, with default settings or a system clock when either is
 * null.
 */
#include "session_shared.h"

#include "identity.h"
#include "le.h"

namespace {
std::uint32_t first_transfer_id() {
    std::uint8_t b[4];
    identity::kernel_random(b);
    // Bit 31 is set, so the first transfer ID lies in 0x80000000..0xFFFFFFFF.
    return static_cast<std::uint32_t>(le::load(b, 4)) | 0x80000000u;
}
}  // namespace

SessionShared::SessionShared(SettingsRef s, Sender<InjectItem> inj, std::shared_ptr<Clock> c)
    : settings(s ? std::move(s) : make_shared_settings(Settings{})),
      clock(c ? std::move(c) : system_clock()),
      injector(std::move(inj)),
      transfer_ids(first_transfer_id()) {}
