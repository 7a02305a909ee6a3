#include "orv_gcm.h"

#include "orv_aes_ni.h"
#include "orv_check.h"
#include "orv_constant_time.h"
#include "orv_cpu.h"
#include "orv_memory.h"
#include "orv_word_access.h"

namespace orv::block_cipher_mode_of_operation::aead {
namespace {

using orv::hidden::load_be32;
using orv::hidden::load_be64;
using orv::hidden::store_be32;
using orv::hidden::store_be64;

// ---------------------------------------------------------------------------
// Portable GF(2^128) multiplication without tables or secret branches.
//
// GCM writes a field element with the coefficient of x^0 in the top bit of
// byte 0, so the 128-bit big-endian number of a block is its polynomial
// bit-reversed. The carry-less products below work on those reversed
// numbers: the low 64 bits of a 64 x 64 product come from integer
// multiplications of the operands split into four interleaved bit classes
// (every fourth bit), where the three zero bits between two set bits absorb
// the carries; the high 64 bits are the low bits of the product of the
// bit-reversed operands, reversed back. Karatsuba gives the 128 x 128
// product from three such halves pairs; the shift by one and the reduction
// by x^128 + x^7 + x^2 + x + 1 then happen in the reversed order.

inline u64 carryless_low(u64 x, u64 y) noexcept {
  const u64 m0 = 0x1111111111111111, m1 = 0x2222222222222222, m2 = 0x4444444444444444, m3 = 0x8888888888888888;
  const u64 x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
  const u64 y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
  u64 z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  u64 z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  u64 z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  u64 z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

inline u64 reverse_bits(u64 x) noexcept {
  x = ((x & 0x5555555555555555) << 1) | ((x >> 1) & 0x5555555555555555);
  x = ((x & 0x3333333333333333) << 2) | ((x >> 2) & 0x3333333333333333);
  x = ((x & 0x0F0F0F0F0F0F0F0F) << 4) | ((x >> 4) & 0x0F0F0F0F0F0F0F0F);
  return __builtin_bswap64(x);
}

// (y1 : y0) := (y1 : y0) * (h1 : h0), high halves first, big-endian values.
inline void multiply_portable(u64& y1, u64& y0, u64 h1, u64 h0) noexcept {
  const u64 h0r = reverse_bits(h0), h1r = reverse_bits(h1);
  const u64 h2 = h0 ^ h1, h2r = h0r ^ h1r;
  const u64 y0r = reverse_bits(y0), y1r = reverse_bits(y1);
  const u64 y2 = y0 ^ y1, y2r = y0r ^ y1r;
  const u64 z0 = carryless_low(y0, h0);
  const u64 z1 = carryless_low(y1, h1);
  u64 z2 = carryless_low(y2, h2);
  u64 z0h = carryless_low(y0r, h0r);
  u64 z1h = carryless_low(y1r, h1r);
  u64 z2h = carryless_low(y2r, h2r);
  z2 ^= z0 ^ z1;
  z2h ^= z0h ^ z1h;
  z0h = reverse_bits(z0h) >> 1;
  z1h = reverse_bits(z1h) >> 1;
  z2h = reverse_bits(z2h) >> 1;

  u64 v0 = z0;
  u64 v1 = z0h ^ z2;
  u64 v2 = z1 ^ z2h;
  u64 v3 = z1h;
  v3 = (v3 << 1) | (v2 >> 63);
  v2 = (v2 << 1) | (v1 >> 63);
  v1 = (v1 << 1) | (v0 >> 63);
  v0 = v0 << 1;
  v2 ^= v0 ^ (v0 >> 1) ^ (v0 >> 2) ^ (v0 >> 7);
  v1 ^= (v0 << 63) ^ (v0 << 62) ^ (v0 << 57);
  v3 ^= v1 ^ (v1 >> 1) ^ (v1 >> 2) ^ (v1 >> 7);
  v2 ^= (v1 << 63) ^ (v1 << 62) ^ (v1 << 57);
  y1 = v3;
  y0 = v2;
}

// Y := (Y ^ block) * H for each of `count` blocks.
void absorb_portable(u8* y, const u64* h, const u8* blocks, std::size_t count) noexcept {
  u64 y1 = load_be64(y), y0 = load_be64(y + 8);
  for (std::size_t i = 0; i < count; ++i, blocks += 16) {
    y1 ^= load_be64(blocks);
    y0 ^= load_be64(blocks + 8);
    multiply_portable(y1, y0, h[0], h[1]);
  }
  store_be64(y, y1);
  store_be64(y + 8, y0);
}

#if defined(__x86_64__)

#define ORV_GCM_TARGET __attribute__((target("aes,pclmul,sse4.1,ssse3")))
// The helpers of the bulk loops stay in registers only when inlined, also in
// the less optimised test builds.
#define ORV_GCM_INLINE ORV_GCM_TARGET inline __attribute__((always_inline))

using orv::hidden::aes_ni::load_block;
using orv::hidden::aes_ni::store_block;

// ---------------------------------------------------------------------------
// PCLMULQDQ path. Blocks are loaded byte-reversed, which turns GCM's
// reflected bit order into the reversed polynomial the carry-less product
// works on; the product then needs a shift left by one before the reduction
// (Gueron and Kounavis, "Intel Carry-Less Multiplication Instruction and its
// Usage for Computing the GCM Mode", algorithms 1 and 5). Eight products are
// summed before one shift and reduction.

ORV_GCM_INLINE __m128i byte_swap(__m128i x) noexcept {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// The unreduced 256-bit sum of products, Karatsuba style.
struct wide_product {
  __m128i low, high, middle;
};

ORV_GCM_INLINE void multiply_add(wide_product& sum, __m128i x, __m128i h, __m128i h_folded) noexcept {
  sum.low = _mm_xor_si128(sum.low, _mm_clmulepi64_si128(x, h, 0x00));
  sum.high = _mm_xor_si128(sum.high, _mm_clmulepi64_si128(x, h, 0x11));
  const __m128i x_folded = _mm_xor_si128(x, _mm_shuffle_epi32(x, 0x4e));
  sum.middle = _mm_xor_si128(sum.middle, _mm_clmulepi64_si128(x_folded, h_folded, 0x00));
}

ORV_GCM_INLINE wide_product first_product(__m128i x, __m128i h, __m128i h_folded) noexcept {
  const __m128i x_folded = _mm_xor_si128(x, _mm_shuffle_epi32(x, 0x4e));
  return {_mm_clmulepi64_si128(x, h, 0x00), _mm_clmulepi64_si128(x, h, 0x11),
          _mm_clmulepi64_si128(x_folded, h_folded, 0x00)};
}

ORV_GCM_INLINE __m128i reduce(const wide_product& sum) noexcept {
  const __m128i middle = _mm_xor_si128(sum.middle, _mm_xor_si128(sum.low, sum.high));
  __m128i lo = _mm_xor_si128(sum.low, _mm_slli_si128(middle, 8));
  __m128i hi = _mm_xor_si128(sum.high, _mm_srli_si128(middle, 8));
  // The 256-bit hi:lo shifted left by one bit.
  __m128i carry_lo = _mm_srli_epi32(lo, 31);
  __m128i carry_hi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i crossing = _mm_srli_si128(carry_lo, 12);
  carry_hi = _mm_slli_si128(carry_hi, 4);
  carry_lo = _mm_slli_si128(carry_lo, 4);
  lo = _mm_or_si128(lo, carry_lo);
  hi = _mm_or_si128(_mm_or_si128(hi, carry_hi), crossing);
  // Reduction modulo x^128 + x^7 + x^2 + x + 1 (reflected).
  __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  const __m128i a_high = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  lo = _mm_xor_si128(lo, a);
  __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  b = _mm_xor_si128(b, a_high);
  lo = _mm_xor_si128(lo, b);
  return _mm_xor_si128(hi, lo);
}

// The subkey powers in the form the products use: power[i] = H^(i+1)
// byte-reversed, folded[i] its two halves XORed (for Karatsuba).
struct subkey_registers {
  __m128i power[ghash::powers];
  __m128i folded[ghash::powers];
};

// Loads H^1 .. H^count (all eight by default).
ORV_GCM_INLINE void load_subkeys(const u8 (*powers)[16], subkey_registers& keys, i32 count = ghash::powers) noexcept {
#pragma GCC unroll 8
  for (i32 i = 0; i < count; ++i) {
    keys.power[i] = byte_swap(load_block(powers[i]));
    keys.folded[i] = _mm_xor_si128(keys.power[i], _mm_shuffle_epi32(keys.power[i], 0x4e));
  }
}

// Y := ((Y ^ x0) H^8 ^ x1 H^7 ^ ... ^ x7 H) over the eight blocks at x, Y
// byte-reversed.
ORV_GCM_INLINE __m128i absorb_eight(__m128i y, const u8* x, const subkey_registers& keys) noexcept {
  wide_product sum = first_product(_mm_xor_si128(y, byte_swap(load_block(x))), keys.power[7], keys.folded[7]);
#pragma GCC unroll 8
  for (i32 i = 1; i < 8; ++i)
    multiply_add(sum, byte_swap(load_block(x + 16 * i)), keys.power[7 - i], keys.folded[7 - i]);
  return reduce(sum);
}

ORV_GCM_INLINE __m128i absorb_one(__m128i y, __m128i x, const subkey_registers& keys) noexcept {
  return reduce(first_product(_mm_xor_si128(y, x), keys.power[0], keys.folded[0]));
}

ORV_GCM_TARGET void absorb_clmul(u8* y_bytes, const u8 (*powers)[16], const u8* blocks, std::size_t count) noexcept {
  subkey_registers keys;
  // Single blocks (padding, the length block) need H alone.
  load_subkeys(powers, keys, count >= 8 ? ghash::powers : 1);
  __m128i y = byte_swap(load_block(y_bytes));
  for (; count >= 8; count -= 8, blocks += 128) y = absorb_eight(y, blocks, keys);
  for (; count > 0; --count, blocks += 16) y = absorb_one(y, byte_swap(load_block(blocks)), keys);
  store_block(y_bytes, byte_swap(y));
}

// The counter block kept byte-reversed, so that its last 32 bits form the
// lowest lane and _mm_add_epi32 advances them with the wrap of inc32.
ORV_GCM_INLINE __m128i counter_lane(i32 n) noexcept {
  return _mm_set_epi32(0, 0, 0, n);
}

// Encrypts eight consecutive counter blocks starting at `counter`
// (byte-reversed) into b[0..7].
ORV_GCM_INLINE void keystream_eight(__m128i counter, const __m128i* k, int rounds, __m128i* b) noexcept {
  __m128i b0 = _mm_xor_si128(byte_swap(counter), k[0]);
  __m128i b1 = _mm_xor_si128(byte_swap(_mm_add_epi32(counter, counter_lane(1))), k[0]);
  __m128i b2 = _mm_xor_si128(byte_swap(_mm_add_epi32(counter, counter_lane(2))), k[0]);
  __m128i b3 = _mm_xor_si128(byte_swap(_mm_add_epi32(counter, counter_lane(3))), k[0]);
  __m128i b4 = _mm_xor_si128(byte_swap(_mm_add_epi32(counter, counter_lane(4))), k[0]);
  __m128i b5 = _mm_xor_si128(byte_swap(_mm_add_epi32(counter, counter_lane(5))), k[0]);
  __m128i b6 = _mm_xor_si128(byte_swap(_mm_add_epi32(counter, counter_lane(6))), k[0]);
  __m128i b7 = _mm_xor_si128(byte_swap(_mm_add_epi32(counter, counter_lane(7))), k[0]);
  for (int r = 1; r < rounds; ++r) ORV_AES_EIGHT(_mm_aesenc_si128, k[r]);
  ORV_AES_EIGHT(_mm_aesenclast_si128, k[rounds]);
  b[0] = b0, b[1] = b1, b[2] = b2, b[3] = b3, b[4] = b4, b[5] = b5, b[6] = b6, b[7] = b7;
}

ORV_GCM_INLINE __m128i keystream_one(__m128i counter, const __m128i* k, int rounds) noexcept {
  __m128i b = _mm_xor_si128(byte_swap(counter), k[0]);
  for (int r = 1; r < rounds; ++r) b = _mm_aesenc_si128(b, k[r]);
  return _mm_aesenclast_si128(b, k[rounds]);
}

enum class hashing { none, after_xor, before_xor };

// Counter mode over the whole blocks of the data from the counter block
// (advanced in place), optionally absorbing each ciphertext block into Y:
// as it is produced (sealing) or before it is replaced (opening).
template <hashing hash>
ORV_GCM_TARGET void ctr_clmul(const aes_optimized2& cipher, u8* counter_bytes, u8* data, std::size_t blocks,
                              u8* y_bytes, const u8 (*powers)[16]) noexcept {
  __m128i k[15];
  const int rounds = orv::hidden::aes_ni::load_encryption_keys(cipher, k);
  subkey_registers keys;
  __m128i y = _mm_setzero_si128();
  if constexpr (hash != hashing::none) {
    load_subkeys(powers, keys);
    y = byte_swap(load_block(y_bytes));
  }
  __m128i counter = byte_swap(load_block(counter_bytes));
  u8* p = data;
  std::size_t left = blocks;
  // When sealing, each pass hashes the ciphertext of the previous eight
  // blocks while the cipher works on the next eight: the two chains are
  // independent, so the processor overlaps them.
  bool hash_pending = false;
  for (; left >= 8; left -= 8, p += 128) {
    __m128i b[8];
    keystream_eight(counter, k, rounds, b);
    counter = _mm_add_epi32(counter, counter_lane(8));
    if constexpr (hash == hashing::after_xor) {
      if (hash_pending) y = absorb_eight(y, p - 128, keys);
      hash_pending = true;
    }
    // Opening hashes these eight ciphertext blocks before they are replaced;
    // the keystream above does not depend on them, so the two overlap too.
    if constexpr (hash == hashing::before_xor) y = absorb_eight(y, p, keys);
#pragma GCC unroll 8
    for (i32 i = 0; i < 8; ++i) store_block(p + 16 * i, _mm_xor_si128(b[i], load_block(p + 16 * i)));
  }
  if constexpr (hash == hashing::after_xor) {
    if (hash_pending) y = absorb_eight(y, p - 128, keys);
  }
  for (; left > 0; --left, p += 16) {
    const __m128i in = load_block(p);
    if constexpr (hash == hashing::before_xor) y = absorb_one(y, byte_swap(in), keys);
    __m128i b = _mm_xor_si128(keystream_one(counter, k, rounds), in);
    counter = _mm_add_epi32(counter, counter_lane(1));
    store_block(p, b);
    if constexpr (hash == hashing::after_xor) y = absorb_one(y, byte_swap(b), keys);
  }
  store_block(counter_bytes, byte_swap(counter));
  if constexpr (hash != hashing::none) store_block(y_bytes, byte_swap(y));
  orv::hidden::wipe(k, sizeof(k));
}

#endif

// Counter mode over whole blocks on the portable path: counter blocks are
// laid out in a batch and encrypted by the bulk AES call.
void ctr_portable(const aes_optimized2& cipher, u8* counter, u8* data, std::size_t blocks) noexcept {
  constexpr std::size_t batch = 32;
  u8 stream[16 * batch];
  u32 low = load_be32(counter + 12);
  while (blocks > 0) {
    const std::size_t n = blocks < batch ? blocks : batch;
    for (std::size_t i = 0; i < n; ++i) {
      __builtin_memcpy(stream + 16 * i, counter, 12);
      // The counter is secret when J0 was hashed from a long IV: the barrier
      // keeps the optimiser from ending this loop by comparing counter values.
      low = constant_time::value_barrier(low);
      store_be32(stream + 16 * i + 12, low++);
    }
    orv::hidden::aes_encrypt_blocks(cipher, stream, n);
    for (std::size_t i = 0; i < 16 * n; ++i) data[i] ^= stream[i];
    data += 16 * n;
    blocks -= n;
  }
  store_be32(counter + 12, low);
  orv::hidden::wipe(stream, sizeof(stream));
}

// Whole blocks of counter mode, through the path the processor allows.
void ctr_blocks(const aes_optimized2& cipher, u8* counter, u8* data, std::size_t blocks) noexcept {
#if defined(__x86_64__)
  if (cpu::use_aes()) {
    ctr_clmul<hashing::none>(cipher, counter, data, blocks, nullptr, nullptr);
    return;
  }
#endif
  ctr_portable(cipher, counter, data, blocks);
}

// The last partial block: XOR with the encryption of the current counter,
// which does not advance.
void ctr_tail(const aes_optimized2& cipher, const u8* counter, u8* data, i32 size) noexcept {
  u8 block[16];
  __builtin_memcpy(block, counter, 16);
  orv::hidden::aes_encrypt_blocks(cipher, block, 1);
  for (i32 i = 0; i < size; ++i) data[i] ^= block[i];
  orv::hidden::wipe(block, sizeof(block));
}

void increment32(u8* counter) noexcept {
  store_be32(counter + 12, load_be32(counter + 12) + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// GHASH engine

namespace hidden {

// The operations that reach into the engine's state for the bulk paths.
struct gcm_engine {
  static void absorb(ghash& g, const u8* blocks, std::size_t count) noexcept {
    if (count == 0) return;
#if defined(__x86_64__)
    if (cpu::use_aes()) {
      absorb_clmul(g.y_, g.h_powers_, blocks, count);
      return;
    }
#endif
    absorb_portable(g.y_, g.h_, blocks, count);
  }

  // J0 from the IV (the engine's state must be empty and stays so).
  static void pre_counter_block(ghash& g, array_const_ref<u8> iv, u8* j0) noexcept {
    if (iv.size() == 12) {
      __builtin_memcpy(j0, iv.data(), 12);
      store_be32(j0 + 12, 1);
      return;
    }
    // Counting the IV as data puts [len(IV)]64 in the low half of the length
    // block, after 64 zero bits: GHASH(IV || 0-pad || 0^64 || [len(IV)]64).
    g.begin_data();
    g.update(iv);
    g.finish(array_ref<u8>(j0, 16));
  }

  // Data that starts on a block boundary of the engine (after begin_data()):
  // whole blocks straight from the caller's memory, the rest buffered.
  static void absorb_data(ghash& g, const u8* data, std::size_t size) noexcept {
    absorb(g, data, size / 16);
    g.data_bits_ += 8 * static_cast<u64>(size - size % 16);
    g.update(array_const_ref<u8>(data + size - size % 16, static_cast<i32>(size % 16)));
  }

  // Seals whole blocks and hashes their ciphertext in one pass.
  static void seal_blocks(gcm_aes::context& gcm, u8* counter, u8* data, std::size_t blocks) noexcept {
#if defined(__x86_64__)
    if (cpu::use_aes()) {
      ctr_clmul<hashing::after_xor>(gcm.cipher, counter, data, blocks, gcm.hash.y_, gcm.hash.h_powers_);
      gcm.hash.data_bits_ += 128 * static_cast<u64>(blocks);
      return;
    }
#endif
    ctr_portable(gcm.cipher, counter, data, blocks);
    absorb(gcm.hash, data, blocks);
    gcm.hash.data_bits_ += 128 * static_cast<u64>(blocks);
  }

  // Hashes whole ciphertext blocks and decrypts them in one pass.
  static void open_blocks(gcm_aes::context& gcm, u8* counter, u8* data, std::size_t blocks) noexcept {
#if defined(__x86_64__)
    if (cpu::use_aes()) {
      ctr_clmul<hashing::before_xor>(gcm.cipher, counter, data, blocks, gcm.hash.y_, gcm.hash.h_powers_);
      gcm.hash.data_bits_ += 128 * static_cast<u64>(blocks);
      return;
    }
#endif
    absorb(gcm.hash, data, blocks);
    gcm.hash.data_bits_ += 128 * static_cast<u64>(blocks);
    ctr_portable(gcm.cipher, counter, data, blocks);
  }
};

}  // namespace hidden

ghash::ghash() noexcept = default;

ghash::ghash(array_const_ref<u8> h) noexcept {
  set_subkey(h);
}

ghash::~ghash() {
  orv::hidden::wipe_object(this);
}

void ghash::set_subkey(array_const_ref<u8> h) noexcept {
  ORV_ASSERT(h.size() == 16);
  h_[0] = load_be64(h.data());
  h_[1] = load_be64(h.data() + 8);
  u64 p1 = h_[0], p0 = h_[1];
  for (i32 i = 0; i < powers; ++i) {
    if (i > 0) multiply_portable(p1, p0, h_[0], h_[1]);
    store_be64(h_powers_[i], p1);
    store_be64(h_powers_[i] + 8, p0);
  }
  p1 = p0 = 0;
  reset();
}

void ghash::update(array_const_ref<u8> bytes) noexcept {
  const u8* p = bytes.data();
  std::size_t left = static_cast<std::size_t>(bytes.size());
  (counting_data_ ? data_bits_ : additional_bits_) += 8 * static_cast<u64>(left);
  if (room_ < 16) {
    while (left > 0 && room_ > 0) {
      partial_[16 - room_--] = *p++;
      --left;
    }
    if (room_ > 0) return;
    hidden::gcm_engine::absorb(*this, partial_, 1);
    room_ = 16;
  }
  hidden::gcm_engine::absorb(*this, p, left / 16);
  p += left - left % 16;
  left %= 16;
  if (left > 0) __builtin_memcpy(partial_, p, left);
  room_ = 16 - static_cast<u32>(left);
}

void ghash::flush_partial() noexcept {
  if (room_ == 16) return;
  __builtin_memset(partial_ + 16 - room_, 0, room_);
  hidden::gcm_engine::absorb(*this, partial_, 1);
  room_ = 16;
}

void ghash::begin_data() noexcept {
  flush_partial();
  counting_data_ = true;
}

void ghash::finish(array_ref<u8> out16) noexcept {
  ORV_ASSERT(out16.size() >= 16);
  flush_partial();
  u8 lengths[16];
  store_be64(lengths, additional_bits_);
  store_be64(lengths + 8, data_bits_);
  hidden::gcm_engine::absorb(*this, lengths, 1);
  __builtin_memcpy(out16.data(), y_, 16);
  reset();
}

void ghash::reset() noexcept {
  additional_bits_ = 0;
  data_bits_ = 0;
  counting_data_ = false;
  orv::hidden::wipe(partial_, sizeof(partial_));
  room_ = 16;
  orv::hidden::wipe(y_, sizeof(y_));
}

void ghash::clear() noexcept {
  reset();
  orv::hidden::wipe(h_, sizeof(h_));
  orv::hidden::wipe(h_powers_, sizeof(h_powers_));
}

// ---------------------------------------------------------------------------
// GCM over AES

gcm_aes::context::context(array_const_ref<u8> key) {
  set_key(key);
}

void gcm_aes::context::set_key(array_const_ref<u8> key) {
  cipher.set_encryption_key(key);
  u8 h[16] = {};
  cipher.encrypt_block(h);
  hash.set_subkey(h);
  orv::hidden::wipe(h, sizeof(h));
}

namespace {

void absorb_additional(ghash& hash, const array_const_ref<u8>* additional, i32 count) noexcept {
  for (i32 i = 0; i < count; ++i) hash.update(additional[i]);
  hash.begin_data();
}

// T = E(J0) ^ S.
void full_tag(const gcm_aes::context& gcm, const u8* j0, ghash& hash, u8* tag) noexcept {
  u8 s[16];
  hash.finish(array_ref<u8>(s, 16));
  __builtin_memcpy(tag, j0, 16);
  orv::hidden::aes_encrypt_blocks(gcm.cipher, tag, 1);
  for (i32 i = 0; i < 16; ++i) tag[i] ^= s[i];
  orv::hidden::wipe(s, sizeof(s));
}

bool allowed_tag_size(i32 size) noexcept {
  return size == 4 || size == 8 || (size >= 12 && size <= 16);
}

}  // namespace

void gcm_aes::seal(context& gcm, array_const_ref<u8> iv, array_ref<u8> data, array_ref<u8> tag,
                   const array_const_ref<u8>* additional, i32 additional_count) {
  ORV_THROW_IF(iv.empty());
  ORV_THROW_IF(tag.size() > 16);
  ORV_THROW_IF(static_cast<u64>(data.size()) > max_data_bytes);
  u8 j0[16];
  hidden::gcm_engine::pre_counter_block(gcm.hash, iv, j0);
  absorb_additional(gcm.hash, additional, additional_count);

  u8 counter[16];
  __builtin_memcpy(counter, j0, 16);
  increment32(counter);
  const std::size_t size = static_cast<std::size_t>(data.size());
  hidden::gcm_engine::seal_blocks(gcm, counter, data.data(), size / 16);
  u8* tail = data.data() + size - size % 16;
  ctr_tail(gcm.cipher, counter, tail, static_cast<i32>(size % 16));
  gcm.hash.update(array_const_ref<u8>(tail, static_cast<i32>(size % 16)));

  u8 full[16];
  full_tag(gcm, j0, gcm.hash, full);
  __builtin_memcpy(tag.data(), full, static_cast<std::size_t>(tag.size()));
  orv::hidden::wipe(full, sizeof(full));
  orv::hidden::wipe(counter, sizeof(counter));
  orv::hidden::wipe(j0, sizeof(j0));
}

bool gcm_aes::open(context& gcm, array_const_ref<u8> iv, array_ref<u8> data, array_const_ref<u8> tag,
                   const array_const_ref<u8>* additional, i32 additional_count) noexcept {
  if (!allowed_tag_size(tag.size()) || iv.empty() || static_cast<u64>(data.size()) > max_data_bytes) return false;
  u8 j0[16];
  hidden::gcm_engine::pre_counter_block(gcm.hash, iv, j0);
  absorb_additional(gcm.hash, additional, additional_count);
  // One pass hashes and decrypts (the data is read once); when the tag then
  // fails, the same counter stream puts the ciphertext back, so the caller
  // never keeps unauthenticated plaintext.
  u8 counter[16];
  __builtin_memcpy(counter, j0, 16);
  increment32(counter);
  const std::size_t size = static_cast<std::size_t>(data.size());
  hidden::gcm_engine::open_blocks(gcm, counter, data.data(), size / 16);
  u8* tail = data.data() + size - size % 16;
  gcm.hash.update(array_const_ref<u8>(tail, static_cast<i32>(size % 16)));
  ctr_tail(gcm.cipher, counter, tail, static_cast<i32>(size % 16));
  u8 full[16];
  full_tag(gcm, j0, gcm.hash, full);
  const bool valid = constant_time::equal(array_const_ref<u8>(full, tag.size()), tag);
  orv::hidden::wipe(full, sizeof(full));
  if (!valid) {
    increment32(j0);
    gctr(gcm, array_ref<u8>(j0, 16), data);
  }
  orv::hidden::wipe(counter, sizeof(counter));
  orv::hidden::wipe(j0, sizeof(j0));
  return valid;
}

void gcm_aes::gctr(const context& gcm, array_ref<u8> counter, array_ref<u8> data) noexcept {
  ORV_ASSERT(counter.size() == 16);
  const std::size_t size = static_cast<std::size_t>(data.size());
  ctr_blocks(gcm.cipher, counter.data(), data.data(), size / 16);
  ctr_tail(gcm.cipher, counter.data(), data.data() + size - size % 16, static_cast<i32>(size % 16));
}

}  // namespace orv::block_cipher_mode_of_operation::aead
