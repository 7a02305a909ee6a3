// orv_encrypting_serializer.h: AES counter-mode encryption of byte streams
// on their way through, for the media agents that upload files encrypted and
// write downloaded files decrypted, and the per-stream keys they use.
//
// The keystream of a stream depends only on its key and the byte offset:
// byte P is byte P mod 16 of AES(0^64 || BE64(P / 16)). There is no nonce, so
// the scheme is safe only because every stream is encrypted under its own
// fresh key from generate_key(); a key must never serve two streams. The
// streams carry no authentication: the messaging layer checks the file's
// hash separately.
//
// `orv::hidden::encrypting_serializer_common` holds the keystream state and
// the stream position, and resynchronises the keystream whenever the
// position jumps (a seek, or a sink that took fewer bytes than offered), so
// streams seek freely. The source and sink adapters build on it.
// Owns: the key schedule and keystream (cleared on destruction); a key value
//   wipes its bytes when destroyed.
// Thread: thread-compatible: one stream per thread at a time.
// Errors: seeking an adapter whose stream cannot seek throws
//   `orv::general_exception`; generate_key() throws `orv::general_exception`
//   "!is_valid_key_size(key_size)" for sizes other than 16, 24 and 32; a
//   failing random source throws its own exception after the partly filled
//   key was wiped.
#pragma once

#include "orv_aes_ctr.h"
#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_serializer.h"
#include "orv_types.h"

namespace orv::hidden {

// A generated key: {size, 32 bytes}. Destruction zero-fills the bytes and
// leaves the size at 0x7fffffff.
struct stream_key {
  i32 size = 0;
  u8 bytes[32] = {};

  stream_key() noexcept = default;
  stream_key(const stream_key&) noexcept = default;
  stream_key& operator=(const stream_key&) noexcept = default;
  ~stream_key();

  array_const_ref<u8> ref() const noexcept { return array_const_ref<u8>(bytes, size); }
};

class encrypting_serializer_common : private orv::seekable {
 public:
  // A fresh random key of 16, 24 or 32 bytes (AES-128, -192, -256).
  static stream_key generate_key(i32 key_size);
  static bool is_valid_key_size(i32 key_size) noexcept { return key_size == 16 || key_size == 24 || key_size == 32; }

  i64 position() const noexcept { return position_; }

 protected:
  // The encryption schedule from the key (not checked: keys come from
  // generate_key()), the keystream positioned at `position`.
  encrypting_serializer_common(array_const_ref<u8> key, i64 position);
  ~encrypting_serializer_common() = default;
  encrypting_serializer_common(const encrypting_serializer_common&) = delete;
  encrypting_serializer_common& operator=(const encrypting_serializer_common&) = delete;

  // XORs the keystream of the current position into the bytes and moves the
  // position past them.
  void apply(array_ref<u8> bytes) noexcept;
  // Moves the position, resynchronising the keystream when it changes.
  void move_to(i64 position) noexcept;

  // The position interface of the adapter: it forwards to the underlying
  // stream's and follows the position; null when that stream cannot seek.
  orv::seekable* seekable_part() noexcept { return underlying_ != nullptr ? this : nullptr; }
  void set_underlying(orv::seekable* underlying) noexcept { underlying_ = underlying; }

 private:
  i64 seek_set(i64 position) override;
  i64 seek_cur(i64 offset) override;
  i64 seek_end(i64 offset) override;
  i64 follow(i64 position) noexcept;

  aes_ctr keystream_;
  i64 position_ = 0;
  orv::seekable* underlying_ = nullptr;
};

// The start position of an adapter: the stream's current position when it
// can seek, else 0.
i64 current_position(commonlizer* stream);

}  // namespace orv::hidden

namespace orv {

// A byte source that reads from an owned source and returns the bytes
// encrypted (AES counter mode under a key from generate_key()).
class encrypting_deserializer final : public deserializer, public hidden::encrypting_serializer_common {
 public:
  encrypting_deserializer(auto_ptr<deserializer>&& source, array_const_ref<u8> key);
  ~encrypting_deserializer() override = default;

  u64 read(array_ref<u8> buffer) override;
  u64 remaining() override { return source_ ? source_->remaining() : 0; }
  orv::seekable* seekable() override { return seekable_part(); }

 private:
  auto_ptr<deserializer> source_;
};

// A byte sink that decrypts what is written to it and passes the plaintext
// to an owned sink. A sink that takes fewer bytes than offered leaves the
// keystream aligned with what it took; the caller sends the rest again.
class decrypting_serializer final : public serializer, public hidden::encrypting_serializer_common {
 public:
  decrypting_serializer(auto_ptr<serializer>&& sink, array_const_ref<u8> key);
  ~decrypting_serializer() override = default;

  u64 write(array_const_ref<u8> bytes) override;
  u64 remaining() override { return sink_ ? sink_->remaining() : 0; }
  orv::seekable* seekable() override { return seekable_part(); }

 private:
  auto_ptr<serializer> sink_;
  buffer<u8> scratch_;  // wiped when replaced and when the adapter goes
};

}  // namespace orv
