// Files arriving through the dispatcher into a temporary home: part files,
// acknowledgements, digests, free names, where files may land, and the
// answers to our own sends.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>

#include <fmt/format.h>

#include "channels.h"
#include "dispatch_rig.h"
#include "le.h"
#include "msgs.h"
#include "sha256.h"
#include "temp_home.h"
#include "transfer.h"

namespace {

namespace fs = std::filesystem;
using namespace dispatch_rig;
using testing_support::TempHome;
using Lines = std::vector<std::string>;

// Builds a FileStart message. The builder's result is dereferenced directly, so each caller here
// relies on the builder accepting its arguments.
Bytes start(std::uint32_t id, std::uint64_t size, std::uint8_t flags, std::string_view folder, std::string_view name) {
    return *msgs::file_start_message(id, size, flags, folder, name);
}
Bytes chunk(std::uint32_t id, std::string_view data) { return msgs::file_chunk_message(id, as_bytes(data)); }
// The FileEnd carries the SHA-256 of the given text. Passing the same text as the chunks makes the
// digest match; passing a shorter text, as the incomplete-file row does, gives a digest for other
// bytes.
Bytes end(std::uint32_t id, std::string_view data) { return msgs::file_end_message(id, sha256::of(as_bytes(data))); }
// Encodes the value as four little-endian bytes, used below to hand-build FileStart messages field
// by field.
Bytes u32le(std::uint32_t v) {
    Bytes out;
    le::put_u32(out, v);
    return out;
}

// Fills n bytes with i % 241. Because 65536 % 241 is 225, each 64 KiB chunk starts at a different
// phase of the pattern, so a dropped, repeated or reordered chunk changes the saved bytes.
std::string data_of(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 241);
    return s;
}

// Each test gets a fresh temporary root and a dispatcher rig. The constructor builds a single-peer
// viewer, and make() swaps in another setup.
struct Receive : ::testing::Test {
    TempHome home;
    std::unique_ptr<Rig> rig;

    Receive() { make(false, Viewer, {}); }
    // Replacing the unique_ptr destroys the previous rig, so every row that calls make() starts
    // with no transfers, sends or queued events left over.
    void make(bool multi, int role, const std::vector<ViewerSlot>& slots) {
        rig = std::make_unique<Rig>(multi, role, slots);
    }
    // The default folder for received files, below the temporary home's Documents.
    fs::path received() const { return home.home() / "Documents" / "Palvero Remote" / "Arquivos recebidos"; }
    // rfind with position 0 is a starts-with check. With root "/tmp/r", "/tmp/r/home/a" becomes
    // "~/home/a". Paths outside the root are returned unchanged, so an escape would show up in
    // full.
    std::string short_path(const std::string& p) const {
        const std::string root = home.root().string();
        return p.rfind(root, 0) == 0 ? "~" + p.substr(root.size()) : p;
    }
    // ASSERT_TRUE in a void helper only leaves the helper. The loop stops at the first message the
    // rig rejects, and the test goes on to its later checks.
    void feed(const std::vector<Bytes>& messages) {
        for (const auto& m : messages) ASSERT_TRUE(rig->feed(m));
    }
    // A whole file from the single peer.
    void file(std::uint32_t id, std::uint8_t flags, std::string_view folder, std::string_view name, std::string_view data) {
        // The announced size is the data length, and all the data goes in one chunk before the
        // matching FileEnd.
        feed({start(id, data.size(), flags, folder, name), chunk(id, data), end(id, data)});
    }
    // Drains the rig's event queue, so a second call sees only newer events. Events other than
    // transfer events are rendered by describe. A Done without a saved path prints "-".
    Lines events() {
        Lines out;
        for (const auto& e : testing_support::drain(rig->rx)) {
            const auto* t = e.as<UiEvent::Transfer>();
            if (!t) {
                out.push_back(describe(e));
                continue;
            }
            if (const auto* p = std::get_if<TransferEvent::Progress>(&t->event.v))
                out.push_back(fmt::format("Progress {}/{} {}", p->done, p->total, p->name));
            else if (const auto* d = std::get_if<TransferEvent::Done>(&t->event.v))
                out.push_back(fmt::format("Done {} {}", d->name, short_path(d->saved.value_or("-"))));
            else if (const auto* f = std::get_if<TransferEvent::Failed>(&t->event.v))
                out.push_back(fmt::format("Failed '{}': {}", f->name, f->error));
        }
        return out;
    }
    // Drains every event and keeps only the last one, or "none" when nothing was queued.
    std::string last_event() {
        const Lines ev = events();
        return ev.empty() ? "none" : ev.back();
    }
    // Decodes each message the rig sent. A leading byte 31 marks a message wrapped for a slot,
    // whose number follows. Byte 15 with at least 13 bytes is an ack: a u32 ID at offset 1 and a
    // u64 byte count at offset 5. Byte 16 with at least 5 bytes is an abort with its ID. Anything
    // else is printed as hex.
    Lines replies() {
        Lines out;
        for (const auto& m : rig->sent()) {
            std::string to;
            ByteView v = m;
            if (v.size() >= 2 && v[0] == 31) {
                to = fmt::format("to {}: ", v[1]);
                v = v.subspan(2);
            }
            if (v[0] == 15 && v.size() >= 13) {
                out.push_back(fmt::format("{}ack {} {}", to, le::u32(v, 1), le::u64(v, 5)));
            } else if (v[0] == 16 && v.size() >= 5) {
                out.push_back(fmt::format("{}abort {}", to, le::u32(v, 1)));
            } else {
                out.push_back(to + hex(Bytes(v.begin(), v.end())));
            }
        }
        return out;
    }
    // Every file under the temporary root, part files included.
    Lines files() const {
        Lines out;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(home.root(), ec))
            if (!e.is_directory()) out.push_back(short_path(e.path().string()));
        std::sort(out.begin(), out.end());
        return out;
    }
    // Installs an outgoing transfer as the rig's current send and returns a shared pointer to it.
    // The test can still read cancelled or acked after the rig has dropped the send.
    std::shared_ptr<transfer::OutgoingTransfer> set_send(std::uint32_t id, std::string name, ViewerSlot slot,
                                                         bool finished = false) {
        auto t = std::make_shared<transfer::OutgoingTransfer>(100);
        t->finished = finished;
        auto cs = std::make_unique<CurrentSend>();
        cs->file_name = std::move(name);
        cs->transfer = t;
        cs->transfer_id = id;
        cs->slot = slot;
        // replace() takes ownership and displaces any current send, so each call leaves exactly
        // this one installed.
        rig->s->sends.replace(std::move(cs));
        return t;
    }
};

