#pragma once
// The program's own data folder, which holds the relay secret and the
// unattended-access password: a technician browses this computer's files but
// may neither list nor take anything from there. The folder is known by its
// device and inode, so that every spelling of a path, a link to the folder or
// to a file in it, "..", a mount of it elsewhere, leads to the same answer.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace transfer {

// What the person at the host reads when a technician's request met the folder.
inline constexpr const char* kDataFolderRefused = "O técnico pediu a pasta de dados do Palvero Remote e foi recusado.";

// The error a refused request gets: what a folder or file this user may not
// read gives.
std::string withheld_error();

class WithheldFolder {
public:
    WithheldFolder() = default;  // withholds nothing
    // The folder as it is on disk now; nothing when it does not exist.
    explicit WithheldFolder(const std::filesystem::path& folder);
    // The data folder of paths::data_dir().
    static WithheldFolder data_folder();

    bool empty() const { return !id_; }
    // The status is the folder's own.
    bool is(const struct stat& st) const;
    // The path, with its links followed, is the folder or lies somewhere in
    // it, also where its last parts do not exist.
    bool holds(const std::filesystem::path& p) const;
    // The file or folder open at the descriptor lies in the folder, wherever
    // the path that opened it led.
    bool holds_open(int fd) const;

private:
    bool is_or_in(std::filesystem::path p) const;

    struct Id {
        dev_t dev;
        ino_t ino;
    };
    std::optional<Id> id_;
};

}  // namespace transfer
