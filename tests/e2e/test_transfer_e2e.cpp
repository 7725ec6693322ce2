// Files between two session workers through the test relay on loopback: a
// file and a folder tree each way, a listing, a fetch, a clipboard batch,
// and a receive failure that the sender hears of.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "channels.h"
#include "engine_instance.h"
#include "engine_support.h"
#include "eventually.h"
#include "freezing_proxy.h"
#include "msgs.h"
#include "process.h"
#include "temp_home.h"
#include "timeouts.h"

using namespace std::chrono_literals;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::string event_text(const UiEvent& e) {
    if (const auto* t = e.as<UiEvent::Transfer>()) {
        if (const auto* p = std::get_if<TransferEvent::Progress>(&t->event.v))
            return fmt::format("Progress {} {}/{}", p->name, p->done, p->total);
        if (const auto* d = std::get_if<TransferEvent::Done>(&t->event.v))
            return fmt::format("Done {} {}", d->name, d->saved.value_or("-"));
        const auto& f = std::get<TransferEvent::Failed>(t->event.v);
        return fmt::format("Failed '{}': {}", f.name, f.error);
    }
    if (const auto* l = e.as<UiEvent::FolderListing>()) {
        std::string s = fmt::format("FolderListing: {} [", l->path);
        for (const auto& x : l->entries) s += fmt::format(" {}{}:{}", x.is_dir ? "d " : "", x.name, x.size);
        return s + fmt::format(" ] {}", l->error.value_or("-"));
    }
    if (const auto* c = e.as<UiEvent::Chat>())
        if (const auto* t = std::get_if<ChatMessage::Text>(&c->message.v)) return fmt::format("Chat '{}'", t->text);
    if (const auto* c = e.as<UiEvent::ClipboardFilesReceived>()) {
        std::string s = "ClipboardFiles:";
        for (const auto& p : c->paths) s += " " + p;
        return s;
    }
    return describe(e);
}

std::string data_of(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + static_cast<std::size_t>(seed)) % 256);
    return s;
}

fs::path put(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p;
}

struct TransferE2E : ::testing::Test {
    TempDir root;
    ScopedEnv appdata{"APPDATA", (root.path() / "appdata").string()};
    ScopedEnv home_env{"HOME", (root.path() / "home").string()};
    ScopedEnv tmp_env{"TMPDIR", (root.path() / "tmp").string()};
    Relay relay{{"--max-seconds", "240"}};
    std::unique_ptr<Instance> host, viewer;

