// orv_srtp_profile.h: the SRTP crypto suites this system supports, with the
// parameters of each (RFC 3711, RFC 6188, RFC 7714), and the names of the
// SRTP ciphers and authentication transforms on their own.
//
// Names are those of SDP security descriptions (RFC 4568; RFC 6188 for the
// AES-192/256 suites, RFC 7714 for the AEAD suites). The suite ids 1, 2, 7
// and 8 equal the DTLS-SRTP protection profile numbers (RFC 5764 section
// 4.1.2, RFC 7714 section 14.2); suites 3 to 6 have no DTLS-SRTP profile.
// The DTLS-SRTP endpoint translates explicitly: it never writes an id to the
// wire on the strength of that coincidence.
//
// Name lookups compare ASCII case-insensitively, without trimming; a failed
// lookup leaves the out value alone.
// Owns: nothing; returned names point into constant strings.
// Thread: thread-safe (pure functions over constant data).
// Errors: unknown values give false, an empty name, 0 or an all-zero record.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::protocol::srtp {

// Suite ids 1..8 (the table's rows).
using crypto_suite = u32;
// 1 AES_128_CM, 2 AES_192_CM, 3 AES_256_CM, 4 AES_128_GCM, 5 AES_256_GCM.
using cipher = u32;
// 1 HMAC_SHA1_32, 2 HMAC_SHA1_80, 3 GCM_128.
using authentication = u32;

namespace suites {
inline constexpr crypto_suite aes_cm_128_hmac_sha1_80 = 1;
inline constexpr crypto_suite aes_cm_128_hmac_sha1_32 = 2;
inline constexpr crypto_suite aes_192_cm_hmac_sha1_80 = 3;
inline constexpr crypto_suite aes_192_cm_hmac_sha1_32 = 4;
inline constexpr crypto_suite aes_256_cm_hmac_sha1_80 = 5;
inline constexpr crypto_suite aes_256_cm_hmac_sha1_32 = 6;
inline constexpr crypto_suite aead_aes_128_gcm = 7;
inline constexpr crypto_suite aead_aes_256_gcm = 8;
}  // namespace suites

namespace ciphers {
inline constexpr cipher aes_128_cm = 1;
inline constexpr cipher aes_192_cm = 2;
inline constexpr cipher aes_256_cm = 3;
inline constexpr cipher aes_128_gcm = 4;
inline constexpr cipher aes_256_gcm = 5;
}  // namespace ciphers

namespace authentications {
inline constexpr authentication hmac_sha1_32 = 1;
inline constexpr authentication hmac_sha1_80 = 2;
inline constexpr authentication gcm_128 = 3;
}  // namespace authentications

// A suite's parameters; lengths in bytes. The fields the table does not fix
// (MKI length, key derivation rate, keystream prefix) are 0; key exchanges
// that negotiate them set them in their own key records.
struct parameters {
  cipher cipher_id = 0;
  authentication authentication_id = 0;
  u32 master_key_length = 0;
  u32 master_salt_length = 0;
  u32 mki_length = 0;
  u64 srtp_max_lifetime = 0;   // packets: 2^48 (RFC 3711 section 9.2)
  u64 srtcp_max_lifetime = 0;  // packets: 2^31
  u64 key_derivation_rate = 0;
  u32 session_auth_key_length = 0;
  u32 session_salt_length = 0;
  u32 keystream_prefix_length = 0;
};

[[nodiscard]] bool crypto_suite_from_name(array_const_ref<char> name, crypto_suite& out) noexcept;
// The suite's name; empty when no row has the id.
array_const_ref<char> crypto_suite_name(crypto_suite id) noexcept;
// All fields 0 when no row has the id.
parameters crypto_suite_parameters(crypto_suite id) noexcept;

[[nodiscard]] bool cipher_from_name(array_const_ref<char> name, cipher& out) noexcept;
array_const_ref<char> cipher_name(cipher id) noexcept;
// The (session and master) key length in bytes; 0 for an unknown cipher.
i32 cipher_key_length(cipher id) noexcept;

[[nodiscard]] bool authentication_from_name(array_const_ref<char> name, authentication& out) noexcept;
array_const_ref<char> authentication_name(authentication id) noexcept;
// The tag length in bytes; 0 for an unknown transform.
i32 authentication_tag_length(authentication id) noexcept;

}  // namespace orv::protocol::srtp
