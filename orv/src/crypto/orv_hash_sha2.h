// orv_hash_sha2.h: the SHA-2 digest engines of FIPS 180-4.
// `orv::hash::sha224::computer_optimized` and
// `orv::hash::sha256::computer_optimized` are one engine (64-byte blocks,
// 32-bit words) with two sets of initial values and two digest sizes (28 and
// 32 bytes); `orv::hash::sha384::computer_optimized` and
// `orv::hash::sha512::computer_optimized` likewise (128-byte blocks, 64-bit
// words; 48 and 64 bytes). The buffering, padding and result rules are those
// of orv_hash_engine.h; the message length is counted in 64 bits, so the
// upper half of the 128-bit length field of SHA-384/512 is always zero.
// SHA-224/256 use the processor's SHA extensions when orv_cpu.h allows them;
// the digests are the same either way.
// Owns: its state (wiped on destruction).
// Thread: thread-compatible.
// Errors: none.
#pragma once

#include "orv_hash_engine.h"

namespace orv::hash {
namespace hidden {

struct sha256_family {
  using word = u32;
  static constexpr i32 block_bytes = 64;
  static constexpr i32 chaining_words = 8;
};
struct sha224_traits : sha256_family {
  static constexpr i32 digest_bytes = 28;
  static const block_format format;
};
struct sha256_traits : sha256_family {
  static constexpr i32 digest_bytes = 32;
  static const block_format format;
};

struct sha512_family {
  using word = u64;
  static constexpr i32 block_bytes = 128;
  static constexpr i32 chaining_words = 8;
};
struct sha384_traits : sha512_family {
  static constexpr i32 digest_bytes = 48;
  static const block_format format;
};
struct sha512_traits : sha512_family {
  static constexpr i32 digest_bytes = 64;
  static const block_format format;
};

// The compression functions, exposed for the benchmarks and tests: `count`
// 64-byte (SHA-256) or 128-byte (SHA-512) blocks into the 8-word state.
void sha256_compress(void* state, const u8* blocks, std::size_t count) noexcept;
void sha512_compress(void* state, const u8* blocks, std::size_t count) noexcept;

}  // namespace hidden

namespace sha224 {
using computer_optimized = hidden::block_engine<hidden::sha224_traits>;
}
namespace sha256 {
using computer_optimized = hidden::block_engine<hidden::sha256_traits>;
}
namespace sha384 {
using computer_optimized = hidden::block_engine<hidden::sha384_traits>;
}
namespace sha512 {
using computer_optimized = hidden::block_engine<hidden::sha512_traits>;
}

}  // namespace orv::hash