    TransferE2E() {
        fs::create_directories(root.path() / "appdata" / "Palvero-Remote");
        fs::create_directories(root.path() / "tmp");
        const ServerAddress a{"127.0.0.1", "/ws", relay.port(), false};
        host = std::make_unique<Instance>(a, root.path() / "h", InstanceConfig{.describe = event_text});
        viewer = std::make_unique<Instance>(a, root.path() / "v", InstanceConfig{.describe = event_text});
        host->registered();
        viewer->registered();
        viewer->send(SessionCommand::Connect{host->id, host->password});
        viewer->expect("SessionStarted: ");
        host->expect("SessionStarted: ");
    }
    // Both instances share this process's home, so one received-files folder.
    fs::path received() const { return root.path() / "home" / "Documents" / "Palvero Remote" / "Arquivos recebidos"; }
    // The next n events with the prefix, sorted.
    static std::vector<std::string> expect_n(Instance& who, const std::string& prefix, int n,
                                             std::chrono::milliseconds limit = 20s) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(who.expect(prefix, limit));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(TransferE2E, AFileEachWay) {
    const std::string big = data_of(3 * 1024 * 1024 + 5, 1);  // beyond the window: acknowledgements must flow
    viewer->send(SessionCommand::SendFile{put(root.path() / "src" / "grande.bin", big).string(), ""});
    EXPECT_EQ(host->expect("Done ", 30s), "Done grande.bin " + (received() / "grande.bin").string());
    EXPECT_EQ(viewer->expect("Done ", 30s), "Done grande.bin -");
    EXPECT_EQ(slurp(received() / "grande.bin"), big);

    // The host names a folder; a viewer keeps files in its own.
    host->send(SessionCommand::SendFile{put(root.path() / "src" / "volta.txt", "de volta").string(),
                                        (root.path() / "escolha-do-host").string()});
    EXPECT_EQ(viewer->expect("Done ", 20s), "Done volta.txt " + (received() / "volta.txt").string());
    EXPECT_EQ(host->expect("Done ", 20s), "Done volta.txt -");
    EXPECT_EQ(slurp(received() / "volta.txt"), "de volta");
    EXPECT_FALSE(fs::exists(root.path() / "escolha-do-host"));
}

TEST_F(TransferE2E, AFolderTreeEachWay) {
    put(root.path() / "v" / "Fotos" / "a.jpg", "aa");
    put(root.path() / "v" / "Fotos" / "sub" / "b.jpg", "bbb");
    viewer->send(SessionCommand::SendFile{(root.path() / "v" / "Fotos").string(), ""});
    EXPECT_EQ(expect_n(*host, "Done ", 2), (std::vector<std::string>{
                                               "Done a.jpg " + (received() / "Fotos" / "a.jpg").string(),
                                               "Done b.jpg " + (received() / "Fotos" / "sub" / "b.jpg").string()}));
    EXPECT_EQ(slurp(received() / "Fotos" / "sub" / "b.jpg"), "bbb");
    EXPECT_EQ(expect_n(*viewer, "Done ", 2), (std::vector<std::string>{"Done a.jpg -", "Done b.jpg -"}));

    put(root.path() / "h" / "Docs" / "c.txt", "c");
    put(root.path() / "h" / "Docs" / "x" / "y" / "d.txt", "dd");
    host->send(SessionCommand::SendFile{(root.path() / "h" / "Docs").string(), ""});
    EXPECT_EQ(expect_n(*viewer, "Done ", 2), (std::vector<std::string>{
                                                 "Done c.txt " + (received() / "Docs" / "c.txt").string(),
                                                 "Done d.txt " + (received() / "Docs" / "x" / "y" / "d.txt").string()}));
    EXPECT_EQ(slurp(received() / "Docs" / "x" / "y" / "d.txt"), "dd");
}

TEST_F(TransferE2E, AListingAndAFetch) {
    const fs::path remote = root.path() / "remoto";
    put(remote / "b.txt", "12345");
    put(remote / "Pasta" / "c.txt", "c");
    put(remote / "Pasta" / "sub" / "d.txt", "dd");
    viewer->send(SessionCommand::ListFolder{remote.string()});
    EXPECT_EQ(viewer->expect("FolderListing: ", 20s), "FolderListing: " + remote.string() + " [ d Pasta:0 b.txt:5 ] -");
    viewer->send(SessionCommand::ListFolder{(remote / "falta").string()});
    EXPECT_EQ(viewer->expect("FolderListing: ", 20s), "FolderListing:  [ ] o caminho não existe");

    const fs::path local = root.path() / "local";
    viewer->send(SessionCommand::FetchFile{(remote / "Pasta").string(), local.string()});
    EXPECT_EQ(expect_n(*viewer, "Done ", 2),
              (std::vector<std::string>{"Done c.txt " + (local / "Pasta" / "c.txt").string(),
                                        "Done d.txt " + (local / "Pasta" / "sub" / "d.txt").string()}));
    EXPECT_EQ(slurp(local / "Pasta" / "sub" / "d.txt"), "dd");
    viewer->send(SessionCommand::FetchFile{(remote / "b.txt").string(), local.string()});
    EXPECT_EQ(viewer->expect("Done ", 20s), "Done b.txt " + (local / "b.txt").string());
}

TEST_F(TransferE2E, AClipboardBatch) {
    const fs::path c = put(root.path() / "v" / "copiado.txt", "copiado");
    put(root.path() / "v" / "Pasta" / "e.txt", "e");
    viewer->send(SessionCommand::SendClipboardFiles{{c.string(), (root.path() / "v" / "Pasta").string()}});
    const std::string got = host->expect("ClipboardFiles: ", 20s);
    const std::string prefix = "ClipboardFiles: " + (root.path() / "tmp" / "Palvero-Remote-Clip-").string();
    ASSERT_EQ(got.rfind(prefix, 0), 0u) << got;
    const fs::path dir = fs::path(got.substr(16, got.find(' ', 16) - 16)).parent_path();
    EXPECT_EQ(mode_of(dir) & 0777, 0700u);
    EXPECT_EQ(slurp(dir / "copiado.txt"), "copiado");
    EXPECT_EQ(slurp(dir / "Pasta" / "e.txt"), "e");
    std::vector<std::string> members{(dir / "Pasta").string(), (dir / "copiado.txt").string()};
    std::sort(members.begin(), members.end());
    std::vector<std::string> parts;
    std::string rest = got.substr(16);
    for (std::size_t at; (at = rest.find(' ')) != std::string::npos; rest = rest.substr(at + 1))
        parts.push_back(rest.substr(0, at));
    parts.push_back(rest);
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(parts, members) << "every member of the batch's folder, one level";
}

TEST_F(TransferE2E, AFileTheHostCouldNotSaveIsAFailureOnBothSides) {
    const fs::path full = root.path() / "cheia";
    put(full / "f", "0");
    for (int n = 2; n <= 9999; ++n) put(full / fmt::format("f ({})", n), "0");
    viewer->send(SessionCommand::SendFile{put(root.path() / "v" / "f", "dados").string(), full.string()});
    EXPECT_EQ(host->expect("Failed ", 20s), "Failed 'f': não foi possível salvar: File exists (os error 17)");
    EXPECT_EQ(viewer->expect("Done ", 20s), "Done f -");
    EXPECT_EQ(viewer->expect("Failed ", 20s), "Failed 'f': o outro computador cancelou ou não pôde gravar o arquivo");
    EXPECT_EQ(slurp(full / "f"), "0");
    const auto left = std::distance(fs::directory_iterator(full), fs::directory_iterator());
    EXPECT_EQ(left, 9999) << "no part file stays behind";
}

// Two session workers whose direct links stay on loopback, through the test
// relay run with the given arguments; both share one home.
struct LoopbackPairE2E : ::testing::Test {
    TempDir root;
    ScopedEnv appdata{"APPDATA", (root.path() / "appdata").string()};
    ScopedEnv home_env{"HOME", (root.path() / "home").string()};
    TestRelay relay;
    std::unique_ptr<Instance> host, viewer;

