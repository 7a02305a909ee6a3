// orv_stable_string.h: `orv::stable_string` and `orv::stable_wstring`,
// immutable reference-counted strings that cost one pointer to hold and one
// atomic increment to copy, and the two process-wide pools that intern them.
//
// A shared block is {u32 reference count; u32 length; characters; NUL}; a
// value points at the characters. The empty value is a static block whose
// count is never read or written. New values are interned: looked up in the
// pool of their width, a cache of recently used texts, so that the same text
// made twice usually shares one block. The pool is a cache, not a registry:
// equal values need not share a block, and equality compares contents.
//
// Pools: 512 buckets (chosen by the lookup3 hash of the text's bytes), each
// with its own lock and 8 slots, most favoured first; a hit climbs halfway
// to the front, a new text enters at the back and evicts slot 7 when the
// bucket is full. The pools are created on first use and never destroyed:
// threads may still intern while static objects are destroyed at exit.
// Blocks are zero-filled when the last reference goes.
// Immortal blocks (made by `immortal()`, for the constant names a parser
// hands out in every message) carry the count kImmortalCount, which is never
// changed: copying or dropping such a value touches no shared count. They are
// never pooled nor freed.
// Thread: values are thread-compatible; copies may live on any thread (the
//   counts are atomic); interning is thread-safe (one bucket lock at a time).
// Errors: interning may raise std::bad_alloc.
#pragma once

#include <utility>

#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv {

namespace hidden {

// A hash for small tables of texts, in constant time: the length and the
// first and last eight bytes (fewer for short texts). Texts that differ only
// in the middle just share a slot.
inline u32 short_text_hash(array_const_ref<char> text) noexcept {
  const char* p = text.data();
  const i32 n = text.size();
  u64 head = 0;
  u64 tail = 0;
  if (n >= 8) {
    __builtin_memcpy(&head, p, 8);
    __builtin_memcpy(&tail, p + n - 8, 8);
  } else if (n >= 4) {
    u32 first = 0;
    u32 last = 0;
    __builtin_memcpy(&first, p, 4);
    __builtin_memcpy(&last, p + n - 4, 4);
    head = first;
    tail = last;
  } else if (n > 0) {
    head = static_cast<u64>(static_cast<u8>(p[0])) << 16 | static_cast<u64>(static_cast<u8>(p[n / 2])) << 8 |
           static_cast<u8>(p[n - 1]);
  }
  const u64 mixed = (head * 0x9E3779B97F4A7C15ull) ^ (tail + static_cast<u64>(n)) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<u32>(mixed >> 32) ^ static_cast<u32>(mixed);
}

// Equal texts; short ones (names, tokens) without a library call.
inline bool same_short_text(array_const_ref<char> a, array_const_ref<char> b) noexcept {
  return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

// The two words in front of the characters of a shared block.
struct shared_block_header {
  u32 count;
  u32 length;
};

// The count of an immortal block. An ordinary count cannot reach it: every
// reference is a value of at least one pointer, and 2^32 - 1 of them do not
// fit beside the block in a process.
constexpr u32 kImmortalCount = 0xFFFFFFFFu;

template <class C>
inline shared_block_header* header_of(const C* chars) noexcept {
  return reinterpret_cast<shared_block_header*>(const_cast<char*>(reinterpret_cast<const char*>(chars)) -
                                                sizeof(shared_block_header));
}

// A block whose count is kept: not empty and not immortal.
template <class C>
inline bool counted_block(const C* chars) noexcept {
  const shared_block_header* header = header_of(chars);
  return header->length != 0 && __atomic_load_n(&header->count, __ATOMIC_RELAXED) != kImmortalCount;
}

// The static empty blocks.
template <class C>
struct empty_shared_block {
  shared_block_header header;
  C chars[1];
};
extern const empty_shared_block<char> empty_stable_string;
extern const empty_shared_block<char16_t> empty_stable_wstring;

template <class C>
constexpr const C* empty_shared_chars() noexcept {
  if constexpr (sizeof(C) == 1) {
    return empty_stable_string.chars;
  } else {
    return empty_stable_wstring.chars;
  }
}

// Drops one reference of a non-empty block, freeing it at the last; an
// immortal block is left alone.
template <class C>
void release_shared_block(const C* chars) noexcept;
// Drops `count` references of a non-empty block in one step (none of an
// immortal one).
template <class C>
void release_shared_blocks(const C* chars, u32 count) noexcept;

// The process-wide pool of one width.
template <class C>
class basic_string_pool {
 public:
  static basic_string_pool& instance();

  // The pooled block holding `text` (non-empty) with one new reference for
  // the caller, or null.
  const C* find(array_const_ref<C> text);
  // Adds a block to its bucket; the pool takes one reference.
  void insert(const C* block);
  // The pooled block holding `text` (non-empty), made and added when there
  // is none, with one new reference for the caller; one hash and one lock.
  const C* find_or_add(array_const_ref<C> text);

 private:
  struct bucket;
  basic_string_pool();
  bucket& bucket_of(u32 hash) noexcept;

  bucket* buckets_;  // 512, never freed
};

using string_pool = basic_string_pool<char>;
using wstring_pool = basic_string_pool<char16_t>;

extern template class basic_string_pool<char>;
extern template class basic_string_pool<char16_t>;

}  // namespace hidden

template <class C>
class basic_stable_string {
 public:
  using view = array_const_ref<C>;

