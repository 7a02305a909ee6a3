// orv_rsa.h: RSA keys and PKCS #1 v1.5 signatures (RFC 8017): key
// generation, the private key with its components enciphered in memory,
// the PKCS #1 RSAPrivateKey and the SubjectPublicKeyInfo forms, the raw
// operations, and EMSA-PKCS1-v1_5 signing and verification with MD5, SHA-1
// and SHA-2. Encryption padding (the TLS RSA key exchange) is built by its
// caller on public_operation().
//
// Keys: big-endian byte strings. Those read from DER keep the INTEGER
// contents as they stand (a leading 00 stays), those made here have
// ceil(bits / 8) bytes; every operation ignores leading zero bytes where it
// needs a value or a length. `rsa_private_key` begins with the fields of
// `rsa_public_key`, so a private key serves wherever a public key is read.
//
// The private operation (used by signing) resists timing and fault attacks:
// - it runs in fixed-width Montgomery arithmetic with a fixed window
//   (orv_math_montgomery.h), over the CRT halves;
// - its input is blinded by a random factor r^e, removed afterwards by
//   r^-1; each key keeps a blinding pair that is squared after every use
//   (so no two operations use the same factor) and drawn anew every 32 uses;
// - its result m is checked against the public key (m^e = c) before it is
//   released: a wrong result (a fault, a damaged key) yields nothing, so it
//   cannot leak a factor of n.
// Verification is variable time (public data). It accepts a signature only
// when the recovered block equals, byte for byte, the one this code would
// produce (00 01 FF...FF 00 DigestInfo in DER, the digest parameters NULL or
// absent), which closes the forgeries that lenient parsers admit
// (Bleichenbacher 2006, BERserk).
//
// Key generation draws p and q uneven (43:40 of the modulus bits, p the
// larger) with gcd(p - 1, e) = gcd(q - 1, e) = 1 and d = e^-1 mod lcm(p - 1,
// q - 1). It is variable time in places (gcd, division), which only a
// local observer of the one-off generation could measure.
//
// Owns: the keys own their strings; every temporary is wiped.
// Thread: a key is thread-compatible, and private_operation() and the
//   signing functions may run on one key from several threads at once (its
//   blinding pair has its own lock).
// Errors: status codes and false/empty results, never exceptions, for bad
//   input; only exhausted memory throws.
#pragma once

#include "orv_array.h"
#include "orv_asn1.h"
#include "orv_critical_section.h"
#include "orv_hash_computer.h"
#include "orv_math_prime.h"
#include "orv_public_key_info.h"
#include "orv_secret_bytes.h"
#include "orv_types.h"

namespace orv::public_key_cryptography {

struct rsa_public_key {
  buffer<u8> modulus;          // n
  buffer<u8> public_exponent;  // e
};

// One otherPrimeInfo of a multi-prime key (kept, never used or written).
struct rsa_other_prime {
  hidden::secret_bytes prime;
  hidden::secret_bytes exponent;
  hidden::secret_bytes coefficient;
};

class rsa_private_key : public rsa_public_key, noncopyable {
 public:
  rsa_private_key() = default;
  ~rsa_private_key();

  // Exchanges every component (and the blinding state) with the other key.
  void swap(rsa_private_key& other) noexcept;

  hidden::secret_bytes private_exponent;  // d
  hidden::secret_bytes prime1;            // p
  hidden::secret_bytes prime2;            // q
  hidden::secret_bytes exponent1;         // dP = d mod (p - 1)
  hidden::secret_bytes exponent2;         // dQ = d mod (q - 1)
  hidden::secret_bytes coefficient;       // qInv = q^-1 mod p
  array<rsa_other_prime> other_primes;

  // The blinding pair of the private operation (Montgomery forms of r^e and
  // r^-1 modulo n) and its use count; drawn on first use. For
  // rsa::private_operation() only.
  struct blinding {
    hidden::critical_section lock;  // guards the fields below
    buffer<u64> factor;
    buffer<u64> inverse;
    u32 uses = 0;
  };
  blinding& blinding_state() const noexcept { return blinding_; }

