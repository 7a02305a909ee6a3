#include "orv_aes.h"

#include <bit>

#include "orv_check.h"
#include "orv_cpu.h"
#include "orv_memory.h"
#include "orv_word_access.h"

#include "orv_aes_ni.h"

namespace orv {
namespace {

using orv::hidden::load_be32;
using orv::hidden::load_le64;
using orv::hidden::store_le64;
using std::rotl;

inline u32 bswap32(u32 x) noexcept {
  return __builtin_bswap32(x);
}

// ---------------------------------------------------------------------------
// Bitsliced AES. Eight 64-bit planes hold four blocks: bit 16 * k + i of
// plane b is bit b of byte i of block k, where byte i is the state byte of
// column i / 4 and row i % 4 (FIPS-197 section 3.4). Every step is a fixed
// sequence of bitwise operations and shifts, so the running time and the
// memory accesses are the same for every key and block.

// Exchanges the bits of b selected by the mask with the bits of a selected
// by the mask shifted left by n.
inline void swap_move(u64& a, u64& b, u64 mask, int n) noexcept {
  const u64 t = ((a >> n) ^ b) & mask;
  b ^= t;
  a ^= t << n;
}

// Transposes the 8x8 bit matrix whose rows are the bytes: bit 8 * k + b moves
// to bit 8 * b + k.
inline u64 transpose_bits(u64 x) noexcept {
  u64 t = (x ^ (x >> 7)) & 0x00aa00aa00aa00aaull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000cccc0000ccccull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000f0f0f0f0ull;
  x ^= t ^ (t << 28);
  return x;
}

// Transposes the 8x8 byte matrix whose rows are the eight words: byte c of
// word r moves to byte r of word c.
inline void transpose_bytes(u64* w) noexcept {
  for (int r = 0; r < 8; r += 2) swap_move(w[r], w[r + 1], 0x00ff00ff00ff00ffull, 8);
  swap_move(w[0], w[2], 0x0000ffff0000ffffull, 16);
  swap_move(w[1], w[3], 0x0000ffff0000ffffull, 16);
  swap_move(w[4], w[6], 0x0000ffff0000ffffull, 16);
  swap_move(w[5], w[7], 0x0000ffff0000ffffull, 16);
  for (int r = 0; r < 4; ++r) swap_move(w[r], w[r + 4], 0x00000000ffffffffull, 32);
}

// Four blocks (64 bytes) into planes, and back.
void pack(const u8* blocks, u64* q) noexcept {
  for (int j = 0; j < 8; ++j) q[j] = transpose_bits(load_le64(blocks + 8 * j));
  transpose_bytes(q);
}
void unpack(u64* q, u8* blocks) noexcept {
  transpose_bytes(q);
  for (int j = 0; j < 8; ++j) store_le64(blocks + 8 * j, transpose_bits(q[j]));
}

// The planes of one round key (four big-endian words), repeated for the four
// blocks.
void round_key_planes(const u32* words, u64* q) noexcept {
  const u64 low = transpose_bits(bswap32(words[0]) | static_cast<u64>(bswap32(words[1])) << 32);
  const u64 high = transpose_bits(bswap32(words[2]) | static_cast<u64>(bswap32(words[3])) << 32);
  for (int b = 0; b < 8; ++b) {
    const u64 lane = ((low >> (8 * b)) & 0xff) | ((high >> (8 * b)) & 0xff) << 8;
    q[b] = lane * 0x0001000100010001ull;
  }
}

// SubBytes as the depth-16 boolean circuit of Boyar and Peralta ("A depth-16
// circuit for the AES S-box", 2011): a linear top layer, a shared non-linear
// middle (the inversion in GF(2^8)) and a linear bottom layer that includes
// the affine map. x0 is the most significant bit.
void sub_bytes(u64* q) noexcept {
  const u64 x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4], x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];

