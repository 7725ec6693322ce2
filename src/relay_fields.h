#pragma once
// How long the relay's fields that name computers, sessions and people may
// be, and which of them must be an access ID. A message with a field that
// breaks its rule answers nothing this computer did and is ignored whole, so
// nothing of it is kept or shown.
#include <cstddef>
#include <optional>
#include <string_view>

#include "json.h"

namespace net {

inline constexpr std::size_t kIdBytes = 9;        // an access ID: nine digits
inline constexpr std::size_t kSessionBytes = 64;  // a relay session identifier
// A nickname; also what a "connect" names, an ID or a nickname.
inline constexpr std::size_t kNameBytes = 64;
// A "presence" answer's IDs joined by commas: those of one query at most.
inline constexpr std::size_t kPresenceIds = 50;
inline constexpr std::size_t kPresenceBytes = kPresenceIds * (kNameBytes + 1);

// Nine ASCII digits.
bool is_id(std::string_view text);

struct BadField {
    std::string_view key;
    std::size_t bytes = 0;
    std::size_t limit = 0;
    bool not_an_id = false;  // else it is longer than the limit
};

// The first field of a relay message of this type that breaks its rule: one
// longer than it can be, or one that names a computer by its ID and is no ID
// (a zero-width space or a direction control fits in nine bytes too); none
// when every field keeps to its rule (or the type has no such fields).
std::optional<BadField> bad_field(std::string_view type, const JsonObject& m);

}  // namespace net
