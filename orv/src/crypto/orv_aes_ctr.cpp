/*
 * Turns an AES schedule and a counter into a keystream and XORs it over a buffer in place.
 * process() uses up the bytes left in keystream, runs whole blocks in batches through a stack
 * buffer, then opens one block for a tail, whose unused bytes wait for the next call. seek() moves
 * inside a block by running process(), so the schedule must be set first.
 */
#include "orv_aes_ctr.h"

#include "orv_memory.h"
#include "orv_word_access.h"

namespace orv::hidden {
namespace {

// Keystream blocks encrypted per bulk AES call.
constexpr i32 batch_blocks = 32;

// Writes the counter block into `out` and advances the counter by one.
void next_counter_block(u8* counter, u8* out) noexcept {
  const u64 high = load_be64(counter);
  const u64 low = load_be64(counter + 8);
  __builtin_memcpy(out, counter, 16);
  store_be64(counter + 8, low + 1);
  // The carry is one exactly when the low half wraps from ff..ff to zero.
  store_be64(counter, high + (low + 1 == 0 ? 1 : 0));
}

}  // namespace

void aes_ctr::process(array_ref<u8> bytes) noexcept {
  u8* data = bytes.data();
  i32 left = bytes.size();
  // The rest of a block that an earlier call started.
  while (left > 0 && remaining > 0) {
    *data++ ^= keystream[16 - remaining];
    --remaining;
    --left;
  }
  u8 blocks[16 * batch_blocks];
  while (left >= 16) {
    const i32 n = left / 16 < batch_blocks ? left / 16 : batch_blocks;
    for (i32 i = 0; i < n; ++i) next_counter_block(counter, blocks + 16 * i);
    aes_encrypt_blocks(cipher, blocks, static_cast<std::size_t>(n));
    for (i32 i = 0; i < 16 * n; ++i) data[i] ^= blocks[i];
    data += 16 * n;
    left -= 16 * n;
  }
  // This buffer held raw keystream, which turns the ciphertext back into plaintext.
  wipe(blocks, sizeof(blocks));
  if (left > 0) {
    next_counter_block(counter, keystream);
    aes_encrypt_blocks(cipher, keystream, 1);
    remaining = 16;
    while (left > 0) {
      *data++ ^= keystream[16 - remaining];
      --remaining;
      --left;
    }
  }
}

void aes_ctr::seek(u64 position) noexcept {
  wipe(counter, 8);
  store_be64(counter + 8, position / 16);
  remaining = 0;
  wipe(keystream, sizeof(keystream));
  const i32 skip = static_cast<i32>(position % 16);
  // Position 35 sets the counter to 2 and consumes 3 bytes, leaving remaining at 13.
  if (skip != 0) {
    u8 scratch[16] = {};
    process(array_ref<u8>(scratch, skip));
    wipe(scratch, sizeof(scratch));
  }
}

void aes_ctr::clear() noexcept {
  wipe(counter, sizeof(counter));
  wipe(keystream, sizeof(keystream));
  remaining = 0;
  cipher.clear();
}

}  // namespace orv::hidden