  const u64 y14 = x3 ^ x5;
  const u64 y13 = x0 ^ x6;
  const u64 y9 = x0 ^ x3;
  const u64 y8 = x0 ^ x5;
  const u64 t0 = x1 ^ x2;
  const u64 y1 = t0 ^ x7;
  const u64 y4 = y1 ^ x3;
  const u64 y12 = y13 ^ y14;
  const u64 y2 = y1 ^ x0;
  const u64 y5 = y1 ^ x6;
  const u64 y3 = y5 ^ y8;
  const u64 t1 = x4 ^ y12;
  const u64 y15 = t1 ^ x5;
  const u64 y20 = t1 ^ x1;
  const u64 y6 = y15 ^ x7;
  const u64 y10 = y15 ^ t0;
  const u64 y11 = y20 ^ y9;
  const u64 y7 = x7 ^ y11;
  const u64 y17 = y10 ^ y11;
  const u64 y19 = y10 ^ y8;
  const u64 y16 = t0 ^ y11;
  const u64 y21 = y13 ^ y16;
  const u64 y18 = x0 ^ y16;

  const u64 t2 = y12 & y15;
  const u64 t3 = y3 & y6;
  const u64 t4 = t3 ^ t2;
  const u64 t5 = y4 & x7;
  const u64 t6 = t5 ^ t2;
  const u64 t7 = y13 & y16;
  const u64 t8 = y5 & y1;
  const u64 t9 = t8 ^ t7;
  const u64 t10 = y2 & y7;
  const u64 t11 = t10 ^ t7;
  const u64 t12 = y9 & y11;
  const u64 t13 = y14 & y17;
  const u64 t14 = t13 ^ t12;
  const u64 t15 = y8 & y10;
  const u64 t16 = t15 ^ t12;
  const u64 t17 = t4 ^ t14;
  const u64 t18 = t6 ^ t16;
  const u64 t19 = t9 ^ t14;
  const u64 t20 = t11 ^ t16;
  const u64 t21 = t17 ^ y20;
  const u64 t22 = t18 ^ y19;
  const u64 t23 = t19 ^ y21;
  const u64 t24 = t20 ^ y18;

  const u64 t25 = t21 ^ t22;
  const u64 t26 = t21 & t23;
  const u64 t27 = t24 ^ t26;
  const u64 t28 = t25 & t27;
  const u64 t29 = t28 ^ t22;
  const u64 t30 = t23 ^ t24;
  const u64 t31 = t22 ^ t26;
  const u64 t32 = t31 & t30;
  const u64 t33 = t32 ^ t24;
  const u64 t34 = t23 ^ t33;
  const u64 t35 = t27 ^ t33;
  const u64 t36 = t24 & t35;
  const u64 t37 = t36 ^ t34;
  const u64 t38 = t27 ^ t36;
  const u64 t39 = t29 & t38;
  const u64 t40 = t25 ^ t39;

  const u64 t41 = t40 ^ t37;
  const u64 t42 = t29 ^ t33;
  const u64 t43 = t29 ^ t40;
  const u64 t44 = t33 ^ t37;
  const u64 t45 = t42 ^ t41;
  const u64 z0 = t44 & y15;
  const u64 z1 = t37 & y6;
  const u64 z2 = t33 & x7;
  const u64 z3 = t43 & y16;
  const u64 z4 = t40 & y1;
  const u64 z5 = t29 & y7;
  const u64 z6 = t42 & y11;
  const u64 z7 = t45 & y17;
  const u64 z8 = t41 & y10;
  const u64 z9 = t44 & y12;
  const u64 z10 = t37 & y3;
  const u64 z11 = t33 & y4;
  const u64 z12 = t43 & y13;
  const u64 z13 = t40 & y5;
  const u64 z14 = t29 & y2;
  const u64 z15 = t42 & y9;
  const u64 z16 = t45 & y14;
  const u64 z17 = t41 & y8;

  const u64 t46 = z15 ^ z16;
  const u64 t47 = z10 ^ z11;
  const u64 t48 = z5 ^ z13;
  const u64 t49 = z9 ^ z10;
  const u64 t50 = z2 ^ z12;
  const u64 t51 = z2 ^ z5;
  const u64 t52 = z7 ^ z8;
  const u64 t53 = z0 ^ z3;
  const u64 t54 = z6 ^ z7;
  const u64 t55 = z16 ^ z17;
  const u64 t56 = z12 ^ t48;
  const u64 t57 = t50 ^ t53;
  const u64 t58 = z4 ^ t46;
  const u64 t59 = z3 ^ t54;
  const u64 t60 = t46 ^ t57;
  const u64 t61 = z14 ^ t57;
  const u64 t62 = t52 ^ t58;
  const u64 t63 = t49 ^ t58;
  const u64 t64 = z4 ^ t59;
  const u64 t65 = t61 ^ t62;
  const u64 t66 = z1 ^ t63;
  const u64 s0 = t59 ^ t63;
  const u64 s6 = t56 ^ ~t62;
  const u64 s7 = t48 ^ ~t60;
  const u64 t67 = t64 ^ t65;
  const u64 s3 = t53 ^ t66;
  const u64 s4 = t51 ^ t66;
  const u64 s5 = t47 ^ t65;
  const u64 s1 = t64 ^ ~s3;
  const u64 s2 = t55 ^ ~t67;

