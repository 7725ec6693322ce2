/*
 * Checks the settings record in three layers: reading JSON text field by field with a damage
 * grade, writing it back with seven keys in a fixed order, and loading and saving settings.json in
 * a data folder under a temporary home found through APPDATA. At start a damaged file is moved to
 * the next free .bak name and replaced by what could be read. A save moves an unreadable file
 * aside before writing, and refuses to write when it cannot. A failed write, a read-only folder or
 * mount, or a file standing where the folder should be all leave the old file in place. The last
 * test shares one record between threads through its mutex.
 */
#include "settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "atomic_file.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

using testing_support::FileSizeLimit;
using testing_support::mode_of;
using testing_support::slurp;
using testing_support::write_raw;

// Each test gets a fresh TempHome; dir() and file() are worked out from it on each call, so they
// always point inside that home's data folder.
class SettingsFiles : public ::testing::Test {
protected:
    fs::path dir() const { return tmp_.data_dir(); }
    fs::path file() const { return dir() / "settings.json"; }
    void write_file(const std::string& text) { testing_support::write_raw(file(), text); }

    testing_support::TempHome tmp_;
};

// Every field is set away from its default. The password holds a quote, a backslash, a newline,
// outer spaces and a non-ASCII letter, so a round trip also covers escaping and whitespace.
Settings sample() {
    Settings s;
    s.alias = "caixa-2";
    s.fixed_password = " se\"nha\\ com\nquebra e ç ";
    s.recording_dir = "/home/x/Gravações";
    s.auto_record = true;
    s.autostart = false;
    s.firewall_setup = true;
    s.agent_synced = true;
    return s;
}

}  // namespace

TEST(Settings, ReadsFieldByField) {
    Settings only_alias;
    only_alias.alias = "a";
    Settings blanks;
    blanks.alias = "  loja  ";
    Settings bools;
    bools.auto_record = true;
    bools.agent_synced = true;
    Settings full = sample();
    Settings bad_byte;
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character that stands in for a bad
    // byte.
    bad_byte.alias = "a\xEF\xBF\xBD";
    // The rows show these rules. A wrong type leaves the field at its default, and "true" or 1 do
    // not count as bools. A top-level array, a nested object, cut-off text or empty text drop
    // every field, not just the bad one. Any number of byte-order marks is skipped, but only at
    // the very start.
    struct Case {
        std::string text;
        Settings expected;
    } cases[] = {
        {R"({"alias":5,"fixed_password":null})", Settings{}},
        {R"({"auto_record":"true","autostart":1,"firewall_setup":"1"})", Settings{}},
        {R"({"alias":"a","alias":"b"})", only_alias},  // the first entry wins
        {R"({"alias":5,"alias":"b"})", Settings{}},     // ... even when it has the wrong type
        {R"({"alias":"  loja  "})", blanks},             // kept as written
        {R"({"auto_record":true,"autostart":false,"agent_synced":true,"agent_synced":false,"x":"y"})", bools},
        {R"(["alias","a"])", Settings{}},
        {R"({"alias":"a","nested":{"b":1}})", Settings{}},
        {"{\"alias\":\"a\"", Settings{}},
        {"", Settings{}},
        {"{\"alias\":\"a\xFF\"}", bad_byte},  // the byte costs its own character
        {settings_to_text(full), full},
        {"\xEF\xBB\xBF" + settings_to_text(full), full},
        {"\xEF\xBB\xBF\xEF\xBB\xBF {\"alias\":\"a\"}", only_alias},
        {" \xEF\xBB\xBF{\"alias\":\"a\"}", Settings{}},  // only at the very start
    };
    // Whole records are compared, so every field must match, not only the one a row is about.
    for (const auto& c : cases) EXPECT_EQ(settings_from_text(c.text), c.expected) << c.text;
}

