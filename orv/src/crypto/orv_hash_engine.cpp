/*
 * Buffers, pads and serialises for the block-wise engines, taking the algorithm as a block_format
 * and the engine's state as pointers in block_fields. block_reset loads the initial chaining
 * value, block_put advances it, and block_finish closes the message and calls block_reset again.
 * Between calls fewer than block_bytes bytes wait, so block_finish has room for the 0x80 byte.
 */
#include "orv_hash_engine.h"

#include "orv_word_access.h"

namespace orv::hash::hidden {
namespace {

std::size_t chaining_size(const block_format& format) noexcept {
  return static_cast<std::size_t>(format.word_bytes) * static_cast<std::size_t>(format.chaining_words);
}

// Writes the low `count` bytes of the value in the format's byte order.
void store_integer(const block_format& format, u8* out, u64 value, i32 count) noexcept {
  if (format.big_endian) {
    orv::hidden::store_be(out, value, count);
  } else {
    orv::hidden::store_le(out, value, count);
  }
}

}  // namespace

void block_reset(const block_format& format, block_fields fields) noexcept {
  *fields.waiting = 0;
  *fields.blocks = 0;
  __builtin_memset(fields.block, 0, static_cast<std::size_t>(format.block_bytes));
  __builtin_memcpy(fields.chaining, format.initial, chaining_size(format));
}

void block_put(const block_format& format, block_fields fields, const u8* data, i32 size) noexcept {
  // A negative size must stop here, since the cast to u32 would turn it into a huge length.
  if (size <= 0) return;
  const u32 block_bytes = static_cast<u32>(format.block_bytes);
  u32 n = static_cast<u32>(size);
  if (*fields.waiting != 0) {
    const u32 room = block_bytes - *fields.waiting;
    // Strictly less: with 60 of 64 bytes waiting, 4 more fill the block and it is compressed at
    // once.
    if (n < room) {
      __builtin_memcpy(fields.block + *fields.waiting, data, n);
      *fields.waiting += n;
      return;
    }
    __builtin_memcpy(fields.block + *fields.waiting, data, room);
    *fields.blocks += 1;
    *fields.waiting = 0;
    format.compress(fields.chaining, fields.block, 1);
    data += room;
    n -= room;
  }
  // With 64-byte blocks, n = 150 gives two blocks compressed in place and a 22-byte tail.
  const u32 whole = n / block_bytes;
  if (whole != 0) {
    *fields.blocks += whole;
    format.compress(fields.chaining, data, whole);
    data += static_cast<std::size_t>(whole) * block_bytes;
    n -= whole * block_bytes;
  }
  if (n != 0) __builtin_memcpy(fields.block, data, n);
  *fields.waiting = n;
}

void block_finish(const block_format& format, block_fields fields, u8* out) noexcept {
  const u32 block_bytes = static_cast<u32>(format.block_bytes);
  // The length field is 8 bytes (64-byte blocks) or 16 bytes (128-byte blocks,
  // whose upper 8 bytes are always zero here).
  const u32 length_bytes = block_bytes / 8;
  // Taken before padding, which is not counted: one 64-byte block plus 10 waiting bytes gives 592
  // bits.
  const u64 bit_length = (*fields.blocks * block_bytes + *fields.waiting) * 8;
  u8* block = fields.block;
  u32 waiting = *fields.waiting;
  block[waiting++] = 0x80;
  // For 64-byte blocks, 55 waiting bytes still fit with the marker and length; 56 need a second
  // block.
  if (waiting > block_bytes - length_bytes) {
    __builtin_memset(block + waiting, 0, block_bytes - waiting);
    format.compress(fields.chaining, block, 1);
    waiting = 0;
  }
  __builtin_memset(block + waiting, 0, block_bytes - 8 - waiting);
  store_integer(format, block + block_bytes - 8, bit_length, 8);
  format.compress(fields.chaining, block, 1);

  // Every digest is a whole number of chaining words.
  for (i32 at = 0, i = 0; at < format.digest_bytes; at += format.word_bytes, ++i) {
    const u64 word = format.word_bytes == 4 ? static_cast<const u32*>(fields.chaining)[i]
                                            : static_cast<const u64*>(fields.chaining)[i];
    store_integer(format, out + at, word, format.word_bytes);
  }
  block_reset(format, fields);
}

}  // namespace orv::hash::hidden
