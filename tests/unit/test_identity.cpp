/*
 * Unit tests for the identity module cover the ID text format, how nicknames are shown, the
 * nine-digit ID range, secret and password generation from an injectable random source, lenient
 * parsing of the two-line identity file, and loading and saving that file under a temporary home.
 * Pure functions are tested directly, some with ScriptedRandom so that every byte they consume is
 * known. The file tests use the IdentityFiles fixture, whose temporary home makes the default path
 * resolve to data_dir()/identity.txt. They check file contents, permission modes and leftover
 * entries after both successful and failing saves.
 */
#include "identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "paths.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

using testing_support::FileSizeLimit;
using testing_support::mode_of;
using testing_support::slurp;
using testing_support::write_raw;

// Fixture whose TempHome decides where the default identity file lives, so load_identity() with no
// argument touches only this test's folder.
class IdentityFiles : public ::testing::Test {
protected:
    fs::path data_dir() const { return tmp_.data_dir(); }
    // The same path that paths::identity_file() is expected to return (see PathsComeFromAppdata).
    fs::path identity_path() const { return data_dir() / "identity.txt"; }

    testing_support::TempHome tmp_;
};

// Hands out the given bytes in order and counts the draws.
struct ScriptedRandom {
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
    int draws = 0;
    identity::RandomSource source() {
        // The lambda captures this, so the ScriptedRandom must outlive every use of the returned
        // source.
        return [this](std::span<std::uint8_t> out) {
            ++draws;
            // Each call counts as one draw however many bytes it fills; requests past the end of
            // the script get zeros.
            for (auto& b : out) b = pos < bytes.size() ? bytes[pos++] : 0;
        };
    }
};

// Returns true for an empty string, so callers check the length separately.
bool is_lower_hex(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A valid ID is nine digits not starting with 0, and a valid secret is 32 hex digits, as the parse
// cases below require.
const std::string kGoodId = "123456789";
const std::string kGoodSecret = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST(Identity, FormatsIdsInGroupsOfThree) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"123456789", "123 456 789"},
        {"abcdefghi", "abc def ghi"},       // not checked for digits
        {"12345678", "12345678"},            // 8 bytes
        {"1234567890", "1234567890"},        // 10 bytes
        {"1234567\xC3\xA9", "1234567\xC3\xA9"},  // 9 bytes, one of them >= 128
        {"", ""},
    };
    // Grouping depends on the byte length being exactly nine, not on the characters, so a 9-byte
    // string with a 2-byte character is still returned unchanged.
    for (const auto& c : cases) EXPECT_EQ(identity::format_id(c.in), c.out) << c.in;
}

TEST(Identity, DisplayNameTrimsTheNickname) {
    struct Case {
        std::string nick, out;
    } cases[] = {
        {"", "123 456 789"},
        {"   ", "123 456 789"},
        {"\xC2\xA0\t", "123 456 789"},  // no-break space and tab are white space too
        {"  Ana  ", "Ana (123 456 789)"},
        {"Caixa 2", "Caixa 2 (123 456 789)"},
        // Invalid UTF-8 is not passed on; what is left beyond ASCII keeps its direction to itself.
        {"bad\xFF", "\xE2\x81\xA8" "bad\xEF\xBF\xBD\xE2\x81\xA9 (123 456 789)"},
    };
    // A nickname that is empty after trimming leaves only the formatted ID; otherwise the ID
    // follows in parentheses.
    for (const auto& c : cases) EXPECT_EQ(identity::display_name("123456789", c.nick), c.out) << c.nick;
}

