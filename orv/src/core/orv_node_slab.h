// orv_node_slab.h: `orv::hidden::node_slab<Size>`, where the many small
// nodes of parsed documents (XML and SIP tree nodes, their attribute pairs)
// come from: a thread takes 16 KiB chunks and hands out their slots one
// after the other, so a tree of a few hundred nodes costs a few allocations
// instead of one per node, and its nodes lie side by side, in the order a
// parse or a copy made them.
//
// Every node is still released one by one and zero-filled on release, as
// by `wipe_and_free` (the release observer of orv_memory.h sees it too). A
// released slot first joins a short free list of the releasing thread, up to
// `node_slab_free_slots` per slot size, and is that thread's next node of the
// size: making and releasing the nodes of one document after another then
// costs a few instructions each. Beyond the cap, and when the thread exits
// (its free lists are emptied then), a slot goes back to its chunk; a chunk
// goes back once every slot it handed out has come back and its thread has
// moved on to another chunk (or exited). Released chunks are kept for reuse
// up to 1 MiB in all, beyond that they go back to the system. A long-lived
// node keeps its chunk (at most 16 KiB) in place.
// In sanitizer builds slots not handed out are poisoned (a slot on a free
// list but for its last word, the link), so a use after release is still
// reported.
// Thread: thread-safe; a node may be released on any thread (chunk counts
//   are atomic, the slots being handed out and the free lists are per
//   thread).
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
// Released slots a thread keeps per slot size for its next nodes.
inline constexpr u32 node_slab_free_slots = 256;

// Where a thread hands out slots of one size.
struct node_slab_cursor {
  char* next;   // the next free slot of the current chunk
  char* end;    // the end of the current chunk's slots
  char* chunk;  // the current chunk, or null
  char* free;   // the last released slot kept, linked through its last word
  u32 free_room;  // how many more slots the free list takes: 0 until the
                  // thread first takes a chunk of the size or releases a
                  // slot of it, and again once the thread exits
  u32 size;     // slot size
  bool registered;
};

// Where a slot on a free list keeps the next one: its last word, so that in
// sanitizer builds a use of a released node's leading members is reported.
inline char*& node_slab_link(void* slot, std::size_t size) noexcept {
  return *reinterpret_cast<char**>(static_cast<char*>(slot) + size - sizeof(char*));
}

// The next slot of `cursor.size` bytes: a released one, else the current
// chunk's next, from a new chunk when the current one is full or there is
// none yet.
[[nodiscard]] void* node_slab_refill(node_slab_cursor& cursor);
// Releases a slot of `cursor.size` bytes that the caller has wiped.
void node_slab_release_wiped(node_slab_cursor& cursor, void* slot) noexcept;

template <std::size_t Size>
class node_slab {
  static_assert(Size % 8 == 0 && Size >= 8 && Size <= 512, "slots are whole words, at most 512 bytes");

 public:
  [[nodiscard]] static void* allocate() {
    node_slab_cursor& c = cursor;
#ifndef ORV_NODE_SLAB_CHECKED
    if (char* const slot = c.free) {
      c.free = node_slab_link(slot, Size);
      ++c.free_room;
      return slot;
    }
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
    node_slab_cursor& c = cursor;
#ifndef ORV_NODE_SLAB_CHECKED
    if (c.free_room != 0 && !release_observed()) {
      node_slab_link(slot, Size) = c.free;
      c.free = static_cast<char*>(slot);
      --c.free_room;
      return;
    }
#endif
    node_slab_release_wiped(c, slot);
  }

 private:
  static constinit inline thread_local node_slab_cursor cursor{nullptr, nullptr, nullptr, nullptr, 0, Size, false};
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
