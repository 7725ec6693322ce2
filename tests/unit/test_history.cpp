/*
 * Checks the history list of computer IDs and names: how its text lines are parsed and written,
 * how a connection is recorded, and how the list is saved to and loaded from the data folder. Each
 * line is an ID, a TAB and an escaped name, and parse, format_line and serialize are checked
 * against each other so that what is written reads back. record moves an ID to the front, caps the
 * list and refuses IDs that would break the line format. The file tests run in a temporary home
 * and cover file and folder modes, failed saves that leave the old file, and a damaged file copied
 * aside before it is rewritten.
 */
#include "history.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "atomic_file.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

using testing_support::FileSizeLimit;
using testing_support::mode_of;
using testing_support::slurp;
using testing_support::write_raw;
using Entries = std::vector<HistoryEntry>;

// Makes n entries with IDs counting up from first. Every third entry, from index 0, gets the name
// "pc i", so numbered(4) names entries 0 and 3.
Entries numbered(int n, int first = 100000000) {
    Entries out;
    for (int i = 0; i < n; ++i) out.push_back({std::to_string(first + i), i % 3 == 0 ? "pc " + std::to_string(i) : ""});
    return out;
}

// Inside this temporary home history::path() resolves to data_dir()/history.txt, as
// SaveAndLoadRoundTrip checks.
class HistoryFiles : public ::testing::Test {
protected:
    fs::path file() const { return tmp_.data_dir() / "history.txt"; }

    testing_support::TempHome tmp_;
};

}  // namespace

TEST(History, ReadsLines) {
    struct Case {
        const char* what;
        std::string text;
        Entries expected;
    } cases[] = {
        {"empty", "", {}},
        {"nine digits, no TAB", "123456789", {{"123456789", ""}}},
        {"a line starting with TAB is skipped", "\t555\tx\n123\tx\n", {{"123", "x"}}},
        {"empty lines are skipped", "\n\n7\t\n\n", {{"7", ""}}},
        {"byte-order marks and CR LF",
         "\xEF\xBB\xBF\xEF\xBB\xBF" "111\tCaixa\r\n222\tLoja 2\r\n",
         {{"111", "Caixa"}, {"222", "Loja 2"}}},
        {"a mark later in the text is part of the ID", "1\n\xEF\xBB\xBF" "2\n", {{"1", ""}, {"\xEF\xBB\xBF" "2", ""}}},
        {"last line without LF", "1\ta\n2\tb", {{"1", "a"}, {"2", "b"}}},
        {"only the CR before LF goes", "a\r\r\nb\rc\td\re\n", {{"a\r", ""}, {"b\rc", "d\re"}}},
        {"the name is everything after the first TAB", "a\tb\tc\n", {{"a", "b\tc"}}},
        {"escapes", "1\tx\\\\y\\nz\\tw\\qv\n", {{"1", "x\\y\nz\twqv"}}},
        {"a trailing backslash is dropped", "1\tfim\\\n2\t\\\\\\\n", {{"1", "fim"}, {"2", "\\"}}},
        {"names and IDs are not trimmed", " 1 \t  loja  \n", {{" 1 ", "  loja  "}}},
        {"duplicates are kept in order", "1\ta\n2\tb\n1\tc\n", {{"1", "a"}, {"2", "b"}, {"1", "c"}}},
    };
    // Rules the cases show: byte-order marks are dropped only at the very start, and a line with
    // an empty ID is skipped. Only a CR right before LF goes. In a name \\, \n and \t decode, and
    // any other escaped byte keeps just that byte. In a name of three backslashes, an escaped
    // backslash is followed by a lone one, which is dropped.
    for (const auto& c : cases) EXPECT_EQ(history::parse(c.text), c.expected) << c.what;
}

TEST(History, TellsWhetherARewriteWouldDropALine) {
    struct Case {
        const char* what;
        std::string text;
        bool drops;
    } cases[] = {
        {"empty", "", false},
        {"good lines", "111\tLoja\n222\n", false},
        {"empty lines hold nothing", "\n\r\n111\tLoja\n\n", false},
        {"a bad byte in a name is read as U+FFFD", "111\tJos\xE9\n", false},
        {"a byte-order mark", "\xEF\xBB\xBF" "111\tLoja\r\n", false},
        {"an ID with a bad byte", "111\tLoja\n22222\xFF\tperdida\n", true},
        {"a bad byte in a last ID without LF", "111\n2\xC3", true},
        {"a name without ID", "\tsem id\n111\n", true},
    };
    // drops_lines is true only when some non-empty line would not survive a rewrite: an ID that is
    // not valid UTF-8, or a name with no ID. A bad byte in a name is no loss, since it reads as
    // U+FFFD.
    for (const auto& c : cases) EXPECT_EQ(history::drops_lines(c.text), c.drops) << c.what;
}

