// The data folder's three files as a start finds them after another editor,
// a disk or the user damaged them: each keeps what can be kept, through the
// start and the next save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "atomic_file.h"
#include "fd.h"
#include "history.h"
#include "identity.h"
#include "settings.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

using testing_support::slurp;
using testing_support::write_raw;
using Entries = std::vector<HistoryEntry>;

// The byte-order mark that the cases put in front of a file's text.
const std::string kBom = "\xEF\xBB\xBF";
// A nine-digit ID and a 32-character secret, which the identity case with a byte-order mark
// expects to be read back unchanged.
const std::string kId = "123456789";
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// Each test gets its own temporary home; file names a path in its data folder, whether or not that
// path exists.
class DataFiles : public ::testing::Test {
public:
    fs::path file(const char* name) const { return tmp_.data_dir() / name; }

protected:
    testing_support::TempHome tmp_;
};

// Starts as the desktop does, then does what a session saves: a new computer
// in the history and the settings page's Salvar.
struct NextSession {
    // identity, history and settings are what the session works with; the two start results also
    // carry their damage flags and kept_as paths.
    identity::Loaded identity;
    Entries history;
    Settings settings;
    history::Loaded history_start;
    SettingsLoaded settings_start;
};
// History and settings are loaded first and identity while the result is built. The new computer
// is recorded into a copy, so s.history keeps what the start read, while history::load later shows
// what the save wrote.
NextSession run_next_session() {
    auto history_start = history::load_at_start();
    auto settings_start = load_settings_at_start();
    NextSession s{identity::load(), history_start.entries, settings_start.settings, history_start, settings_start};
    Entries after = s.history;
    (void)history::record(after, "555000111");
    // Both saves must succeed even after damage, so that checks which load again read the
    // rewritten files.
    EXPECT_TRUE(history::save(after));
    EXPECT_TRUE(save_settings(s.settings));
    return s;
}

