/*
 * Checks the sha256 functions against published vectors and against OpenSSL's EVP_Digest, which
 * serves as the reference. Random data is hashed at lengths around the points where padding needs
 * one or two blocks, both with the one-shot sha256::of and in pieces fed through start, add and
 * finish with many split patterns. Empty adds must change neither the digest nor the byte count,
 * and hex must give 64 lowercase digits.
 */
#include "sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// The first 32 bytes of OpenSSL's digest are copied into a sha256::Digest, so that both sides are
// printed by the same hex function.
std::string oracle_hex(ByteView data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
    sha256::Digest d{};
    std::copy(md, md + 32, d.begin());
    return sha256::hex(d);
}

// A fixed seed makes the data the same on every run; each byte keeps the low 8 bits of one
// generator output.
Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Adds `data` in pieces whose sizes cycle through `steps`.
std::string digest_in_steps(ByteView data, const std::vector<std::size_t>& steps) {
    // Each piece is capped by what is left. For example, 70 bytes with steps {55, 9} are added as
    // 55, 9 and 6. Empty data skips the loop, so only start and finish run.
    Sha256State s = sha256::start();
    std::size_t off = 0;
    for (std::size_t i = 0; off < data.size(); ++i) {
        const std::size_t n = std::min(steps[i % steps.size()], data.size() - off);
        sha256::add(s, data.subspan(off, n));
        off += n;
    }
    return sha256::hex(sha256::finish(s));
}

}  // namespace

TEST(Sha256, PublishedVectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(sha256::hex(sha256::of(as_bytes(c.message))), c.digest);
    }
}

TEST(Sha256, SplitsGiveTheSameDigestAsOneCall) {
    const std::vector<std::vector<std::size_t>> splits = {
        {1}, {3, 61}, {7}, {55, 9}, {63, 2}, {64}, {65}, {100, 1, 27}, {4096},
    };
    // Around each point where the padding needs one or two blocks, and longer.
    for (const std::size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 10'000}) {
        // Each length gets its own seed, len + 1.
        const Bytes data = random_bytes(len, static_cast<unsigned>(len) + 1);
        const std::string expected = oracle_hex(data);
        EXPECT_EQ(sha256::hex(sha256::of(data)), expected) << len;
        // A failure names the length and the first step size of the split that broke.
        for (const auto& steps : splits) EXPECT_EQ(digest_in_steps(data, steps), expected) << len << " " << steps[0];
    }
}

TEST(Sha256, EmptyAddsChangeNothing) {
    const Bytes data = random_bytes(70, 9);
    Sha256State s = sha256::start();
    sha256::add(s, ByteView(data).first(10));
    sha256::add(s, ByteView());
    sha256::add(s, ByteView(data).subspan(10));
    sha256::add(s, ByteView());
    EXPECT_EQ(sha256::hex(sha256::finish(s)), oracle_hex(data));
    // total counts only the bytes added, so the two empty adds leave it at 70.
    EXPECT_EQ(s.total, 70u);
}

TEST(Sha256, HexIsSixtyFourLowercaseDigits) {
    sha256::Digest d{};
    // The bytes run 0xf0, 0xf1, …; from index 16 the value passes 0xff and wraps, so byte 16 is
    // 0x00.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xf0 + i);
    const std::string h = sha256::hex(d);
    ASSERT_EQ(h.size(), 64u);
    EXPECT_EQ(h.substr(0, 8), "f0f1f2f3");
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    d.fill(0);
    EXPECT_EQ(sha256::hex(d), std::string(64, '0'));
}
