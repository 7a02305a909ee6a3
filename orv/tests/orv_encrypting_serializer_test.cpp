#include "orv_encrypting_serializer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_aes.h"
#include "orv_test_support.h"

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
    for (int i = 0; i < 8; ++i) block[15 - i] = static_cast<u8>(static_cast<u64>(p / 16) >> (8 * i));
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
