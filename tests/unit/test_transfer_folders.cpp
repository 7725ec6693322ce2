// Remote folders: the listing and its order, the walk that makes batches,
// the reply and manifest formats, and the folder messages through the
// dispatcher.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "channels.h"
#include "dispatch_rig.h"
#include "le.h"
#include "msgs.h"
#include "sha256.h"
#include "temp_home.h"
#include "fd.h"
#include "transfer.h"
#include "withheld_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace dispatch_rig;
using testing_support::TempDir;
using Lines = std::vector<std::string>;

// Makes the parent folders first; with no data the file is created empty.
void put(const fs::path& p, const std::string& data = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Folders get a "d " prefix, then name:size and a trailing space: a folder Pasta and a 7-byte
// a.txt give "d Pasta:0 a.txt:7 ".
std::string entries_text(const std::vector<FolderEntry>& entries) {
    std::string out;
    for (const auto& e : entries) out += fmt::format("{}{}:{} ", e.is_dir ? "d " : "", e.name, e.size);
    return out;
}

// Two bytes, low first: 5 becomes {5, 0}.
Bytes u16le(std::size_t v) {
    Bytes out;
    le::put(out, v, 2);
    return out;
}
// Four bytes, low first: 77 becomes {77, 0, 0, 0}.
Bytes u32le(std::uint32_t v) {
    Bytes out;
    le::put_u32(out, v);
    return out;
}

TEST(ListingOrder, FoldersFirstThenLowerCasedNames) {
    // Folders come first even though "Z" and "y" would sort after files by name alone.
    std::vector<FolderEntry> v{{"b", 1, false}, {"A", 1, false}, {"c", 1, false}, {"Z", 0, true}, {"y", 0, true},
                               {"abc", 1, false}, {"ab", 1, false}, {"Éa", 1, false}, {"eb", 1, false}};
    std::stable_sort(v.begin(), v.end(), transfer::listing_order);
    // Names compare lower-cased, so "y" precedes "Z", "ab" precedes "abc", and "Éa" lands after
    // "eb" because the lower-cased "é" is a multi-byte UTF-8 character above any ASCII letter.
    EXPECT_EQ(entries_text(v), "d y:0 d Z:0 A:1 ab:1 abc:1 b:1 c:1 eb:1 Éa:1 ");
    // Accented capitals are lowered too, while "ß" stays as it is.
    EXPECT_EQ(transfer::lower_case("ÉÇÃO Straße"), "éção straße");
}

TEST(ListFolder, EntriesErrorsAndLinks) {
    TempDir d;
    put(d.path() / "b.txt", "12345");
    put(d.path() / "A.txt", "1");
    fs::create_directories(d.path() / "Pasta");
    fs::create_symlink(d.path() / "Pasta", d.path() / "link");
    const std::size_t link_size = (d.path() / "Pasta").string().size();  // a link's size is its target's length
    // The reply's path is the path as asked.
    auto l = transfer::list_folder(d.path().string());
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->path, d.path().string());
    EXPECT_EQ(entries_text(l->entries), fmt::format("d Pasta:0 A.txt:1 b.txt:5 link:{} ", link_size))
        << "a link to a folder is shown as a file of its own size";

    struct Row {
        std::string path;
        std::string want;
    };
    // A file, a missing path, a path through a file and a path with an embedded NUL each give the
    // error text shown.
    for (const Row& r : std::vector<Row>{{(d.path() / "b.txt").string(), "não é uma pasta"},
                                         {(d.path() / "falta").string(), "o caminho não existe"},
                                         {(d.path() / "b.txt" / "x").string(), "o caminho não existe"},
                                         {d.path().string() + std::string("\0x", 2), "o caminho não existe"}}) {
        auto e = transfer::list_folder(r.path);
        EXPECT_EQ(e ? "listed" : e.error(), r.want) << r.path;
    }
    // An empty or blank path is not an error: it lists nothing under an empty path.
    for (const std::string empty : {"", "  \t"}) {
        auto e = transfer::list_folder(empty);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->path, "");
        EXPECT_TRUE(e->entries.empty()) << "no drive letters here";
    }
}

// Each entry's folder starts with the root's own name and then its subfolders; file links, folder
// links and the FIFO yield nothing, and a trailing slash on the root changes nothing.
TEST(WalkFolder, RelativeFoldersAndWhatIsSkipped) {
    TempDir d;
    put(d.path() / "a" / "Fotos" / "um.jpg");
    put(d.path() / "a" / "Fotos" / "sub" / "dois.jpg");
    put(d.path() / "a" / "Fotos" / "sub" / "fundo" / "tres.jpg");
    fs::create_symlink(d.path() / "a" / "Fotos" / "um.jpg", d.path() / "a" / "Fotos" / "link.jpg");
    fs::create_directory_symlink(d.path() / "a" / "Fotos" / "sub", d.path() / "a" / "Fotos" / "linkdir");
    ASSERT_EQ(::mkfifo((d.path() / "a" / "Fotos" / "fifo").c_str(), 0600), 0);
    const std::string base = (d.path() / "a").string();
    for (const std::string& root : {base + "/Fotos", base + "/Fotos/"}) {
        Lines got;
        for (const auto& e : transfer::walk_folder(root)) {
            // Every file's path stays under the root as given.
            EXPECT_EQ(e.path.string().rfind(base + "/Fotos/", 0), 0u) << e.path;
            got.push_back(e.folder + " | " + e.path.filename().string());
        }
        // Sorted, because the walk's order is not what is tested.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (Lines{"Fotos | um.jpg", "Fotos/sub | dois.jpg", "Fotos/sub/fundo | tres.jpg"})) << root;
    }
    // A missing root gives an empty walk, not an error.
    EXPECT_TRUE(transfer::walk_folder(d.path() / "falta").empty());
}