// Damage has three grades. An array or object value, cut-off text, or anything after the closing
// brace gives unreadable. A value of the wrong type alone still gives none. A broken UTF-8
// sequence gives bad_bytes.
TEST(Settings, TellsHowMuchOfATextCouldBeRead) {
    const std::string whole = settings_to_text(sample());
    struct Case {
        std::string text;
        SettingsDamage damage;
    } cases[] = {
        {whole, SettingsDamage::none},
        {"\xEF\xBB\xBF" + whole, SettingsDamage::none},
        {R"({"alias":5,"x":[]})", SettingsDamage::unreadable},
        {R"({"alias":5,"fixed_password":null})", SettingsDamage::none},  // read, though not used
        {R"({"alias":"meupc01","fixed_password":"segredo1","recording_dir":"","auto_rec)", SettingsDamage::unreadable},
        {"", SettingsDamage::unreadable},
        {R"(["alias","a"])", SettingsDamage::unreadable},
        {"{\"alias\":\"p\xC3\"}", SettingsDamage::bad_bytes},
        {"{\"alias\":\"a\"}\xFF", SettingsDamage::unreadable},
    };
    for (const auto& c : cases) EXPECT_EQ(read_settings_text(c.text).damage, c.damage) << c.text;
    // The lone 0xE7 byte becomes one replacement character, and the other fields of the same text
    // are still read.
    const SettingsRead mended = read_settings_text("{\"alias\":\"meu\xE7pc\",\"fixed_password\":\"segredo1\",\"auto_record\":true}");
    EXPECT_EQ(mended.settings.alias, "meu\xEF\xBF\xBDpc");
    EXPECT_EQ(mended.settings.fixed_password, "segredo1") << "the other values are kept";
    EXPECT_TRUE(mended.settings.auto_record);
}

// Every key is written even when it holds its default, in the order alias, fixed_password,
// recording_dir, auto_record, autostart, firewall_setup, agent_synced, with no spaces.
TEST(Settings, WritesTheSevenKeysInOrder) {
    EXPECT_EQ(settings_to_text(Settings{}),
              R"({"alias":"","fixed_password":"","recording_dir":"","auto_record":false,)"
              R"("autostart":false,"firewall_setup":false,"agent_synced":false})");
    Settings s;
    s.alias = "pc";
    s.autostart = true;
    EXPECT_EQ(settings_to_text(s),
              R"({"alias":"pc","fixed_password":"","recording_dir":"","auto_record":false,)"
              R"("autostart":true,"firewall_setup":false,"agent_synced":false})");
}

// Besides the round trip, the file must be private to its owner (0600) and so must the data folder
// (0700).
TEST_F(SettingsFiles, RoundTripThroughTheFile) {
    save_settings(sample());
    EXPECT_EQ(load_settings(), sample());
    EXPECT_EQ(slurp(file()), settings_to_text(sample()));
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(dir()), 0700u);
}

// A folder standing where settings.json should be is treated like a missing file.
TEST_F(SettingsFiles, MissingOrBrokenFilesGiveDefaults) {
    EXPECT_EQ(load_settings(), Settings{});
    write_file("\xEF\xBB\xBF{\"alias\":\"pc\"}");  // another editor's byte-order mark is read past
    EXPECT_EQ(load_settings().alias, "pc");
    write_file("{\"alias\":\"p\xC3\",\"fixed_password\":\"segredo1\"}");
    EXPECT_EQ(load_settings().alias, "p\xEF\xBF\xBD") << "a bad byte costs its own character";
    EXPECT_EQ(load_settings().fixed_password, "segredo1") << "and no other value";
    fs::remove(file());
    fs::create_directories(file());  // unreadable as a file
    EXPECT_EQ(load_settings(), Settings{});
}

