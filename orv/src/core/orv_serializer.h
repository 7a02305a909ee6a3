// orv_serializer.h: byte streams: the sink `orv::serializer`, the source
// `orv::deserializer`, the position interface `orv::seekable`, their common
// base `orv::commonlizer`, and the type-erasing holders `orv::serializer2`
// and `orv::deserializer2`.
//
// A producer of bytes (a writer, an archiver, a download) writes into any
// sink; a consumer (a parser, a multipart body, a player) reads from any
// source, whether a file, a memory block, a cipher or a transfer stands
// behind it. Contracts every implementation keeps:
// - read() places up to buffer.size() bytes at the start of the buffer and
//   returns their count; 0 means the end of the source. A source may return
//   fewer bytes than asked without being at its end: readers loop until 0.
// - write() returns the count accepted; callers compare it with what they
//   passed.
// - remaining() of a source is the count still to read, never negative (0
//   at or beyond the end); of a sink the room left, 0x7FFFFFFFFFFFFFFF for
//   sinks without a limit.
// - seekable() is the stream's position interface, or null when it cannot
//   seek. Positions are signed 64-bit offsets from the start; the seek
//   operations return the new position.
// A seekable stream class derives from `orv::seekable` first and from its
// stream interface second.
// The holders own one adapter over any T that has read() (or write()),
// remaining() and seekable() of these shapes: `from_value` moves a T into
// the holder, `from_reference` refers to a T that lives elsewhere and stays
// alive while the holder is used.
// Owns: interfaces own nothing; a holder owns its adapter (and a T it took).
// Thread: streams are not synchronised; one thread at a time.
// Errors: implementations throw members of the `orv::exception` family (file
//   streams the platform exception).
#pragma once

#include <type_traits>
#include <utility>

#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_types.h"

namespace orv {

class seekable {
 public:
  virtual ~seekable() = default;
  // From the start, from the current position, from the end.
  virtual i64 seek_set(i64 position) = 0;
  virtual i64 seek_cur(i64 offset) = 0;
  virtual i64 seek_end(i64 offset) = 0;
};

class commonlizer {
 public:
  virtual ~commonlizer() = default;
  // The stream's position interface, or null when it cannot seek.
  virtual orv::seekable* seekable() = 0;
};

class deserializer : public commonlizer {
 public:
  // The count of bytes placed at the start of `buffer`; 0 at the end.
  virtual u64 read(array_ref<u8> buffer) = 0;
  // The bytes still to be read.
  virtual u64 remaining() = 0;
};

class serializer : public commonlizer {
 public:
  static constexpr u64 unlimited = 0x7FFFFFFFFFFFFFFFull;

  // The count of bytes accepted.
  virtual u64 write(array_const_ref<u8> bytes) = 0;
  // The room left; unlimited by default.
  virtual u64 remaining() { return unlimited; }
};

namespace hidden {

// Calls through a pointer or a reference alike.
template <class T>
T& stream_target(T& value) noexcept {
  return value;
}
template <class T>
T& stream_target(T* value) noexcept {
  return *value;
}

// The adapters of the holders: Held is T (by value) or T* (by reference).
template <class Held>
class serializer_model final : public serializer {
 public:
  template <class U>
  explicit serializer_model(U&& value) : held_(std::forward<U>(value)) {}
  orv::seekable* seekable() override { return stream_target(held_).seekable(); }
  u64 write(array_const_ref<u8> bytes) override { return stream_target(held_).write(bytes); }
  u64 remaining() override { return stream_target(held_).remaining(); }

 private:
  Held held_;
};

template <class Held>
class deserializer_model final : public deserializer {
 public:
  template <class U>
  explicit deserializer_model(U&& value) : held_(std::forward<U>(value)) {}
  orv::seekable* seekable() override { return stream_target(held_).seekable(); }
  u64 read(array_ref<u8> buffer) override { return stream_target(held_).read(buffer); }
  u64 remaining() override { return stream_target(held_).remaining(); }

 private:
  Held held_;
};

}  // namespace hidden

// Any sink, held through one owned adapter.
class serializer2 {
 public:
  serializer2(const serializer2&) = delete;
  serializer2& operator=(const serializer2&) = delete;
  template <class T>
  using model = hidden::serializer_model<T>;
  template <class T>
  using model_ref = hidden::serializer_model<T*>;

  serializer2(serializer2&& other) noexcept = default;
  serializer2& operator=(serializer2&& other) noexcept = default;

  // Takes the value over (moved into the adapter).
  template <class T>
  static serializer2 from_value(T&& value) {
    return serializer2(make_auto<model<std::remove_cvref_t<T>>>(std::forward<T>(value)));
  }
  // Refers to a sink that outlives the holder.
  template <class T>
  static serializer2 from_reference(T& target) {
    return serializer2(make_auto<model_ref<T>>(&target));
  }

  serializer& get() const noexcept { return *adapter_; }
  serializer* operator->() const noexcept { return adapter_.get(); }
  operator serializer&() const noexcept { return *adapter_; }  // NOLINT: implicit by design

 private:
  explicit serializer2(auto_ptr<serializer>&& adapter) noexcept : adapter_(std::move(adapter)) {}

  auto_ptr<serializer> adapter_;
};

// Any source, held through one owned adapter.
class deserializer2 {
 public:
  deserializer2(const deserializer2&) = delete;
  deserializer2& operator=(const deserializer2&) = delete;
  template <class T>
  using model = hidden::deserializer_model<T>;
  template <class T>
  using model_ref = hidden::deserializer_model<T*>;

  deserializer2(deserializer2&& other) noexcept = default;
  deserializer2& operator=(deserializer2&& other) noexcept = default;

  template <class T>
  static deserializer2 from_value(T&& value) {
    return deserializer2(make_auto<model<std::remove_cvref_t<T>>>(std::forward<T>(value)));
  }
  template <class T>
  static deserializer2 from_reference(T& target) {
    return deserializer2(make_auto<model_ref<T>>(&target));
  }

  deserializer& get() const noexcept { return *adapter_; }
  deserializer* operator->() const noexcept { return adapter_.get(); }
  operator deserializer&() const noexcept { return *adapter_; }  // NOLINT: implicit by design

 private:
  explicit deserializer2(auto_ptr<deserializer>&& adapter) noexcept : adapter_(std::move(adapter)) {}

  auto_ptr<deserializer> adapter_;
};

}  // namespace orv
