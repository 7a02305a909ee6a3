// PresenceEntityIndex.h: the watched entities of a Presence by URI,
// compared ignoring ASCII case. A balanced tree rather than a sorted array:
// a merge registers the entries of a list in descending key order and
// releases them in stored order, which in a sorted array would move every
// other entity once per entry (quadratic for a list of thousands).
// Nodes come from the foundation's allocator and are wiped when released,
// like every other block of the model.
// Thread: the Presence's.
#pragma once

#include <map>

#include "Presence.h"
#include "orv_ascii.h"
#include "orv_memory.h"

namespace PresenceDetail {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return static_cast<T*>(orv::hidden::allocate(n * sizeof(T))); }
  void deallocate(T* block, std::size_t n) noexcept { orv::hidden::wipe_and_free(block, n * sizeof(T)); }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// orv::compare_nocase's order (ASCII letters folded, then bytes compared as
// signed values), skipping the equal prefix eight bytes at a time: the URIs
// of one list share long prefixes ("sip:user", a domain).
inline orv::i8 compareIgnoringCase(orv::string_const_ref a, orv::string_const_ref b) noexcept {
  const orv::i32 n = a.size() < b.size() ? a.size() : b.size();
  orv::i32 i = 0;
  for (; i + 8 <= n; i += 8) {
    orv::u64 x;
    orv::u64 y;
    __builtin_memcpy(&x, a.data() + i, 8);
    __builtin_memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  for (; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const char x = orv::ascii::to_lower(a[i]);
    const char y = orv::ascii::to_lower(b[i]);
    if (x != y) return static_cast<orv::i8>(x) < static_cast<orv::i8>(y) ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

struct IgnoringCaseLess {
  using is_transparent = void;
  bool operator()(orv::string_const_ref a, orv::string_const_ref b) const noexcept {
    return compareIgnoringCase(a, b) < 0;
  }
};

}  // namespace PresenceDetail

class Presence::EntityIndex
    : public std::map<orv::string, orv::auto_ptr<Presence::Entity>, PresenceDetail::IgnoringCaseLess,
                      PresenceDetail::WipingAllocator<std::pair<const orv::string, orv::auto_ptr<Presence::Entity>>>> {
};
