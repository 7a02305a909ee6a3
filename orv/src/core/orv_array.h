// orv_array.h: the growable array `orv::array<T>`, its variant with room
// for the first few elements inside the object `orv::inline_array<T, N>`, the
// exact-size heap block `orv::buffer<T>` and the in-place byte buffer
// `orv::hidden::fixed_buffer<N>`.
//
// Rules shared by every instance (and by the strings of orv_string.h):
// - sizes and positions are signed 32-bit; an array of T holds at most
//   limit = 0x7fffffff / sizeof(T) elements; asking for more throws
//   `orv::general_exception` "Requested capacity too large" and leaves the
//   array unchanged;
// - growth: to size + max(min(size / 2, limit - size), needed), at least 4;
//   reserve() and reserve_more() allocate exactly what they are asked for;
//   storage never shrinks until the array is destroyed or moved from;
// - every block of element storage is zero-filled over its whole capacity
//   before it is released (growth, assignment, destruction), so no element's
//   bytes survive in freed memory;
// - a destroyed array is poisoned (all-ones data pointer, size 0x7fffffff,
//   capacity 0x3fffffff); a moved-from array is {null, 0, 0}.
// Elements must be nothrow-move-constructible: reallocation moves them.
// Owns: its elements and their storage.
// Thread: thread-compatible (one thread at a time); elements with atomic
//   counts (shared pointers, interned strings) keep their own atomicity.
// Errors: growth throws (see above) or raises std::bad_alloc, leaving the
//   array unchanged; positions are the caller's duty (checked only by
//   ORV_ASSERT in test builds); clear(), pop_back_n() and the destructor never
//   throw.
#pragma once

#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include "orv_array_ref.h"
#include "orv_assert.h"
#include "orv_memory.h"
#include "orv_types.h"
#include "orv_word_access.h"

namespace orv {

namespace hidden {

// The out-of-line core shared by every element type.

// The capacity an array of `size` elements grows to when `needed` more slots
// are missing (the growth rule above); throws when needed > limit - size.
i32 array_grown_capacity(i32 size, i32 needed, i32 limit);
// Throws "Requested capacity too large" for a reserve() beyond the limit.
void array_check_reserve(i32 capacity, i32 limit);
void array_check_reserve_more(i32 size, i32 more, i32 limit);
[[nodiscard]] void* array_allocate(i32 count, std::size_t element_size);
// Zero-fills the storage over its whole capacity and frees it. Inline for
// the null test: most arrays of a parsed tree (child lists and parameter
// maps of leaves) never held storage, and their destruction then costs no
// call.
inline void array_release(void* data, i32 capacity, std::size_t element_size) noexcept {
  if (data != nullptr) wipe_and_free(data, static_cast<std::size_t>(capacity) * element_size);
}
// Fills `count` elements from `first` with copies of the element at `value`
// (which lies outside the range), doubling the filled prefix at each pass.
void array_fill_bytes(void* first, i32 count, const void* value, std::size_t element_size) noexcept;

template <class T>
inline constexpr bool is_trivial_element_v = std::is_trivially_copyable_v<T>;

}  // namespace hidden

template <class T>
class array {
  static_assert(std::is_nothrow_move_constructible_v<T>, "array elements are moved on reallocation");

 public:
  using value_type = T;
  static constexpr i32 limit = static_cast<i32>(0x7fffffffu / sizeof(T));

