#pragma once
// This computer's sending side of file transfers, as the session holds it:
// the send under way (one at a time), the sends it replaced, and the files
// sent over the relay that the receiver has not yet confirmed.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "lock_order.h"
#include "transfer.h"
#include "viewer_slot.h"

class CurrentSendSlot {
public:
    static constexpr std::size_t kRecentSends = transfer::kRecentSends;

    // One step under the lock: when no send is under way, `start` runs, and
    // the send it returns (if any) becomes the current one. When a send is
    // under way, `start` does not run and that send comes back, for the
    // caller to wait on.
    template <class Start>
    std::shared_ptr<transfer::OutgoingTransfer> unless_busy(Start&& start) {
        std::lock_guard lk(mu_);
        if (auto busy = busy_locked()) return busy;
        if (std::unique_ptr<CurrentSend> next = start()) replace_locked(std::move(next));
        return nullptr;
    }
    // The send under way; null when none is or it has finished.
    std::shared_ptr<transfer::OutgoingTransfer> busy() const;
    // The send becomes the current one; the one it replaces is remembered
    // among the recent sends, then cancelled.
    void replace(std::unique_ptr<CurrentSend> next);
    // A finished current send is let go, as the end of a batch does.
    void drop_finished();
    // An unfinished send to one of these technicians is let go (cancelled).
    void drop_unfinished_to(const std::vector<ViewerSlot>& slots);
    // The session ends: the send leaves without being remembered.
    std::unique_ptr<CurrentSend> take();

    // FileAck from the sender's peer for the current send.
    void acknowledged(std::uint32_t id, ViewerSlot from, std::uint64_t offset);
    // FileAbort (without an ID: of whatever is current): the name of the send
    // it ends, the current one (let go unless finished) or a recent one.
    std::optional<std::string> aborted(std::optional<std::uint32_t> id, ViewerSlot from);

    struct View {
        std::string file_name;
        std::shared_ptr<transfer::OutgoingTransfer> transfer;
        std::uint32_t transfer_id = 0;
        ViewerSlot slot;
    };
    std::optional<View> current() const;
    std::vector<RecentSend> recent() const;

private:
    std::shared_ptr<transfer::OutgoingTransfer> busy_locked() const;
    void replace_locked(std::unique_ptr<CurrentSend> next);

    mutable OrderedMutex mu_{LockRank::OutgoingSends};
    std::unique_ptr<CurrentSend> current_;
    std::deque<RecentSend> recent_;  // at most kRecentSends, oldest first
};

class RelayDeliverySlot {
public:
    // A file goes out over the relay. While the delivery before it, to the
    // same technician, is unconfirmed, its files stay among the earlier ones.
    void sent_on_relay(RelayDelivery next);
    // A delivery that went without a word of its receiver for its bound is
    // taken as gone: it no longer keeps a new transfer off the link.
    void expire(Clock::time_point now);
    // The receiver's answer about a file (an ID of none: whatever is
    // current): an acknowledgement short of the end, or about an earlier
    // file, shows the relay still delivering; a whole file's or an abort
    // ends the delivery. An offset of none is an abort.
    void answered(ViewerSlot from, std::optional<std::uint32_t> id, std::optional<std::uint64_t> offset,
                  Clock::time_point now);
    void clear();
    std::optional<RelayDelivery> current() const;

private:
    mutable OrderedMutex mu_{LockRank::RelayDelivery};
    std::optional<RelayDelivery> delivery_;
};
