#include "orv_random_fortuna.h"

#include "orv_aes.h"
#include "orv_bytes.h"
#include "orv_check.h"
#include "orv_memory.h"
#include "orv_random_platform.h"
#include "orv_time.h"

namespace orv::random {
namespace {

// Minimum time between two reseeds, and the pool-0 volume that allows one.
constexpr i64 reseed_interval_ms = 100;
constexpr u32 reseed_pool0_bytes = 64;
// Blocks encrypted per bulk AES call.
constexpr i32 batch_blocks = 64;

// Adds one to the 128-bit little-endian counter.
void increment_counter(u8* counter) noexcept {
  const u64 low = bytes::get_uint64_le(array_const_ref<u8>(counter, 16), 0, 8) + 1;
  const u64 high = bytes::get_uint64_le(array_const_ref<u8>(counter, 16), 8, 8) + (low == 0 ? 1 : 0);
  bytes::put_uint64_le(array_ref<u8>(counter, 16), 0, low, 8);
  bytes::put_uint64_le(array_ref<u8>(counter, 16), 8, high, 8);
}

bool is_zero(const u8* bytes, i32 size) noexcept {
  u8 any = 0;
  for (i32 i = 0; i < size; ++i) any |= bytes[i];
  return any == 0;
}

i64 elapsed_ms(i64 ticks) noexcept {
  const i64 frequency = time::hidden::performance_frequency();
  return (ticks / frequency) * 1000 + ((ticks % frequency) * 1000) / frequency;
}

}  // namespace

fortuna::fortuna() noexcept : last_reseed_time_(time::hidden::performance_counter()) {}

fortuna::~fortuna() {
  orv::hidden::wipe_object(this);
}

void fortuna::add_random_event(u32 source, u32 pool, array_const_ref<u8> data) noexcept {
  if (source > 255 || pool >= static_cast<u32>(pool_count) || data.size() < 1 || data.size() > max_event_bytes) return;
  pools_[pool].put(static_cast<u8>(source));
  pools_[pool].put(static_cast<u8>(data.size()));
  pools_[pool].put(data);
  if (pool == 0) pool0_bytes_ += static_cast<u32>(data.size()) + 2;
}

bool fortuna::is_seeded() const noexcept {
  return reseed_count_ != 0 || pool0_bytes_ >= reseed_pool0_bytes || !is_zero(counter_, sizeof(counter_));
}

void fortuna::random_data(array_ref<u8> bytes) {
  if (pool0_bytes_ >= reseed_pool0_bytes) {
    current_time_ = time::hidden::performance_counter();
    if (reseed_count_ == 0 || elapsed_ms(current_time_ - last_reseed_time_) > reseed_interval_ms) reseed();
  }
  u8* out = bytes.data();
  i32 left = bytes.size();
  // Even an empty request leaves the key as it was: only output moves it on.
  while (left > 0) {
    const i32 chunk = left < chunk_bytes ? left : chunk_bytes;
    generate(out, chunk);
    generate(key_, sizeof(key_));
    out += chunk;
    left -= chunk;
  }
}

void fortuna::reseed() {
  ++reseed_count_;
  pool0_bytes_ = 0;
  hash::sha256::computer_optimized next_key;
  next_key.put(array_const_ref<u8>(key_, sizeof(key_)));
  for (i32 i = 0; i < pool_count && reseed_count_ % (1u << i) == 0; ++i) {
    const hash::sha256::computer_optimized::result digest = pools_[i].finish();
    next_key.put(digest.ref());
  }
  const hash::sha256::computer_optimized::result key = next_key.finish();
  __builtin_memcpy(key_, key.data(), sizeof(key_));
  increment_counter(counter_);
  last_reseed_time_ = current_time_;
}

void fortuna::generate(u8* out, i32 size) {
  if (is_zero(counter_, sizeof(counter_))) {
    throw_general_exception("Attempt to use unseeded Fortuna PRNG generator", ORV_HERE);
  }
  aes_optimized2 cipher{};
  cipher.set_encryption_key(array_const_ref<u8>(key_, sizeof(key_)));
  // Whole blocks: counter values written in place, then encrypted in bulk.
  const i32 whole = size / 16;
  for (i32 done = 0; done < whole;) {
    const i32 n = whole - done < batch_blocks ? whole - done : batch_blocks;
    u8* blocks = out + 16 * done;
    for (i32 i = 0; i < n; ++i) {
      __builtin_memcpy(blocks + 16 * i, counter_, 16);
      increment_counter(counter_);
    }
    orv::hidden::aes_encrypt_blocks(cipher, blocks, static_cast<std::size_t>(n));
    done += n;
  }
  if (size % 16 != 0) {
    u8 block[16];
    __builtin_memcpy(block, counter_, 16);
    increment_counter(counter_);
    cipher.encrypt_block(block);
    __builtin_memcpy(out + 16 * whole, block, static_cast<std::size_t>(size % 16));
    orv::hidden::wipe(block, sizeof(block));
  }
  cipher.clear();
}

namespace hidden {

void fortuna_service::fill(array_ref<u8> bytes) {
  orv::hidden::critical_section::scope hold(lock_);
  u8 platform[32];
  try {
    do {
      source_(array_ref<u8>(platform, sizeof(platform)));
      accumulator_.add_random_event(event_source_platform, next_pool_, array_const_ref<u8>(platform, sizeof(platform)));
      next_pool_ = (next_pool_ + 1) % fortuna::pool_count;
    } while (!accumulator_.is_seeded());
    orv::hidden::wipe(platform, sizeof(platform));
    accumulator_.random_data(bytes);
  } catch (...) {
    orv::hidden::wipe(platform, sizeof(platform));
    throw;
  }
}

u32 fortuna_service::add_random_event(u32 source, u32 pool, array_const_ref<u8> data) {
  orv::hidden::critical_section::scope hold(lock_);
  accumulator_.add_random_event(source, pool, data);
  return (pool + 1) % fortuna::pool_count;
}

fortuna_service& process_fortuna() {
  static fortuna_service instance(system_source::fill);
  return instance;
}

}  // namespace hidden

void fill(array_ref<u8> bytes) {
  hidden::process_fortuna().fill(bytes);
}

void fill_bytes(array_ref<u8> bytes) {
  fill(bytes);
}

u32 add_random_event(u32 source, u32 pool, array_const_ref<u8> data) {
  return hidden::process_fortuna().add_random_event(source, pool, data);
}

}  // namespace orv::random
