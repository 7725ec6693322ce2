// The data folder's three files as a start finds them after another editor,
// a disk or the user damaged them: each keeps what can be kept, through the
// start and the next save.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "history.h"
#include "identity.h"
#include "settings.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

using testing_support::slurp;
using testing_support::write_raw;
using Entries = std::vector<HistoryEntry>;

const std::string kBom = "\xEF\xBB\xBF";
const std::string kId = "123456789";
const std::string kSecret = "0123456789abcdef0123456789abcdef";

class DataFiles : public ::testing::Test {
public:
    fs::path file(const char* name) const { return tmp_.data_dir() / name; }

protected:
    testing_support::TempHome tmp_;
};

// Starts as the desktop does, then does what a session saves: a new computer
// in the history and the settings page's Salvar.
struct NextSession {
    identity::Loaded identity;
    Entries history;
    Settings settings;
    history::Loaded history_start;
    SettingsLoaded settings_start;
};
NextSession run_next_session() {
    auto history_start = history::load_at_start();
    auto settings_start = load_settings_at_start();
    NextSession s{identity::load(), history_start.entries, settings_start.settings, history_start, settings_start};
    Entries after = s.history;
    (void)history::record(after, "555000111");
    EXPECT_TRUE(history::save(after));
    EXPECT_TRUE(save_settings(s.settings));
    return s;
}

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
             const Entries read{{"111111111", "Loja"},
                                {"222222222", "Jos\xEF\xBF\xBD"},
                                {"333333333", "Caixa"},
                                {"444444444", "Dep\xEF\xBF\xBDsito 2"}};
             EXPECT_EQ(s.history, read);
             Entries saved = read;
             saved.insert(saved.begin(), HistoryEntry{"555000111", ""});
             EXPECT_EQ(history::load(), saved) << "every entry and name survives the save";
         }},
        {"history with a line whose ID is not UTF-8", "history.txt",
         "111111111\tLoja\n22222\xFF\tperdida\n333333333\tCaixa\n",
         [](const DataFiles& t, const NextSession& s) {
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
             EXPECT_EQ(s.identity.origin, identity::Origin::read);
             EXPECT_EQ(s.identity.identity.id, kId);
             EXPECT_EQ(s.identity.identity.secret, kSecret);
             EXPECT_EQ(slurp(t.file("identity.txt")), kBom + kId + "\n" + kSecret + "\n") << "not rewritten";
         }},
        {"identity that cannot be read", "identity.txt", "\xFF\xFE" "123456789\n",
         [](const DataFiles& t, const NextSession& s) {
             EXPECT_EQ(s.identity.origin, identity::Origin::replaced);
             EXPECT_EQ(s.identity.kept_as, t.file("identity.txt.bak"));
             EXPECT_EQ(slurp(t.file("identity.txt.bak")), "\xFF\xFE" "123456789\n");
             EXPECT_EQ(slurp(t.file("identity.txt")), s.identity.identity.id + "\n" + s.identity.identity.secret + "\n");
         }},
        {"settings with a byte-order mark", "settings.json", kBom + R"({"alias":"loja-1","fixed_password":"s3nha"})",
         [](const DataFiles&, const NextSession& s) {
             EXPECT_EQ(s.settings.alias, "loja-1");
             EXPECT_EQ(s.settings.fixed_password, "s3nha");
             EXPECT_EQ(load_settings().fixed_password, "s3nha") << "and after the save";
             EXPECT_EQ(s.settings_start.damage, SettingsDamage::none);
         }},
        {"settings cut off in the middle of a value", "settings.json",
         R"({"alias":"meupc01","fixed_password":"segredo1","recording_dir":"","auto_rec)",
         [](const DataFiles& t, const NextSession& s) {
             EXPECT_EQ(s.settings, Settings{});
             EXPECT_EQ(s.settings_start.kept_as, t.file("settings.json.bak"));
             EXPECT_EQ(slurp(t.file("settings.json.bak")),
                       R"({"alias":"meupc01","fixed_password":"segredo1","recording_dir":"","auto_rec)")
                 << "the nickname and the fixed password are still there for the user";
         }},
        {"settings with a Latin-1 byte in the nickname", "settings.json",
         "{\"alias\":\"Jos\xE9\",\"fixed_password\":\"segredo1\"}",
         [](const DataFiles& t, const NextSession& s) {
             EXPECT_EQ(s.settings.alias, "Jos\xEF\xBF\xBD");
             EXPECT_EQ(s.settings.fixed_password, "segredo1");
             EXPECT_EQ(load_settings().fixed_password, "segredo1") << "and after the save";
             EXPECT_EQ(slurp(t.file("settings.json.bak")), "{\"alias\":\"Jos\xE9\",\"fixed_password\":\"segredo1\"}");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tmp_.data_dir());
        write_raw(file(c.name), c.bytes);
        const NextSession s = run_next_session();
        c.kept(*this, s);
    }
}

TEST_F(DataFiles, AKeptIdentityFileIsNeverOverwrittenByALaterFailure) {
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
    write_raw(file("identity.txt"), "terceiro\n");
    const auto third = identity::load();
    EXPECT_EQ(third.origin, identity::Origin::unsaved);
    EXPECT_EQ(slurp(file("identity.txt")), "terceiro\n");
    EXPECT_EQ(slurp(file("identity.txt.bak")), "primeiro\n");
}

TEST_F(DataFiles, AnIdentityThatCannotBeSavedSaysSo) {
    // A file where the data folder should be: even root cannot write there.
    write_raw(tmp_.appdata() / "Palvero-Remote", "");
    for (int start = 0; start < 2; ++start) {
        const auto loaded = identity::load();
        EXPECT_EQ(loaded.origin, identity::Origin::unsaved) << start;
        EXPECT_EQ(loaded.identity.id.size(), 9u);
    }
    if (::geteuid() != 0) {
        fs::remove(tmp_.appdata() / "Palvero-Remote");
        fs::create_directories(tmp_.data_dir());
        fs::permissions(tmp_.data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(identity::load().origin, identity::Origin::unsaved) << "a read-only folder";
    }
}

TEST_F(DataFiles, AFirstStartAndAGoodFileAreNothingToTellTheUser) {
    const auto first = identity::load();
    EXPECT_EQ(first.origin, identity::Origin::created);
    EXPECT_FALSE(first.kept_as);
    const auto again = identity::load();
    EXPECT_EQ(again.origin, identity::Origin::read);
    EXPECT_EQ(again.identity.id, first.identity.id);
    EXPECT_FALSE(fs::exists(file("identity.txt.bak")));
}

}  // namespace
