// orv_random_fortuna.h: the cryptographic random bytes of the process.
//
// `orv::random::fill` serves keys, salts, nonces, TLS randoms, SRTP and ZRTP
// material and every identifier an attacker could exploit by guessing (DNS
// ids and ports, SIP branches, tags and Call-IDs, STUN transaction ids, MIME
// boundaries, ICE credentials). It draws from one process-wide Fortuna
// generator (Ferguson and Schneier): 32 entropy pools, each a running SHA-256,
// feed an AES-256 generator in counter mode. Every request first adds 32
// bytes of the kernel's random source (orv_random_platform.h) to the next
// pool in turn; network code adds timing events through add_random_event().
//
// The accumulator `orv::random::fortuna`:
// - an event (source < 256, pool < 32, 1..32 data bytes) is absorbed by its
//   pool as the source byte, the size byte and the data; events into pool 0
//   count size + 2 bytes towards the next reseed; other events are dropped;
// - it is seeded once it has reseeded, or pool 0 holds 64 counted bytes, or
//   its generator counter is not zero;
// - a request reseeds first when pool 0 holds 64 counted bytes and either it
//   never reseeded or more than 100 ms (monotonic counter of orv_time.h)
//   passed since the last reseed: reseed number r finishes pool i for every
//   2^i dividing r (pool 0 always, pool 1 every second time, ...), the new key
//   is SHA-256(old key || the digests) and the counter moves on by one;
//   pools and reseed use single SHA-256, not the doubled hash of the design;
// - output: the request is cut into chunks of at most 2^20 bytes; each chunk
//   is AES-256 of the 128-bit little-endian counter, one block per started 16
//   bytes (the unused tail of a last partial block is discarded), and after
//   each chunk two further blocks replace the key, so earlier output cannot
//   be recomputed from a later state.
// Owns: its pools, key and counter, wiped on destruction.
// Thread: the accumulator is thread-compatible; fill(), fill_bytes() and
//   add_random_event() lock the process-wide instance (one lock, never
//   nested), so any thread may call them.
// Errors: a generator asked for output before its first reseed throws
//   `orv::general_exception` "Attempt to use unseeded Fortuna PRNG generator"
//   (fill() cannot: it feeds the pools first); a failing kernel source throws
//   its own exception (orv_random_platform.h) and the lock is released.
#pragma once

#include "orv_array_ref.h"
#include "orv_critical_section.h"
#include "orv_hash_sha2.h"
#include "orv_types.h"

namespace orv::random {

// Fills the view with cryptographic random bytes (process-wide generator).
void fill(array_ref<u8> bytes);
// The same through a copy of the view.
void fill_bytes(array_ref<u8> bytes);

// The first argument of add_random_event(): where an event comes from.
enum event_source : u32 {
  event_source_platform = 0,  // the kernel source, added by fill() itself
  event_source_stream_sockets = 1,
  event_source_dns = 2,
};

// Adds up to 32 bytes of timing data to the process-wide generator's pool
// `pool` and returns (pool + 1) mod 32: each event source keeps its own
// rotating pool index. Events outside the limits above are dropped.
u32 add_random_event(u32 source, u32 pool, array_const_ref<u8> data);

class fortuna : noncopyable {
 public:
  static constexpr i32 pool_count = 32;
  static constexpr i32 max_event_bytes = 32;
  // Bytes of output between two key replacements.
  static constexpr i32 chunk_bytes = 1 << 20;

  // Empty pools, zero key and counter; the reseed timer starts now.
  fortuna() noexcept;
  ~fortuna();

  void add_random_event(u32 source, u32 pool, array_const_ref<u8> data) noexcept;
  bool is_seeded() const noexcept;
  // Reseeds when due, then fills the view with generator output.
  void random_data(array_ref<u8> bytes);

  u32 reseed_count() const noexcept { return reseed_count_; }
  u32 pool0_bytes() const noexcept { return pool0_bytes_; }

 private:
  void reseed();
  void generate(u8* out, i32 size);

  u32 pool0_bytes_ = 0;
  u32 reseed_count_ = 0;
  i64 last_reseed_time_ = 0;  // monotonic counter ticks
  i64 current_time_ = 0;
  hash::sha256::computer_optimized pools_[pool_count];
  u8 key_[32] = {};
  u8 counter_[16] = {};  // little-endian; all zero until the first reseed
};

namespace hidden {

// The process-wide generator's parts: the accumulator, the source it feeds
// from on every request, the pool that source's next event goes to, and the
// lock over all of them. Tests build their own over a fake source.
class fortuna_service : noncopyable {
 public:
  using platform_source = void (*)(array_ref<u8> bytes);

  explicit fortuna_service(platform_source source) noexcept : source_(source) {}

  // Under the lock: adds one 32-byte platform event (more, while the
  // accumulator is not yet seeded: the first request of a process adds 33,
  // pool 0 twice), then generator output into the view.
  void fill(array_ref<u8> bytes);
  u32 add_random_event(u32 source, u32 pool, array_const_ref<u8> data);

  // For tests: the accumulator (read it only while no other thread calls).
  const fortuna& accumulator() const noexcept { return accumulator_; }

 private:
  orv::hidden::critical_section lock_;  // guards the fields below
  fortuna accumulator_;
  platform_source source_;
  u32 next_pool_ = 0;
};

// The instance behind fill(), created on first use and wiped at exit.
fortuna_service& process_fortuna();

}  // namespace hidden
}  // namespace orv::random
