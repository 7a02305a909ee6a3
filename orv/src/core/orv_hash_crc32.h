// orv_hash_crc32.h: the CRC-32 of IEEE 802.3, zlib and ZIP (CRC-32/ISO-HDLC:
// reflected polynomial 0xEDB88320, register preset to all ones, result
// inverted) as a small incremental object.
// Used for STUN's FINGERPRINT attribute (RFC 5389 section 15.5), the header
// check of encrypted database files and hashing serializers.
// Owns: one 32-bit register.
// Thread: thread-compatible; the table is read-only data.
// Errors: none.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::hash {

class crc32 {
 public:
  crc32() noexcept = default;

  // Feeds bytes; returns the object so that calls chain.
  crc32& put(array_const_ref<u8> bytes) noexcept {
    register_ = update(register_, bytes.data(), bytes.size());
    return *this;
  }
  crc32& put(string_const_ref bytes) noexcept {
    register_ = update(register_, bytes.data(), bytes.size());
    return *this;
  }

  // The CRC of everything fed since the last finish() or reset(); starts over.
  [[nodiscard]] u32 finish() noexcept {
    const u32 result = ~register_;
    register_ = kInitial;
    return result;
  }

  void reset() noexcept { register_ = kInitial; }

  // The CRC of one run of bytes.
  static u32 of(array_const_ref<u8> bytes) noexcept { return ~update(kInitial, bytes.data(), bytes.size()); }

 private:
  static constexpr u32 kInitial = 0xFFFFFFFFu;

  static u32 update(u32 state, const void* bytes, i32 length) noexcept;

  u32 register_ = kInitial;
};

}  // namespace orv::hash
