// orv_timer_heap.h: the deadlines of the message loop's timers
// (orv_message_loop.cpp), earliest first; deadlines that are equal come out
// in the order they were added.
//   timer_heap timers;
//   timers.add(now + delay, id);
//   while (!timers.empty() && timers.earliest_due() <= now) fire(timers.take_earliest());
// Deadlines are nanoseconds on the loop's clock; ids are message ids, one
// deadline per id.
// Owns: nothing but its nodes.
// Thread: thread-compatible (the loop thread's).
// Errors: add() throws `orv::out_of_memory_exception`, "Requested
//   capacity too large" or std::bad_alloc when the heap or its index cannot
//   grow; the heap is then unchanged. Nothing else fails.
#pragma once

#include <unordered_map>

#include "orv_array.h"
#include "orv_types.h"

namespace orv::hidden {

class timer_heap {
 public:
  bool empty() const noexcept { return nodes_.empty(); }
  // Preconditions: not empty.
  i64 earliest_due() const noexcept { return nodes_[0].due; }
  u32 earliest_id() const noexcept { return nodes_[0].id; }

  void add(i64 due, u32 id);
  // Removes the earliest deadline and returns its id. Precondition: not empty.
  u32 take_earliest() noexcept;
  // Removes the deadline of `id`; false when there is none.
  bool remove(u32 id) noexcept;
  // Moves every deadline by `delta` (the clock was exchanged).
  void shift(i64 delta) noexcept;

 private:
  struct node {
    i64 due;
    u64 sequence;
    u32 id;
  };

  static bool earlier(const node& a, const node& b) noexcept {
    return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
  }
  void remove_at(i32 index) noexcept;
  // Puts `moved` at `index` and records its new place.
  void place(i32 index, const node& moved) noexcept;
  void swap_nodes(i32 a, i32 b) noexcept;
  void sift_up(i32 index) noexcept;
  void sift_down(i32 index) noexcept;

  array<node> nodes_;  // a binary min-heap by (due, sequence)
  // id -> index in nodes_: remove() finds a deadline without a walk (the
  // loop cancels timers among thousands pending).
  std::unordered_map<u32, i32> positions_;
  u64 next_sequence_ = 0;
};

}  // namespace orv::hidden
