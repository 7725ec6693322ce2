/*
 * Computes SHA-256 digests in pieces: start gives a state, add feeds it bytes over any number of
 * calls and finish yields the digest; of does all three for one buffer.
 */
#pragma once
// Streaming SHA-256 (FIPS 180-4).
#include <array>
#include <cstdint>
#include <string>

#include "bytes.h"

struct Sha256State {
    std::array<std::uint8_t, 64> buffer{};
    std::array<std::uint32_t, 8> state{};
    std::uint64_t total = 0;
    std::uint64_t buffered = 0;
};

namespace sha256 {

using Digest = std::array<std::uint8_t, 32>;

Sha256State start();
void add(Sha256State& s, ByteView bytes);
Digest finish(Sha256State& s);

Digest of(ByteView bytes);
std::string hex(const Digest& d);  // 64 lowercase hex digits

}  // namespace sha256
