/*
 * Carves equal blocks out of larger chunks and recycles them through an intrusive free list, the
 * link being stored in the first bytes of each free block. A new chunk is taken only when that
 * list is empty; chunks have a list of their own, which the destructor walks.
 */
#include "orv_block_pool.h"

#include <sanitizer/asan_interface.h>

#include "orv_check.h"
#include "orv_memory.h"

namespace orv {

block_pool::block_pool(u32 block_size, u32 blocks_per_chunk)
    : block_size_(((block_size < 8 ? 8 : block_size) + 7) & ~u32{7}), chunk_size_(0) {
  ORV_THROW_IF(block_size == 0 || blocks_per_chunk == 0);
  const u64 chunk = u64{block_size_} * blocks_per_chunk + sizeof(link);
  // Rounding up can wrap for sizes near 2^32, hence the test of the requested size as well.
  ORV_THROW_IF(block_size > 0x7ffffff0u || chunk > 0x7fffffffu);
  chunk_size_ = static_cast<u32>(chunk);
}

block_pool::~block_pool() {
  while (chunks_ != nullptr) {
    link* chunk = chunks_;
    ASAN_UNPOISON_MEMORY_REGION(chunk, chunk_size_);
    chunks_ = chunk->next;
    hidden::wipe_and_free(chunk, chunk_size_);
  }
  free_ = nullptr;
}

void block_pool::add_chunk() {
  auto* chunk = static_cast<link*>(hidden::allocate(chunk_size_));
  chunk->next = chunks_;
  chunks_ = chunk;
  // Each block joins the free list from the chunk's start to its end, so the
  // last block is handed out first.
  unsigned char* block = reinterpret_cast<unsigned char*>(chunk + 1);
  unsigned char* const end = reinterpret_cast<unsigned char*>(chunk) + chunk_size_;
  for (; block < end; block += block_size_) release(block);
}

void* block_pool::allocate() {
  if (free_ == nullptr) add_chunk();
  link* block = free_;
  // The link lies inside the poisoned block, so unpoisoning must come before reading it.
  ASAN_UNPOISON_MEMORY_REGION(block, block_size_);
  free_ = block->next;
  return block;
}

void block_pool::release(void* block) noexcept {
  link* freed = static_cast<link*>(block);
  freed->next = free_;
  free_ = freed;
  ASAN_POISON_MEMORY_REGION(block, block_size_);
}

}  // namespace orv