  q[7] = s0, q[6] = s1, q[5] = s2, q[4] = s3, q[3] = s4, q[2] = s5, q[1] = s6, q[0] = s7;
}

// The inverse of the S-box's affine map (FIPS-197 5.3.2):
// b_i = b_(i+2) ^ b_(i+5) ^ b_(i+7) ^ 0x05_i.
void inverse_affine(u64* q) noexcept {
  u64 r[8];
  for (int i = 0; i < 8; ++i) r[i] = q[(i + 2) & 7] ^ q[(i + 5) & 7] ^ q[(i + 7) & 7];
  r[0] = ~r[0];
  r[2] = ~r[2];
  for (int i = 0; i < 8; ++i) q[i] = r[i];
}

// InvSubBytes(y) = A'(S(A'(y))) with A' the inverse affine map: A'(y) is the
// inverse in GF(2^8) of S^-1(y) mapped through the affine map, so the
// forward circuit inverts it again.
void inv_sub_bytes(u64* q) noexcept {
  inverse_affine(q);
  sub_bytes(q);
  inverse_affine(q);
}

// Per 16-bit lane: row r (bits r, r + 4, r + 8, r + 12) rotates by r
// columns.
inline u64 shift_rows_plane(u64 x) noexcept {
  return (x & 0x1111111111111111ull) | ((x >> 4) & 0x0222022202220222ull) | ((x << 12) & 0x2000200020002000ull) |
         ((x >> 8) & 0x0044004400440044ull) | ((x << 8) & 0x4400440044004400ull) | ((x >> 12) & 0x0008000800080008ull) |
         ((x << 4) & 0x8880888088808880ull);
}
inline u64 inv_shift_rows_plane(u64 x) noexcept {
  return (x & 0x1111111111111111ull) | ((x << 4) & 0x2220222022202220ull) | ((x >> 12) & 0x0002000200020002ull) |
         ((x << 8) & 0x4400440044004400ull) | ((x >> 8) & 0x0044004400440044ull) | ((x << 12) & 0x8000800080008000ull) |
         ((x >> 4) & 0x0888088808880888ull);
}

// Within each column (a nibble of a lane), row r takes row r + 1, or r + 2.
inline u64 rotate_rows1(u64 x) noexcept {
  return ((x >> 1) & 0x7777777777777777ull) | ((x << 3) & 0x8888888888888888ull);
}
inline u64 rotate_rows2(u64 x) noexcept {
  return ((x >> 2) & 0x3333333333333333ull) | ((x << 2) & 0xccccccccccccccccull);
}

// Multiplication by x in GF(2^8) (FIPS-197 4.2.1) across the planes.
inline void times_x(const u64* a, u64* out) noexcept {
  out[0] = a[7];
  out[1] = a[0] ^ a[7];
  out[2] = a[1];
  out[3] = a[2] ^ a[7];
  out[4] = a[3] ^ a[7];
  out[5] = a[4];
  out[6] = a[5];
  out[7] = a[6];
}

// out_r = 2 a_r ^ 3 a_(r+1) ^ a_(r+2) ^ a_(r+3)
//       = 2 t_r ^ a_(r+1) ^ t_(r+2), with t_r = a_r ^ a_(r+1).
void mix_columns(u64* q) noexcept {
  u64 t[8], doubled[8];
  for (int b = 0; b < 8; ++b) t[b] = q[b] ^ rotate_rows1(q[b]);
  times_x(t, doubled);
  for (int b = 0; b < 8; ++b) q[b] = doubled[b] ^ rotate_rows1(q[b]) ^ rotate_rows2(t[b]);
}

