/*
 * Ring storage for the loop's FIFO. push() writes at the tail, growing a full ring first, and
 * pop() moves out of the head; both counters run freely and are masked to find a slot. Each slot
 * of the block holds a constructed entry, live or not, so push() assigns rather than constructs.
 */
#include "orv_message_loop_queue.h"

#include <new>

#include "orv_check.h"
#include "orv_memory.h"

namespace orv::hidden {

loop_entry_queue::~loop_entry_queue() {
  if (slots_ == nullptr) return;
  for (u32 i = 0; i < capacity_; ++i) slots_[i].~loop_entry();
  wipe_and_free(slots_, static_cast<std::size_t>(capacity_) * sizeof(loop_entry));
}

void loop_entry_queue::grow() {
  const u32 fresh_capacity = capacity_ == 0 ? kInitialCapacity : capacity_ * 2;
  // At 2^31 slots the doubling above has wrapped to 0; throwing here keeps that size from the
  // allocation.
  if (capacity_ >= 0x80000000u) throw_general_exception("Message queue too large", ORV_HERE);
  void* block = nullptr;
  try {
    block = allocate(static_cast<std::size_t>(fresh_capacity) * sizeof(loop_entry));
  } catch (const std::bad_alloc&) {
    throw_out_of_memory(ORV_HERE);
  }
  auto* fresh = static_cast<loop_entry*>(block);
  for (u32 i = 0; i < fresh_capacity; ++i) ::new (static_cast<void*>(fresh + i)) loop_entry();
  // Each live entry keeps its counter value; only its slot changes.
  for (u32 n = head_; n != tail_; ++n) {
    // The two masks differ: counter 20 sits in slot 4 of 16 and moves to slot 20 of 32.
    fresh[n & (fresh_capacity - 1)] = static_cast<loop_entry&&>(slots_[n & (capacity_ - 1)]);
  }
  if (slots_ != nullptr) {
    for (u32 i = 0; i < capacity_; ++i) slots_[i].~loop_entry();
    wipe_and_free(slots_, static_cast<std::size_t>(capacity_) * sizeof(loop_entry));
  }
  slots_ = fresh;
  capacity_ = fresh_capacity;
}

void loop_entry_queue::push(loop_entry&& entry) {
  loop_entry taken = static_cast<loop_entry&&>(entry);  // destroyed here if growth fails
  // Also true at capacity 0, so the first push allocates before the mask is used.
  if (size() == capacity_) grow();
  slots_[tail_ & (capacity_ - 1)] = static_cast<loop_entry&&>(taken);
  ++tail_;
}

loop_entry loop_entry_queue::pop() {
  // The slot keeps a moved-from entry. On an empty queue the head would pass the tail and size()
  // would wrap.
  loop_entry taken = static_cast<loop_entry&&>(slots_[head_ & (capacity_ - 1)]);
  ++head_;
  return taken;
}

void loop_entry_queue::swap(loop_entry_queue& other) {
  const u32 capacity = capacity_;
  const u32 head = head_;
  const u32 tail = tail_;
  loop_entry* slots = slots_;
  capacity_ = other.capacity_;
  head_ = other.head_;
  tail_ = other.tail_;
  slots_ = other.slots_;
  other.capacity_ = capacity;
  other.head_ = head;
  other.tail_ = tail;
  other.slots_ = slots;
}

}  // namespace orv::hidden
