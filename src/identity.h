#pragma once
// This computer's identity on the relay, the access password read out to a
// technician, and how IDs are shown to people.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"

struct Identity {
    std::string id;      // 9 decimal digits, the first not "0"
    std::string secret;  // 32 hex digits (lowercase when we make it)
    std::optional<std::filesystem::path> path;  // identity.txt it came from and is saved to
};

namespace identity {

// Fills the buffer from a random source.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// The kernel's random source; stops the program if it fails.
void kernel_random(std::span<std::uint8_t> out);

inline constexpr std::string_view kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::size_t kPasswordLength = 6;

// n mod 900,000,000 + 100,000,000 in decimal.
std::string id_from_number(std::uint64_t n);

Identity new_identity(const RandomSource& random);
Identity new_identity();  // kernel randomness, no path

std::string new_password(const RandomSource& random);
std::string new_password();

// "123 456 789" for a 9-byte ASCII text; any other text unchanged.
std::string format_id(std::string_view id);

// "{nickname} ({formatted ID})", or the formatted ID when the nickname is blank.
std::string display_name(std::string_view id, std::string_view nickname);

// Writes "{id}\n{secret}\n" to the identity's path (mode 0600, atomically),
// creating its folder (0700) when missing.
Status save(const Identity& ident);

// The ID and secret of an identity.txt's text, when both pass their rules.
std::optional<std::pair<std::string, std::string>> parse_file(std::string_view text);

// Reads the identity at path; anything unusable (no path, missing, unreadable,
// not UTF-8, a bad value) is replaced by a new identity saved there at once.
Identity load_identity(const std::optional<std::filesystem::path>& path, const RandomSource& random);
Identity load_identity(const std::optional<std::filesystem::path>& path);
Identity load_identity();  // at paths::identity_file()

}  // namespace identity