    explicit LoopbackPairE2E(std::vector<std::string> relay_args = {}, transfer::SendTimings transfers = {})
        : relay(std::move(relay_args)) {
        fs::create_directories(root.path() / "appdata" / "Palvero-Remote");
        InstanceConfig config{.loopback_direct_link = true, .describe = event_text};
        config.transfers = transfers;
        host = std::make_unique<Instance>(relay.address(), root.path() / "h", config);
        viewer = std::make_unique<Instance>(relay.address(), root.path() / "v", config);
        host->registered();
        viewer->registered();
    }
    fs::path received() const { return root.path() / "home" / "Documents" / "Palvero Remote" / "Arquivos recebidos"; }
    // FileStart messages the relay got from the viewer.
    int starts_through_relay() {
        const auto heads = relay.binary_heads(relay.conn_of(viewer->id));
        return static_cast<int>(std::count_if(heads.begin(), heads.end(), [](const std::string& h) { return h.starts_with("0c"); }));
    }
    // The next session's direct link waits (its "p2p" messages held at a relay
    // run with --p2p-hold) until send_before_the_link lets it come up.
    void hold_the_link() { ASSERT_TRUE(relay.ok(relay.control(R"({"cmd":"set","values":{"p2p_hold":true}})"))); }
    // The file starts through the relay, however quickly the link could come
    // up on this machine, and then the link comes up under it.
    void send_before_the_link(const fs::path& file) {
        const int before = starts_through_relay();
        viewer->send(SessionCommand::SendFile{file.string(), ""});
        EXPECT_TRUE(eventually([&] { return starts_through_relay() > before; })) << "the file never started";
        ASSERT_TRUE(relay.ok(relay.control(R"({"cmd":"set","values":{"p2p_hold":false}})")));
    }
};

// A relay slower than the direct link: what was sent through it before the
// link came up must not be overtaken by what follows over the link.
struct SlowRelayTransferE2E : LoopbackPairE2E {
    explicit SlowRelayTransferE2E(const char* forward_delay = "0.02")
        : LoopbackPairE2E({"--forward-delay", forward_delay, "--p2p-hold"}) {}
};

TEST_F(SlowRelayTransferE2E, AFileStartedBeforeTheLinkCameUpArrivesWhole) {
    const std::string big = data_of(6 * 1024 * 1024 + 11, 7);
    const std::string path = put(root.path() / "src" / "cedo.bin", big).string();
    viewer->send(SessionCommand::Connect{host->id, host->password});
    viewer->expect("SessionStarted: ");
    send_before_the_link(path);
    viewer->expect("Notice: Conexão direta (P2P) ativa.", 20s);
    EXPECT_EQ(host->expect("Done ", 60s), "Done cedo.bin " + (received() / "cedo.bin").string());
    EXPECT_EQ(viewer->expect("Done ", 60s), "Done cedo.bin -");
    EXPECT_TRUE(viewer->none("Failed ", 1s)) << viewer->seen_text();
    EXPECT_EQ(slurp(received() / "cedo.bin"), big);
    EXPECT_EQ(starts_through_relay(), 1);

    // With nothing of it left on the relay, the next file goes straight over
    // the link. The host's answer to the last bytes went ahead of this line on
    // the link: once the line is in, the viewer knows the file arrived.
    host->send(SessionCommand::PeerMessage{msgs::text_chat_message("recebido")});
    viewer->expect("Chat 'recebido'");
    const std::string second = data_of(300000, 8);
    viewer->send(SessionCommand::SendFile{put(root.path() / "src" / "depois.bin", second).string(), ""});
    EXPECT_EQ(host->expect("Done ", 30s), "Done depois.bin " + (received() / "depois.bin").string());
    EXPECT_EQ(slurp(received() / "depois.bin"), second);
    EXPECT_EQ(starts_through_relay(), 1);
}

// Slower still: each message waits a tenth of a second at the relay, so a
// file sent before the link came up is still there long after its sender is done.
struct SlowerRelayTransferE2E : SlowRelayTransferE2E {
    SlowerRelayTransferE2E() : SlowRelayTransferE2E("0.1") {}
};

// Waits for events starting with each prefix, in whichever order they come.
bool expect_all(Instance& who, std::vector<std::string> prefixes, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!prefixes.empty() && std::chrono::steady_clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const std::string got = who.expect("", std::max(left, std::chrono::milliseconds(1)));
        std::erase_if(prefixes, [&](const std::string& p) { return got.starts_with(p); });
    }
    return prefixes.empty();
}

