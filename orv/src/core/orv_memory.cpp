#include "orv_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace orv::hidden {
namespace {

std::atomic<release_observer> g_release_observer{nullptr};

}  // namespace

void* allocate(std::size_t bytes) {
  return ::operator new(bytes);
}

void wipe(void* block, std::size_t bytes) noexcept {
  if (block != nullptr && bytes != 0) explicit_bzero(block, bytes);
}

void wipe_and_free(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  wipe(block, bytes);
  if (release_observer observer = g_release_observer.load(std::memory_order_acquire)) {
    observer(block, bytes);
  }
  ::operator delete(block);
}

void set_release_observer(release_observer observer) noexcept {
  g_release_observer.store(observer, std::memory_order_release);
}

}  // namespace orv::hidden
