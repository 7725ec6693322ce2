/*
 * Keeps two lock-guarded records of a host session's technicians: Technicians holds their
 * PeerEntry rows in joining order, and TechnicianWishes holds each slot's capability bits, its
 * feature bits and the set of slots that record. Every query copies its answer out under the lock,
 * so callers never hold references into the containers. Removing a technician from one record
 * leaves the other untouched, so callers forget the slot in TechnicianWishes themselves, and
 * forget's result says whether the last recorder left.
 */
#include "technicians.h"

#include <utility>

#include "identity.h"
#include "peer_message.h"

std::size_t Technicians::add(PeerEntry entry) {
    std::lock_guard lk(mu_);
    const std::size_t before = sessions_.size();
    sessions_.push_back(std::move(entry));
    // The count before the push, so 0 means this is the first technician.
    return before;
}

Technicians::Left Technicians::remove(const std::string& session) {
    std::lock_guard lk(mu_);
    Left left;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
        if (it->session == session) {
            left.entry = std::move(*it);
            sessions_.erase(it);
            break;
        }
    for (const auto& e : sessions_) left.remaining.push_back(e.session);
    return left;
}

std::vector<ViewerSlot> Technicians::clear() {
    std::lock_guard lk(mu_);
    std::vector<ViewerSlot> slots;
    for (const auto& e : sessions_) slots.push_back(e.slot);
    sessions_.clear();
    return slots;
}

bool Technicians::any() const {
    std::lock_guard lk(mu_);
    return !sessions_.empty();
}

std::size_t Technicians::size() const {
    std::lock_guard lk(mu_);
    return sessions_.size();
}

std::vector<PeerEntry> Technicians::list() const {
    std::lock_guard lk(mu_);
    return sessions_;
}

bool Technicians::knows(ViewerSlot slot) const {
    std::lock_guard lk(mu_);
    for (const auto& e : sessions_)
        if (e.slot == slot) return true;
    return false;
}

std::optional<std::string> Technicians::session_of(ViewerSlot slot) const {
    // An absent slot matches nothing here and returns without taking the lock.
    if (!slot) return std::nullopt;
    std::lock_guard lk(mu_);
    for (const auto& e : sessions_)
        if (e.slot == slot) return e.session;
    return std::nullopt;
}

std::vector<std::string> Technicians::sessions_other_than(const std::string& session) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : sessions_)
        if (e.session != session) out.push_back(e.session);
    return out;
}

std::vector<ViewerSlot> Technicians::slots_other_than(ViewerSlot sender) const {
    std::lock_guard lk(mu_);
    std::vector<ViewerSlot> out;
    for (const auto& e : sessions_)
        if (e.slot != sender) out.push_back(e.slot);
    return out;
}

ViewerSlot Technicians::first() const {
    std::lock_guard lk(mu_);
    return sessions_.empty() ? ViewerSlot{} : sessions_.front().slot;
}

std::optional<std::string> Technicians::label_among_several(ViewerSlot slot) const {
    std::lock_guard lk(mu_);
    // A lone technician gets no label; with two or more, the first entry holding this slot names
    // it.
    if (sessions_.size() < 2) return std::nullopt;
    return net::sender_label(sessions_, slot);
}

std::optional<std::string> net::sender_label(const std::vector<PeerEntry>& sessions, ViewerSlot slot) {
    for (const auto& e : sessions)
        if (e.slot == slot) return identity::format_id(e.peer);
    return std::nullopt;
}

void TechnicianWishes::set_caps(ViewerSlot slot, std::uint8_t caps) {
    std::lock_guard lk(mu_);
    caps_[slot] = caps;
}

std::optional<std::uint8_t> TechnicianWishes::common_caps() const {
    std::lock_guard lk(mu_);
    if (caps_.empty()) return std::nullopt;
    // Starts from every bit and ANDs each viewer's bits in, so caps 0b011 and 0b110 leave at most
    // 0b010.
    std::uint8_t all = msgs::ViewerCaps::kAll;
    for (const auto& [slot, caps] : caps_) all &= caps;
    return all;
}

void TechnicianWishes::set_features(ViewerSlot slot, std::uint32_t bits) {
    std::lock_guard lk(mu_);
    features_[slot] = bits;
}

bool TechnicianWishes::set_recording(ViewerSlot slot, bool recording) {
    std::lock_guard lk(mu_);
    if (recording)
        recording_.insert(slot);
    else
        recording_.erase(slot);
    // True while any slot still records, so the caller learns whether recording goes on.
    return !recording_.empty();
}

bool TechnicianWishes::forget(ViewerSlot slot) {
    std::lock_guard lk(mu_);
    caps_.erase(slot);
    features_.erase(slot);
    // True only when this slot was recording and was the last one; a slot that never recorded
    // gives false even when no recorder is left.
    return recording_.erase(slot) > 0 && recording_.empty();
}

void TechnicianWishes::clear() {
    std::lock_guard lk(mu_);
    caps_.clear();
    features_.clear();
    recording_.clear();
}

std::map<ViewerSlot, std::uint8_t> TechnicianWishes::caps() const {
    std::lock_guard lk(mu_);
    return caps_;
}

std::map<ViewerSlot, std::uint32_t> TechnicianWishes::features() const {
    std::lock_guard lk(mu_);
    return features_;
}

std::set<ViewerSlot> TechnicianWishes::recording() const {
    std::lock_guard lk(mu_);
    return recording_;
}