// Four folders of three files: the walk stops after the folder in which the count reaches the cap,
// so a cap of 5 or 6 gives 6 files, 7 gives 9, and no cap gives all 12.
TEST(WalkFolder, StopsGrowingAtAFolderBoundaryPastTheCap) {
    TempDir d;
    for (int f = 0; f < 4; ++f)
        for (int i = 0; i < 3; ++i) put(d.path() / "r" / fmt::format("p{}", f) / fmt::format("{}.txt", i));
    EXPECT_EQ(transfer::walk_folder(d.path() / "r", 5).size(), 6u) << "two whole folders of three";
    EXPECT_EQ(transfer::walk_folder(d.path() / "r", 6).size(), 6u);
    EXPECT_EQ(transfer::walk_folder(d.path() / "r", 7).size(), 9u);
    EXPECT_EQ(transfer::walk_folder(d.path() / "r").size(), 12u);
}

// A data folder in an APPDATA, things beside it, and links to both.
struct DataFolderTree {
    // A tree with the data folder, a file and an empty folder beside it, a look-alike sibling and
    // links from the top to each.
    TempDir d;
    fs::path appdata = d.path() / "appdata";
    fs::path data = appdata / "Palvero-Remote";
    DataFolderTree() {
        put(data / "identity.txt", "111222333\nsecret\n");
        put(data / "settings.json", "{}");
        put(appdata / "beside.txt", "ao lado");
        put(appdata / "Palvero-Remote-old" / "x.txt", "x");  // a name the folder's is a prefix of
        fs::create_directories(appdata / "sub");
        fs::create_directory_symlink(data, d.path() / "to-data");
        fs::create_symlink(data / "identity.txt", d.path() / "to-identity");
        fs::create_directory_symlink(appdata, d.path() / "to-appdata");
        fs::create_symlink(appdata / "beside.txt", d.path() / "to-beside");
    }
};

// Every spelling that leads into the data folder must be held: doubled slashes, "." parts, ".."
// through a sibling, links to it or to a file in it, even a path in it that does not exist; its
// parent, siblings, the look-alike and links to them must not be.
TEST(WithheldFolder, EveryPathIntoTheFolderAndNoneBesideIt) {
    DataFolderTree t;
    const transfer::WithheldFolder withheld(t.data);
    const std::string a = t.appdata.string(), top = t.d.path().string();
    struct Row {
        std::string path;
        bool held;
    };
    for (const Row& r : std::vector<Row>{
             {t.data.string(), true},
             {t.data.string() + "/", true},
             {(t.data / "identity.txt").string(), true},
             {a + "//Palvero-Remote//identity.txt", true},
             {a + "/./Palvero-Remote/./settings.json", true},
             {a + "/sub/../Palvero-Remote/identity.txt", true},
             {a + "/sub/../Palvero-Remote", true},
             {top + "/to-identity", true},
             {top + "/to-data", true},
             {top + "/to-data/settings.json", true},
             {top + "/to-appdata/Palvero-Remote/identity.txt", true},
             {top + "/to-data/../Palvero-Remote/identity.txt", true},
             {(t.data / "nada" / "x.txt").string(), true},  // not there: refused all the same
             {a, false},
             {a + "/", false},
             {a + "/beside.txt", false},
             {a + "/Palvero-Remote-old/x.txt", false},
             {a + "/Palvero-Remote-old", false},
             {top + "/to-beside", false},
             {top + "/to-appdata", false},
             {top + "/to-data/..", false},
             {"", false},
         }) {
        // holds judges a path string.
        EXPECT_EQ(withheld.holds(r.path), r.held) << r.path;
        // The same answer for what a path opens, wherever it led.
        const UniqueFd fd(::open(r.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.valid()) {
            EXPECT_EQ(withheld.holds_open(fd.get()), r.held) << "open " << r.path;
        }
    }
    // Neither a withheld folder that is not there nor a default one holds anything.
    EXPECT_FALSE(transfer::WithheldFolder(t.d.path() / "none").holds(t.data)) << "a folder that is not there holds nothing";
    EXPECT_FALSE(transfer::WithheldFolder().holds(t.data));
}

// The walk passes over the data folder however it is reached, from above, through a link to its
// parent, as the root itself or through a link to it, and sets met each time.
TEST(WalkFolder, PassesOverTheWithheldFolderAndSaysSo) {
    DataFolderTree t;
    const transfer::WithheldFolder withheld(t.data);
    const std::string top = t.d.path().filename().string();
    struct Row {
        fs::path root;
        Lines want;
    };
    // Folders are named from the walk's root, so from the top the top's own name comes first; sub
    // is empty and gives no entry.
    for (const Row& r : std::vector<Row>{
             {t.d.path(), {top + "/appdata | beside.txt", top + "/appdata/Palvero-Remote-old | x.txt"}},
             {t.appdata, {"appdata | beside.txt", "appdata/Palvero-Remote-old | x.txt"}},
             {t.d.path() / "to-appdata", {"to-appdata | beside.txt", "to-appdata/Palvero-Remote-old | x.txt"}},
             {t.data, {}},
             {t.d.path() / "to-data", {}},
         }) {
        bool met = false;
        Lines got;
        for (const auto& e : transfer::walk_folder(r.root, transfer::kMaxWalkFiles, withheld, &met))
            got.push_back(e.folder + " | " + e.path.filename().string());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, r.want) << r.root;
        EXPECT_TRUE(met) << r.root;
    }
    bool met = false;
    // A walk that never meets the folder leaves met false and still finds the one file.
    EXPECT_EQ(transfer::walk_folder(t.appdata / "Palvero-Remote-old", transfer::kMaxWalkFiles, withheld, &met).size(), 1u);
    EXPECT_FALSE(met) << "a tree without the folder";
}

