/*
 * Checks where the paths module puts its files and folders. Each test runs against the temporary
 * home that PathsEnv sets up, so it can change the process environment freely. Data files share
 * one data folder, and they all lose their value once APPDATA is unset. Received files follow the
 * documents folder named in user-dirs.dirs, and clipboard folders are named by a millisecond count
 * under TMPDIR. Private folders are made owner-only, and machine names come from the host name and
 * USER.
 */
#include "paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <optional>
#include <string>

#include "temp_home.h"
#include "utf8.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using testing_support::mode_of;
using testing_support::set_env;

// A throw-away home; TMPDIR, USER and HOST are put back afterwards as well.
class PathsEnv : public ::testing::Test {
protected:
    // Declared first so it is built before the temporary home and torn down after it, because
    // members are destroyed in reverse order.
    testing_support::SavedEnv env_{"TMPDIR", "USER", "HOST"};
    testing_support::TempHome tmp_;
    // Initialised from tmp_, so tmp_ must be declared above it: members initialise in declaration
    // order.
    const fs::path root_ = tmp_.root();
};

}  // namespace

TEST_F(PathsEnv, DataFilesLiveInTheDataFolder) {
    // The data folder sits under Library/Application Support in the home, whatever the desktop's
    // folder list says, as the later check in the next test confirms.
    const fs::path data = root_ / "home" / "Library" / "Application Support" / "Palvero-Remote";
    EXPECT_EQ(paths::data_dir(), data);
    EXPECT_EQ(paths::identity_file(), data / "identity.txt");
    EXPECT_EQ(paths::settings_file(), data / "settings.json");
    EXPECT_EQ(paths::history_file(), data / "history.txt");
    EXPECT_EQ(paths::connection_log_file(), data / "conexao.txt");
    EXPECT_EQ(paths::connection_log_old_file(), data / "conexao.old.txt");

    ::unsetenv("APPDATA");
    // With APPDATA unset, the data folder has no value, and neither does each file path built on
    // it.
    EXPECT_FALSE(paths::data_dir());
    EXPECT_FALSE(paths::identity_file());
    EXPECT_FALSE(paths::settings_file());
    EXPECT_FALSE(paths::history_file());
    EXPECT_FALSE(paths::connection_log_file());
    EXPECT_FALSE(paths::connection_log_old_file());
}

