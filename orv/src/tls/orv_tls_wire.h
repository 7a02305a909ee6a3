// orv_tls_wire.h: the fields of TLS handshake bodies: big-endian integers
// and vectors with a one- or two-byte length (RFC 5246 section 4).
// `wire::reader` takes fields from the front of an untrusted byte view; each
// read checks that its bytes are there and, when they are not, consumes
// nothing and says false. The writers append to a byte array; keeping a
// vector's length within its length field is the caller's duty.
// Owns: nothing; the views a reader gives out point into its input.
// Thread: thread-compatible.
// Errors: reads say false; appends throw as `orv::array` growth does.
#pragma once

#include <utility>

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_types.h"
#include "orv_word_access.h"

namespace orv::protocol::tls::wire {

class reader {
 public:
  explicit reader(array_const_ref<u8> bytes) noexcept : rest_(bytes) {}

  array_const_ref<u8> rest() const noexcept { return rest_; }
  bool at_end() const noexcept { return rest_.empty(); }
  // All that remains; the reader is at its end afterwards.
  array_const_ref<u8> take_rest() noexcept {
    const array_const_ref<u8> all = rest_;
    rest_ = rest_.sub(rest_.size());
    return all;
  }

  [[nodiscard]] bool read_u8(u8& out) noexcept {
    if (rest_.size() < 1) return false;
    out = rest_[0];
    rest_ = rest_.sub(1);
    return true;
  }
  [[nodiscard]] bool read_u16(u16& out) noexcept {
    if (rest_.size() < 2) return false;
    out = hidden::load_be16(rest_.data());
    rest_ = rest_.sub(2);
    return true;
  }
  [[nodiscard]] bool read_bytes(i32 count, array_const_ref<u8>& out) noexcept {
    if (count < 0 || count > rest_.size()) return false;
    out = rest_.sub(0, count);
    rest_ = rest_.sub(count);
    return true;
  }
  // A vector with a one-byte (two-byte) length in [min, max] that fits in
  // what remains.
  [[nodiscard]] bool read_vector8(i32 min, i32 max, array_const_ref<u8>& out) noexcept {
    return read_vector(1, min, max, out);
  }
  [[nodiscard]] bool read_vector16(i32 min, i32 max, array_const_ref<u8>& out) noexcept {
    return read_vector(2, min, max, out);
  }

 private:
  bool read_vector(i32 length_bytes, i32 min, i32 max, array_const_ref<u8>& out) noexcept {
    if (rest_.size() < length_bytes) return false;
    const i32 length = length_bytes == 1 ? rest_[0] : hidden::load_be16(rest_.data());
    if (length < min || length > max || length > rest_.size() - length_bytes) return false;
    out = rest_.sub(length_bytes, length);
    rest_ = rest_.sub(length_bytes + length);
    return true;
  }

  array_const_ref<u8> rest_;
};

// Reads a value with `read(reader, value)` into `start`, a fresh value the
// caller prepared, and moves it into `out` only when the read succeeds, so a
// failed read leaves the caller's value as it was. With `rest`, what follows
// the value goes there; without, the value must fill the whole body.
template <class Value, class Read>
[[nodiscard]] bool read_value(array_const_ref<u8> body, Value start, Value& out, array_const_ref<u8>* rest,
                              Read read) {
  reader fields(body);
  if (!read(fields, start)) return false;
  if (rest == nullptr && !fields.at_end()) return false;
  out = std::move(start);
  if (rest != nullptr) *rest = fields.rest();
  return true;
}

inline void append_u8(array<u8>& out, u8 value) {
  out.append(&value, 1);
}
inline void append_u16(array<u8>& out, u16 value) {
  out.append_uint16_be(value);
}
// A one-byte (two-byte) length, then the bytes.
inline void append_vector8(array<u8>& out, array_const_ref<u8> bytes) {
  append_u8(out, static_cast<u8>(bytes.size()));
  out.append(bytes);
}
inline void append_vector16(array<u8>& out, array_const_ref<u8> bytes) {
  append_u16(out, static_cast<u16>(bytes.size()));
  out.append(bytes);
}

}  // namespace orv::protocol::tls::wire
