#pragma once
// The path of one run of peer messages that must arrive in order (a file, a
// batch of files): chosen when the run starts and kept to its end, so that
// the run's messages never pass each other on two paths.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "p2p.h"

namespace ws7 {

// Counts one run among the connection's relay runs while it lives.
struct RelayRun {
    explicit RelayRun(std::shared_ptr<std::atomic<std::uint32_t>> n) : runs(std::move(n)) { runs->fetch_add(1); }
    ~RelayRun() { runs->fetch_sub(1); }
    RelayRun(const RelayRun&) = delete;
    RelayRun& operator=(const RelayRun&) = delete;
    std::shared_ptr<std::atomic<std::uint32_t>> runs;
};

struct Lane {
    bool direct = false;                  // false: the relay
    std::weak_ptr<p2p::DirectLink> link;  // the link it started on
    std::shared_ptr<RelayRun> relay_run;  // on the relay: held until the run ends
};

}  // namespace ws7
