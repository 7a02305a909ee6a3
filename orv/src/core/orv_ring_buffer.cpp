#include "orv_ring_buffer.h"

#include <cstring>

#include "orv_check.h"
#include "orv_memory.h"

namespace orv {

ring_buffer::~ring_buffer() {
  if (begin_ != nullptr) hidden::wipe_and_free(begin_, static_cast<std::size_t>(end_ - begin_ + 1));
}

i32 ring_buffer::size() const {
  if (write_ >= read_) return static_cast<i32>(write_ - read_);
  return static_cast<i32>((end_ - read_ + 1) + (write_ - begin_));
}

array_const_ref<u8> ring_buffer::readable() const {
  if (read_ > write_) return array_const_ref<u8>(read_, static_cast<i32>(end_ - read_ + 1));
  if (read_ < write_) return array_const_ref<u8>(read_, static_cast<i32>(write_ - read_));
  return array_const_ref<u8>();
}

ring_buffer& ring_buffer::consume(i32 n) {
  if (n <= 0) return *this;
  if (read_ > write_) {
    const i32 run = static_cast<i32>(end_ - read_ + 1);
    const i32 taken = n < run ? n : run;
    read_ += taken;
    if (read_ > end_) read_ = begin_;
    n -= taken;
  }
  if (read_ < write_ && n > 0) {
    const i32 run = static_cast<i32>(write_ - read_);
    read_ += n < run ? n : run;
  }
  return *this;
}

bool ring_buffer::reserve(i32 n) {
  // A new buffer (all pointers null) has room for 0 bytes, so 0 or less
  // asks for nothing.
  if (end_ - begin_ >= n) return true;
  const i32 used = size();
  auto* fresh = static_cast<u8*>(hidden::allocate(static_cast<std::size_t>(n) + 1));
  i32 copied = 0;
  if (read_ > write_) {
    const i32 run = static_cast<i32>(end_ - read_ + 1);
    std::memcpy(fresh, read_, static_cast<std::size_t>(run));
    std::memcpy(fresh + run, begin_, static_cast<std::size_t>(write_ - begin_));
    copied = used;
  } else if (read_ < write_) {
    std::memcpy(fresh, read_, static_cast<std::size_t>(used));
    copied = used;
  }
  if (begin_ != nullptr) hidden::wipe_and_free(begin_, static_cast<std::size_t>(end_ - begin_ + 1));
  begin_ = fresh;
  end_ = fresh + n;
  read_ = fresh;
  write_ = fresh + copied;
  return true;
}

bool ring_buffer::write(array_const_ref<u8> bytes) {
  i32 count = bytes.size();
  if (count <= 0) return true;
  const i32 used = size();
  // The storage of size + count bytes in use plus the free byte must fit.
  if (count > 0x7ffffffe - used) hidden::throw_capacity_too_large(ORV_HERE);
  const i32 room = static_cast<i32>(end_ - begin_) - used;
  if (room < count) reserve(used + count);
  const u8* from = bytes.data();
  if (write_ >= read_) {
    // Up to the end of the storage, one byte short when read sits at begin
    // so that write never catches up with read.
    const i32 run = static_cast<i32>(end_ - write_ + 1) - (read_ == begin_ ? 1 : 0);
    const i32 chunk = count < run ? count : run;
    std::memcpy(write_, from, static_cast<std::size_t>(chunk));
    write_ += chunk;
    if (write_ > end_) write_ = begin_;
    from += chunk;
    count -= chunk;
  }
  if (count > 0) {
    std::memcpy(write_, from, static_cast<std::size_t>(count));
    write_ += count;
  }
  return true;
}

}  // namespace orv
