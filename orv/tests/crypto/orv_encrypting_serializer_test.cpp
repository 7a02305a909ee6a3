#include "orv_encrypting_serializer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "orv_aes.h"
#include "orv_test_support.h"
#include "orv_word_access.h"

namespace orv::hidden {
namespace {

using testing_support::failure_message;

// The keystream state as the adapters use it.
class keystream : public encrypting_serializer_common {
 public:
  keystream(array_const_ref<u8> key, i64 position) : encrypting_serializer_common(key, position) {}
  using encrypting_serializer_common::apply;
  using encrypting_serializer_common::move_to;

  std::vector<u8> next(int n) {
    std::vector<u8> bytes(static_cast<std::size_t>(n), 0);
    apply(array_ref<u8>(bytes.data(), n));
    return bytes;
  }
};

// Keystream bytes [from, from + n) as defined: byte P is byte P mod 16 of
// AES(0^64 || BE64(P / 16)).
std::vector<u8> expected_keystream(const stream_key& key, i64 from, int n) {
  aes_optimized2 cipher{};
  cipher.set_encryption_key(key.ref());
  std::vector<u8> out;
  for (i64 p = from; p < from + n; ++p) {
    u8 block[16] = {};
    orv::hidden::store_be64(block + 8, static_cast<u64>(p / 16));
    cipher.encrypt_block(block);
    out.push_back(block[p % 16]);
  }
  cipher.clear();
  return out;
}

TEST(EncryptingSerializer, KeysAreFreshAndOfTheAesSizes) {
  for (const i32 size : {16, 24, 32}) {
    const stream_key a = encrypting_serializer_common::generate_key(size);
    const stream_key b = encrypting_serializer_common::generate_key(size);
    EXPECT_EQ(a.size, size);
    EXPECT_NE(std::vector<u8>(a.bytes, a.bytes + size), std::vector<u8>(b.bytes, b.bytes + size));
    EXPECT_EQ(std::vector<u8>(a.bytes + size, a.bytes + 32), std::vector<u8>(static_cast<std::size_t>(32 - size), 0));
  }
  for (const i32 size : {40, 8, 0, -16}) {
    EXPECT_EQ(failure_message([&] { encrypting_serializer_common::generate_key(size); }),
              "!is_valid_key_size(key_size)");
  }
  testing_support::placement<stream_key> held;
  held.construct(encrypting_serializer_common::generate_key(32));
  held.destroy();
  EXPECT_EQ(held.field_at<i32>(0), 0x7fffffff);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(held.field_at<u8>(4 + i), 0);
}

TEST(EncryptingSerializer, KeystreamFollowsTheStreamPosition) {
  const stream_key key = encrypting_serializer_common::generate_key(16);
  // Reads of 7 bytes from offset 0 give the keystream of one pass.
  keystream from_start(key.ref(), 0);
  std::vector<u8> pieces;
  for (int i = 0; i < 15; ++i) {
    const std::vector<u8> part = from_start.next(7);
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  EXPECT_EQ(pieces, expected_keystream(key, 0, 105));
  EXPECT_EQ(from_start.position(), 105);

  // Seeking back to 0, or to 37, continues with the keystream of that offset.
  from_start.move_to(0);
  EXPECT_EQ(from_start.next(16), expected_keystream(key, 0, 16));
  from_start.move_to(37);
  EXPECT_EQ(from_start.next(5), expected_keystream(key, 37, 5));

  // A stream that starts at 4096 starts at block 256.
  keystream late(key.ref(), 4096);
  EXPECT_EQ(late.next(20), expected_keystream(key, 4096, 20));

  // A sink that took 20 of 32 bytes: the position goes back to 20 and the
  // re-sent 12 bytes get the keystream one 32-byte write would have used.
  keystream sink(key.ref(), 0);
  const std::vector<u8> offered = sink.next(32);
  sink.move_to(20);
  std::vector<u8> written(offered.begin(), offered.begin() + 20);
  const std::vector<u8> rest = sink.next(12);
  written.insert(written.end(), rest.begin(), rest.end());
  EXPECT_EQ(written, expected_keystream(key, 0, 32));
}

}  // namespace
}  // namespace orv::hidden

namespace orv::hidden {
namespace {

// A seekable byte source over memory.
class memory_source final : public deserializer, public orv::seekable {
 public:
  explicit memory_source(std::vector<u8> bytes, i64 at = 0) : bytes_(std::move(bytes)), at_(at) {}
  u64 read(array_ref<u8> buffer) override {
    const i64 n = std::min<i64>(buffer.size(), static_cast<i64>(bytes_.size()) - at_);
    if (n > 0) std::memcpy(buffer.data(), bytes_.data() + at_, static_cast<std::size_t>(n));
    at_ += n > 0 ? n : 0;
    return static_cast<u64>(n > 0 ? n : 0);
  }
  u64 remaining() override { return bytes_.size() - static_cast<std::size_t>(at_); }
  orv::seekable* seekable() override { return this; }
  i64 seek_set(i64 position) override { return at_ = position; }
  i64 seek_cur(i64 offset) override { return at_ += offset; }
  i64 seek_end(i64 offset) override { return at_ = static_cast<i64>(bytes_.size()) + offset; }

