#pragma once
// The direct TCP link to the peer. For now only the handle that the relay
// connection's send path uses; the link itself lives beside it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "bytes.h"
#include "channel.h"
#include "lock_order.h"

namespace p2p {

struct DirectLink {
    std::atomic<bool> closed{false};
    std::atomic<std::uint64_t> queued_bytes{0};  // framed bytes handed to the writer, not yet written
    // The session's traffic has moved onto this link; set once, when the
    // relay held none of it any more, so nothing sent later overtakes it.
    std::atomic<bool> carrying{false};
    OrderedMutex sender_mu{LockRank::LinkSender};                  // keeps frames into one link in call order
    Sender<Bytes> frames;                        // to the link's writer thread
};

}  // namespace p2p
