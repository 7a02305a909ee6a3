#include "orv_memory.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace orv::hidden {
namespace {

std::atomic<release_observer> g_release_observer{nullptr};

// Small blocks come in classes of 16-byte steps; a block of a class is
// always allocated at the class's full size, so any cached block of the
// class serves any request of it.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = small_block_limit / kGranule;

constexpr std::size_t class_of(std::size_t bytes) noexcept {
  return (bytes - 1) / kGranule;
}

struct cached_block {
  cached_block* next;
};

// The released small blocks of one thread, wiped, newest first per class.
// It lives on the heap and is listed in `g_caches`, so that leak checkers,
// which may not see every thread's TLS, find the cached blocks reachable.
struct block_cache {
  cached_block* heads[kClasses] = {};
  std::size_t bytes = 0;  // held in all classes
  block_cache* previous = nullptr;
  block_cache* next = nullptr;
};

// Guards the list of the threads' caches (changed only when a thread makes
// its cache and when it exits). Plain data: never destroyed, since detached
// threads may exit after static destruction.
pthread_mutex_t g_caches_lock = PTHREAD_MUTEX_INITIALIZER;
block_cache* g_caches = nullptr;

// A thread's handle on its cache: made at the thread's first release of a
// small block, emptied and freed when the thread exits.
struct cache_handle {
  constexpr cache_handle() noexcept = default;
  ~cache_handle() {
    closed = true;
    block_cache* const own = cache;
    if (own == nullptr) return;
    cache = nullptr;
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (cached_block* block = own->heads[c]) {
        ASAN_UNPOISON_MEMORY_REGION(block, (c + 1) * kGranule);
        own->heads[c] = block->next;
        ::operator delete(block);
      }
    }
    pthread_mutex_lock(&g_caches_lock);
    if (own->previous != nullptr) own->previous->next = own->next;
    if (own->next != nullptr) own->next->previous = own->previous;
    if (g_caches == own) g_caches = own->next;
    pthread_mutex_unlock(&g_caches_lock);
    delete own;
  }

  block_cache* cache = nullptr;
  bool closed = false;  // the thread is exiting: nothing is cached any more
};

thread_local cache_handle t_cache;

block_cache* make_cache() {
  auto* fresh = new (std::nothrow) block_cache();
  if (fresh == nullptr) return nullptr;
  pthread_mutex_lock(&g_caches_lock);
  fresh->next = g_caches;
  if (g_caches != nullptr) g_caches->previous = fresh;
  g_caches = fresh;
  pthread_mutex_unlock(&g_caches_lock);
  return fresh;
}

}  // namespace

void* allocate(std::size_t bytes) {
  if (bytes == 0 || bytes > small_block_limit) return ::operator new(bytes);
  const std::size_t c = class_of(bytes);
  const std::size_t size = (c + 1) * kGranule;
  block_cache* const cache = t_cache.cache;
  cached_block* const block = cache != nullptr ? cache->heads[c] : nullptr;
  if (block == nullptr) {
    void* fresh = ::operator new(size);
    // The slack beyond the request is no one's: a write there is reported.
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(fresh) + bytes, size - bytes);
    return fresh;
  }
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  cache->heads[c] = block->next;
  // The next allocation of this class reads the next block's link: fetch it
  // now, as cached blocks have gone cold.
  __builtin_prefetch(block->next);
  cache->bytes -= size;
  block->next = nullptr;  // the rest was wiped when the block was released
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(block) + bytes, size - bytes);
  return block;
}

void* allocate_or_null(std::size_t bytes) noexcept {
  try {
    return allocate(bytes);
  } catch (...) {
    return nullptr;
  }
}

namespace {

// wipe()'s body, inline in wipe_and_free(), which runs for every released
// node, pair and string block.
inline void wipe_inline(void* block, std::size_t bytes) noexcept {
  // The small blocks of nodes, pairs and short strings are wiped inline by
  // overlapping fixed-size stores (a library call per block costs more than
  // the stores); the barrier after them keeps them as explicit_bzero would.
  auto* const p = static_cast<unsigned char*>(block);
  if (bytes >= 8 && bytes <= 64) {
    if (bytes >= 32) {
      __builtin_memset(p, 0, 16);
      __builtin_memset(p + 16, 0, 16);
      __builtin_memset(p + bytes - 32, 0, 16);
      __builtin_memset(p + bytes - 16, 0, 16);
    } else if (bytes >= 16) {
      __builtin_memset(p, 0, 16);
      __builtin_memset(p + bytes - 16, 0, 16);
    } else {
      __builtin_memset(p, 0, 8);
      __builtin_memset(p + bytes - 8, 0, 8);
    }
    keep_stores(block);
    return;
  }
  explicit_bzero(block, bytes);
}

}  // namespace

void wipe(void* block, std::size_t bytes) noexcept {
  if (block == nullptr || bytes == 0) return;
  wipe_inline(block, bytes);
}

void wipe_and_free(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes != 0) wipe_inline(block, bytes);
  if (release_observer observer = g_release_observer.load(std::memory_order_acquire)) {
    observer(block, bytes);
  }
  if (bytes != 0 && bytes <= small_block_limit && !t_cache.closed) {
    // A block released with fewer bytes than it has (an adopted string
    // buffer) joins a smaller class, which it serves as well.
    const std::size_t c = class_of(bytes);
    const std::size_t size = (c + 1) * kGranule;
    block_cache* cache = t_cache.cache;
    if (cache == nullptr) cache = t_cache.cache = make_cache();
    if (cache != nullptr && cache->bytes + size <= small_block_cache_bytes) {
      ASAN_UNPOISON_MEMORY_REGION(block, size);
      auto* cached = static_cast<cached_block*>(block);
      cached->next = cache->heads[c];
      cache->heads[c] = cached;
      cache->bytes += size;
      // All but the link: leak checkers ignore pointers in poisoned memory.
      ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + sizeof(cached_block), size - sizeof(cached_block));
      return;
    }
    ASAN_UNPOISON_MEMORY_REGION(block, size);
  }
  ::operator delete(block);
}

void notify_release(const void* block, std::size_t bytes) noexcept {
  if (release_observer observer = g_release_observer.load(std::memory_order_acquire)) observer(block, bytes);
}

void set_release_observer(release_observer observer) noexcept {
  g_release_observer.store(observer, std::memory_order_release);
}

}  // namespace orv::hidden
