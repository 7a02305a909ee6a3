// orv_net_sip_failed_targets.h: the transport addresses whose channel failed
// in the last ten minutes, so that target selection can pass over them.
//
// Time is milliseconds of a monotonic clock. An entry older than 600000 ms
// counts as expired and its slot is reused by the next new address; the
// list never shrinks.
// Thread: thread-compatible (the owner calls it from one thread).
// Errors: allocation failures throw.
#pragma once

#include "orv_array.h"
#include "orv_net_address.h"
#include "orv_types.h"

namespace orv::network::sip {

class failed_targets {
 public:
  static constexpr i64 memory_ms = 600000;

  struct entry {
    address target;
    u64 time = 0;
  };

  // Notes that the channel to `target` failed at `now_ms`.
  void record(const address& target, u64 now_ms);
  // Whether `target` failed less than 600000 ms before `now_ms`; the age of
  // that failure goes to `age_ms` when given.
  [[nodiscard]] bool failed_recently(const address& target, u64 now_ms, u64* age_ms = nullptr) const;

  i32 size() const noexcept { return entries_.size(); }

 private:
  static bool is_expired(const entry& e, u64 now_ms) noexcept {
    return static_cast<i64>(now_ms - e.time) >= memory_ms;
  }

  array<entry> entries_;
};

}  // namespace orv::network::sip
