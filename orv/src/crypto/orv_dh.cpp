/*
 * Makes Diffie-Hellman key pairs in four fixed prime groups with generator 2. A request tries the
 * groups from the smallest up; the first that is large enough draws a random exponent, raises 2 to
 * it and hands over the finished pair by a swap. Exponentiation goes through Montgomery
 * arithmetic, with constants kept for each group's own prime, and falls back to generic big-number
 * code for operands that form cannot take.
 */
#include "orv_dh.h"

#include <utility>

#include "orv_constant_time.h"
#include "orv_math_integer.h"
#include "orv_math_montgomery.h"
#include "orv_math_prime_constants.h"
#include "orv_math_words.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"

namespace orv::public_key_cryptography::dh {

namespace {

namespace mont = math::montgomery;
using limb = mont::limb;

// The Montgomery constants of a group, set up on first use.
template <i32 N>
const mont::modulus& group_field() {
  struct prepared {
    mont::modulus field;
    prepared() { (void)field.assign(modp_group<N>::prime()); }
  };
  // A function-local static is initialised once even when threads arrive together, and each N has
  // its own.
  static const prepared instance;
  return instance.field;
}

// The generic road for what the Montgomery form cannot take (an even
// modulus, an exponent beyond 8192 bits); public values only.
void power_generic(array_const_ref<u32> m, array_ref<u32> x, array_const_ref<u32> e) {
  math::unbounded_unsigned_integer value;
  value.assign(x);
  value.power_modulo(m, e);
  (void)math::assign(x, value.words());
}

// Minimal big-endian bytes of a value whose size may be revealed.
buffer<u8> minimal_bytes(array_const_ref<u32> words) {
  // Rounds up to whole bytes: a 2040-bit value gives 255 bytes, a 2041-bit one 256. The length
  // therefore shows how many leading zero bytes were dropped.
  const i32 bytes = (constant_time::declassified(math::bit_length(words)) + 7) / 8;
  buffer<u8> out;
  out.grow(bytes);
  (void)math::to_bytes(out.ref(), words);
  return out;
}

}  // namespace

void key_pair::swap(key_pair& other) noexcept {
  std::swap(p, other.p);
  std::swap(g, other.g);
  std::swap(public_value, other.public_value);
  private_value.swap(other.private_value);
}

template <i32 N>
array_const_ref<u32> modp_group<N>::prime() noexcept {
  if constexpr (N == 48) {
    return math::prime::constants::modp1536;
  } else if constexpr (N == 64) {
    return math::prime::constants::modp2048;
  } else if constexpr (N == 96) {
    return math::prime::constants::modp3072;
  } else {
    return math::prime::constants::modp4096;
  }
}

template <i32 N>
typename modp_group<N>::element& modp_group<N>::power(const element& m, element& x, array_const_ref<u32> e) {
  mont::modulus local;
  const mont::modulus* field = nullptr;
  // The group's own prime uses the shared constants; another modulus has its constants computed
  // anew on every call.
  if (math::compare(m.ref(), prime()) == 0) {
    field = &group_field<N>();
  } else if (local.assign(m.ref())) {
    field = &local;
  }
  const i32 e_limbs = mont::limbs_for_bits(32 * e.size());
  if (field == nullptr || e_limbs > mont::max_limbs) {
    power_generic(m.ref(), x.ref(), e);
    return x;
  }
  const i32 n = field->limbs();
  // An element has one 32-bit word more than the prime, so x may exceed the modulus and is reduced
  // on the way into Montgomery form.
  constexpr i32 kElementLimbs = mont::limbs_for_bits(32 * (N + 1));
  limb value[kElementLimbs];
  limb exponent[mont::max_limbs];
  limb result[mont::max_limbs];
  mont::from_words(value, kElementLimbs, x.ref());
  mont::from_words(exponent, e_limbs < 1 ? 1 : e_limbs, e);
  field->reduce_to_montgomery(result, value, kElementLimbs);
  // The bit count comes from the exponent's size and not from its value, so leading zeros of a
  // private exponent do not shorten it.
  field->power(result, result, exponent, e_limbs < 1 ? 1 : e_limbs, 32 * e.size());
  field->from_montgomery(result, result);
  mont::to_words(x.ref(), result, n);
  // The exponent may be a private key and the result a shared secret, so neither should stay on
  // the stack.
  orv::hidden::wipe(value, sizeof(value));
  orv::hidden::wipe(exponent, sizeof(exponent));
  orv::hidden::wipe(result, sizeof(result));
  return x;
}

template <i32 N>
bool modp_group<N>::generate(key_pair& pair, i32 minimum_bits) {
  // Refuses before anything is written, so the caller can try the next group with the same pair.
  if (minimum_bits > bits) return false;
  element p;
  (void)math::assign(p.ref(), prime());
  element q;  // p - 1
  (void)math::assign(q.ref(), prime());
  math::subtract_word(q.ref(), 1);
  constexpr u32 kOne[] = {1};
  fixed_words<16> exponent;  // 512 bits, whatever the group's size
  element y;
  for (;;) {
    u8 random[64];
    orv::random::fill(random);
    (void)math::from_bytes(exponent.ref(), random);
    orv::hidden::wipe(random, sizeof(random));
    // power() overwrites its base with the result, so each attempt has to set y to 2 again. Words
    // run most significant first, which makes index N the lowest.
    y = element();
    y.words[N] = 2;
    power(p, y, exponent.ref());
    // Y is the public value: looking at it reveals nothing secret.
    constant_time::declassify(y.words, sizeof(y.words));
    // Accepts only 1 < Y < p - 1. An exponent of 0, for example, gives Y = 1 and leads to another
    // draw.
    if (math::compare(y.ref(), kOne) > 0 && math::compare(y.ref(), q.ref()) < 0) break;
  }
  key_pair fresh;
  // The prime is written at full width, 4 N bytes (256 for N = 64), while the public and private
  // values are cut to their minimal length.
  fresh.p.grow(4 * N);
  (void)math::to_bytes(fresh.p.ref(), prime());
  const u8 generator[] = {2};
  fresh.g.assign(generator);
  fresh.public_value = minimal_bytes(y.ref());
  buffer<u8> x = minimal_bytes(exponent.ref());
  fresh.private_value.assign(x.ref());
  orv::hidden::wipe(exponent.words, sizeof(exponent.words));
  // The caller's pair changes only here, once every field is ready; its former contents go out of
  // scope with fresh.
  pair.swap(fresh);
  return true;
}

// The member templates are defined in this source, so a further group size needs its own line here
// to link.
template struct modp_group<48>;
template struct modp_group<64>;
template struct modp_group<96>;
template struct modp_group<128>;

// The || chain stops at the first group that accepts: a minimum of 2000 bits is refused by the
// 1536-bit group and met by the 2048-bit one. If all four refuse, the pair stays as it was and the
// status is status_no_group.
u32 generate_key_pair(u32& status, key_pair& pair, i32 minimum_bits) {
  const bool generated = modp_group<48>::generate(pair, minimum_bits) || modp_group<64>::generate(pair, minimum_bits) ||
                         modp_group<96>::generate(pair, minimum_bits) || modp_group<128>::generate(pair, minimum_bits);
  status = generated ? status_done : status_no_group;
  return status;
}

}  // namespace orv::public_key_cryptography::dh