TEST(History, LineReaderGivesEntriesOneByOne) {
    // parse_line skips the TAB-only line and the empty one and reads the last line without its LF.
    // After that it keeps returning an empty optional once the text is used up.
    history::LineReader lines("\t\n1\ta\n\n2");
    auto first = history::parse_line(lines);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (HistoryEntry{"1", "a"}));
    auto second = history::parse_line(lines);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (HistoryEntry{"2", ""}));
    EXPECT_FALSE(history::parse_line(lines));
    EXPECT_FALSE(history::parse_line(lines));
}

// format_line escapes backslash, TAB and LF, drops CR, and writes an invalid byte as EF BF BD, the
// UTF-8 of U+FFFD, so a line it writes always parses back.
TEST(History, FormatsLines) {
    struct Case {
        HistoryEntry entry;
        std::string line;
    } cases[] = {
        {{"123456789", ""}, "123456789\t\n"},
        {{"123", "a\\b\tc\nd\re"}, "123\ta\\\\b\\tc\\nde\n"},
        {{"1", "\\"}, "1\t\\\\\n"},
        {{"1", "Sala de reunião"}, "1\tSala de reunião\n"},
        {{"1", "a\xFF" "b"}, "1\ta\xEF\xBF\xBD" "b\n"},  // never write a file that no longer reads
    };
    for (const auto& c : cases) EXPECT_EQ(history::format_line(c.entry), c.line) << c.line;
}

TEST(History, NamesSurviveAWriteAndARead) {
    struct Case {
        std::string name;
        std::string read_back;
    } cases[] = {
        {"plain", "plain"},
        {"back\\slash", "back\\slash"},
        {"ends in \\", "ends in \\"},
        {"\\n is not a line feed", "\\n is not a line feed"},
        {"tab\there", "tab\there"},
        {"two\nlines", "two\nlines"},
        {"cr\r\nlf", "cr\nlf"},  // CR is the one thing lost
        {"\t\\\n\\t", "\t\\\n\\t"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // A second entry follows each name, so an escape that ran past the end of its line would
        // show up in the next entry.
        const Entries back = history::parse(history::serialize({{"987654321", c.name}, {"2", "next"}}));
        EXPECT_EQ(back, (Entries{{"987654321", c.read_back}, {"2", "next"}})) << c.name;
    }
}

// record returns true and moves a known ID to the front, keeping its name. A new ID comes first
// with an empty name. IDs compare byte for byte, so " 1" is a new entry beside "1".
TEST(History, RecordMovesTheComputerToTheFront) {
    Entries list{{"1", "Caixa"}, {"2", ""}, {"3", "Loja"}};
    EXPECT_TRUE(history::record(list, "3"));
    EXPECT_EQ(list, (Entries{{"3", "Loja"}, {"1", "Caixa"}, {"2", ""}}));
    EXPECT_TRUE(history::record(list, "4"));
    EXPECT_EQ(list, (Entries{{"4", ""}, {"3", "Loja"}, {"1", "Caixa"}, {"2", ""}}));
    EXPECT_TRUE(history::record(list, "4"));
    EXPECT_EQ(list.size(), 4u);
    EXPECT_TRUE(history::record(list, " 1"));  // exactly that ID, nothing trimmed
    EXPECT_EQ(list.front(), (HistoryEntry{" 1", ""}));
    EXPECT_EQ(list.size(), 5u);
}

TEST(History, RecordKeepsAtMostFiftyEntries) {
    // After each record the list is cut to kMaxEntries, 50. Adding a new ID to 50 entries drops
    // 100000049, leaving 100000048 last.
    Entries full = numbered(50);
    EXPECT_TRUE(history::record(full, "999999999"));
    ASSERT_EQ(full.size(), history::kMaxEntries);
    EXPECT_EQ(full.front().id, "999999999");
    EXPECT_EQ(full.back().id, "100000048");  // the oldest one went

    // A longer file is read in full, and cut at the next session.
    Entries long_list = history::parse(history::serialize(numbered(60)));
    ASSERT_EQ(long_list.size(), 60u);
    // Recording entry 55 of 60 gives 55, 0…54, 56…59. The cut keeps 55 and then 0…48, hence front
    // 55 and back 48.
    EXPECT_TRUE(history::record(long_list, "100000055"));
    ASSERT_EQ(long_list.size(), 50u);
    EXPECT_EQ(long_list.front(), numbered(60)[55]);
    EXPECT_EQ(long_list.back(), numbered(60)[48]);

    Entries fifty = numbered(50);
    // Entry 49 moves to the front of 50, so the list stays at 50 and ends with 48.
    EXPECT_TRUE(history::record(fifty, "100000049"));  // moving the last one drops nothing
    EXPECT_EQ(fifty.size(), 50u);
    EXPECT_EQ(fifty.back().id, "100000048");
}

// recordable_id refuses an empty ID, any TAB, LF or CR, bytes that are not UTF-8, and a leading
// U+FEFF. record refuses the same IDs, returns false and leaves the list as it was; a U+FEFF after
// the first character is accepted.
TEST(History, IdsThatWouldForgeLinesAreNeverRecorded) {
    const char* refused[] = {
        "", "123\t456", "123\n456\tFalso", "123\r", "\n", "\xFF\xFE" "123",
        // The loader takes a leading U+FEFF for the file's byte-order mark.
        "\xEF\xBB\xBF" "123", "\xEF\xBB\xBF",
    };
    for (const char* id : refused) {
        Entries list{{"1", "Caixa"}};
        EXPECT_FALSE(history::recordable_id(id)) << id;
        EXPECT_FALSE(history::record(list, id)) << id;
        EXPECT_EQ(list, (Entries{{"1", "Caixa"}})) << id;
    }
    EXPECT_TRUE(history::recordable_id("123456789"));
    EXPECT_TRUE(history::recordable_id("loja-1"));
    EXPECT_TRUE(history::recordable_id("123\xEF\xBB\xBF"));
}

TEST_F(HistoryFiles, EveryRecordedIdSurvivesARestart) {
    Entries list;
    // record refuses the ID that starts with U+FEFF, so it never enters the list. After every
    // record the loaded list must equal whatever record kept.
    for (const char* id : {"123\xEF\xBB\xBF", "\xEF\xBB\xBF" "456", " 789 ", "\xC3\xA9"}) {
        (void)history::record(list, id);
        ASSERT_TRUE(history::save(list));
        EXPECT_EQ(history::load(), list) << id;
    }
}

TEST_F(HistoryFiles, SaveAndLoadRoundTrip) {
    EXPECT_EQ(history::path(), file());
    const Entries list{{"123456789", "Caixa\t2"}, {"987654321", ""}, {"555", "a\\b\nc"}};
    ASSERT_TRUE(history::save(list));
    EXPECT_EQ(slurp(file()), "123456789\tCaixa\\t2\n987654321\t\n555\ta\\\\b\\nc\n");
    EXPECT_EQ(history::load(), list);
    // The file is written with mode 0600 in a folder of mode 0700.
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(tmp_.data_dir()), 0700u);

    ASSERT_TRUE(history::save({}));
    EXPECT_EQ(slurp(file()), "");
    EXPECT_EQ(history::load(), Entries{});
    // Nothing but the file itself is left in the folder.
    int files = 0;
    // Only regular files are counted, so a temporary file left by a save would show up as a second
    // one.
    for (const auto& e : fs::directory_iterator(tmp_.data_dir())) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1);
}

