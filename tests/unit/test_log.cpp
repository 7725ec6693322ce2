/*
 * Tests the connection log. format_line builds a timestamped line, and sanitize escapes control
 * and invisible characters and shortens long messages. append_connection_log writes one line per
 * call into a file in the data folder, rotates that file once it is too large, and writes nothing
 * when the folder or APPDATA is missing or the log path is no regular file. RepeatedLines lets the
 * first line of each kind through and turns repeats into count lines on a fake clock. LogFiles
 * gives each test a temporary home with the data folder made, and line_at builds the exact line
 * the file should hold for a given time.
 */
#include "log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "fd.h"
#include "log_repeats.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

using testing_support::slurp;
using testing_support::write_raw;

// A throw-away home with the data folder made.
class LogFiles : public ::testing::Test {
protected:
    LogFiles() { fs::create_directories(dir_); }

    // Path of the current log file. Rotation moves it to old_log().
    fs::path log_path() const { return dir_ / "conexao.txt"; }
    fs::path old_log() const { return dir_ / "conexao.old.txt"; }

    testing_support::TempHome tmp_;
    // dir_ is declared after tmp_, so tmp_ is already constructed when data_dir() is called.
    const fs::path dir_ = tmp_.data_dir();
};

// std::tm counts years from 1900 and months from 0, so 2024-03 becomes tm_year 124 and tm_mon 2.
// Every other field stays zero.
std::tm make_tm(int year, int mon, int day, int h, int m, int s) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

// Converts with the local time zone, then formats the result as append_connection_log is expected
// to.
std::string line_at(std::time_t when, const std::string& message) {
    std::tm local{};
    ::localtime_r(&when, &local);
    return conn_log::format_line(local, message);
}

// Appended where a message is cut. Its size is 3 bytes, which the length bound in the cut test
// allows for.
const std::string kEllipsis = "\xE2\x80\xA6";
// A fixed instant keeps the expected lines reproducible.
constexpr std::time_t kWhen = 1'700'000'000;

// A kind's first line at once; more of it counted and written once a minute.
TEST(RepeatedLines, OneLineOfAKindAtOnceThenACountAMinute) {
    using namespace std::chrono_literals;
    // The fake clock is shared with RepeatedLines, so the test moves time forward by hand.
    auto clock = std::make_shared<FakeClock>();
    std::vector<std::string> lines;
    conn_log::RepeatedLines log(clock, [&](std::string_view l) { lines.emplace_back(l); });
    // With nothing counted, no count line is due.
    EXPECT_FALSE(log.next_due());
    // Only the first of these 1000 lines is written. The other 999 are counted under their kind,
    // while a different kind is written at once.
    for (int i = 0; i < 1000; ++i) {
        log.add("início ignorado", "início ignorado: sessão " + std::to_string(i));
        clock->advance(10ms);
    }
    log.add("presença ignorada", "presença ignorada: x");
    EXPECT_EQ(lines, (std::vector<std::string>{"início ignorado: sessão 0", "presença ignorada: x"}));
    // The clock moved 10 ms after each of the 1000 adds, 10 s in all, so start is the time of the
    // first add and its count is due 60 s later.
    const auto start = clock->now() - 10s;
    ASSERT_TRUE(log.next_due());
    EXPECT_EQ(*log.next_due(), start + 60s);

    // Moves the clock to 1 ms before the count is due.
    clock->advance(start + 60s - 1ms - clock->now());
    log.flush_due();
    EXPECT_EQ(lines.size(), 2u) << "not yet";
    clock->advance(1ms);
    log.flush_due();
    EXPECT_EQ(lines.back(), "início ignorado: mais 999 vezes no último minuto");
    EXPECT_FALSE(log.next_due()) << "nothing counted";

    // Still within a minute of that count line: counted, and a count due by then
    // goes out with the next line of its kind too.
    log.add("início ignorado", "início ignorado: sessão a");
    // This add falls within a minute of the count line, so it is only counted.
    EXPECT_EQ(lines.size(), 3u);
    clock->advance(60s);
    log.add("início ignorado", "início ignorado: sessão b");
    // The count of 2 includes both this add and the one before it.
    EXPECT_EQ(lines.back(), "início ignorado: mais 2 vezes no último minuto");
    // Once a minute has passed without one, the next is written whole.
    clock->advance(60s);
    log.add("início ignorado", "início ignorado: sessão c");
    EXPECT_EQ(lines.back(), "início ignorado: sessão c");
    // The end of the relay session writes what is counted, due or not.
    log.add("início ignorado", "início ignorado: sessão d");
    log.add("presença ignorada", "presença ignorada: y");
    log.add("presença ignorada", "presença ignorada: z");
    // y is written because no line of its kind was written in the last minute. z is only counted.
    EXPECT_EQ(lines.back(), "presença ignorada: y");
    // flush_all writes every pending count whether due or not. A count of 1 uses the singular
    // form.
    log.flush_all();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"início ignorado: mais 1 vez no último minuto",
                                        "presença ignorada: mais 1 vez no último minuto"}));
    EXPECT_FALSE(log.next_due());
}

}  // namespace

