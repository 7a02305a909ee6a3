#include "orv_encrypting_serializer.h"

#include <utility>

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

void encrypting_serializer_common::move_to(i64 position) noexcept {
  if (position == position_) return;
  position_ = position;
  keystream_.seek(static_cast<u64>(position));
}

i64 encrypting_serializer_common::follow(i64 position) noexcept {
  move_to(position);
  return position;
}

i64 encrypting_serializer_common::seek_set(i64 position) {
  ORV_THROW_IF(underlying_ == nullptr);
  return follow(underlying_->seek_set(position));
}

i64 encrypting_serializer_common::seek_cur(i64 offset) {
  ORV_THROW_IF(underlying_ == nullptr);
  return follow(underlying_->seek_cur(offset));
}

i64 encrypting_serializer_common::seek_end(i64 offset) {
  ORV_THROW_IF(underlying_ == nullptr);
  return follow(underlying_->seek_end(offset));
}

i64 current_position(commonlizer* stream) {
  if (stream == nullptr) return 0;
  orv::seekable* part = stream->seekable();
  return part != nullptr ? part->seek_cur(0) : 0;
}

}  // namespace orv::hidden

namespace orv {

encrypting_deserializer::encrypting_deserializer(auto_ptr<deserializer>&& source, array_const_ref<u8> key)
    : hidden::encrypting_serializer_common(key, hidden::current_position(source.get())), source_(std::move(source)) {
  set_underlying(source_ ? source_->seekable() : nullptr);
}

u64 encrypting_deserializer::read(array_ref<u8> buffer) {
  if (!source_) return 0;
  const u64 taken = source_->read(buffer);
  const i32 n = taken > static_cast<u64>(buffer.size()) ? buffer.size() : static_cast<i32>(taken);
  apply(buffer.sub(0, n));
  return taken;
}

decrypting_serializer::decrypting_serializer(auto_ptr<serializer>&& sink, array_const_ref<u8> key)
    : hidden::encrypting_serializer_common(key, hidden::current_position(sink.get())), sink_(std::move(sink)) {
  set_underlying(sink_ ? sink_->seekable() : nullptr);
}

u64 decrypting_serializer::write(array_const_ref<u8> bytes) {
  // The scratch buffer only grows: a larger one replaces it (the old one is
  // wiped; its contents are not kept).
  scratch_.grow(bytes.size());
  array_ref<u8> work = scratch_.ref().sub(0, bytes.size());
  if (bytes.size() > 0) __builtin_memcpy(work.data(), bytes.data(), static_cast<std::size_t>(bytes.size()));
  const i64 start = position();
  apply(work);
  if (!sink_) {
    move_to(start);
    return 0;
  }
  const u64 taken = sink_->write(work);
  const i64 n = taken > static_cast<u64>(bytes.size()) ? bytes.size() : static_cast<i64>(taken);
  // Keep the keystream aligned with what the sink actually took.
  move_to(start + n);
  return taken;
}

}  // namespace orv
