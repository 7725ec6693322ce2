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

// A name from outside (a technician's nickname, a name a peer gives, what the
// relay says was asked for) as it is shown: its visible characters only
// (utf8::printable), trimmed, with its direction kept to itself.
std::string shown_name(std::string_view name);

// "{nickname} ({formatted ID})" with the nickname as shown_name gives it, or
// the formatted ID when nothing of the nickname is left.
std::string display_name(std::string_view id, std::string_view nickname);

// Writes "{id}\n{secret}\n" to the identity's path (mode 0600, atomically),
// creating its folder (0700) when missing.
Status save(const Identity& ident);

// The ID and secret of an identity.txt's text (a leading byte-order mark is
// read past), when both pass their rules.
std::optional<std::pair<std::string, std::string>> parse_file(std::string_view text);

// How the identity of this start came about, so that the user can be told
// when the ID their technicians know is gone or will not last.
enum class Origin : std::uint8_t {
    read,      // the file's own
    created,   // there was no file yet: a new one, saved
    replaced,  // the file could not be read: it was kept aside, a new one saved
    unsaved,   // a new one that could not be saved: it lasts for this run only
};

struct Loaded {
    Identity identity;
    Origin origin = Origin::read;
    std::optional<std::filesystem::path> kept_as;  // where an unreadable file went (replaced)
};

// Reads the identity at path. Anything unusable (no path, missing,
// unreadable, not a regular file, larger than a data file can be, not UTF-8,
// a bad value) is replaced by a new identity saved
// there at once; a file that was there is first moved aside
// (atomic_file::keep_aside: "identity.txt.bak", then ".bak.2" and on).
// When it cannot be moved, or the new identity cannot be saved, it stays
// where it was and the new identity lasts for this run only.
Loaded load(const std::optional<std::filesystem::path>& path, const RandomSource& random);
Loaded load();  // at paths::identity_file()

// The identity of load, for callers that need not know how it came about.
Identity load_identity(const std::optional<std::filesystem::path>& path, const RandomSource& random);
Identity load_identity(const std::optional<std::filesystem::path>& path);
Identity load_identity();  // at paths::identity_file()

}  // namespace identity
