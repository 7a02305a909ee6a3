/*
 * Moves each handle into an array and, on destruction, releases them from the back.
 */
#include "orv_auto_ptr.h"

namespace orv {

enable_handle2_disposer::~enable_handle2_disposer() {
  for (i32 i = handles_.size(); i-- > 0;) handles_[i].release();
}

void enable_handle2_disposer::add(handle2 held) {
  handles_.push_back(std::move(held));
}

}  // namespace orv
