// orv_ring_buffer.h: a growable first-in first-out store of bytes. A writer
// appends runs at one end; a reader takes the contiguous readable run from
// the other end and then releases it with consume(). A wrapped buffer takes
// two readable()/consume() rounds to drain.
// One storage byte always stays free, so that read == write means empty.
// Storage grows only to what a write needs, is wiped before it is released,
// and never shrinks.
// Owns: its storage.
// Thread: thread-compatible.
// Errors: growth raises std::bad_alloc, or `orv::general_exception`
//   "Requested capacity too large" beyond 0x7ffffffe bytes in use, leaving
//   the buffer unchanged.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv {

class ring_buffer : noncopyable {
 public:
  ring_buffer() = default;
  ~ring_buffer();

  // Bytes in use.
  i32 size() const;
  // The contiguous readable run; an empty view when nothing is readable.
  array_const_ref<u8> readable() const;
  // Releases up to n bytes from the read side; never more than are in use.
  ring_buffer& consume(i32 n);
  // Appends all bytes, growing the storage when needed.
  bool write(array_const_ref<u8> bytes);
  // Makes room for n bytes in use; nothing happens when there is room
  // already (a new buffer has room for 0).
  bool reserve(i32 n);

 private:
  u8* begin_ = nullptr;  // first storage byte
  u8* end_ = nullptr;    // last storage byte
  u8* read_ = nullptr;
  u8* write_ = nullptr;
};

}  // namespace orv
