// orv_random_uniform.h: fast uniform and normal pseudo-random numbers, and
// random text over an alphabet.
//
// NOT FOR SECURITY. `orv::random::uniform::generator` is an additive lagged
// Fibonacci generator, x(n) = x(n - 55) + x(n - 24) mod 2^32: one addition
// per value, no lock, no cipher, and its state follows from 55 consecutive
// outputs. Anything an attacker could exploit by guessing or predicting
// (keys, nonces, DNS ids and ports, SIP branches, tags and Call-IDs, STUN
// transaction ids, MIME boundaries, ICE and ZRTP credentials) comes from
// `orv::random::fill` (orv_random_fortuna.h) or fill_secure_from_alphabet()
// below. The generators serve statistics and simulation: audio noise, jitter,
// back-off spreading, test data.
//
// Seeding: a 32-bit seed x != 0 (drawn from the Fortuna generator, or given)
// fills the 55 state words by x = (x & 0xFFFF) * 18000 + (x >> 16), each word
// taking the low 16 bits of x, repeated until some word is odd (the additive
// generator needs one odd word for its full period); then 1024 values are
// discarded.
// `orv::random::normal::generator` draws normally distributed values with
// Marsaglia's polar method on the same core.
// Owns: its state (no heap).
// Thread: thread-compatible: one generator per thread at a time. Seeding
//   from Fortuna takes the process-wide Fortuna lock.
// Errors: seeding from Fortuna throws as orv::random::fill does; a seed of 0,
//   an empty alphabet or an alphabet above 256 characters for the secure form
//   throw `orv::general_exception`.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv {
class service_provider;
}  // namespace orv

namespace orv::random {

namespace uniform {

class generator_handle;

// See the header comment: statistics only, never secrets or identifiers that
// must not be guessed.
class generator {
 public:
  // Seeds from the process-wide Fortuna generator.
  generator();
  // A reproducible sequence; the seed must not be 0.
  explicit generator(u32 seed);

  // The next value of the sequence.
  u32 next() noexcept {
    const u32 value = words_[k_] += words_[j_];
    j_ = j_ == 0 ? state_words - 1 : j_ - 1;
    k_ = k_ == 0 ? state_words - 1 : k_ - 1;
    return value;
  }
  // A value in [0, max], unbiased: the raw value divided by the bucket size
  // 0xFFFFFFFF / (max + 1), drawn again while the quotient exceeds max.
  u32 next(u32 max) noexcept;

  // The name the shared instance is registered under in the service
  // registry: "orv::random::uniform::generator".
  static string_const_ref service_name() noexcept;

  // Shares the thread's generator through the service registry, creating and
  // registering a freshly seeded one for the first handle; the last handle
  // unregisters and frees it.
  static void acquire_shared(generator_handle& out);

  static constexpr i32 state_words = 55;

 protected:
  void seed(u32 x);

  u32 words_[state_words];
  i32 j_ = 23;
  i32 k_ = 54;
};

// A reference on the thread's shared uniform generator; see acquire_shared().
// Destroyed on the thread that acquired it; never throws on release.
class generator_handle : noncopyable {
 public:
  generator_handle() noexcept = default;
  ~generator_handle();

  bool empty() const noexcept { return block_ == nullptr; }
  generator& operator*() const noexcept;
  generator* operator->() const noexcept { return &**this; }

 private:
  friend class generator;
  struct shared_block;

  void release() noexcept;

  service_provider* services_ = nullptr;
  shared_block* block_ = nullptr;
};

}  // namespace uniform

namespace normal {

class generator : private uniform::generator {
 public:
  generator() = default;
  explicit generator(u32 seed) : uniform::generator(seed) {}

  // deviation * (a standard normal value) + mean. Values come in pairs; the
  // second of a pair is kept for the next call.
  float next(float mean, float deviation) noexcept;

 private:
  float pair_[2] = {0.0f, 0.0f};
  i32 used_ = 1;  // values of the pair handed out; 1 makes the first call draw a pair
};

}  // namespace normal

// The 62 letters and digits of random identifier text.
inline constexpr char alphanumeric[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Fills the output with alphabet[generator.next(alphabet size - 1)] per
// character and returns it. Not for identifiers that must not be guessed.
array_ref<char> fill_from_alphabet(array_ref<char> output, uniform::generator& generator, string_const_ref alphabet);

// The same with cryptographic randomness (orv::random::fill), uniform over
// alphabets of 1 to 256 characters: for identifiers on the wire. The bytes
// come through a per-thread buffer filled 1 KiB at a time by one generator
// request; each byte is wiped from it as it is used.
array_ref<char> fill_secure_from_alphabet(array_ref<char> output, string_const_ref alphabet);

namespace hidden {

// One step of the polar method: maps two raw values to v = 2 x / 2^32 - 1
// and, when 0 < s = va^2 + vb^2 < 1, stores the two normal values and returns
// true; otherwise the caller draws again.
bool polar_pair(u32 a, u32 b, float out[2]) noexcept;

}  // namespace hidden
}  // namespace orv::random
