/*
 * Runs DES as bit permutations on 64-bit integers around a 16-round Feistel loop, and chains three
 * such runs for triple DES. Key setup fills the subkeys that the block calls only read, so it has
 * to come first. One routine serves both directions and differs only in the order it takes the
 * subkeys. For triple DES the direction is fixed at key setup: the two setup methods store the
 * three keys in opposite orders, and each block method relies on its own.
 */
#include "orv_des.h"

#include "orv_constant_time.h"
#include "orv_memory.h"
#include "orv_word_access.h"

namespace orv {
namespace {

// The tables of FIPS 46-3, each entry one less than printed there: bit n of
// a block counts from the most significant bit of byte 0.

constexpr u8 initial_permutation[64] = {57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                        61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
                                        56, 48, 40, 32, 24, 16, 8,  0, 58, 50, 42, 34, 26, 18, 10, 2,
                                        60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22, 14, 6};

// The inverse of initial_permutation: entry 0 there is 57, and entry 57 here is 0.
constexpr u8 final_permutation[64] = {39, 7, 47, 15, 55, 23, 63, 31, 38, 6, 46, 14, 54, 22, 62, 30,
                                      37, 5, 45, 13, 53, 21, 61, 29, 36, 4, 44, 12, 52, 20, 60, 28,
                                      35, 3, 43, 11, 51, 19, 59, 27, 34, 2, 42, 10, 50, 18, 58, 26,
                                      33, 1, 41, 9,  49, 17, 57, 25, 32, 0, 40, 8,  48, 16, 56, 24};

// Spreads 32 bits over eight groups of six. Each group shares its first two bits with the group
// before it and its last two with the group after, wrapping round at the ends.
constexpr u8 expansion[48] = {31, 0,  1,  2,  3,  4,  3,  4,  5,  6,  7,  8,  7,  8,  9,  10,
                              11, 12, 11, 12, 13, 14, 15, 16, 15, 16, 17, 18, 19, 20, 19, 20,
                              21, 22, 23, 24, 23, 24, 25, 26, 27, 28, 27, 28, 29, 30, 31, 0};

constexpr u8 permutation[32] = {15, 6, 19, 20, 28, 11, 27, 16, 0,  14, 22, 25, 4,  17, 30, 9,
                                1,  7, 23, 13, 31, 26, 2,  8,  18, 12, 29, 5,  21, 10, 3,  24};

// Picks 56 of the 64 key bits. Positions 7, 15, 23 and so on up to 63, the parity bits, do not
// occur. The first 28 entries form the half C, the rest the half D.
constexpr u8 permuted_choice_1[56] = {56, 48, 40, 32, 24, 16, 8,  0,  57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42,
                                      34, 26, 18, 10, 2,  59, 51, 43, 35, 62, 54, 46, 38, 30, 22, 14, 6,  61, 53,
                                      45, 37, 29, 21, 13, 5,  60, 52, 44, 36, 28, 20, 12, 4,  27, 19, 11, 3};

// The first 24 entries are below 28 and draw on C, the last 24 draw on D, so the first four
// S-boxes get key bits from C alone.
constexpr u8 permuted_choice_2[48] = {13, 16, 10, 23, 0,  4,  2,  27, 14, 5,  20, 9,  22, 18, 11, 3,
                                      25, 7,  15, 6,  26, 19, 12, 1,  40, 51, 30, 36, 46, 54, 29, 39,
                                      50, 44, 32, 47, 43, 48, 38, 55, 33, 52, 45, 41, 49, 35, 28, 31};

// The counts add up to 28, the width of each key half, so after round 16 both halves are back
// where they started.
constexpr u8 rotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S-box k, row r, column c at substitution[k][16 r + c].
constexpr u8 substitution[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2, 8, 4, 6,  15, 11, 1, 10, 9,  3,  14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7,  4,  12, 5, 6, 11, 0, 14, 9, 2, 7,
     11, 4, 1, 9, 12, 14, 2,  0, 6,  10, 13, 15, 3, 5, 8,  2, 1, 14, 7,  4, 10, 8, 13, 15, 12, 9, 0, 3,  5, 6,  11}};

// Each S-box row packed into one word, column c in bits 4c..4c+3.
struct packed_boxes {
  // Indexed by box, then row. Sixteen 4-bit entries fill a word exactly, so one shift reaches any
  // column.
  u64 rows[8][4];