// A technician's nickname comes from the relay as it likes: what the person at
// the host reads of it is its visible part, which turns nothing around.
TEST(Identity, DisplayNameShowsANicknameWithoutWhatHidesOrTurnsTheLine) {
    const std::string fsi = "\xE2\x81\xA8", pdi = "\xE2\x81\xA9";
    const std::string arabic = "\xD8\xB9\xD9\x84\xD9\x8A";  // RTL letters
    std::string zalgo = "Z";
    // 31 combining marks follow Z, but the expected output keeps only three of them.
    for (int i = 0; i < 31; ++i) zalgo += "\xCC\x81";
    const struct {
        std::string nick, out;
    } cases[] = {
        {"\xE2\x80\xAESuporte Oficial", "Suporte Oficial (111 111 111)"},
        {"\xE2\x80\xAE \xE2\x80\x8B Ana \xEF\xBB\xBF", "Ana (111 111 111)"},  // trimmed once the hidden ones are gone
        {"\xE2\x80\x8B\xE2\x80\xAE\xE2\x81\xA6", "111 111 111"},          // nothing to see: the ID alone
        {"Ana\xE2\x80\xA9Oficial\n", "AnaOficial (111 111 111)"},
        {arabic, fsi + arabic + pdi + " (111 111 111)"},
        {arabic + "\xE2\x81\xA9\xE2\x80\xAE", fsi + arabic + pdi + " (111 111 111)"},
        {zalgo, fsi + "Z\xCC\x81\xCC\x81\xCC\x81" + pdi + " (111 111 111)"},
    };
    for (const auto& c : cases) EXPECT_EQ(identity::display_name("111111111", c.nick), c.out) << c.nick;
    // shown_name gives the trimmed visible nickname alone, without the ID.
    EXPECT_EQ(identity::shown_name(" \xE2\x80\xAE" "casa "), "casa");
}

TEST(Identity, IdsStayInsideTheNineDigitRange) {
    struct Case {
        std::uint64_t n;
        std::string id;
    } cases[] = {
        {0, "100000000"},
        {899'999'999, "999999999"},
        {900'000'000, "100000000"},
        {UINT64_MAX, "209551615"},  // 18446744073709551615 mod 9e8 = 109551615
    };
    // The expected values fit 100000000 + n mod 900000000; for example 900000000 wraps back to
    // 100000000.
    for (const auto& c : cases) EXPECT_EQ(identity::id_from_number(c.n), c.id) << c.n;
}

TEST(Identity, NewIdentityReadsLittleEndianAndWritesLowercaseHex) {
    ScriptedRandom r;
    // With little-endian reading, byte 1 is the 256s place, so n = 256 and the ID is 100000000 +
    // 256.
    r.bytes = {0x00, 0x01, 0, 0, 0, 0, 0, 0};  // n = 256
    for (int i = 0; i < 16; ++i) r.bytes.push_back(static_cast<std::uint8_t>(0xA0 + i));
    const Identity id = identity::new_identity(r.source());
    EXPECT_EQ(id.id, "100000256");
    EXPECT_EQ(id.secret, "a0d2eebaa5bcf54bff675019b79e54f3");
    EXPECT_FALSE(id.path.has_value());
    // The 8 ID bytes and the 16 secret bytes come from a single 24-byte draw.
    EXPECT_EQ(r.draws, 1);
}

TEST(Identity, KernelIdentitiesAreWellFormedAndDistinct) {
    // With no argument, new_identity uses its default random source, so only the shape of the
    // results can be checked.
    const Identity a = identity::new_identity();
    const Identity b = identity::new_identity();
    for (const Identity* i : {&a, &b}) {
        ASSERT_EQ(i->id.size(), 9u);
        EXPECT_NE(i->id[0], '0');
        // parse_file serves as the validity check, so generated identities must pass the same
        // rules as a file on disk.
        EXPECT_TRUE(identity::parse_file(i->id + "\n" + i->secret + "\n").has_value());
        EXPECT_TRUE(is_lower_hex(i->secret));
        EXPECT_FALSE(i->path.has_value());
    }
    EXPECT_NE(a.secret, b.secret);
}

TEST(Identity, PasswordSkipsHighBytesAndDrawsAgainWhenShort) {
    ScriptedRandom r;
    // First draw: 255 and 248 are skipped; 0 -> 'a', 30 -> '9', 31 -> 'a', 247 -> '9'; the rest skipped.
    r.bytes = {255, 248, 0, 30, 31, 247, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250};
    // Second draw: two more characters are needed; later bytes are not used.
    for (int b = 1; b <= 16; ++b) r.bytes.push_back(static_cast<std::uint8_t>(b));
    // The second draw's bytes 1 and 2 give alphabet indexes 1 and 2, which are 'b' and 'c'.
    EXPECT_EQ(identity::new_password(r.source()), "a9a9bc");
    EXPECT_EQ(r.draws, 2);
}

