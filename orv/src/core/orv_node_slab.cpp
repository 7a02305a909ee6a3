#include "orv_node_slab.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>

#include "orv_memory.h"

namespace orv::hidden {
namespace {

// A chunk starts with its header; its slots follow at kSlotsOffset.
// `pending` counts the slots handed out and not yet released, plus kOpen
// while a thread still hands out slots of the chunk: the handing out itself
// then touches no shared count, and the chunk cannot go back early.
struct chunk_header {
  u32 pending;
  u32 size;
};
constexpr std::size_t kSlotsOffset = 64;
constexpr u32 kOpen = 0x80000000u;
// Released chunks kept for reuse, in all threads.
constexpr int kKeptChunks = 64;

static_assert(node_slab_chunk_bytes >= kSlotsOffset + 512);

chunk_header* header_of_slot(const void* slot) noexcept {
  return reinterpret_cast<chunk_header*>(reinterpret_cast<std::uintptr_t>(slot) & ~(node_slab_chunk_bytes - 1));
}

char* slots_of(chunk_header* chunk) noexcept {
  return reinterpret_cast<char*>(chunk) + kSlotsOffset;
}

// Plain data, never destroyed: nodes may be released during static
// destruction and by threads that outlive it.
pthread_mutex_t g_kept_lock = PTHREAD_MUTEX_INITIALIZER;
chunk_header* g_kept[kKeptChunks];
int g_kept_count = 0;

// A chunk whose every slot was released (each wiped then): kept or freed.
void recycle(chunk_header* chunk) noexcept {
  pthread_mutex_lock(&g_kept_lock);
  if (g_kept_count < kKeptChunks) {
    g_kept[g_kept_count++] = chunk;
    chunk = nullptr;
  }
  pthread_mutex_unlock(&g_kept_lock);
  if (chunk == nullptr) return;
  ASAN_UNPOISON_MEMORY_REGION(chunk, node_slab_chunk_bytes);
  std::free(chunk);
}

// A chunk for slots of `size` bytes with `pending` set; its slots poisoned.
chunk_header* take_chunk(u32 size, u32 pending) {
  chunk_header* chunk = nullptr;
  pthread_mutex_lock(&g_kept_lock);
  if (g_kept_count > 0) chunk = g_kept[--g_kept_count];
  pthread_mutex_unlock(&g_kept_lock);
  if (chunk == nullptr) {
    chunk = static_cast<chunk_header*>(std::aligned_alloc(node_slab_chunk_bytes, node_slab_chunk_bytes));
    if (chunk == nullptr) throw std::bad_alloc();
    ASAN_POISON_MEMORY_REGION(slots_of(chunk), node_slab_chunk_bytes - kSlotsOffset);
  }
  chunk->pending = pending;
  chunk->size = size;
  return chunk;
}

// The thread no longer hands out slots of its chunk: drops kOpen less the
// slots it handed out, so that the count holds only the live ones.
void close_chunk(node_slab_cursor& cursor) noexcept {
  auto* chunk = reinterpret_cast<chunk_header*>(cursor.chunk);
  if (chunk == nullptr) return;
  const u32 handed = static_cast<u32>(static_cast<std::size_t>(cursor.next - slots_of(chunk)) / cursor.size);
  cursor.chunk = cursor.next = cursor.end = nullptr;
  if (__atomic_sub_fetch(&chunk->pending, kOpen - handed, __ATOMIC_ACQ_REL) == 0) recycle(chunk);
}

// Releases counted but not yet taken off their chunk's count: a tree's nodes
// lie mostly in a few chunks (one per slot size), so releasing them one by
// one takes one atomic step per run of slots of a chunk instead of one per
// slot. A few chunks are followed at once, as deleting a node releases its
// pairs (another size, another chunk) between the nodes. Until then a chunk
// only stays, as its count still holds them.
constexpr int kPendingChunks = 4;
struct pending_releases {
  chunk_header* chunk[kPendingChunks];
  u32 count[kPendingChunks];
  u32 next_out;  // the entry given up for a new chunk, in turn
};
constinit thread_local pending_releases t_pending{};

void take_off(chunk_header* chunk, u32 count) noexcept {
  if (__atomic_sub_fetch(&chunk->pending, count, __ATOMIC_ACQ_REL) == 0) recycle(chunk);
}

void flush_pending_entry(pending_releases& p, int i) noexcept {
  chunk_header* chunk = p.chunk[i];
  if (chunk == nullptr) return;
  const u32 count = p.count[i];
  p.chunk[i] = nullptr;
  p.count[i] = 0;
  take_off(chunk, count);
}

void flush_pending() noexcept {
  for (int i = 0; i < kPendingChunks; ++i) flush_pending_entry(t_pending, i);
}

// Gives the slots of a cursor's free list back to their chunks and takes
// no more (the thread is exiting).
void drain_free_list(node_slab_cursor& cursor) noexcept {
  cursor.free_room = 0;
  while (char* const slot = cursor.free) {
    ASAN_UNPOISON_MEMORY_REGION(slot + cursor.size - sizeof(char*), sizeof(char*));
    cursor.free = node_slab_link(slot, cursor.size);
    node_slab_link(slot, cursor.size) = nullptr;  // wiped whole, as released
    ASAN_POISON_MEMORY_REGION(slot, cursor.size);
    take_off(header_of_slot(slot), 1);
  }
}

// Closes the thread's chunks, empties its free lists and gives back its
// pending releases when it exits.
struct thread_cursors {
  constexpr thread_cursors() noexcept = default;
  ~thread_cursors() {
    closed = true;
    flush_pending();
    for (int i = 0; i < count; ++i) {
      drain_free_list(*cursors[i]);
      close_chunk(*cursors[i]);
    }
  }

