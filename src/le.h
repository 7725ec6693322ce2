#pragma once
// Little-endian integers in peer messages: appending them and reading them
// at an offset the caller has already checked against the message length.
#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace le {

// The low `bytes` bytes of v, lowest first.
inline void put(Bytes& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u16(Bytes& out, std::uint16_t v) { put(out, v, 2); }
inline void put_u32(Bytes& out, std::uint32_t v) { put(out, v, 4); }
inline void put_u64(Bytes& out, std::uint64_t v) { put(out, v, 8); }

inline std::uint64_t get(ByteView m, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(m[at + static_cast<std::size_t>(i)]) << (8 * i);
    return v;
}
inline std::uint16_t u16(ByteView m, std::size_t at) { return static_cast<std::uint16_t>(get(m, at, 2)); }
inline std::uint32_t u32(ByteView m, std::size_t at) { return static_cast<std::uint32_t>(get(m, at, 4)); }
inline std::uint64_t u64(ByteView m, std::size_t at) { return get(m, at, 8); }

}  // namespace le
