#pragma once
// Replace a file in one step: write a temporary file in the same folder,
// flush it to disk, then rename it over the target. A crash or a full disk
// leaves either the old file or the new one, never half of one.
//
// A data file that the program could not read whole is never written over:
// it is first moved aside to "{name}.bak", then "{name}.bak.2" and on, so
// that a file kept earlier is never overwritten either.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace atomic_file {

// mode: permission bits of the new file (e.g. 0600 for secrets).
Status write(const std::filesystem::path& path, std::string_view contents, unsigned mode = 0644);

// What a data file (identity.txt, settings.json, history.txt) may hold at
// most. Each holds a few KiB at the very most (fifty computers and their
// names); this is far more, and still read in a moment. It matches the
// connection log's bound, the largest file the data folder keeps.
inline constexpr std::size_t kMaxDataFileBytes = 512 * 1024;

// The whole of a regular file (or of one a symbolic link names) of at most
// max_bytes; nothing when it cannot be opened or read, is larger, or is
// anything else. A FIFO or a device is never opened for reading, so this
// never waits for a writer and never reads without end.
std::optional<std::string> read_all(const std::filesystem::path& path, std::size_t max_bytes = kMaxDataFileBytes);

// The name of the attempt'th copy kept of a file: "{file}.bak", then
// "{file}.bak.2" and on. Bounded: keep_aside gives up after kMaxKept.
inline constexpr int kMaxKept = 100;
std::filesystem::path kept_name(const std::filesystem::path& file, int attempt);

// Moves the file to its first free kept name and says which; the failure
// text names the file and why.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& file);
// Moves a kept file back where it was, when nothing took that place meanwhile.
bool put_back(const std::filesystem::path& kept, const std::filesystem::path& file);

// What is at a path that is about to be replaced: its text, or none when
// something is there that cannot be read. Asked only when something is there.
using WouldLose = std::function<bool(const std::optional<std::string>& old)>;

// As write, but a file there that `would_lose` says the new contents would
// lose something of is first kept aside; its kept name, when one was taken.
// Nothing is written when it cannot be kept, and a failed write puts it back.
Result<std::optional<std::filesystem::path>> replace_keeping(const std::filesystem::path& path,
                                                             std::string_view contents, unsigned mode,
                                                             const WouldLose& would_lose);

}  // namespace atomic_file
