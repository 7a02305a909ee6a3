// orv_message_loop_queue.h: the FIFO of pending messages inside the message
// loop: a ring whose capacity starts at 16 and only doubles (always a power of
// two, so the free-running u32 head and tail map onto slots across their
// wrap at 2^32).
// Owns: its entries and their messages.
// Thread: thread-compatible (the loop guards the queues shared with other
//   threads).
// Errors: growing beyond 2^31 entries throws `orv::general_exception`
//   "Message queue too large"; an allocation failure throws
//   `orv::out_of_memory_exception`. A failed growth leaves the queue as it was.
#pragma once

#include "orv_auto_ptr.h"
#include "orv_message.h"
#include "orv_types.h"

namespace orv::hidden {

struct loop_entry {
  u32 id = 0;
  auto_ptr<message> posted;
  u32 kind = 0;
  const void* owner = nullptr;
  const void* tag = nullptr;
  u32 delay_ms = 0;  // timed entries: the delay or period
};

class loop_entry_queue : noncopyable {
 public:
  static constexpr u32 kInitialCapacity = 16;

  loop_entry_queue() = default;
  ~loop_entry_queue();

  u32 size() const { return tail_ - head_; }
  bool empty() const { return tail_ == head_; }
  u32 capacity() const { return capacity_; }

  // Appends at the tail, growing the ring when it is full. The entry is taken
  // over; when growth fails it is destroyed with the entry's message.
  void push(loop_entry&& entry);
  // Moves the head entry out. Precondition: not empty.
  loop_entry pop();
  // The entry at position i from the head (0 <= i < size()).
  loop_entry& at(u32 i) { return slots_[(head_ + i) & (capacity_ - 1)]; }

  // Removes the entries for which `matches` holds, keeping the others in
  // order (packed toward the head). The removed entries are handed to
  // `removed` from the last to the first, then destroyed. Returns how many.
  template <class Match, class Removed>
  u32 remove_if(Match matches, Removed removed);

  // Exchanges the whole contents of two queues.
  void swap(loop_entry_queue& other);

 private:
  void grow();

  u32 capacity_ = 0;
  u32 head_ = 0;
  u32 tail_ = 0;
  loop_entry* slots_ = nullptr;
};

template <class Match, class Removed>
u32 loop_entry_queue::remove_if(Match matches, Removed removed) {
  const u32 count = size();
  u32 kept = 0;
  for (u32 i = 0; i < count; ++i) {
    if (matches(at(i))) continue;
    if (kept != i) {
      loop_entry held = static_cast<loop_entry&&>(at(kept));
      at(kept) = static_cast<loop_entry&&>(at(i));
      at(i) = static_cast<loop_entry&&>(held);
    }
    ++kept;
  }
  for (u32 i = count; i-- > kept;) {
    removed(at(i));
    at(i) = loop_entry();
  }
  tail_ = head_ + kept;
  return count - kept;
}

}  // namespace orv::hidden