  basic_stable_string() noexcept : chars_(hidden::empty_shared_chars<C>()) {}
  basic_stable_string(view text) : chars_(intern(text)) {}            // NOLINT: implicit by design
  basic_stable_string(const C* text) : chars_(intern(view(text))) {}  // NOLINT: implicit by design
  // Interns a string that is being discarded, adopting its heap buffer when
  // the text is not pooled yet (the string is then left empty).
  explicit basic_stable_string(basic_string<C>&& discarded) : chars_(intern(std::move(discarded))) {}
  basic_stable_string(const basic_stable_string& other) noexcept : chars_(other.chars_) { add_reference(chars_); }
  basic_stable_string(basic_stable_string&& other) noexcept : chars_(other.chars_) {
    other.chars_ = hidden::empty_shared_chars<C>();
  }
  ~basic_stable_string() { release(chars_); }

  // Takes the new value by value and swaps, so self-assignment is harmless.
  basic_stable_string& operator=(basic_stable_string other) noexcept {
    std::swap(chars_, other.chars_);
    return *this;
  }
  basic_stable_string& operator=(view text) { return *this = basic_stable_string(text); }
  basic_stable_string& operator=(const C* text) { return *this = basic_stable_string(view(text)); }

  // A value with a block of its own, not looked up in nor added to the
  // pool: for texts that will hardly be made twice.
  static basic_stable_string unpooled(view text);

  // A value whose block is never freed nor pooled, and whose copies touch no
  // shared count (each copy or release skips the atomic step). Only for
  // constant, public names made once and held for the life of the process
  // (a parser's table of names): the block is never wiped.
  static basic_stable_string immortal(view text);
  bool is_immortal() const noexcept {
    return __atomic_load_n(&hidden::header_of(chars_)->count, __ATOMIC_RELAXED) == hidden::kImmortalCount;
  }

  // For owners that hand out copies of one value many times (a parser's
  // table of names): reserve_copies() takes `count` references on the block
  // in one atomic step, each reserved_copy() hands one of them out without
  // touching the count, and release_reserved() gives back those not handed
  // out. The owner keeps the tally; the empty value needs none of this.
  void reserve_copies(u32 count) const noexcept {
    if (hidden::counted_block(chars_)) __atomic_add_fetch(&hidden::header_of(chars_)->count, count, __ATOMIC_RELAXED);
  }
  basic_stable_string reserved_copy() const noexcept { return basic_stable_string(chars_, adopt_reference); }
  void release_reserved(u32 count) const noexcept {
    if (count != 0 && hidden::counted_block(chars_)) hidden::release_shared_blocks(chars_, count);
  }

  // A shared block holding the text, with one reference for the caller.
  static const C* intern(view text);
  static const C* intern(basic_string<C>&& discarded);

  const C* data() const noexcept { return chars_; }
  const C* c_str() const noexcept { return chars_; }
  i32 size() const noexcept { return static_cast<i32>(hidden::header_of(chars_)->length); }
  bool empty() const noexcept { return size() == 0; }
  view ref() const noexcept { return view(chars_, size()); }
  operator view() const noexcept { return ref(); }  // NOLINT: implicit by design
  const C* begin() const noexcept { return chars_; }
  const C* end() const noexcept { return chars_ + size(); }

  // References held on the block (values and the pool); 0 for the empty
  // value, kImmortalCount for an immortal one. For tests and diagnostics.
  u32 reference_count() const noexcept {
    return empty() ? 0 : __atomic_load_n(&hidden::header_of(chars_)->count, __ATOMIC_RELAXED);
  }

  friend bool operator==(const basic_stable_string& a, const basic_stable_string& b) noexcept {
    return a.chars_ == b.chars_ || a.ref() == b.ref();
  }
  friend bool operator==(const basic_stable_string& a, view b) noexcept { return a.ref() == b; }

 private:
  enum adopt_tag { adopt_reference };
  basic_stable_string(const C* chars, adopt_tag) noexcept : chars_(chars) {}

  static void add_reference(const C* chars) noexcept {
    if (hidden::counted_block(chars)) __atomic_add_fetch(&hidden::header_of(chars)->count, 1u, __ATOMIC_RELAXED);
  }
  static void release(const C* chars) noexcept {
    // The one empty block is told by its address, not by a load of its
    // length: dropping a value that was moved from, whose pointer the
    // compiler then knows, costs nothing.
    if (chars != hidden::empty_shared_chars<C>() &&
        __atomic_load_n(&hidden::header_of(chars)->count, __ATOMIC_RELAXED) != hidden::kImmortalCount) {
      hidden::release_shared_block(chars);
    }
  }

  const C* chars_;
};

using stable_string = basic_stable_string<char>;
using stable_wstring = basic_stable_string<char16_t>;

extern template class basic_stable_string<char>;
extern template class basic_stable_string<char16_t>;

}  // namespace orv
