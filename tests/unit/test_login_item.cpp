// The autostart entry behind "Iniciar com o sistema": the quoting of the program
// path, reading an entry back, and enabling and disabling it in a folder of
// the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "atomic_file.h"
#include "mac/app.h"
#include "mac/login_item.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::SavedEnv;
using testing_support::set_env;
using testing_support::TempDir;
using testing_support::write_raw;

// Each case pairs a path with the Exec value it must give. The path is wrapped in double quotes,
// and a backslash goes before each double quote, backquote and dollar sign. Every backslash is
// then doubled again by the entry's own string escaping, so a path ending a"b gives "/tmp/a\\"b",
// and a single backslash in the path becomes four. Spaces and shell marks such as ; & | * stay as
// they are inside the quotes.
TEST(LoginItem, TheProgramPathIsQuotedSoThatItReadsBackAsItself) {
    struct Case {
        std::string path;
        std::string exec;
    };
    const Case cases[] = {
        {"/opt/palvero/Palvero-Remote", "\"/opt/palvero/Palvero-Remote\""},
        {"/home/ana maria/bin/Palvero-Remote", "\"/home/ana maria/bin/Palvero-Remote\""},
        {"/tmp/a\"b", "\"/tmp/a\\\\\"b\""},
        {"/tmp/$HOME`x`", "\"/tmp/\\\\$HOME\\\\`x\\\\`\""},
        {"/tmp/back\\slash", "\"/tmp/back\\\\\\\\slash\""},
        {"/tmp/ação;&|<>*?#()~'", "\"/tmp/ação;&|<>*?#()~'\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto exec = login_item::exec_argument(c.path);
        ASSERT_TRUE(exec);
        EXPECT_EQ(*exec, c.exec);
        // The whole entry is built and read back as well. exec_program must undo both levels of
        // escaping to return the exact path, and enabled_by must recognise the entry as this
        // path's.
        const auto entry = login_item::entry_text(c.path);
        ASSERT_TRUE(entry);
        EXPECT_EQ(login_item::exec_program(*entry), c.path);
        EXPECT_TRUE(login_item::enabled_by(*entry, c.path));
    }
}

// A line break, carriage return, other control byte, invalid UTF-8 or an empty path cannot be
// written into an entry at all. A percent sign could be quoted but is refused with its own
// message. Both exec_argument and entry_text refuse such a path, and entry_text also says which
// reason applies.
TEST(LoginItem, APathNoEntryCanCarryIsRefused) {
    const std::string cannot = "o caminho do programa não cabe numa entrada de início automático";
    const std::string percent = "o caminho do programa contém \"%\", que o início automático do sistema não aceita";
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"/tmp/a\nb", cannot},
        {"/tmp/a\rb", cannot},
        {"/tmp/\x01", cannot},
        {"/tmp/\xff\xfe", cannot},
        {"", cannot},
        // Quoted by the rules ("%%"), yet the desktop's launcher will not start it.
        {"/tmp/100%", percent},
        {"/opt/50% off/Palvero-Remote", percent},
        {"/opt/%u/Palvero-Remote", percent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(login_item::exec_argument(c.path));
        const auto entry = login_item::entry_text(c.path);
        ASSERT_FALSE(entry);
        EXPECT_EQ(entry.error(), c.error);
    }
    // An entry written elsewhere with "%%" still reads as its program's.
    EXPECT_EQ(login_item::exec_program("[Desktop Entry]\nExec=\"/tmp/100%%\"\n"), "/tmp/100%");
}

// program_path takes the text read from the process's executable link and the file the process
// really runs from. Linux adds " (deleted)" to that link once the file is unlinked, so the suffix
// is dropped unless a file by that exact name is the running one. The suffix counts only at the
// very end of the name.
TEST(LoginItem, TheProgramPathIsTheRealOneAfterItsFileWasReplaced) {
    TempDir dir;
    const fs::path running = dir.path() / "running";  // the file the process runs from
    ASSERT_TRUE(atomic_file::write(running, "old program"));
    const fs::path odd = dir.path() / "odd (deleted)";
    ASSERT_TRUE(atomic_file::write(odd, "a program really named so"));
    // Nothing is written at this path; the first two cases show that the result need not exist.
    const std::string replaced = (dir.path() / "Palvero-Remote").string();
    struct Case {
        const char* what;
        fs::path link, running;
        fs::path want;
    };
    const Case cases[] = {
        {"as started", replaced, running, replaced},
        {"replaced while it runs", replaced + " (deleted)", running, replaced},
        {"a file named so that is the running one", odd, odd, odd},
        {"a file named so that is another one", odd, running, dir.path() / "odd"},
        {"a name with the words inside", replaced + " (deleted) x", running, replaced + " (deleted) x"},
    };
    for (const auto& c : cases) EXPECT_EQ(login_item::program_path(c.link, c.running), c.want) << c.what;

    // running_program must give an absolute path to the same file as /proc/self/exe for this test
    // process.
    const auto self = login_item::running_program();
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->is_absolute());
    EXPECT_TRUE(fs::equivalent(*self, "/proc/self/exe"));
}