  array() noexcept : data_(nullptr), size_(0), capacity_(0) {}
  // A copy of the view's elements; an empty view gives an empty array.
  explicit array(array_const_ref<T> elements) : array() { copy_from_empty(elements); }
  array(std::initializer_list<T> elements) : array() {
    copy_from_empty(array_const_ref<T>(elements.begin(), static_cast<i32>(elements.size())));
  }
  array(const array& other) : array() { copy_from_empty(other.ref()); }
  array(array&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  ~array() {
    destroy_range(0, size_);
    hidden::array_release(data_, capacity_, sizeof(T));
    data_ = static_cast<T*>(hidden::poisoned_pointer());
    size_ = 0x7fffffff;
    capacity_ = 0x3fffffff;
    hidden::keep_stores(this);
  }

  array& operator=(const array& other) {
    assign(other.ref());
    return *this;
  }
  // Exchanges contents with the source, then destroys what the source now
  // holds and releases its storage; the source is left {null, 0, 0}.
  array& operator=(array&& other) noexcept {
    if (this == &other) return *this;
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    other.destroy_range(0, other.size_);
    hidden::array_release(other.data_, other.capacity_, sizeof(T));
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
    return *this;
  }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  i32 size() const noexcept { return size_; }
  i32 capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& operator[](i32 index) noexcept {
    ORV_ASSERT(index >= 0 && index < size_);
    return data_[index];
  }
  const T& operator[](i32 index) const noexcept {
    ORV_ASSERT(index >= 0 && index < size_);
    return data_[index];
  }
  T& back() noexcept {
    ORV_ASSERT(size_ > 0);
    return data_[size_ - 1];
  }
  const T& back() const noexcept {
    ORV_ASSERT(size_ > 0);
    return data_[size_ - 1];
  }
  array_const_ref<T> ref() const noexcept { return array_const_ref<T>(data_, size_); }
  array_ref<T> ref() noexcept { return array_ref<T>(data_, size_); }
  operator array_const_ref<T>() const noexcept { return ref(); }  // NOLINT: implicit by design

  // Adds one element at the end. The value may be an element of this array.
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) {
      const i32 grown = hidden::array_grown_capacity(size_, 1, limit);
      T* fresh = allocate(grown);
      try {
        ::new (static_cast<void*>(fresh + size_)) T(std::forward<Args>(args)...);
      } catch (...) {
        hidden::array_release(fresh, grown, sizeof(T));
        throw;
      }
      adopt(fresh, grown, size_, 0);
    } else {
      ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    }
    return data_[size_++];
  }

  // Inserts one element before `pos` (0 <= pos <= size). The value may be an
  // element of this array: the inserted value is the one it had before.
  void insert(i32 pos, const T& value) { insert_one(pos, value); }
  void insert(i32 pos, T&& value) { insert_one(pos, std::move(value)); }

  // Replaces [pos, pos + remove) by `count` copies of the value.
  void replace(i32 pos, i32 remove, i32 count, const T& value) {
    ORV_ASSERT(pos >= 0 && remove >= 0 && count >= 0 && pos <= size_ && remove <= size_ - pos);
    T saved(value);  // the value may live in the range that moves
    if (count < remove) {
      erase(pos + count, remove - count);
      remove = count;
    }
    for (i32 i = 0; i < remove; ++i) data_[pos + i] = saved;
    insert_copies(pos + remove, count - remove, saved);
  }

  // Sets every element of [pos, pos + count) to the value.
  void fill(i32 pos, i32 count, const T& value) {
    ORV_ASSERT(pos >= 0 && count >= 0 && pos <= size_ && count <= size_ - pos);
    if (count <= 0) return;
    if constexpr (hidden::is_trivial_element_v<T>) {
      const T saved(value);
      hidden::array_fill_bytes(data_ + pos, count, &saved, sizeof(T));
    } else {
      const T saved(value);
      for (i32 i = 0; i < count; ++i) data_[pos + i] = saved;
    }
  }

  // Removes [pos, pos + count), moving the tail down; capacity unchanged.
  void erase(i32 pos, i32 count) {
    ORV_ASSERT(pos >= 0 && count >= 0 && pos <= size_ && count <= size_ - pos);
    if (count <= 0) return;
    if constexpr (hidden::is_trivial_element_v<T>) {
      __builtin_memmove(static_cast<void*>(data_ + pos), data_ + pos + count,
                        static_cast<std::size_t>(size_ - pos - count) * sizeof(T));
      size_ -= count;
    } else {
      for (i32 i = pos; i < size_ - count; ++i) data_[i] = std::move(data_[i + count]);
      pop_back_n(count);
    }
  }

  // Destroys the last n elements, last first; capacity unchanged.
  void pop_back_n(i32 n) noexcept {
    ORV_ASSERT(n >= 0 && n <= size_);
    while (n-- > 0) {
      --size_;
      data_[size_].~T();
    }
  }
  void clear() noexcept { pop_back_n(size_); }

