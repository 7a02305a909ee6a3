#include "orv_hash_blake2b.h"

#include "orv_check.h"
#include "orv_memory.h"
#include "orv_word_access.h"

namespace orv::hash {
namespace {

// The SHA-512 initial values (RFC 7693 section 2.6).
constexpr u64 initial_values[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                                   0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// The message schedule of the twelve rounds (rows 10 and 11 repeat 0 and 1).
constexpr u8 sigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

inline u64 rotate_right(u64 x, int n) noexcept {
  return (x >> n) | (x << (64 - n));
}

using orv::hidden::load_le64;

// The mixing function G (RFC 7693 section 3.1).
inline void mix(u64* v, int a, int b, int c, int d, u64 x, u64 y) noexcept {
  v[a] = v[a] + v[b] + x;
  v[d] = rotate_right(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = rotate_right(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = rotate_right(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotate_right(v[b] ^ v[c], 63);
}

}  // namespace

blake2b::blake2b(i32 digest_length, array_const_ref<u8> key) {
  ORV_THROW_IF(digest_length < 1 || digest_length > max_digest_bytes);
  ORV_THROW_IF(key.size() > max_key_bytes);
  digest_length_ = digest_length;
  parameter_ = static_cast<u64>(digest_length) | static_cast<u64>(key.size()) << 8 | u64{1} << 16 | u64{1} << 24;
  __builtin_memset(key_block_, 0, sizeof(key_block_));
  if (!key.empty()) __builtin_memcpy(key_block_, key.data(), static_cast<std::size_t>(key.size()));
  initial_count_ = key.empty() ? 0 : block_bytes;
  reset();
}

blake2b::~blake2b() {
  orv::hidden::wipe(this, sizeof(*this));
}

void blake2b::reset() noexcept {
  count_ = initial_count_;
  __builtin_memcpy(buffer_, key_block_, sizeof(buffer_));
  buffered_ = static_cast<i32>(initial_count_);
  for (i32 i = 0; i < 8; ++i) chaining_[i] = initial_values[i];
  chaining_[0] ^= parameter_;
}

blake2b& blake2b::put(array_const_ref<u8> bytes) noexcept {
  const u8* p = bytes.data();
  i32 left = bytes.size();
  while (left > 0) {
    // A full buffer is not the last block once more input arrives.
    if (buffered_ == block_bytes) {
      compress(buffer_, false);
      buffered_ = 0;
    }
    // Whole blocks straight from the input, keeping the last one buffered.
    while (buffered_ == 0 && left > block_bytes) {
      count_ += block_bytes;
      compress(p, false);
      p += block_bytes;
      left -= block_bytes;
    }
    const i32 n = left < block_bytes - buffered_ ? left : block_bytes - buffered_;
    __builtin_memcpy(buffer_ + buffered_, p, static_cast<std::size_t>(n));
    buffered_ += n;
    count_ += static_cast<u64>(n);
    p += n;
    left -= n;
  }
  return *this;
}

blake2b::result blake2b::finish() noexcept {
  __builtin_memset(buffer_ + buffered_, 0, static_cast<std::size_t>(block_bytes - buffered_));
  compress(buffer_, true);
  result out;
  out.size = digest_length_;
  for (i32 i = 0; i < digest_length_; i += 8) {
    orv::hidden::store_le(out.data + i, chaining_[i / 8], digest_length_ - i < 8 ? digest_length_ - i : 8);
  }
  reset();
  return out;
}

void blake2b::compress(const u8* block, bool last) noexcept {
  u64 m[16];
  for (i32 i = 0; i < 16; ++i) m[i] = load_le64(block + 8 * i);
  u64 v[16];
  for (i32 i = 0; i < 8; ++i) {
    v[i] = chaining_[i];
    v[i + 8] = initial_values[i];
  }
  v[12] ^= count_;  // the high word of the 128-bit counter stays zero
  if (last) v[14] = ~v[14];
  for (const auto& s : sigma) {
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (i32 i = 0; i < 8; ++i) chaining_[i] ^= v[i] ^ v[i + 8];
  orv::hidden::wipe(m, sizeof(m));
  orv::hidden::wipe(v, sizeof(v));
}

}  // namespace orv::hash
