#include "orv_rsa.h"

#include <initializer_list>
#include <utility>

#include "orv_bytes.h"
#include "orv_constant_time.h"
#include "orv_hash_sha1.h"
#include "orv_hash_sha2.h"
#include "orv_math_integer.h"
#include "orv_math_montgomery.h"
#include "orv_math_words.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"

namespace orv::public_key_cryptography {

namespace {

namespace mont = math::montgomery;
using limb = mont::limb;
using integer = math::unbounded_unsigned_integer;
using hidden::secret_bytes;

constexpr u32 kRsaEncryption[] = {1, 2, 840, 113549, 1, 1, 1};
constexpr u32 kOne[] = {1};

// The digests a signature may carry: the digest's OID, the matching
// xxxWithRSAEncryption and the DER prefix of its DigestInfo with NULL
// parameters (RFC 8017 9.2, note 1).
struct digest_kind {
  hash::algorithm id;
  i32 size;
  u32 oid[9];
  i32 oid_arcs;
  u32 signature_oid[7];
  u8 prefix[19];
  i32 prefix_size;
};

constexpr digest_kind kDigests[] = {
    {hash::algorithm::sha512,
     64,
     {2, 16, 840, 1, 101, 3, 4, 2, 3},
     9,
     {1, 2, 840, 113549, 1, 1, 13},
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40},
     19},
    {hash::algorithm::sha384,
     48,
     {2, 16, 840, 1, 101, 3, 4, 2, 2},
     9,
     {1, 2, 840, 113549, 1, 1, 12},
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30},
     19},
    {hash::algorithm::sha256,
     32,
     {2, 16, 840, 1, 101, 3, 4, 2, 1},
     9,
     {1, 2, 840, 113549, 1, 1, 11},
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20},
     19},
    {hash::algorithm::sha224,
     28,
     {2, 16, 840, 1, 101, 3, 4, 2, 4},
     9,
     {1, 2, 840, 113549, 1, 1, 14},
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c},
     19},
    {hash::algorithm::sha1,
     20,
     {1, 3, 14, 3, 2, 26},
     6,
     {1, 2, 840, 113549, 1, 1, 5},
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14},
     15},
    {hash::algorithm::md5,
     16,
     {1, 2, 840, 113549, 2, 5},
     6,
     {1, 2, 840, 113549, 1, 1, 4},
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10},
     18},
};

// Bytes and arcs compared by value (digests compare in constant time; the
// rest is public).
bool same(array_const_ref<u8> a, array_const_ref<u8> b) noexcept {
  return constant_time::equal(a, b);
}
bool same(array_const_ref<u32> a, array_const_ref<u32> b) noexcept {
  return compare_uint32_arrays(a, b) == 0;
}

const digest_kind* find_digest(hash::algorithm id) noexcept {
  for (const digest_kind& kind : kDigests) {
    if (kind.id == id) return &kind;
  }
  return nullptr;
}

const digest_kind* find_digest(array_const_ref<u32> oid) noexcept {
  for (const digest_kind& kind : kDigests) {
    if (same(oid, array_const_ref<u32>(kind.oid, kind.oid_arcs))) return &kind;
  }
  return nullptr;
}

array_const_ref<u8> without_leading_zeros(array_const_ref<u8> bytes) noexcept {
  return bytes.sub(math::leading_zero_bytes(bytes));
}

