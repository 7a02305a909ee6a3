// orv_listener_list.h: `orv::listener_list`, the fan-out of one owner's
// notification to the listeners registered with it, in registration order.
// The owner passes itself, so one listener class can serve several owners.
// Nothing is locked, and the list must not change while notify_all() walks
// it (a listener that wants to leave does so after the call).
// Owns: nothing; listeners outlive their registration.
// Thread: one thread at a time (the owner's).
// Errors: add() can throw when the list cannot grow; notify_all() lets a
//   listener's exception through, skipping the listeners after it.
#pragma once

#include "orv_array.h"
#include "orv_types.h"

namespace orv {

class listener_list {
 public:
  class listener {
   public:
    virtual ~listener() = default;
    // Called by notify_all() with the owner that notifies.
    virtual void notify(void* owner) = 0;
  };

  // Appends a registration; a listener may be registered more than once.
  void add(listener& added);
  // Removes the first registration of the listener; false when it has none.
  bool remove(listener& removed);
  i32 size() const noexcept { return entries_.size(); }

  // Calls notify(owner) on every registered listener, in order.
  void notify_all(void* owner) const;

 private:
  array<listener*> entries_;
};

}  // namespace orv