TEST(ListFolder, TheWithheldFolderIsNotAmongItsParentsEntries) {
    DataFolderTree t;
    // Listing the parent with the folder withheld leaves it out; the rest keep the usual order.
    const auto l = transfer::list_folder(t.appdata.string(), transfer::WithheldFolder(t.data));
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(entries_text(l->entries), "d Palvero-Remote-old:0 d sub:0 beside.txt:7 ");
}

// parse_folder_reply never fails: it returns a path, entries and an optional error, and the rows
// show which it fills for each shape of input.
TEST(FolderReply, ParsesWhatItCanAndSaysWhatItCannot) {
    const Bytes listing = msgs::folder_listing_reply("/x", {{"Pasta", 0, true}, {"a.txt", 7, false}});
    struct Row {
        const char* what;
        Bytes m;
        std::string want;  // path | entries | error
    };
    // Each want reads "path | entries | error", with "-" where there is no error.
    const std::vector<Row> rows = {
        {"a listing", listing, "/x | d Pasta:0 a.txt:7  | -"},
        {"the last entry cut short", Bytes(listing.begin(), listing.end() - 1), "/x | d Pasta:0  | -"},
        {"an error", msgs::folder_error_reply("o caminho não existe"), " |  | o caminho não existe"},
        {"an error of 2 bytes", Bytes{19, 1}, " |  | erro"},
        {"an error of 3 bytes", Bytes{19, 1, 0}, " |  | erro"},
        {"an error text past the end", Bytes{19, 1, 9, 0, 'a'}, " |  | erro"},
        {"1 byte", Bytes{19}, " |  | resposta inválida"},
        {"a path past the end", Bytes{19, 0, 5, 0, '/'}, " |  | resposta inválida"},
        {"bit 0 of the first entry byte", cat(Bytes{19, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0}, cat(u16le(1), "x")),
         " | d x:1  | -"},
    };
    for (const auto& r : rows) {
        const auto p = msgs::parse_folder_reply(r.m);
        EXPECT_EQ(fmt::format("{} | {} | {}", p.path, entries_text(p.entries), p.error.value_or("-")), r.want) << r.what;
    }
    // Texts beyond a 16-bit length are cut so that the lengths always match.
    const std::string long_path = std::string(65534, 'p') + "é";
    const auto p = msgs::parse_folder_reply(msgs::folder_listing_reply(long_path, {{"n", 1, false}}));
    EXPECT_EQ(p.path, std::string(65534, 'p'));
    EXPECT_EQ(entries_text(p.entries), "n:1 ");
}

// Kind byte 28, id 77, a count that need not match the names given, then per name a 4-byte 1, 16
// zero bytes, a 2-byte length and the name.
Bytes manifest(std::uint32_t count, const std::vector<std::string>& names) {
    Bytes m = cat(cat(Bytes{28}, u32le(77)), u32le(count));
    for (const auto& n : names) {
        m = cat(m, u32le(1));
        m.insert(m.end(), 16, 0);
        m = cat(cat(m, u16le(n.size())), n);
    }
    return m;
}