// First start: the defaults are written and the cut file goes to .bak. Second start: .bak is
// taken, so the bad-byte file goes to .bak.2 and its mended values are written. Third start: the
// file now reads whole, so nothing is kept aside and no .bak.3 appears.
TEST_F(SettingsFiles, ADamagedFileIsKeptAsideAtStartAndWhatCouldBeReadTakesItsPlace) {
    const std::string cut = R"({"alias":"meupc01","fixed_password":"segredo1","recording_dir":"","auto_rec)";
    write_file(cut);
    const SettingsLoaded first = load_settings_at_start();
    EXPECT_EQ(first.settings, Settings{}) << "the defaults, as for any unreadable file";
    EXPECT_EQ(first.damage, SettingsDamage::unreadable);
    EXPECT_EQ(first.kept_as, dir() / "settings.json.bak");
    EXPECT_EQ(slurp(dir() / "settings.json.bak"), cut);
    EXPECT_EQ(slurp(file()), settings_to_text(Settings{}));

    // A later damaged file never goes over the one kept first.
    const std::string bad_byte = "{\"alias\":\"meu\xE7pc\",\"fixed_password\":\"segredo1\"}";
    write_file(bad_byte);
    const SettingsLoaded second = load_settings_at_start();
    EXPECT_EQ(second.damage, SettingsDamage::bad_bytes);
    EXPECT_EQ(second.settings.alias, "meu\xEF\xBF\xBDpc");
    EXPECT_EQ(second.settings.fixed_password, "segredo1");
    EXPECT_EQ(second.kept_as, dir() / "settings.json.bak.2");
    EXPECT_EQ(slurp(dir() / "settings.json.bak"), cut);
    EXPECT_EQ(slurp(dir() / "settings.json.bak.2"), bad_byte);

    // What was read lasts: the next start finds it whole.
    const SettingsLoaded third = load_settings_at_start();
    EXPECT_EQ(third.damage, SettingsDamage::none);
    EXPECT_EQ(third.settings, second.settings);
    EXPECT_FALSE(third.kept_as);
    EXPECT_FALSE(fs::exists(dir() / "settings.json.bak.3"));
}

// save_settings returns a result holding an optional path, the place where the unreadable file was
// kept; when the file it replaces was readable, the path is empty.
TEST_F(SettingsFiles, ASaveNeverWritesOverAFileItCouldNotRead) {
    write_file(R"({"alias":"meupc01","fixed_password":"segr)");
    const auto saved = save_settings(sample());
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, dir() / "settings.json.bak");
    EXPECT_EQ(slurp(dir() / "settings.json.bak"), R"({"alias":"meupc01","fixed_password":"segr)");
    EXPECT_EQ(load_settings(), sample());
    const auto again = save_settings(sample());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "a file it wrote itself is simply replaced";

    // With every kept name taken the file stays, and nothing is written.
    for (int i = 1; i <= atomic_file::kMaxKept; ++i) write_raw(atomic_file::kept_name(file(), i), "x");
    // With all kMaxKept names taken (100, as the message says), there is nowhere to move this
    // unreadable file, so the save fails and the file is left as it is.
    write_file("{\"alias\"");
    const auto refused = save_settings(Settings{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), file().string() + ": não pôde ser lido nem guardado à parte (já há 100 cópias guardadas)");
    EXPECT_EQ(slurp(file()), "{\"alias\"");
    const SettingsLoaded start = load_settings_at_start();
    EXPECT_EQ(start.damage, SettingsDamage::unreadable);
    EXPECT_FALSE(start.kept_as);
    EXPECT_EQ(slurp(file()), "{\"alias\"") << "a start does not write over it either";
}

// A folder with contents in place of the file is moved to .bak whole, contents included, and then
// a fresh default file is written.
TEST_F(SettingsFiles, SomethingThatCannotBeReadAtAllIsKeptAsideToo) {
    fs::create_directories(file() / "dentro");
    const SettingsLoaded start = load_settings_at_start();
    EXPECT_EQ(start.damage, SettingsDamage::unreadable);
    EXPECT_EQ(start.kept_as, dir() / "settings.json.bak");
    EXPECT_TRUE(fs::is_directory(dir() / "settings.json.bak" / "dentro"));
    EXPECT_EQ(slurp(file()), settings_to_text(Settings{}));
}

// Only the known keys are carried: "extra" is dropped and the missing keys are written with their
// defaults.
TEST_F(SettingsFiles, SavingDropsUnknownKeysAndAddsMissingOnes) {
    write_file(R"({"fixed_password":"x","extra":"y"})");
    Settings s = load_settings();
    EXPECT_EQ(s.fixed_password, "x");
    s.alias = "novo";
    save_settings(s);
    EXPECT_EQ(slurp(file()),
              R"({"alias":"novo","fixed_password":"x","recording_dir":"","auto_record":false,)"
              R"("autostart":false,"firewall_setup":false,"agent_synced":false})");
}

