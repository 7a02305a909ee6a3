#include "orv_key_derivation_function_pbkdf2.h"

#include "orv_check.h"
#include "orv_word_access.h"

namespace orv::key_derivation_function {

// Each block starts from a copy of the keyed HMAC, which already holds the
// pad block and the salt, rather than keying a new HMAC per block.
void pbkdf2::derive_block() noexcept {
  hash::hmac<hash::sha512::computer_optimized> prf(prf_);
  u8 index[4];
  orv::hidden::store_be32(index, next_index_);
  hash::digest<block_bytes> u = prf.put(index).finish();
  __builtin_memcpy(block_, u.bytes, block_bytes);
  for (i32 i = 1; i < iteration_count_; ++i) {
    u = prf.put(u.ref()).finish();
    for (i32 j = 0; j < block_bytes; ++j) block_[j] ^= u.bytes[j];
  }
  position_ = block_;
  left_ = block_bytes;
  ++next_index_;
}

pbkdf2::pbkdf2(array_const_ref<u8> password, array_const_ref<u8> salt, i32 iteration_count)
    : iteration_count_(iteration_count), prf_(password), position_(nullptr), left_(0), next_index_(1) {
  __builtin_memset(block_, 0, sizeof(block_));
  throw_if(iteration_count_ <= 0, "_iteration_count <= 0", ORV_HERE);
  prf_.put(salt);
}

pbkdf2::~pbkdf2() {
  orv::hidden::wipe_object(this);
}

array_ref<u8> pbkdf2::read(array_ref<u8> out) noexcept {
  u8* to = out.data();
  i32 wanted = out.size();
  while (wanted > 0) {
    if (left_ == 0) derive_block();
    const i32 take = left_ < wanted ? left_ : wanted;
    __builtin_memcpy(to, position_, static_cast<std::size_t>(take));
    to += take;
    position_ += take;
    left_ -= take;
    wanted -= take;
  }
  return out;
}

}  // namespace orv::key_derivation_function