TEST_F(SlowerRelayTransferE2E, AFileRightAfterTheFirstOnesDoneLeavesBothWholeInEveryRun) {
    const std::string first = data_of(2 * 1024 * 1024, 3);
    const std::string second = data_of(300000, 4);
    for (int run = 1; run <= 10; ++run) {
        SCOPED_TRACE(fmt::format("run {}", run));
        const std::string a = fmt::format("primeiro-{}.bin", run), b = fmt::format("segundo-{}.bin", run);
        const fs::path pa = put(root.path() / "src" / a, first), pb = put(root.path() / "src" / b, second);
        hold_the_link();
        viewer->send(SessionCommand::Connect{host->id, host->password});
        const std::string started = viewer->expect("SessionStarted: ");
        const std::string session = started.substr(16, started.find(' ', 16) - 16);
        host->expect("SessionStarted: ");
        send_before_the_link(pa);
        ASSERT_TRUE(expect_all(*viewer, {"Notice: Conexão direta (P2P) ativa.", "Done " + a}, 30s)) << viewer->seen_text();
        viewer->send(SessionCommand::SendFile{pb.string(), ""});
        EXPECT_EQ(host->expect("Done ", 60s), "Done " + a + " " + (received() / a).string());
        EXPECT_EQ(host->expect("Done ", 60s), "Done " + b + " " + (received() / b).string());
        EXPECT_EQ(viewer->expect("Done ", 30s), "Done " + b + " -");
        EXPECT_TRUE(slurp(received() / a) == first) << "the first file differs";
        EXPECT_TRUE(slurp(received() / b) == second) << "the second file differs";
        viewer->send(SessionCommand::End{session});
        ASSERT_EQ(host->expect("SessionEnded", 30s), "SessionEnded: peer_ended");
        for (Instance* who : {host.get(), viewer.get()})
            for (const auto& e : who->seen) EXPECT_FALSE(e.starts_with("Failed ")) << e;
        if (HasFailure()) break;
    }
}

