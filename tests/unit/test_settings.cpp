#include "settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Its own HOME and APPDATA; the old environment is put back afterwards.
class SettingsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"HOME", "APPDATA"}) {
            const char* v = std::getenv(name);
            saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
        }
        std::string tmpl = (fs::temp_directory_path() / "palvero-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        appdata_ = root_ / "home" / "Library" / "Application Support";
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("APPDATA", appdata_.c_str(), 1);
        old_umask_ = ::umask(0);
    }
    void TearDown() override {
        ::umask(old_umask_);
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(root_, ec))
            if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

    fs::path dir() const { return appdata_ / "Palvero-Remote"; }
    fs::path file() const { return dir() / "settings.json"; }
    void write_file(const std::string& text) {
        fs::create_directories(dir());
        std::ofstream(file(), std::ios::binary) << text;
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    fs::path root_, appdata_;
    mode_t old_umask_ = 022;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Writes beyond `bytes` fail with EFBIG while this lives: a full disk that
// even root cannot write past.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_ = SIG_DFL;
};

Settings sample() {
    Settings s;
    s.alias = "caixa-2";
    s.fixed_password = " se\"nha\\ com\nquebra e ç ";
    s.recording_dir = "/home/x/Gravações";
    s.auto_record = true;
    s.autostart = false;
    s.firewall_setup = true;
    s.agent_synced = true;
    return s;
}

}  // namespace

TEST(Settings, ReadsFieldByField) {
    Settings only_alias;
    only_alias.alias = "a";
    Settings blanks;
    blanks.alias = "  loja  ";
    Settings bools;
    bools.auto_record = true;
    bools.agent_synced = true;
    Settings full = sample();
    struct Case {
        std::string text;
        Settings expected;
    } cases[] = {
        {R"({"alias":5,"fixed_password":null})", Settings{}},
        {R"({"auto_record":"true","autostart":1,"firewall_setup":"1"})", Settings{}},
        {R"({"alias":"a","alias":"b"})", only_alias},  // the first entry wins
        {R"({"alias":5,"alias":"b"})", Settings{}},     // ... even when it has the wrong type
        {R"({"alias":"  loja  "})", blanks},             // kept as written
        {R"({"auto_record":true,"autostart":false,"agent_synced":true,"agent_synced":false,"x":"y"})", bools},
        {R"(["alias","a"])", Settings{}},
        {R"({"alias":"a","nested":{"b":1}})", Settings{}},
        {"{\"alias\":\"a\"", Settings{}},
        {"", Settings{}},
        {"{\"alias\":\"a\xFF\"}", Settings{}},
        {settings_to_text(full), full},
    };
    for (const auto& c : cases) EXPECT_EQ(settings_from_text(c.text), c.expected) << c.text;
}

TEST(Settings, WritesTheSevenKeysInOrder) {
    EXPECT_EQ(settings_to_text(Settings{}),
              R"({"alias":"","fixed_password":"","recording_dir":"","auto_record":false,)"
              R"("autostart":false,"firewall_setup":false,"agent_synced":false})");
    Settings s;
    s.alias = "pc";
    s.autostart = true;
    EXPECT_EQ(settings_to_text(s),
              R"({"alias":"pc","fixed_password":"","recording_dir":"","auto_record":false,)"
              R"("autostart":true,"firewall_setup":false,"agent_synced":false})");
}

TEST_F(SettingsFiles, RoundTripThroughTheFile) {
    save_settings(sample());
    EXPECT_EQ(load_settings(), sample());
    EXPECT_EQ(read_all(file()), settings_to_text(sample()));
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(dir()), 0700u);
}

TEST_F(SettingsFiles, MissingOrBrokenFilesGiveDefaults) {
    EXPECT_EQ(load_settings(), Settings{});
    write_file("\xEF\xBB\xBF{\"alias\":\"pc\"}");  // a byte-order mark is no JSON
    EXPECT_EQ(load_settings(), Settings{});
    write_file("{\"alias\":\"p\xC3\"}");
    EXPECT_EQ(load_settings(), Settings{});
    fs::remove(file());
    fs::create_directories(file());  // unreadable as a file
    EXPECT_EQ(load_settings(), Settings{});
}

TEST_F(SettingsFiles, SavingDropsUnknownKeysAndAddsMissingOnes) {
    write_file(R"({"fixed_password":"x","extra":"y"})");
    Settings s = load_settings();
    EXPECT_EQ(s.fixed_password, "x");
    s.alias = "novo";
    save_settings(s);
    EXPECT_EQ(read_all(file()),
              R"({"alias":"novo","fixed_password":"x","recording_dir":"","auto_record":false,)"
              R"("autostart":false,"firewall_setup":false,"agent_synced":false})");
}

TEST_F(SettingsFiles, WithoutAppdataNothingIsReadOrWritten) {
    write_file(settings_to_text(sample()));
    ::unsetenv("APPDATA");
    EXPECT_EQ(load_settings(), Settings{});
    save_settings(Settings{});
    ::setenv("APPDATA", appdata_.c_str(), 1);
    EXPECT_EQ(load_settings(), sample());
}

TEST_F(SettingsFiles, AFailedSaveKeepsTheOldFile) {
    const std::string old = settings_to_text(sample());
    write_file(old);
    Settings changed = sample();
    changed.alias = "outro-nome";
    {
        FileSizeLimit full(16);
        save_settings(changed);
    }
    EXPECT_EQ(read_all(file()), old);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir())) ++entries;
    EXPECT_EQ(entries, 1);  // no temporary file left behind
    EXPECT_EQ(load_settings(), sample());
}

TEST_F(SettingsFiles, AReadOnlyFolderKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    const std::string old = settings_to_text(sample());
    write_file(old);
    fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec);
    save_settings(Settings{});
    fs::permissions(dir(), fs::perms::owner_all);
    EXPECT_EQ(read_all(file()), old);
}

TEST_F(SettingsFiles, AFileInPlaceOfTheFolderStopsTheSave) {
    fs::create_directories(appdata_);
    std::ofstream(dir()) << "not a folder";
    save_settings(sample());
    EXPECT_EQ(read_all(dir()), "not a folder");
}

TEST(Settings, SharedRecordIsGuardedByItsMutex) {
    SettingsRef ref = make_shared_settings(sample());
    std::thread writer([ref] {
        for (int i = 0; i < 1000; ++i) {
            std::lock_guard lock(ref->mu);
            ref->s.alias = (i % 2) ? "aaaa" : "bbbbbbbb";
        }
    });
    for (int i = 0; i < 1000; ++i) {
        std::lock_guard lock(ref->mu);
        const std::string a = ref->s.alias;
        EXPECT_TRUE(a == "aaaa" || a == "bbbbbbbb" || a == "caixa-2");
    }
    writer.join();
}
