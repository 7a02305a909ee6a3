#include "orv_xts.h"

#include "orv_check.h"
#include "orv_memory.h"

namespace orv::block_cipher_mode_of_operation {
namespace {

// Blocks whose tweaks are computed ahead of one bulk AES call.
constexpr i32 batch_blocks = 32;

inline u64 load_le64(const u8* p) noexcept {
  u64 x = 0;
  for (int i = 7; i >= 0; --i) x = x << 8 | p[i];
  return x;
}
inline void store_le64(u8* p, u64 x) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(x >> (8 * i));
}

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
  process_blocks(context, way, p, whole, t);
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
