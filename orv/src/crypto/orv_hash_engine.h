// orv_hash_engine.h: what the digest engines share: the digest value that
// their finish() returns, and the buffering of the block-wise engines (MD5,
// SHA-1, SHA-2), which take bytes in any split and hand whole blocks to
// their compression function.
//
// A block-wise engine holds, in this order: the number of bytes waiting in
// the block buffer, the block buffer, the number of whole blocks compressed so
// far (64 bits) and the chaining value. put() compresses whole blocks straight
// from the caller's memory and copies only the partial blocks at either end.
// finish() appends the standard padding (0x80, zeros, the message length in
// bits in the algorithm's byte order at the end of the last block, using a
// second block when the length no longer fits), writes the chaining value in
// the algorithm's byte order truncated to the digest size, and re-initialises
// the engine, so one engine hashes message after message.
// Owns: its state, which it wipes on destruction.
// Thread: thread-compatible (one engine per thread at a time; copies are
//   independent).
// Errors: none.
#pragma once

#include "orv_array_ref.h"
#include "orv_memory.h"
#include "orv_types.h"

namespace orv::hash {

// A digest of N bytes, returned by value. It is wiped when destroyed, because
// HMAC and key derivation keep secret intermediate values in digests.
template <i32 N>
struct digest {
  static_assert(N > 0);
  u8 bytes[N];

  digest() noexcept = default;
  digest(const digest&) noexcept = default;
  digest& operator=(const digest&) noexcept = default;
  ~digest() { orv::hidden::wipe(bytes, sizeof(bytes)); }

  static constexpr i32 size() noexcept { return N; }
  u8* data() noexcept { return bytes; }
  const u8* data() const noexcept { return bytes; }
  array_const_ref<u8> ref() const noexcept { return array_const_ref<u8>(bytes, N); }
  operator array_const_ref<u8>() const noexcept { return ref(); }  // NOLINT: implicit by design
  u8 operator[](i32 index) const noexcept {
    ORV_ASSERT(index >= 0 && index < N);
    return bytes[index];
  }
};

namespace hidden {

// Compresses `count` consecutive blocks into the chaining value.
using compress_function = void (*)(void* chaining, const u8* blocks, std::size_t count) noexcept;

// What distinguishes one block-wise algorithm from another.
struct block_format {
  i32 block_bytes;             // 64 or 128
  i32 word_bytes;              // 4 or 8: the width of the chaining words
  i32 chaining_words;          // words in the chaining value
  i32 digest_bytes;            // the leading bytes of the serialised chaining value
  bool big_endian;             // byte order of the length field and of the digest
  const void* initial;         // the initial chaining value
  compress_function compress;  // the algorithm's compression
};

// The fields of one engine, handed to the out-of-line core.
struct block_fields {
  u32* waiting;
  u8* block;
  u64* blocks;
  void* chaining;
};

void block_reset(const block_format& format, block_fields fields) noexcept;
void block_put(const block_format& format, block_fields fields, const u8* data, i32 size) noexcept;
// Pads, compresses, writes format.digest_bytes bytes to `out` and resets.
void block_finish(const block_format& format, block_fields fields, u8* out) noexcept;

// A block-wise engine. Traits gives: `word` (u32 or u64), `block_bytes`,
// `chaining_words`, `digest_bytes` and `static const block_format format`.
template <class Traits>
class block_engine {
 public:
  static constexpr i32 digest_bytes = Traits::digest_bytes;
  static constexpr i32 block_bytes = Traits::block_bytes;
  using result = digest<digest_bytes>;

  block_engine() noexcept { reset(); }
  block_engine(const block_engine&) noexcept = default;
  block_engine& operator=(const block_engine&) noexcept = default;
  ~block_engine() { orv::hidden::wipe_object(this); }

  // Adds the bytes; returns the engine so that calls chain.
  block_engine& put(array_const_ref<u8> bytes) noexcept {
    block_put(Traits::format, fields(), bytes.data(), bytes.size());
    return *this;
  }
  block_engine& put(u8 byte) noexcept {
    block_[waiting_] = byte;
    if (waiting_ == block_bytes - 1) {
      ++blocks_;
      waiting_ = 0;
      Traits::format.compress(chaining_, block_, 1);
    } else {
      ++waiting_;
    }
    return *this;
  }

  // The digest of everything put since construction or the last finish() or
  // reset(); the engine starts over.
  result finish() noexcept {
    result out;
    block_finish(Traits::format, fields(), out.bytes);
    return out;
  }

  void reset() noexcept { block_reset(Traits::format, fields()); }

 private:
  block_fields fields() noexcept { return {&waiting_, block_, &blocks_, chaining_}; }

  u32 waiting_;
  u8 block_[block_bytes];
  u64 blocks_;
  typename Traits::word chaining_[Traits::chaining_words];
};

}  // namespace hidden
}  // namespace orv::hash
