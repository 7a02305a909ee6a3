// orv_aes_ctr.h: AES in counter mode (NIST SP 800-38A section 6.5) as a
// keystream state, shared by the in-memory secret buffers and the encrypting
// stream adapters.
//
// `orv::hidden::aes_ctr` holds, in this order: the next counter block, the
// current keystream block, the count of its unused bytes and the AES
// encryption schedule. The counter block is one 128-bit big-endian number
// that grows by one per keystream block, carrying across all 16 bytes (the
// standard incrementing function over the whole block); after
// ff..ff it wraps to 00..00. Because XOR with the keystream is its own
// inverse, process() both encrypts and decrypts.
// The caller sets the key through `cipher` (an encryption schedule) and the
// starting block through `counter`, or positions the keystream with seek().
// Owns: nothing on the heap; the destructor clears the schedule and zeroes
//   the counter and keystream.
// Thread: thread-compatible.
// Errors: none.
#pragma once

#include "orv_aes.h"
#include "orv_memory.h"

namespace orv::hidden {

struct aes_ctr : noncopyable {
  u8 counter[16] = {};
  u8 keystream[16] = {};
  u32 remaining = 0;  // unused bytes at the end of `keystream`; 0: a new block is due
  aes_optimized2 cipher{};

  aes_ctr() noexcept = default;
  ~aes_ctr() { wipe_object(this); }

  // XORs the keystream into the bytes in place, continuing where the last
  // call stopped (any split of a message gives the same result).
  void process(array_ref<u8> bytes) noexcept;

  // Positions the keystream at byte `position` of a stream whose byte 0 is
  // the first byte of the block 0^64 || BE64(0): the counter becomes
  // 0^64 || BE64(position / 16) and position mod 16 keystream bytes of that
  // block are consumed.
  void seek(u64 position) noexcept;

  // Zeroes the counter, the keystream and the schedule.
  void clear() noexcept;
};

}  // namespace orv::hidden
