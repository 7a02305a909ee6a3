/*
 * Checks a running CRC-32 against known values, against itself on divided input and against the
 * fingerprints of sample STUN messages. The state lives in the object: put adds bytes and can be
 * chained, finish returns the value and starts over, and reset drops what was put so far.
 */
#include "orv_hash_crc32.h"
#include "orv_word_access.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orv {
namespace {

array_const_ref<u8> bytes_of(const std::string& text) {
  return array_const_ref<u8>(reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()));
}

TEST(Crc32, CheckValueAndEmptyInput) {
  hash::crc32 crc;
  EXPECT_EQ(crc.put(bytes_of("123456789")).finish(), 0xCBF43926u);
  // finish() restarts, so a second finish is the CRC of nothing.
  EXPECT_EQ(crc.finish(), 0u);
  EXPECT_EQ(hash::crc32::of(bytes_of("")), 0u);
  EXPECT_EQ(hash::crc32::of(bytes_of("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(Crc32, PiecewiseEqualsWhole) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>((i * 131 + 7) & 0xFF);
  const u32 whole = hash::crc32::of(bytes_of(text));
  // Cuts at 0 and 1000 leave one piece empty; 3, 4 and 5 lie around a four-byte boundary. The
  // second piece goes through the text overload, which must continue the same state.
  for (std::size_t cut : {0u, 1u, 3u, 4u, 5u, 511u, 999u, 1000u}) {
    SCOPED_TRACE(cut);
    hash::crc32 crc;
    crc.put(bytes_of(text.substr(0, cut)))
        .put(string_const_ref(text.data() + cut, static_cast<i32>(text.size() - cut)));
    EXPECT_EQ(crc.finish(), whole);
  }
  hash::crc32 crc;
  crc.put(bytes_of("garbage"));
  crc.reset();
  EXPECT_EQ(crc.put(bytes_of("123456789")).finish(), 0xCBF43926u);
}

// RFC 5769 sample messages: FINGERPRINT (the last attribute) holds the CRC-32
// of the message before it XOR 0x5354554E (RFC 5389 section 15.5).
TEST(Crc32, StunFingerprintsOfRfc5769Samples) {
  for (const char* name : {"sample-request.bin", "sample-ipv4-response.bin", "sample-ipv6-response.bin"}) {
    SCOPED_TRACE(name);
    std::ifstream file(std::string(ORV_TESTDATA_DIR) + "/rfc5769-stun/" + name, std::ios::binary);
    ASSERT_TRUE(file);
    const std::vector<u8> message((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // 28 bytes are the 20-byte STUN header plus the 8-byte fingerprint attribute.
    ASSERT_GT(message.size(), 28u);
    // The attribute starts with its type 0x8028 and a two-byte length, so the big-endian value
    // stands at offset 4. The CRC covers only the bytes before the attribute.
    const std::size_t at = message.size() - 8;
    ASSERT_EQ(message[at], 0x80);
    ASSERT_EQ(message[at + 1], 0x28);
    const u32 stored = orv::hidden::load_be32(message.data() + at + 4);
    EXPECT_EQ(hash::crc32::of(array_const_ref<u8>(message.data(), static_cast<i32>(at))) ^ 0x5354554Eu, stored);
  }
}

}  // namespace
}  // namespace orv