 private:
  std::vector<u8> bytes_;
  i64 at_;
};

// A sink that appends to a vector, taking at most `limit` bytes per write.
class memory_sink final : public serializer {
 public:
  explicit memory_sink(std::vector<u8>* out, i32 limit = 1 << 30) : out_(out), limit_(limit) {}
  u64 write(array_const_ref<u8> bytes) override {
    const i32 n = std::min(bytes.size(), limit_);
    out_->insert(out_->end(), bytes.begin(), bytes.begin() + n);
    return static_cast<u64>(n);
  }
  orv::seekable* seekable() override { return nullptr; }

 private:
  std::vector<u8>* out_;
  i32 limit_;
};

std::vector<u8> plain_bytes(int n) {
  std::vector<u8> bytes(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<u8>(i * 7 + 3);
  return bytes;
}

std::vector<u8> read_all(deserializer& source, int piece) {
  std::vector<u8> out;
  std::vector<u8> buffer(static_cast<std::size_t>(piece));
  while (true) {
    const u64 n = source.read(array_ref<u8>(buffer.data(), piece));
    if (n == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

TEST(EncryptingStreams, RoundTripInOddPieces) {
  const stream_key key = encrypting_serializer_common::generate_key(32);
  const std::vector<u8> plain = plain_bytes(100);
  encrypting_deserializer encrypting(auto_ptr<deserializer>(new memory_source(plain)), key.ref());
  const std::vector<u8> cipher = read_all(encrypting, 7);
  ASSERT_EQ(cipher.size(), 100u);
  const std::vector<u8> stream = expected_keystream(key, 0, 100);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(cipher[i], plain[i] ^ stream[i]) << i;

  std::vector<u8> restored;
  decrypting_serializer decrypting(auto_ptr<serializer>(new memory_sink(&restored)), key.ref());
  for (std::size_t at = 0; at < cipher.size(); at += 33) {
    const i32 n = static_cast<i32>(std::min<std::size_t>(33, cipher.size() - at));
    EXPECT_EQ(decrypting.write(array_const_ref<u8>(cipher.data() + at, n)), static_cast<u64>(n));
  }
  EXPECT_EQ(restored, plain);
}

TEST(EncryptingStreams, SeekingFollowsTheKeystream) {
  const stream_key key = encrypting_serializer_common::generate_key(16);
  const std::vector<u8> plain = plain_bytes(64);
  encrypting_deserializer whole(auto_ptr<deserializer>(new memory_source(plain)), key.ref());
  const std::vector<u8> reference = read_all(whole, 64);

  encrypting_deserializer adapter(auto_ptr<deserializer>(new memory_source(plain)), key.ref());
  std::vector<u8> buffer(16);
  adapter.read(array_ref<u8>(buffer.data(), 10));
  ASSERT_NE(adapter.seekable(), nullptr);
  EXPECT_EQ(adapter.seekable()->seek_set(0), 0);
  adapter.read(array_ref<u8>(buffer.data(), 16));
  EXPECT_EQ(buffer, std::vector<u8>(reference.begin(), reference.begin() + 16));
  adapter.seekable()->seek_set(37);
  adapter.read(array_ref<u8>(buffer.data(), 5));
  EXPECT_EQ(std::vector<u8>(buffer.begin(), buffer.begin() + 5),
            std::vector<u8>(reference.begin() + 37, reference.begin() + 42));

  // Over a source already at offset 4096 the keystream starts at block 256.
  encrypting_deserializer late(auto_ptr<deserializer>(new memory_source(plain_bytes(5000), 4096)), key.ref());
  EXPECT_EQ(late.position(), 4096);
  std::vector<u8> four(4);
  late.read(array_ref<u8>(four.data(), 4));
  const std::vector<u8> stream = expected_keystream(key, 4096, 4);
  const std::vector<u8> source = plain_bytes(5000);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(four[i], source[4096 + i] ^ stream[i]);

  // A sink without a position cannot seek.
  std::vector<u8> sunk;
  decrypting_serializer sink(auto_ptr<serializer>(new memory_sink(&sunk)), key.ref());
  EXPECT_EQ(sink.seekable(), nullptr);
}

// A sink that takes only part of a write leaves the keystream aligned with
// what it took; the caller's re-sent rest decrypts as one whole write would.
TEST(EncryptingStreams, PartialWritesStayAligned) {
  const stream_key key = encrypting_serializer_common::generate_key(24);
  const std::vector<u8> cipher = plain_bytes(32);
  std::vector<u8> whole;
  decrypting_serializer one(auto_ptr<serializer>(new memory_sink(&whole)), key.ref());
  one.write(array_const_ref<u8>(cipher.data(), 32));

  std::vector<u8> pieces;
  decrypting_serializer partial(auto_ptr<serializer>(new memory_sink(&pieces, 20)), key.ref());
  EXPECT_EQ(partial.write(array_const_ref<u8>(cipher.data(), 32)), 20u);
  EXPECT_EQ(partial.position(), 20);
  EXPECT_EQ(partial.write(array_const_ref<u8>(cipher.data() + 20, 12)), 12u);
  EXPECT_EQ(pieces, whole);
}

}  // namespace
}  // namespace orv::hidden
