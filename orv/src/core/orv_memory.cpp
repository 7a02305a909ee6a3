#include "orv_memory.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace orv::hidden {
namespace {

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
  std::size_t room = small_block_cache_bytes;  // what may still join, in all classes
  block_cache* previous = nullptr;
  block_cache* next = nullptr;
};

// Guards the list of the threads' caches (changed only when a thread makes
// its cache and when it exits). Plain data: never destroyed, since detached
// threads may exit after static destruction.
pthread_mutex_t g_caches_lock = PTHREAD_MUTEX_INITIALIZER;
block_cache* g_caches = nullptr;

// What a thread has before its first release of a small block and after it
// exits: a cache that holds and takes nothing, never written.
constinit block_cache g_no_cache{{}, 0, nullptr, nullptr};

// The calling thread's cache. Plain data, so that the hit paths read it with
// one load and no check whether the thread's handle was made yet; they need
// not tell the empty stand-in apart either.
constinit thread_local block_cache* t_cache = &g_no_cache;
constinit thread_local bool t_closed = false;  // the thread is exiting: nothing is cached any more

void drop_cache(block_cache* own) noexcept {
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

// Empties and frees the thread's cache when the thread exits. Made with the
// cache, so only the slow path of a release touches it.
struct cache_handle {
  ~cache_handle() {
    t_closed = true;
    block_cache* const own = t_cache;
    t_cache = &g_no_cache;
    if (own != &g_no_cache) drop_cache(own);
  }
  bool armed = false;
};

thread_local cache_handle t_handle;

block_cache* make_cache() noexcept {
  auto* fresh = new (std::nothrow) block_cache();
  if (fresh == nullptr) return nullptr;
  t_handle.armed = true;  // registers the exit handler
  pthread_mutex_lock(&g_caches_lock);
  fresh->next = g_caches;
  if (g_caches != nullptr) g_caches->previous = fresh;
  g_caches = fresh;
  pthread_mutex_unlock(&g_caches_lock);
  t_cache = fresh;
  return fresh;
}

// A block the cache could not give: from the system allocator, at the full
// size of its class when it is small.
[[gnu::noinline]] void* allocate_fresh(std::size_t bytes) {
  if (bytes == 0 || bytes > small_block_limit) return ::operator new(bytes);
  const std::size_t size = (class_of(bytes) + 1) * kGranule;
  void* fresh = ::operator new(size);
  // The slack beyond the request is no one's: a write there is reported.
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(fresh) + bytes, size - bytes);
  return fresh;
}

}  // namespace

void* allocate(std::size_t bytes) {
  // bytes == 0 wraps to a class beyond the last.
  const std::size_t c = class_of(bytes);
  block_cache* const cache = t_cache;
  if (c >= kClasses) [[unlikely]]
    return allocate_fresh(bytes);
  cached_block* const block = cache->heads[c];
  if (block == nullptr) [[unlikely]]
    return allocate_fresh(bytes);
  const std::size_t size = (c + 1) * kGranule;
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  cache->heads[c] = block->next;
  // The next allocation of this class reads the next block's link: fetch it
  // now, as cached blocks have gone cold.
  __builtin_prefetch(block->next);
  cache->room += size;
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

namespace {

// Puts a wiped block of class `c` (`size` bytes) on the cache.
inline void cache_block(block_cache* cache, void* block, std::size_t c, std::size_t size) noexcept {
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  auto* cached = static_cast<cached_block*>(block);
  cached->next = cache->heads[c];
  cache->heads[c] = cached;
  cache->room -= size;
  // All but the link: leak checkers ignore pointers in poisoned memory.
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + sizeof(cached_block), size - sizeof(cached_block));
}

// The general release: any size, a null block, an observer to show the
// block to, a cache yet to make or full, an exiting thread. The cache is
// made at the thread's first release of a small block; a large block, a
// full cache or an exiting thread goes back to the system allocator.
[[gnu::noinline]] void wipe_and_free_slow(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes != 0) wipe_inline(block, bytes);
  if (release_observer observer = __atomic_load_n(&release_observer_hook, __ATOMIC_ACQUIRE)) observer(block, bytes);
  const std::size_t c = class_of(bytes);
  if (c >= kClasses) {
    ::operator delete(block);
    return;
  }
  const std::size_t size = (c + 1) * kGranule;
  block_cache* cache = t_cache;
  if (cache == &g_no_cache && !t_closed) cache = make_cache();
  if (cache != nullptr && cache->room >= size) return cache_block(cache, block, c, size);
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  ::operator delete(block);
}

}  // namespace

void wipe_and_free(void* block, std::size_t bytes) noexcept {
  // The common case, kept free of calls: a block of 8 to 64 bytes (a node,
  // a pair, a short pointer array or text) wiped by a few stores and put on
  // the thread's cache, no observer set.
  // A block released with fewer bytes than it has (an adopted string
  // buffer) joins a smaller class, which it serves as well.
  const std::size_t c = class_of(bytes);
  const std::size_t size = (c + 1) * kGranule;
  block_cache* const cache = t_cache;
  if (bytes - 8 > 64 - 8 || block == nullptr || cache->room < size ||
      release_observed()) [[unlikely]]
    return wipe_and_free_slow(block, bytes);
  wipe_inline(block, bytes);
  cache_block(cache, block, c, size);
}

release_observer release_observer_hook = nullptr;

void notify_release(const void* block, std::size_t bytes) noexcept {
  if (release_observer observer = __atomic_load_n(&release_observer_hook, __ATOMIC_ACQUIRE)) observer(block, bytes);
}

void set_release_observer(release_observer observer) noexcept {
  __atomic_store_n(&release_observer_hook, observer, __ATOMIC_RELEASE);
}

}  // namespace orv::hidden