// Every case starts from an empty data folder holding only the damaged file, runs one session, and
// hands the fixture and the session to its check.
TEST_F(DataFiles, EachDamagedFileKeepsWhatCanBeKept) {
    struct Case {
        const char* what;
        const char* name;
        std::string bytes;
        std::function<void(const DataFiles&, const NextSession&)> kept;
    };
    const Case cases[] = {
        {"history with a Latin-1 byte among named entries", "history.txt",
         "111111111\tLoja\n222222222\tJos\xE9\n333333333\tCaixa\n444444444\tDep\xF3sito 2\n",
         [](const DataFiles&, const NextSession& s) {
             // A byte that is not UTF-8 inside a name comes back as the same three-byte sequence
             // in both places, and the rest of the name and line is kept.
             const Entries read{{"111111111", "Loja"},
                                {"222222222", "Jos\xEF\xBF\xBD"},
                                {"333333333", "Caixa"},
                                {"444444444", "Dep\xEF\xBF\xBDsito 2"}};
             EXPECT_EQ(s.history, read);
             Entries saved = read;
             // record puts the new ID first, with an empty name.
             saved.insert(saved.begin(), HistoryEntry{"555000111", ""});
             EXPECT_EQ(history::load(), saved) << "every entry and name survives the save";
         }},
        {"history with a line whose ID is not UTF-8", "history.txt",
         "111111111\tLoja\n22222\xFF\tperdida\n333333333\tCaixa\n",
         [](const DataFiles& t, const NextSession& s) {
             // Only the line with the bad ID is dropped; the whole original file, good lines
             // included, is moved to history.txt.bak.
             EXPECT_EQ(s.history, (Entries{{"111111111", "Loja"}, {"333333333", "Caixa"}}));
             EXPECT_EQ(history::load(), (Entries{{"555000111", ""}, {"111111111", "Loja"}, {"333333333", "Caixa"}}));
             EXPECT_EQ(s.history_start.kept_as, t.file("history.txt.bak"));
             EXPECT_EQ(slurp(t.file("history.txt.bak")), "111111111\tLoja\n22222\xFF\tperdida\n333333333\tCaixa\n")
                 << "the line that could not be read is kept aside";
         }},
        {"history with a byte-order mark and CR LF", "history.txt", kBom + "111111111\tLoja\r\n",
         [](const DataFiles&, const NextSession& s) { EXPECT_EQ(s.history, (Entries{{"111111111", "Loja"}})); }},
        {"identity with a byte-order mark", "identity.txt", kBom + kId + "\n" + kSecret + "\n",
         [](const DataFiles& t, const NextSession& s) {
             // A byte-order mark alone is no damage: the identity is read, not replaced, and the
             // file is left byte for byte.
             EXPECT_EQ(s.identity.origin, identity::Origin::read);
             EXPECT_EQ(s.identity.identity.id, kId);
             EXPECT_EQ(s.identity.identity.secret, kSecret);
             EXPECT_EQ(slurp(t.file("identity.txt")), kBom + kId + "\n" + kSecret + "\n") << "not rewritten";
         }},
        {"identity that cannot be read", "identity.txt", "\xFF\xFE" "123456789\n",
         [](const DataFiles& t, const NextSession& s) {
             // The replacement is written as ID and secret on two lines, and the unreadable
             // original moves to the first kept name.
             EXPECT_EQ(s.identity.origin, identity::Origin::replaced);
             EXPECT_EQ(s.identity.kept_as, t.file("identity.txt.bak"));
             EXPECT_EQ(slurp(t.file("identity.txt.bak")), "\xFF\xFE" "123456789\n");
             EXPECT_EQ(slurp(t.file("identity.txt")), s.identity.identity.id + "\n" + s.identity.identity.secret + "\n");
         }},
        {"settings with a byte-order mark", "settings.json", kBom + R"({"alias":"loja-1","fixed_password":"s3nha"})",
         [](const DataFiles&, const NextSession& s) {
             // A byte-order mark in settings reports no damage, and the values survive the save
             // and a later load.
             EXPECT_EQ(s.settings.alias, "loja-1");
             EXPECT_EQ(s.settings.fixed_password, "s3nha");
             EXPECT_EQ(load_settings().fixed_password, "s3nha") << "and after the save";
             EXPECT_EQ(s.settings_start.damage, SettingsDamage::none);
         }},
        {"settings cut off in the middle of a value", "settings.json",
         R"({"alias":"meupc01","fixed_password":"segredo1","recording_dir":"","auto_rec)",
         [](const DataFiles& t, const NextSession& s) {
             // A cut-off JSON gives all defaults; the original goes to settings.json.bak, so
             // values typed into it are not lost.
             EXPECT_EQ(s.settings, Settings{});
             EXPECT_EQ(s.settings_start.kept_as, t.file("settings.json.bak"));
             EXPECT_EQ(slurp(t.file("settings.json.bak")),
                       R"({"alias":"meupc01","fixed_password":"segredo1","recording_dir":"","auto_rec)")
                 << "the nickname and the fixed password are still there for the user";
         }},
        {"settings with a Latin-1 byte in the nickname", "settings.json",
         "{\"alias\":\"Jos\xE9\",\"fixed_password\":\"segredo1\"}",
         [](const DataFiles& t, const NextSession& s) {
             // Here the text is read with the bad byte replaced, and the original is still kept
             // aside, so the save that rewrites the nickname does not lose its bytes.
             EXPECT_EQ(s.settings.alias, "Jos\xEF\xBF\xBD");
             EXPECT_EQ(s.settings.fixed_password, "segredo1");
             EXPECT_EQ(load_settings().fixed_password, "segredo1") << "and after the save";
             EXPECT_EQ(slurp(t.file("settings.json.bak")), "{\"alias\":\"Jos\xE9\",\"fixed_password\":\"segredo1\"}");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the data folder between cases keeps one case's files and kept copies from
        // changing what the next case sees.
        fs::remove_all(tmp_.data_dir());
        write_raw(file(c.name), c.bytes);
        const NextSession s = run_next_session();
        c.kept(*this, s);
    }
}

// What a start makes of each file when it is no regular file, or is larger
// than a data file can be: each is treated as a damaged file, kept aside as
// it is (a FIFO, a link or a folder moved, never opened), and the start goes
// on with a new or empty file in its place.
struct Outcome {
    // damaged is the loader's own verdict for the file, and kept_as is where the old file was
    // moved, if it was moved.
    bool damaged = false;
    std::optional<fs::path> kept_as;
};

// What lstat says a path is.
std::string kind_of(const fs::path& p) {
    // lstat does not follow links, so a link is reported as a link and not as what it points to.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "nothing";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISLNK(st.st_mode)) return "link";
    if (S_ISDIR(st.st_mode)) return "folder";
    // A regular file carries its size, so a kept file can be matched to the exact byte count it
    // was made with.
    return S_ISREG(st.st_mode) ? fmt::format("file of {} bytes", st.st_size) : "other";
}

// Runs a load on a thread of its own. One that still waits after the deadline
// (in the open of a FIFO) fails the test, and is let go by writers that come
// and leave at once.
Outcome without_waiting(const fs::path& file, const std::function<Outcome()>& load) {
    // A loader that opens a FIFO for reading blocks in open until a writer opens it too.
    auto done = std::async(std::launch::async, load);
    if (done.wait_for(20s) == std::future_status::ready) return done.get();
    // After 20 seconds the test fails but must still end. For up to 200 rounds of 50 ms, any FIFO
    // at the path or at its first kept name is opened for writing without blocking and closed at
    // once, which lets a reader stuck in open go on.
    ADD_FAILURE() << "the start waited on " << file;
    for (int i = 0; i < 200 && done.wait_for(50ms) != std::future_status::ready; ++i)
        for (const fs::path& p : {file, atomic_file::kept_name(file, 1)})
            if (kind_of(p) == "fifo") UniqueFd writer(::open(p.c_str(), O_WRONLY | O_NONBLOCK));
    return done.get();
}

// A text that the file's own reader takes whole, of exactly `bytes` bytes.
std::string readable_text(const std::string& name, std::size_t bytes) {
    // Sizes are exact; e.g. a history of 40 bytes gets two 15-byte lines and then 10 newlines.
    std::string text;
    if (name == "identity.txt") {
        text = kId + "\n" + kSecret + "\n";  // further lines are ignored
        // Newlines pad to the exact size after the two lines the reader needs.
        text.resize(bytes, '\n');
    } else if (name == "settings.json") {
        const std::string head = R"({"alias":"loja-1","recording_dir":")";
        // The recording_dir value takes up the rest: the head, plus bytes minus the head minus 2
        // letters, plus the two closing characters, gives exactly bytes.
        text = head + std::string(bytes - head.size() - 2, 'd') + "\"}";
    } else {
        const std::string line = "111111111\tLoja\n";
        while (text.size() + line.size() <= bytes) text += line;
        text.resize(bytes, '\n');  // empty lines are skipped
    }
    return text;
}

