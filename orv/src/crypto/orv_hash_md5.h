// orv_hash_md5.h: the MD5 digest engine of RFC 1321
// (`orv::hash::md5::computer_optimized`): 64-byte blocks, little-endian
// message words and length field, 16-byte digest. The buffering, padding and
// result rules are those of orv_hash_engine.h. MD5 is kept for the protocols
// that still name it (TLS 1.0/1.1 PRF and MACs, SIP and HTTP digest
// authentication, STUN long-term credentials, fingerprints).
// Owns: its state (wiped on destruction).
// Thread: thread-compatible.
// Errors: none.
#pragma once

#include "orv_hash_engine.h"

namespace orv::hash {
namespace hidden {

struct md5_traits {
  using word = u32;
  static constexpr i32 block_bytes = 64;
  static constexpr i32 chaining_words = 4;
  static constexpr i32 digest_bytes = 16;
  static const block_format format;
};

}  // namespace hidden

namespace md5 {
using computer_optimized = hidden::block_engine<hidden::md5_traits>;
}

}  // namespace orv::hash
