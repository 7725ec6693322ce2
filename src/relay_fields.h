#pragma once
// How long the relay's fields that name computers, sessions and people may
// be. A message with a longer one answers nothing this computer did and is
// ignored whole, so nothing of it is kept or shown.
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

struct OversizedField {
    std::string_view key;
    std::size_t bytes = 0;
    std::size_t limit = 0;
};

// The first field of a relay message of this type that is longer than it can
// be; none when every field fits (or the type has no such fields).
std::optional<OversizedField> oversized_field(std::string_view type, const JsonObject& m);

}  // namespace net
