// The files of the viewer's "Arquivos" panel reach the command loop as one
// batch, which waits for a send under way instead of refusing the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "conn_pair.h"
#include "net.h"
#include "session_shared.h"
#include "temp_dir.h"
#include "transfer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The constructor registers a send already under way, so every command here must wait for it;
// marking busy finished releases the wait.
struct SendFilesCommand : ::testing::Test {
    testing_support::TempDir dir;
    testing_support::ConnPair p;
    EventSender tx;
    EventReceiver rx;
    std::shared_ptr<SessionShared> s;
    std::unique_ptr<net::CommandLoop> loop;
    std::shared_ptr<transfer::OutgoingTransfer> busy = std::make_shared<transfer::OutgoingTransfer>(10);

    SendFilesCommand() {
        std::tie(tx, rx) = make_event_channel();
        s = std::make_shared<SessionShared>(make_shared_settings(Settings{}), ::Sender<InjectItem>{},
                                            std::make_shared<FakeClock>());
        // The connection is set before the command loop is built from the shared session.
        s->connection.set(p.conn);
        loop = std::make_unique<net::CommandLoop>(s, tx, net::EngineOptions{});
        auto cs = std::make_unique<CurrentSend>();
        cs->file_name = "outro";
        cs->transfer = busy;
        cs->transfer_id = 1;
        s->sends.replace(std::move(cs));
    }
    // Resets the shared session after each test.
    ~SendFilesCommand() override { net::reset_session(*s); }

    std::string file(const std::string& name, const std::string& data) {
        const fs::path path = dir.path() / name;
        // The file is written in binary mode and closed at the end of the statement, before the
        // path is returned.
        std::ofstream(path, std::ios::binary) << data;
        return path.string();
    }
    // Transfer results (progress left out) until `n` arrived or a few seconds passed.
    std::vector<std::string> results(std::size_t n) {
        std::vector<std::string> out;
        UiEvent e;
        // The five-second deadline is recomputed on each pass, so the loop stops after five
        // seconds with no event at all, or on the first receive that is not an item. Events other
        // than transfers, and transfer events that are neither Done nor Failed, are skipped
        // without counting.
        while (out.size() < n && rx.recv_until(std::chrono::steady_clock::now() + 5s, e) == RecvStatus::Item) {
            const auto* t = e.as<UiEvent::Transfer>();
            if (!t) continue;
            if (const auto* d = std::get_if<TransferEvent::Done>(&t->event.v)) out.push_back("Done " + d->name);
            if (const auto* f = std::get_if<TransferEvent::Failed>(&t->event.v))
                out.push_back("Failed '" + f->name + "': " + f->error);
        }
        return out;
    }
    // FileStart names on the wire, in order.
    std::vector<std::string> starts(std::size_t n) {
        std::vector<std::string> names;
        // Up to 50 reads; the last five bytes of each matching frame are taken as the name, which
        // fits the five-character names these tests use.
        for (int i = 0; i < 50 && names.size() < n; ++i)
            for (auto& [op, m] : p.frames(1, 5s))
                if (op == 2 && !m.empty() && m[0] == 12) names.push_back(std::string(m.end() - 5, m.end()));
        return names;
    }
};

// Within 30 ms nothing goes on the wire while the earlier send runs; once it is marked finished
// both files complete and start in the order given.
TEST_F(SendFilesCommand, SeveralFilesWaitTheirTurnInsteadOfFailing) {
    loop->on_command(SessionCommand::SendFiles{{file("a.txt", "aa"), file("b.txt", "bbb")}});
    EXPECT_FALSE(rx.try_recv()) << "nothing refused while the other send runs";
    EXPECT_TRUE(p.drain(30ms).empty());
    transfer::mark_finished(*busy);
    EXPECT_EQ(results(2), (std::vector<std::string>{"Done a.txt", "Done b.txt"}));
    EXPECT_EQ(starts(2), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// With no connection each path fails on its own, and a folder is named by its last path component
// like a file.
TEST_F(SendFilesCommand, WithoutAConnectionTheUserIsToldOfEachByName) {
    s->connection.clear();
    std::filesystem::create_directories(dir.path() / "pasta");
    loop->on_command(SessionCommand::SendFiles{{file("a.txt", "aa"), (dir.path() / "pasta").string()}});
    EXPECT_EQ(results(2), (std::vector<std::string>{"Failed 'a.txt': sem conexão", "Failed 'pasta': sem conexão"}));
}

}  // namespace
