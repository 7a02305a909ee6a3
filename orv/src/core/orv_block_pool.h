// orv_block_pool.h: `orv::block_pool`, a fixed-size block allocator for
// many small nodes of one type (tree and list nodes): allocation pops a free
// list, release pushes onto it, and memory is taken from the system one
// chunk of `blocks per chunk` blocks at a time.
//
// Blocks are the requested size rounded up to a multiple of 8 (at least 8);
// a chunk is 8 bytes of link followed by its blocks, handed out from the end
// of the chunk backwards. Blocks are not cleared when handed out and are
// never returned to the system one by one; destruction frees (and wipes)
// every chunk, newest first, which invalidates blocks still outstanding.
// In sanitizer builds released blocks are poisoned, so a use after release
// is reported.
// Owns: its chunks.
// Thread: thread-compatible (owners lock where needed).
// Errors: allocate() raises std::bad_alloc when a chunk cannot be allocated;
//   a block size or count of 0, or a chunk beyond 2^31 bytes, throws
//   `orv::general_exception` at construction.
#pragma once

#include "orv_types.h"

namespace orv {

class block_pool : noncopyable {
 public:
  block_pool(u32 block_size, u32 blocks_per_chunk);
  ~block_pool();

  // One block of block_size() bytes, uninitialised.
  [[nodiscard]] void* allocate();
  // Puts a block of this pool back on the free list.
  void release(void* block) noexcept;

  u32 block_size() const noexcept { return block_size_; }
  u32 chunk_size() const noexcept { return chunk_size_; }

 private:
  struct link {
    link* next;
  };

  void add_chunk();

  u32 block_size_;
  u32 chunk_size_;
  link* chunks_ = nullptr;  // the newest chunk; each starts with a link to the previous one
  link* free_ = nullptr;    // the first free block; each starts with a link to the next
};

}  // namespace orv
