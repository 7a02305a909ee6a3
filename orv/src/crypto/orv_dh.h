// orv_dh.h: ephemeral finite-field Diffie-Hellman on the MODP groups of
// RFC 3526 (1536, 2048, 3072 and 4096 bits: groups 5, 14, 15 and 16), all
// with generator 2. No other groups exist here: no parameter generation,
// no groups of peers.
//
// - generate_key_pair(): a key pair in the smallest group of at least the
//   requested size (the TLS server passes its options' minimum, by default
//   1024 bits, which selects the 1536-bit group). The private exponent is
//   always 512 random bits.
// - modp_group<N>::power(): x^e mod m on numbers of N + 1 32-bit words
//   (most significant first), as ZRTP's DH2k and DH3k use it.
// Exponents are secrets: power() runs in the fixed-width Montgomery
// arithmetic of orv_math_montgomery.h with a fixed window over every bit of
// the exponent's words, so its time depends on the exponent's width only;
// nothing is allocated on the heap.
//
// `key_pair`: p (the group's full byte length), g (one byte 02), the public
// value Y = g^X mod p (minimal bytes), the private exponent X (minimal
// bytes, enciphered in memory).
// Thread: thread-safe (the groups' constants are set up once, under the
//   language's guard for local statics).
// Errors: the status code 4 when no group is large enough; nothing else.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_secret_bytes.h"
#include "orv_types.h"

namespace orv::public_key_cryptography::dh {

struct key_pair {
  buffer<u8> p;
  buffer<u8> g;
  buffer<u8> public_value;             // Y
  hidden::secret_bytes private_value;  // X

  void swap(key_pair& other) noexcept;
};

inline constexpr u32 status_done = 0;
inline constexpr u32 status_no_group = 4;

// W 32-bit words, most significant first; zero when made.
template <i32 W>
struct fixed_words {
  u32 words[W] = {};

  array_ref<u32> ref() noexcept { return array_ref<u32>(words, W); }
  array_const_ref<u32> ref() const noexcept { return array_const_ref<u32>(words, W); }
};

// The groups by the number of 32-bit words of p: 48, 64, 96, 128.
template <i32 N>
struct modp_group {
  static_assert(N == 48 || N == 64 || N == 96 || N == 128, "an RFC 3526 group");
  static constexpr i32 bits = 32 * N;
  using element = fixed_words<N + 1>;

  // p, N words.
  static array_const_ref<u32> prime() noexcept;
  // A fresh key pair in this group replacing the caller's (the old arrays
  // are wiped); false, nothing changed, when minimum_bits exceeds the
  // group's size.
  static bool generate(key_pair& pair, i32 minimum_bits);
  // x := x^e mod m (m odd and non-zero, x < m). Returns x.
  static element& power(const element& m, element& x, array_const_ref<u32> e);
};

extern template struct modp_group<48>;
extern template struct modp_group<64>;
extern template struct modp_group<96>;
extern template struct modp_group<128>;

// Tries the 1536-, 2048-, 3072- and 4096-bit groups in turn; status 0 when
// one was large enough, 4 (the pair untouched) when none was. Returns the
// status.
u32 generate_key_pair(u32& status, key_pair& pair, i32 minimum_bits);

}  // namespace orv::public_key_cryptography::dh