  // Appends copies of a run of elements; the run may lie inside this array.
  void append(array_const_ref<T> run) { append(run.data(), run.size()); }
  void append(const T* run, i32 count) {
    if (count <= 0) return;
    if (count > capacity_ - size_) {
      const i32 grown = hidden::array_grown_capacity(size_, count, limit);
      T* fresh = allocate(grown);
      copy_construct(fresh + size_, run, count, fresh, grown);
      adopt(fresh, grown, size_, 0);
      size_ += count;
    } else {
      copy_construct(data_ + size_, run, count, nullptr, 0);
      size_ += count;
    }
  }

  // Byte arrays: appends a 16-bit value, high byte first.
  void append_uint16_be(u16 value) requires std::is_same_v<T, u8> {
    u8 bytes[2];
    hidden::store_be16(bytes, value);
    append(bytes, 2);
  }
  // Byte arrays: append a 32-bit or 64-bit value, low byte first.
  void append_uint32_le(u32 value) requires std::is_same_v<T, u8> {
    u8 bytes[4];
    hidden::store_le32(bytes, value);
    append(bytes, 4);
  }
  void append_uint64_le(u64 value) requires std::is_same_v<T, u8> {
    u8 bytes[8];
    hidden::store_le64(bytes, value);
    append(bytes, 8);
  }

  // Replaces the contents by copies of the view's elements. Growing beyond the
  // capacity allocates exactly the new size.
  void assign(array_const_ref<T> elements) {
    const T* source = elements.data();
    const i32 n = elements.size();
    if (source == data_ && n == size_) return;
    if (n <= size_) {
      for (i32 i = 0; i < n; ++i) data_[i] = source[i];
      pop_back_n(size_ - n);
    } else if (n <= capacity_) {
      const i32 old_size = size_;
      copy_construct(data_ + old_size, source + old_size, n - old_size, nullptr, 0);
      size_ = n;
      for (i32 i = 0; i < old_size; ++i) data_[i] = source[i];
    } else {
      hidden::array_check_reserve(n, limit);
      T* fresh = allocate(n);
      copy_construct(fresh, source, n, fresh, n);
      destroy_range(0, size_);
      hidden::array_release(data_, capacity_, sizeof(T));
      data_ = fresh;
      size_ = n;
      capacity_ = n;
    }
  }

  // Sets the size; new elements are value-initialised (bytes zero, strings
  // empty). Growing beyond the capacity reserves exactly n. Negative n is 0.
  void resize(i32 n) {
    if (n < 0) n = 0;
    if (n < size_) {
      pop_back_n(size_ - n);
      return;
    }
    if (n > capacity_) reserve(n);
    if constexpr (hidden::is_trivial_element_v<T> && std::is_trivially_default_constructible_v<T>) {
      if (n > size_)
        __builtin_memset(static_cast<void*>(data_ + size_), 0, static_cast<std::size_t>(n - size_) * sizeof(T));
      size_ = n;
    } else {
      while (size_ < n) {
        ::new (static_cast<void*>(data_ + size_)) T();
        ++size_;
      }
    }
  }

  // Makes the capacity exactly n when it is smaller.
  void reserve(i32 n) {
    if (n <= capacity_) return;
    hidden::array_check_reserve(n, limit);
    adopt(allocate(n), n, size_, 0);
  }
  // Makes room for k more elements (capacity exactly size + k) when fewer are spare.
  void reserve_more(i32 k) {
    if (k <= capacity_ - size_) return;
    hidden::array_check_reserve_more(size_, k, limit);
    const i32 n = size_ + k;
    adopt(allocate(n), n, size_, 0);
  }