TEST(FileManifest, ValidAndInvalid) {
    // Bytes after the last counted entry are ignored.
    const auto ok = msgs::parse_file_manifest(cat(manifest(2, {"a.txt", "pasta/b.txt"}), Bytes{9, 9}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->id, 77u);
    ASSERT_EQ(ok->entries.size(), 2u);
    EXPECT_EQ(ok->entries[1].name, "pasta/b.txt");
    // A manifest of no entries is valid.
    EXPECT_TRUE(msgs::parse_file_manifest(manifest(0, {})));
    struct Row {
        const char* what;
        Bytes m;
    };
    Bytes cut = manifest(1, {"abc"});
    cut.pop_back();
    // Each row must be refused: too short, 20,001 counted entries, an entry cut short, fewer
    // entries than counted, and names with "..", "//", a trailing backslash, a leading "/", a "."
    // part, a colon or nothing at all.
    for (const auto& r : std::vector<Row>{{"8 bytes", Bytes{28, 1, 0, 0, 0, 0, 0, 0}},
                                          {"20,001 entries", manifest(20001, {})},
                                          {"an entry cut short", cut},
                                          {"fewer entries than counted", manifest(2, {"a"})},
                                          {"a parent folder", manifest(1, {"a/../b"})},
                                          {"a doubled separator", manifest(1, {"a//b"})},
                                          {"a backslash at the end", manifest(1, {"a\\"})},
                                          {"a leading separator", manifest(1, {"/etc/x"})},
                                          {"a dot part", manifest(1, {"a/./b"})},
                                          {"a colon", manifest(1, {"c:x"})},
                                          {"an empty name", manifest(1, {""})}})
        EXPECT_FALSE(msgs::parse_file_manifest(r.m)) << r.what;
}

TEST(FileStartMessage, RoundTrip) {
    // A size of 2^40 checks the size field is wider than 32 bits.
    const auto m = msgs::file_start_message(0xA1B2C3D4u, 1ull << 40, 3, "pasta/sub", "nome.bin");
    ASSERT_TRUE(m);
    const auto f = msgs::parse_file_start(*m);
    ASSERT_TRUE(f);
    EXPECT_EQ(fmt::format("{:x} {} {} {} {}", f->id, f->size, f->flags, f->folder, f->name),
              fmt::format("a1b2c3d4 {} 3 pasta/sub nome.bin", 1ull << 40));
    // The first 12 bytes are too few to parse.
    EXPECT_FALSE(msgs::parse_file_start(Bytes(m->begin(), m->begin() + 12)));
}

// Each call must create a new, empty folder with mode 0700 directly under TMPDIR, even when a
// folder with the bare prefix as its name is already there.
TEST(PrivateTempDir, FreshAndOnlyOurs) {
    TempDir tmp;
    testing_support::ScopedEnv env("TMPDIR", (tmp.path() / "nested").string());
    fs::create_directories(tmp.path() / "nested" / "Palvero-Remote-Clip-");  // someone else's look-alike
    auto a = transfer::make_private_temp_dir("Palvero-Remote-Clip-");
    auto b = transfer::make_private_temp_dir("Palvero-Remote-Clip-");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->parent_path(), tmp.path() / "nested");
    EXPECT_EQ(testing_support::mode_of(*a) & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(*a));
}

// Folder messages through the dispatcher.
struct Folders : ::testing::Test {
    // Each test gets its own home and TMPDIR, undone when the fixture ends.
    testing_support::TempHome home;
    TempDir tmp;
    testing_support::ScopedEnv env{"TMPDIR", tmp.path().string()};
    std::unique_ptr<Rig> rig;
    // Builds the dispatcher rig with its multi flag, role and viewer slots; tests call it before
    // feeding anything.
    void make(bool multi, int role, const std::vector<ViewerSlot>& slots) { rig = std::make_unique<Rig>(multi, role, slots); }
    // What the host sent of files, up to n lines: "start '{folder}' {name} {size}"
    // for each file's start, and the data of each chunk.
    Lines files_sent(std::size_t n) {
        Lines got;
        // Up to 100 rounds of frames from rig->p, each waiting up to 2 s; byte 2 of each frame is
        // the message kind, 12 a file start and 13 a chunk whose data follows the first seven
        // bytes.
        for (int i = 0; i < 100 && got.size() < n; ++i)
            for (const auto& [op, m] : rig->p.frames(1, 2s)) {
                EXPECT_GE(m.size(), 3u);
                if (m.size() < 3) continue;
                if (m[2] == 12) {
                    const auto f = msgs::parse_file_start(ByteView(m).subspan(2));
                    got.push_back(fmt::format("start '{}' {} {}", f->folder, f->name, f->size));
                } else if (m[2] == 13) {
                    got.push_back(std::string(m.begin() + 7, m.end()));
                }
            }
        return got;
    }
};

TEST_F(Folders, AListingGoesBackToTheTechnicianWhoAsked) {
    // Two technicians in slots 1 and 2; only slot 2 asks.
    make(true, Host, {1, 2});
    put(home.root() / "pasta" / "a.txt", "abc");
    // A folder that exists gets a listing.
    ASSERT_TRUE(rig->feed(from_slot(2, msgs::text_message(PeerMessageKind::FolderListRequest, (home.root() / "pasta").string()))));
    ASSERT_TRUE(rig->feed(from_slot(2, msgs::text_message(PeerMessageKind::FolderListRequest, (home.root() / "falta").string()))));
    // Built by hand with kind 18 so the embedded NUL in "/tm\0p" reaches the host.
    ASSERT_TRUE(rig->feed(from_slot(2, cat(Bytes{18}, std::string("/tm\0p", 5)))));
    const auto sent = rig->sent();
    ASSERT_EQ(sent.size(), 3u);
    // Every reply goes out prefixed {31, 2}, slot 2 being the one who asked.
    EXPECT_EQ(sent[0], cat(Bytes{31, 2}, msgs::folder_listing_reply((home.root() / "pasta").string(), {{"a.txt", 3, false}})));
    EXPECT_EQ(sent[1], cat(Bytes{31, 2}, msgs::folder_error_reply("o caminho não existe")));
    // A path with an embedded NUL is answered as a missing path.
    EXPECT_EQ(sent[2], cat(Bytes{31, 2}, msgs::folder_error_reply("o caminho não existe")));
}