TEST(Identity, PasswordUsesOnlyTheUnambiguousAlphabet) {
    EXPECT_EQ(identity::kPasswordAlphabet.size(), 31u);
    std::set<char> seen;
    for (int i = 0; i < 300; ++i) {
        const std::string p = identity::new_password();
        ASSERT_EQ(p.size(), 6u);
        for (char c : p) {
            EXPECT_NE(identity::kPasswordAlphabet.find(c), std::string_view::npos) << c;
            seen.insert(c);
        }
    }
    for (char banned : {'i', 'l', 'o', '0', '1'}) EXPECT_EQ(seen.count(banned), 0u);
    // With 1800 characters, the chance that a given character never appears is (30/31)^1800, about
    // e^-59.
    EXPECT_EQ(seen.size(), 31u);  // 1800 draws reach every character
}

TEST(Identity, ParsesTheIdentityFileLeniently) {
    const std::string upper = "0123456789ABCDEF0123456789abcdef";
    struct Case {
        std::string text;
        bool ok;
        std::string secret;
    } cases[] = {
        {kGoodId + "\n" + kGoodSecret + "\n", true, kGoodSecret},
        {" " + kGoodId + " \r\n\t" + upper + "  \r\n", true, upper},  // CRLF, blanks, capitals
        {kGoodId + "\n" + kGoodSecret, true, kGoodSecret},              // no final line feed
        {kGoodId + "\n" + kGoodSecret + "\nextra\nlines\n", true, kGoodSecret},
        {"023456789\n" + kGoodSecret + "\n", false, ""},                 // ID starts with 0
        {"12345678\n" + kGoodSecret + "\n", false, ""},
        {"1234567890\n" + kGoodSecret + "\n", false, ""},
        {"12345678a\n" + kGoodSecret + "\n", false, ""},
        {kGoodId + "\n" + kGoodSecret.substr(1) + "\n", false, ""},      // 31 digits
        {kGoodId + "\n" + kGoodSecret + "0\n", false, ""},               // 33 digits
        {kGoodId + "\n" + kGoodSecret.substr(1) + "g\n", false, ""},
        {kGoodId + "\n", false, ""},                                      // single line
        {kGoodId + " " + kGoodSecret + "\n", false, ""},
        {kGoodId + "\n" + kGoodSecret + "\n\xFF", false, ""},             // not UTF-8
        {"\xEF\xBB\xBF" + kGoodId + "\n" + kGoodSecret + "\n", true, kGoodSecret},  // another editor's byte-order mark
        {kGoodId + "\xEF\xBB\xBF\n" + kGoodSecret + "\n", false, ""},    // only at the very start
        {"", false, ""},
    };
    for (const auto& c : cases) {
        const auto got = identity::parse_file(c.text);
        // ASSERT stops the case before got is dereferenced when parsing failed unexpectedly.
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got->first, kGoodId);
            EXPECT_EQ(got->second, c.secret);
        }
    }
}

TEST_F(IdentityFiles, PathsComeFromAppdata) {
    EXPECT_EQ(paths::identity_file(), identity_path());
}

TEST_F(IdentityFiles, KeepsAGoodFileAsItIs) {
    // Leading blanks, CRLF and trailing blanks are accepted on load and left on disk as they are.
    const std::string text = " " + kGoodId + "\r\n" + kGoodSecret + " \r\n";
    write_raw(identity_path(), text);
    const Identity id = identity::load_identity(identity_path());
    EXPECT_EQ(id.id, kGoodId);
    EXPECT_EQ(id.secret, kGoodSecret);
    EXPECT_EQ(id.path, identity_path());
    EXPECT_EQ(slurp(identity_path()), text);  // not rewritten
}

TEST_F(IdentityFiles, ReplacesABadFileAndSavesTheNewOne) {
    const std::string bad[] = {
        "023456789\n" + kGoodSecret + "\n",
        kGoodId + "\n" + kGoodSecret.substr(1) + "\n",
        kGoodId + "\n",
        kGoodId + "\n\xFF" + kGoodSecret + "\n",
    };
    for (const auto& text : bad) {
        write_raw(identity_path(), text);
        // With no argument, the default path is used, which the fixture points at identity_path().
        const Identity id = identity::load_identity();
        ASSERT_TRUE(identity::parse_file(id.id + "\n" + id.secret + "\n").has_value()) << text;
        EXPECT_EQ(id.path, identity_path());
        // The replacement is written in canonical form: ID, line feed, secret, line feed.
        EXPECT_EQ(slurp(identity_path()), id.id + "\n" + id.secret + "\n") << text;
        // The next start keeps it.
        const Identity again = identity::load_identity();
        EXPECT_EQ(again.id, id.id);
        EXPECT_EQ(again.secret, id.secret);
    }
}