// Calls one file's start loader and folds its result into Outcome: identity counts as damaged when
// replaced, settings when unreadable. The settings and history branches also require that damage
// and an empty result go together.
Outcome start_with(const std::string& name) {
    if (name == "identity.txt") {
        const auto loaded = identity::load();
        return {loaded.origin == identity::Origin::replaced, loaded.kept_as};
    }
    if (name == "settings.json") {
        const auto loaded = load_settings_at_start();
        EXPECT_EQ(loaded.damage == SettingsDamage::unreadable, loaded.settings == Settings{});
        return {loaded.damage == SettingsDamage::unreadable, loaded.kept_as};
    }
    const auto loaded = history::load_at_start();
    EXPECT_EQ(loaded.damaged, loaded.entries.empty());
    return {loaded.damaged, loaded.kept_as};
}

// Each file name is made into each kind in turn. The loader must report damage, move the thing to
// name.bak with its kind unchanged, and leave a regular file at the path.
TEST_F(DataFiles, AFileThatIsNoRegularFileOrTooLargeIsKeptAsideWithoutWaiting) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string kept;  // what the kept name holds then
    } kinds[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "fifo"},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "link"},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "dentro"); }, "folder"},
        {"a readable file one byte past the bound",
         [](const fs::path& p) { write_raw(p, readable_text(p.filename().string(), atomic_file::kMaxDataFileBytes + 1)); },
         fmt::format("file of {} bytes", atomic_file::kMaxDataFileBytes + 1)},
    };
    for (const std::string name : {"identity.txt", "settings.json", "history.txt"}) {
        const fs::path path = file(name.c_str()), kept = file((name + ".bak").c_str());
        for (const auto& k : kinds) {
            SCOPED_TRACE(fmt::format("{} as {}", name, k.what));
            fs::remove_all(tmp_.data_dir());
            fs::create_directories(tmp_.data_dir());
            k.make(path);
            const Outcome o = without_waiting(path, [&] { return start_with(name); });
            EXPECT_TRUE(o.damaged);
            EXPECT_EQ(o.kept_as, kept);
            EXPECT_EQ(kind_of(kept), k.kept) << "kept aside as it was";
            // symlink_status keeps a link left at the path from passing as the file it points to.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << "a new file in its place";
        }
        SCOPED_TRACE(name + " at the bound");
        fs::remove_all(tmp_.data_dir());
        write_raw(path, readable_text(name, atomic_file::kMaxDataFileBytes));
        // A file of exactly the bound is read with no damage and nothing kept aside; no thread is
        // needed, since a regular file cannot block the open.
        const Outcome o = start_with(name);
        EXPECT_FALSE(o.damaged) << "read whole";
        EXPECT_FALSE(fs::exists(kept));
    }
}