TEST_F(Folders, AHostResolvesARelativeFolderTheSameWayToReceiveListAndFetch) {
    make(true, Host, {1});
    // The folder into which files with a relative folder are received; lists and fetches of
    // relative paths must resolve against it too.
    const fs::path received = home.home() / "Documents" / "Palvero Remote" / "Arquivos recebidos";
    // A one-byte file into "rel/sub", with its chunk and matching hash.
    ASSERT_TRUE(rig->feed(from_slot(1, *msgs::file_start_message(5, 1, 2, "rel/sub", "a.txt"))));
    ASSERT_TRUE(rig->feed(from_slot(1, msgs::file_chunk_message(5, as_bytes(std::string_view("a"))))));
    ASSERT_TRUE(rig->feed(from_slot(1, msgs::file_end_message(5, sha256::of(as_bytes(std::string_view("a")))))));
    ASSERT_EQ(testing_support::slurp(received / "rel" / "sub" / "a.txt"), "a");
    (void)rig->sent();

    // Relative paths that climb out of the received folder are refused as missing.
    for (const std::string bad : {"../x", "rel/../../x"}) ASSERT_TRUE(rig->feed(from_slot(1, msgs::text_message(PeerMessageKind::FolderListRequest, bad))));
    ASSERT_TRUE(rig->feed(from_slot(1, msgs::text_message(PeerMessageKind::FolderListRequest, "rel/sub"))));
    EXPECT_EQ(rig->sent(), (std::vector<Bytes>{cat(Bytes{31, 1}, msgs::folder_error_reply("o caminho não existe")),
                                               cat(Bytes{31, 1}, msgs::folder_error_reply("o caminho não existe")),
                                               cat(Bytes{31, 1}, msgs::folder_listing_reply("rel/sub", {{"a.txt", 1, false}}))}));

    // The same file named by climbing out and back in is sent nothing; only the plainly relative
    // request below is served.
    ASSERT_TRUE(rig->feed(from_slot(1, msgs::text_message(PeerMessageKind::FetchPath, "../Documents/Palvero Remote/Arquivos recebidos/rel/sub/a.txt"))));
    ASSERT_TRUE(rig->feed(from_slot(1, msgs::text_message(PeerMessageKind::FetchPath, "rel/sub/a.txt"))));
    // One start with an empty folder and one chunk, so the first fetch sent nothing.
    EXPECT_EQ(files_sent(2), (Lines{"start '' a.txt 1", "a"})) << "the received file, and nothing from outside its folder";
}

// The data folder of the host's own APPDATA, and a link to it and to its identity.
struct DataFolderRequests : Folders {
    // The host's own data folder and its parent, from the temporary home.
    fs::path data = home.data_dir();
    fs::path appdata = home.appdata();
    // The data folder holds a settings file with a password, and links to the folder and to its
    // identity file sit at the home's root.
    DataFolderRequests() {
        put(data / "identity.txt", "111222333\nsecret\n");
        put(data / "settings.json", R"({"fixed_password":"fixa"})");
        put(appdata / "beside.txt", "ao lado");
        fs::create_directory_symlink(data, home.root() / "atalho");
        fs::create_symlink(data / "identity.txt", home.root() / "id-link");
        make(true, Host, {1});
    }
    // Feeds one text request of the given kind from slot 1.
    void ask(PeerMessageKind kind, const std::string& path) {
        ASSERT_TRUE(rig->feed(from_slot(1, msgs::text_message(kind, path))));
    }
    // The notices and failures the host posted.
    Lines told() {
        // Drains the UI events and keeps only notices and transfer failures, in order.
        Lines out;
        for (const auto& e : testing_support::drain(rig->rx)) {
            const std::string d = describe(e);
            if (d.starts_with("Notice") || d.starts_with("TransferFailed")) out.push_back(d);
        }
        return out;
    }
    // The notice each refused request of the data folder raises.
    static constexpr const char* kNotice = "Notice: O técnico pediu a pasta de dados do Palvero Remote e foi recusado.";
};

TEST_F(DataFolderRequests, AListingOfTheDataFolderIsRefusedAsAnUnreadableFolderIs) {
    // The folder itself, a link to it, a spelling through ".." with doubled and trailing slashes,
    // and a file in it.
    for (const std::string& path : {data.string(), (home.root() / "atalho").string(),
                                    appdata.string() + "/../Application Support//Palvero-Remote/",
                                    (data / "identity.txt").string()})
        ask(PeerMessageKind::FolderListRequest, path);
    ask(PeerMessageKind::FolderListRequest, appdata.string());
    // The same text an unreadable folder gives, so the reply does not tell the folder apart.
    const Bytes refused = cat(Bytes{31, 1}, msgs::folder_error_reply("Permission denied (os error 13)"));
    // Four refusals, then the parent listed without the data folder.
    EXPECT_EQ(rig->sent(), (std::vector<Bytes>{refused, refused, refused, refused,
                                               cat(Bytes{31, 1}, msgs::folder_listing_reply(appdata.string(), {{"beside.txt", 7, false}}))}))
        << "its parent lists without it";
    // One notice per refused request.
    EXPECT_EQ(told(), Lines(4, kNotice));
}

