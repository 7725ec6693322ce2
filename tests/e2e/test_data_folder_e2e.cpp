// A technician browses the host's files, but nothing of the program's own data
// folder (its relay secret, its unattended-access password) is listed or sent
// to him, whatever path he names: the folder, a link to it or to its identity,
// a tree that holds it. A file beside it still comes. The person at the host
// reads that it was asked for. Through the test relay, with the host's engine
// behind the desktop's logic, and with the real program as the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "engine_instance.h"
#include "engine_support.h"
#include "host_bar.h"
#include "identity.h"
#include "process.h"
#include "temp_home.h"
#include "xserver.h"

using namespace std::chrono_literals;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRefused = "Permission denied (os error 13)";
constexpr const char* kNotice = "O técnico pediu a pasta de dados do Palvero Remote e foi recusado.";

std::string event_text(const UiEvent& e) {
    if (const auto* l = e.as<UiEvent::FolderListing>()) {
        std::string s = "FolderListing:";
        for (const auto& x : l->entries) s += " " + x.name;
        return s + " | " + l->error.value_or("-");
    }
    if (const auto* t = e.as<UiEvent::Transfer>())
        if (const auto* d = std::get_if<TransferEvent::Done>(&t->event.v))
            return fmt::format("Done {} {}", d->name, d->saved.value_or("-"));
    return describe(e);
}

// What a technician's host has in its APPDATA: the data folder with the
// secrets, a file beside it, and links to the folder and to its identity.
struct HostFiles {
    fs::path data, appdata;
    fs::path to_data, to_identity;
    HostFiles(const fs::path& data_dir, const fs::path& links_at) : data(data_dir), appdata(data_dir.parent_path()) {
        write_raw(data / "identity.txt", "512345678\n0123456789abcdef0123456789abcdef\n");
        write_raw(appdata / "ao-lado.txt", "ao lado");
        fs::create_directories(links_at);
        to_data = links_at / "atalho";
        to_identity = links_at / "id-link";
        fs::create_directory_symlink(data, to_data);
        fs::create_symlink(data / "identity.txt", to_identity);
    }
};

// The technician's requests, and what he must get for them: refusals for the
// data folder, the file beside it, and nothing more.
void ask_and_check(Instance& technician, const HostFiles& host, const fs::path& local) {
    technician.send(SessionCommand::ListFolder{host.data.string()});
    EXPECT_EQ(technician.expect("FolderListing:"), fmt::format("FolderListing: | {}", kRefused));
    technician.send(SessionCommand::ListFolder{host.to_data.string()});
    EXPECT_EQ(technician.expect("FolderListing:"), fmt::format("FolderListing: | {}", kRefused));
    technician.send(SessionCommand::ListFolder{host.appdata.string()});
    const std::string parent = technician.expect("FolderListing:");
    EXPECT_EQ(parent.find("Palvero-Remote"), std::string::npos) << parent;
    EXPECT_NE(parent.find(" ao-lado.txt"), std::string::npos) << parent;

    technician.send(SessionCommand::FetchFile{host.to_identity.string(), local.string()});
    technician.send(SessionCommand::FetchFile{host.data.string(), local.string()});
    technician.send(SessionCommand::FetchFile{host.appdata.string(), local.string()});
    technician.send(SessionCommand::FetchFile{(host.appdata / "ao-lado.txt").string(), local.string()});
    // The host serves them in order: the file beside the folder comes twice,
    // first within its folder's tree, and nothing before or between.
    const std::string tree = technician.expect("Done ", 60s);
    const std::string single = technician.expect("Done ", 60s);
    EXPECT_EQ(tree, "Done ao-lado.txt " + (local / host.appdata.filename() / "ao-lado.txt").string());
    EXPECT_EQ(single, "Done ao-lado.txt " + (local / "ao-lado.txt").string());
    std::vector<std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(local))
        if (e.is_regular_file()) got.push_back(fs::relative(e.path(), local).string());
    std::vector<std::string> want{(host.appdata.filename() / "ao-lado.txt").string(), "ao-lado.txt"};
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "nothing but the file beside the folder";
}

using DataFolderE2E = host_bar::HostBarTest;

TEST_F(DataFolderE2E, NothingOfItReachesATechnicianAndThePersonAtTheHostIsTold) {
    // The relay alone: the direct link's notice would take the bar at a moment of its own.
    TestRelay relay({"--no-p2p-forward"});
    Instance host(relay.address(), homes.home());
    Instance technician(relay.address(), homes.home(), InstanceConfig{.describe = event_text});
    const HostFiles files(homes.data_dir(), homes.home());
    host.registered();
    technician.registered();
    technician.send(SessionCommand::Connect{host.id, host.password});
    technician.expect("SessionStarted: ");
    ASSERT_TRUE(shows(host, watching(technician)));
    clock->advance(5s);  // the bar is free for a notice

    const fs::path local = homes.home() / "recebidos";
    ask_and_check(technician, files, local);
    EXPECT_TRUE(shows(host, fmt::format("3|1|Encerrar|{}", kNotice)));
    // The technician's last file went after every answer: the host's events are all in.
    while (auto e = host.events.try_recv()) hand_over(host, std::move(*e));
    // Told for each request: the two listings, the link to the identity (a
    // file that could not be opened, as well), the folder, and the tree that held it.
    const auto told = std::count(host.seen.begin(), host.seen.end(), fmt::format("Notice: {}", kNotice));
    EXPECT_EQ(told, 5) << host.seen_text();
    EXPECT_NE(std::find(host.seen.begin(), host.seen.end(),
                        fmt::format("TransferFailed: 'id-link' não foi possível abrir: {}", kRefused)),
              host.seen.end())
        << host.seen_text();
}

// The real program as the host, its home and data folder of its own, and a
// technician who comes in with its fixed password.
struct DataFolderDesktopE2E : ::testing::Test {
    static constexpr const char* kHostId = "512345678";
    static constexpr const char* kPassword = "fixa-dados-42";
    std::unique_ptr<XServer> x;
    std::unique_ptr<TestRelay> relay;
    TempDir root;
    fs::path home = root.path() / "home";
    fs::path data = home / "Library" / "Application Support" / "Palvero-Remote";

    void SetUp() override {
        if (!XServer::available()) GTEST_SKIP() << "Xvfb is not installed";
        x = XServer::start();
        ASSERT_TRUE(x) << "the virtual X server did not start";
        relay = std::make_unique<TestRelay>(std::vector<std::string>{"--no-p2p-forward"});
        write_raw(data / "settings.json", fmt::format(R"({{"fixed_password":"{}"}})", kPassword));
    }
};

TEST_F(DataFolderDesktopE2E, TheRealProgramListsAndSendsNothingOfItsDataFolder) {
    const HostFiles files(data, home);
    Background desktop({PALVERO_BINARY}, relay->desktop_env(home, x->name()));
    ASSERT_TRUE(relay->wait(fmt::format(R"("registered":"{}")", kHostId), 30)) << desktop.stderr_text();

    EngineHomes homes;
    Instance technician(relay->address(), homes.home(), InstanceConfig{.describe = event_text});
    technician.registered();
    technician.send(SessionCommand::Connect{kHostId, kPassword});
    ASSERT_NE(technician.expect("SessionStarted: "), "") << desktop.stderr_text();
    ask_and_check(technician, files, homes.home() / "recebidos");
}

}  // namespace
