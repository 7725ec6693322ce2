/*
 * Tests command-line parsing, environment setup and server URL choice in entry. parse_args takes
 * the arguments and a default server URL. It returns LaunchOptions, or an error equal to
 * usage_text, and it sets PALVERO_SNAPSHOT_PAGES as a side effect of seeing --snapshot-pages.
 * EntryTest saves and restores every variable these functions touch, so cases leak nothing into
 * each other or into other tests.
 */
#include "entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "server_address.h"

namespace {

using testing_support::get_env;
using testing_support::set_env;

// Puts back every variable these functions read or write.
class EntryTest : public ::testing::Test {
protected:
    testing_support::SavedEnv saved_{"HOME", "APPDATA", "USERPROFILE", "PALVERO_SERVER", "PALVERO_SNAPSHOT_PAGES"};
};

// The default passed to parse_args. Cases without --server expect it back in server_url.
const std::string kStartUrl = "wss://start.example:1/ws";

// The arguments as a failure message shows them.
std::string shown(const std::vector<std::string>& args) {
    // Brackets make empty arguments and trailing spaces visible in failure messages.
    std::string out;
    for (const auto& a : args) out += "[" + a + "]";
    return out;
}

entry::LaunchOptions parse_ok(const std::vector<std::string>& args) {
    // Checks success without aborting and returns default options on failure, so the caller's
    // checks still run.
    auto r = entry::parse_args(args, kStartUrl);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : entry::LaunchOptions{};
}

}  // namespace

TEST(Entry, UsageText) {
    EXPECT_EQ(entry::usage_text(),
              "uso: Palvero-Remote [--server wss://host:porta/ws] [--probe] [--connect ID SENHA] "
              "[--snapshot pasta [--snapshot-pages]]");
}

TEST_F(EntryTest, ArgumentsThatAreUsageErrors) {
    // Options match exactly, so --PROBE, --probe= and a trailing space fail. A bare -psn or an
    // upper-case -PSN_ is refused, while -psn_ followed by anything is skipped. --file-test needs
    // three values, and a stray word after an option is an error.
    const std::vector<std::vector<std::string>> cases = {
        // a missing value
        {"--server"},
        {"--connect"},
        {"--connect", "123456789"},
        {"--snapshot"},
        {"--file-test"},
        {"--file-test", "123456789", "pw"},
        {"--probe", "--file-test", "1", "p"},
        // an argument the command line does not name
        {"--help"},
        {"-h"},
        {"--version"},
        {"--bogus"},
        {"--PROBE"},
        {"--probe="},
        {"--probe "},
        {"-probe"},
        {"--server=ws://h"},
        {""},
        {"-psn"},
        {"-PSN_0_1"},
        {"probe"},
        {"--probe", "extra"},
        {"--server", "ws://h", "ws://other"},
        {"--connect", "1", "p", "--snapshot-pages", "x"},
        {"--probe", "--help"},
        {"--probe\xFF"},
        {"\xFF"},
    };
    // Cleared before each case because --snapshot-pages sets the variable even when parsing later
    // fails.
    for (const auto& args : cases) {
        ::unsetenv("PALVERO_SNAPSHOT_PAGES");
        auto r = entry::parse_args(args, kStartUrl);
        ASSERT_FALSE(r) << shown(args);
        EXPECT_EQ(r.error(), entry::usage_text()) << shown(args);
    }
}

