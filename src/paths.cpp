/*
 * Builds the program's file locations from environment variables on every call, with nothing
 * cached: data files under APPDATA, the documents folder named by the desktop's user-dirs.dirs
 * file under the config home, and a timestamped clipboard folder under TMPDIR or /tmp. It also
 * creates folder chains with mode 0700 and probes whether a folder takes a new file. Separately,
 * it reads the host and user names, and machine_names caches that result for the rest of the
 * process.
 */
#include "paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "atomic_file.h"
#include "fd.h"
#include "user_dirs.h"
#include "utf8.h"

namespace paths {

namespace fs = std::filesystem;

namespace {

// Every data file path goes through data_dir, so all of them are none together whenever APPDATA is
// unset.
std::optional<fs::path> in_data_dir(const char* name) {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    return *dir / name;
}

// A variable that is set and valid UTF-8, else empty.
std::string utf8_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !utf8::valid(v)) return {};
    return v;
}

}  // namespace

// Only an unset APPDATA gives none; any value it has is used as given.
std::optional<fs::path> data_dir() {
    const char* appdata = std::getenv("APPDATA");
    if (appdata == nullptr) return std::nullopt;
    return fs::path(appdata) / "Palvero-Remote";
}

std::optional<fs::path> identity_file() { return in_data_dir("identity.txt"); }
std::optional<fs::path> settings_file() { return in_data_dir("settings.json"); }
std::optional<fs::path> history_file() { return in_data_dir("history.txt"); }
std::optional<fs::path> connection_log_file() { return in_data_dir("conexao.txt"); }
std::optional<fs::path> connection_log_old_file() { return in_data_dir("conexao.old.txt"); }

std::optional<fs::path> config_home() {
    // A relative XDG_CONFIG_HOME counts as unset.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && fs::path(config).is_absolute())
        return fs::path(config);
    // Here an empty HOME counts as unset, while documents_dir uses HOME whatever it holds.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home) / ".config";
    return std::nullopt;
}

fs::path documents_dir() {
    const char* home_env = std::getenv("HOME");
    // An unset HOME becomes an empty path, so the fallback below is the relative path "Documents".
    const fs::path home = home_env != nullptr ? fs::path(home_env) : fs::path();
    // Any failing step falls through to HOME/Documents: no config home, no readable
    // user-dirs.dirs, or no documents entry in it.
    if (const auto config = config_home())
        if (const auto text = atomic_file::read_all(*config / "user-dirs.dirs"))
            if (auto named = user_dirs::documents_dir(*text, home)) return std::move(*named);
    return home / "Documents";
}

fs::path received_files_dir() { return documents_dir() / "Palvero Remote" / "Arquivos recebidos"; }

fs::path clipboard_receive_dir(std::chrono::system_clock::time_point now) {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
    // A time before the epoch gives a negative count, which is clamped to 0; 1.5 s after the epoch
    // gives ms = 1500 and the folder name "1500".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return base / "Palvero-Remote-Clip" / std::to_string(ms > 0 ? ms : 0);
}

fs::path clipboard_receive_dir() { return clipboard_receive_dir(std::chrono::system_clock::now()); }

// Components are added to sofar one by one, so "/a/b" skips "/" and then runs mkdir on "/a" and on
// "/a/b" in turn.
Status make_private_dirs(const fs::path& dir) {
    fs::path sofar;
    for (const auto& part : dir) {
        sofar /= part;
        // An empty part comes from a trailing separator; the root and dot parts are only added to
        // sofar, never made.
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(sofar.c_str(), 0700) == 0) continue;
        const int err = errno;
        struct stat st {};
        // An existing directory is accepted, but an existing file of that name is reported as
        // ENOTDIR rather than EEXIST, so the message says why it failed.
        if (err == EEXIST && ::stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fail(fmt::format("{}: {}", utf8::lossy(sofar.string()),
                                std::strerror(err == EEXIST ? ENOTDIR : err)));
    }
    return {};
}

Status check_writable(const fs::path& dir) {
    std::string tmpl = (dir / ".write-check.XXXXXX").string();
    // mkstemp rewrites the XXXXXX in tmpl in place, so tmpl then names the created file for
    // unlink; UniqueFd closes the descriptor when it leaves scope.
    const UniqueFd fd(::mkstemp(tmpl.data()));
    if (!fd.valid()) return fail(fmt::format("{}: {}", utf8::lossy(dir.string()), std::strerror(errno)));
    ::unlink(tmpl.c_str());
    return {};
}

MachineNames read_machine_names() {
    MachineNames names;
    char buf[HOST_NAME_MAX + 1] = {};
    // buf starts zeroed and one byte of it is never passed to gethostname, so the name stays
    // terminated even if it is cut short.
    if (::gethostname(buf, sizeof buf - 1) == 0) {
        names.computer = std::string(utf8::trim(utf8::lossy(buf)));
    }
    // HOST is tried only when gethostname fails or its name trims to nothing.
    if (names.computer.empty()) names.computer = utf8_env("HOST");
    names.user = utf8_env("USER");
    return names;
}

const MachineNames& machine_names() {
    // A function-local static is initialised once, on first call, and C++ makes that
    // initialisation thread-safe.
    static const MachineNames names = read_machine_names();
    return names;
}

}  // namespace paths