TEST_F(PathsEnv, ReceivedFilesGoUnderTheDesktopsDocumentsFolder) {
    const fs::path home = root_ / "home";
    const fs::path config = home / ".config" / "user-dirs.dirs";
    // Adds the fixed two-level subfolder under whichever documents folder a step expects.
    const auto received = [](const fs::path& documents) { return documents / "Palvero Remote" / "Arquivos recebidos"; };

    // No list of the desktop's folders: Documents in the home folder.
    EXPECT_EQ(paths::documents_dir(), home / "Documents");
    EXPECT_EQ(paths::received_files_dir(), received(home / "Documents"));

    // A Portuguese desktop's list, as xdg-user-dirs writes it.
    testing_support::write_raw(config,
                               "# This file is written by xdg-user-dirs-update\n"
                               "XDG_DESKTOP_DIR=\"$HOME/Ãrea de trabalho\"\n"
                               "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n"
                               "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    // The $HOME in the list's entry is replaced by the home folder.
    EXPECT_EQ(paths::documents_dir(), home / "Documentos");
    EXPECT_EQ(paths::received_files_dir(), received(home / "Documentos"));
    // The data folder stays where it is.
    EXPECT_EQ(paths::data_dir(), home / "Library" / "Application Support" / "Palvero-Remote");

    // $XDG_CONFIG_HOME holds the list when it is an absolute path.
    testing_support::write_raw(root_ / "cfg" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs/ana\"\n");
    // An absolute XDG_CONFIG_HOME is searched instead of ~/.config, and the list's absolute entry
    // is used as written.
    set_env("XDG_CONFIG_HOME", (root_ / "cfg").string());
    EXPECT_EQ(paths::received_files_dir(), received("/srv/docs/ana"));
    set_env("XDG_CONFIG_HOME", (root_ / "nothing-here").string());
    // A missing list there does not fall back to ~/.config, even though that list names
    // Documentos.
    EXPECT_EQ(paths::received_files_dir(), received(home / "Documents")) << "a list that is not there names none";
    set_env("XDG_CONFIG_HOME", std::string("cfg"));
    // This time the list in ~/.config is read again.
    EXPECT_EQ(paths::received_files_dir(), received(home / "Documentos")) << "a relative one counts as unset";
    set_env("XDG_CONFIG_HOME", std::string());
    // An empty value is also treated as unset.
    EXPECT_EQ(paths::received_files_dir(), received(home / "Documentos"));
    // nullopt removes the variable, so the following steps read ~/.config.
    set_env("XDG_CONFIG_HOME", std::nullopt);

    // A list that names no documents folder, or one that cannot be read.
    testing_support::write_raw(config, "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    EXPECT_EQ(paths::received_files_dir(), received(home / "Documents"));
    fs::remove(config);
    fs::create_directories(config);
    // A folder at the list's path cannot be read as a file, so the default Documents applies.
    EXPECT_EQ(paths::received_files_dir(), received(home / "Documents"));

    ::unsetenv("HOME");
    // Without HOME the result is relative, with no home folder in front of Documents.
    EXPECT_EQ(paths::received_files_dir(), fs::path("Documents/Palvero Remote/Arquivos recebidos"));
}

TEST_F(PathsEnv, ClipboardFolderIsNamedAfterTheTime) {
    // 1,700,000,000,123 ms after the epoch; the folder name is that count in decimal, milliseconds
    // included.
    const system_clock::time_point t{milliseconds(1'700'000'000'123)};
    // 5 ms before the epoch; the negative count is named 0, as the last case shows.
    const system_clock::time_point before_1970{milliseconds(-5)};
    struct Case {
        std::optional<std::string> tmpdir;
        system_clock::time_point when;
        fs::path expected;
    } cases[] = {
        {(root_ / "tmp").string(), t, root_ / "tmp" / "Palvero-Remote-Clip" / "1700000000123"},
        {std::nullopt, t, "/tmp/Palvero-Remote-Clip/1700000000123"},
        {std::string(), t, "/tmp/Palvero-Remote-Clip/1700000000123"},
        {std::nullopt, before_1970, "/tmp/Palvero-Remote-Clip/0"},
    };
    for (const auto& c : cases) {
        // nullopt unsets TMPDIR, and both it and the empty string lead to /tmp.
        set_env("TMPDIR", c.tmpdir);
        EXPECT_EQ(paths::clipboard_receive_dir(c.when), c.expected);
    }
    // Only the path is made.
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    (void)paths::clipboard_receive_dir();
    // The default argument takes the current time, and the call must create nothing on disk.
    EXPECT_FALSE(fs::exists(root_ / "tmp"));
}

TEST_F(PathsEnv, PrivateFoldersAreOwnerOnly) {
    const fs::path deep = root_ / "a" / "b" / "c";
    // Every missing level is created, not only the last one.
    ASSERT_TRUE(paths::make_private_dirs(deep).has_value());
    for (const fs::path& p : {root_ / "a", root_ / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
    EXPECT_TRUE(paths::make_private_dirs(deep).has_value());  // existing is fine
    // A trailing separator, which leaves an empty last component, is accepted too.
    EXPECT_TRUE(paths::make_private_dirs(root_ / "a" / "b" / "c" / "").has_value());

    std::ofstream(root_ / "file") << "x";
    // A regular file in the way makes creation fail, and the error text names the blocking path.
    const auto blocked = paths::make_private_dirs(root_ / "file" / "sub");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().find("file"), std::string::npos);
}

TEST_F(PathsEnv, MachineNamesComeFromTheHostAndUser) {
    char host[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps the last zero, so host stays terminated even if
    // the name is cut.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    struct Case {
        std::optional<std::string> user;
        std::string expected;
    } cases[] = {
        {"maria", "maria"},
        {std::string("jo\xE3o"), ""},  // not UTF-8: left out
        {std::nullopt, ""},
        {"jo\xC3\xA3o", "jo\xC3\xA3o"},
    };
    ::setenv("HOST", "reserva", 1);
    // The expected computer name goes through the same steps: a lossy UTF-8 conversion, then
    // trimming.
    const std::string trimmed(utf8::trim(utf8::lossy(host)));
    for (const auto& c : cases) {
        set_env("USER", c.user);
        const paths::MachineNames names = paths::read_machine_names();
        EXPECT_EQ(names.user, c.expected);
        // HOST only stands in for an empty host name.
        EXPECT_EQ(names.computer, trimmed.empty() ? std::string("reserva") : trimmed);
    }
    const paths::MachineNames& a = paths::machine_names();
    // The same reference comes back from both calls, so the first result is cached and reused.
    EXPECT_EQ(&a, &paths::machine_names());  // computed once
    EXPECT_TRUE(utf8::valid(a.computer));
}