// InvMixColumns is MixColumns after a multiplication by 04 x^2 + 05
// (Daemen and Rijmen, The Design of Rijndael, 4.1.3):
// u_r = a_r ^ 4 (a_r ^ a_(r+2)).
void inv_mix_columns(u64* q) noexcept {
  u64 d[8], twice[8], four[8];
  for (int b = 0; b < 8; ++b) d[b] = q[b] ^ rotate_rows2(q[b]);
  times_x(d, twice);
  times_x(twice, four);
  for (int b = 0; b < 8; ++b) q[b] ^= four[b];
  mix_columns(q);
}

inline void add_round_key(u64* q, const u64* key) noexcept {
  for (int b = 0; b < 8; ++b) q[b] ^= key[b];
}

// Both directions walk the same schedule from the last round key down (the
// inverse cipher uses the equivalent schedule), four blocks per batch; only
// the round functions differ.
template <bool kInverse>
void run_bitsliced(const aes_optimized2& schedule, u8* blocks, std::size_t count) noexcept {
  const int rounds = static_cast<int>(schedule.rounds);
  u64 keys[15][8];
  for (int position = 0; position <= rounds; ++position) {
    round_key_planes(schedule.round_keys + 4 * position, keys[position]);
  }
  const auto substitute_and_shift = [](u64* q) noexcept {
    if constexpr (kInverse) {
      inv_sub_bytes(q);
      for (int b = 0; b < 8; ++b) q[b] = inv_shift_rows_plane(q[b]);
    } else {
      sub_bytes(q);
      for (int b = 0; b < 8; ++b) q[b] = shift_rows_plane(q[b]);
    }
  };
  u8 batch[64];
  u64 q[8];
  while (count != 0) {
    const std::size_t n = count < 4 ? count : 4;
    __builtin_memset(batch, 0, sizeof(batch));
    __builtin_memcpy(batch, blocks, 16 * n);
    pack(batch, q);
    add_round_key(q, keys[rounds]);
    for (int position = rounds - 1; position > 0; --position) {
      substitute_and_shift(q);
      if constexpr (kInverse) {
        inv_mix_columns(q);
      } else {
        mix_columns(q);
      }
      add_round_key(q, keys[position]);
    }
    substitute_and_shift(q);
    add_round_key(q, keys[0]);
    unpack(q, batch);
    __builtin_memcpy(blocks, batch, 16 * n);
    blocks += 16 * n;
    count -= n;
  }
  orv::hidden::wipe(keys, sizeof(keys));
  orv::hidden::wipe(batch, sizeof(batch));
  orv::hidden::wipe(q, sizeof(q));
}

void encrypt_bitsliced(const aes_optimized2& schedule, u8* blocks, std::size_t count) noexcept {
  run_bitsliced<false>(schedule, blocks, count);
}

void decrypt_bitsliced(const aes_optimized2& schedule, u8* blocks, std::size_t count) noexcept {
  run_bitsliced<true>(schedule, blocks, count);
}

// ---------------------------------------------------------------------------
// Key expansion (FIPS-197 5.2), constant-time: SubWord runs the S-box circuit
// on the four bytes of the word.

u32 sub_word(u32 word) noexcept {
  u64 q[8];
  for (int b = 0; b < 8; ++b) {
    q[b] = ((word >> b) & 1) | ((word >> (7 + b)) & 2) | ((word >> (14 + b)) & 4) | ((word >> (21 + b)) & 8);
  }
  sub_bytes(q);
  u32 out = 0;
  for (int b = 0; b < 8; ++b) {
    out |= static_cast<u32>((q[b] & 1) << b | (q[b] & 2) << (7 + b) | (q[b] & 4) << (14 + b) | (q[b] & 8) << (21 + b));
  }
  orv::hidden::wipe(q, sizeof(q));
  return out;
}

// Multiplication by x of the four bytes of a word.
inline u32 times_x_word(u32 w) noexcept {
  return ((w & 0x7f7f7f7fu) << 1) ^ (((w >> 7) & 0x01010101u) * 0x1bu);
}

// InvMixColumns of one column held as a big-endian word (row 0 in the top
// byte): out_r = 14 a_r ^ 11 a_(r+1) ^ 13 a_(r+2) ^ 9 a_(r+3).
u32 inv_mix_column_word(u32 w) noexcept {
  const u32 w2 = times_x_word(w);
  const u32 w4 = times_x_word(w2);
  const u32 w8 = times_x_word(w4);
  return (w8 ^ w4 ^ w2) ^ rotl(w8 ^ w2 ^ w, 8) ^ rotl(w8 ^ w4 ^ w, 16) ^ rotl(w8 ^ w, 24);
}

