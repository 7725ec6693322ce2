/*
 * Table tests for the update helpers: version text parsed into four numbers, a version compared
 * with the running build, a package's digest picked out of a semicolon-separated list, and the
 * latest version read from a JSON object.
 */
#include <gtest/gtest.h>

#include <limits>

#include "update.h"

namespace {

// Numbers too big for 64 bits saturate to this value instead of wrapping, as the last version rows
// show.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Any run of non-digits separates fields and adds no field of its own, so "1..2--3" gives 1, 2, 3.
// Missing fields are 0, fields past the fourth are dropped, and the 2 of "-rc2" lands in the
// fourth field.
TEST(UpdateVersion, ParseTable) {
    struct Case {
        const char* text;
        update::Version want;
    } cases[] = {
        {"0.17.6", {0, 17, 6, 0}},
        {"v1.2", {1, 2, 0, 0}},
        {"", {0, 0, 0, 0}},
        {"1..2--3", {1, 2, 3, 0}},
        {"1.2.3.4.5", {1, 2, 3, 4}},
        {"build 93", {93, 0, 0, 0}},
        {"99999999999999999999999.1", {kMax, 1, 0, 0}},
        {"18446744073709551615.0", {kMax, 0, 0, 0}},
        {"18446744073709551616", {kMax, 0, 0, 0}},
        {"0.17.6-rc2", {0, 17, 6, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(update::parse_version(c.text), c.want) << c.text;
}

TEST(UpdateVersion, NewerTable) {
    struct Case {
        const char* text;
        bool newer;
    } cases[] = {
        {"0.17.6", false},    // its build counts as 0, below 93
        {"0.17.6.93", false}, // this very version
        {"0.17.6.94", true},  {"0.17.7", true},      {"1", true},      {"0.18", true},
        {"0.16.99.999", false}, {"", false},         {"  \t ", false}, {"abc", false},
        {" 0.17.7 ", true},
    };
    for (const auto& c : cases) EXPECT_EQ(update::is_newer_version(c.text), c.newer) << '"' << c.text << '"';
}

// The entry name matches ignoring ASCII case and the spaces around it. The value must be exactly
// 64 hex digits and comes back lower-cased, and only the first entry for the package is looked at.
TEST(UpdateDigest, Table) {
    const std::string lower(64, 'a');
    const std::string upper(64, 'A');
    // 22 hex digits in both cases plus 42 more make the 64 a digest needs.
    const std::string mixed = "0123456789abcdefABCDEF" + std::string(42, 'f');
    struct Case {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {"Palvero-Remote.zip=" + upper, lower},
        {"Palvero-Remote.zip=" + lower, lower},
        {"  palvero-remote.ZIP = " + mixed + " ", "0123456789abcdefabcdef" + std::string(42, 'f')},
        {"Palvero-Remote.zip=" + std::string(63, 'a'), std::nullopt},
        // The first entry for the package decides, even when a later one is valid.
        {"Palvero-Remote.zip=" + std::string(63, 'a') + ";Palvero-Remote.zip=" + lower, std::nullopt},
        {"Other.zip=" + lower + ";Palvero-Remote.zip=" + upper, lower},
        {"Other.zip=" + lower, std::nullopt},
        {"Palvero-Remote.zip=" + std::string(63, 'a') + "g", std::nullopt},
        {"Palvero-Remote.zip" + lower, std::nullopt},  // no "="
        {"", std::nullopt},
        {";;", std::nullopt},
        {"Palvero-Remote.zip==" + lower, std::nullopt},  // value is "=" + 64 digits
    };
    for (const auto& c : cases) EXPECT_EQ(update::parse_update_digest(c.text), c.want) << c.text;
}

// Only a string under "latest" is returned; a number or a missing key gives an empty string.
TEST(UpdateLatest, OnlyAStringCounts) {
    EXPECT_EQ(update::latest_version(*json::parse_object(R"({"latest":"1.0"})")), "1.0");
    EXPECT_EQ(update::latest_version(*json::parse_object(R"({"latest":1})")), "");
    EXPECT_EQ(update::latest_version(*json::parse_object(R"({"type":"registered"})")), "");
}

}  // namespace