// A missing file and a folder at the file's path both load as an empty list. A file that is not
// UTF-8 still loads, and a bad byte costs only its own character.
TEST_F(HistoryFiles, UnreadableFilesGiveAnEmptyList) {
    EXPECT_EQ(history::load(), Entries{});  // missing
    write_raw(file(), "123\tCaixa\n456\tLoj\xC3\n");
    // Not UTF-8: the bad byte costs its own character only.
    EXPECT_EQ(history::load(), (Entries{{"123", "Caixa"}, {"456", "Loj\xEF\xBF\xBD"}}));
    fs::remove(file());
    fs::create_directories(file());
    EXPECT_EQ(history::load(), Entries{});  // a folder
}

TEST_F(HistoryFiles, ABadNameDoesNotCostTheWholeList) {
    // The bad byte in the name is written as U+FFFD, so it loads back that way and the other
    // entries stay.
    ASSERT_TRUE(history::save({{"1", "ok"}, {"2", "ru\xED" "do"}, {"3", "fim"}}));
    EXPECT_EQ(history::load(), (Entries{{"1", "ok"}, {"2", "ru\xEF\xBF\xBD" "do"}, {"3", "fim"}}));
}

TEST_F(HistoryFiles, AFailedSaveKeepsTheOldFile) {
    const Entries old = numbered(3);
    ASSERT_TRUE(history::save(old));
    const std::string before = slurp(file());
    {
        // The limit lets the file grow only 10 bytes past its old size, too little for 50 entries,
        // so the save fails. The old contents still being there shows that the failed write left
        // history.txt untouched.
        FileSizeLimit limit(before.size() + 10);
        EXPECT_FALSE(history::save(numbered(50)));
    }
    EXPECT_EQ(slurp(file()), before);
    EXPECT_EQ(history::load(), old);
}

