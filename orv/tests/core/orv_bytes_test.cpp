/*
 * Checks the byte-array helpers: integers read and written at an offset in both byte orders,
 * multi-byte counters, left shifts over a whole array, base-128 output and the ordering of u32
 * arrays. The tests build their own buffers and share no state, so their order does not matter.
 * Most run a table of inputs through one helper and compare the resulting bytes exactly. A count
 * the integer type cannot hold is part of the contract: reads then give 0 and writes change
 * nothing.
 */
#include "orv_bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv {
namespace {

std::vector<u8> to_vector(const array<u8>& a) {
  return std::vector<u8>(a.begin(), a.end());
}

TEST(Bytes, ReadIntegers) {
  const u8 data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const array_const_ref<u8> view(data);
  // Bytes 01 02 03 give 1 * 65536 + 2 * 256 + 3 = 66051.
  EXPECT_EQ(bytes::get_uint_be(view, 0, 3), 66051u);
  EXPECT_EQ(bytes::get_uint_be(view, 0, 4), 0x01020304u);
  EXPECT_EQ(bytes::get_uint_be(view, 5, 3), 0x060708u);  // any offset
  // Five bytes do not fit a u32, so the result is 0 rather than a truncated value; a count of 0
  // ends the same way.
  EXPECT_EQ(bytes::get_uint_be(view, 0, 5), 0u);
  EXPECT_EQ(bytes::get_uint_be(view, 0, 0), 0u);
  EXPECT_EQ(bytes::get_uint64_le(view, 0, 8), 0x0807060504030201ull);
  EXPECT_EQ(bytes::get_uint64_le(view, 1, 2), 0x0302ull);
  EXPECT_EQ(bytes::get_uint64_le(view, 0, 9), 0ull);
  // Both bytes have the high bit set, so a read that sign-extended a char would not give 0xFF80.
  EXPECT_EQ(bytes::get_uint_be(string_const_ref("\xFF\x80", 2), 0, 2), 0xFF80u);
}

TEST(Bytes, WriteIntegers) {
  struct Case {
    int kind;  // 0 u32 be, 1 u32 le, 2 u64 be, 3 u64 le
    u64 value;
    i32 n;
    std::vector<u8> expected;  // the bytes at offset 1 of a 10-byte buffer of 0xEE
  };
  // A count below the type's width keeps the low-order bytes: the u64 be row with n = 3 writes 66
  // 77 88 and drops 11 to 55.
  const Case cases[] = {
      {2, 0x1122334455667788ull, 3, {0x66, 0x77, 0x88}},
      {3, 0x1122334455667788ull, 8, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {0, 0x11223344u, 4, {0x11, 0x22, 0x33, 0x44}},
      {1, 0x11223344u, 2, {0x44, 0x33}},
      {0, 0x11223344u, 5, {}},  // out of range: nothing written
      {1, 0x11223344u, 0, {}},
      {2, 1, 9, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " n=" << c.n);
    u8 buffer[10];
    // The fill value marks untouched bytes, so a write outside the requested range shows up in the
    // checks below.
    for (u8& b : buffer) b = 0xEE;
    const array_ref<u8> view(buffer);
    switch (c.kind) {
      case 0:
        bytes::put_uint_be(view, 1, static_cast<u32>(c.value), c.n);
        break;
      case 1:
        bytes::put_uint_le(view, 1, static_cast<u32>(c.value), c.n);
        break;
      case 2:
        bytes::put_uint64_be(view, 1, c.value, c.n);
        break;
      default:
        bytes::put_uint64_le(view, 1, c.value, c.n);
        break;
    }
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(std::vector<u8>(buffer + 1, buffer + 1 + c.expected.size()), c.expected);
    // For a refused count this is buffer[1], the first byte a write would have touched; for n = 8
    // it is buffer[9], the last one.
    EXPECT_EQ(buffer[1 + c.expected.size()], 0xEE);
  }
}

TEST(Bytes, Increment) {
  u8 a[] = {0xFF, 0xFF};
  // The return value is the carry out of the most significant byte: 1 only when the counter wraps
  // to zero.
  EXPECT_EQ(bytes::increment_big_endian(a), 1u);
  EXPECT_EQ(a[0], 0x00);
  EXPECT_EQ(a[1], 0x00);
  u8 b[] = {0x00, 0xFF};
  EXPECT_EQ(bytes::increment_big_endian(b), 0u);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[1], 0x00);
  u8 c[] = {0xFF, 0x00};
  EXPECT_EQ(bytes::increment_little_endian(c), 0u);
  EXPECT_EQ(c[0], 0x00);
  EXPECT_EQ(c[1], 0x01);
  // With no byte to absorb it, the carry comes straight back out.
  EXPECT_EQ(bytes::increment_big_endian(array_ref<u8>()), 1u);
}

TEST(Bytes, ShiftLeft) {
  struct Case {
    std::vector<u8> in;
    i32 bits;
    std::vector<u8> out;
  };
  // The array acts as one big-endian number of fixed width. For 12 bits, 12 34 56 moves one whole
  // byte to 34 56 00, then four bits to 45 60 00. Shifts of the full width or more leave zeros.
  const Case cases[] = {
      {{0x01, 0x80}, 1, {0x03, 0x00}},
      {{0x01, 0x80}, 8, {0x80, 0x00}},
      {{0x01, 0x80}, 9, {0x00, 0x00}},
      {{0x01, 0x80}, 16, {0x00, 0x00}},
      {{0x01, 0x80}, 40, {0x00, 0x00}},
      {{0x01, 0x80}, 0, {0x01, 0x80}},
      {{0x12, 0x34, 0x56}, 4, {0x23, 0x45, 0x60}},
      {{0x12, 0x34, 0x56}, 12, {0x45, 0x60, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    std::vector<u8> number = c.in;
    bytes::shift_left(array_ref<u8>(number.data(), static_cast<i32>(number.size())), c.bits);
    EXPECT_EQ(number, c.out);
  }
}

TEST(Bytes, Base128) {
  struct Case {
    u32 value;
    std::vector<u8> out;
  };
  // Seven bits go in each byte, highest group first, with 0x80 set on all but the last. 113549 = 6
  // * 16384 + 119 * 128 + 13, hence 86 F7 0D.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x81, 0x00}},
      {0x4000, {0x81, 0x80, 0x00}},
      {113549, {0x86, 0xF7, 0x0D}},  // the RSA arc of 1.2.840.113549
      {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    array<u8> out;
    // A byte already present shows that the encoder appends and does not overwrite.
    out.push_back(0xAA);
    bytes::append_base128(out, c.value);
    std::vector<u8> expected = {0xAA};
    expected.insert(expected.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(to_vector(out), expected) << c.value;
  }
}

TEST(Bytes, CompareObjectIdentifiers) {
  const u32 a[] = {1, 2, 840};
  const u32 b[] = {1, 2, 840, 113549};
  const u32 c[] = {1, 3};
  const u32 d[] = {1, 0xFFFFFFFF};
  // When one array is a prefix of the other, the shorter sorts first; otherwise the first
  // differing element decides, whatever the lengths.
  EXPECT_EQ(compare_uint32_arrays(a, b), -1);
  EXPECT_EQ(compare_uint32_arrays(b, a), 1);
  EXPECT_EQ(compare_uint32_arrays(b, c), -1);
  EXPECT_EQ(compare_uint32_arrays(c, d), -1);  // unsigned elements
  EXPECT_EQ(compare_uint32_arrays(a, a), 0);
}

}  // namespace
}  // namespace orv
