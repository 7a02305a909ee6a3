// orv_tls_mac.h: the record MAC computers of TLS 1.0-1.2 (RFC 5246 section
// 6.2.3.1): HMAC with MD5, SHA-1, SHA-256 or SHA-384, and the null MAC.
// A holder keeps one computer in place (no heap), keyed from the next MAC
// length bytes of a key-expansion PRF stream; `finish` stores the MAC and
// re-arms the inner hash so the next record's MAC can begin at once.
// For the CBC decryptor's constant-time check (Lucky 13) a computer can also
// run a number of throwaway compression-function calls, so a record costs
// the same hash work whatever its padding said.
// Owns: the HMAC state and the last result (wiped on destruction).
// Thread: thread-compatible.
// Errors: make() throws `orv::general_exception` "Unsupported TLS MAC
//   algorithm" for a code outside 1-5, before any key material is read.
#pragma once

#include <variant>

#include "orv_array_ref.h"
#include "orv_hash_hmac.h"
#include "orv_tls_protocol.h"
#include "orv_types.h"

namespace orv::protocol::tls {

namespace prf {
class prf_holder;
}

namespace mac {

// The MAC length of a code: 0 (null), 16, 20, 32 or 48; 0 for other codes.
[[nodiscard]] i32 mac_length(mac_algorithm algorithm) noexcept;

class computer_holder {
 public:
  // The null MAC.
  computer_holder() noexcept = default;
  ~computer_holder();
  computer_holder(const computer_holder&) = delete;
  computer_holder& operator=(const computer_holder&) = delete;

  // Replaces the held computer by the one for the code, keyed with the next
  // MAC-length bytes of the stream (nothing is read for the null MAC).
  void make(mac_algorithm algorithm, prf::prf_holder& key_stream);
  // The same with a key at hand (tests, benchmarks).
  void make_with_key(mac_algorithm algorithm, array_const_ref<u8> key);

  i32 size() const noexcept { return size_; }
  // The hash's block (64, or 128 for SHA-384) and the bytes of its length
  // field (8, or 16 for SHA-384); 0 for the null MAC.
  i32 block_bytes() const noexcept;
  i32 length_field_bytes() const noexcept;

  void put(array_const_ref<u8> bytes) noexcept;
  void finish() noexcept;
  array_const_ref<u8> result() const noexcept { return array_const_ref<u8>(result_, size_); }
  // Drops whatever was put since the last finish.
  void restart() noexcept;
  // Runs `count` compression-function calls on a scratch state (the result
  // is thrown away).
  void run_dummy_blocks(i32 count) noexcept;

 private:
  std::variant<std::monostate, hash::hmac<hash::md5::computer_optimized>,
               hash::hmac<hash::sha1::computer_optimized>, hash::hmac<hash::sha256::computer_optimized>,
               hash::hmac<hash::sha384::computer_optimized>>
      hmac_;
  u8 result_[48] = {};
  i32 size_ = 0;
};

}  // namespace mac
}  // namespace orv::protocol::tls
