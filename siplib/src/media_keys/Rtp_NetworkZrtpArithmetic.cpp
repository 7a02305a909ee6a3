// The Diffie-Hellman and elliptic-curve arithmetic of ZRTP's key
// agreements (RFC 6189 section 5.1.5): DH3k and DH2k in the RFC 3526 MODP
// groups, EC25/EC38/EC52 on P-256/P-384/P-521. Secrets only meet the
// constant-time code of the crypto folder: orv_dh.h's modular power,
// the elliptic-curve engine's point multiplication and its Montgomery
// fields for the field products.
#include "Rtp_NetworkZrtp.h"

#include "orv_dh.h"
#include "orv_ecc.h"
#include "orv_ecc_curves.h"
#include "orv_ecc_engine.h"
#include "orv_ecc_field.h"
#include "orv_math_prime_constants.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"

namespace Rtp::Private {

namespace {

namespace ecc = orv::public_key_cryptography::ecc;
namespace dh = orv::public_key_cryptography::dh;
using limb = ecc::hidden::limb;

template <int W>
int compareWords(const NetworkZrtp::Words<W>& a, const NetworkZrtp::Words<W>& b) noexcept {
  for (int i = 0; i < W; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// A W-word value from a description's words (right aligned).
template <int W>
void loadWords(NetworkZrtp::Words<W>& out, orv::array_const_ref<u32> words) {
  out.fill(0);
  const i32 offset = W - words.size();
  ORV_ASSERT(offset >= 0);
  for (i32 i = 0; i < words.size(); ++i) out[static_cast<std::size_t>(offset + i)] = words[i];
}

// Big-endian bytes, right aligned into W words (count <= 4 W).
void loadBytesInto(u32* out, i32 words, const u8* bytes, i32 count) noexcept {
  for (i32 i = 0; i < words; ++i) out[i] = 0;
  for (i32 i = 0; i < count; ++i) {
    const i32 fromEnd = count - 1 - i;  // byte position counted from the least significant
    out[words - 1 - fromEnd / 4] |= static_cast<u32>(bytes[i]) << (8 * (fromEnd % 4));
  }
}

// The low `count` bytes of a W-word value, big-endian.
void storeBytesFrom(u8* bytes, i32 count, const u32* in, i32 words) noexcept {
  for (i32 i = 0; i < count; ++i) {
    const i32 fromEnd = count - 1 - i;
    bytes[i] = static_cast<u8>(in[words - 1 - fromEnd / 4] >> (8 * (fromEnd % 4)));
  }
}

template <int W>
void loadBytes(NetworkZrtp::Words<W>& out, const u8* bytes, i32 count) noexcept {
  loadBytesInto(out.data(), W, bytes, count);
}

template <int W, int N>
void toLimbs(limb (&out)[N], const NetworkZrtp::Words<W>& in) noexcept {
  for (int i = 0; i < N; ++i) {
    const int low = W - 1 - 2 * i;
    const int high = low - 1;
    out[i] = (low >= 0 ? in[static_cast<std::size_t>(low)] : 0) |
             (high >= 0 ? static_cast<limb>(in[static_cast<std::size_t>(high)]) << 32 : 0);
  }
}

template <int W, int N>
void fromLimbs(NetworkZrtp::Words<W>& out, const limb (&in)[N]) noexcept {
  out.fill(0);
  for (int i = 0; i < N; ++i) {
    const int low = W - 1 - 2 * i;
    const int high = low - 1;
    if (low >= 0) out[static_cast<std::size_t>(low)] = static_cast<u32>(in[i]);
    if (high >= 0) out[static_cast<std::size_t>(high)] = static_cast<u32>(in[i] >> 32);
  }
}

// The Montgomery field of a curve's prime, set up once.
template <int N>
const ecc::hidden::field<N>& primeField(ecc::curve_id id) {
  static const ecc::hidden::field<N> field = [id] {
    ecc::hidden::field<N> f;
    NetworkZrtp::Words<2 * N> words{};
    loadWords<2 * N>(words, ecc::describe(id)->p);
    limb m[N];
    toLimbs<2 * N, N>(m, words);
    const bool ready = f.set_up(m);
    ORV_ASSERT(ready);
    (void)ready;
    return f;
  }();
  return field;
}

// out = a b mod p: (a b R^-1) R^2 R^-1.
template <int W, int N>
void fieldProduct(NetworkZrtp::Words<W>& out, const NetworkZrtp::Words<W>& a, const NetworkZrtp::Words<W>& b,
                  const ecc::hidden::field<N>& field) noexcept {
  limb x[N];
  limb y[N];
  toLimbs<W, N>(x, a);
  toLimbs<W, N>(y, b);
  field.mul(x, x, y);
  field.to_montgomery(x, x);
  fromLimbs<W, N>(out, x);
  orv::hidden::wipe(x, sizeof x);
  orv::hidden::wipe(y, sizeof y);
}

// The engines of the three curves, built once (read-only afterwards).
const ecc::hidden::engine* engineOf(u32 keyAgreement) {
  static const ecc::curve_pointer p256 = ecc::make_curve(ecc::domain_parameters(ecc::secp256r1));
  static const ecc::curve_pointer p384 = ecc::make_curve(ecc::domain_parameters(ecc::secp384r1));
  static const ecc::curve_pointer p521 = ecc::make_curve(ecc::domain_parameters(ecc::secp521r1));
  switch (keyAgreement) {
    case NetworkZrtp::EC25:
      return &p256->engine();
    case NetworkZrtp::EC38:
      return &p384->engine();
    case NetworkZrtp::EC52:
      return &p521->engine();
    default:
      return nullptr;
  }
}

template <int W>
bool onCurve(const NetworkZrtp::Curve<W>& curve, const NetworkZrtp::Words<W>& x, const NetworkZrtp::Words<W>& y) {
  // y^2 = (x^2 + a) x + b mod p.
  NetworkZrtp::Words<W> right{};
  NetworkZrtp::multiplyModP(right, x, x);
  NetworkZrtp::addModP<W>(right, curve.a, curve.p);
  NetworkZrtp::multiplyModP(right, right, x);
  NetworkZrtp::addModP<W>(right, curve.b, curve.p);
  NetworkZrtp::Words<W> left{};
  NetworkZrtp::multiplyModP(left, y, y);
  return compareWords<W>(left, right) == 0;
}

template <int W>
bool computeEcResult(orv::array<u8>& out, const NetworkZrtp::Curve<W>& curve, i32 length, u32 keyAgreement,
                     orv::array_const_ref<u8> secret, orv::array_const_ref<u8> pv) {
  if (pv.size() != 2 * length) return false;
  NetworkZrtp::Words<W> x{};
  NetworkZrtp::Words<W> y{};
  loadBytes<W>(x, pv.data(), length);
  loadBytes<W>(y, pv.data() + length, length);
  if (compareWords<W>(x, curve.p) >= 0 || compareWords<W>(y, curve.p) >= 0) return false;
  if (!onCurve<W>(curve, x, y)) return false;
  u8 rx[66];
  u8 ry[66];
  const bool finite = NetworkZrtp::multiplyPoint(
      keyAgreement, orv::array_ref<u8>(rx, length), orv::array_ref<u8>(ry, length),
      orv::array_const_ref<u8>(pv.data(), length), orv::array_const_ref<u8>(pv.data() + length, length),
      orv::array_const_ref<u8>(secret.data(), length));
  if (finite) {
    out.clear();
    out.append(rx, length);
  }
  orv::hidden::wipe(rx, sizeof rx);
  orv::hidden::wipe(ry, sizeof ry);
  return finite;
}

template <orv::i32 N>
bool computeModpResult(orv::array<u8>& out, orv::array_const_ref<u8> secret, u32 secretLength,
                       orv::array_const_ref<u8> pv) {
  using group = dh::modp_group<N>;
  if (pv.size() != 4 * N) return false;
  typename group::element m;
  const orv::array_const_ref<u32> prime = group::prime();
  for (orv::i32 i = 0; i < N; ++i) m.words[i + 1] = prime[i];
  typename group::element x;
  loadBytesInto(x.words, N + 1, pv.data(), pv.size());
  // RFC 6189 section 4.4.1.1: refuse 1 and p - 1 (and, beyond them, 0 and
  // anything not below p).
  typename group::element limit = m;
  limit.words[N] -= 1;  // p - 1 (p is odd)
  bool aboveOne = false;
  for (orv::i32 i = 0; i < N; ++i) aboveOne = aboveOne || x.words[i] != 0;
  aboveOne = aboveOne || x.words[N] > 1;
  bool belowLimit = false;
  for (orv::i32 i = 0; i <= N; ++i) {
    if (x.words[i] != limit.words[i]) {
      belowLimit = x.words[i] < limit.words[i];
      break;
    }
  }
  if (!aboveOne || !belowLimit) return false;
  // The exponent: secretLength bytes, up to 16 words.
  u32 exponent[17] = {};
  const i32 words = static_cast<i32>((secretLength + 3) / 4);
  for (u32 i = 0; i < secretLength; ++i) {
    const u32 fromEnd = secretLength - 1 - i;
    exponent[words - 1 - static_cast<i32>(fromEnd / 4)] |= static_cast<u32>(secret[static_cast<i32>(i)])
                                                           << (8 * (fromEnd % 4));
  }
  group::power(m, x, orv::array_const_ref<u32>(exponent, words));
  orv::hidden::wipe(exponent, sizeof exponent);
  out.clear();
  out.resize(4 * N);
  storeBytesFrom(out.data(), 4 * N, x.words, N + 1);
  orv::hidden::wipe(x.words, sizeof x.words);
  return true;
}

}  // namespace

void NetworkZrtp::curveP256(Curve<9>& curve) {
  const ecc::curve_description* d = ecc::describe(ecc::secp256r1);
  loadWords<9>(curve.p, d->p);
  loadWords<9>(curve.a, d->a);
  loadWords<9>(curve.b, d->b);
}

void NetworkZrtp::curveP384(Curve<13>& curve) {
  const ecc::curve_description* d = ecc::describe(ecc::secp384r1);
  loadWords<13>(curve.p, d->p);
  loadWords<13>(curve.a, d->a);
  loadWords<13>(curve.b, d->b);
}

void NetworkZrtp::curveP521(Curve<17>& curve) {
  const ecc::curve_description* d = ecc::describe(ecc::secp521r1);
  loadWords<17>(curve.p, d->p);
  loadWords<17>(curve.a, d->a);
  loadWords<17>(curve.b, d->b);
}

void NetworkZrtp::multiplyModP(Words<9>& out, const Words<9>& a, const Words<9>& b) {
  fieldProduct<9, 4>(out, a, b, primeField<4>(ecc::secp256r1));
}

void NetworkZrtp::multiplyModP(Words<13>& out, const Words<13>& a, const Words<13>& b) {
  fieldProduct<13, 6>(out, a, b, primeField<6>(ecc::secp384r1));
}

void NetworkZrtp::multiplyModP(Words<17>& out, const Words<17>& a, const Words<17>& b) {
  fieldProduct<17, 9>(out, a, b, primeField<9>(ecc::secp521r1));
}

bool NetworkZrtp::multiplyPoint(u32 keyAgreement, orv::array_ref<u8> x, orv::array_ref<u8> y,
                                orv::array_const_ref<u8> px, orv::array_const_ref<u8> py,
                                orv::array_const_ref<u8> k) {
  const ecc::hidden::engine* engine = engineOf(keyAgreement);
  if (engine == nullptr || !engine->is_on_curve(px, py)) return false;
  return engine->multiply(x, y, px, py, k);
}

void NetworkZrtp::basePoint(u32 keyAgreement, orv::array_ref<u8> x, orv::array_ref<u8> y) {
  const ecc::hidden::engine* engine = engineOf(keyAgreement);
  ORV_ASSERT(engine != nullptr);
  engine->base_point(x, y);
}

bool NetworkZrtp::computeDhResult(orv::array<u8>& out, orv::array_const_ref<u8> secretValue,
                                  orv::array_const_ref<u8> publicValue, u32 keyAgreement, u32 cipher) {
  const u32 secretLength = secretValueLength(keyAgreement, cipher);
  // An empty exponent would give pv^0 = 1 for any peer: refuse it.
  if (secretLength == 0 || secretValue.size() < static_cast<i32>(secretLength)) return false;
  switch (keyAgreement) {
    case DH3k:
      return computeModpResult<96>(out, secretValue, secretLength, publicValue);
    case DH2k:
      return computeModpResult<64>(out, secretValue, secretLength, publicValue);
    case EC25: {
      Curve<9> curve;
      curveP256(curve);
      return computeEcResult<9>(out, curve, 32, keyAgreement, secretValue, publicValue);
    }
    case EC38: {
      Curve<13> curve;
      curveP384(curve);
      return computeEcResult<13>(out, curve, 48, keyAgreement, secretValue, publicValue);
    }
    case EC52: {
      Curve<17> curve;
      curveP521(curve);
      return computeEcResult<17>(out, curve, 66, keyAgreement, secretValue, publicValue);
    }
    default:
      return false;
  }
}

void NetworkZrtp::drawBelowOrEqual(const RandomFiller& fill, Words<17>& x, const Words<17>& bound) {
  i32 bits = 0;
  for (int i = 0; i < 17 && bits == 0; ++i) {
    if (bound[static_cast<std::size_t>(i)] != 0) bits = 32 * (17 - i) - __builtin_clz(bound[static_cast<std::size_t>(i)]);
  }
  const i32 length = (bits + 7) / 8;
  // k = floor((2^(8L) - 1) / (B + 1)).
  Words<17> k{};
  for (i32 i = 0; i < length; ++i) k[static_cast<std::size_t>(16 - i / 4)] |= 0xFFu << (8 * (i % 4));
  Words<17> divisor = bound;
  const Words<17> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  add<17>(divisor, one);
  divide<17>(k, divisor);
  u8 random[68];
  do {
    fill(orv::array_ref<u8>(random, length));
    loadBytes<17>(x, random, length);
    divide<17>(x, k);
  } while (compareWords<17>(x, bound) > 0);
  orv::hidden::wipe(random, sizeof random);
}

namespace {
// a * b truncated to 9 words (the callers' products fit).
NetworkZrtp::Words<9> productTruncated(const NetworkZrtp::Words<9>& a, const NetworkZrtp::Words<9>& b) {
  NetworkZrtp::Words<9> out{};
  for (int i = 8; i >= 0; --i) {
    u64 carry = 0;
    for (int j = 8; j >= 0; --j) {
      const int at = i + j - 8;
      if (at < 0) break;
      carry += static_cast<u64>(a[static_cast<std::size_t>(i)]) * b[static_cast<std::size_t>(j)] +
               out[static_cast<std::size_t>(at)];
      out[static_cast<std::size_t>(at)] = static_cast<u32>(carry);
      carry >>= 32;
    }
  }
  return out;
}

bool isZero(const NetworkZrtp::Words<9>& a) noexcept {
  for (const u32 w : a) {
    if (w != 0) return false;
  }
  return true;
}
}  // namespace

void NetworkZrtp::inverseModP(Words<9>& a, const Words<9>& m) {
  // Remainders r and unsigned cofactors c of a; the signed cofactor of step
  // s is (-1)^(s+1) c_s.
  Words<9> r0 = m;
  Words<9> r1 = a;
  Words<9> c0{};
  Words<9> c1 = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  u32 steps = 0;
  while (!isZero(r1)) {
    Words<9> q = r0;
    divide<9>(q, r1);
    Words<9> r2 = r0;
    subtract<9>(r2, productTruncated(q, r1));
    Words<9> c2 = c0;
    add<9>(c2, productTruncated(q, c1));
    r0 = r1;
    r1 = r2;
    c0 = c1;
    c1 = c2;
    ++steps;
  }
  const Words<9> one = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (compareWords<9>(r0, one) != 0) {
    a.fill(0);
    return;
  }
  if (steps % 2 == 1) {
    a = c0;
  } else {
    a = m;
    subtract<9>(a, c0);
  }
}

void NetworkZrtp::pointAtInfinity(Words<17>& x, Words<17>& y, Words<17>& z) noexcept {
  x.fill(0);
  y.fill(0);
  y[16] = 1;
  z.fill(0);
}

void NetworkZrtp::generateKeyPair(orv::array<u8>& secretValue, orv::array<u8>& publicValue, u32 keyAgreement,
                                  u32 cipher) {
  generateKeyPair(secretValue, publicValue, keyAgreement, cipher,
                  [](orv::array_ref<u8> bytes) { orv::random::fill(bytes); });
}

void NetworkZrtp::generateKeyPair(orv::array<u8>& secretValue, orv::array<u8>& publicValue, u32 keyAgreement,
                                  u32 cipher, const RandomFiller& fill) {
  const u32 length = secretValueLength(keyAgreement, cipher);
  ORV_ASSERT(length != 0);
  orv::hidden::wipe(secretValue.data(), static_cast<std::size_t>(secretValue.size()));
  secretValue.clear();
  secretValue.resize(static_cast<i32>(length));
  publicValue.clear();
  if (keyAgreement == DH3k || keyAgreement == DH2k) {
    // g^x mod p with g = 2, as a peer value through the same checked path.
    fill(secretValue.ref());
    u8 generator[384] = {};
    const u32 width = publicValueLength(keyAgreement);
    generator[width - 1] = 2;
    const bool done = computeDhResult(publicValue, secretValue.ref(), orv::array_const_ref<u8>(generator, static_cast<i32>(width)),
                                      keyAgreement, cipher);
    ORV_ASSERT(done);
    (void)done;
    return;
  }
  // A scalar in [1, n - 1]: uniform in [0, n - 2], plus one.
  const ecc::curve_id id = keyAgreement == EC25 ? ecc::secp256r1 : keyAgreement == EC38 ? ecc::secp384r1 : ecc::secp521r1;
  Words<17> bound{};
  loadWords<17>(bound, ecc::describe(id)->n);
  const Words<17> two = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  subtract<17>(bound, two);
  Words<17> k{};
  drawBelowOrEqual(fill, k, bound);
  const Words<17> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  add<17>(k, one);
  storeBytesFrom(secretValue.data(), static_cast<i32>(length), k.data(), 17);
  orv::hidden::wipe(k.data(), sizeof(u32) * 17);
  const i32 coordinate = static_cast<i32>(length);
  publicValue.resize(2 * coordinate);
  u8 gx[66];
  u8 gy[66];
  basePoint(keyAgreement, orv::array_ref<u8>(gx, coordinate), orv::array_ref<u8>(gy, coordinate));
  const bool finite = multiplyPoint(keyAgreement, orv::array_ref<u8>(publicValue.data(), coordinate),
                                    orv::array_ref<u8>(publicValue.data() + coordinate, coordinate),
                                    orv::array_const_ref<u8>(gx, coordinate), orv::array_const_ref<u8>(gy, coordinate),
                                    secretValue.ref());
  ORV_ASSERT(finite);
  (void)finite;
}

}  // namespace Rtp::Private