// With APPDATA unset, load gives the defaults and the save writes nothing. The sample file is
// still there once APPDATA is restored.
TEST_F(SettingsFiles, WithoutAppdataNothingIsReadOrWritten) {
    write_file(settings_to_text(sample()));
    ::unsetenv("APPDATA");
    EXPECT_EQ(load_settings(), Settings{});
    save_settings(Settings{});
    ::setenv("APPDATA", tmp_.appdata().c_str(), 1);
    EXPECT_EQ(load_settings(), sample());
}

// While `full` is in scope, file size is limited to 16 bytes, so the save cannot finish.
TEST_F(SettingsFiles, AFailedSaveKeepsTheOldFile) {
    const std::string old = settings_to_text(sample());
    write_file(old);
    Settings changed = sample();
    changed.alias = "outro-nome";
    {
        FileSizeLimit full(16);
        save_settings(changed);
    }
    EXPECT_EQ(slurp(file()), old);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir())) ++entries;
    // Only settings.json remains in the folder, so whatever the failed save wrote has been
    // removed.
    EXPECT_EQ(entries, 1);  // no temporary file left behind
    EXPECT_EQ(load_settings(), sample());
}

TEST_F(SettingsFiles, AReadOnlyFolderKeepsTheOldFile) {
    // A root user can write despite the folder's permissions, so the check would prove nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    const std::string old = settings_to_text(sample());
    write_file(old);
    fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec);
    save_settings(Settings{});
    fs::permissions(dir(), fs::perms::owner_all);
    EXPECT_EQ(slurp(file()), old);
}

TEST_F(SettingsFiles, AReadOnlyMountKeepsEveryFileAndSaysWhy) {
    const std::string old = settings_to_text(sample());
    write_file(old);
    write_raw(dir() / "outro" / "settings.json", "{\"alias\":\"cort");
    // in_read_only_folder gives nothing when a mount namespace cannot be made, and the test is
    // then skipped.
    const auto said = testing_support::in_read_only_folder(dir(), [this] {
        const auto saved = save_settings(Settings{});
        const SettingsLoaded damaged = load_settings_at_start(dir() / "outro" / "settings.json");
        // The damage grade is printed as its number; the cut file is unreadable, which the
        // expected text shows as 2.
        return fmt::format("{}|{}|{}", saved ? "saved" : saved.error(), static_cast<int>(damaged.damage),
                           damaged.kept_as ? damaged.kept_as->string() : "not kept");
    });
    if (!said) GTEST_SKIP() << "this process may not make a mount namespace";
    EXPECT_EQ(*said, file().string() + ": Read-only file system|2|not kept");
    EXPECT_EQ(slurp(file()), old);
    EXPECT_EQ(slurp(dir() / "outro" / "settings.json"), "{\"alias\":\"cort");
}

// A plain file stands at the data folder's path, so the save cannot make the folder, and the file
// must come through untouched.
TEST_F(SettingsFiles, AFileInPlaceOfTheFolderStopsTheSave) {
    fs::create_directories(tmp_.appdata());
    std::ofstream(dir()) << "not a folder";
    save_settings(sample());
    EXPECT_EQ(slurp(dir()), "not a folder");
}

// The writer swaps between two aliases under mu, and the reader, also under mu, must only ever see
// a whole value: one of the two, or the initial "caixa-2". The lambda captures ref by value, so
// both threads share ownership of the record.
TEST(Settings, SharedRecordIsGuardedByItsMutex) {
    SettingsRef ref = make_shared_settings(sample());
    std::thread writer([ref] {
        for (int i = 0; i < 1000; ++i) {
            std::lock_guard lock(ref->mu);
            ref->s.alias = (i % 2) ? "aaaa" : "bbbbbbbb";
        }
    });
    for (int i = 0; i < 1000; ++i) {
        std::lock_guard lock(ref->mu);
        const std::string a = ref->s.alias;
        EXPECT_TRUE(a == "aaaa" || a == "bbbbbbbb" || a == "caixa-2");
    }
    writer.join();
}
