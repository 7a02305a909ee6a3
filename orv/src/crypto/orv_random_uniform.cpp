#include "orv_random_uniform.h"

#include "orv_auto_ptr.h"
#include "orv_service_provider.h"

#include <math.h>

#include "orv_check.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"
#include "orv_word_access.h"

namespace orv::random {

namespace uniform {
namespace {

constexpr i32 discarded_values = 1024;

u32 fortuna_seed() {
  u8 bytes[4] = {};
  u32 seed = 0;
  while (seed == 0) {
    fill(array_ref<u8>(bytes, sizeof(bytes)));
    seed = orv::hidden::load_le32(bytes);
  }
  orv::hidden::wipe(bytes, sizeof(bytes));
  return seed;
}

}  // namespace

generator::generator() {
  seed(fortuna_seed());
}

generator::generator(u32 seed_value) {
  ORV_THROW_IF(seed_value == 0);
  seed(seed_value);
}

void generator::seed(u32 x) {
  // The multiply-with-carry step never reaches 0 from a non-zero x, so some
  // fill eventually holds an odd word.
  bool any_odd = false;
  while (!any_odd) {
    for (u32& word : words_) {
      x = (x & 0xFFFF) * 18000 + (x >> 16);
      word = x & 0xFFFF;
      any_odd = any_odd || (word & 1) != 0;
    }
  }
  j_ = 23;
  k_ = 54;
  for (i32 i = 0; i < discarded_values; ++i) (void)next();
}

u32 generator::next(u32 max) noexcept {
  if (max == 0xFFFFFFFF) return next();
  const u32 bucket = 0xFFFFFFFF / (max + 1);
  u32 r;
  do {
    r = next() / bucket;
  } while (r > max);
  return r;
}

string_const_ref generator::service_name() noexcept {
  return "orv::random::uniform::generator";
}

}  // namespace uniform

namespace hidden {

bool polar_pair(u32 a, u32 b, float out[2]) noexcept {
  constexpr float two_to_minus_32 = 1.0f / 4294967296.0f;
  const float va = 2.0f * (static_cast<float>(a) * two_to_minus_32) - 1.0f;
  const float vb = 2.0f * (static_cast<float>(b) * two_to_minus_32) - 1.0f;
  const float s = va * va + vb * vb;
  // s = 0 (both values at the midpoint) would give 0 * infinity.
  if (s >= 1.0f || s == 0.0f) return false;
  const float f = sqrtf(-2.0f * logf(s) / s);
  out[0] = f * va;
  out[1] = f * vb;
  return true;
}

}  // namespace hidden

namespace normal {

float generator::next(float mean, float deviation) noexcept {
  ++used_;
  if (used_ >= 2) {
    used_ = 0;
    u32 a, b;
    do {
      a = uniform::generator::next();
      b = uniform::generator::next();
    } while (!hidden::polar_pair(a, b, pair_));
  }
  return deviation * pair_[used_] + mean;
}

}  // namespace normal

array_ref<char> fill_from_alphabet(array_ref<char> output, uniform::generator& generator, string_const_ref alphabet) {
  ORV_THROW_IF(alphabet.empty());
  const u32 last = static_cast<u32>(alphabet.size() - 1);
  for (char& c : output) c = alphabet[static_cast<i32>(generator.next(last))];
  return output;
}

namespace {

// Identifier characters are cut from a per-thread buffer of generator output
// refilled 1 KiB at a time: one generator request (a kernel read, a pool
// update, a key schedule and a rekey) then serves dozens of identifiers
// instead of one. Each byte is wiped as it is taken, so the buffer never
// holds output that was already handed out.
class secure_byte_buffer {
 public:
  secure_byte_buffer() = default;
  secure_byte_buffer(const secure_byte_buffer&) = delete;
  secure_byte_buffer& operator=(const secure_byte_buffer&) = delete;
  ~secure_byte_buffer() { orv::hidden::wipe(bytes_, sizeof(bytes_)); }

  u8 take() {
    if (next_ == kSize) {
      fill(array_ref<u8>(bytes_, kSize));
      next_ = 0;
    }
    const u8 value = bytes_[next_];
    bytes_[next_++] = 0;
    return value;
  }

 private:
  static constexpr i32 kSize = 1024;
  u8 bytes_[kSize] = {};
  i32 next_ = kSize;
};

thread_local secure_byte_buffer t_secure_bytes;

}  // namespace

array_ref<char> fill_secure_from_alphabet(array_ref<char> output, string_const_ref alphabet) {
  ORV_THROW_IF(alphabet.empty() || alphabet.size() > 256);
  const u32 size = static_cast<u32>(alphabet.size());
  // Bytes at or above the largest multiple of the size are drawn again, so
  // that every character is equally likely.
  const u32 accepted = 256 - 256 % size;
  secure_byte_buffer& source = t_secure_bytes;
  for (char& c : output) {
    u32 value;
    do {
      value = source.take();
    } while (value >= accepted);
    c = alphabet[static_cast<i32>(value % size)];
  }
  return output;
}

namespace uniform {

// The shared instance: its users' count and the generator.
struct generator_handle::shared_block {
  i32 users = 1;
  generator shared;
};

void generator::acquire_shared(generator_handle& out) {
  out.release();
  auto_ptr<service_provider> services = make_auto<service_provider>();
  auto* block = static_cast<generator_handle::shared_block*>(services->find(service_name()));
  if (block != nullptr) {
    ++block->users;
  } else {
    auto_ptr<generator_handle::shared_block> made = make_auto<generator_handle::shared_block>();
    services->set(service_name(), made.get());
    block = made.release();
  }
  out.services_ = services.release();
  out.block_ = block;
}

generator& generator_handle::operator*() const noexcept {
  return block_->shared;
}

void generator_handle::release() noexcept {
  if (block_ != nullptr && --block_->users == 0) {
    try {
      services_->set(generator::service_name(), nullptr);  // removing never grows the registry
    } catch (...) {
    }
    delete block_;
  }
  block_ = nullptr;
  delete services_;
  services_ = nullptr;
}

generator_handle::~generator_handle() {
  release();
}

}  // namespace uniform
}  // namespace orv::random