TEST_F(DataFolderRequests, AFetchTakesNothingOfTheDataFolderWhateverPathLeadsThere) {
    // A link to the identity file, a file in the folder, a missing file there, a link to the
    // folder, the whole home and a file beside the folder.
    ask(PeerMessageKind::FetchPath, (home.root() / "id-link").string());
    ask(PeerMessageKind::FetchPath, (data / "settings.json").string());
    ask(PeerMessageKind::FetchPath, (data / "history.txt").string());  // not there: no telling whether it is
    ask(PeerMessageKind::FetchPath, (home.root() / "atalho").string());
    ask(PeerMessageKind::FetchPath, home.home().string());  // the whole home, the data folder within
    ask(PeerMessageKind::FetchPath, (appdata / "beside.txt").string());
    // Served in order: once the last one's file comes, every earlier one was answered.
    EXPECT_EQ(files_sent(4), (Lines{"start 'home/Library/Application Support' beside.txt 7", "ao lado",
                                    "start '' beside.txt 7", "ao lado"}));
    // Each single-file request gives a failure and a notice; the missing file fails like the
    // others, so existence is not revealed; the folder link and the home walk give a notice each.
    EXPECT_EQ(told(), (Lines{"TransferFailed: 'id-link' não foi possível abrir: Permission denied (os error 13)", kNotice,
                             "TransferFailed: 'settings.json' não foi possível abrir: Permission denied (os error 13)", kNotice,
                             "TransferFailed: 'history.txt' não foi possível abrir: Permission denied (os error 13)", kNotice,
                             kNotice, kNotice}));
}

TEST_F(DataFolderRequests, ATechnicianSendsNothingIntoTheDataFolder) {
    const auto send = [&](std::uint32_t id, const std::string& folder, const std::string& text) {
        // Each file asks to be aborted if refused.
        ASSERT_TRUE(rig->feed(from_slot(1, *msgs::file_start_message(id, text.size(), msgs::kAbortOnRefusal, folder, "settings.json"))));
        ASSERT_TRUE(rig->feed(from_slot(1, msgs::file_chunk_message(id, as_bytes(std::string_view(text))))));
        ASSERT_TRUE(rig->feed(from_slot(1, msgs::file_end_message(id, sha256::of(as_bytes(std::string_view(text)))))));
    };
    // With settings.json gone, a write there would create it rather than replace it.
    fs::remove(data / "settings.json");  // a fresh install, where nothing was saved yet
    const std::string planted = R"({"fixed_password":"dele"})";
    // Into the folder, through a link to it with a trailing slash, into a new subfolder of it,
    // and, last, beside it.
    send(7, data.string(), planted);
    send(8, (home.root() / "atalho").string() + "/", planted);
    send(9, (data / "nova").string(), planted);
    send(10, appdata.string(), "ao lado");
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(data)) left.push_back(e.path().lexically_relative(data).string());
    // Only identity.txt is left: no file written and no "nova" folder made.
    EXPECT_EQ(left, (std::vector<std::string>{"identity.txt"})) << "nothing written, no folder made";
    EXPECT_EQ(testing_support::slurp(appdata / "settings.json"), "ao lado") << "beside the folder is anywhere";
    const std::string failed =
        "TransferFailed: 'settings.json' não foi possível criar o arquivo: Permission denied (os error 13)";
    Lines want;
    // Three refused files, each a failure then a notice.
    for (int i = 0; i < 3; ++i) want.insert(want.end(), {failed, kNotice});
    EXPECT_EQ(told(), want);
    const auto sent = rig->sent();
    const auto aborts = std::count_if(sent.begin(), sent.end(), [](const Bytes& m) {
        return m.size() >= 3 && m[2] == static_cast<std::uint8_t>(PeerMessageKind::FileAbort);
    });
    // One FileAbort for each refused file.
    EXPECT_EQ(aborts, 3) << "each refusal answered, as the sender asked";
}

TEST_F(Folders, AViewerShowsTheListing) {
    // A viewer receives a listing, then a reply of one byte.
    make(false, Viewer, {});
    ASSERT_TRUE(rig->feed(msgs::folder_listing_reply("/x", {{"s", 0, true}})));
    ASSERT_TRUE(rig->feed(Bytes{19}));
    const auto ev = testing_support::drain(rig->rx);
    ASSERT_EQ(ev.size(), 2u);
    const auto* a = ev[0].as<UiEvent::FolderListing>();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->path, "/x");
    EXPECT_EQ(entries_text(a->entries), "d s:0 ");
    EXPECT_FALSE(a->error);
    // The one-byte reply becomes a listing event with the invalid-reply error.
    EXPECT_EQ(ev[1].as<UiEvent::FolderListing>()->error, "resposta inválida");
}

