#include "orv_net_sip_failed_targets.h"

namespace orv::network::sip {

void failed_targets::record(const address& target, u64 now_ms) {
  i32 slot = -1;
  for (i32 i = 0; i < entries_.size(); ++i) {
    if (entries_[i].target == target) {
      entries_[i].time = now_ms;
      return;
    }
    if (is_expired(entries_[i], now_ms)) slot = i;
  }
  if (slot < 0) {
    entries_.push_back(entry{target, now_ms});
    return;
  }
  entries_[slot].target = target;
  entries_[slot].time = now_ms;
}

bool failed_targets::failed_recently(const address& target, u64 now_ms, u64* age_ms) const {
  for (i32 i = entries_.size() - 1; i >= 0; --i) {
    const entry& e = entries_[i];
    if (is_expired(e, now_ms) || !(e.target == target)) continue;
    if (age_ms != nullptr) *age_ms = now_ms - e.time;
    return true;
  }
  return false;
}

}  // namespace orv::network::sip
