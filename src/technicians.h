#pragma once
// The technicians of this computer's host session, one relay session each,
// and what each told this host of itself (its viewer's capabilities, its
// feature bits, whether it records). Several technicians see one stream,
// so the stream follows what they all share.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lock_order.h"
#include "viewer_slot.h"

// One relay session of this computer: one per technician of a host session.
struct PeerEntry {
    std::string session;     // the relay's session identifier
    std::string peer;        // the technician's ID
    std::string peer_alias;  // may be empty
    ViewerSlot slot;
    bool operator==(const PeerEntry&) const = default;
};

class Technicians {
public:
    // The technician joins; how many were there before.
    std::size_t add(PeerEntry entry);
    // The technician of this session leaves, when it is one; the sessions of
    // those who stay.
    struct Left {
        std::optional<PeerEntry> entry;
        std::vector<std::string> remaining;
    };
    Left remove(const std::string& session);
    // All leave; their slots.
    std::vector<ViewerSlot> clear();

    // Technicians are connected to this computer.
    bool any() const;
    std::size_t size() const;
    std::vector<PeerEntry> list() const;
    bool knows(ViewerSlot slot) const;
    std::optional<std::string> session_of(ViewerSlot slot) const;
    std::vector<std::string> sessions_other_than(const std::string& session) const;
    std::vector<ViewerSlot> slots_other_than(ViewerSlot sender) const;
    // The first technician's slot (none also when there is none).
    ViewerSlot first() const;
    // The technician's formatted ID while two or more share the session.
    std::optional<std::string> label_among_several(ViewerSlot slot) const;

private:
    mutable OrderedMutex mu_{LockRank::Technicians};
    std::vector<PeerEntry> sessions_;  // in joining order
};

namespace net {
// The technician's formatted ID for the slot: the first entry with that slot
// number, or for an absent slot the first entry without one.
std::optional<std::string> sender_label(const std::vector<PeerEntry>& sessions, ViewerSlot slot);
}  // namespace net

class TechnicianWishes {
public:
    void set_caps(ViewerSlot slot, std::uint8_t caps);
    // The ViewerCaps bits every technician's viewer has; none while no
    // technician's are known.
    std::optional<std::uint8_t> common_caps() const;
    void set_features(ViewerSlot slot, std::uint32_t bits);
    // Whether some technician records now.
    bool set_recording(ViewerSlot slot, bool recording);
    // The technician left: true when it was the last one recording.
    bool forget(ViewerSlot slot);
    void clear();

    std::map<ViewerSlot, std::uint8_t> caps() const;
    std::map<ViewerSlot, std::uint32_t> features() const;
    std::set<ViewerSlot> recording() const;

private:
    mutable OrderedMutex mu_{LockRank::TechnicianWishes};
    std::map<ViewerSlot, std::uint8_t> caps_;
    std::map<ViewerSlot, std::uint32_t> features_;
    std::set<ViewerSlot> recording_;
};
