/*
 * Builds a keyed MAC from two nested hashes. The constructor turns the key into two pad blocks and
 * starts the inner hash with one; finish() hashes the other pad followed by the inner digest. The
 * member templates are defined here, so the instantiations at the end supply the engines that
 * users can link.
 */
#include "orv_hash_hmac.h"

namespace orv::hash {

template <class Engine>
hmac<Engine>::hmac(array_const_ref<u8> key) noexcept {
  __builtin_memset(inner_pad_, 0, sizeof(inner_pad_));
  __builtin_memset(outer_pad_, 0, sizeof(outer_pad_));
  // A key of exactly block_bytes is used as it is; one byte more and it is hashed.
  if (key.size() > block_bytes) {
    // RFC 2104 section 2: keys longer than B are hashed first.
    const result hashed = Engine().put(key).finish();
    __builtin_memcpy(inner_pad_, hashed.bytes, digest_bytes);
    __builtin_memcpy(outer_pad_, hashed.bytes, digest_bytes);
  } else if (key.size() > 0) {
    __builtin_memcpy(inner_pad_, key.data(), static_cast<std::size_t>(key.size()));
    __builtin_memcpy(outer_pad_, key.data(), static_cast<std::size_t>(key.size()));
  }
  for (i32 i = 0; i < block_bytes; ++i) {
    inner_pad_[i] ^= 0x36;
    outer_pad_[i] ^= 0x5c;
  }
  inner_.put(array_const_ref<u8>(inner_pad_, block_bytes));
}

template <class Engine>
hmac<Engine>::~hmac() {
  orv::hidden::wipe_object(this);
}

template <class Engine>
typename hmac<Engine>::result hmac<Engine>::finish() noexcept {
  const result inner = inner_.finish();
  // inner_.finish() reset the engine, so the pad goes back in before the next message.
  inner_.put(array_const_ref<u8>(inner_pad_, block_bytes));
  Engine outer;
  outer.put(array_const_ref<u8>(outer_pad_, block_bytes)).put(inner.ref());
  return outer.finish();
}

template class hmac<md5::computer_optimized>;
template class hmac<sha1::computer_optimized>;
template class hmac<sha256::computer_optimized>;
template class hmac<sha384::computer_optimized>;
template class hmac<sha512::computer_optimized>;

}  // namespace orv::hash
