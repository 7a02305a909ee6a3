#include "orv_xts.h"

#include "orv_aes_ni.h"
#include "orv_check.h"
#include "orv_cpu.h"
#include "orv_memory.h"
#include "orv_word_access.h"

namespace orv::block_cipher_mode_of_operation {
namespace {

// Blocks whose tweaks are computed ahead of one bulk AES call.
constexpr i32 batch_blocks = 32;

using orv::hidden::load_le64;
using orv::hidden::store_le64;

// The running tweak as a little-endian 128-bit number.
struct tweak_value {
  u64 low;
  u64 high;

  // T * x, with the reduction by x^128 = x^7 + x^2 + x + 1 applied through a
  // mask rather than a branch on the secret top bit.
  void multiply_by_x() noexcept {
    const u64 carry = high >> 63;
    high = high << 1 | low >> 63;
    low = low << 1 ^ (0x87 & (0 - carry));
  }
  void xor_into(u8* block) const noexcept {
    store_le64(block, load_le64(block) ^ low);
    store_le64(block + 8, load_le64(block + 8) ^ high);
  }
};

enum class direction { encrypt, decrypt };

void check_arguments(const xts& context, array_ref<u8> data, array_const_ref<u8> tweak) {
  ORV_THROW_IF(context.data_unit_length < 16);
  ORV_THROW_IF(tweak.size() != 16);
  ORV_THROW_IF(data.size() < context.data_unit_length);
}

// Blocks [0, count) of the data: block = E(block ^ T) ^ T with T advancing by
// x per block, in batches so that the cipher interleaves blocks.
void process_blocks(const xts& context, direction way, u8* data, i32 count, tweak_value& t) noexcept {
  u8 tweaks[16 * batch_blocks];
  while (count > 0) {
    const i32 n = count < batch_blocks ? count : batch_blocks;
    for (i32 i = 0; i < n; ++i) {
      store_le64(tweaks + 16 * i, t.low);
      store_le64(tweaks + 16 * i + 8, t.high);
      t.xor_into(data + 16 * i);
      t.multiply_by_x();
    }
    if (way == direction::encrypt) {
      hidden::aes_encrypt_blocks(context.key1, data, static_cast<std::size_t>(n));
    } else {
      hidden::aes_decrypt_blocks(context.key1, data, static_cast<std::size_t>(n));
    }
    for (i32 i = 0; i < n; ++i) {
      const tweak_value used{load_le64(tweaks + 16 * i), load_le64(tweaks + 16 * i + 8)};
      used.xor_into(data + 16 * i);
    }
    data += 16 * n;
    count -= n;
  }
  orv::hidden::wipe(tweaks, sizeof(tweaks));
}

#if defined(__x86_64__)
using hidden::aes_ni::load_block;
using hidden::aes_ni::store_block;

// T * x on a register holding T little-endian: both 64-bit halves shift
// left, the carry out of the low half enters the high half and the carry out
// of the high half is reduced into the low byte as 0x87, all through masks.
ORV_AES_TARGET inline __m128i times_x(__m128i t) noexcept {
  const __m128i signs = _mm_shuffle_epi32(_mm_srai_epi32(t, 31), 0x13);
  return _mm_xor_si128(_mm_add_epi64(t, t), _mm_and_si128(signs, _mm_set_epi32(0, 1, 0, 0x87)));
}

// process_blocks() on AES-NI, with the XORs and the tweak updates in
// registers and eight blocks in flight. The whitening and the last round key
// absorb the tweak: AESENCLAST(x, k ^ t) = AESENCLAST(x, k) ^ t.
ORV_AES_TARGET void process_blocks_ni(const xts& context, direction way, u8* data, i32 count, tweak_value& t) noexcept {
  __m128i k[15];
  const bool encrypting = way == direction::encrypt;
  const int rounds = encrypting ? hidden::aes_ni::load_encryption_keys(context.key1, k)
                                : hidden::aes_ni::load_decryption_keys(context.key1, k);
  // The key applied first and the key applied last.
  const __m128i first = encrypting ? k[0] : k[rounds];
  const __m128i last = encrypting ? k[rounds] : k[0];
  __m128i tweak = _mm_set_epi64x(static_cast<long long>(t.high), static_cast<long long>(t.low));
  for (; count >= 8; count -= 8, data += 128) {
    const __m128i t0 = tweak, t1 = times_x(t0), t2 = times_x(t1), t3 = times_x(t2);
    const __m128i t4 = times_x(t3), t5 = times_x(t4), t6 = times_x(t5), t7 = times_x(t6);
    tweak = times_x(t7);
    __m128i b0 = _mm_xor_si128(load_block(data), _mm_xor_si128(t0, first));
    __m128i b1 = _mm_xor_si128(load_block(data + 16), _mm_xor_si128(t1, first));
    __m128i b2 = _mm_xor_si128(load_block(data + 32), _mm_xor_si128(t2, first));
    __m128i b3 = _mm_xor_si128(load_block(data + 48), _mm_xor_si128(t3, first));
    __m128i b4 = _mm_xor_si128(load_block(data + 64), _mm_xor_si128(t4, first));
    __m128i b5 = _mm_xor_si128(load_block(data + 80), _mm_xor_si128(t5, first));
    __m128i b6 = _mm_xor_si128(load_block(data + 96), _mm_xor_si128(t6, first));
    __m128i b7 = _mm_xor_si128(load_block(data + 112), _mm_xor_si128(t7, first));
    if (encrypting) {
      for (int r = 1; r < rounds; ++r) ORV_AES_EIGHT(_mm_aesenc_si128, k[r]);
      b0 = _mm_aesenclast_si128(b0, _mm_xor_si128(last, t0));
      b1 = _mm_aesenclast_si128(b1, _mm_xor_si128(last, t1));
      b2 = _mm_aesenclast_si128(b2, _mm_xor_si128(last, t2));
      b3 = _mm_aesenclast_si128(b3, _mm_xor_si128(last, t3));
      b4 = _mm_aesenclast_si128(b4, _mm_xor_si128(last, t4));
      b5 = _mm_aesenclast_si128(b5, _mm_xor_si128(last, t5));
      b6 = _mm_aesenclast_si128(b6, _mm_xor_si128(last, t6));
      b7 = _mm_aesenclast_si128(b7, _mm_xor_si128(last, t7));
    } else {
      for (int r = rounds - 1; r > 0; --r) ORV_AES_EIGHT(_mm_aesdec_si128, k[r]);
      b0 = _mm_aesdeclast_si128(b0, _mm_xor_si128(last, t0));
      b1 = _mm_aesdeclast_si128(b1, _mm_xor_si128(last, t1));
      b2 = _mm_aesdeclast_si128(b2, _mm_xor_si128(last, t2));
      b3 = _mm_aesdeclast_si128(b3, _mm_xor_si128(last, t3));
      b4 = _mm_aesdeclast_si128(b4, _mm_xor_si128(last, t4));
      b5 = _mm_aesdeclast_si128(b5, _mm_xor_si128(last, t5));
      b6 = _mm_aesdeclast_si128(b6, _mm_xor_si128(last, t6));
      b7 = _mm_aesdeclast_si128(b7, _mm_xor_si128(last, t7));
    }
    store_block(data, b0), store_block(data + 16, b1), store_block(data + 32, b2), store_block(data + 48, b3);
    store_block(data + 64, b4), store_block(data + 80, b5), store_block(data + 96, b6), store_block(data + 112, b7);
  }
  for (; count > 0; --count, data += 16) {
    __m128i x = _mm_xor_si128(load_block(data), _mm_xor_si128(tweak, first));
    if (encrypting) {
      for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, k[r]);
      x = _mm_aesenclast_si128(x, _mm_xor_si128(last, tweak));
    } else {
      for (int r = rounds - 1; r > 0; --r) x = _mm_aesdec_si128(x, k[r]);
      x = _mm_aesdeclast_si128(x, _mm_xor_si128(last, tweak));
    }
    store_block(data, x);
    tweak = times_x(tweak);
  }
  t.low = static_cast<u64>(_mm_cvtsi128_si64(tweak));
  t.high = static_cast<u64>(_mm_extract_epi64(tweak, 1));
  orv::hidden::wipe(k, sizeof(k));
}
#endif

// One block with the given tweak.
void process_one(const xts& context, direction way, u8* block, const tweak_value& t) noexcept {
  t.xor_into(block);
  if (way == direction::encrypt) {
    hidden::aes_encrypt_blocks(context.key1, block, 1);
  } else {
    hidden::aes_decrypt_blocks(context.key1, block, 1);
  }
  t.xor_into(block);
}

void run(const xts& context, direction way, array_ref<u8> data, array_const_ref<u8> tweak) {
  check_arguments(context, data, tweak);
  u8 start[16];
  __builtin_memcpy(start, tweak.data(), 16);
  context.key2.encrypt_block(start);
  tweak_value t{load_le64(start), load_le64(start + 8)};
  orv::hidden::wipe(start, sizeof(start));

  u8* p = data.data();
  const i32 length = context.data_unit_length;
  const i32 tail = length % 16;
  const i32 whole = length / 16 - (tail != 0 ? 1 : 0);
#if defined(__x86_64__)
  if (cpu::use_aes()) {
    process_blocks_ni(context, way, p, whole, t);
  } else {
    process_blocks(context, way, p, whole, t);
  }
#else
  process_blocks(context, way, p, whole, t);
#endif
  if (tail != 0) {
    // Ciphertext stealing (IEEE 1619 5.3.2 and 5.4.2) over the last full
    // block and the r = tail bytes after it.
    u8* last_full = p + 16 * whole;
    u8* partial = last_full + 16;
    tweak_value first = t;
    tweak_value second = t;
    second.multiply_by_x();
    if (way == direction::decrypt) {
      // The last full ciphertext block was made with the later tweak.
      const tweak_value held = first;
      first = second;
      second = held;
    }
    u8 cc[16];
    __builtin_memcpy(cc, last_full, 16);
    process_one(context, way, cc, first);
    u8 pp[16];
    __builtin_memcpy(pp, partial, static_cast<std::size_t>(tail));
    __builtin_memcpy(pp + tail, cc + tail, static_cast<std::size_t>(16 - tail));
    process_one(context, way, pp, second);
    __builtin_memcpy(partial, cc, static_cast<std::size_t>(tail));
    __builtin_memcpy(last_full, pp, 16);
    orv::hidden::wipe(cc, sizeof(cc));
    orv::hidden::wipe(pp, sizeof(pp));
    orv::hidden::wipe(&first, sizeof(first));
    orv::hidden::wipe(&second, sizeof(second));
  }
  orv::hidden::wipe(&t, sizeof(t));
}

i32 half_of(array_const_ref<u8> key) {
  ORV_THROW_IF(key.size() != 32 && key.size() != 48 && key.size() != 64);
  return key.size() / 2;
}

}  // namespace