  // Arrays of strings kept sorted by bytes (unsigned; shorter first on a
  // common prefix): the index of the first element not less than `key`.
  template <class Key>
  i32 lower_bound(const Key& key) const requires requires(const T& element) {
    element.ref();
  }
  {
    using view = decltype(data_[0].ref());
    const view wanted(key);
    i32 first = 0;
    i32 count = size_;
    while (count > 0) {
      const i32 half = count / 2;
      if (view::compare(data_[first + half].ref(), wanted) < 0) {
        first += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    return first;
  }
  // Arrays of strings: whether some element equals `key`.
  template <class Key>
  bool contains(const Key& key) const requires requires(const T& element) {
    element.ref();
  }
  {
    using view = decltype(data_[0].ref());
    const view wanted(key);
    for (i32 i = size_; i-- > 0;) {
      if (data_[i].ref() == wanted) return true;
    }
    return false;
  }

  // Arrays of weak pointers to callbacks (a publisher's subscriptions): calls
  // every live subscription with the arguments, in order, compacting the live
  // entries to the front as it goes. Returns the number of live entries; the
  // caller drops the rest with pop_back_n(size() - result). A subscription
  // released from inside its own call completes that call.
  template <class... Args>
  i32 for_each_alive(const Args&... args) requires requires(T& entry) {
    *entry.lock();
  }
  {
    i32 alive = 0;
    for (i32 i = 0; i < size_; ++i) {
      bool locked = false;
      {
        auto strong = data_[i].lock();
        if (strong) {
          locked = true;
          (*strong)(args...);
        }
      }
      if (locked) {
        if (alive != i) data_[alive] = std::move(data_[i]);
        ++alive;
      }
    }
    return alive;
  }

 private:
  static T* allocate(i32 count) { return static_cast<T*>(hidden::array_allocate(count, sizeof(T))); }

  // Moves n elements from `from` into raw storage at `to` and destroys the
  // sources, last first.
  static void relocate(T* to, T* from, i32 n) noexcept {
    if (n <= 0) return;
    if constexpr (hidden::is_trivial_element_v<T>) {
      __builtin_memcpy(static_cast<void*>(to), from, static_cast<std::size_t>(n) * sizeof(T));
    } else {
      for (i32 i = 0; i < n; ++i) ::new (static_cast<void*>(to + i)) T(std::move(from[i]));
      for (i32 i = n; i-- > 0;) from[i].~T();
    }
  }

  // Moves the live elements into `fresh` (capacity `capacity`): [0, split)
  // stays at its index, [split, size) moves up by `gap`; then releases the
  // old storage. The caller has already built what goes into the gap.
  void adopt(T* fresh, i32 capacity, i32 split, i32 gap) noexcept {
    relocate(fresh, data_, split);
    relocate(fresh + split + gap, data_ + split, size_ - split);
    hidden::array_release(data_, capacity_, sizeof(T));
    data_ = fresh;
    capacity_ = capacity;
  }

  // Copy-constructs n elements at `to` from `from`. On failure destroys the
  // copies already made and, when `owned` is given, releases that storage.
  static void copy_construct(T* to, const T* from, i32 n, T* owned, i32 owned_capacity) {
    if constexpr (hidden::is_trivial_element_v<T>) {
      (void)owned;
      (void)owned_capacity;
      if (n > 0) __builtin_memcpy(static_cast<void*>(to), from, static_cast<std::size_t>(n) * sizeof(T));
    } else {
      i32 made = 0;
      try {
        for (; made < n; ++made) ::new (static_cast<void*>(to + made)) T(from[made]);
      } catch (...) {
        while (made-- > 0) to[made].~T();
        if (owned != nullptr) hidden::array_release(owned, owned_capacity, sizeof(T));
        throw;
      }
    }
  }

  void copy_from_empty(array_const_ref<T> elements) {
    if (elements.size() <= 0) return;
    hidden::array_check_reserve(elements.size(), limit);
    T* fresh = allocate(elements.size());
    copy_construct(fresh, elements.data(), elements.size(), fresh, elements.size());
    data_ = fresh;
    size_ = elements.size();
    capacity_ = elements.size();
  }

  void destroy_range(i32 from, i32 to) noexcept {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (i32 i = to; i-- > from;) data_[i].~T();
    }
  }

  template <class V>
  void insert_one(i32 pos, V&& value) {
    ORV_ASSERT(pos >= 0 && pos <= size_);
    if (pos == size_) {
      emplace_back(std::forward<V>(value));
      return;
    }
    if (size_ == capacity_) {
      const i32 grown = hidden::array_grown_capacity(size_, 1, limit);
      T* fresh = allocate(grown);
      try {
        ::new (static_cast<void*>(fresh + pos)) T(std::forward<V>(value));
      } catch (...) {
        hidden::array_release(fresh, grown, sizeof(T));
        throw;
      }
      adopt(fresh, grown, pos, 1);
      ++size_;
      return;
    }
    T saved(std::forward<V>(value));  // the value may be an element that moves
    if constexpr (hidden::is_trivial_element_v<T>) {
      __builtin_memmove(static_cast<void*>(data_ + pos + 1), data_ + pos,
                        static_cast<std::size_t>(size_ - pos) * sizeof(T));
      ++size_;
      __builtin_memcpy(static_cast<void*>(data_ + pos), &saved, sizeof(T));
    } else {
      ::new (static_cast<void*>(data_ + size_)) T(std::move(data_[size_ - 1]));
      ++size_;
      for (i32 i = size_ - 2; i > pos; --i) data_[i] = std::move(data_[i - 1]);
      data_[pos] = std::move(saved);
    }
  }

  // Inserts `count` copies of `value` (not an element of this array) before pos.
  void insert_copies(i32 pos, i32 count, const T& value) {
    if (count <= 0) return;
    if (count > capacity_ - size_) {
      const i32 grown = hidden::array_grown_capacity(size_, count, limit);
      T* fresh = allocate(grown);
      i32 made = 0;
      try {
        for (; made < count; ++made) ::new (static_cast<void*>(fresh + pos + made)) T(value);
      } catch (...) {
        while (made-- > 0) fresh[pos + made].~T();
        hidden::array_release(fresh, grown, sizeof(T));
        throw;
      }
      adopt(fresh, grown, pos, count);
      size_ += count;
      return;
    }
    // Build the copies at the end, then rotate them into place: moves cannot
    // fail, so a failed copy leaves the array as it was.
    const i32 old_size = size_;
    try {
      for (; size_ < old_size + count; ++size_) ::new (static_cast<void*>(data_ + size_)) T(value);
    } catch (...) {
      pop_back_n(size_ - old_size);
      throw;
    }
    reverse(pos, old_size);
    reverse(old_size, size_);
    reverse(pos, size_);
  }

  void reverse(i32 first, i32 last) noexcept {
    while (first + 1 < last) {
      --last;
      T held(std::move(data_[first]));
      data_[first] = std::move(data_[last]);
      data_[last] = std::move(held);
      ++first;
    }
  }

  T* data_;
  i32 size_;
  i32 capacity_;
};

// A growable array of plain elements (pointers) whose first N live inside
// the object: the child and pair lists of tree nodes mostly hold one or two
// entries, which then take no block of their own. The capacity is N while the
// elements live inside; the first growth beyond moves them to a heap block
// (array's growth rule, so at least 4), and from then on the rules of array
// hold: reserve() and reserve_more() allocate exactly what they are asked
// for, the block never shrinks until the array is destroyed or moved from,
// and it is zero-filled over its capacity before it is released. A
// moved-from array is empty with its room inside; a destroyed one is
// poisoned as array's. Element addresses change on growth and on moves.
template <class T, i32 N>
class inline_array {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>, "plain elements only");
  static_assert(N >= 1 && N <= 8, "a few elements inside");