TEST_F(Folders, AFetchSendsTheTreeToTheTechnicianWhoAsked) {
    // Slot 2 fetches a folder of two files; slot 1 sends a path with an embedded NUL.
    make(true, Host, {1, 2});
    put(home.root() / "src" / "Docs" / "a.txt", "a");
    put(home.root() / "src" / "Docs" / "sub" / "b.txt", "bb");
    ASSERT_TRUE(rig->feed(from_slot(2, msgs::text_message(PeerMessageKind::FetchPath, (home.root() / "src" / "Docs").string()))));
    ASSERT_TRUE(rig->feed(from_slot(1, cat(Bytes{20}, std::string("/etc/\0passwd", 12)))));
    Lines starts;
    for (int i = 0; i < 100 && starts.size() < 2; ++i)
        for (const auto& [op, m] : rig->p.frames(1, 2s)) {
            // Every frame must go to slot 2; slot 1's request produces nothing.
            ASSERT_EQ(op, 2);
            ASSERT_GE(m.size(), 3u);
            EXPECT_EQ(m[0], 31);
            EXPECT_EQ(m[1], 2) << "only to the technician who asked";
            if (m[2] != 12) continue;
            const auto f = msgs::parse_file_start(ByteView(m).subspan(2));
            starts.push_back(fmt::format("flags={} {} {}", f->flags, f->folder, f->name));
        }
    std::sort(starts.begin(), starts.end());
    // Folders are named from the fetched folder's own name, and each start carries flags 3.
    EXPECT_EQ(starts, (Lines{"flags=3 Docs a.txt", "flags=3 Docs/sub b.txt"}));
}

TEST_F(Folders, AClipboardBatchArrivesInAFreshPrivateFolder) {
    // Kind 21 begins a clipboard batch and kind 22 ends it.
    make(false, Viewer, {});
    ASSERT_TRUE(rig->feed(Bytes{22}));
    EXPECT_TRUE(testing_support::drain(rig->rx).empty()) << "an end without a beginning does nothing";
    ASSERT_TRUE(rig->feed(Bytes{21}));
    ASSERT_TRUE(rig->s->folders.batch_folder());
    const fs::path dir = *rig->s->folders.batch_folder();
    // Beginning sets both the batch folder and the fetch folder to a new folder directly under
    // TMPDIR with mode 0700.
    EXPECT_EQ(rig->s->folders.fetch_folder(), dir.string());
    EXPECT_EQ(dir.parent_path(), tmp.path());
    EXPECT_EQ(testing_support::mode_of(dir) & 0777, 0700u);
    ASSERT_TRUE(rig->feed(*msgs::file_start_message(3, 2, 3, "Pasta", "c.txt")));
    ASSERT_TRUE(rig->feed(msgs::file_chunk_message(3, as_bytes(std::string_view("cc")))));
    ASSERT_TRUE(rig->feed(msgs::file_end_message(3, sha256::of(as_bytes(std::string_view("cc"))))));
    // The file lands under the batch folder, in the folder it was sent with.
    EXPECT_EQ(testing_support::slurp(dir / "Pasta" / "c.txt"), "cc");
    testing_support::drain(rig->rx);
    ASSERT_TRUE(rig->feed(Bytes{22}));
    const auto ev = testing_support::drain(rig->rx);
    ASSERT_EQ(ev.size(), 1u);
    // The end reports the batch's top-level entries, here the "Pasta" folder rather than the file
    // inside.
    EXPECT_EQ(ev[0].as<UiEvent::ClipboardFilesReceived>()->paths, Lines{(dir / "Pasta").string()});
    // The batch is over, while the files stay on disk for the paste.
    EXPECT_FALSE(rig->s->folders.batch_folder());
    EXPECT_EQ(rig->s->folders.fetch_folder(), dir.string()) << "the fetch folder stays";
}

TEST_F(Folders, EachClipboardBatchReplacesThePreviousFolderAndTheLastGoesWithTheSession) {
    make(false, Viewer, {});
    auto folders = [&] {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path());
        return out;
    };
    // Four batches in a row: at each beginning TMPDIR holds only the new folder.
    for (std::uint32_t id = 1; id <= 4; ++id) {
        ASSERT_TRUE(rig->feed(Bytes{21}));
        ASSERT_TRUE(rig->s->folders.batch_folder());
        const fs::path dir = *rig->s->folders.batch_folder();
        EXPECT_EQ(folders(), std::vector<fs::path>{dir}) << "batch " << id << ": the previous folder is removed";
        ASSERT_TRUE(rig->feed(*msgs::file_start_message(id, 1, 3, "", "c.txt")));
        ASSERT_TRUE(rig->feed(msgs::file_chunk_message(id, as_bytes(std::string_view("c")))));
        ASSERT_TRUE(rig->feed(msgs::file_end_message(id, sha256::of(as_bytes(std::string_view("c"))))));
        ASSERT_TRUE(rig->feed(Bytes{22}));
        EXPECT_EQ(testing_support::slurp(dir / "c.txt"), "c") << "the desktop pastes these paths after the end";
    }
    // Resetting the session removes the last batch folder.
    net::reset_session(*rig->s);
    EXPECT_TRUE(folders().empty()) << "the session's end removes the last folder";

    make(false, Viewer, {});
    ASSERT_TRUE(rig->feed(Bytes{21}));
    ASSERT_TRUE(rig->s->folders.batch_folder());
    const fs::path held = *rig->s->folders.batch_folder();
    ASSERT_TRUE(fs::is_directory(held));
    // remove_scratch_folders removes a folder whose batch never ended.
    transfer::remove_scratch_folders();  // what the process does on its way out
    EXPECT_FALSE(fs::exists(held));
}

