/*
 * Keeps, per technician slot and under one lock, what input::track_held records as held, and turns
 * it into releasing messages when that technician or everyone goes. A slot that was released is
 * erased, so a second release gives nothing.
 */
#include "held_input_table.h"

void HeldInputTable::track(ViewerSlot slot, ByteView message) {
    std::lock_guard lk(mu_);
    input::track_held(held_[slot], message);
}

void HeldInputTable::clear() {
    std::lock_guard lk(mu_);
    held_.clear();
}

std::vector<Bytes> HeldInputTable::release(ViewerSlot slot) {
    std::lock_guard lk(mu_);
    auto it = held_.find(slot);
    if (it == held_.end()) return {};
    std::vector<Bytes> releases = input::release_all_held(it->second);
    held_.erase(it);
    return releases;
}

std::vector<Bytes> HeldInputTable::release_all() {
    // The map is swapped out under the lock and released after it, so the lock is not held while
    // every slot's messages are built.
    std::map<ViewerSlot, HeldInputSet> held;
    {
        std::lock_guard lk(mu_);
        held.swap(held_);
    }
    std::vector<Bytes> releases;
    for (auto& [slot, set] : held)
        for (auto& m : input::release_all_held(set)) releases.push_back(std::move(m));
    return releases;
}

std::map<ViewerSlot, std::size_t> HeldInputTable::counts() const {
    std::lock_guard lk(mu_);
    std::map<ViewerSlot, std::size_t> out;
    for (const auto& [slot, set] : held_)
        if (!set.empty()) out[slot] = set.size();
    return out;
}
