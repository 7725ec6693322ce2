#pragma once
// Where the program keeps its data and receives files, and the names of this
// computer and its user. Every data path is built from APPDATA, which the entry
// sets once at start.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "result.h"

namespace paths {

// APPDATA/"Palvero-Remote"; none when APPDATA is not set.
std::optional<std::filesystem::path> data_dir();
std::optional<std::filesystem::path> identity_file();
std::optional<std::filesystem::path> settings_file();
std::optional<std::filesystem::path> history_file();
std::optional<std::filesystem::path> connection_log_file();      // conexao.txt
std::optional<std::filesystem::path> connection_log_old_file();  // conexao.old.txt

// The desktop's configuration folder: $XDG_CONFIG_HOME when that is an
// absolute path, else HOME/.config; none without either.
std::optional<std::filesystem::path> config_home();

// The user's documents folder: the one the desktop's user-dirs.dirs names
// (in config_home()),
// HOME/"Documents" when it names none (relative when HOME is unset).
std::filesystem::path documents_dir();

// documents_dir()/"Palvero Remote"/"Arquivos recebidos".
std::filesystem::path received_files_dir();

// The temporary folder (TMPDIR, else /tmp) + "Palvero-Remote-Clip" + milliseconds
// since 1970 of `now` (0 before that). Only makes the path.
std::filesystem::path clipboard_receive_dir(std::chrono::system_clock::time_point now);
std::filesystem::path clipboard_receive_dir();

// Creates the folder and every missing ancestor with mode 0700: the data folder
// holds the relay secret and the unattended-access password.
Status make_private_dirs(const std::filesystem::path& dir);

// Whether a file can be made in the folder, by making one and removing it
// again: the answer a save there would get.
Status check_writable(const std::filesystem::path& dir);

struct MachineNames {
    std::string computer;
    std::string user;
};

// Computed once per process on first use (thread-safe) and kept.
const MachineNames& machine_names();
// The same lookup without the cache.
MachineNames read_machine_names();

}  // namespace paths
