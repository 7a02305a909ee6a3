/*
 * Sizes, allocates and wipes the raw slot memory of the fifo template, which constructs and
 * destroys the entries itself.
 */
#include "orv_fifo.h"

#include "orv_check.h"
#include "orv_memory.h"

namespace orv::hidden {

u32 fifo_storage::grown_capacity(u32 capacity) {
  // Checked before doubling: 2^30 still grows to 2^31, but 2^31 doubled would wrap to 0.
  if (capacity >= kMaxCapacity) throw_general_exception("Message queue too large", ORV_HERE);
  return capacity == 0 ? kInitialCapacity : capacity * 2;
}

void* fifo_storage::allocate(u32 capacity, std::size_t slot_size) {
  try {
    return hidden::allocate(static_cast<std::size_t>(capacity) * slot_size);
  } catch (const std::bad_alloc&) {
    throw_out_of_memory(ORV_HERE);
  }
}

void fifo_storage::release(void* slots, u32 capacity, std::size_t slot_size) noexcept {
  // Both factors must match those given to allocate(), since they set how many bytes are wiped.
  wipe_and_free(slots, static_cast<std::size_t>(capacity) * slot_size);
}

}  // namespace orv::hidden