  constexpr packed_boxes() : rows() {
    for (i32 k = 0; k < 8; ++k) {
      for (i32 r = 0; r < 4; ++r) {
        u64 word = 0;
        // The first four entries of box 0, row 0 are 14, 4, 13, 1, so the low 16 bits of that word
        // are 0x1D4E.
        for (i32 c = 0; c < 16; ++c) word |= static_cast<u64>(substitution[k][16 * r + c]) << (4 * c);
        rows[k][r] = word;
      }
    }
  }
};
// Built at compile time, so no initialisation order matters.
constexpr packed_boxes boxes;

// Bit `index` (0 = most significant) of a `width`-bit value.
inline u64 bit(u64 value, i32 width, i32 index) noexcept {
  return (value >> (width - 1 - index)) & 1;
}

// Output bit i is input bit table[i].
template <i32 N>
inline u64 permute(u64 value, i32 width, const u8 (&table)[N]) noexcept {
  // The result is N bits wide with the first table entry as its most significant bit, so it can
  // feed the next permutation with N as the width.
  u64 out = 0;
  for (i32 i = 0; i < N; ++i) out = out << 1 | bit(value, width, table[i]);
  return out;
}

// The 4-bit S-box output for a 6-bit group: row = outer bits, column =
// inner four. The row is chosen by masks over all four rows, the column by
// a shift: no secret address or branch. The masks pass the value barrier:
// clang 14 at -O2 otherwise sees the comparison with r and branches on it.
inline u32 substitute(i32 box, u32 group) noexcept {
  // Group 011011 has outer bits 0 and 1, giving row 1, and inner bits 1101, giving column 13; box
  // 0 then yields 5.
  const u32 row = (group >> 4 & 2) | (group & 1);
  const u32 column = group >> 1 & 0xF;
  u64 selected = 0;
  for (u32 r = 0; r < 4; ++r) {
    // When r is the row, 0 - 1 wraps and sets the top bit, so the mask is all ones. Otherwise the
    // XOR is 1 to 3, subtracting one leaves the top bit clear, and the mask is zero.
    const u64 mask = constant_time::value_barrier(0 - static_cast<u64>(((row ^ r) - 1) >> 31 & 1));
    selected |= boxes.rows[box][r] & mask;
  }
  return static_cast<u32>(selected >> (4 * column)) & 0xF;
}

// f(R, K): expansion, key mixing, S-boxes, permutation P.
inline u32 feistel(u32 right, const u8* subkey) noexcept {
  // The subkey bytes load as a 48-bit big-endian number, so its first bit lines up with the first
  // bit of the expansion.
  const u64 mixed = permute(right, 32, expansion) ^ orv::hidden::load_be(subkey, 6);
  u32 substituted = 0;
  for (i32 box = 0; box < 8; ++box) {
    // Box 0 takes the top six bits (shift 42) and box 7 the lowest (shift 0). Each output pushes
    // the earlier ones up, so box 0 ends in the top four bits.
    substituted = substituted << 4 | substitute(box, static_cast<u32>(mixed >> (42 - 6 * box)) & 0x3F);
  }
  return static_cast<u32>(permute(substituted, 32, permutation));
}

enum class direction { encrypt, decrypt };

// Each round replaces one half by its XOR with a function of the other, which the same step with
// the same subkey undoes. Joining the halves in swapped order after the last round lets this loop
// invert itself when the subkeys run backwards.
void crypt(const des& schedule, u8* block, direction way) noexcept {
  const u64 permuted = permute(orv::hidden::load_be64(block), 64, initial_permutation);
  u32 left = static_cast<u32>(permuted >> 32);
  u32 right = static_cast<u32>(permuted);
  for (i32 round = 0; round < 16; ++round) {
    const i32 k = way == direction::encrypt ? round : 15 - round;
    const u32 next = left ^ feistel(right, schedule.subkeys[k]);
    left = right;
    right = next;
  }
  // R16 L16 into the final permutation.
  const u64 preoutput = static_cast<u64>(right) << 32 | left;
  orv::hidden::store_be64(block, permute(preoutput, 64, final_permutation));
}

}  // namespace