 public:
  using value_type = T;
  static constexpr i32 limit = array<T>::limit;

  inline_array() noexcept : size_(0), capacity_(N) {}
  inline_array(const inline_array&) = delete;
  inline_array& operator=(const inline_array&) = delete;
  inline_array(inline_array&& other) noexcept : slots_(other.slots_), size_(other.size_), capacity_(other.capacity_) {
    other.reset_inside();
  }
  // Releases this array's block, then takes the source's contents; the
  // source is left empty with its room inside.
  inline_array& operator=(inline_array&& other) noexcept {
    if (this == &other) return *this;
    release_block();
    slots_ = other.slots_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.reset_inside();
    return *this;
  }
  ~inline_array() {
    release_block();
    slots_.heap = static_cast<T*>(hidden::poisoned_pointer());
    size_ = 0x7fffffff;
    capacity_ = 0x3fffffff;
    hidden::keep_stores(this);
  }

  T* data() noexcept { return capacity_ > N ? slots_.heap : slots_.inside; }
  const T* data() const noexcept { return capacity_ > N ? slots_.heap : slots_.inside; }
  i32 size() const noexcept { return size_; }
  i32 capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size_; }
  T& operator[](i32 index) noexcept {
    ORV_ASSERT(index >= 0 && index < size_);
    return data()[index];
  }
  const T& operator[](i32 index) const noexcept {
    ORV_ASSERT(index >= 0 && index < size_);
    return data()[index];
  }
  T& back() noexcept {
    ORV_ASSERT(size_ > 0);
    return data()[size_ - 1];
  }

  void push_back(T value) {
    if (size_ == capacity_) move_to_block(hidden::array_grown_capacity(size_, 1, limit));
    data()[size_++] = value;
  }
  // Inserts one element before `pos` (0 <= pos <= size).
  void insert(i32 pos, T value) {
    ORV_ASSERT(pos >= 0 && pos <= size_);
    if (size_ == capacity_) move_to_block(hidden::array_grown_capacity(size_, 1, limit));
    T* const at = data() + pos;
    __builtin_memmove(static_cast<void*>(at + 1), at, static_cast<std::size_t>(size_ - pos) * sizeof(T));
    *at = value;
    ++size_;
  }
  // Appends a run of elements that does not lie inside this array.
  void append(const T* run, i32 count) {
    if (count <= 0) return;
    if (count > capacity_ - size_) move_to_block(hidden::array_grown_capacity(size_, count, limit));
    __builtin_memcpy(static_cast<void*>(data() + size_), run, static_cast<std::size_t>(count) * sizeof(T));
    size_ += count;
  }
  // Removes [pos, pos + count), moving the tail down; capacity unchanged.
  void erase(i32 pos, i32 count) noexcept {
    ORV_ASSERT(pos >= 0 && count >= 0 && pos <= size_ && count <= size_ - pos);
    if (count <= 0) return;
    T* const at = data() + pos;
    __builtin_memmove(static_cast<void*>(at), at + count, static_cast<std::size_t>(size_ - pos - count) * sizeof(T));
    size_ -= count;
  }
  void pop_back_n(i32 n) noexcept {
    ORV_ASSERT(n >= 0 && n <= size_);
    size_ -= n;
  }
  void clear() noexcept { size_ = 0; }
  // Releases the block, if any (wiped, as on destruction), and leaves the
  // array empty with its room inside.
  void reset() noexcept {
    release_block();
    reset_inside();
  }

  // Makes the capacity exactly n when it is smaller.
  void reserve(i32 n) {
    if (n <= capacity_) return;
    hidden::array_check_reserve(n, limit);
    move_to_block(n);
  }
  // Makes room for k more elements (capacity exactly size + k) when fewer are spare.
  void reserve_more(i32 k) {
    if (k <= capacity_ - size_) return;
    hidden::array_check_reserve_more(size_, k, limit);
    move_to_block(size_ + k);
  }

 private:
  // Moves the elements into a new heap block of `capacity` (> N) and
  // releases the old block, if any.
  void move_to_block(i32 capacity) {
    T* const fresh = static_cast<T*>(hidden::array_allocate(capacity, sizeof(T)));
    // Most moves reserve ahead for an empty array (a builder that knows its
    // count): no copy then, not even a call.
    if (size_ > 0) __builtin_memcpy(static_cast<void*>(fresh), data(), static_cast<std::size_t>(size_) * sizeof(T));
    release_block();
    slots_.heap = fresh;
    capacity_ = capacity;
  }
  void release_block() noexcept {
    if (capacity_ > N) hidden::array_release(slots_.heap, capacity_, sizeof(T));
  }
  void reset_inside() noexcept {
    slots_ = storage();
    size_ = 0;
    capacity_ = N;
  }

  union storage {
    T inside[N] = {};
    T* heap;
  };
  storage slots_;
  i32 size_;
  i32 capacity_;
};

