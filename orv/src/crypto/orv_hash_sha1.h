// orv_hash_sha1.h: the SHA-1 digest engine of FIPS 180-4
// (`orv::hash::sha1::computer_optimized`): 64-byte blocks, 20-byte digest.
// The buffering, padding and result rules are those of orv_hash_engine.h.
// The compression uses the processor's SHA extensions when orv_cpu.h allows
// them; the digests are the same either way.
// Owns: its state (wiped on destruction).
// Thread: thread-compatible.
// Errors: none.
#pragma once

#include "orv_hash_engine.h"

namespace orv::hash {
namespace hidden {

struct sha1_traits {
  using word = u32;
  static constexpr i32 block_bytes = 64;
  static constexpr i32 chaining_words = 5;
  static constexpr i32 digest_bytes = 20;
  static const block_format format;
};

// `count` 64-byte blocks into the 5-word state.
void sha1_compress(void* state, const u8* blocks, std::size_t count) noexcept;

}  // namespace hidden

namespace sha1 {
using computer_optimized = hidden::block_engine<hidden::sha1_traits>;
}

}  // namespace orv::hash
