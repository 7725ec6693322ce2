#pragma once
// One entry of a remote folder listing.
#include <cstdint>
#include <string>

struct FolderEntry {
    std::string name;
    std::uint64_t size = 0;
    bool is_dir = false;
    bool operator==(const FolderEntry&) const = default;
};