// received() as short_path renders it, for building expected paths.
const std::string kRecv = "~/home/Documents/Palvero Remote/Arquivos recebidos";

TEST_F(Receive, FileStartForms) {
    struct Row {
        const char* what;
        Bytes start;
        std::string saved;
    };
    // Hand-built minimal FileStart: type byte 12 and ID 1, followed by the next line's eight-byte
    // size of 3.
    Bytes thirteen = cat(Bytes{12}, u32le(1));
    thirteen.insert(thirteen.end(), {3, 0, 0, 0, 0, 0, 0, 0});
    // Appends the flags byte 2, the value the rows elsewhere use when the sender wants to hear of
    // aborts.
    Bytes fourteen = cat(thirteen, Bytes{2});
    // A two-byte folder length of 100 followed by only 14 bytes of text. The texts cannot be read,
    // so the default name is used, as with no texts at all.
    Bytes past_end = cat(fourteen, Bytes{100, 0});
    past_end = cat(past_end, std::string_view("pasta/nome.txt"));
    const std::vector<Row> rows = {
        {"13 bytes: no flags, no texts", thirteen, kRecv + "/arquivo"},
        {"14 bytes: flags only", fourteen, kRecv + "/arquivo"},
        {"a folder length past the end: no texts", past_end, kRecv + "/arquivo"},
        {"the whole form", start(1, 3, 2, "sub", "n.txt"), kRecv + "/sub/n.txt"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Every row reuses ID 1. This works because the previous row's file has already ended.
        feed({r.start, chunk(1, "abc"), end(1, "abc")});
        EXPECT_EQ(events(), (Lines{fmt::format("Progress 0/3 {}", fs::path(r.saved).filename().string()),
                                   fmt::format("Progress 3/3 {}", fs::path(r.saved).filename().string()),
                                   fmt::format("Done {} {}", fs::path(r.saved).filename().string(), r.saved)}));
        EXPECT_EQ(replies(), Lines{"ack 1 3"});
        EXPECT_EQ(files(), Lines{r.saved});
        // Empties the folder so the next row's file keeps its plain name instead of a numbered
        // one, and files() lists only that row's file.
        fs::remove_all(received());
    }
}

TEST_F(Receive, OnADesktopWithItsOwnDocumentsFolderFilesLandThere) {
    // A user-dirs.dirs naming another documents folder moves the received-files folder below it.
    testing_support::write_raw(home.home() / ".config" / "user-dirs.dirs",
                               "XDG_DESKTOP_DIR=\"$HOME/Ãrea de trabalho\"\n"
                               "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n");
    const std::string documentos = "~/home/Documentos/Palvero Remote/Arquivos recebidos";
    file(1, 2, "", "carta.txt", "abc");
    file(2, 2, "sub", "n.txt", "de");
    EXPECT_EQ(events(), (Lines{"Progress 0/3 carta.txt", "Progress 3/3 carta.txt", "Done carta.txt " + documentos + "/carta.txt",
                               "Progress 0/2 n.txt", "Progress 2/2 n.txt", "Done n.txt " + documentos + "/sub/n.txt"}));
    EXPECT_EQ(files(), (Lines{"~/home/.config/user-dirs.dirs", documentos + "/carta.txt", documentos + "/sub/n.txt"}));
}

TEST_F(Receive, AcknowledgementsEvery128KiBAndAtTheEnd) {
    // 300000 bytes in 65536-byte chunks is four full chunks (262144 bytes) and one of 37856. Acks
    // come after every two chunks (131072 and 262144), then at the end for the full 300000.
    // Progress is reported only at 0 and at the total.
    const std::string data = data_of(300000);
    std::vector<Bytes> msgs{start(7, data.size(), 2, "", "big.bin")};
    for (std::size_t at = 0; at < data.size(); at += 65536)
        msgs.push_back(chunk(7, std::string_view(data).substr(at, 65536)));
    msgs.push_back(end(7, data));
    feed(msgs);
    EXPECT_EQ(replies(), (Lines{"ack 7 131072", "ack 7 262144", "ack 7 300000"}));
    EXPECT_EQ(events(), (Lines{"Progress 0/300000 big.bin", "Progress 300000/300000 big.bin",
                               "Done big.bin " + kRecv + "/big.bin"}));
    EXPECT_EQ(testing_support::slurp(received() / "big.bin"), data);
}

TEST_F(Receive, FailuresLeaveNoFileBehind) {
    struct Row {
        const char* what;
        std::uint8_t flags;
        // Each row checks what its tail produces after the shared FileStart, and then that nothing
        // is left on disk or in progress.
        std::vector<Bytes> tail;  // after FileStart of "x.bin", 10 bytes
        Lines events;
        Lines replies;
    };
    Bytes wrong_digest = end(4, "0123456789");
    // Flips one bit 20 bytes into the FileEnd so the digest check fails, as the rows that use it
    // expect.
    wrong_digest[20] ^= 1;
    const Bytes full_end = end(4, "0123456789");
    // Twenty bytes cannot hold a 32-byte digest. The row using it expects the file dropped with no
    // event and no abort.
    const Bytes short_end(full_end.begin(), full_end.begin() + 20);
    const std::vector<Row> rows = {
        {"a chunk past the announced size is not written", 2,
         {chunk(4, "012345"), chunk(4, "678901"), chunk(4, "9"), end(4, "0123456789")},
         {"Failed 'x.bin': o arquivo recebido passou do tamanho anunciado"},
         {"abort 4"}},
        {"a wrong digest, the sender asked to hear of it", 2,
         {chunk(4, "0123456789"), wrong_digest},
         {"Progress 10/10 x.bin", "Failed 'x.bin': o arquivo chegou corrompido (hash não confere)"},
         {"ack 4 10", "abort 4"}},
        {"a wrong digest, the sender did not ask", 0,
         {chunk(4, "0123456789"), wrong_digest},
         {"Progress 10/10 x.bin", "Failed 'x.bin': o arquivo chegou corrompido (hash não confere)"},
         {"ack 4 10"}},
        {"FileEnd before all bytes came", 2,
         {chunk(4, "01234"), end(4, "01234")},
         {"Failed 'x.bin': o arquivo chegou incompleto"},
         {"abort 4"}},
        {"a FileEnd too short for a digest drops the file without a word", 2,
         {chunk(4, "0123456789"), short_end},
         {"Progress 10/10 x.bin"},
         {"ack 4 10"}},
        {"the sender gives up", 2, {chunk(4, "01234"), msgs::file_abort_message(4)}, {"Failed 'x.bin': o envio foi cancelado"}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Flags 2 asks for aborts. With flags 0, the wrong-digest row gets only the ack and no
        // abort.
        feed({start(4, 10, r.flags, "", "x.bin")});
        EXPECT_EQ(events(), Lines{"Progress 0/10 x.bin"});
        feed(r.tail);
        EXPECT_EQ(events(), r.events);
        EXPECT_EQ(replies(), r.replies);
        // Neither the hidden part file nor a final file may remain after any failure.
        EXPECT_EQ(files(), Lines{}) << "neither the part file nor a final file";
        // take() comes back empty, so no incoming transfer survives the failure to catch later
        // chunks.
        EXPECT_FALSE(rig->s->incoming.take());
    }
}

TEST_F(Receive, AWriteThatFailsNamesItsFile) {
    feed({start(4, 10, 2, "", "relatório.pdf")});
    EXPECT_EQ(events(), Lines{"Progress 0/10 relatório.pdf"});
    {
        // The limit holds only inside this block. Writing 10 bytes under a 4-byte limit makes the
        // write fail, and the limit is lifted before the checks.
        testing_support::FileSizeLimit full(4);  // a disk that fills under the file
        feed({chunk(4, "0123456789")});
    }
    // The failure text carries the original file name, accents included, and the operating
    // system's error.
    EXPECT_EQ(events(), Lines{"Failed 'relatório.pdf': gravação: File too large (os error 27)"});
    EXPECT_EQ(replies(), Lines{"abort 4"});
    EXPECT_EQ(files(), Lines{}) << "no part file is left";
    EXPECT_FALSE(rig->s->incoming.take());
}

// Numbering starts at 2 and goes before the last extension. "report.pdf" with 2 taken becomes
// "report (3).pdf"; "archive.tar.gz" becomes "archive.tar (2).gz".
TEST_F(Receive, FreeNamesNeverReplaceAFile) {
    struct Row {
        std::string name;
        Lines existing;
        std::string saved;
    };
    const std::vector<Row> rows = {
        {"report.pdf", {"report.pdf", "report (2).pdf"}, "report (3).pdf"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
        {"semext", {"semext"}, "semext (2)"},
        {"nada.txt", {}, "nada.txt"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each existing file holds "old", so the later checks can show it was not overwritten.
        for (const auto& e : r.existing) testing_support::write_raw(received() / e, "old");
        file(2, 2, "", r.name, "new");
        EXPECT_EQ(last_event(), fmt::format("Done {} {}/{}", r.name, kRecv, r.saved));
        EXPECT_EQ(testing_support::slurp(received() / r.saved), "new");
        for (const auto& e : r.existing) EXPECT_EQ(testing_support::slurp(received() / e), "old");
        // Drains this row's ack so the sent list starts empty for the next row.
        replies();
        fs::remove_all(received());
    }
    // A dangling link is a name that is taken too.
    fs::create_directories(received());
    // The link's target does not exist. The name still counts as taken, and the final check shows
    // that writing did not create the target through the link.
    fs::create_symlink(home.root() / "nowhere", received() / "l.txt");
    file(3, 2, "", "l.txt", "new");
    EXPECT_EQ(last_event(), "Done l.txt " + kRecv + "/l (2).txt");
    EXPECT_FALSE(fs::exists(home.root() / "nowhere"));
}

TEST_F(Receive, EveryNameTakenFailsAndTellsTheSender) {
    // Fills "f" and every number from 2 to 9999, so no free name remains.
    testing_support::write_raw(received() / "f", "0");
    for (int n = 2; n <= 9999; ++n) testing_support::write_raw(received() / fmt::format("f ({})", n), "0");
    file(5, 2, "", "f", "data");
    EXPECT_EQ(last_event(), "Failed 'f': não foi possível salvar: File exists (os error 17)");
    // All 4 bytes arrived, so the ack goes out before saving fails. The abort follows because
    // flags 2 asked for it.
    EXPECT_EQ(replies(), (Lines{"ack 5 4", "abort 5"}));
    // The part file is named "." + name + "." + ID + ".part" and is removed even though no final
    // name was found.
    EXPECT_FALSE(fs::exists(received() / ".f.5.part"));
    EXPECT_EQ(testing_support::slurp(received() / "f"), "0");
}

TEST_F(Receive, SizeBoundOf20GiB) {
    // 21474836480 is exactly 20 GiB (20 × 2^30) and is accepted with no reply. One byte more is
    // refused with an abort.
    feed({start(1, 21474836480ull, 2, "", "max.bin")});
    EXPECT_EQ(events(), Lines{"Progress 0/21474836480 max.bin"});
    EXPECT_EQ(replies(), Lines{});
    // Aborts the accepted file and drains its failure event, so the next FileStart's events are
    // checked alone.
    feed({msgs::file_abort_message(1)});
    events();
    feed({start(2, 21474836481ull, 2, "", "over.bin")});
    EXPECT_EQ(events(), Lines{"Failed 'over.bin': arquivo grande demais"});
    EXPECT_EQ(replies(), Lines{"abort 2"});
    EXPECT_EQ(files(), Lines{});
}

TEST_F(Receive, AFileThatAnswersAManifestRequestIsRefused) {
    // Flags 4 sets bit 2. The FileStart is refused with an abort even though bit 1, the abort
    // request, is clear, and no event is raised.
    feed({start(3, 1, 4, "", "m.bin")});
    EXPECT_EQ(replies(), Lines{"abort 3"}) << "whatever bit 1 says";
    EXPECT_EQ(events(), Lines{});
}

TEST_F(Receive, TwoTechniciansEachOnlyForTheirOwnFile) {
    // A multi-peer host with technicians in slots 1 and 2. from_slot wraps a message as coming
    // from that slot.
    make(true, Host, {1, 2});
    feed({from_slot(1, start(10, 6, 2, "", "um.bin")), from_slot(1, chunk(10, "abc"))});
    // While slot 1's file is open, both of slot 2's FileStarts are refused. Only ID 20, sent with
    // flags 2, gets an abort.
    feed({from_slot(2, start(20, 1, 2, "", "dois.bin")), from_slot(2, start(21, 1, 0, "", "tres.bin"))});
    EXPECT_EQ(replies(), Lines{"to 2: abort 20"}) << "refused, and told only when it asked";
    // Another technician's messages with the same ID change nothing.
    feed({from_slot(2, chunk(10, "xyz")), from_slot(2, end(10, "abcxyz")), from_slot(2, msgs::file_abort_message(10)),
          from_slot(2, Bytes{16})});
    EXPECT_EQ(events(), Lines{"Progress 0/6 um.bin"});
    EXPECT_TRUE(fs::exists(received() / ".um.bin.10.part"));
    // The same technician's new file replaces its first one, which fails on both sides.
    feed({from_slot(1, start(11, 2, 2, "", "novo.bin")), from_slot(1, chunk(11, "ok")), from_slot(1, end(11, "ok"))});
    EXPECT_EQ(replies(), (Lines{"to 1: abort 10", "to 1: ack 11 2"}));
    EXPECT_EQ(events(), (Lines{"Failed 'um.bin': o arquivo chegou incompleto: outro envio começou antes do fim",
                               "Progress 0/2 novo.bin", "Progress 2/2 novo.bin", "Done novo.bin " + kRecv + "/novo.bin"}));
    EXPECT_EQ(files(), Lines{kRecv + "/novo.bin"}) << "the replaced file's part file is gone";
}

TEST_F(Receive, AFileReplacedBeforeItsEndFailsOnBothSides) {
    // Its sender hears of it only when it asked for aborts, as for a refusal.
    for (const std::uint8_t flags : {2, 0}) {
        SCOPED_TRACE(int(flags));
        // A fresh rig per flag value, so the second pass does not inherit the first pass's send
        // state.
        make(false, Viewer, {});
        feed({start(4, 10, flags, "", "antes.bin"), chunk(4, "01234")});
        events();
        file(5, 2, "", "depois.bin", "x");
        EXPECT_EQ(events(), (Lines{"Failed 'antes.bin': o arquivo chegou incompleto: outro envio começou antes do fim",
                                   "Progress 0/1 depois.bin", "Progress 1/1 depois.bin",
                                   "Done depois.bin " + kRecv + "/depois.bin"}));
        EXPECT_EQ(replies(), flags ? (Lines{"abort 4", "ack 5 1"}) : Lines{"ack 5 1"});
        EXPECT_EQ(files(), Lines{kRecv + "/depois.bin"});
        // Removed so the second pass saves under the plain name again.
        fs::remove(received() / "depois.bin");
    }
}

TEST_F(Receive, AbortWithoutIdEndsBothDirections) {
    auto out = set_send(9, "out.bin", std::nullopt);
    feed({start(4, 10, 2, "", "in.bin"), chunk(4, "01234")});
    events();
    // A bare 16 carries no ID. It fails the incoming file and cancels the current outgoing send,
    // raising one failure event for each.
    feed({Bytes{16}});
    EXPECT_EQ(events(), (Lines{"Failed 'in.bin': o envio foi cancelado",
                               "Failed 'out.bin': o outro computador cancelou ou não pôde gravar o arquivo"}));
    EXPECT_TRUE(out->cancelled);
    EXPECT_EQ(rig->s->sends.current(), std::nullopt);
    EXPECT_EQ(files(), Lines{});
}

TEST_F(Receive, AbortsOfOurOwnSends) {
    struct Row {
        const char* what;
        ViewerSlot send_slot;
        bool finished;
        Bytes abort;
        bool fails;
        bool cleared;
    };
    // fails says whether a failure event is raised; cleared says whether the send is cancelled and
    // removed as the current send. A finished send is reported but kept, and an unwrapped abort
    // counts as slot 1's.
    const std::vector<Row> rows = {
        {"unfinished, matching", std::nullopt, false, from_slot(1, msgs::file_abort_message(9)), true, true},
        {"finished: reported, kept", std::nullopt, true, from_slot(1, msgs::file_abort_message(9)), true, false},
        {"another ID", std::nullopt, false, from_slot(1, msgs::file_abort_message(8)), false, false},
        {"unwrapped: the first technician's", 1, false, msgs::file_abort_message(9), true, true},
        {"bound to slot 1, from slot 2", 1, false, from_slot(2, msgs::file_abort_message(9)), false, false},
        {"bound to slot 1, from slot 1", 1, false, from_slot(1, msgs::file_abort_message(9)), true, true},
        {"without a slot, answered from a slot", std::nullopt, false, from_slot(2, msgs::file_abort_message(9)), true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        make(true, Host, {1, 2});
        auto t = set_send(9, "out.bin", r.send_slot, r.finished);
        feed({r.abort});
        EXPECT_EQ(events(), r.fails ? Lines{"Failed 'out.bin': o outro computador cancelou ou não pôde gravar o arquivo"}
                                    : Lines{});
        // current() is empty exactly when the abort cleared the send, and cancelled must agree
        // with it.
        EXPECT_EQ(!rig->s->sends.current(), r.cleared);
        EXPECT_EQ(t->cancelled.load(), r.cleared);
    }
    // A send that already left the current send is still found by its ID.
    set_send(5, "antigo.bin", std::nullopt, true);
    // After this the current send is empty, so the failure event below can only come from a lookup
    // by ID.
    rig->s->sends.replace(nullptr);
    feed({from_slot(2, msgs::file_abort_message(5))});
    EXPECT_EQ(events(), Lines{"Failed 'antigo.bin': o outro computador cancelou ou não pôde gravar o arquivo"});
}

TEST_F(Receive, AcknowledgementsReachOnlyTheirOwnSend) {
    struct Row {
        const char* what;
        ViewerSlot send_slot;
        Bytes ack;
        std::uint64_t acked;
    };
    // The ack claims 4096 bytes of ID 9. acked stays 0 when the ack is dropped.
    const Bytes ack9 = msgs::file_ack_message(9, 4096);
    const std::vector<Row> rows = {
        {"from slot 1", std::nullopt, from_slot(1, ack9), 4096},
        {"unwrapped: the first technician's", 1, ack9, 4096},
        {"another ID", std::nullopt, from_slot(1, msgs::file_ack_message(8, 4096)), 0},
        {"cut short", std::nullopt, from_slot(1, Bytes(ack9.begin(), ack9.begin() + 12)), 0},
        {"slot 1's send, from slot 1", 1, from_slot(1, ack9), 4096},
        {"slot 1's send, from slot 2", 1, from_slot(2, ack9), 0},
        {"the host's own send, acknowledged by slot 2", std::nullopt, from_slot(2, ack9), 4096},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        make(true, Host, {1, 2});
        auto t = set_send(9, "out.bin", r.send_slot);
        feed({r.ack});
        EXPECT_EQ(t->acked, r.acked);
    }
}

// What was on its way over a direct link is lost with the link, so a file
// coming over it is given up when the link ends, or when its sender's abort
// comes through the relay: a sender turns there only once its own link
// ended, and this side leaves the link too. A file coming through the relay
// is not touched.
TEST_F(Receive, AFileOverTheLinkIsGivenUpWithTheLink) {
    using net::PeerSource;
    // LinkEnds ends the direct link. The abort rows send the sender's abort either through the
    // relay or over the path the file came by.
    enum Then { LinkEnds, AbortThroughRelay, AbortOverLink };
    struct Row {
        const char* what;
        PeerSource came;
        Then then;
        Lines want;
        bool leaves_link;
    };
    const std::vector<Row> rows = {
        {"the link ends", PeerSource::ViewerLink, LinkEnds, {"Failed 'in.bin': a conexão direta caiu"}, false},
        {"its abort through the relay", PeerSource::ViewerLink, AbortThroughRelay,
         {"Failed 'in.bin': a conexão direta caiu"}, true},
        {"its abort over the link", PeerSource::ViewerLink, AbortOverLink, {"Failed 'in.bin': o envio foi cancelado"},
         false},
        {"through the relay, the link ends", PeerSource::Relay, LinkEnds, {}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        make(false, Viewer, {});
        // link.left() reports whether this side left the direct link within the given wait.
        HeldLink link(*rig, true);
        // Every message is fed as arriving from the row's source, the direct link or the relay.
        for (const auto& m : {start(4, 10, 2, "", "in.bin"), chunk(4, "01234")}) ASSERT_TRUE(rig->feed(m, r.came));
        events();
        if (r.then == LinkEnds) {
            net::direct_link_ended(rig->p.conn, *rig->s, rig->tx);
        } else {
            ASSERT_TRUE(rig->feed(msgs::file_abort_message(4), r.then == AbortOverLink ? r.came : PeerSource::Relay));
        }
        EXPECT_EQ(events(), r.want);
        // A long wait when leaving is expected; a short one when it is not, so the negative rows
        // stay quick.
        EXPECT_EQ(link.left(r.leaves_link ? 10s : 100ms), r.leaves_link);
        // Only the relay row expects no event. Its file must still complete with the remaining
        // five bytes and the full digest.
        if (r.want.empty()) {
            for (const auto& m : {chunk(4, "56789"), end(4, "0123456789")}) ASSERT_TRUE(rig->feed(m, r.came));
            EXPECT_EQ(last_event(), "Done in.bin " + kRecv + "/in.bin");
            fs::remove(received() / "in.bin");
        }
        EXPECT_EQ(files(), Lines{}) << "no part file stays behind";
    }
}

TEST_F(Receive, ASessionResetRemovesThePartFile) {
    // Five of ten bytes leave the hidden part file on disk. Resetting the session must delete it.
    feed({start(4, 10, 2, "", "in.bin"), chunk(4, "01234")});
    EXPECT_TRUE(fs::exists(received() / ".in.bin.4.part"));
    net::reset_session(*rig->s);
    EXPECT_EQ(files(), Lines{});
}

// Where a file may land, for every role and both kinds of FileStart.
TEST_F(Receive, HostileFolderTextsNeverLeaveTheirFolder) {
    // Refused expects no event, an abort and no file. Received, Fetch and Root name the base
    // folder the file must land in.
    enum Where { Refused, Received, Fetch, Root };
    struct Row {
        int role;
        std::uint8_t flags;
        std::string folder;
        Where where;
        std::string under;  // below that folder
    };
    const std::string nul("a\0b", 3);
    // An absolute folder inside the temporary root. Only a host accepts it as given, landing at
    // "~/escolhida".
    const std::string abs = home.root().string() + "/escolhida";
    // Stands for a system folder such as /etc; the tests may run as root, so
    // a regression must not write into the real one.
    const std::string system_dir = (home.root() / "etc").string();
    // The same system folder written with backslashes, which a fetch-form FileStart must refuse
    // too.
    std::string system_dir_backslashed = system_dir;
    std::replace(system_dir_backslashed.begin(), system_dir_backslashed.end(), '/', '\\');
    const std::vector<Row> rows = {
        // A viewer: only the technician picks folders, so the host's texts stay inside.
        {Viewer, 2, system_dir, Received, ""},
        {Viewer, 2, abs, Received, ""},
        {Viewer, 2, "../x", Received, ""},
        {Viewer, 2, "a/../../b", Received, ""},
        {Viewer, 2, "a\\..\\b", Received, ""},
        {Viewer, 2, "Fotos\\sub", Received, "Fotos/sub"},
        {Viewer, 2, nul, Refused, ""},
        // Into the fetch folder.
        {Viewer, 3, system_dir, Refused, ""},
        {Viewer, 3, system_dir_backslashed, Refused, ""},
        {Viewer, 3, "../x", Refused, ""},
        {Viewer, 3, "a/../../b", Refused, ""},
        {Viewer, 3, "a\\..\\b", Refused, ""},
        {Viewer, 3, nul, Refused, ""},
        {Viewer, 3, "", Fetch, ""},
        {Viewer, 3, "./Fotos\\sub/", Fetch, "Fotos/sub"},
        {Host, 3, "../x", Refused, ""},
        {Host, 3, "sub", Fetch, "sub"},
        // A host: the technician's folder.
        {Host, 2, abs, Root, "escolhida"},
        {Host, 2, "", Received, ""},
        {Host, 2, "rel/x", Received, "rel/x"},
        {Host, 2, "../fora", Received, ""},
        {Host, 2, nul, Refused, ""},
    };
    // Numbers each row's file name so a leftover from one row can never be mistaken for another's.
    int n = 0;
    for (const auto& r : rows) {
        const std::string name = fmt::format("caso-{}.bin", ++n);
        SCOPED_TRACE(fmt::format("{} {} flags {} '{}'", name, r.role == Host ? "host" : "viewer", r.flags, r.folder));
        make(false, r.role, {std::nullopt});
        // Sets the fetch folder under the temporary root, so the Fetch rows resolve to "~/fetch".
        rig->s->folders.fetch_into((home.root() / "fetch").string());
        file(1, r.flags, r.folder, name, "x");
        const auto got = files();
        if (r.where == Refused) {
            EXPECT_EQ(events(), Lines{});
            EXPECT_EQ(replies(), Lines{"abort 1"});
            EXPECT_EQ(got, Lines{});
        } else {
            const std::string base = r.where == Received ? kRecv : r.where == Fetch ? "~/fetch" : "~";
            const std::string want = base + (r.under.empty() ? "" : "/" + r.under) + "/" + name;
            EXPECT_EQ(got, Lines{want});
            EXPECT_EQ(last_event(), "Done " + name + " " + want);
        }
        EXPECT_FALSE(fs::exists(fs::path(system_dir) / name));
        // Clears every base folder, so the next row's files() sees only that row's file.
        fs::remove_all(home.root() / "home");
        fs::remove_all(home.root() / "fetch");
        fs::remove_all(home.root() / "escolhida");
    }
    // Without a fetch folder, the received-files folder takes its place.
    make(false, Viewer, {std::nullopt});
    // A fetch-form FileStart with no fetch folder set lands under the received folder, keeping its
    // subfolder.
    file(1, 3, "sub", "sem.bin", "x");
    EXPECT_EQ(files(), Lines{kRecv + "/sub/sem.bin"});
}

TEST_F(Receive, OnlyATechnicianPicksAFolderOnAComputerThatAlsoViews) {
    const std::string abs = (home.root() / "escolhida").string();
    // Role Both with one technician in slot 1. Unwrapped messages come from the host this computer
    // views; wrapped ones come from the technician.
    make(true, Both, {1});
    // The host this computer views: its folder text stays inside the received files.
    file(1, 2, abs, "do-host.bin", "x");
    EXPECT_EQ(files(), Lines{kRecv + "/do-host.bin"});
    EXPECT_EQ(replies(), Lines{"ack 1 1"}) << "answered bare, to that host";
    // The technician's own choice holds.
    feed({from_slot(1, start(2, 1, 2, abs, "do-tecnico.bin")), from_slot(1, chunk(2, "y")), from_slot(1, end(2, "y"))});
    // The sorted list puts "~/escolhida" before "~/home".
    EXPECT_EQ(files(), (Lines{"~/escolhida/do-tecnico.bin", kRecv + "/do-host.bin"}));
    EXPECT_EQ(replies(), Lines{"to 1: ack 2 1"});
}

TEST(SanitizeName, Table) {
    // Expected result for 300 plain 'e' bytes: truncated to 200.
    const std::string e200(200, 'e');
    std::string accents;
    for (int i = 0; i < 150; ++i) accents += "é";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"../../x.txt", "x.txt"},
        {"C:\\Users\\ana\\nota.txt", "nota.txt"},
        {"a:b?c", "a_b_c"},
        {"<|>\"*", "_____"},
        {std::string("t\x01\n\tb", 5), "t___b"},
        {" . .. ", "arquivo"},
        {"", "arquivo"},
        {"dir/", "arquivo"},
        {"  .oculto. ", "oculto"},
        {std::string(300, 'e'), e200},
        // 150 two-byte characters: 200 characters would be fine, but not 300 bytes.
        {accents, accents.substr(0, 2 * 119)},
        {std::string("\xff", 1) + "x", "\xEF\xBF\xBDx"},
    };
    for (const auto& [in, want] : rows) EXPECT_EQ(transfer::sanitize_name(in), want) << in;
    // Every result, including the replacement and truncation rows, fits within kMaxNameBytes.
    for (const auto& [in, want] : rows) EXPECT_LE(transfer::sanitize_name(in).size(), transfer::kMaxNameBytes);
}

TEST(NumberedName, StemAndExtension) {
    EXPECT_EQ(transfer::numbered_name("report.pdf", 3), "report (3).pdf");
    EXPECT_EQ(transfer::numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
    EXPECT_EQ(transfer::numbered_name("semext", 2), "semext (2)");
    // A name whose only dot is its first character counts as having no extension.
    EXPECT_EQ(transfer::numbered_name(".x", 9999), ".x (9999)");
    // A trailing dot is an empty extension: the number goes before it, and the dot stays last.
    EXPECT_EQ(transfer::numbered_name("fim.", 2), "fim (2).");
}

}  // namespace
