#pragma once
// The relay connection of the moment: set once registered, cleared when it ends.
#include <memory>
#include <mutex>
#include <utility>

#include "lock_order.h"

namespace ws7 {
struct WsConnection;
}

class ConnectionSlot {
public:
    // The current connection, or null.
    std::shared_ptr<ws7::WsConnection> get() const {
        std::lock_guard lk(mu_);
        return conn_;
    }
    void set(std::shared_ptr<ws7::WsConnection> conn) {
        std::shared_ptr<ws7::WsConnection> old;
        {
            std::lock_guard lk(mu_);
            old = std::exchange(conn_, std::move(conn));
        }
        // The last reference to a connection lets its writer go: not under the lock.
    }
    void clear() { set(nullptr); }

private:
    mutable OrderedMutex mu_{LockRank::RelayConnectionSlot};
    std::shared_ptr<ws7::WsConnection> conn_;
};