TEST_F(DataFiles, AKeptIdentityFileIsNeverOverwrittenByALaterFailure) {
    // Two damaged files in a row: the second goes to .bak.2, so the first kept copy is untouched,
    // and each replacement is a different identity.
    write_raw(file("identity.txt"), "primeiro\n");
    const auto first = identity::load();
    ASSERT_EQ(first.origin, identity::Origin::replaced);
    write_raw(file("identity.txt"), "segundo\n");
    const auto second = identity::load();
    ASSERT_EQ(second.origin, identity::Origin::replaced);
    EXPECT_EQ(second.kept_as, file("identity.txt.bak.2"));
    EXPECT_EQ(slurp(file("identity.txt.bak")), "primeiro\n");
    EXPECT_EQ(slurp(file("identity.txt.bak.2")), "segundo\n");
    EXPECT_NE(first.identity.id + first.identity.secret, second.identity.id + second.identity.secret);

    // With every kept name taken the file stays where it is, and the new ID is not saved over it.
    for (int i = 3; i <= atomic_file::kMaxKept; ++i) write_raw(atomic_file::kept_name(file("identity.txt"), i), "x");
    // With no kept name left, the damaged file cannot be moved, so it stays as written, and the
    // identity made in its place is reported as unsaved.
    write_raw(file("identity.txt"), "terceiro\n");
    const auto third = identity::load();
    EXPECT_EQ(third.origin, identity::Origin::unsaved);
    EXPECT_EQ(slurp(file("identity.txt")), "terceiro\n");
    EXPECT_EQ(slurp(file("identity.txt.bak")), "primeiro\n");
}

TEST_F(DataFiles, AnIdentityThatCannotBeSavedSaysSo) {
    // A file where the data folder should be: even root cannot write there.
    write_raw(tmp_.appdata() / "Palvero-Remote", "");
    // Two starts in a row both report unsaved, and each still gets a nine-character ID.
    for (int start = 0; start < 2; ++start) {
        const auto loaded = identity::load();
        EXPECT_EQ(loaded.origin, identity::Origin::unsaved) << start;
        EXPECT_EQ(loaded.identity.id.size(), 9u);
    }
    // Permission bits do not stop root, so the read-only folder is tried only for other users;
    // owner read and execute let the folder be listed and entered but not written.
    if (::geteuid() != 0) {
        fs::remove(tmp_.appdata() / "Palvero-Remote");
        fs::create_directories(tmp_.data_dir());
        fs::permissions(tmp_.data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(identity::load().origin, identity::Origin::unsaved) << "a read-only folder";
    }
}

TEST_F(DataFiles, AFirstStartAndAGoodFileAreNothingToTellTheUser) {
    // A first start has no file, so the identity is created with nothing kept aside; the second
    // start reads back the same ID.
    const auto first = identity::load();
    EXPECT_EQ(first.origin, identity::Origin::created);
    EXPECT_FALSE(first.kept_as);
    const auto again = identity::load();
    EXPECT_EQ(again.origin, identity::Origin::read);
    EXPECT_EQ(again.identity.id, first.identity.id);
    EXPECT_FALSE(fs::exists(file("identity.txt.bak")));
}

}  // namespace