TEST_F(HistoryFiles, WithoutAppdataNothingIsReadOrWritten) {
    write_raw(file(), "1\ta\n");
    ::unsetenv("APPDATA");
    // Without APPDATA there is no path. load gives an empty list, and save reports success while
    // writing nothing.
    EXPECT_FALSE(history::path());
    EXPECT_EQ(history::load(), Entries{});
    EXPECT_TRUE(history::save({{"2", "b"}}));
    EXPECT_EQ(slurp(file()), "1\ta\n");
}

TEST_F(HistoryFiles, ALineThatCannotBeReadIsKeptAsideBeforeTheFirstRewrite) {
    const std::string damaged = "111111111\tLoja\n22222\xFF\tperdida\n333333333\tCaixa\n";
    write_raw(file(), damaged);
    // load_at_start finds the line whose ID is not UTF-8. It copies the file as it was to
    // history.txt.bak, then rewrites it with only the lines that read.
    const history::Loaded first = history::load_at_start();
    EXPECT_TRUE(first.damaged);
    EXPECT_EQ(first.entries, (Entries{{"111111111", "Loja"}, {"333333333", "Caixa"}}));
    EXPECT_EQ(first.kept_as, tmp_.data_dir() / "history.txt.bak");
    EXPECT_EQ(slurp(tmp_.data_dir() / "history.txt.bak"), damaged);
    EXPECT_EQ(slurp(file()), "111111111\tLoja\n333333333\tCaixa\n");

    // The rewritten file reads whole, so a second start finds no damage and keeps nothing aside.
    const history::Loaded second = history::load_at_start();
    EXPECT_FALSE(second.damaged);
    EXPECT_FALSE(second.kept_as);
    EXPECT_EQ(second.entries, first.entries);

    // A damaged file found by a later save is kept too, never over the first.
    write_raw(file(), "\t" + damaged);
    // save reports the kept copy's path. history.txt.bak is taken, so the copy goes to the next
    // name, history.txt.bak.2.
    const auto saved = history::save(first.entries);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, tmp_.data_dir() / "history.txt.bak.2");
    EXPECT_EQ(slurp(tmp_.data_dir() / "history.txt.bak.2"), "\t" + damaged);
    EXPECT_EQ(slurp(tmp_.data_dir() / "history.txt.bak"), damaged);
    // With no damage, save succeeds and reports no kept path.
    const auto plain = history::save(first.entries);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(*plain) << "a file that reads whole is simply replaced";

    // A name with a bad byte is no lost line: kept in place, as U+FFFD.
    write_raw(file(), "111111111\tJos\xE9\n");
    // With no line lost, load_at_start leaves the file untouched, bad byte and all.
    EXPECT_FALSE(history::load_at_start().damaged);
    EXPECT_EQ(slurp(file()), "111111111\tJos\xE9\n");
}

TEST_F(HistoryFiles, AFileThatCannotBeKeptIsNeverWrittenOver) {
    // Fills every kept name from 1 to kMaxKept, which the error text gives as 100, so no further
    // copy can be made.
    for (int i = 1; i <= atomic_file::kMaxKept; ++i) write_raw(atomic_file::kept_name(file(), i), "x");
    const std::string damaged = "1\xFF\tperdida\n";
    write_raw(file(), damaged);
    const history::Loaded start = history::load_at_start();
    EXPECT_TRUE(start.damaged);
    EXPECT_FALSE(start.kept_as);
    // The damaged file cannot be copied, so save fails with that error and leaves the file as it
    // found it.
    const auto saved = history::save({{"555000111", ""}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), file().string() + ": não pôde ser lido nem guardado à parte (já há 100 cópias guardadas)");
    EXPECT_EQ(slurp(file()), damaged);
}

TEST_F(HistoryFiles, AReadOnlyMountFailsTheSaveAndSaysWhy) {
    ASSERT_TRUE(history::save(numbered(2)));
    const std::string before = slurp(file());
    // in_read_only_folder runs the save with the data folder read-only and gives back nothing when
    // it cannot, in which case the test is skipped. The error names the file and the system's
    // reason.
    const auto said = testing_support::in_read_only_folder(tmp_.data_dir(), [] {
        const auto saved = history::save(numbered(3));
        return saved ? std::string("saved") : saved.error();
    });
    if (!said) GTEST_SKIP() << "this process may not make a mount namespace";
    EXPECT_EQ(*said, file().string() + ": Read-only file system");
    EXPECT_EQ(slurp(file()), before);
}
