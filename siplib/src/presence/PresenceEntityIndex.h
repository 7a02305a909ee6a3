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

struct IgnoringCaseLess {
  using is_transparent = void;
  bool operator()(orv::string_const_ref a, orv::string_const_ref b) const noexcept {
    return orv::compare_nocase(a, b) < 0;
  }
};

}  // namespace PresenceDetail

class Presence::EntityIndex
    : public std::map<orv::string, orv::auto_ptr<Presence::Entity>, PresenceDetail::IgnoringCaseLess,
                      PresenceDetail::WipingAllocator<std::pair<const orv::string, orv::auto_ptr<Presence::Entity>>>> {
};
