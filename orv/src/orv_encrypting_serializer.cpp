/*
 * Creates random stream keys, wipes them on destruction, and runs bytes through a keystream whose
 * offset is kept in step with a stream position.
 */
#include "orv_encrypting_serializer.h"

#include "orv_check.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"

namespace orv::hidden {

stream_key::~stream_key() {
  wipe(bytes, sizeof(bytes));
  size = 0x7fffffff;
  keep_stores(this);
}

stream_key encrypting_serializer_common::generate_key(i32 key_size) {
  ORV_THROW_IF(!is_valid_key_size(key_size));
  stream_key key;
  key.size = key_size;
  try {
    random::fill(array_ref<u8>(key.bytes, key_size));
  } catch (...) {
    wipe(key.bytes, sizeof(key.bytes));
    throw;
  }
  return key;
}

encrypting_serializer_common::encrypting_serializer_common(array_const_ref<u8> key, i64 position) {
  keystream_.cipher.set_encryption_key(key);
  position_ = position;
  keystream_.seek(static_cast<u64>(position));
}

void encrypting_serializer_common::apply(array_ref<u8> bytes) noexcept {
  keystream_.process(bytes);
  position_ += bytes.size();
}

// Sequential use needs no seek, since apply() advances `position_` itself: starting at 100,
// applying 16 bytes gives 116, and move_to(116) returns at once.
void encrypting_serializer_common::move_to(i64 position) noexcept {
  if (position == position_) return;
  position_ = position;
  keystream_.seek(static_cast<u64>(position));
}

}  // namespace orv::hidden