  static constexpr int kMax = 8;  // slot sizes in use
  node_slab_cursor* cursors[kMax] = {};
  int count = 0;
  bool closed = false;
};

thread_local thread_cursors t_cursors;

// Lists the cursor for the thread's exit, which opens its free list; false
// when the thread is exiting or (never so far) uses too many sizes.
bool register_cursor(thread_cursors& own, node_slab_cursor& cursor) noexcept {
  if (own.closed) return false;
  if (cursor.registered) return true;
  if (own.count == thread_cursors::kMax) return false;
  own.cursors[own.count++] = &cursor;
  cursor.registered = true;
  cursor.free_room = node_slab_free_slots;
  return true;
}

}  // namespace

void* node_slab_refill(node_slab_cursor& cursor) {
  if (char* const slot = cursor.free) {
    ASAN_UNPOISON_MEMORY_REGION(slot, cursor.size);
    cursor.free = node_slab_link(slot, cursor.size);
    ++cursor.free_room;
    return slot;
  }
  if (cursor.next == cursor.end) {
    thread_cursors& own = t_cursors;
    if (!register_cursor(own, cursor)) {
      // The thread is exiting (or, never so far, uses too many sizes): a
      // chunk of this one slot, which goes back with it.
      void* single = slots_of(take_chunk(cursor.size, 1));
      ASAN_UNPOISON_MEMORY_REGION(single, cursor.size);
      return single;
    }
    close_chunk(cursor);
    chunk_header* chunk = take_chunk(cursor.size, kOpen);
    cursor.chunk = reinterpret_cast<char*>(chunk);
    cursor.next = slots_of(chunk);
    cursor.end = cursor.next + (node_slab_chunk_bytes - kSlotsOffset) / cursor.size * cursor.size;
  }
  void* slot = cursor.next;
  cursor.next += cursor.size;
  ASAN_UNPOISON_MEMORY_REGION(slot, cursor.size);
  return slot;
}

void node_slab_release_wiped(node_slab_cursor& cursor, void* slot) noexcept {
  const u32 size = cursor.size;
  notify_release(slot, size);
  if (!cursor.registered) register_cursor(t_cursors, cursor);
  if (cursor.free_room != 0) {
    node_slab_link(slot, size) = cursor.free;
    cursor.free = static_cast<char*>(slot);
    --cursor.free_room;
    // All but the link: leak checkers ignore pointers in poisoned memory.
    ASAN_POISON_MEMORY_REGION(slot, size - sizeof(char*));
    return;
  }
  ASAN_POISON_MEMORY_REGION(slot, size);
  chunk_header* chunk = header_of_slot(slot);
  pending_releases& p = t_pending;
  for (int i = 0; i < kPendingChunks; ++i) {
    if (p.chunk[i] == chunk) {
      ++p.count[i];
      return;
    }
  }
  if (t_cursors.closed) {
    take_off(chunk, 1);  // the thread is exiting: nothing is held back
    return;
  }
  const int out = static_cast<int>(p.next_out++ % kPendingChunks);
  flush_pending_entry(p, out);
  p.chunk[out] = chunk;
  p.count[out] = 1;
}

}  // namespace orv::hidden