TEST_F(EntryTest, ArgumentsThatParse) {
    struct Case {
        std::vector<std::string> args;
        bool probe;
        std::string url;
        std::optional<std::pair<std::string, std::string>> connect;
        std::optional<std::string> snapshot;
        std::optional<std::vector<std::string>> file_test;
    };
    using P = std::pair<std::string, std::string>;
    using V = std::vector<std::string>;
    // A repeated option replaces the earlier one. The next argument is always taken as a value,
    // even when it looks like an option. Invalid UTF-8 in a value becomes U+FFFD, encoded EF BF
    // BD. An argument starting with -psn_ is skipped, even with an invalid byte after the prefix.
    const Case cases[] = {
        {{}, false, kStartUrl, {}, {}, {}},
        {{"--probe"}, true, kStartUrl, {}, {}, {}},
        {{"--probe", "--probe"}, true, kStartUrl, {}, {}, {}},
        {{"--server", "ws://x:9/ws"}, false, "ws://x:9/ws", {}, {}, {}},
        // a value is the next argument, whatever it looks like
        {{"--server", "--probe"}, false, "--probe", {}, {}, {}},
        {{"--server", ""}, false, "", {}, {}, {}},
        {{"--server", "a", "--server", "b"}, false, "b", {}, {}, {}},
        {{"--connect", "123456789", "pw"}, false, kStartUrl, P{"123456789", "pw"}, {}, {}},
        {{"--connect", "1", "a", "--connect", "2", "b"}, false, kStartUrl, P{"2", "b"}, {}, {}},
        {{"--connect", "--probe", "--server"}, false, kStartUrl, P{"--probe", "--server"}, {}, {}},
        {{"--snapshot", "/tmp/s"}, false, kStartUrl, {}, "/tmp/s", {}},
        {{"--snapshot", "a", "--snapshot", "b"}, false, kStartUrl, {}, "b", {}},
        {{"--file-test", "123456789", "pw", "/r"}, false, kStartUrl, {}, {}, V{"123456789", "pw", "/r"}},
        {{"--file-test", "1", "p", "/r", "--probe"}, true, kStartUrl, {}, {}, V{"1", "p", "/r"}},
        {{"--file-test", "1", "p", "/r", "--file-test", "2", "q", "/s"}, false, kStartUrl, {}, {}, V{"2", "q", "/s"}},
        {{"-psn_0_12345"}, false, kStartUrl, {}, {}, {}},
        {{"-psn_"}, false, kStartUrl, {}, {}, {}},
        {{"-psn_\xFF", "--probe"}, true, kStartUrl, {}, {}, {}},
        {{"--server", "ws://h", "--connect", "9", "s", "--snapshot", "d", "--snapshot-pages"},
         false, "ws://h", P{"9", "s"}, "d", {}},
        {{"--probe", "--server", "ws://h", "--probe"}, true, "ws://h", {}, {}, {}},
        {{"--server", "-psn_1"}, false, "-psn_1", {}, {}, {}},
        // the probe's and the desktop's options together: the probe runs
        {{"--probe", "--server", "ws://h", "--connect", "9", "s", "--snapshot", "d"},
         true, "ws://h", P{"9", "s"}, "d", {}},
        // values that are not UTF-8 are taken as text with replacement characters
        {{"--server", "ws://h\xFF/ws"}, false, "ws://h\xEF\xBF\xBD/ws", {}, {}, {}},
        {{"--connect", "1\xC3", "p\xFFw"}, false, kStartUrl, P{"1\xEF\xBF\xBD", "p\xEF\xBF\xBDw"}, {}, {}},
        {{"--snapshot", "/tmp/\xFE"}, false, kStartUrl, {}, "/tmp/\xEF\xBF\xBD", {}},
    };
    for (const auto& c : cases) {
        const std::string given = shown(c.args);
        const auto o = parse_ok(c.args);
        EXPECT_EQ(o.probe, c.probe) << given;
        EXPECT_EQ(o.server_url, c.url) << given;
        EXPECT_EQ(o.connect, c.connect) << given;
        EXPECT_EQ(o.snapshot, c.snapshot) << given;
        // file_test is compared as the vector of its id, password and folder.
        ASSERT_EQ(o.file_test.has_value(), c.file_test.has_value()) << given;
        if (o.file_test) {
            EXPECT_EQ((V{o.file_test->id, o.file_test->password, o.file_test->folder}), *c.file_test) << given;
        }
    }
}

