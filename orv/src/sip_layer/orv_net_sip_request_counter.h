// orv_net_sip_request_counter.h: requests counted per method in each of the
// last ten minutes. The SIP transaction layer keeps one counter for the
// requests it sends and one for those it receives; the SIP transport keeps
// two per remote address.
//
// Time is milliseconds of a monotonic clock; the window slides only when
// count() is called. A bucket keeps at most `max_names` distinct method
// names (compared ignoring ASCII case; the name first counted is kept);
// further names are counted under "other", so a peer inventing methods
// cannot grow a bucket without bound.
// Thread: thread-compatible (the owner calls it from one thread).
// Errors: allocation failures throw.
#pragma once

#include "orv_array.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::sip {

class request_counter {
 public:
  static constexpr i32 minutes = 10;
  static constexpr u64 minute_ms = 60000;
  static constexpr i32 max_names = 32;
  static constexpr const char* other_name = "other";

  struct entry {
    stable_string name;
    u32 count = 0;
  };

  // Counts one request of `method` at `now_ms`.
  void count(u64 now_ms, string_const_ref method);

  // The minute number (ms / 60000) of the newest bucket; 0 before any count.
  u64 minute() const noexcept { return minute_; }
  // Bucket 0 is the oldest minute, bucket 9 the current one; entries sorted
  // by name ignoring ASCII case.
  const array<entry>& bucket(i32 index) const noexcept { return buckets_[index]; }

 private:
  void slide(u64 now_ms);

  u64 minute_ = 0;
  array<entry> buckets_[minutes];
};

}  // namespace orv::network::sip