// A relay slow enough that a file's tail is still on it well after the bound
// on an unconfirmed delivery has passed since its sender was done. The bound
// is shortened here (the product's is a minute, at a relay of 32 KB/s), the
// relay slowed to two messages a second, so that the case fits in seconds.
struct SlowRelayPastTheBoundE2E : LoopbackPairE2E {
    static constexpr auto kBound = 5s;
    SlowRelayPastTheBoundE2E()
        : LoopbackPairE2E({"--forward-delay", "0.5", "--p2p-hold"}, {.unconfirmed_on_relay = kBound}) {}
};

TEST_F(SlowRelayPastTheBoundE2E, AFileAfterTheBoundWaitsBehindWhatTheReceiverStillAcknowledges) {
    const std::string first = data_of(2 * 1024 * 1024, 3), second = data_of(300000, 4), third = data_of(300000, 5);
    const fs::path pa = put(root.path() / "src" / "a1.bin", first), pb = put(root.path() / "src" / "a2.bin", second),
                   pc = put(root.path() / "src" / "a3.bin", third);
    viewer->send(SessionCommand::Connect{host->id, host->password});
    viewer->expect("SessionStarted: ");
    host->expect("SessionStarted: ");
    send_before_the_link(pa);
    ASSERT_TRUE(expect_all(*viewer, {"Notice: Conexão direta (P2P) ativa.", "Done a1.bin"}, 30s)) << viewer->seen_text();
    viewer->send(SessionCommand::SendFile{pb.string(), ""});
    ASSERT_EQ(viewer->expect("Done ", 30s), "Done a2.bin -");
    // The bound passes since the second file's end, without a failure...
    EXPECT_TRUE(viewer->none("Failed ", kBound + 1s)) << viewer->seen_text();
    // ...while the first one's tail is still on the relay, acknowledged as it arrives.
    ASSERT_FALSE(fs::exists(received() / "a1.bin")) << "the relay was not slow enough for the case";
    viewer->send(SessionCommand::SendFile{pc.string(), ""});
    EXPECT_EQ(host->expect("Done ", 90s), "Done a1.bin " + (received() / "a1.bin").string());
    EXPECT_EQ(host->expect("Done ", 60s), "Done a2.bin " + (received() / "a2.bin").string());
    EXPECT_EQ(host->expect("Done ", 60s), "Done a3.bin " + (received() / "a3.bin").string());
    EXPECT_TRUE(slurp(received() / "a1.bin") == first) << "the first file differs";
    EXPECT_TRUE(slurp(received() / "a2.bin") == second) << "the second file differs";
    EXPECT_TRUE(slurp(received() / "a3.bin") == third) << "the third file differs";
    EXPECT_EQ(starts_through_relay(), 3) << "the third went behind the others";
    for (Instance* who : {host.get(), viewer.get()})
        for (const auto& e : who->seen) EXPECT_FALSE(e.starts_with("Failed ")) << e;
}