// An exact-size heap block of trivially copyable elements (key material,
// big-integer components, audio sample blocks): no spare capacity.
// Storage is zero-filled over its size before it is released.
template <class T>
class buffer {
  static_assert(std::is_trivially_copyable_v<T>, "buffer holds plain data");

 public:
  using value_type = T;

  buffer() noexcept : size_(0), data_(nullptr) {}
  explicit buffer(array_const_ref<T> elements) : buffer() { assign(elements); }
  buffer(const buffer& other) : buffer() { assign(other.ref()); }
  buffer(buffer&& other) noexcept : size_(other.size_), data_(other.data_) {
    other.size_ = 0;
    other.data_ = nullptr;
  }
  ~buffer() {
    hidden::array_release(data_, size_, sizeof(T));
    data_ = static_cast<T*>(hidden::poisoned_pointer());
    size_ = 0x7fffffff;
    hidden::keep_stores(this);
  }
  buffer& operator=(const buffer& other) {
    assign(other.ref());
    return *this;
  }
  buffer& operator=(buffer&& other) noexcept {
    if (this != &other) {
      hidden::array_release(data_, size_, sizeof(T));
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  buffer& operator=(array_const_ref<T> elements) {
    assign(elements);
    return *this;
  }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  i32 size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& operator[](i32 index) noexcept {
    ORV_ASSERT(index >= 0 && index < size_);
    return data_[index];
  }
  const T& operator[](i32 index) const noexcept {
    ORV_ASSERT(index >= 0 && index < size_);
    return data_[index];
  }
  array_const_ref<T> ref() const noexcept { return array_const_ref<T>(data_, size_); }
  array_ref<T> ref() noexcept { return array_ref<T>(data_, size_); }
  operator array_const_ref<T>() const noexcept { return ref(); }  // NOLINT: implicit by design

  // Copies the view in; when the sizes differ, exactly the new size is
  // allocated and the old block wiped and freed.
  void assign(array_const_ref<T> elements) {
    const i32 n = elements.size();
    if (n == size_) {
      if (n > 0) __builtin_memmove(static_cast<void*>(data_), elements.data(), static_cast<std::size_t>(n) * sizeof(T));
      return;
    }
    hidden::array_check_reserve(n, array<T>::limit);
    T* fresh = n > 0 ? static_cast<T*>(hidden::array_allocate(n, sizeof(T))) : nullptr;
    if (n > 0) __builtin_memcpy(static_cast<void*>(fresh), elements.data(), static_cast<std::size_t>(n) * sizeof(T));
    hidden::array_release(data_, size_, sizeof(T));
    data_ = fresh;
    size_ = n;
  }

  // Grow-only reallocation: the size becomes max(size, n). When it grows, new
  // uninitialised storage replaces the old, whose contents are not kept.
  void grow(i32 n) {
    if (n <= size_) return;
    hidden::array_check_reserve(n, array<T>::limit);
    T* fresh = static_cast<T*>(hidden::array_allocate(n, sizeof(T)));
    hidden::array_release(data_, size_, sizeof(T));
    data_ = fresh;
    size_ = n;
  }

 private:
  i32 size_;
  T* data_;
};

namespace hidden {

[[noreturn]] void throw_fixed_buffer_too_large();

// A small byte buffer kept in place (key buffers and similar), at most N bytes.
template <i32 N>
struct fixed_buffer {
  static_assert(N > 0);
  i32 size = 0;
  u8 data[N] = {};

  array_const_ref<u8> ref() const noexcept { return array_const_ref<u8>(data, size); }

  // Sets the size; beyond N throws "Requested capacity too large"; growing
  // zero-fills the new bytes.
  void resize(i32 n) {
    if (n > N) throw_fixed_buffer_too_large();
    if (n < 0) n = 0;
    if (n > size) __builtin_memset(data + size, 0, static_cast<std::size_t>(n - size));
    size = n;
  }

  // Extends both buffers with zeroes to the longer size, exchanges all bytes,
  // then gives each buffer the other's former size.
  void swap(fixed_buffer& other) noexcept {
    const i32 longer = size > other.size ? size : other.size;
    if (size < longer) __builtin_memset(data + size, 0, static_cast<std::size_t>(longer - size));
    if (other.size < longer)
      __builtin_memset(other.data + other.size, 0, static_cast<std::size_t>(longer - other.size));
    for (i32 i = 0; i < longer; ++i) {
      const u8 held = data[i];
      data[i] = other.data[i];
      other.data[i] = held;
    }
    const i32 held_size = size;
    size = other.size;
    other.size = held_size;
  }
};

}  // namespace hidden
}  // namespace orv
