/*
 * Registers listeners by address in an array and calls them in order.
 */
#include "orv_listener_list.h"

namespace orv {

void listener_list::add(listener& added) {
  entries_.push_back(&added);
}

bool listener_list::remove(listener& removed) {
  for (i32 i = 0; i < entries_.size(); ++i) {
    if (entries_[i] == &removed) {
      entries_.erase(i, 1);
      // Stopping here keeps any later duplicate registration of the same listener.
      return true;
    }
  }
  return false;
}

void listener_list::notify_all(void* owner) const {
  for (listener* target : entries_) target->notify(owner);
}

}  // namespace orv
