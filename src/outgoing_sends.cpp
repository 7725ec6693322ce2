/*
 * Keeps the sending side of file transfers under one mutex per slot. CurrentSendSlot holds one
 * current send plus a bounded queue of the ones it replaced, so a late FileAbort can still name
 * its file. RelayDeliverySlot holds the one relay delivery not yet confirmed, chaining the earlier
 * transfer IDs sent to the same technician. That delivery ends on a full acknowledgement, an abort
 * or expiry. Public methods take the lock, and the _locked helpers expect it to be held already.
 */
#include "outgoing_sends.h"

#include <algorithm>

namespace {

using transfer::owned_by;

// A send with no transfer counts as unfinished here, whereas busy_locked treats it as not busy.
bool unfinished(const CurrentSend& send) { return !(send.transfer && transfer::is_finished(*send.transfer)); }

}  // namespace

std::shared_ptr<transfer::OutgoingTransfer> CurrentSendSlot::busy_locked() const {
    if (current_ && current_->transfer && !transfer::is_finished(*current_->transfer)) return current_->transfer;
    return nullptr;
}

// The old send is recorded before it is destroyed. At capacity the oldest entry goes first, so
// recent_ never exceeds kRecentSends.
void CurrentSendSlot::replace_locked(std::unique_ptr<CurrentSend> next) {
    std::unique_ptr<CurrentSend> old = std::exchange(current_, std::move(next));
    if (!old) return;
    if (recent_.size() >= kRecentSends) recent_.pop_front();
    recent_.push_back(RecentSend{old->transfer_id, old->file_name});
    old.reset();  // cancels an unfinished transfer
}

std::shared_ptr<transfer::OutgoingTransfer> CurrentSendSlot::busy() const {
    std::lock_guard lk(mu_);
    return busy_locked();
}

void CurrentSendSlot::replace(std::unique_ptr<CurrentSend> next) {
    std::lock_guard lk(mu_);
    replace_locked(std::move(next));
}

void CurrentSendSlot::drop_finished() {
    std::lock_guard lk(mu_);
    // Lets go of a current send that has finished or has no transfer. The replacement is recorded
    // in recent sends.
    if (current_ && !busy_locked()) replace_locked(nullptr);
}

void CurrentSendSlot::drop_unfinished_to(const std::vector<ViewerSlot>& slots) {
    std::lock_guard lk(mu_);
    if (current_ && std::find(slots.begin(), slots.end(), current_->slot) != slots.end() && unfinished(*current_))
        replace_locked(nullptr);
}

std::unique_ptr<CurrentSend> CurrentSendSlot::take() {
    std::lock_guard lk(mu_);
    return std::exchange(current_, nullptr);
}

void CurrentSendSlot::acknowledged(std::uint32_t id, ViewerSlot from, std::uint64_t offset) {
    std::lock_guard lk(mu_);
    if (current_ && current_->transfer && current_->transfer_id == id && owned_by(current_->slot, from))
        transfer::record_ack(*current_->transfer, offset);
}

std::optional<std::string> CurrentSendSlot::aborted(std::optional<std::uint32_t> id, ViewerSlot from) {
    std::lock_guard lk(mu_);
    // With no id, any current send of that sender matches. Its name comes back even when it had
    // finished, but only an unfinished one is cancelled.
    if (current_ && (!id || current_->transfer_id == *id) && owned_by(current_->slot, from)) {
        std::string name = current_->file_name;
        if (current_->transfer && !transfer::is_finished(*current_->transfer)) replace_locked(nullptr);
        return name;
    }
    // Recent sends are searched only by ID, so an abort without one matches nothing there.
    if (!id) return std::nullopt;
    for (const auto& r : recent_)
        if (r.transfer_id == *id) return r.file_name;
    return std::nullopt;
}

std::optional<CurrentSendSlot::View> CurrentSendSlot::current() const {
    std::lock_guard lk(mu_);
    if (!current_) return std::nullopt;
    return View{current_->file_name, current_->transfer, current_->transfer_id, current_->slot};
}

std::vector<RecentSend> CurrentSendSlot::recent() const {
    std::lock_guard lk(mu_);
    return {recent_.begin(), recent_.end()};
}

void RelayDeliverySlot::sent_on_relay(RelayDelivery next) {
    std::lock_guard lk(mu_);
    // For example, with a delivery of id 7 held for slot 2, a new one of id 8 for slot 2 gets 7
    // appended to its earlier IDs and keeps its last_word. A delivery for another slot simply
    // replaces it.
    if (auto& held = delivery_; held && held->slot == next.slot) {
        // The files before this one on the relay may still be arriving.
        next.earlier = std::move(held->earlier);
        next.earlier.push_back(held->transfer_id);
        if (next.earlier.size() > transfer::kRecentSends) next.earlier.erase(next.earlier.begin());
        next.last_word = held->last_word;
    }
    delivery_ = std::move(next);
}

void RelayDeliverySlot::expire(Clock::time_point now) {
    std::lock_guard lk(mu_);
    if (!delivery_) return;
    const auto since = unconfirmed_since(*delivery_);
    // When unconfirmed_since gives no time, the delivery stays.
    if (since && now - *since >= delivery_->unconfirmed_for) delivery_.reset();
}

void RelayDeliverySlot::answered(ViewerSlot from, std::optional<std::uint32_t> id,
                                 std::optional<std::uint64_t> offset, Clock::time_point now) {
    std::lock_guard lk(mu_);
    auto& d = delivery_;
    if (!d || !owned_by(d->slot, from)) return;
    // An answer about an earlier file refreshes last_word; any other unknown ID is ignored.
    if (id && d->transfer_id != *id) {
        if (std::find(d->earlier.begin(), d->earlier.end(), *id) != d->earlier.end()) d->last_word = now;
        return;
    }
    // With a size of 1000, offset 400 refreshes last_word, while offset 1000 or no offset (an
    // abort) ends the delivery.
    if (offset && *offset < d->transfer->size) {
        d->last_word = now;
        return;
    }
    d.reset();
}

void RelayDeliverySlot::clear() {
    std::lock_guard lk(mu_);
    delivery_.reset();
}

std::optional<RelayDelivery> RelayDeliverySlot::current() const {
    std::lock_guard lk(mu_);
    return delivery_;
}