void xts::set_encryption_key(i32 unit_length, array_const_ref<u8> key) {
  const i32 half = half_of(key);
  data_unit_length = unit_length;
  key1.set_encryption_key(key.sub(0, half));
  key2.set_encryption_key(key.sub(half, half));
}

void xts::set_decryption_key(i32 unit_length, array_const_ref<u8> key) {
  const i32 half = half_of(key);
  data_unit_length = unit_length;
  key1.set_decryption_key(key.sub(0, half));
  key2.set_encryption_key(key.sub(half, half));
}

void xts::clear() noexcept {
  data_unit_length = 0;
  key1.clear();
  key2.clear();
}

void xts::encrypt(array_ref<u8> data, array_const_ref<u8> tweak) const {
  run(*this, direction::encrypt, data, tweak);
}

void xts::decrypt(array_ref<u8> data, array_const_ref<u8> tweak) const {
  run(*this, direction::decrypt, data, tweak);
}

void xts::multiply_by_alpha(array_ref<u8> t) noexcept {
  ORV_ASSERT(t.size() >= 16);
  tweak_value value{load_le64(t.data()), load_le64(t.data() + 8)};
  value.multiply_by_x();
  store_le64(t.data(), value.low);
  store_le64(t.data() + 8, value.high);
}

}  // namespace orv::block_cipher_mode_of_operation