TEST_F(Folders, ABatchThatBeginsWhileTheLastOnesFileIsWrittenLeavesItsFolderUntilTheFileIsDone) {
    // How the file ends: saved, or given up by its sender.
    for (const bool saved : {true, false}) {
        SCOPED_TRACE(saved ? "saved" : "aborted");
        make(false, Viewer, {});
        // The first batch's file announces 4 bytes but receives only 2 before the next batch
        // begins.
        ASSERT_TRUE(rig->feed(Bytes{21}));
        const fs::path first = *rig->s->folders.batch_folder();
        ASSERT_TRUE(rig->feed(*msgs::file_start_message(3, 4, 3, "Pasta", "c.txt")));
        ASSERT_TRUE(rig->feed(msgs::file_chunk_message(3, as_bytes(std::string_view("cc")))));
        ASSERT_TRUE(rig->feed(Bytes{21}));
        const fs::path second = *rig->s->folders.batch_folder();
        ASSERT_NE(second, first);
        // The earlier folder stays while its file is unfinished.
        EXPECT_TRUE(fs::is_directory(first / "Pasta")) << "its file is still being written";
        testing_support::drain(rig->rx);
        // Either the other two bytes and the hash of all four arrive, or the sender aborts.
        if (saved) {
            ASSERT_TRUE(rig->feed(msgs::file_chunk_message(3, as_bytes(std::string_view("dd")))));
            ASSERT_TRUE(rig->feed(msgs::file_end_message(3, sha256::of(as_bytes(std::string_view("ccdd"))))));
        } else {
            ASSERT_TRUE(rig->feed(msgs::file_abort_message(3)));
        }
        std::string outcome = "none";
        for (const auto& e : testing_support::drain(rig->rx)) {
            const auto* t = e.as<UiEvent::Transfer>();
            if (const auto* d = t ? std::get_if<TransferEvent::Done>(&t->event.v) : nullptr)
                outcome = "Done " + d->saved.value_or("-");
            if (const auto* f = t ? std::get_if<TransferEvent::Failed>(&t->event.v) : nullptr)
                outcome = "Failed " + f->error;
        }
        // Saved gives Done with the file's path in the first folder; aborted gives the cancel
        // failure.
        EXPECT_EQ(outcome, saved ? "Done " + (first / "Pasta" / "c.txt").string() : "Failed o envio foi cancelado");
        // Once the file is done either way, the first folder goes, the second stays.
        EXPECT_FALSE(fs::exists(first)) << "the earlier batch's folder goes with its file";
        EXPECT_TRUE(fs::is_directory(second));
    }
}

TEST_F(Folders, AClipboardFolderThatCannotBeMadeIsANotice) {
    make(false, Viewer, {});
    put(tmp.path() / "arquivo");
    // TMPDIR names a regular file, so no folder can be made under it.
    testing_support::ScopedEnv bad("TMPDIR", (tmp.path() / "arquivo").string());
    ASSERT_TRUE(rig->feed(Bytes{21}));
    const auto ev = testing_support::describe(testing_support::drain(rig->rx));
    ASSERT_EQ(ev.size(), 1u);
    // One notice, and neither folder is set.
    EXPECT_EQ(ev[0].rfind("Notice: Não foi possível receber os arquivos copiados: ", 0), 0u) << ev[0];
    EXPECT_FALSE(rig->s->folders.batch_folder());
    EXPECT_FALSE(rig->s->folders.fetch_folder());
}

TEST_F(Folders, ManifestsAndRequestsForTheirFiles) {
    make(false, Viewer, {});
    // A manifest with id 77 and a single entry.
    ASSERT_TRUE(rig->feed(manifest(1, {"a.txt"})));
    // Kind 29, the manifest id 77, entry 0, then a four-byte value.
    Bytes request = cat(cat(cat(Bytes{29}, u32le(77)), u32le(0)), u32le(0x01020304));
    // The request one byte short is ignored.
    ASSERT_TRUE(rig->feed(Bytes(request.begin(), request.end() - 1)));
    ASSERT_TRUE(rig->feed(request));
    // The full request is answered with an abort carrying its last field, and no UI event appears.
    EXPECT_EQ(rig->sent(), std::vector<Bytes>{msgs::file_abort_message(0x01020304)});
    EXPECT_TRUE(testing_support::drain(rig->rx).empty());
}

}  // namespace
