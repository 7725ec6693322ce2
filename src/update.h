#pragma once
// Version texts and the update announcement of the relay.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"

namespace update {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::uint64_t build = 0;
    auto operator<=>(const Version&) const = default;
};

// This program: 0.17.6, build 93.
inline constexpr Version kThisVersion{0, 17, 6, 93};

// The first four runs of ASCII digits; a run too large gives the largest
// value; missing numbers are 0.
Version parse_version(std::string_view text);

// Newer than this program; an empty (or blank) text is not.
bool is_newer_version(std::string_view text);

// The "latest" string of a reply, or an empty text.
std::string latest_version(const JsonObject& reply);

// From "name=digest;name=digest": the lowercase digest of the program's
// package, when its entry holds exactly 64 hexadecimal digits.
std::optional<std::string> parse_update_digest(std::string_view text);

}  // namespace update
