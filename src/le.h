#pragma once
// Fixed-size integers in byte formats: appending them, writing them into a
// buffer the caller has sized, and reading them at an offset the caller has
// already checked against the length. Peer messages are little-endian (`le`);
// WebSocket lengths, the direct link's frame head and JPEG segments are
// big-endian (`be`).
#include <cstddef>
#include <cstdint>

#include "bytes.h"

template <bool BigEndian>
struct ByteOrder {
    // How far byte i of a `bytes`-wide integer sits from its lowest bit.
    static constexpr int shift(int i, int bytes) { return 8 * (BigEndian ? bytes - 1 - i : i); }

    // The low `bytes` bytes of v.
    static void store(std::uint8_t* to, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) to[i] = static_cast<std::uint8_t>(v >> shift(i, bytes));
    }
    static std::uint64_t load(const std::uint8_t* from, int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(from[i]) << shift(i, bytes);
        return v;
    }

    static void put(Bytes& out, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> shift(i, bytes)));
    }
    static void put_u16(Bytes& out, std::uint16_t v) { put(out, v, 2); }
    static void put_u32(Bytes& out, std::uint32_t v) { put(out, v, 4); }
    static void put_u64(Bytes& out, std::uint64_t v) { put(out, v, 8); }

    static std::uint64_t get(ByteView m, std::size_t at, int bytes) { return load(m.data() + at, bytes); }
    static std::uint16_t u16(ByteView m, std::size_t at) { return static_cast<std::uint16_t>(get(m, at, 2)); }
    static std::uint32_t u32(ByteView m, std::size_t at) { return static_cast<std::uint32_t>(get(m, at, 4)); }
    static std::uint64_t u64(ByteView m, std::size_t at) { return get(m, at, 8); }
};

using le = ByteOrder<false>;
using be = ByteOrder<true>;