void expand_key(aes_optimized2& schedule, array_const_ref<u8> key) {
  ORV_THROW_IF(key.size() != 16 && key.size() != 24 && key.size() != 32);
  const u32 nk = static_cast<u32>(key.size()) / 4;
  schedule.key_words = nk;
  schedule.rounds = nk + 6;
  orv::hidden::wipe(schedule.round_keys, sizeof(schedule.round_keys));
  u32* w = schedule.round_keys;
  for (u32 i = 0; i < nk; ++i) w[i] = load_be32(key.data() + 4 * i);
  // The round constants x^(i-1) in GF(2^8), built for this expansion.
  u32 rcon[10];
  u32 power = 1;
  for (u32& constant : rcon) {
    constant = power << 24;
    power = times_x_word(power) & 0xff;
  }
  const u32 total = 4 * (schedule.rounds + 1);
  for (u32 i = nk; i < total; ++i) {
    u32 t = w[i - 1];
    if (i % nk == 0) {
      t = sub_word(rotl(t, 8)) ^ rcon[i / nk - 1];
    } else if (nk > 6 && i % nk == 4) {
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
}

#if defined(__x86_64__)
// AES-NI: eight blocks in flight at a time, so that the latency of AESENC
// is hidden.
using hidden::aes_ni::load_block;
using hidden::aes_ni::load_round_key;
using hidden::aes_ni::store_block;

// One block: the round keys are loaded as they are needed and stay in
// registers, so nothing is left on the stack to wipe.
ORV_AES_TARGET void encrypt_one_ni(const aes_optimized2& schedule, u8* block) noexcept {
  const int rounds = static_cast<int>(schedule.rounds);
  const u32* words = schedule.round_keys;
  __m128i x = _mm_xor_si128(load_block(block), load_round_key(words + 4 * rounds));
  for (int position = rounds - 1; position > 0; --position) {
    x = _mm_aesenc_si128(x, load_round_key(words + 4 * position));
  }
  store_block(block, _mm_aesenclast_si128(x, load_round_key(words)));
}

ORV_AES_TARGET void decrypt_one_ni(const aes_optimized2& schedule, u8* block) noexcept {
  const int rounds = static_cast<int>(schedule.rounds);
  const u32* words = schedule.round_keys;
  __m128i x = _mm_xor_si128(load_block(block), load_round_key(words + 4 * rounds));
  for (int position = rounds - 1; position > 0; --position) {
    x = _mm_aesdec_si128(x, load_round_key(words + 4 * position));
  }
  store_block(block, _mm_aesdeclast_si128(x, load_round_key(words)));
}

ORV_AES_TARGET void encrypt_ni(const aes_optimized2& schedule, u8* blocks, std::size_t count) noexcept {
  if (count == 1) {
    encrypt_one_ni(schedule, blocks);
    return;
  }
  __m128i k[15];
  const int rounds = hidden::aes_ni::load_encryption_keys(schedule, k);
  u8* p = blocks;
  for (; count >= 8; count -= 8, p += 128) {
    __m128i b0 = load_block(p), b1 = load_block(p + 16), b2 = load_block(p + 32), b3 = load_block(p + 48);
    __m128i b4 = load_block(p + 64), b5 = load_block(p + 80), b6 = load_block(p + 96), b7 = load_block(p + 112);
    ORV_AES_EIGHT(_mm_xor_si128, k[0]);
    for (int r = 1; r < rounds; ++r) ORV_AES_EIGHT(_mm_aesenc_si128, k[r]);
    ORV_AES_EIGHT(_mm_aesenclast_si128, k[rounds]);
    store_block(p, b0), store_block(p + 16, b1), store_block(p + 32, b2), store_block(p + 48, b3);
    store_block(p + 64, b4), store_block(p + 80, b5), store_block(p + 96, b6), store_block(p + 112, b7);
  }
  for (; count != 0; --count, p += 16) {
    __m128i x = _mm_xor_si128(load_block(p), k[0]);
    for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, k[r]);
    store_block(p, _mm_aesenclast_si128(x, k[rounds]));
  }
  orv::hidden::wipe(k, sizeof(k));
}

ORV_AES_TARGET void decrypt_ni(const aes_optimized2& schedule, u8* blocks, std::size_t count) noexcept {
  if (count == 1) {
    decrypt_one_ni(schedule, blocks);
    return;
  }
  __m128i k[15];
  const int rounds = hidden::aes_ni::load_decryption_keys(schedule, k);
  u8* p = blocks;
  for (; count >= 8; count -= 8, p += 128) {
    __m128i b0 = load_block(p), b1 = load_block(p + 16), b2 = load_block(p + 32), b3 = load_block(p + 48);
    __m128i b4 = load_block(p + 64), b5 = load_block(p + 80), b6 = load_block(p + 96), b7 = load_block(p + 112);
    ORV_AES_EIGHT(_mm_xor_si128, k[rounds]);
    for (int r = rounds - 1; r > 0; --r) ORV_AES_EIGHT(_mm_aesdec_si128, k[r]);
    ORV_AES_EIGHT(_mm_aesdeclast_si128, k[0]);
    store_block(p, b0), store_block(p + 16, b1), store_block(p + 32, b2), store_block(p + 48, b3);
    store_block(p + 64, b4), store_block(p + 80, b5), store_block(p + 96, b6), store_block(p + 112, b7);
  }
  for (; count != 0; --count, p += 16) {
    __m128i x = _mm_xor_si128(load_block(p), k[rounds]);
    for (int r = rounds - 1; r > 0; --r) x = _mm_aesdec_si128(x, k[r]);
    store_block(p, _mm_aesdeclast_si128(x, k[0]));
  }
  orv::hidden::wipe(k, sizeof(k));
}
#endif

}  // namespace

