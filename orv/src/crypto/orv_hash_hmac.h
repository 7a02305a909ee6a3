// orv_hash_hmac.h: HMAC (RFC 2104) over the digest engines, as
// `orv::hash::hmac<Engine>` for MD5, SHA-1, SHA-256, SHA-384 and SHA-512.
// The key block is the key zero-filled to the engine's block size B, or the
// digest of the key zero-filled to B when the key is longer than B. The
// object keeps the inner engine (already fed the inner pad) and both pad
// blocks; finish() returns the MAC and re-arms the inner engine, so one
// object MACs message after message under the same key.
// Compare MACs with `orv::constant_time::equal` (orv_constant_time.h).
// Owns: its key material (pad blocks and engine state), wiped on destruction.
// Thread: thread-compatible.
// Errors: none.
#pragma once

#include "orv_hash_md5.h"
#include "orv_hash_sha1.h"
#include "orv_hash_sha2.h"

namespace orv::hash {

template <class Engine>
class hmac {
 public:
  static constexpr i32 block_bytes = Engine::block_bytes;
  static constexpr i32 digest_bytes = Engine::digest_bytes;
  using result = typename Engine::result;

  explicit hmac(array_const_ref<u8> key) noexcept;
  hmac(const hmac&) noexcept = default;
  hmac& operator=(const hmac&) noexcept = default;
  ~hmac();

  // Adds message bytes; returns the object so that calls chain.
  hmac& put(array_const_ref<u8> bytes) noexcept {
    inner_.put(bytes);
    return *this;
  }
  // The MAC of the message put since construction or the last finish().
  result finish() noexcept;

 private:
  Engine inner_;
  u8 inner_pad_[block_bytes];
  u8 outer_pad_[block_bytes];
};

extern template class hmac<md5::computer_optimized>;
extern template class hmac<sha1::computer_optimized>;
extern template class hmac<sha256::computer_optimized>;
extern template class hmac<sha384::computer_optimized>;
extern template class hmac<sha512::computer_optimized>;

}  // namespace orv::hash