TEST_F(IdentityFiles, FirstStartCreatesAPrivateFolderAndFile) {
    // The whole home tree is absent, so load_identity must create the APPDATA and data folders
    // itself.
    ASSERT_FALSE(fs::exists(tmp_.home()));
    const Identity id = identity::load_identity();
    EXPECT_EQ(slurp(identity_path()), id.id + "\n" + id.secret + "\n");
    EXPECT_EQ(mode_of(identity_path()), 0600u);
    EXPECT_EQ(mode_of(data_dir()), 0700u);
    EXPECT_EQ(mode_of(tmp_.appdata()), 0700u);
    // No temporary file is left behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_dir())) ++entries;
    // The identity file is the only entry, so no temporary file was left behind by the save.
    EXPECT_EQ(entries, 1);
}

TEST_F(IdentityFiles, WithoutAPathNothingIsWritten) {
    // A null path gives an identity kept in memory only.
    const Identity id = identity::load_identity(std::nullopt);
    EXPECT_FALSE(id.path.has_value());
    EXPECT_EQ(id.id.size(), 9u);
    const auto saved = identity::save(id);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "APPDATA não definido");
    EXPECT_FALSE(fs::exists(tmp_.home()));

    ::unsetenv("APPDATA");
    EXPECT_FALSE(identity::load_identity().path.has_value());
    EXPECT_FALSE(fs::exists(tmp_.home()));
}

TEST_F(IdentityFiles, AFailedSaveKeepsTheOldFile) {
    const std::string old = kGoodId + "\n" + kGoodSecret + "\n";
    write_raw(identity_path(), old);
    const Identity fresh{"987654321", "ffffffffffffffffffffffffffffffff", identity_path()};
    {
        FileSizeLimit full(16);  // shorter than the file's 43 bytes
        // Save writes to a temporary file first, so a write that fails under the size limit never
        // touches the old file.
        const auto saved = identity::save(fresh);
        EXPECT_FALSE(saved.has_value());
    }
    EXPECT_EQ(slurp(identity_path()), old);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_dir())) ++entries;
    EXPECT_EQ(entries, 1);  // the temporary file is gone too
}

TEST_F(IdentityFiles, AFailedSaveStillGivesAnIdentityForThisRun) {
    // The invalid file makes load generate a new identity and try to save it, and that save fails
    // under the size limit.
    write_raw(identity_path(), "broken\n");
    Identity id;
    {
        FileSizeLimit full(16);
        id = identity::load_identity();
    }
    EXPECT_EQ(id.id.size(), 9u);
    // The path is still set even though the save failed.
    EXPECT_EQ(id.path, identity_path());
    EXPECT_EQ(slurp(identity_path()), "broken\n");
}

TEST_F(IdentityFiles, AReadOnlyFolderKeepsTheOldFile) {
    // A root process ignores folder permission bits, so the failure this test expects would not
    // happen.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    const std::string old = kGoodId + "\n" + kGoodSecret + "\n";
    write_raw(identity_path(), old);
    // Owner read and execute only: the existing file can be read, but no new entry can be created
    // in the folder.
    fs::permissions(data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(identity::save({"987654321", kGoodSecret, identity_path()}).has_value());
    // Write access is restored before the old file is read back.
    fs::permissions(data_dir(), fs::perms::owner_all);
    EXPECT_EQ(slurp(identity_path()), old);
}

TEST_F(IdentityFiles, SaveWritesExactlyTwoLines) {
    const Identity id{kGoodId, kGoodSecret, identity_path()};
    ASSERT_TRUE(identity::save(id).has_value());
    EXPECT_EQ(slurp(identity_path()), kGoodId + "\n" + kGoodSecret + "\n");
    // Replacing an existing, wider-open file narrows it to the owner.
    fs::permissions(identity_path(), fs::perms::all);
    ASSERT_TRUE(identity::save(id).has_value());
    EXPECT_EQ(mode_of(identity_path()), 0600u);
}
