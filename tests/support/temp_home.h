#pragma once
// Tests of the files the program keeps: a throw-away home and a few file helpers.
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "scoped_env.h"
#include "temp_dir.h"

namespace testing_support {

// A fresh TempDir with HOME at home() and APPDATA at appdata() (neither made),
// XDG_CONFIG_HOME unset (so the desktop's folders are read from home()) and
// the umask cleared, so that file modes are the program's own; all put back
// afterwards. Folders a test left read-only are opened again so they can
// be removed.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path appdata() const { return home() / "Library" / "Application Support"; }
    std::filesystem::path data_dir() const { return appdata() / "Palvero-Remote"; }

private:
    TempDir dir_;
    SavedEnv env_{"HOME", "APPDATA", "XDG_CONFIG_HOME"};
    mode_t old_umask_;
};

// The whole file as text; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

// Writes the text as it is, making the parent folders first.
void write_raw(const std::filesystem::path& p, const std::string& text);

// Permission bits, or 0 when the file is missing.
unsigned mode_of(const std::filesystem::path& p);

// Writes beyond `bytes` fail with EFBIG while this lives: a full disk that
// even root cannot write past.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t old_handler_ = SIG_DFL;
};

// Runs `body` in a child process that sees `dir` mounted read-only (a bind
// mount in the child's own mount namespace, which nothing else sees: a
// read-only folder that even root cannot write to) and gives back what it
// returned. None when this process may not make a mount namespace; the
// caller then skips. A child that dies says so in the text.
std::optional<std::string> in_read_only_folder(const std::filesystem::path& dir,
                                               const std::function<std::string()>& body);

}  // namespace testing_support
