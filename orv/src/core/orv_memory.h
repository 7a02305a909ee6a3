// orv_memory.h: the one allocate / wipe-and-free pair behind every string,
// array and buffer of the foundation.
// Every block is zero-filled over its whole size before it is released, so no
// former content (passwords, keys, message text) survives in freed memory.
// The wipe uses explicit_bzero, which the compiler may not drop as a dead
// store before free().
// Small blocks (up to `small_block_limit` bytes) are kept after their wipe
// in a cache of the releasing thread, up to `small_block_cache_bytes` per
// thread, and handed out again by that thread's next allocation of their
// size class: documents of many small strings and nodes, built and dropped
// again and again, then cost no system allocator work. The cache holds only
// wiped blocks (each carrying one link word) and is emptied when its thread
// exits; in sanitizer builds cached blocks are poisoned but for the link,
// so a use after release is still reported.
// Thread: thread-safe (the caches are per thread; a block may be released
// on another thread than the one that allocated it).
// Errors: allocate() throws std::bad_alloc like the global operator new.
#pragma once

#include <new>

#include "orv_types.h"

namespace orv::hidden {

// Blocks of up to this many bytes are small: allocated in 16-byte steps and
// cached per thread after release.
inline constexpr std::size_t small_block_limit = 512;
// What one thread's cache holds at most; beyond it released blocks go back
// to the system allocator.
inline constexpr std::size_t small_block_cache_bytes = 2 * 1024 * 1024;

// Returns a block of `bytes` bytes, suitably aligned for any fundamental type.
[[nodiscard]] void* allocate(std::size_t bytes);
// The same, or null when there is no memory.
[[nodiscard]] void* allocate_or_null(std::size_t bytes) noexcept;

// Zero-fills `bytes` bytes at `block` in a way the optimiser keeps.
void wipe(void* block, std::size_t bytes) noexcept;

// Zero-fills the block over `bytes` bytes and frees it; a null block is ignored.
void wipe_and_free(void* block, std::size_t bytes) noexcept;

// Test hook: when set, called with every block after it was wiped and just
// before it is freed. Tests use it to check that released storage holds only
// zeroes. Pass nullptr to remove it.
using release_observer = void (*)(const void* block, std::size_t bytes);
void set_release_observer(release_observer observer) noexcept;
// Shows a wiped block to the observer, if one is set: for allocators of
// their own that release blocks without wipe_and_free().
void notify_release(const void* block, std::size_t bytes) noexcept;
// Where the observer is kept; read inline by the allocators' fast paths,
// which leave every release to their slow path while one is set.
extern release_observer release_observer_hook;
inline bool release_observed() noexcept {
  return __atomic_load_n(&release_observer_hook, __ATOMIC_ACQUIRE) != nullptr;
}

// The all-ones address left in the pointer fields of destroyed objects, so
// that a use after destruction faults at once instead of reading stale data.
inline void* poisoned_pointer() noexcept {
  return reinterpret_cast<void*>(~static_cast<std::uintptr_t>(0));
}

// Stores into an object that is being destroyed are dead as far as the
// language is concerned and GCC removes them. Calling this after the poison
// stores makes the object's memory observable, so the stores stay.
inline void keep_stores(const void* object) noexcept {
  asm volatile("" : : "r"(object) : "memory");
}

// Zero-fills a whole object, padding included, as its destructor's last
// step: the state objects that hold secrets (keys, digest, cipher and
// generator states) wipe themselves this way, because wiping member by member
// leaves the padding and GCC drops plain stores into an object that is about
// to die. The object's members must be plain data or objects whose own
// destructors only wipe: those run afterwards, on the zeroed bytes.
template <class T>
inline void wipe_object(T* object) noexcept {
  wipe(object, sizeof(T));
  keep_stores(object);
}

}  // namespace orv::hidden

// In a class body: `new` and `delete` of the class's objects (plain and
// nothrow) take them from allocate() and release them wiped, so that the
// many small nodes of a type share the per-thread cache.
#define ORV_FOUNDATION_ALLOCATED(Class)                                          \
  static void* operator new(std::size_t bytes) {                                 \
    return ::orv::hidden::allocate(bytes);                                       \
  }                                                                              \
  static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { \
    return ::orv::hidden::allocate_or_null(bytes);                               \
  }                                                                              \
  static void operator delete(void* object, std::size_t bytes) noexcept {        \
    ::orv::hidden::wipe_and_free(object, bytes);                                 \
  }                                                                              \
  static void operator delete(void* object, const std::nothrow_t&) noexcept {    \
    ::orv::hidden::wipe_and_free(object, sizeof(Class));                         \
  }
