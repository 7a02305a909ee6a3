#include "orv_net_sip_request_counter.h"

#include <utility>

#include "orv_ascii.h"

namespace orv::network::sip {

namespace {

// Bytes compared after ASCII lower-casing, as signed characters; a prefix
// sorts first.
i32 compare_names(string_const_ref a, string_const_ref b) noexcept {
  const i32 common = a.size() < b.size() ? a.size() : b.size();
  for (i32 i = 0; i < common; ++i) {
    const auto x = static_cast<signed char>(ascii::to_lower(a[i]));
    const auto y = static_cast<signed char>(ascii::to_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The first entry whose name is not less than `name`.
i32 lower_bound(const array<request_counter::entry>& bucket, string_const_ref name) noexcept {
  i32 low = 0;
  i32 high = bucket.size();
  while (low < high) {
    const i32 middle = low + (high - low) / 2;
    if (compare_names(bucket[middle].name, name) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

}  // namespace

void request_counter::slide(u64 now_ms) {
  const u64 now_minute = now_ms / minute_ms;
  if (now_minute == minute_) return;
  const u64 gap = now_minute > minute_ ? now_minute - minute_ : u64(minutes);
  const i32 shift = gap >= u64(minutes) ? minutes : static_cast<i32>(gap);
  for (i32 i = 0; i + shift < minutes; ++i) buckets_[i] = std::move(buckets_[i + shift]);
  for (i32 i = minutes - shift; i < minutes; ++i) buckets_[i].clear();
  minute_ = now_minute;
}

void request_counter::count(u64 now_ms, string_const_ref method) {
  slide(now_ms);
  array<entry>& current = buckets_[minutes - 1];
  i32 at = lower_bound(current, method);
  if (at < current.size() && compare_names(current[at].name, method) == 0) {
    ++current[at].count;
    return;
  }
  string_const_ref name = method;
  if (current.size() >= max_names) {
    // Full: the name joins "other" (which may be the bucket's one extra entry).
    name = other_name;
    at = lower_bound(current, name);
    if (at < current.size() && compare_names(current[at].name, name) == 0) {
      ++current[at].count;
      return;
    }
  }
  current.insert(at, entry{stable_string(name), 1});
}

}  // namespace orv::network::sip