// same_program compares files, not strings. A symlink to the program and a path with a doubled
// slash match. Another file, a bare name and a path that does not exist do not. enabled_by must
// agree with it for an entry whose Exec is each of these.
TEST(LoginItem, AnEntryForThisProgramByAnotherNameIsItsOwn) {
    TempDir dir;
    const fs::path program = dir.path() / "bin" / "Palvero-Remote";
    write_raw(program, "program");
    const fs::path link = dir.path() / "Palvero-Remote-link";
    fs::create_symlink(program, link);
    const fs::path other = dir.path() / "other";
    write_raw(other, "another program");
    const std::string doubled = (dir.path() / "bin").string() + "//Palvero-Remote";
    struct Case {
        std::string exec;
        bool same;
    };
    const Case cases[] = {
        {program.string(), true}, {link.string(), true},           {doubled, true},
        {other.string(), false},  {"Palvero-Remote", false},       {(dir.path() / "missing").string(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(login_item::same_program(c.exec, program), c.same) << c.exec;
        const auto entry = "[Desktop Entry]\nExec=\"" + c.exec + "\"\n";
        EXPECT_EQ(login_item::enabled_by(entry, program), c.same) << c.exec;
    }
    // Switched off by the entry it is ours to remove.
    const fs::path file = dir.path() / "autostart" / login_item::kFileName;
    write_raw(file, "[Desktop Entry]\nExec=\"" + link.string() + "\"\n");
    // disable deletes the file even though its Exec names the program through the symlink.
    ASSERT_TRUE(login_item::disable(file, program));
    EXPECT_FALSE(fs::exists(file));
}

// Only the [Desktop Entry] group is read. An unquoted Exec with an argument still names the
// program. Hidden=true or the desktop's autostart-enabled key set to false switch the entry off,
// while Hidden=false leaves it on. Each of these gives false: a missing Exec, an unclosed quote,
// another program, another group, or empty text. A Hidden in a later group has no effect.
TEST(LoginItem, AnEntryCountsAsEnabledOnlyForThisProgramAndWhenNotSwitchedOff) {
    const fs::path program = "/opt/palvero/Palvero-Remote";
    struct Case {
        const char* entry;
        bool enabled;
    };
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=\"/opt/palvero/Palvero-Remote\"\n", true},
        {"[Desktop Entry]\nExec=/opt/palvero/Palvero-Remote --minimised\n", true},
        {"[Desktop Entry]\nExec=\"/opt/palvero/Palvero-Remote\"\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=\"/opt/palvero/Palvero-Remote\"\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=\"/opt/palvero/Palvero-Remote\"\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=\"/usr/bin/Palvero-Remote\"\n", false},
        {"[Desktop Entry]\nType=Application\n", false},
        {"[Desktop Entry]\nExec=\"/opt/palvero/Palvero-Remote\n", false},
        {"[Other]\nExec=\"/opt/palvero/Palvero-Remote\"\n", false},
        {"[Desktop Entry]\nExec=\"/opt/palvero/Palvero-Remote\"\n[Desktop Action x]\nHidden=true\n", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(login_item::enabled_by(c.entry, program), c.enabled) << c.entry;
}

// The config and autostart folders do not exist yet, so enable has to create them. The program
// path contains a space, which the quoted Exec must carry.
TEST(LoginItem, EnableWritesTheEntryAndDisableRemovesOnlyOurs) {
    TempDir dir;
    const fs::path file = dir.path() / "config" / "autostart" / login_item::kFileName;
    const fs::path program = "/opt/palvero dir/Palvero-Remote";

    // With no file yet, is_enabled is simply false.
    EXPECT_FALSE(login_item::is_enabled(file, program));
    ASSERT_TRUE(login_item::enable(file, program));
    EXPECT_TRUE(login_item::is_enabled(file, program));
    const auto text = atomic_file::read_all(file);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Type=Application\n"), std::string::npos);
    EXPECT_NE(text->find("Name=Palvero Remote\n"), std::string::npos);

    ASSERT_TRUE(login_item::disable(file, program));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(login_item::disable(file, program)) << "nothing to remove is no failure";

    // Someone else's entry under the same name stays.
    const std::string foreign = "[Desktop Entry]\nType=Application\nExec=/usr/local/bin/other\n";
    ASSERT_TRUE(atomic_file::write(file, foreign));
    // An entry whose Exec is another program is neither counted as enabled nor removed. disable
    // still reports success, and the file must keep its exact text.
    EXPECT_FALSE(login_item::is_enabled(file, program));
    ASSERT_TRUE(login_item::disable(file, program));
    EXPECT_EQ(atomic_file::read_all(file), foreign);
}

// enable overwrites only an entry of its own. A foreign entry is kept, and the error names the
// file and, when there is an Exec, its first word. With no Exec the message only says the file is
// not this program's. An entry of ours switched off with Hidden=true is rewritten so that it
// counts as enabled again.
TEST(LoginItem, EnableLeavesAnotherProgramsEntryAloneAndSaysWhy) {
    TempDir dir;
    const fs::path file = dir.path() / "autostart" / login_item::kFileName;
    const fs::path program = dir.path() / "bin" / "Palvero-Remote";
    write_raw(program, "program");
    struct Case {
        const char* what;
        std::string entry;
        std::string why;  // empty: ours, rewritten
    };
    const Case cases[] = {
        {"another program", "[Desktop Entry]\nType=Application\nExec=/usr/bin/xmessage hello\n",
         "o arquivo " + file.string() + " é de outro programa (/usr/bin/xmessage) e foi mantido"},
        {"no program at all", "[Desktop Entry]\nName=x\n",
         "o arquivo " + file.string() + " não é deste programa e foi mantido"},
        {"ours, switched off", "[Desktop Entry]\nExec=\"" + program.string() + "\"\nHidden=true\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_raw(file, c.entry);
        const auto enabled = login_item::enable(file, program);
        if (c.why.empty()) {
            ASSERT_TRUE(enabled);
            EXPECT_TRUE(login_item::is_enabled(file, program));
            continue;
        }
        ASSERT_FALSE(enabled);
        EXPECT_EQ(enabled.error(), c.why);
        EXPECT_EQ(atomic_file::read_all(file), c.entry) << "left as it was";
        EXPECT_FALSE(login_item::is_enabled(file, program));
    }
    // Something there that cannot be read is not taken either.
    fs::remove(file);
    // A directory in the entry's place cannot be read as an entry. enable treats it like a foreign
    // file, refusing with the "not this program's" message and leaving the directory standing.
    fs::create_directories(file);
    const auto blocked = login_item::enable(file, program);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "o arquivo " + file.string() + " não é deste programa e foi mantido");
    EXPECT_TRUE(fs::is_directory(file));
}

// app::login_item_enabled and app::set_login_item find the entry through XDG_CONFIG_HOME, which
// points at the test's folder. Unticking with a foreign entry present succeeds and leaves that
// entry untouched. Once the file is gone, the switch writes this program's own entry and then
// removes it.
TEST(LoginItem, TheDesktopsSwitchLeavesAnotherProgramsEntryAlone) {
    SavedEnv saved{"XDG_CONFIG_HOME"};
    TempDir dir;
    set_env("XDG_CONFIG_HOME", dir.path().string());
    const fs::path file = dir.path() / "autostart" / login_item::kFileName;
    const std::string foreign = "[Desktop Entry]\nType=Application\nExec=/usr/bin/xmessage hello\n";
    write_raw(file, foreign);
    EXPECT_FALSE(app::login_item_enabled());
    const auto enabled = app::set_login_item(true);
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(), "o arquivo " + file.string() + " é de outro programa (/usr/bin/xmessage) e foi mantido");
    EXPECT_EQ(atomic_file::read_all(file), foreign);
    ASSERT_TRUE(app::set_login_item(false)) << "unticking leaves it too";
    EXPECT_EQ(atomic_file::read_all(file), foreign);

    fs::remove(file);
    ASSERT_TRUE(app::set_login_item(true));
    EXPECT_TRUE(app::login_item_enabled());
    ASSERT_TRUE(app::set_login_item(false));
    EXPECT_FALSE(fs::exists(file));
}

// The path is checked before anything is written. A newline gives the "cannot" error and no file
// appears.
TEST(LoginItem, APathThatCannotBeQuotedWritesNothing) {
    TempDir dir;
    const fs::path file = dir.path() / "autostart" / login_item::kFileName;
    const auto result = login_item::enable(file, "/tmp/with\nnewline");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "o caminho do programa não cabe numa entrada de início automático");
    EXPECT_FALSE(fs::exists(file));
}

// A relative XDG_CONFIG_HOME is ignored, as the XDG rules require, and entry_path falls back to
// HOME plus .config. With neither variable set there is no path at all. In each case kFileName is
// appended under autostart.
TEST(LoginItem, TheEntryLivesUnderTheUsersConfigFolder) {
    SavedEnv saved{"XDG_CONFIG_HOME", "HOME"};
    struct Case {
        std::optional<std::string> config, home;
        std::optional<fs::path> entry;
    };
    const Case cases[] = {
        {"/srv/cfg", "/home/ana", fs::path("/srv/cfg/autostart/palvero-remote.desktop")},
        {"relative/cfg", "/home/ana", fs::path("/home/ana/.config/autostart/palvero-remote.desktop")},
        {std::nullopt, "/home/ana", fs::path("/home/ana/.config/autostart/palvero-remote.desktop")},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        set_env("XDG_CONFIG_HOME", c.config);
        set_env("HOME", c.home);
        EXPECT_EQ(login_item::entry_path(), c.entry) << c.config.value_or("-") << " " << c.home.value_or("-");
    }
}

}  // namespace
