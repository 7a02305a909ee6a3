// orv_hash_lookup3.h: Bob Jenkins' lookup3 hash of bytes (its function
// hashlittle), the bucket hash of the shared-string pools.
// The result depends only on the bytes, their count and the initial value,
// never on the address of the input (aligned and unaligned inputs hash the
// same), and no byte past the end of the input is read.
// Thread: a pure function.
// Errors: none; a negative length reads as 0.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::hash {

u32 lookup3(const void* bytes, i32 length, u32 initial) noexcept;

inline u32 lookup3(array_const_ref<u8> bytes, u32 initial) noexcept {
  return lookup3(bytes.data(), bytes.size(), initial);
}

}  // namespace orv::hash