// The two 28-bit halves rotate cumulatively from round to round, so the subkeys must be derived in
// order starting from the first.
void des::set_key(array_const_ref<u8> key) noexcept {
  ORV_ASSERT(key.size() >= 8);
  const u64 selected = permute(orv::hidden::load_be64(key.data()), 64, permuted_choice_1);
  u32 c = static_cast<u32>(selected >> 28) & 0x0FFFFFFF;
  u32 d = static_cast<u32>(selected) & 0x0FFFFFFF;
  for (i32 round = 0; round < 16; ++round) {
    for (i32 n = 0; n < rotations[round]; ++n) {
      // A rotation within 28 bits: the bit leaving position 27 comes back at position 0, and the
      // mask drops its copy at position 28. For example 0x8000000 becomes 1.
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    const u64 subkey = permute(static_cast<u64>(c) << 28 | d, 56, permuted_choice_2);
    // Most significant byte first, the order in which feistel() loads the subkey.
    for (i32 b = 0; b < 6; ++b) subkeys[round][b] = static_cast<u8>(subkey >> (40 - 8 * b));
  }
}

void des::encrypt_block(array_ref<u8> block) const noexcept {
  ORV_ASSERT(block.size() >= 8);
  crypt(*this, block.data(), direction::encrypt);
}

void des::decrypt_block(array_ref<u8> block) const noexcept {
  ORV_ASSERT(block.size() >= 8);
  crypt(*this, block.data(), direction::decrypt);
}

void des::clear() noexcept {
  hidden::wipe(subkeys, sizeof(subkeys));
}

void tdea::set_encryption_key(array_const_ref<u8> key) noexcept {
  ORV_ASSERT(key.size() >= 24);
  for (i32 k = 0; k < 3; ++k) keys[k].set_key(key.sub(8 * k, 8));
}

// Reversed order: bytes 16 to 23 (K3) go to keys[0] and bytes 0 to 7 (K1) to keys[2], so decrypt()
// can walk the array forwards.
void tdea::set_decryption_key(array_const_ref<u8> key) noexcept {
  ORV_ASSERT(key.size() >= 24);
  for (i32 k = 0; k < 3; ++k) keys[k].set_key(key.sub(8 * (2 - k), 8));
}

// The middle step runs backwards, so when K1 equals K2 the first two steps cancel and the result
// is single DES under K3.
void tdea::encrypt_block(array_ref<u8> block) const noexcept {
  ORV_ASSERT(block.size() >= 8);
  crypt(keys[0], block.data(), direction::encrypt);
  crypt(keys[1], block.data(), direction::decrypt);
  crypt(keys[2], block.data(), direction::encrypt);
}

void tdea::decrypt(array_ref<u8> output, array_const_ref<u8> input) const noexcept {
  if (output.data() != input.data()) {
    const i32 n = output.size() < 8 ? output.size() : 8;
    ORV_ASSERT(input.size() >= n);
    // memmove, because the two views may overlap even though they start at different addresses.
    __builtin_memmove(output.data(), input.data(), static_cast<std::size_t>(n));
  }
  // keys[0] holds K3 here, so the last encryption step is the first to be undone.
  crypt(keys[0], output.data(), direction::decrypt);
  crypt(keys[1], output.data(), direction::encrypt);
  crypt(keys[2], output.data(), direction::decrypt);
}

void tdea::clear() noexcept {
  for (des& k : keys) k.clear();
}

}  // namespace orv