void aes_optimized2::set_encryption_key(array_const_ref<u8> key) {
  expand_key(*this, key);
  for (u32 low = 0, high = rounds; low < high; ++low, --high) {
    for (u32 j = 0; j < 4; ++j) {
      const u32 held = round_keys[4 * low + j];
      round_keys[4 * low + j] = round_keys[4 * high + j];
      round_keys[4 * high + j] = held;
    }
  }
}

void aes_optimized2::set_decryption_key(array_const_ref<u8> key) {
  expand_key(*this, key);
  for (u32 i = 4; i < 4 * rounds; ++i) round_keys[i] = inv_mix_column_word(round_keys[i]);
}

void aes_optimized2::clear() noexcept {
  orv::hidden::wipe(this, sizeof(*this));
}

void aes_optimized2::encrypt_block(array_ref<u8> block) const noexcept {
  ORV_ASSERT(block.size() >= 16);
  hidden::aes_encrypt_blocks(*this, block.data(), 1);
}

void aes_optimized2::decrypt_block(array_ref<u8> block) const noexcept {
  ORV_ASSERT(block.size() >= 16);
  hidden::aes_decrypt_blocks(*this, block.data(), 1);
}

namespace {

// The copy rule of encrypt() and decrypt().
void copy_block_in(array_ref<u8> output, array_const_ref<u8> input) noexcept {
  if (output.data() == input.data()) return;
  const i32 n = output.size() < 16 ? output.size() : 16;
  ORV_ASSERT(input.size() >= n);
  __builtin_memmove(output.data(), input.data(), static_cast<std::size_t>(n));
}

}  // namespace

void aes_optimized2::encrypt(array_ref<u8> output, array_const_ref<u8> input) const noexcept {
  copy_block_in(output, input);
  hidden::aes_encrypt_blocks(*this, output.data(), 1);
}

void aes_optimized2::decrypt(array_ref<u8> output, array_const_ref<u8> input) const noexcept {
  copy_block_in(output, input);
  hidden::aes_decrypt_blocks(*this, output.data(), 1);
}

namespace hidden {

void aes_encrypt_blocks(const aes_optimized2& schedule, u8* blocks, std::size_t count) noexcept {
#if defined(__x86_64__)
  if (cpu::use_aes()) {
    encrypt_ni(schedule, blocks, count);
    return;
  }
#endif
  encrypt_bitsliced(schedule, blocks, count);
}

void aes_decrypt_blocks(const aes_optimized2& schedule, u8* blocks, std::size_t count) noexcept {
#if defined(__x86_64__)
  if (cpu::use_aes()) {
    decrypt_ni(schedule, blocks, count);
    return;
  }
#endif
  decrypt_bitsliced(schedule, blocks, count);
}

}  // namespace hidden
}  // namespace orv