TEST_F(EntryTest, SnapshotPagesSetsTheVariableWhileParsing) {
    ::unsetenv("PALVERO_SNAPSHOT_PAGES");
    // Without --snapshot-pages, the variable stays unset.
    auto plain = entry::parse_args(std::vector<std::string>{"--probe", "--snapshot", "d"}, kStartUrl);
    ASSERT_TRUE(plain);
    EXPECT_EQ(get_env("PALVERO_SNAPSHOT_PAGES"), std::nullopt);

    // Taken as the value of --server, it is no option.
    auto as_value = entry::parse_args(std::vector<std::string>{"--server", "--snapshot-pages"}, kStartUrl);
    ASSERT_TRUE(as_value);
    EXPECT_EQ(as_value->server_url, "--snapshot-pages");
    EXPECT_EQ(get_env("PALVERO_SNAPSHOT_PAGES"), std::nullopt);

    // On its own, --snapshot-pages sets the variable to "1" but sets neither snapshot nor probe.
    auto alone = entry::parse_args(std::vector<std::string>{"--snapshot-pages"}, kStartUrl);
    ASSERT_TRUE(alone);
    EXPECT_FALSE(alone->snapshot);
    EXPECT_FALSE(alone->probe);
    EXPECT_EQ(get_env("PALVERO_SNAPSHOT_PAGES"), "1");

    // Set before the usage error that follows it.
    ::unsetenv("PALVERO_SNAPSHOT_PAGES");
    auto bad = entry::parse_args(std::vector<std::string>{"--snapshot-pages", "--bogus"}, kStartUrl);
    EXPECT_FALSE(bad);
    EXPECT_EQ(get_env("PALVERO_SNAPSHOT_PAGES"), "1");

    ::setenv("PALVERO_SNAPSHOT_PAGES", "0", 1);
    // An existing "0" is overwritten with "1".
    ASSERT_TRUE(entry::parse_args(std::vector<std::string>{"--snapshot", "d", "--snapshot-pages"}, kStartUrl));
    EXPECT_EQ(get_env("PALVERO_SNAPSHOT_PAGES"), "1");
}

TEST_F(EntryTest, PrepareEnvironmentFromHome) {
    struct Case {
        std::optional<std::string> home;
        std::string appdata, userprofile;
    } cases[] = {
        {"/home/ana", "/home/ana/Library/Application Support", "/home/ana"},
        {"/home/ana/", "/home/ana/Library/Application Support", "/home/ana/"},
        {"/", "/Library/Application Support", "/"},
        {"rel/dir", "rel/dir/Library/Application Support", "rel/dir"},
        {"/home/\xFF", "/home/\xFF/Library/Application Support", "/home/\xFF"},  // raw bytes kept
        {"", "Library/Application Support", ""},
        {std::nullopt, "Library/Application Support", ""},
    };
    for (const auto& c : cases) {
        set_env("HOME", c.home);
        ::setenv("APPDATA", "/stale", 1);
        ::unsetenv("USERPROFILE");
        // APPDATA is preset to /stale and USERPROFILE is cleared. Both are therefore written fresh
        // on every call: APPDATA becomes HOME joined with Library/Application Support without
        // doubling a slash, and USERPROFILE becomes HOME. An empty or unset HOME gives a relative
        // APPDATA and an empty USERPROFILE, and HOME itself is never changed.
        entry::prepare_environment();
        EXPECT_EQ(get_env("APPDATA"), c.appdata) << c.home.value_or("<unset>");
        EXPECT_EQ(get_env("USERPROFILE"), c.userprofile) << c.home.value_or("<unset>");
        EXPECT_EQ(get_env("HOME"), c.home);
    }
}

TEST_F(EntryTest, ServerUrlFromEnvironment) {
    struct Case {
        std::optional<std::string> value;
        std::string want;
    } cases[] = {
        {std::nullopt, default_server_url()},
        {"ws://127.0.0.1:9/ws", "ws://127.0.0.1:9/ws"},
        {"ws://h\xC3\xA9/ws", "ws://h\xC3\xA9/ws"},
        {"ws://h\xFF/ws", default_server_url()},
        {"\xC3", default_server_url()},
        {"", ""},  // set: used as it is, and then refused by the address parser
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) {
        set_env("PALVERO_SERVER", c.value);
        // PALVERO_SERVER is used as it stands when set to valid UTF-8, even if empty or not a URL.
        // When it is unset or not UTF-8, default_server_url is used.
        EXPECT_EQ(entry::choose_server_url(), c.want) << c.value.value_or("<unset>");
    }
}
