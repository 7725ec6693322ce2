/*
 * Tests the put, store and get helpers of le and be, plus their fixed-width writers and readers,
 * against the byte sequences listed in each case's little and big columns. The cases cover widths
 * of 1, 2, 3, 4 and 8 bytes, including the all-ones 8-byte value, and check that only the
 * requested number of low bytes is written.
 */
#include <gtest/gtest.h>

#include "le.h"

namespace {

// Each width in both orders, against the bytes written out by hand.
TEST(ByteOrder, WritesAndReadsEachWidth) {
    const struct {
        std::uint64_t value;
        int bytes;
        Bytes little, big;
    } cases[] = {
        {0x12, 1, {0x12}, {0x12}},
        {0xA1B2, 2, {0xB2, 0xA1}, {0xA1, 0xB2}},
        {0x00C0FFEE, 3, {0xEE, 0xFF, 0xC0}, {0xC0, 0xFF, 0xEE}},
        {0xDEADBEEF, 4, {0xEF, 0xBE, 0xAD, 0xDE}, {0xDE, 0xAD, 0xBE, 0xEF}},
        {0x0102030405060708, 8, {8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0xFFFFFFFFFFFFFFFF, 8, Bytes(8, 0xFF), Bytes(8, 0xFF)},
    };
    for (const auto& c : cases) {
        Bytes l, b;
        le::put(l, c.value, c.bytes);
        be::put(b, c.value, c.bytes);
        EXPECT_EQ(l, c.little) << c.bytes;
        EXPECT_EQ(b, c.big) << c.bytes;

        // Guard bytes of 0x55 on both sides show that store writes exactly c.bytes bytes at the
        // pointer and touches neither neighbour.
        Bytes stored(c.bytes + 2, 0x55);
        le::store(stored.data() + 1, c.value, c.bytes);
        EXPECT_EQ(Bytes(stored.begin() + 1, stored.end() - 1), c.little) << c.bytes;
        EXPECT_EQ(stored.front(), 0x55) << "nothing written before";
        EXPECT_EQ(stored.back(), 0x55) << "nothing written after";
        be::store(stored.data() + 1, c.value, c.bytes);
        EXPECT_EQ(Bytes(stored.begin() + 1, stored.end() - 1), c.big) << c.bytes;

        // A leading 0x99 puts the value at offset 1, so a read that ignored the offset would not
        // return c.value.
        Bytes framed{0x99};
        framed.insert(framed.end(), c.little.begin(), c.little.end());
        EXPECT_EQ(le::get(framed, 1, c.bytes), c.value) << c.bytes;
        framed = {0x99};
        framed.insert(framed.end(), c.big.begin(), c.big.end());
        EXPECT_EQ(be::get(framed, 1, c.bytes), c.value) << c.bytes;
    }
}

template <class Order>
void expect_fixed_widths(Bytes out) {
    // at is the size before writing, so the fixed-width values land after the two bytes put has
    // already written.
    const std::size_t at = out.size();
    Order::put_u16(out, 0xBEEF);
    Order::put_u32(out, 0x01020304);
    Order::put_u64(out, 0x0A);
    // 2 + 4 + 8 = 14 bytes are appended.
    EXPECT_EQ(out.size(), at + 14);
    EXPECT_EQ(Order::u16(out, at), 0xBEEF);
    EXPECT_EQ(Order::u32(out, at + 2), 0x01020304u);
    EXPECT_EQ(Order::u64(out, at + 6), 0x0Au);
}

// Only the low bytes of a wider value are written; the fixed widths read back.
TEST(ByteOrder, KeepsTheLowBytesOfAWiderValue) {
    Bytes l, b;
    le::put(l, 0x11223344, 2);
    be::put(b, 0x11223344, 2);
    EXPECT_EQ(l, (Bytes{0x44, 0x33}));
    EXPECT_EQ(b, (Bytes{0x33, 0x44}));
    expect_fixed_widths<le>(l);
    expect_fixed_widths<be>(b);
}

}  // namespace
