// One computer that is host and viewer at once, through the test relay on
// loopback: technician T views A while A views B. Files, listings, requests
// that act on a host and the ends of both sessions each stay in their own
// session.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "channels.h"
#include "engine_instance.h"
#include "engine_support.h"
#include "msgs.h"
#include "process.h"
#include "temp_home.h"

using namespace std::chrono_literals;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::string event_text(const UiEvent& e) {
    if (const auto* t = e.as<UiEvent::Transfer>()) {
        if (const auto* d = std::get_if<TransferEvent::Done>(&t->event.v))
            return fmt::format("Done {} {}", d->name, d->saved.value_or("-"));
        if (const auto* f = std::get_if<TransferEvent::Failed>(&t->event.v))
            return fmt::format("Failed '{}': {}", f->name, f->error);
        return "Progress";
    }
    if (const auto* l = e.as<UiEvent::FolderListing>()) {
        std::string s = fmt::format("FolderListing: {} [", l->path);
        for (const auto& x : l->entries) s += " " + x.name;
        return s + " ]";
    }
    if (const auto* c = e.as<UiEvent::Chat>()) {
        if (const auto* t = std::get_if<ChatMessage::Text>(&c->message.v)) return "Chat: " + t->text;
        return "Chat";
    }
    return describe(e);
}

// "SessionStarted: {session} ..."
std::string session_of(const std::string& described) {
    const auto at = described.find(": ") + 2;
    return described.substr(at, described.find(' ', at) - at);
}

fs::path put(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p;
}

bool make_folders(const fs::path& root) {
    fs::create_directories(root / "tmp");
    return fs::create_directories(root / "appdata" / "Palvero-Remote");
}

constexpr const char* kAsked = "Notice: O técnico pediu acesso de administrador. Confirme o aviso do Windows (UAC).";
constexpr const char* kNotDone = "Notice: A elevação a administrador não foi concluída.";
constexpr const char* kLinkUp = "Notice: Conexão direta (P2P) ativa.";

struct TwoRolesE2E : ::testing::Test {
    TempDir root;
    ScopedEnv appdata{"APPDATA", (root.path() / "appdata").string()};
    ScopedEnv home_env{"HOME", (root.path() / "home").string()};
    ScopedEnv tmp_env{"TMPDIR", (root.path() / "tmp").string()};
    bool folders = make_folders(root.path());  // before the relay's own temporary folder
    TestRelay relay{{"--max-seconds", "240"}};
    std::unique_ptr<Instance> t, a, b;
    std::string a_session, b_session;  // T's session with A, A's with B

    TwoRolesE2E() {
        const InstanceConfig config{.loopback_direct_link = true, .describe = event_text};
        t = std::make_unique<Instance>(relay.address(), root.path() / "t", config);
        a = std::make_unique<Instance>(relay.address(), root.path() / "a", config);
        b = std::make_unique<Instance>(relay.address(), root.path() / "b", config);
        t->registered();
        a->registered();
        b->registered();
    }
    ~TwoRolesE2E() override { net::ELEVATION_ASKED = false; }

    // All three share this process's home, so one received-files folder.
    fs::path received() const { return root.path() / "home" / "Documents" / "Palvero Remote" / "Arquivos recebidos"; }

    // T views A over a direct link, then A views B: the link is given up.
    void start_both() {
        t->send(SessionCommand::Connect{a->id, a->password});
        a_session = session_of(t->expect("SessionStarted: "));
        a->expect("SessionStarted: ");
        a->expect(kLinkUp);
        t->expect(kLinkUp);

        a->send(SessionCommand::Connect{b->id, b->password});
        b_session = session_of(a->expect("SessionStarted: "));
        b->expect("SessionStarted: ");
        EXPECT_EQ(a->expect("Notice: Conexão direta encerrada"), "Notice: Conexão direta encerrada; usando o servidor.");
        EXPECT_EQ(t->expect("Notice: Conexão direta encerrada"), "Notice: Conexão direta encerrada; usando o servidor.");
    }
};