// A file on the direct link when the link's path stops carrying anything,
// both ways (the test proxy, as a network that drops the path: no reset,
// nothing more arrives), between two messages or in the middle of one. The
// link falls back within its bounds; the file fails then on both sides,
// saying that the direct link ended, the receiver keeps no part file, and
// the next file goes through the relay.
struct PathDrop {
    const char* name;
    bool viewer_sends;  // else the host
    bool between_messages;
};

void PrintTo(const PathDrop& d, std::ostream* os) { *os << d.name; }

struct LinkDropTransferE2E : LoopbackPairE2E, ::testing::WithParamInterface<PathDrop> {
    std::unique_ptr<FreezingProxy> proxy =
        std::make_unique<FreezingProxy>([this] { return relay.announced_p2p_port(); });

    // Whatever the receiver keeps of files, part files included.
    std::vector<std::string> kept() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(received(), ec)) out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_P(LinkDropTransferE2E, TheFileFailsWhenTheLinkEndsSayingSoAndTheNextGoesThroughTheRelay) {
    const PathDrop& drop = GetParam();
    const bool viewer_sends = drop.viewer_sends;
    ASSERT_NE(proxy->port(), 0);
    ASSERT_TRUE(TestRelay::ok(relay.control(fmt::format(R"({{"cmd":"set","values":{{"p2p_port":{}}}}})", proxy->port()))));
    viewer->send(SessionCommand::Connect{host->id, host->password});
    viewer->expect("SessionStarted: ");
    host->expect("SessionStarted: ");
    viewer->expect("Notice: Conexão direta (P2P) ativa.");
    host->expect("Notice: Conexão direta (P2P) ativa.");
    ASSERT_TRUE(proxy->wait_forwarding(1s));
    Instance& from = viewer_sends ? *viewer : *host;
    Instance& to = viewer_sends ? *host : *viewer;

    from.send(SessionCommand::SendFile{put(root.path() / "src" / "longo.bin", data_of(64 * 1024 * 1024, 9)).string(), ""});
    to.expect("Progress longo.bin 0/");  // it is under way over the link
    for (const auto way : {FreezingProxy::kToTarget, FreezingProxy::kToClient}) {
        if (drop.between_messages)
            proxy->cut(way);
        else
            proxy->freeze(way);
    }
    const auto dropped_at = std::chrono::steady_clock::now();
    const auto since_drop = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped_at).count();
    };

    const std::string sender_failed = from.expect("Failed ", 90s);
    const double sender_at = since_drop();
    const std::string receiver_failed = to.expect("Failed ", 90s);
    const double receiver_at = since_drop();
    std::cout << fmt::format("[ figures  ] {}: the sender's failure {:.1f} s after the drop, the receiver's by {:.1f} s\n",
                             drop.name, sender_at, receiver_at);
    EXPECT_EQ(sender_failed, "Failed 'longo.bin': rede: a conexão direta caiu");
    EXPECT_EQ(receiver_failed, "Failed 'longo.bin': a conexão direta caiu");
    // The link's own bound, and a little for the messages through the relay.
    const double bound = std::chrono::duration<double>(timeouts::kLinkSilence).count() + 5;
    EXPECT_LT(sender_at, bound);
    EXPECT_LT(receiver_at, bound);
    EXPECT_EQ(kept(), std::vector<std::string>{}) << "no part file stays behind";

    const std::string after = "depois do corte";
    from.send(SessionCommand::SendFile{put(root.path() / "src" / "depois.txt", after).string(), ""});
    EXPECT_EQ(to.expect("Done ", 30s), "Done depois.txt " + (received() / "depois.txt").string());
    EXPECT_EQ(slurp(received() / "depois.txt"), after);
}

// Not here: the host sending when the path drops between two messages. When
// the viewer's last answer got through, neither side owes the other a word
// on the link, and the host hears of the drop only when the technician does
// something or its screen changes.
INSTANTIATE_TEST_SUITE_P(Drops, LinkDropTransferE2E,
                         ::testing::Values(PathDrop{"ViewerSendsBetweenMessages", true, true},
                                           PathDrop{"ViewerSendsMidMessage", true, false},
                                           PathDrop{"HostSendsMidMessage", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
