// The file self-test's own pieces: how it waits for one step's result, how
// it prints outcomes and where it fetches the file from.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "eventually.h"
#include "mac/filetest.h"

namespace {

using namespace std::chrono_literals;

TEST(FileTestText, DebugForms) {
    EXPECT_EQ(filetest::outcome_text({true, std::nullopt, ""}), "Ok(None)");
    EXPECT_EQ(filetest::outcome_text({true, "/tmp/x \"y\".bin", ""}), R"(Ok(Some("/tmp/x \"y\".bin")))");
    EXPECT_EQ(filetest::outcome_text({false, std::nullopt, "sem resposta em 90 s"}), R"(Err("sem resposta em 90 s"))");
    EXPECT_EQ(filetest::option_text(std::nullopt), "None");
    EXPECT_EQ(filetest::option_text("não é uma pasta"), R"(Some("não é uma pasta"))");
    // The explicit length of 11 keeps the NUL and the quote after it; a string built from the bare
    // literal would end at the NUL.
    EXPECT_EQ(filetest::debug_text(std::string("C:\\a\n\t\r\x01\x7f\0'", 11)), R"("C:\\a\n\t\r\u{1}\u{7f}\0'")");
}

// remote_file_path trims every trailing separator from the folder and joins with exactly one. It
// uses a backslash when the folder holds one or is a drive such as "d:", and a slash otherwise, so
// "D:\\\\\\" gives "D:\f.bin" and "/" gives "/f.bin".
TEST(FileTestText, RemotePath) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"C:\\Users\\ana", "C:\\Users\\ana\\f.bin"},
        {"C:\\", "C:\\f.bin"},
        {"D:\\\\\\", "D:\\f.bin"},
        {"/home/ana", "/home/ana/f.bin"},
        {"/home/ana//", "/home/ana/f.bin"},
        {"/", "/f.bin"},
        {"recebidos", "recebidos/f.bin"},
        {"recebidos/sub/", "recebidos/sub/f.bin"},
        {"sub\\x", "sub\\x\\f.bin"},
        {"d:", "d:\\f.bin"},
    };
    for (const auto& [folder, want] : rows) EXPECT_EQ(filetest::remote_file_path(folder, "f.bin"), want) << folder;
}

// Byte i of the test file is (7 × i) mod 251. So d[36] is 252 mod 251 = 1, and the last of the
// 700000 bytes is 4899993 mod 251 = 222.
TEST(FileTestText, TestFileContents) {
    const std::string d = filetest::test_file_contents();
    ASSERT_EQ(d.size(), 700000u);
    EXPECT_EQ(static_cast<unsigned char>(d[0]), 0);
    EXPECT_EQ(static_cast<unsigned char>(d[36]), (7 * 36) % 251);
    EXPECT_EQ(static_cast<unsigned char>(d[699999]), (7ull * 699999) % 251);
}

// A finished transfer: saved is empty for a file this side sent and holds the path for one it
// received.
UiEvent done(std::optional<std::string> saved, std::string name) {
    return UiEvent::Transfer{TransferEvent::Done{std::move(saved), std::move(name)}};
}
// A failed transfer of the named file, carrying the text that the outcome's Err shows.
UiEvent failed(std::string name, std::string error) {
    return UiEvent::Transfer{TransferEvent::Failed{std::move(name), std::move(error)}};
}

// All of a row's events sit in the channel before the wait starts. A send (Expect's first field
// true) ends only on a Done without a path, and a fetch only on a Done with one, both for the same
// name. A Failed with that name or an empty name, or an ended session, ends either with Err, and
// the 300 ms limit is reported as "1 s".
TEST(FileTestWait, EachStepDecidedByItsOwnEvents) {
    // late_failure is how long after a matching Done a Failed for the same file can still turn the
    // outcome into Err, as the refusal row shows.
    const filetest::Timings t{.transfer = 300ms, .late_failure = 100ms};
    const filetest::Expect send{true, "f.bin"};
    const filetest::Expect fetch{false, "f.bin"};
    struct Row {
        const char* what;
        filetest::Expect expect;
        std::vector<UiEvent> events;
        std::string want;
    };
    const std::vector<Row> rows = {
        {"a sent file", send,
         {UiEvent::Transfer{TransferEvent::Progress{true, 1, 2, "f.bin"}}, done(std::nullopt, "f.bin")}, "Ok(None)"},
        {"a refusal right after done", send, {done(std::nullopt, "f.bin"), failed("f.bin", "recusado")},
         R"(Err("recusado"))"},
        {"a received file's done does not end a send", send, {done("/x/f.bin", "f.bin")}, R"(Err("sem resposta em 1 s"))"},
        {"a sent file's done does not end a fetch", fetch, {done(std::nullopt, "f.bin")}, R"(Err("sem resposta em 1 s"))"},
        {"another file's done", send, {done(std::nullopt, "outro.bin")}, R"(Err("sem resposta em 1 s"))"},
        {"a fetched file", fetch, {done("/x/f.bin", "f.bin")}, R"(Ok(Some("/x/f.bin")))"},
        {"a receive failure without a name", fetch, {failed("", "o arquivo chegou incompleto")},
         R"(Err("o arquivo chegou incompleto"))"},
        {"another file's failure", fetch, {failed("outro.bin", "x"), done("/x/f.bin", "f.bin")}, R"(Ok(Some("/x/f.bin")))"},
        {"the session ends", send, {UiEvent::SessionEnded{"peer_offline"}}, R"x(Err("sessão encerrada (peer_offline)"))x"},
        {"the relay connection ends", fetch, {UiEvent::SessionEnded{"", true}},
         R"x(Err("sessão encerrada (a conexão com o servidor caiu)"))x"},
    };
    for (const auto& r : rows) {
        // A new channel per row, so no row's unread events reach the next.
        auto [tx, rx] = make_event_channel();
        for (const auto& e : r.events) tx.send(e);
        EXPECT_EQ(filetest::outcome_text(filetest::wait_transfer_result(rx, r.expect, t)), r.want) << r.what;
    }
}

TEST(FileTestWait, AFailureAfterTheGracePeriodIsNotTheSendsAndAClosedChannelEndsTheWait) {
    // The 30 s transfer limit lies far beyond the test's run, so only the Done and the 50 ms grace
    // can end the first wait.
    const filetest::Timings t{.transfer = 30s, .late_failure = 50ms};
    auto [tx, rx] = make_event_channel();
    tx.send(done(std::nullopt, "f.bin"));
    // The failure comes once the wait is over; a wait that ignored the grace
    // period would still be running 20 s on, and take it.
    std::atomic<bool> over{false};
    // This thread holds its failure until the wait has returned, or for 20 s at most.
    std::thread late([&tx, &over] {
        (void)testing_support::eventually([&over] { return over.load(); }, 20s, 5ms);
        tx.send(failed("f.bin", "tarde"));
    });
    const auto outcome = filetest::wait_transfer_result(rx, {true, "f.bin"}, t);
    // over is set only after the wait returns, so the failure always comes later. The join comes
    // before tx is reset because the thread uses tx by reference.
    over = true;
    late.join();
    EXPECT_EQ(filetest::outcome_text(outcome), "Ok(None)");
    // With its only sender dropped, the second channel is closed from the start. Its wait ends
    // with the same text as a timeout, naming the 30 s limit.
    tx.reset();
    auto [tx2, rx2] = make_event_channel();
    tx2.reset();
    EXPECT_EQ(filetest::outcome_text(filetest::wait_transfer_result(rx2, {true, "f.bin"}, t)), R"(Err("sem resposta em 30 s"))");
}

}  // namespace