// a < b for unsigned big-endian byte strings of any length.
bool less(array_const_ref<u8> a, array_const_ref<u8> b) noexcept {
  a = without_leading_zeros(a);
  b = without_leading_zeros(b);
  if (a.size() != b.size()) return a.size() < b.size();
  for (i32 i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// n limbs wiped when they go out of scope.
struct wiped_limbs {
  limb value[mont::max_limbs];
  ~wiped_limbs() { orv::hidden::wipe(value, sizeof(value)); }
  operator limb*() noexcept { return value; }  // NOLINT: implicit by design
};
struct wiped_wide_limbs {
  limb value[2 * mont::max_limbs + 1];
  ~wiped_wide_limbs() { orv::hidden::wipe(value, sizeof(value)); }
  operator limb*() noexcept { return value; }  // NOLINT: implicit by design
};

// The value as exactly ceil(bit length / 8) big-endian bytes.
void export_minimal(buffer<u8>& out, const integer& value) {
  const i32 bytes = (math::bit_length(value.words()) + 7) / 8;
  buffer<u8> fresh;
  fresh.grow(bytes);
  (void)math::to_bytes(fresh.ref(), value.words());
  out = std::move(fresh);
}

void export_minimal(secret_bytes& out, const integer& value) {
  buffer<u8> plain;
  export_minimal(plain, value);
  out.assign(plain.ref());
}

// The Montgomery constants of the last public modulus this thread used:
// certificate chains and handshakes verify under the same key again and
// again, and the set-up costs about a third of a verification.
struct public_modulus_cache {
  buffer<u8> modulus;
  mont::modulus constants;
  bool valid = false;
};

const mont::modulus* public_modulus(const buffer<u8>& n) {
  thread_local public_modulus_cache cache;
  const array_const_ref<u8> value = without_leading_zeros(n.ref());
  if (cache.valid && same(cache.modulus.ref(), value)) return &cache.constants;
  cache.valid = false;
  if (!cache.constants.assign_bytes(value)) return nullptr;
  cache.modulus.assign(value);
  cache.valid = true;
  return &cache.constants;
}

// Draws a fresh blinding pair for the modulus into the key: r uniform in
// [1, n - 1], factor = (r^e) R and inverse = (r^-1) R mod n. r^-1 comes from
// the variable-time extended Euclid applied to r s for a second random s,
// which is independent of r, so its timing tells nothing about r.
void draw_blinding(rsa_private_key::blinding& state, const mont::modulus& n, const limb* e, i32 e_limbs) {
  const i32 nn = n.limbs();
  u32 words[2 * mont::max_limbs];
  integer modulus;
  mont::to_words(array_ref<u32>(words, 2 * nn), n.value(), nn);
  modulus.assign(array_const_ref<u32>(words, 2 * nn));
  integer bound;  // n - 1
  bound.assign(modulus.words()).subtract(kOne);
  integer r;
  integer s;
  wiped_limbs r_form;
  wiped_limbs s_form;
  wiped_limbs factor;
  wiped_limbs inverse;
  wiped_limbs t;
  for (;;) {
    integer bound_copy;
    bound_copy.assign(bound.words());
    math::draw_uniform(orv::random::fill, r, std::move(bound_copy));
    bound_copy.assign(bound.words());
    math::draw_uniform(orv::random::fill, s, std::move(bound_copy));
    if (r.is_zero() || s.is_zero()) continue;
    mont::from_words(r_form, nn, r.words());
    mont::from_words(s_form, nn, s.words());
    n.to_montgomery(r_form, r_form);
    n.to_montgomery(s_form, s_form);
    n.power_public(factor, r_form, e, e_limbs);
    n.multiply(t, r_form, s_form);
    n.from_montgomery(t, t);  // r s mod n, a public value
    mont::to_words(array_ref<u32>(words, 2 * nn), t, nn);
    integer rs;
    rs.assign(array_const_ref<u32>(words, 2 * nn));
    rs.invert_modulo(modulus.words());
    if (rs.is_zero()) continue;  // r s shares a factor with n: draw again
    mont::from_words(t, nn, rs.words());
    n.to_montgomery(t, t);
    n.multiply(inverse, t, s_form);  // (r s)^-1 s = r^-1, in Montgomery form
    break;
  }
  orv::hidden::wipe(words, sizeof(words));
  state.factor.assign(array_const_ref<u64>(factor.value, nn));
  state.inverse.assign(array_const_ref<u64>(inverse.value, nn));
  state.uses = 0;
}

// Copies the key's blinding pair out and squares the stored one, so that the
// next operation is blinded by r^2 (drawing a new pair every 32 uses).
void take_blinding(const rsa_private_key& key, const mont::modulus& n, const limb* e, i32 e_limbs, limb* factor,
                   limb* inverse) {
  rsa_private_key::blinding& state = key.blinding_state();
  orv::hidden::critical_section::scope hold(state.lock);
  const i32 nn = n.limbs();
  if (state.uses >= 32 || state.factor.size() != nn || state.inverse.size() != nn) draw_blinding(state, n, e, e_limbs);
  for (i32 j = 0; j < nn; ++j) {
    factor[j] = state.factor[j];
    inverse[j] = state.inverse[j];
  }
  n.square(state.factor.data(), state.factor.data());
  n.square(state.inverse.data(), state.inverse.data());
  ++state.uses;
}

// The private operation; false when the key or the input cannot be used or
// the result fails the check. Leaves `data` unchanged on failure.
bool private_operation_checked(buffer<u8>& data, const rsa_private_key& key) {
  const mont::modulus* public_part = public_modulus(key.modulus);
  if (public_part == nullptr) return false;
  const mont::modulus& n = *public_part;
  if (!less(data.ref(), key.modulus.ref())) return false;
  const array_const_ref<u8> e_bytes = without_leading_zeros(key.public_exponent.ref());
  if (e_bytes.empty() || e_bytes.size() > 8 * mont::max_limbs) return false;
  const i32 nn = n.limbs();
  const i32 e_limbs = mont::limbs_for_bits(8 * e_bytes.size());
  wiped_limbs e;
  mont::from_bytes(e, e_limbs, e_bytes);
  wiped_limbs c;
  mont::from_bytes(c, nn, data.ref());

  const secret_bytes::reader p_bytes(key.prime1);
  const secret_bytes::reader q_bytes(key.prime2);
  const secret_bytes::reader dp_bytes(key.exponent1);
  const secret_bytes::reader dq_bytes(key.exponent2);
  const secret_bytes::reader qinv_bytes(key.coefficient);
  mont::modulus p;
  mont::modulus q;
  if (!p.assign_bytes(p_bytes.bytes()) || !q.assign_bytes(q_bytes.bytes())) return false;
  const i32 np = p.limbs();
  const i32 nq = q.limbs();
  if (np > nn || nq > nn) return false;
  wiped_limbs dp;
  wiped_limbs dq;
  wiped_limbs qinv;
  wiped_limbs q_value;
  mont::from_bytes(dp, np, dp_bytes.bytes());
  mont::from_bytes(dq, nq, dq_bytes.bytes());
  mont::from_bytes(qinv, np, qinv_bytes.bytes());
  mont::from_bytes(q_value, nq, q_bytes.bytes());

  // Blind: c r^e.
  wiped_limbs factor;
  wiped_limbs inverse;
  take_blinding(key, n, e, e_limbs, factor, inverse);
  wiped_limbs blinded;
  n.multiply(blinded, c, factor);

  // The two halves (Garner): m1 = c^dP mod p, m2 = c^dQ mod q,
  // h = (m1 - m2) qInv mod p, m = m2 + h q.
  wiped_limbs m1;
  wiped_limbs m2;
  wiped_limbs t;
  p.reduce_to_montgomery(m1, blinded, nn);
  q.reduce_to_montgomery(m2, blinded, nn);
  mont::modulus::power_pair(p, m1, m1, dp, np, p.bits(), q, m2, m2, dq, nq, q.bits());
  q.from_montgomery(m2, m2);
  p.reduce_to_montgomery(t, m2, nq);
  p.subtract(t, m1, t);
  wiped_limbs h;
  p.multiply(h, qinv, t);
  wiped_wide_limbs product;
  mont::multiply_plain(product, h, np, q_value, nq);
  for (i32 j = np + nq; j < nn; ++j) product.value[j] = 0;  // only for an inconsistent key
  // Add m2 and let the carry run to the top.
  limb carry = mont::add_plain(product, m2, nq);
  for (i32 j = nq; j < np + nq; ++j) {
    const limb sum = product.value[j] + carry;
    carry = sum < carry ? 1 : 0;
    product.value[j] = sum;
  }
  // Unblind: m r^-1. A consistent key leaves nothing above n's limbs.
  wiped_limbs m;
  n.multiply(m, product, inverse);

  // The check: m^e must give back c.
  wiped_limbs check;
  n.to_montgomery(check, m);
  n.power_public(check, check, e, e_limbs);
  n.from_montgomery(check, check);
  const limb high = np + nq > nn ? mont::zero_mask(product.value + nn, np + nq - nn) : ~limb{0};
  const bool correct = constant_time::declassified(mont::equal_mask(check, c, nn) & high) != 0;
  if (!correct) return false;
  mont::to_bytes(data.ref(), m, nn);
  return true;
}

// The DigestInfo of a signature, as far as it could be read.
struct decoded_signature {
  buffer<u8> block;  // EM
  algorithm_identifier algorithm;
  asn1::input digest;  // inside `block`
};

// Steps shared by verify() and verify_digest(): the value check, the public
// operation and the reading of the block. Returns a verification code.
u32 decode_signature(decoded_signature& out, const rsa_public_key& key, array_const_ref<u8> signature) {
  const array_const_ref<u8> n = without_leading_zeros(key.modulus.ref());
  if (!less(signature, n)) return rsa::invalid;
  out.block.assign(signature);
  rsa::public_operation(out.block, key.modulus, key.public_exponent);
  const array_const_ref<u8> em = out.block.ref();
  if (em.size() < 11 || em.size() != n.size() || em[0] != 0x00 || em[1] != 0x01) return rsa::malformed;
  i32 i = 2;
  while (i < em.size() && em[i] == 0xFF) ++i;
  if (i - 2 < 8 || i >= em.size() || em[i] != 0x00) return rsa::malformed;
  asn1::input info;
  asn1::input rest;
  asn1::input algorithm;
  if (!asn1::read_contents(asn1::tag_sequence, em.sub(i + 1), info, &rest) || !rest.empty() ||
      !asn1::read_contents(asn1::tag_sequence, info, algorithm, &rest) ||
      !x509::read_algorithm_identifier(out.algorithm, algorithm) ||
      !asn1::read_contents(asn1::tag_octet_string, rest, out.digest, &rest) || !rest.empty()) {
    return rsa::malformed;
  }
  return rsa::valid;
}

// EM as this code writes it for k bytes: 00 01 FF...FF 00 DigestInfo, with
// the digest algorithm's parameters NULL or absent.
void canonical_block(buffer<u8>& out, i32 k, const digest_kind& kind, array_const_ref<u8> digest, bool with_null) {
  array<u8> info;
  asn1::write_tag(asn1::tag_sequence, info);
  const i32 outer = asn1::begin_contents(info);
  asn1::write_tag(asn1::tag_sequence, info);
  const i32 inner = asn1::begin_contents(info);
  asn1::write_tag(asn1::tag_oid, info);
  const i32 oid = asn1::begin_contents(info);
  asn1::write_oid_contents(array_const_ref<u32>(kind.oid, kind.oid_arcs), info);
  asn1::finish_length(info, oid);
  if (with_null) {
    info.push_back(asn1::tag_null);
    info.push_back(0);
  }
  asn1::finish_length(info, inner);
  asn1::write_element(info, asn1::tag_octet_string, digest);
  asn1::finish_length(info, outer);
  buffer<u8> block;
  if (k < info.size() + 11) {
    out = std::move(block);
    return;
  }
  block.grow(k);
  block[0] = 0x00;
  block[1] = 0x01;
  const i32 padding = k - info.size() - 3;
  for (i32 j = 0; j < padding; ++j) block[2 + j] = 0xFF;
  block[2 + padding] = 0x00;
  __builtin_memcpy(block.data() + 3 + padding, info.data(), static_cast<std::size_t>(info.size()));
  out = std::move(block);
}

bool is_canonical(const decoded_signature& decoded, const digest_kind& kind) {
  buffer<u8> expected;
  for (const bool with_null : {true, false}) {
    canonical_block(expected, decoded.block.size(), kind, decoded.digest, with_null);
    if (same(expected.ref(), decoded.block.ref())) return true;
  }
  return false;
}

}  // namespace

rsa_private_key::~rsa_private_key() {
  // The other-prime records go first, from the last.
  while (!other_primes.empty()) other_primes.pop_back_n(1);
}

void rsa_private_key::swap(rsa_private_key& other) noexcept {
  std::swap(modulus, other.modulus);
  std::swap(public_exponent, other.public_exponent);
  private_exponent.swap(other.private_exponent);
  prime1.swap(other.prime1);
  prime2.swap(other.prime2);
  exponent1.swap(other.exponent1);
  exponent2.swap(other.exponent2);
  coefficient.swap(other.coefficient);
  std::swap(other_primes, other.other_primes);
  std::swap(blinding_.factor, other.blinding_.factor);
  std::swap(blinding_.inverse, other.blinding_.inverse);
  std::swap(blinding_.uses, other.blinding_.uses);
}

namespace rsa {

const array_const_ref<u32> rsa_encryption_oid(kRsaEncryption);

bool generate_private_key(rsa_private_key& key, u32 bits, u32 e, const math::prime::cancel_hook& cancel) {
  const i32 total = static_cast<i32>(bits);
  const i32 p_bits = static_cast<i32>(43ull * bits / 83);
  if (total < 0 || p_bits <= total - p_bits) return false;
  integer exponent;
  exponent.assign(e);

  // p in [2^(p_bits - 1), 2^p_bits - 1].
  integer low;
  low.assign(1).shift_left(p_bits - 1);
  integer high;
  high.assign(1).shift_left(p_bits).subtract(kOne);
  integer p;
  if (!math::prime::random::draw_in_place_with_relative_prime_constraint(orv::random::fill, p, low, high, exponent,
                                                                         cancel)) {
    return false;
  }
  // q in [floor(2^(bits - 1) / p) + 1, floor(2^bits / p)], so that n = p q
  // has exactly `bits` bits.
  integer divisor;
  low.assign(1).shift_left(total - 1);
  divisor.assign(p.words());
  low.divide(divisor.words());
  low.add_word(1);
  high.assign(1).shift_left(total);
  divisor.assign(p.words());
  high.divide(divisor.words());
  integer q;
  if (!math::prime::random::draw_in_place_with_relative_prime_constraint(orv::random::fill, q, low, high, exponent,
                                                                         cancel)) {
    return false;
  }
  if (math::compare(p.words(), q.words()) < 0) p.swap(q);

  integer n;
  n.assign(p.words()).multiply(q.words());
  // qInv = q^-1 mod p by Fermat, in constant time.
  integer q_inverse;
  {
    mont::modulus p_field;
    if (!p_field.assign(p.words())) return false;
    wiped_limbs x;
    mont::from_words(x, p_field.limbs(), q.words());  // q < p
    p_field.to_montgomery(x, x);
    p_field.invert(x, x);
    p_field.from_montgomery(x, x);
    q_inverse.assign(0, 64 * p_field.limbs());
    mont::to_words(q_inverse.words(), x, p_field.limbs());
  }
  // lambda = lcm(p - 1, q - 1) = ((p - 1) / gcd(p - 1, q - 1)) (q - 1).
  integer p1;
  p1.assign(p.words()).subtract(kOne);
  integer q1;
  q1.assign(q.words()).subtract(kOne);
  integer g;
  g.assign(p1.words());
  {
    integer other;
    other.assign(q1.words());
    g.gcd(other);
  }
  integer lambda;
  lambda.assign(p1.words());
  lambda.divide(g.words());
  lambda.multiply(q1.words());
  integer d;
  d.assign(e);
  d.invert_modulo(lambda.words());
  integer dp;
  dp.assign(d.words());
  {
    integer m;
    m.assign(p1.words());
    dp.reduce(std::move(m));
  }
  integer dq;
  dq.assign(d.words());
  {
    integer m;
    m.assign(q1.words());
    dq.reduce(std::move(m));
  }

  export_minimal(key.modulus, n);
  export_minimal(key.public_exponent, exponent);
  export_minimal(key.private_exponent, d);
  export_minimal(key.prime1, p);
  export_minimal(key.prime2, q);
  export_minimal(key.exponent1, dp);
  export_minimal(key.exponent2, dq);
  export_minimal(key.coefficient, q_inverse);
  key.other_primes.clear();
  {
    rsa_private_key::blinding& state = key.blinding_state();
    orv::hidden::critical_section::scope hold(state.lock);
    state.factor = buffer<u64>();
    state.inverse = buffer<u64>();
    state.uses = 0;
  }
  return true;
}

array<u8>& encode_private_key(array<u8>& out, const rsa_private_key& key) {
  auto integer_element = [&out](array_const_ref<u8> value) {
    asn1::write_tag(asn1::tag_integer, out);
    const i32 start = asn1::begin_contents(out);
    asn1::write_integer_contents(out, value);
    asn1::finish_length(out, start);
  };
  asn1::write_tag(asn1::tag_integer, out);
  const i32 version = asn1::begin_contents(out);
  asn1::write_integer_contents(out, 0u);
  asn1::finish_length(out, version);
  integer_element(key.modulus.ref());
  integer_element(key.public_exponent.ref());
  for (const secret_bytes* component :
       {&key.private_exponent, &key.prime1, &key.prime2, &key.exponent1, &key.exponent2, &key.coefficient}) {
    const secret_bytes::reader plain(*component);
    integer_element(plain.bytes());
  }
  return out;
}

bool decode_private_key(rsa_private_key& key, asn1::input& contents) {
  rsa_private_key decoded;
  asn1::input in = contents;
  u32 version = 0;
  if (!asn1::read_integer(version, asn1::tag_integer, in, &in) ||
      !asn1::read_bytes(decoded.modulus, asn1::tag_integer, in, &in) ||
      !asn1::read_bytes(decoded.public_exponent, asn1::tag_integer, in, &in)) {
    return false;
  }
  for (secret_bytes* component : {&decoded.private_exponent, &decoded.prime1, &decoded.prime2, &decoded.exponent1,
                                  &decoded.exponent2, &decoded.coefficient}) {
    if (!asn1::read_secret_bytes(*component, asn1::tag_integer, in, &in)) return false;
  }
  if (version != 0 && !in.empty()) {
    // otherPrimeInfos: a SEQUENCE of one or more SEQUENCEs of three INTEGERs.
    asn1::input others;
    if (!asn1::read_contents(asn1::tag_sequence, in, others, &in) || others.empty()) return false;
    while (!others.empty()) {
      asn1::input info;
      if (!asn1::read_contents(asn1::tag_sequence, others, info, &others)) return false;
      rsa_other_prime& other = decoded.other_primes.emplace_back();
      if (!asn1::read_secret_bytes(other.prime, asn1::tag_integer, info, &info) ||
          !asn1::read_secret_bytes(other.exponent, asn1::tag_integer, info, &info) ||
          !asn1::read_secret_bytes(other.coefficient, asn1::tag_integer, info, &info) || !info.empty()) {
        return false;
      }
    }
  }
  if (!in.empty()) return false;
  key.swap(decoded);
  contents = in;
  return true;
}

bool import_private_key(rsa_private_key& key, const private_key_info& record) {
  if (!same(record.algorithm.algorithm.ref(), rsa_encryption_oid)) return false;
  const secret_bytes::reader plain(record.private_key);
  asn1::input contents;
  return asn1::read_contents(asn1::tag_sequence, plain.bytes(), contents, nullptr) && decode_private_key(key, contents);
}

bool import_public_key(rsa_public_key& key, const subject_public_key_info& record) {
  if (!same(record.algorithm.algorithm.ref(), rsa_encryption_oid) || record.public_key.unused_bits != 0) return false;
  asn1::input sequence;
  buffer<u8> n;
  buffer<u8> e;
  if (!asn1::read_contents(asn1::tag_sequence, record.public_key.bytes.ref(), sequence, nullptr) ||
      !asn1::read_bytes(n, asn1::tag_integer, sequence, &sequence) ||
      !asn1::read_bytes(e, asn1::tag_integer, sequence, &sequence) || !sequence.empty()) {
    return false;
  }
  key.modulus = std::move(n);
  key.public_exponent = std::move(e);
  return true;
}

subject_public_key_info& export_public_key(const rsa_public_key& key, subject_public_key_info& record) {
  record.algorithm.algorithm.assign(rsa_encryption_oid);
  const u8 null[] = {asn1::tag_null, 0};
  record.algorithm.parameters.assign(null);
  record.public_key.unused_bits = 0;
  array<u8> bytes;
  asn1::write_tag(asn1::tag_sequence, bytes);
  const i32 start = asn1::begin_contents(bytes);
  for (const buffer<u8>* value : {&key.modulus, &key.public_exponent}) {
    asn1::write_tag(asn1::tag_integer, bytes);
    const i32 element = asn1::begin_contents(bytes);
    asn1::write_integer_contents(bytes, value->ref());
    asn1::finish_length(bytes, element);
  }
  asn1::finish_length(bytes, start);
  record.public_key.bytes.assign(bytes.ref());
  return record;
}

buffer<u8>& public_operation(buffer<u8>& data, const buffer<u8>& n, const buffer<u8>& e) {
  const array_const_ref<u8> exponent = without_leading_zeros(e.ref());
  const mont::modulus* cached = exponent.size() <= 8 * mont::max_limbs ? public_modulus(n) : nullptr;
  if (cached != nullptr) {
    const mont::modulus& m = *cached;
    // An odd modulus (every RSA key): Montgomery arithmetic, public exponent.
    const i32 e_limbs = mont::limbs_for_bits(8 * exponent.size());
    wiped_limbs x;
    wiped_limbs power;
    const i32 x_limbs = mont::limbs_for_bits(8 * data.size());
    buffer<u64> value;
    value.grow(x_limbs < 1 ? 1 : x_limbs);
    mont::from_bytes(value.data(), value.size(), data.ref());
    m.reduce_to_montgomery(x, value.data(), value.size());
    wiped_limbs exponent_limbs;
    mont::from_bytes(exponent_limbs, e_limbs, exponent);
    m.power_public(power, x, exponent_limbs, e_limbs);
    m.from_montgomery(power, power);
    mont::to_bytes(data.ref(), power, m.limbs());
    return data;
  }
  integer x;
  x.assign_bytes(data.ref());
  integer modulus;
  modulus.assign_bytes(n.ref());
  integer power;
  power.assign_bytes(e.ref());
  x.power_modulo(modulus.words(), power.words());
  (void)math::to_bytes(data.ref(), x.words());
  return data;
}

bool private_operation(buffer<u8>& data, const rsa_private_key& key) {
  if (private_operation_checked(data, key)) return true;
  orv::hidden::wipe(data.data(), static_cast<std::size_t>(data.size()));
  return false;
}

buffer<u8> sign(const rsa_private_key& key, array_const_ref<u8> digest_info_prefix, array_const_ref<u8> digest) {
  const i32 k = without_leading_zeros(key.modulus.ref()).size();
  const i32 t_length = digest_info_prefix.size() + digest.size();
  buffer<u8> block;
  if (k < t_length + 11) return block;
  block.grow(k);
  block[0] = 0x00;
  block[1] = 0x01;
  const i32 padding = k - t_length - 3;
  for (i32 j = 0; j < padding; ++j) block[2 + j] = 0xFF;
  block[2 + padding] = 0x00;
  // An empty prefix (the TLS 1.0/1.1 MD5 || SHA-1 block) may have no storage.
  if (!digest_info_prefix.empty()) {
    __builtin_memcpy(block.data() + 3 + padding, digest_info_prefix.data(),
                     static_cast<std::size_t>(digest_info_prefix.size()));
  }
  __builtin_memcpy(block.data() + 3 + padding + digest_info_prefix.size(), digest.data(),
                   static_cast<std::size_t>(digest.size()));
  if (!private_operation(block, key)) return buffer<u8>();
  return block;
}

buffer<u8> sign_sha1(const rsa_private_key& key, array_const_ref<u8> data) {
  const hash::sha1::computer_optimized::result digest = hash::sha1::computer_optimized().put(data).finish();
  const digest_kind& kind = *find_digest(hash::algorithm::sha1);
  return sign(key, array_const_ref<u8>(kind.prefix, kind.prefix_size), digest.ref());
}

buffer<u8> sign_sha256(const rsa_private_key& key, array_const_ref<u8> data) {
  const hash::sha256::computer_optimized::result digest = hash::sha256::computer_optimized().put(data).finish();
  const digest_kind& kind = *find_digest(hash::algorithm::sha256);
  return sign(key, array_const_ref<u8>(kind.prefix, kind.prefix_size), digest.ref());
}

buffer<u8> sign_digest(array_const_ref<u8> digest, const rsa_private_key& key, hash::algorithm algorithm) {
  const digest_kind* kind = find_digest(algorithm);
  if (kind == nullptr) return buffer<u8>();
  return sign(key, array_const_ref<u8>(kind->prefix, kind->prefix_size), digest);
}

u32 verify(const rsa_public_key& key, array_const_ref<u32> expected_algorithm, array_const_ref<u8> signature,
           array_const_ref<array_const_ref<u8>> data) {
  decoded_signature decoded;
  const u32 code = decode_signature(decoded, key, signature);
  if (code != valid) return code;
  const digest_kind* kind = find_digest(decoded.algorithm.algorithm.ref());
  if (kind == nullptr) return unsupported;
  hash::computer computer(kind->id);
  computer.put(data);
  const array_const_ref<u8> computed = computer.finish();
  if (decoded.digest.size() != kind->size || !same(decoded.digest, computed)) return invalid;
  if (!expected_algorithm.empty() && !same(expected_algorithm, array_const_ref<u32>(kind->signature_oid, 7))) {
    return invalid;
  }
  return is_canonical(decoded, *kind) ? valid : malformed;
}

u32 verify_digest(array_const_ref<u8> signature, array_const_ref<u8> digest, const rsa_public_key& key,
                  hash::algorithm algorithm) {
  decoded_signature decoded;
  const u32 code = decode_signature(decoded, key, signature);
  if (code != valid) return code;
  if (!same(decoded.digest, digest)) return invalid;
  const digest_kind* kind = find_digest(algorithm);
  if (kind == nullptr || !same(decoded.algorithm.algorithm.ref(), array_const_ref<u32>(kind->oid, kind->oid_arcs))) {
    return unsupported;
  }
  return is_canonical(decoded, *kind) ? valid : malformed;
}

}  // namespace rsa
}  // namespace orv::public_key_cryptography
