// orv_fifo.h: the first-in-first-out queue behind every hand-made queue of
// the runtime (the message loop's entries and events, the loop's cross-thread
// and work queues, the incident queues, the worker pool's submissions, the
// thread servers' requests and responses).
//
// A ring of slots whose capacity starts at 16 and only doubles, so it is
// always a power of two and the free-running u32 head and tail counters map
// onto slots (counter mod capacity) across their wrap at 2^32. Only the live
// entries are constructed; the storage goes through the foundation's
// allocate / wipe-and-free pair, so released slots hold only zeroes.
//   fifo<auto_ptr<entry>> queue;
//   queue.push(std::move(made));
//   auto_ptr<entry> next = queue.pop();
// Owns: its entries.
// Thread: thread-compatible (users that share a queue lock it).
// Errors: growing past 2^31 entries throws `orv::general_exception`
//   "Message queue too large", an allocation failure
//   `orv::out_of_memory_exception`; a failed growth leaves the queue as it
//   was and destroys the value being pushed. Entries must move without
//   throwing.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "orv_types.h"

namespace orv::hidden {

// The storage of every fifo, out of line.
struct fifo_storage {
  static constexpr u32 kInitialCapacity = 16;
  static constexpr u32 kMaxCapacity = 0x80000000u;  // 2^31 entries

  // The capacity after growing a full ring of `capacity` slots: 16 for an
  // empty one, else twice as many; throws "Message queue too large" when
  // `capacity` already is kMaxCapacity.
  static u32 grown_capacity(u32 capacity);
  // Raw slots; throws `orv::out_of_memory_exception`.
  static void* allocate(u32 capacity, std::size_t slot_size);
  // Wipes and frees slots from allocate(); null is ignored.
  static void release(void* slots, u32 capacity, std::size_t slot_size) noexcept;
};

template <class T>
class fifo : noncopyable {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>,
                "fifo entries move without throwing");

 public:
  fifo() noexcept = default;
  // A moved-from queue is empty and has no storage.
  fifo(fifo&& other) noexcept { swap(other); }
  fifo& operator=(fifo&& other) noexcept {
    fifo taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~fifo() {
    clear();
    fifo_storage::release(slots_, capacity_, sizeof(T));
  }

  u32 size() const noexcept { return tail_ - head_; }
  bool empty() const noexcept { return tail_ == head_; }
  u32 capacity() const noexcept { return capacity_; }

  // Appends at the tail, growing the ring when it is full. The value is
  // taken also when growth fails: it is then destroyed.
  void push(T&& value) {
    if (tail_ - head_ == capacity_) grow_or_drop(value);
    ::new (static_cast<void*>(slot(tail_))) T(std::move(value));
    ++tail_;
  }

  // Moves the head entry out. Precondition: not empty.
  T pop() noexcept {
    T* head = slot(head_);
    T taken(std::move(*head));
    head->~T();
    ++head_;
    return taken;
  }

  // The entry at position i from the head (0 <= i < size()).
  T& at(u32 i) noexcept { return *slot(head_ + i); }
  const T& at(u32 i) const noexcept { return *slot(head_ + i); }
  T& front() noexcept { return at(0); }

  // Moves the first entry for which `matches` holds into `out` and closes
  // the gap, keeping the others in order; false when none matches.
  template <class Match>
  bool take_first_if(Match matches, T& out) noexcept(noexcept(matches(std::declval<const T&>())));

  // Moves every entry for which `matches` holds to the tail of `removed`,
  // from the last to the first, and packs the others toward the head in
  // their order. Nothing is destroyed here, so the caller destroys the
  // removed entries while this queue is whole again (their destructors may
  // use it). Returns how many moved. Throws only when `removed` cannot grow;
  // both queues are then unchanged.
  template <class Match>
  u32 remove_if(Match matches, fifo& removed);

  // Grows the ring until it holds `count` entries without growing again.
  void reserve(u32 count);

  // Destroys every entry, head first; the capacity stays.
  void clear() noexcept {
    while (!empty()) pop();
  }

  // Exchanges the whole contents (storage, capacity, counters).
  void swap(fifo& other) noexcept {
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(slots_, other.slots_);
  }

 private:
  T* slot(u32 counter) const noexcept { return slots_ + (counter & (capacity_ - 1)); }
  void grow_or_drop(T& value);
  void grow();

  u32 capacity_ = 0;
  u32 head_ = 0;
  u32 tail_ = 0;
  T* slots_ = nullptr;
};

template <class T>
void fifo<T>::grow_or_drop(T& value) {
  try {
    grow();
  } catch (...) {
    [[maybe_unused]] T dropped(std::move(value));
    throw;
  }
}

template <class T>
void fifo<T>::grow() {
  const u32 fresh_capacity = fifo_storage::grown_capacity(capacity_);
  T* fresh = static_cast<T*>(fifo_storage::allocate(fresh_capacity, sizeof(T)));
  // Each live entry keeps its counter value; only its slot changes.
  for (u32 n = head_; n != tail_; ++n) {
    T* from = slot(n);
    ::new (static_cast<void*>(fresh + (n & (fresh_capacity - 1)))) T(std::move(*from));
    from->~T();
  }
  fifo_storage::release(slots_, capacity_, sizeof(T));
  slots_ = fresh;
  capacity_ = fresh_capacity;
}

template <class T>
template <class Match>
bool fifo<T>::take_first_if(Match matches, T& out) noexcept(noexcept(matches(std::declval<const T&>()))) {
  const u32 count = size();
  for (u32 i = 0; i < count; ++i) {
    if (!matches(std::as_const(at(i)))) continue;
    out = std::move(at(i));
    for (u32 j = i + 1; j < count; ++j) at(j - 1) = std::move(at(j));
    --tail_;
    slot(tail_)->~T();
    return true;
  }
  return false;
}

template <class T>
template <class Match>
u32 fifo<T>::remove_if(Match matches, fifo& removed) {
  const u32 count = size();
  u32 gone = 0;
  for (u32 i = 0; i < count; ++i) gone += matches(std::as_const(at(i))) ? 1 : 0;
  if (gone == 0) return 0;
  removed.reserve(removed.size() + gone);
  u32 kept = 0;
  for (u32 i = 0; i < count; ++i) {
    if (matches(std::as_const(at(i)))) continue;
    if (kept != i) std::swap(at(kept), at(i));
    ++kept;
  }
  for (u32 i = count; i-- > kept;) {
    T* from = slot(head_ + i);
    ::new (static_cast<void*>(removed.slot(removed.tail_))) T(std::move(*from));
    ++removed.tail_;
    from->~T();
  }
  tail_ = head_ + kept;
  return gone;
}

template <class T>
void fifo<T>::reserve(u32 count) {
  while (capacity_ < count) grow();
}

}  // namespace orv::hidden
