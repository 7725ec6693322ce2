// One desktop per data folder, and the password of --connect kept out of the
// process's command line.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "mac/app.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first launch takes the folder's lock and listens, and each later launch only signals that
// listener; accept_reopen_requests reports how many signals are waiting.
TEST(SingleDesktop, ALaterLaunchSignalsTheRunningOne) {
    testing_support::TempDir dir;
    const fs::path data = dir.path() / "Palvero-Remote";
    auto first = app::claim_instance(data, 50ms);
    ASSERT_TRUE(first.primary);
    ASSERT_TRUE(first.listener.valid());
    EXPECT_EQ(app::accept_reopen_requests(first.listener.get()), 0);

    for (int i = 1; i <= 2; ++i) {
        auto later = app::claim_instance(data, 50ms);
        EXPECT_FALSE(later.primary);
        EXPECT_TRUE(later.signalled);
        // A launch that signalled is left holding no lock.
        EXPECT_FALSE(later.lock.valid());
    }
    EXPECT_EQ(app::accept_reopen_requests(first.listener.get()), 2);

    // Replacing the result with an empty one releases the lock and the listener, but desktop.sock
    // stays behind in the folder.
    first = {};  // the running desktop ended
    auto next = app::claim_instance(data, 50ms);
    EXPECT_TRUE(next.primary) << "its stale socket file is no obstacle";
    EXPECT_TRUE(next.listener.valid());
    // The new primary answers later launches just as the first one did.
    EXPECT_TRUE(app::claim_instance(data, 50ms).signalled);
}

TEST(SingleDesktop, AHolderThatDoesNotListenIsReportedAfterThePatience) {
    testing_support::TempDir dir;
    const fs::path data = dir.path() / "Palvero-Remote";
    auto first = app::claim_instance(data, 50ms);
    ASSERT_TRUE(first.primary);
    // The lock stays held while nobody listens, so a later launch can neither claim nor signal,
    // and after 100 ms of patience it gives up with both flags false.
    first.listener.reset();
    fs::remove(data / "desktop.sock");
    auto later = app::claim_instance(data, 100ms);
    EXPECT_FALSE(later.primary);
    EXPECT_FALSE(later.signalled);
}

TEST(SingleDesktop, ADataFolderTooLongForASocketPathStillWorks) {
    testing_support::TempDir dir;
    // The path grows to at least 200 characters, longer than a Unix socket address can hold, yet
    // the socket file still ends up in the folder itself.
    fs::path data = dir.path();
    while (data.string().size() < 200) data /= "pasta-com-nome-comprido";
    auto first = app::claim_instance(data, 50ms);
    ASSERT_TRUE(first.primary);
    ASSERT_TRUE(first.listener.valid());
    EXPECT_TRUE(fs::exists(data / "desktop.sock")) << "the socket sits in the data folder";
    EXPECT_TRUE(app::claim_instance(data, 50ms).signalled);
    EXPECT_EQ(app::accept_reopen_requests(first.listener.get()), 1);
}

// With no data folder there is nothing to lock, so every launch is primary.
TEST(SingleDesktop, WithoutADataFolderEveryLaunchRuns) {
    auto a = app::claim_instance(std::nullopt, 50ms);
    auto b = app::claim_instance(std::nullopt, 50ms);
    EXPECT_TRUE(a.primary && b.primary);
    EXPECT_FALSE(a.lock.valid());
}

TEST(SecretArguments, OnlyThePasswordsOfConnect) {
    // Each case gives the arguments without a program name, and the indices of the passwords,
    // which are the second value after each --connect. A --connect taken as another option's
    // value, or followed by fewer than two values, marks nothing.
    const struct {
        std::vector<std::string> args;
        std::vector<std::size_t> want;
    } cases[] = {
        {{"--connect", "123", "s3nha"}, {2}},
        {{"--server", "ws://h", "--connect", "1", "a", "--connect", "2", "b"}, {4, 7}},
        {{"--server", "--connect", "1", "2"}, {}},  // --connect is the server's value here
        {{"--connect", "1"}, {}},
        {{"--file-test", "1", "p", "/x", "--connect", "9", "q"}, {6}},
        {{"--snapshot", "--connect", "--probe"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(app::secret_argument_indices(c.args), c.want) << fmt::format("{}", fmt::join(c.args, " "));
}

// Here argv[0] is the program name, so the password sits at index 3. It is overwritten with NULs
// across its whole length, while the ID and later arguments stay as they were.
TEST(SecretArguments, AreWipedInPlace) {
    std::string a0 = "Palvero-Remote", a1 = "--connect", a2 = "123456789", a3 = "s3nha", a4 = "--snapshot-pages";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    app::scrub_secret_arguments(5, argv);
    EXPECT_STREQ(argv[2], "123456789");
    EXPECT_EQ(std::string(a3.data(), a3.size()), std::string(5, '\0'));
    EXPECT_STREQ(argv[4], "--snapshot-pages");
}

}  // namespace
