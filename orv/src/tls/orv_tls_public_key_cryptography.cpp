#include "orv_tls_public_key_cryptography.h"

#include "orv_constant_time.h"
#include "orv_dh.h"
#include "orv_ecc.h"
#include "orv_hash_computer.h"
#include "orv_math_integer.h"
#include "orv_math_montgomery.h"
#include "orv_math_prime.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"
#include "orv_tls_hello.h"
#include "orv_tls_prf.h"

namespace orv::protocol::tls {

namespace pkc = public_key_cryptography;
using pair = signature_and_hash_algorithm;

namespace {

constexpr i32 premaster_bytes = 48;
// 00 02, at least eight padding bytes, 00, the premaster.
constexpr i32 min_rsa_block = premaster_bytes + 11;
constexpr i32 md5_sha1_bytes = 36;

array_const_ref<u8> strip_leading_zeros(array_const_ref<u8> bytes) noexcept {
  i32 first = 0;
  while (first < bytes.size() && bytes[first] == 0) ++first;
  return bytes.sub(first);
}

// Big-endian magnitudes, leading zeros ignored: -1, 0, 1.
i32 compare_magnitudes(array_const_ref<u8> a, array_const_ref<u8> b) noexcept {
  a = strip_leading_zeros(a);
  b = strip_leading_zeros(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (i32 i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// 1 < value < p - 1 for an odd p (so p - 1 differs from p in its last byte).
bool strictly_inside(array_const_ref<u8> value, array_const_ref<u8> p) {
  const array_const_ref<u8> odd = strip_leading_zeros(p);
  if (odd.empty() || (odd[odd.size() - 1] & 1) == 0) return false;
  buffer<u8> p_minus_one(odd);
  p_minus_one[p_minus_one.size() - 1] = static_cast<u8>(p_minus_one[p_minus_one.size() - 1] - 1);
  const u8 one = 1;
  return compare_magnitudes(value, array_const_ref<u8>(&one, 1)) > 0 && compare_magnitudes(value, p_minus_one) < 0;
}

// base^exponent mod p (p odd) in the byte length of p, in fixed-width
// Montgomery arithmetic (constant time in the exponent). `base` must lie
// below p. False when p cannot serve as a modulus.
bool modular_power(array_const_ref<u8> p, array_const_ref<u8> base, array_const_ref<u8> exponent,
                   buffer<u8>& out) {
  namespace mg = math::montgomery;
  p = strip_leading_zeros(p);
  mg::modulus m;
  const i32 exponent_bits = exponent.size() * 8;
  const i32 exponent_limbs = mg::limbs_for_bits(exponent_bits);
  if (exponent_limbs > mg::max_limbs || exponent_limbs == 0 || !m.assign_bytes(p)) return false;
  const i32 n = m.limbs();
  mg::limb b[mg::max_limbs] = {};
  mg::limb e[mg::max_limbs] = {};
  mg::limb r[mg::max_limbs] = {};
  mg::from_bytes(b, n, base);
  m.to_montgomery(b, b);
  mg::from_bytes(e, exponent_limbs, exponent);
  m.power(r, b, e, exponent_limbs, exponent_bits);
  m.from_montgomery(r, r);
  buffer<u8> result;
  result.grow(p.size());
  mg::to_bytes(result.ref(), r, n);
  out = std::move(result);
  orv::hidden::wipe(b, sizeof b);
  orv::hidden::wipe(e, sizeof e);
  orv::hidden::wipe(r, sizeof r);
  return true;
}

// All ones when the byte is 0, else 0.
u32 zero_byte_mask(u8 value) noexcept { return constant_time::mask_if_zero(value); }

hash::algorithm hash_of(u8 hash) noexcept {
  return hash >= pair::md5 && hash <= pair::sha512 ? hash_algorithm_of(hash) : hash::algorithm::unspecified;
}

// A digest of everything `feed` puts into the computer.
template <class Feed>
buffer<u8> digest_of(hash::algorithm algorithm, const Feed& feed) {
  hash::computer computer(algorithm);
  feed(computer);
  return buffer<u8>(computer.finish());
}

// MD5 || SHA-1 of everything `feed` puts in (36 bytes).
template <class Feed>
buffer<u8> md5_sha1_of(const Feed& feed) {
  buffer<u8> md5 = digest_of(hash::algorithm::md5, feed);
  buffer<u8> sha1 = digest_of(hash::algorithm::sha1, feed);
  array<u8> joined;
  joined.append(md5.ref());
  joined.append(sha1.ref());
  return buffer<u8>(joined.ref());
}

pkc::ecc::curve_pointer curve_of(const pkc::ecc::domain_parameters& parameters) {
  return pkc::ecc::make_curve(parameters);
}

template <class Feed>
void sign_fed(const private_certificate& key, signature& out, protocol_version version,
              array_const_ref<pair> peer, const Feed& feed) {
  out.version = version;
  out.bytes.clear();
  buffer<u8> signed_bytes;
  if (version < tls_1_2) {
    if (key.is_rsa()) {
      out.algorithm = pair{};
      signed_bytes = key.sign_digest(digest_of(hash::algorithm::md5, feed), digest_of(hash::algorithm::sha1, feed));
    } else if (key.is_ecdsa()) {
      out.algorithm = pair{pair::sha1, pair::ecdsa};
      signed_bytes = key.sign_digest(signature_and_hash{pair::sha1, pair::ecdsa}, digest_of(hash::algorithm::sha1, feed));
    }
  } else {
    array<pair> local;
    for (const signature_and_hash made : key.signature_and_hash_algorithms()) {
      local.push_back(pair{made.hash, made.signature});
    }
    const i32 chosen = choose_signature_and_hash(local.ref(), peer);
    if (chosen == local.size()) {
      out.algorithm = pair{};
      return;
    }
    out.algorithm = local[chosen];
    signed_bytes = key.sign_digest(signature_and_hash{out.algorithm.hash, out.algorithm.signature},
                                   digest_of(hash_of(out.algorithm.hash), feed));
  }
  out.bytes.append(signed_bytes.ref());
}

template <class Feed>
bool verify_fed(const peer_public_key& key, const signature& received, const Feed& feed) {
  if (received.version < tls_1_2) {
    if (key.type == peer_public_key::kind::rsa) {
      return verify_rsa_md5_sha1(key.rsa, received.bytes.ref(), md5_sha1_of(feed));
    }
    if (key.type == peer_public_key::kind::ec) {
      return verify_digest(key, pair{pair::sha1, pair::ecdsa}, received.bytes.ref(),
                           digest_of(hash::algorithm::sha1, feed));
    }
    return false;
  }
  bool known = false;
  for (const pair& entry : supported_signature_algorithms()) known = known || entry == received.algorithm;
  if (!known) return false;
  return verify_digest(key, received.algorithm, received.bytes.ref(),
                       digest_of(hash_of(received.algorithm.hash), feed));
}

}  // namespace

// ---------------------------------------------------------------------------
// Key holders

bool assign_from_public_key_info(peer_public_key& key, const pkc::subject_public_key_info& info) {
  pkc::rsa_public_key rsa;
  if (pkc::rsa::import_public_key(rsa, info)) {
    key.type = peer_public_key::kind::rsa;
    key.rsa = std::move(rsa);
    key.ec = pkc::ecc::public_key();
    return true;
  }
  pkc::ecc::public_key ec;
  if (pkc::ecc::load_public_key_info(ec, info)) {
    key.type = peer_public_key::kind::ec;
    key.ec = std::move(ec);
    key.rsa = pkc::rsa_public_key();
    return true;
  }
  return false;
}

bool assign_from_certificate(peer_public_key& key, const pkc::x509::certificate& certificate) {
  return assign_from_public_key_info(key, certificate.tbs_certificate.subject_public_key_info);
}

bool assign_from_certificate(peer_public_key& key, array_const_ref<u8> certificate_der) {
  pkc::x509::certificate parsed;
  return parsed.parse_element(certificate_der) && assign_from_certificate(key, parsed);
}

// ---------------------------------------------------------------------------
// Master secret and key exchange

void compute_master_secret(security_parameters& parameters, array_const_ref<u8> premaster) {
  static constexpr u8 label[] = {'m', 'a', 's', 't', 'e', 'r', ' ', 's', 'e', 'c', 'r', 'e', 't'};
  const random_seed seed = parameters.client_server_randoms();
  prf::prf_holder stream(parameters.suite.prf, premaster, label, seed.ref());
  stream.generate(array_ref<u8>(parameters.master_secret, 48));
}

alert client_rsa_key_exchange(client::mode kind, protocol_version offered, security_parameters& parameters,
                              array<u8>& out, const pkc::rsa_public_key& server_key) {
  const i32 k = strip_leading_zeros(server_key.modulus.ref()).size();
  if (k < min_rsa_block) return key_exchange_failure;
  buffer<u8> block;
  block.grow(k);
  block[0] = 0x00;
  block[1] = 0x02;
  const i32 padding = k - 3 - premaster_bytes;
  random::fill(block.ref().sub(2, padding));
  for (i32 i = 2; i < 2 + padding; ++i) {
    if (block[i] == 0) block[i] = 1;
  }
  block[k - premaster_bytes - 1] = 0x00;
  const array_ref<u8> premaster = block.ref().sub(k - premaster_bytes);
  hello::write_version(offered, kind, premaster);
  random::fill(premaster.sub(2));
  compute_master_secret(parameters, premaster);
  pkc::rsa::public_operation(block, server_key.modulus, server_key.public_exponent);
  out.clear();
  out.append(block.ref());
  return alert{};
}

alert client_dhe_key_exchange(security_parameters& parameters, array<u8>& out,
                              const handshake_codec::server_dh_params& server, i32 iterations) {
  const array_const_ref<u8> p = strip_leading_zeros(server.dh_p.ref());
  if (p.empty()) return key_exchange_failure;
  math::unbounded_unsigned_integer p_value;
  p_value.assign_bytes(p);
  if (iterations >= 1 && !math::prime::is_well_known(p_value.words())) {
    const optional<bool> prime = math::prime::is_probable_prime(p_value, iterations, {});
    if (!prime.has_value() || !*prime) return key_exchange_failure;
  }
  // A generator of 0, 1 or p - 1 has no public value inside (1, p - 1): the
  // draw below would never end.
  if (!strictly_inside(server.dh_Ys.ref(), p) || !strictly_inside(server.dh_g.ref(), p)) {
    return key_exchange_failure;
  }
  u8 x[64];
  buffer<u8> client_public;
  do {
    random::fill(x);
    if (!modular_power(p, server.dh_g.ref(), x, client_public)) return key_exchange_failure;
  } while (!strictly_inside(client_public.ref(), p));
  buffer<u8> shared;
  const bool computed = modular_power(p, server.dh_Ys.ref(), x, shared);
  orv::hidden::wipe(x, sizeof x);
  if (!computed) return key_exchange_failure;
  compute_master_secret(parameters, strip_leading_zeros(shared.ref()));
  out.clear();
  out.append(strip_leading_zeros(client_public.ref()));
  return alert{};
}

alert client_ecdhe_key_exchange(security_parameters& parameters, array<u8>& out,
                                const handshake_codec::server_ecdh_params& server) {
  if (server.parameters.curve_type != handshake_codec::ec_parameters::named_curve_type) return key_exchange_failure;
  const curve_id id = curve_id_from_named_curve(server.parameters.named_curve);
  if (id == 0) return key_exchange_failure;
  const pkc::ecc::curve_pointer curve = curve_of(pkc::ecc::domain_parameters(id));
  orv::hidden::secret_bytes scalar;
  buffer<u8> point;
  orv::hidden::secret_bytes shared;
  if (pkc::ecc::generate_key_pair(scalar, point, curve) != pkc::ecc::codes::done ||
      pkc::ecc::compute_shared_secret(shared, scalar, server.public_point.ref(), curve) != pkc::ecc::codes::done) {
    return key_exchange_failure;
  }
  {
    const orv::hidden::secret_bytes::reader premaster(shared);
    compute_master_secret(parameters, premaster.bytes());
  }
  out.clear();
  out.append(point.ref());
  return alert{};
}

namespace {

// The server's answer to a key-exchange value it cannot use: a master
// secret from random bytes, so only the Finished check fails later.
void use_random_premaster(security_parameters& parameters) {
  u8 substitute[premaster_bytes];
  random::fill(substitute);
  compute_master_secret(parameters, substitute);
  orv::hidden::wipe(substitute, sizeof substitute);
}

}  // namespace

alert server_rsa_key_exchange(client::mode kind, protocol_version offered, security_parameters& parameters,
                              array_const_ref<u8> encrypted_premaster, const pkc::rsa_private_key& key) {
  // RFC 5246 section 7.4.7.1: the substitute is drawn before anything is
  // decrypted, and which of the two is used is chosen without a branch.
  u8 premaster[premaster_bytes];
  random::fill(premaster);
  const i32 n = encrypted_premaster.size();
  const i32 k = strip_leading_zeros(key.modulus.ref()).size();
  // The length is public: a block of another length than the modulus is
  // not a PKCS #1 ciphertext at all.
  if (n == k && n >= min_rsa_block) {
    buffer<u8> block(encrypted_premaster);
    u32 good = pkc::rsa::private_operation(block, key) ? ~0u : 0u;
    good &= zero_byte_mask(block[0]);
    good &= zero_byte_mask(static_cast<u8>(block[1] ^ 0x02));
    for (i32 i = 2; i < n - premaster_bytes - 1; ++i) good &= ~zero_byte_mask(block[i]);
    good &= zero_byte_mask(block[n - premaster_bytes - 1]);
    u8 version[2];
    hello::write_version(offered, kind, array_ref<u8>(version, 2));
    good &= zero_byte_mask(static_cast<u8>(block[n - premaster_bytes] ^ version[0]));
    good &= zero_byte_mask(static_cast<u8>(block[n - premaster_bytes + 1] ^ version[1]));
    const u8 select = static_cast<u8>(constant_time::value_barrier(good));
    for (i32 i = 0; i < premaster_bytes; ++i) {
      premaster[i] = static_cast<u8>((block[n - premaster_bytes + i] & select) | (premaster[i] & ~select));
    }
    orv::hidden::wipe(block.data(), static_cast<std::size_t>(block.size()));
  }
  compute_master_secret(parameters, premaster);
  orv::hidden::wipe(premaster, sizeof premaster);
  return alert{};
}

alert server_dhe_key_exchange(security_parameters& parameters, array_const_ref<u8> client_public,
                              const pkc::dh::key_pair& key) {
  const array_const_ref<u8> p = strip_leading_zeros(key.p.ref());
  buffer<u8> public_value(client_public);
  while (!strictly_inside(public_value.ref(), p)) {
    // A Yc out of range is replaced by g^r: the Finished check fails later.
    u8 r[32];
    random::fill(r);
    const bool computed = modular_power(p, key.g.ref(), r, public_value);
    orv::hidden::wipe(r, sizeof r);
    if (!computed) break;
  }
  buffer<u8> shared;
  bool computed = false;
  {
    const orv::hidden::secret_bytes::reader exponent(key.private_value);
    computed = modular_power(p, public_value.ref(), exponent.bytes(), shared);
  }
  if (computed) {
    compute_master_secret(parameters, strip_leading_zeros(shared.ref()));
  } else {
    use_random_premaster(parameters);
  }
  return alert{};
}

alert server_ecdhe_key_exchange(security_parameters& parameters, array_const_ref<u8> client_point,
                                const pkc::ecc::private_key& ephemeral) {
  const pkc::ecc::curve_pointer curve = curve_of(ephemeral.parameters);
  orv::hidden::secret_bytes shared;
  if (pkc::ecc::compute_shared_secret(shared, ephemeral.d, client_point, curve) == pkc::ecc::codes::done) {
    const orv::hidden::secret_bytes::reader premaster(shared);
    compute_master_secret(parameters, premaster.bytes());
  } else {
    use_random_premaster(parameters);
  }
  return alert{};
}

// ---------------------------------------------------------------------------
// Handshake signatures

i32 choose_signature_and_hash(array_const_ref<pair> local, array_const_ref<pair> peer) noexcept {
  return choose_common_item(local, peer);
}

void sign_handshake_messages(const private_certificate& key, signature& out, protocol_version version,
                             array_const_ref<pair> peer, const handshake::transcript& messages) {
  sign_fed(key, out, version, peer, [&](hash::computer& computer) { messages.feed(computer); });
}

void sign_data(const private_certificate& key, signature& out, protocol_version version, array_const_ref<pair> peer,
               array_const_ref<u8> data) {
  sign_fed(key, out, version, peer, [&](hash::computer& computer) { computer.put(data); });
}

bool verify_handshake_messages(const peer_public_key& key, const signature& received,
                               const handshake::transcript& messages) {
  return verify_fed(key, received, [&](hash::computer& computer) { messages.feed(computer); });
}

bool verify_data(const peer_public_key& key, const signature& received, array_const_ref<u8> data) {
  return verify_fed(key, received, [&](hash::computer& computer) { computer.put(data); });
}

bool verify_rsa_md5_sha1(const pkc::rsa_public_key& key, array_const_ref<u8> signature_bytes,
                         array_const_ref<u8> digest36) {
  const i32 s = signature_bytes.size();
  if (s < md5_sha1_bytes + 11 || digest36.size() != md5_sha1_bytes ||
      compare_magnitudes(signature_bytes, key.modulus.ref()) >= 0) {
    return false;
  }
  buffer<u8> block(signature_bytes);
  pkc::rsa::public_operation(block, key.modulus, key.public_exponent);
  bool good = block[0] == 0x00 && block[1] == 0x01 && block[s - md5_sha1_bytes - 1] == 0x00;
  for (i32 i = 2; i < s - md5_sha1_bytes - 1; ++i) good = good && block[i] == 0xFF;
  for (i32 i = 0; i < md5_sha1_bytes; ++i) good = good && block[s - md5_sha1_bytes + i] == digest36[i];
  orv::hidden::wipe(block.data(), static_cast<std::size_t>(block.size()));
  return good;
}

bool verify_digest(const peer_public_key& key, pair chosen, array_const_ref<u8> signature_bytes,
                   array_const_ref<u8> digest) {
  const hash::algorithm algorithm = hash_of(chosen.hash);
  if (algorithm == hash::algorithm::unspecified) return false;
  if (chosen.signature == pair::rsa) {
    return key.type == peer_public_key::kind::rsa &&
           pkc::rsa::verify_digest(signature_bytes, digest, key.rsa, algorithm) == pkc::rsa::valid;
  }
  if (chosen.signature != pair::ecdsa || key.type != peer_public_key::kind::ec) return false;
  pkc::ecc::signature value;
  if (!pkc::ecc::decode_signature_der(value, signature_bytes)) return false;
  const pkc::ecc::curve_pointer curve = curve_of(key.ec.parameters);
  return pkc::ecc::verify(value, digest, key.ec.point.ref(), curve) == pkc::ecc::codes::valid;
}

}  // namespace orv::protocol::tls
