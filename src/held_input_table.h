#pragma once
// What each technician holds down on this computer (keys and buttons), so
// that whatever a technician leaves held comes up when it goes; and the
// queue into the injector that acts on the input.
#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include "bytes.h"
#include "channel.h"
#include "inject.h"
#include "input.h"
#include "lock_order.h"
#include "viewer_slot.h"

class HeldInputTable {
public:
    // One input message the technician sent, as the injector will act on it.
    void track(ViewerSlot slot, ByteView message);
    void clear();
    // The messages that let go of what the technician holds; it holds nothing after.
    std::vector<Bytes> release(ViewerSlot slot);
    // The same for every technician at once.
    std::vector<Bytes> release_all();
    // How much each technician holds now.
    std::map<ViewerSlot, std::size_t> counts() const;

private:
    mutable OrderedMutex mu_{LockRank::HeldInput};
    std::map<ViewerSlot, HeldInputSet> held_;
};

class InjectorQueue {
public:
    explicit InjectorQueue(Sender<InjectItem> items) : items_(std::move(items)) {}

    void send(InjectItem item) {
        std::lock_guard lk(mu_);
        (void)items_.send(std::move(item));
    }
    void send_all(std::vector<Bytes> messages) {
        std::lock_guard lk(mu_);
        for (auto& m : messages) (void)items_.send(InjectItem{std::move(m), std::nullopt});
    }
    // The injector ends once it has taken what is queued.
    void close() {
        std::lock_guard lk(mu_);
        items_.reset();
    }

private:
    OrderedMutex mu_{LockRank::Injector};
    Sender<InjectItem> items_;
};
