#pragma once
// Replace a file in one step: write a temporary file in the same folder,
// flush it to disk, then rename it over the target. A crash or a full disk
// leaves either the old file or the new one, never half of one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace atomic_file {

// mode: permission bits of the new file (e.g. 0600 for secrets).
Status write(const std::filesystem::path& path, std::string_view contents, unsigned mode = 0644);

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_all(const std::filesystem::path& path);

}  // namespace atomic_file