// A line is the date and time, a version tag, the message and a newline. The year is padded to
// four digits, so 999 becomes 0999, and a newline inside the message is escaped.
TEST(ConnLog, LineFormat) {
    struct Case {
        std::tm when;
        std::string message, line;
    } cases[] = {
        {make_tm(2024, 3, 5, 7, 8, 9), "123456789 principal online 5400s, sendo visto: encerrada",
         "2024-03-05 07:08:09 v0.17.6 123456789 principal online 5400s, sendo visto: encerrada\n"},
        {make_tm(999, 12, 31, 23, 59, 59), "", "0999-12-31 23:59:59 v0.17.6 \n"},
        {make_tm(2025, 1, 1, 0, 0, 0), "a\nb", "2025-01-01 00:00:00 v0.17.6 a\\nb\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(conn_log::format_line(c.when, c.message), c.line);
}

TEST(ConnLog, SanitizeEscapesControlCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text, acentuação", "plain text, acentuação"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\n2024-01-01 00:00:00 v0.17.6 forjada", "\\n2024-01-01 00:00:00 v0.17.6 forjada"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"c1\xC2\x85\xC2\x9B", "c1\\u{85}\\u{9b}"},
        {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
        {"back\\slash", "back\\slash"},
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},
        // Seen, never obeyed: a direction control, a zero-width space, a separator.
        {"111\xE2\x80\xAE" "111 tentou", "111\\u{202e}111 tentou"},
        {"\xE2\x81\xA6" "a\xE2\x81\xA9", "\\u{2066}a\\u{2069}"},
        {"111\xE2\x80\x8B" "111", "111\\u{200b}111"},
        {"\xEF\xBB\xBFx", "\\u{feff}x"},
        {"a\xE2\x80\xA8" "2024-01-01 forjada", "a\\u{2028}2024-01-01 forjada"},
        {"Z\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81", "Z\xCC\x81\xCC\x81\xCC\x81"},
    };
    for (const auto& c : cases) EXPECT_EQ(conn_log::sanitize(c.in), c.out) << c.in;
}

// Output keeps at most 300 bytes before the ellipsis, and a cut never splits a UTF-8 character or
// an escape. "a" followed by 150 two-byte characters is 301 bytes. Keeping 300 would split the
// last one, so only 1 + 298 bytes stay. 299 letters plus a newline would need 301 bytes once
// escaped, so the escape is dropped. 200 newlines give 150 two-byte escapes, exactly 300 bytes.
TEST(ConnLog, SanitizeCutsAtACharacterAndEscapeBoundary) {
    std::string e150;
    for (int i = 0; i < 150; ++i) e150 += "\xC3\xA9";  // 300 bytes
    struct Case {
        std::string in, out;
    } cases[] = {
        {std::string(300, 'a'), std::string(300, 'a')},
        {std::string(301, 'a'), std::string(300, 'a') + kEllipsis},
        {std::string(100000, 'a'), std::string(300, 'a') + kEllipsis},
        {e150, e150},
        {"a" + e150, "a" + e150.substr(0, 298) + kEllipsis},  // never half an é
        {std::string(299, 'a') + "\n", std::string(299, 'a') + kEllipsis},  // never half an escape
        {std::string(298, 'a') + "\n", std::string(298, 'a') + "\\n"},
        {std::string(200, '\n'), [] {
             std::string s;
             for (int i = 0; i < 150; ++i) s += "\\n";
             return s + kEllipsis;
         }()},
    };
    for (const auto& c : cases) {
        const std::string got = conn_log::sanitize(c.in);
        EXPECT_EQ(got, c.out) << c.in.substr(0, 20);
        // Bounds every result, so no input can grow the log line past 300 bytes plus the ellipsis.
        EXPECT_LE(got.size(), 300 + kEllipsis.size());
    }
}

