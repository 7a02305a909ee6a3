// orv_node_slab.h: `orv::hidden::node_slab<Size>`, where the many small
// nodes of parsed documents (XML and SIP tree nodes, their attribute pairs)
// come from: a thread takes 16 KiB chunks and hands out their slots one
// after the other, so a tree of a few hundred nodes costs a few allocations
// instead of one per node, and its nodes lie side by side, in the order a
// parse or a copy made them.
//
// Every node is still released one by one and zero-filled on release, as
// by `wipe_and_free` (the release observer of orv_memory.h sees it too); a
// chunk goes back once every slot it handed out has been released and its
// thread has moved on to another chunk (or exited). Released chunks are kept
// for reuse up to 1 MiB in all, beyond that they go back to the system. A
// slot is not reused before its whole chunk is: a long-lived node keeps its
// chunk (at most 16 KiB) in place.
// In sanitizer builds slots not handed out are poisoned, so a use after
// release is still reported.
// Thread: thread-safe; a node may be released on any thread (chunk counts
//   are atomic, the slots being handed out are per thread).
// Errors: allocate() throws std::bad_alloc when no chunk can be had.
#pragma once

#include <new>

#include "orv_memory.h"
#include "orv_types.h"

// Address-sanitizer builds take every slot through the out-of-line path,
// which unpoisons it.
#if defined(__SANITIZE_ADDRESS__)
#define ORV_NODE_SLAB_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORV_NODE_SLAB_CHECKED 1
#endif
#endif

namespace orv::hidden {

inline constexpr std::size_t node_slab_chunk_bytes = 16 * 1024;

// Where a thread hands out slots of one size.
struct node_slab_cursor {
  char* next;   // the next free slot of the current chunk
  char* end;    // the end of the current chunk's slots
  char* chunk;  // the current chunk, or null
  u32 size;     // slot size
  bool registered;
};

// The next slot of `cursor.size` bytes, from a new chunk when the current
// one is full or there is none yet.
[[nodiscard]] void* node_slab_refill(node_slab_cursor& cursor);
// Releases a slot of `size` bytes that the caller has wiped.
void node_slab_release_wiped(void* slot, std::size_t size) noexcept;

template <std::size_t Size>
class node_slab {
  static_assert(Size % 8 == 0 && Size >= 8 && Size <= 512, "slots are whole words, at most 512 bytes");

 public:
  [[nodiscard]] static void* allocate() {
    node_slab_cursor& c = cursor;
#ifndef ORV_NODE_SLAB_CHECKED
    if (c.next != c.end) {
      void* slot = c.next;
      c.next += Size;
      return slot;
    }
#endif
    return node_slab_refill(c);
  }
  static void release(void* slot) noexcept {
    // A size known here: a few wide stores, kept as explicit_bzero would
    // keep them.
    __builtin_memset(slot, 0, Size);
    keep_stores(slot);
    node_slab_release_wiped(slot, Size);
  }

 private:
  static constinit inline thread_local node_slab_cursor cursor{nullptr, nullptr, nullptr, Size, false};
};

}  // namespace orv::hidden

// In a class body: `new` and `delete` of the class's objects (plain and
// nothrow) take slots of a node slab of their size.
#define ORV_NODE_SLAB_ALLOCATED(Class)                                                   \
  static void* operator new(std::size_t bytes) {                                         \
    (void)bytes;                                                                         \
    return ::orv::hidden::node_slab<(sizeof(Class) + 7) / 8 * 8>::allocate();            \
  }                                                                                      \
  static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {         \
    try {                                                                                \
      return operator new(bytes);                                                        \
    } catch (...) {                                                                      \
      return nullptr;                                                                    \
    }                                                                                    \
  }                                                                                      \
  static void operator delete(void* object) noexcept {                                   \
    if (object != nullptr) ::orv::hidden::node_slab<(sizeof(Class) + 7) / 8 * 8>::release(object); \
  }                                                                                      \
  static void operator delete(void* object, const std::nothrow_t&) noexcept { operator delete(object); }
