#include "orv_ecc_curves.h"

#include <utility>

#include "orv_ecc_curve_constants.h"
#include "orv_math_prime_constants.h"

namespace orv::public_key_cryptography::ecc {

namespace {

namespace c = constants;
namespace pc = math::prime::constants;

constexpr u32 k_secp112r1_oid[] = {1, 3, 132, 0, 6};
constexpr u32 k_secp112r2_oid[] = {1, 3, 132, 0, 7};
constexpr u32 k_secp128r1_oid[] = {1, 3, 132, 0, 28};
constexpr u32 k_secp128r2_oid[] = {1, 3, 132, 0, 29};
constexpr u32 k_secp160k1_oid[] = {1, 3, 132, 0, 9};
constexpr u32 k_secp160r1_oid[] = {1, 3, 132, 0, 8};
constexpr u32 k_secp160r2_oid[] = {1, 3, 132, 0, 30};
constexpr u32 k_secp192k1_oid[] = {1, 3, 132, 0, 31};
constexpr u32 k_secp192r1_oid[] = {1, 2, 840, 10045, 3, 1, 1};
constexpr u32 k_secp224k1_oid[] = {1, 3, 132, 0, 32};
constexpr u32 k_secp224r1_oid[] = {1, 3, 132, 0, 33};
constexpr u32 k_secp256k1_oid[] = {1, 3, 132, 0, 10};
constexpr u32 k_secp256r1_oid[] = {1, 2, 840, 10045, 3, 1, 7};
constexpr u32 k_secp384r1_oid[] = {1, 3, 132, 0, 34};
constexpr u32 k_secp521r1_oid[] = {1, 3, 132, 0, 35};
constexpr u32 k_brainpoolP160r1_oid[] = {1, 3, 36, 3, 3, 2, 8, 1, 1, 1};
constexpr u32 k_brainpoolP192r1_oid[] = {1, 3, 36, 3, 3, 2, 8, 1, 1, 3};
constexpr u32 k_brainpoolP224r1_oid[] = {1, 3, 36, 3, 3, 2, 8, 1, 1, 5};
constexpr u32 k_brainpoolP256r1_oid[] = {1, 3, 36, 3, 3, 2, 8, 1, 1, 7};
constexpr u32 k_brainpoolP320r1_oid[] = {1, 3, 36, 3, 3, 2, 8, 1, 1, 9};
constexpr u32 k_brainpoolP384r1_oid[] = {1, 3, 36, 3, 3, 2, 8, 1, 1, 11};
constexpr u32 k_brainpoolP512r1_oid[] = {1, 3, 36, 3, 3, 2, 8, 1, 1, 13};

const curve_description kCurves[] = {
    {"secp112r1", "SEC2::secp112r1", k_secp112r1_oid, 112, 1, pc::secp112r1_p, c::secp112r1_a, c::secp112r1_b, c::secp112r1_gx, c::secp112r1_gy, pc::secp112r1_n},
    {"secp112r2", "SEC2::secp112r2", k_secp112r2_oid, 112, 4, pc::secp112r1_p, c::secp112r2_a, c::secp112r2_b, c::secp112r2_gx, c::secp112r2_gy, pc::secp112r2_n},
    {"secp128r1", "SEC2::secp128r1", k_secp128r1_oid, 128, 1, pc::secp128r1_p, c::secp128r1_a, c::secp128r1_b, c::secp128r1_gx, c::secp128r1_gy, pc::secp128r1_n},
    {"secp128r2", "SEC2::secp128r2", k_secp128r2_oid, 128, 4, pc::secp128r1_p, c::secp128r2_a, c::secp128r2_b, c::secp128r2_gx, c::secp128r2_gy, pc::secp128r2_n},
    {"secp160k1", "SEC2::secp160k1", k_secp160k1_oid, 160, 1, pc::secp160k1_p, c::secp160k1_a, c::secp160k1_b, c::secp160k1_gx, c::secp160k1_gy, pc::secp160k1_n},
    {"secp160r1", "SEC2::secp160r1", k_secp160r1_oid, 160, 1, pc::secp160r1_p, c::secp160r1_a, c::secp160r1_b, c::secp160r1_gx, c::secp160r1_gy, pc::secp160r1_n},
    {"secp160r2", "SEC2::secp160r2", k_secp160r2_oid, 160, 1, pc::secp160k1_p, c::secp160r2_a, c::secp160r2_b, c::secp160r2_gx, c::secp160r2_gy, pc::secp160r2_n},
    {"secp192k1", "SEC2::secp192k1", k_secp192k1_oid, 192, 1, pc::secp192k1_p, c::secp192k1_a, c::secp192k1_b, c::secp192k1_gx, c::secp192k1_gy, pc::secp192k1_n},
    {"secp192r1", "SEC2::secp192r1", k_secp192r1_oid, 192, 1, pc::secp192r1_p, c::secp192r1_a, c::secp192r1_b, c::secp192r1_gx, c::secp192r1_gy, pc::secp192r1_n},
    {"secp224k1", "SEC2::secp224k1", k_secp224k1_oid, 224, 1, pc::secp224k1_p, c::secp224k1_a, c::secp224k1_b, c::secp224k1_gx, c::secp224k1_gy, pc::secp224k1_n},
    {"secp224r1", "SEC2::secp224r1", k_secp224r1_oid, 224, 1, pc::secp224r1_p, c::secp224r1_a, c::secp224r1_b, c::secp224r1_gx, c::secp224r1_gy, pc::secp224r1_n},
    {"secp256k1", "SEC2::secp256k1", k_secp256k1_oid, 256, 1, pc::secp256k1_p, c::secp256k1_a, c::secp256k1_b, c::secp256k1_gx, c::secp256k1_gy, pc::secp256k1_n},
    {"secp256r1", "SEC2::secp256r1", k_secp256r1_oid, 256, 1, pc::secp256r1_p, c::secp256r1_a, c::secp256r1_b, c::secp256r1_gx, c::secp256r1_gy, pc::secp256r1_n},
    {"secp384r1", "SEC2::secp384r1", k_secp384r1_oid, 384, 1, pc::secp384r1_p, c::secp384r1_a, c::secp384r1_b, c::secp384r1_gx, c::secp384r1_gy, pc::secp384r1_n},
    {"secp521r1", "SEC2::secp521r1", k_secp521r1_oid, 521, 1, pc::secp521r1_p, c::secp521r1_a, c::secp521r1_b, c::secp521r1_gx, c::secp521r1_gy, pc::secp521r1_n},
    {"brainpoolP160r1", "brainpoolP160r1", k_brainpoolP160r1_oid, 160, 1, pc::brainpoolP160r1_p, c::brainpoolP160r1_a, c::brainpoolP160r1_b, c::brainpoolP160r1_gx, c::brainpoolP160r1_gy, pc::brainpoolP160r1_n},
    {"brainpoolP192r1", "brainpoolP192r1", k_brainpoolP192r1_oid, 192, 1, pc::brainpoolP192r1_p, c::brainpoolP192r1_a, c::brainpoolP192r1_b, c::brainpoolP192r1_gx, c::brainpoolP192r1_gy, pc::brainpoolP192r1_n},
    {"brainpoolP224r1", "brainpoolP224r1", k_brainpoolP224r1_oid, 224, 1, pc::brainpoolP224r1_p, c::brainpoolP224r1_a, c::brainpoolP224r1_b, c::brainpoolP224r1_gx, c::brainpoolP224r1_gy, pc::brainpoolP224r1_n},
    {"brainpoolP256r1", "brainpoolP256r1", k_brainpoolP256r1_oid, 256, 1, pc::brainpoolP256r1_p, c::brainpoolP256r1_a, c::brainpoolP256r1_b, c::brainpoolP256r1_gx, c::brainpoolP256r1_gy, pc::brainpoolP256r1_n},
    {"brainpoolP320r1", "brainpoolP320r1", k_brainpoolP320r1_oid, 320, 1, pc::brainpoolP320r1_p, c::brainpoolP320r1_a, c::brainpoolP320r1_b, c::brainpoolP320r1_gx, c::brainpoolP320r1_gy, pc::brainpoolP320r1_n},
    {"brainpoolP384r1", "brainpoolP384r1", k_brainpoolP384r1_oid, 384, 1, pc::brainpoolP384r1_p, c::brainpoolP384r1_a, c::brainpoolP384r1_b, c::brainpoolP384r1_gx, c::brainpoolP384r1_gy, pc::brainpoolP384r1_n},
    {"brainpoolP512r1", "brainpoolP512r1", k_brainpoolP512r1_oid, 512, 1, pc::brainpoolP512r1_p, c::brainpoolP512r1_a, c::brainpoolP512r1_b, c::brainpoolP512r1_gx, c::brainpoolP512r1_gy, pc::brainpoolP512r1_n},
};

constexpr u32 kIdEcPublicKey[] = {1, 2, 840, 10045, 2, 1};
constexpr u32 kIdEcdh[] = {1, 3, 132, 1, 12};
constexpr u32 kIdEcRestricted[] = {1, 2, 840, 10045, 2, 2};
constexpr u32 kSecEcdh[] = {1, 3, 132, 1, 0};
constexpr u32 kPrimeField[] = {1, 2, 840, 10045, 1, 1};

bool same_arcs(array_const_ref<u32> a, array_const_ref<u32> b) noexcept {
  if (a.size() != b.size()) return false;
  for (i32 i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool same_bytes(const buffer<u8>& a, const buffer<u8>& b) noexcept {
  return a.size() == b.size() && (a.size() == 0 || __builtin_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

const array_const_ref<u32> id_ec_public_key_oid = kIdEcPublicKey;
const array_const_ref<u32> id_ecdh_oid = kIdEcdh;
const array_const_ref<u32> id_ec_restricted_oid = kIdEcRestricted;
const array_const_ref<u32> sec_ecdh_oid = kSecEcdh;
const array_const_ref<u32> prime_field_oid = kPrimeField;

const curve_description* describe(curve_id id) noexcept {
  if (id < 1 || id > last_curve) return nullptr;
  return &kCurves[id - 1];
}

bool domain_parameters::is_named() const noexcept {
  return id != explicit_curve && p.empty() && a.empty() && b.empty() && g.empty() && n.empty() && cofactor == 0;
}

bool domain_parameters::is_explicit() const noexcept {
  return id == explicit_curve && !p.empty() && !a.empty() && !b.empty() && !g.empty() && !n.empty();
}

void domain_parameters::swap(domain_parameters& other) noexcept {
  std::swap(id, other.id);
  std::swap(p, other.p);
  std::swap(a, other.a);
  std::swap(b, other.b);
  std::swap(g, other.g);
  std::swap(n, other.n);
  std::swap(cofactor, other.cofactor);
}

bool operator==(const domain_parameters& x, const domain_parameters& y) noexcept {
  return x.is_valid() && y.is_valid() && x.id == y.id && same_bytes(x.p, y.p) && same_bytes(x.a, y.a) &&
         same_bytes(x.b, y.b) && same_bytes(x.g, y.g) && same_bytes(x.n, y.n);
}

bool curve_oid(const domain_parameters& parameters, array<u32>& arcs) {
  const curve_description* curve = describe(parameters.id);
  if (curve == nullptr) return false;
  arcs.assign(curve->oid);
  return true;
}

bool curve_from_oid(curve_id& out, array_const_ref<u32> arcs) noexcept {
  for (curve_id id = 1; id <= last_curve; ++id) {
    if (same_arcs(kCurves[id - 1].oid, arcs)) {
      out = id;
      return true;
    }
  }
  return false;
}

}  // namespace orv::public_key_cryptography::ecc