TEST_F(LogFiles, AppendsOneLinePerCall) {
    // Each call adds one line. The CR LF inside the second message must not start a third line.
    conn_log::append_connection_log("primeira", kWhen);
    conn_log::append_connection_log("segunda\r\nlinha falsa", kWhen + 61);
    const std::string expected = line_at(kWhen, "primeira") + line_at(kWhen + 61, "segunda\r\nlinha falsa");
    EXPECT_EQ(slurp(log_path()), expected);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 2);
    // The date and time take 19 characters, so the rest starts at the blank before the version
    // tag.
    EXPECT_EQ(line_at(kWhen, "x").substr(19), " v0.17.6 x\n");

    struct stat st {};
    ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
    // Masking with 07777 keeps every permission bit, including setuid, setgid and sticky, so the
    // file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LogFiles, RotatesOnlyAboveTheLimit) {
    const std::size_t limit = conn_log::kRotateAbove;
    // Pins the limit at 512 KiB, which the two file sizes below depend on.
    ASSERT_EQ(limit, 524288u);

    // Exactly at the limit: kept, the line added to it.
    const std::string at_limit(limit, 'x');
    write_raw(log_path(), at_limit);
    conn_log::append_connection_log("m1", kWhen);
    // At exactly the limit, the file is kept and the new line is appended to it.
    EXPECT_EQ(slurp(log_path()), at_limit + line_at(kWhen, "m1"));
    EXPECT_FALSE(fs::exists(old_log()));

    // One byte more: moved over an older old file, the line starts a new file.
    const std::string above(limit + 1, 'y');
    write_raw(log_path(), above);
    write_raw(old_log(), "older");
    conn_log::append_connection_log("m2", kWhen);
    // Rotation replaces an existing old file instead of keeping it.
    EXPECT_EQ(slurp(old_log()), above);
    EXPECT_EQ(slurp(log_path()), line_at(kWhen, "m2"));
}

TEST_F(LogFiles, WritesNothingWithoutTheFolderOrAppdata) {
    // Without the data folder, append_connection_log writes nothing and does not create the
    // folder.
    fs::remove_all(dir_);
    conn_log::append_connection_log("perdida", kWhen);
    EXPECT_FALSE(fs::exists(dir_));

    fs::create_directories(dir_);
    ::unsetenv("APPDATA");
    // With APPDATA unset, neither the timed call nor the untimed one writes a file, even though
    // the folder exists.
    conn_log::append_connection_log("perdida", kWhen);
    conn_log::append_connection_log("perdida");
    EXPECT_FALSE(fs::exists(log_path()));
}

// When a FIFO or a folder stands where the log file should be, append_connection_log must return
// without waiting and leave that path as it was.
TEST_F(LogFiles, ALogThatIsNoFileIsLeftAloneWithoutWaiting) {
    using namespace std::chrono_literals;
    const struct {
        const char* what;
        bool fifo;
        bool held;  // a reader has it open
    } cases[] = {
        {"a FIFO nobody reads", true, false},
        {"a FIFO a reader holds", true, true},
        {"a folder", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(log_path());
        if (c.fifo)
            ASSERT_EQ(::mkfifo(log_path().c_str(), 0600), 0);
        else
            fs::create_directories(log_path());
        UniqueFd reader;
        // O_NONBLOCK lets this reader open the FIFO without waiting for a writer.
        if (c.held) reader.reset(::open(log_path().c_str(), O_RDONLY | O_NONBLOCK));
        // The append runs on another thread, so a log that blocks shows up as a timeout instead of
        // a hung test.
        auto done = std::async(std::launch::async, [] { conn_log::append_connection_log("perdida", kWhen); });
        if (done.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the log waited for a reader";
            // Opening a reader releases a writer blocked on the FIFO's open, so the test can
            // finish after reporting the failure.
            reader.reset(::open(log_path().c_str(), O_RDONLY | O_NONBLOCK));  // lets it through
            done.wait();
        }
        if (reader.valid()) {
            char buf[512];
            // A result of 0 (no writer) or -1 (no data) both mean the log wrote nothing into the
            // FIFO.
            EXPECT_LE(::read(reader.get(), buf, sizeof buf), 0) << "nothing written into it";
        }
        EXPECT_EQ(fs::is_fifo(log_path()), c.fifo) << "left as it is";
    }
}