TEST_F(TwoRolesE2E, NothingCrossesFromOneSessionToTheOther) {
    start_both();

    // Listings: each reply reaches the one who asked.
    put(root.path() / "em-a" / "de-a.txt", "a");
    put(root.path() / "em-b" / "de-b.txt", "b");
    t->send(SessionCommand::ListFolder{(root.path() / "em-a").string()});
    EXPECT_EQ(t->expect("FolderListing: "), "FolderListing: " + (root.path() / "em-a").string() + " [ de-a.txt ]");
    a->send(SessionCommand::ListFolder{(root.path() / "em-b").string()});
    EXPECT_EQ(a->expect("FolderListing: "), "FolderListing: " + (root.path() / "em-b").string() + " [ de-b.txt ]");

    // Files: a technician picks the folder on its host; the host A views does not.
    t->send(SessionCommand::SendFile{put(root.path() / "src" / "t.bin", "de T").string(), (root.path() / "de-t").string()});
    EXPECT_EQ(a->expect("Done ", 30s), "Done t.bin " + (root.path() / "de-t" / "t.bin").string());
    EXPECT_EQ(t->expect("Done ", 30s), "Done t.bin -");
    a->send(SessionCommand::SendFile{put(root.path() / "src" / "a.bin", "de A").string(), (root.path() / "de-a").string()});
    EXPECT_EQ(b->expect("Done ", 30s), "Done a.bin " + (root.path() / "de-a" / "a.bin").string());
    EXPECT_EQ(a->expect("Done ", 30s), "Done a.bin -");
    b->send(SessionCommand::SendFile{put(root.path() / "src" / "b.bin", "de B").string(), (root.path() / "de-b").string()});
    EXPECT_EQ(a->expect("Done ", 30s), "Done b.bin " + (received() / "b.bin").string());
    EXPECT_EQ(b->expect("Done ", 30s), "Done b.bin -");
    EXPECT_FALSE(fs::exists(root.path() / "de-b"));

    // Requests that act on a host: from each host's own technician, answered to it.
    t->send_peer(Bytes{17, 1});
    EXPECT_EQ(a->expect("RemoteRecording"), "RemoteRecording: true");
    t->send_peer(Bytes{23});
    EXPECT_EQ(a->expect("Notice: O técnico pediu"), kAsked);
    EXPECT_EQ(t->expect(kNotDone), kNotDone);
    EXPECT_TRUE(net::ELEVATION_ASKED.exchange(false));
    a->send_peer(Bytes{23});
    EXPECT_EQ(b->expect("Notice: O técnico pediu"), kAsked);
    EXPECT_EQ(a->expect(kNotDone), kNotDone);
    EXPECT_TRUE(net::ELEVATION_ASKED.exchange(false));
    // The same from B, which A only views, acts on nothing here; B's chat line
    // behind them marks that A has handled them.
    b->send_peer(Bytes{17, 0});
    b->send_peer(Bytes{23});
    b->send_peer(msgs::text_chat_message("marca"));
    EXPECT_EQ(a->expect("Chat: "), "Chat: marca");
    EXPECT_EQ(std::count(a->seen.begin(), a->seen.end(), std::string("RemoteRecording: false")), 0)
        << "B's recording state reached A's host session";

    // T leaves: A's host session ends, its viewer session goes on.
    t->send(SessionCommand::End{a_session});
    EXPECT_EQ(a->expect("TechnicianLeft"), "TechnicianLeft: " + a_session);
    EXPECT_TRUE(relay.wait(R"("sessions":1)"));
    a->send(SessionCommand::ListFolder{(root.path() / "em-b").string()});
    EXPECT_EQ(a->expect("FolderListing: "), "FolderListing: " + (root.path() / "em-b").string() + " [ de-b.txt ]");
    b->send(SessionCommand::SendFile{put(root.path() / "src" / "b2.bin", "de B de novo").string(), ""});
    EXPECT_EQ(a->expect("Done ", 30s), "Done b2.bin " + (received() / "b2.bin").string());

    // B ends: A's viewer session ends as well.
    b->send(SessionCommand::End{b_session});
    EXPECT_EQ(a->expect("SessionEnded"), "SessionEnded: peer_ended");
    EXPECT_TRUE(relay.wait(R"("sessions":0)"));

    // What must never have happened, now that every message has been handled.
    EXPECT_EQ(std::count(a->seen.begin(), a->seen.end(), std::string("SessionEnded: peer_ended")), 1);
    EXPECT_FALSE(net::ELEVATION_ASKED) << "B's request was never taken for a technician's";
    EXPECT_EQ(std::count(a->seen.begin(), a->seen.end(), std::string(kAsked)), 1) << a->seen_text();
    EXPECT_EQ(std::count(a->seen.begin(), a->seen.end(), std::string(kLinkUp)), 1) << "no link with B";
    EXPECT_TRUE(t->none("FolderListing: ", 200ms)) << "A's listing of B went to A only";
    EXPECT_EQ(std::count(t->seen.begin(), t->seen.end(), std::string(kNotDone)), 1) << t->seen_text();
    EXPECT_TRUE(t->none("Chat: ", 200ms));
    EXPECT_TRUE(b->none("FolderListing: ", 200ms));
    EXPECT_EQ(std::count(b->seen.begin(), b->seen.end(), std::string("Done t.bin -")), 0);
}

}  // namespace