 private:
  mutable blinding blinding_;
};

namespace rsa {

// Verification codes.
inline constexpr u32 valid = 0;
inline constexpr u32 invalid = 1;      // value not below n, other digest, not the expected algorithm
inline constexpr u32 unsupported = 2;  // digest algorithm not supported (or not the one given)
inline constexpr u32 malformed = 3;    // the recovered block is not a well-formed, canonical encoding

// A key of `bits` bits (at least 31) with public exponent e (odd, > 1;
// callers pass 65537). False when the size is too small or when cancelled
// (the key is then partly filled and must be discarded).
bool generate_private_key(rsa_private_key& key, u32 bits, u32 e, const math::prime::cancel_hook& cancel);

// Appends the contents of an RSAPrivateKey (version 0, n, e, d, p, q, dP,
// dQ, qInv as DER INTEGERs); the caller writes the SEQUENCE around them.
array<u8>& encode_private_key(array<u8>& out, const rsa_private_key& key);
// Reads RSAPrivateKey contents (version 1 keys may add their otherPrimeInfos)
// and advances `contents` to its end; nothing may follow. The key changes
// only on success.
[[nodiscard]] bool decode_private_key(rsa_private_key& key, asn1::input& contents);
// A PKCS #8 record of algorithm rsaEncryption.
[[nodiscard]] bool import_private_key(rsa_private_key& key, const private_key_info& record);
// A SubjectPublicKeyInfo of algorithm rsaEncryption whose BIT STRING holds
// exactly the SEQUENCE { INTEGER n, INTEGER e }.
[[nodiscard]] bool import_public_key(rsa_public_key& key, const subject_public_key_info& record);
// rsaEncryption with NULL parameters and the RSAPublicKey SEQUENCE.
subject_public_key_info& export_public_key(const rsa_public_key& key, subject_public_key_info& record);

// data := data^e mod n, written back into the same number of bytes.
buffer<u8>& public_operation(buffer<u8>& data, const buffer<u8>& n, const buffer<u8>& e);
// data := data^d mod n (see above). False, with the data zero-filled, when
// the key cannot be used (p or q not odd, a value not below n) or the result
// fails the check against the public key.
[[nodiscard]] bool private_operation(buffer<u8>& data, const rsa_private_key& key);

// EMSA-PKCS1-v1_5 with a DigestInfo prefix (RFC 8017 9.2, note 1) and a
// digest: k bytes (k the byte length of n), or empty when the key is too
// short for the encoding or the private operation fails.
buffer<u8> sign(const rsa_private_key& key, array_const_ref<u8> digest_info_prefix, array_const_ref<u8> digest);
buffer<u8> sign_sha1(const rsa_private_key& key, array_const_ref<u8> data);
buffer<u8> sign_sha256(const rsa_private_key& key, array_const_ref<u8> data);
// md5, sha1, sha224, sha256, sha384 or sha512; any other gives empty.
buffer<u8> sign_digest(array_const_ref<u8> digest, const rsa_private_key& key, hash::algorithm algorithm);

// Verifies a signature over the data ranges, hashed in order with the
// digest the DigestInfo names. `expected_algorithm` (empty: none) is the
// arcs of the xxxWithRSAEncryption the caller expects.
u32 verify(const rsa_public_key& key, array_const_ref<u32> expected_algorithm, array_const_ref<u8> signature,
           array_const_ref<array_const_ref<u8>> data);
// Verifies a signature over a digest made by `algorithm`.
u32 verify_digest(array_const_ref<u8> signature, array_const_ref<u8> digest, const rsa_public_key& key,
                  hash::algorithm algorithm);

// Object identifiers (arcs).
extern const array_const_ref<u32> rsa_encryption_oid;  // 1.2.840.113549.1.1.1

}  // namespace rsa
}  // namespace orv::public_key_cryptography
