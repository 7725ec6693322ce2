#pragma once
// Replace a file in one step: write a temporary file in the same folder,
// flush it to disk, then rename it over the target. A crash or a full disk
// leaves either the old file or the new one, never half of one.
//
// A data file that the program could not read whole is never written over:
// it is first moved aside to "{name}.bak", then "{name}.bak.2" and on, so
// that a file kept earlier is never overwritten either.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace atomic_file {

// mode: permission bits of the new file (e.g. 0600 for secrets).
Status write(const std::filesystem::path& path, std::string_view contents, unsigned mode = 0644);

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_all(const std::filesystem::path& path);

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
