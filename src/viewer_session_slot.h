#pragma once
// This computer's own viewer session, when it views another: the record the
// viewer window shares with the engine, and the relay's session for it.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "lock_order.h"

struct ViewerShared;

class ViewerSessionSlot {
public:
    struct Current {
        std::shared_ptr<ViewerShared> viewer;  // null: no viewer session
        std::string session;
    };

    // The new session takes the slot; the replaced record comes back, to be
    // let go outside the lock.
    std::shared_ptr<ViewerShared> start(std::shared_ptr<ViewerShared> viewer, std::string session) {
        std::lock_guard lk(mu_);
        session_ = std::move(session);
        return std::exchange(viewer_, std::move(viewer));
    }
    // The session ends: its record comes back.
    std::shared_ptr<ViewerShared> take() {
        std::lock_guard lk(mu_);
        session_.clear();
        return std::exchange(viewer_, nullptr);
    }
    std::shared_ptr<ViewerShared> get() const {
        std::lock_guard lk(mu_);
        return viewer_;
    }
    Current current() const {
        std::lock_guard lk(mu_);
        return {viewer_, session_};
    }
    // This computer views another.
    bool viewing() const { return get() != nullptr; }

private:
    mutable OrderedMutex mu_{LockRank::ViewerSessionSlot};
    std::shared_ptr<ViewerShared> viewer_;
    std::string session_;
};
