/*
 * Checks BLAKE2b against fixed digests, and checks which digest and key lengths its constructor
 * refuses. Messages and keys are built as runs of counting bytes, so a table row needs only
 * lengths and the expected digest. One engine serves a whole row and hashes the same message three
 * times in different splits, which also shows that finish keeps the digest length and the key for
 * the next message.
 */
#include "orv_hash_blake2b.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_test_support.h"

namespace orv::hash {
namespace {

using testing_support::bytes_of;
using testing_support::failure_message;
using testing_support::from_hex;
using testing_support::to_hex;

std::vector<u8> counting(int n) {
  std::vector<u8> bytes(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<u8>(i);
  return bytes;
}

// One table row. The digest is lowercase hex, two characters per byte, so 20 bytes give 40. The
// digest length enters the hash itself: the empty message gives 786a... at 64 bytes but 0e57... at
// 32, so a short digest cannot be cut from a longer one and needs its own row.
struct blake2b_case {
  int message_bytes;  // of 00 01 02 ...; -1 for "abc"
  int digest_bytes;
  int key_bytes;  // of 00 01 02 ...
  const char* digest;
};

// RFC 7693 appendix A ("abc"), the keyed known answers of the BLAKE2
// reference package (key 00..3f), and lengths around the block size and
// digest sizes checked with OpenSSL (`openssl dgst -blake2b512`,
// `openssl mac BLAKE2BMAC`) and Python's hashlib.
const blake2b_case kCases[] = {
    {-1, 64, 0,
     "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab"
     "92"
     "386edd4009923"},
    {0, 64, 0,
     "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b755d"
     "56"
     "f701afe9be2ce"},
    {0, 32, 0, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
    {128, 64, 0,
     "2319e3789c47e2daa5fe807f61bec2a1a6537fa03f19ff32e87eecbfd64b7e0e8ccff439ac333b040f19b0c4ddd11a61e24ac1fe0f10a0398"
     "0"
     "6c5dcc0da3d115"},
    {129, 64, 0,
     "f59711d44a031d5f97a9413c065d1e614c417ede998590325f49bad2fd444d3e4418be19aec4e11449ac1a57207898bc57d76a1bcf3566292"
     "c"
     "20c683a5c4648f"},
    {255, 1, 0, "f7"},
    {255, 20, 0, "db5a3ce0593548c3931b518da2f02c0550694841"},
    {255, 48, 0, "cbc5a8273028ce5cf0ebe5651c5910ecf16b6f18e4dd28749a72c0dcf2110dca0a7bea48512a9ee96277ab0f8a12a3cb"},
    {1, 33, 0, "397e11debacad31a1397ec5699ae9f79810666224533cb460c058319c9e61b548d"},
    {0, 64, 64,
     "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786b5e996e8f0f4eb981fc214b005f42d2ff4233499391653df7"
     "a"
     "efcbc13fc51568"},
    {1, 64, 64,
     "961f6dd1e4dd30f63901690c512e78e4b45e4742ed197c3c5e45c549fd25f2e4187b0bc9fe30492b16b0d0bc4ef9b0f34c7003fac09a5ef15"
     "3"
     "2e69430234cebd"},
    {255, 64, 64,
     "142709d62e28fcccd0af97fad0f8465b971e82201dc51070faa0372aa43e92484be1c1e73ba10906d5d1853db6a4106e0a7bf9800d373d6de"
     "e"
     "2d46d62ef2a461"},
    {128, 32, 16, "dd8916a99bcfb015fa42b63b831a8f8e9d1875e6c595704e9c2e5fefb2df2c6c"},
};

TEST(Blake2b, KnownAnswersInAnySplit) {
  for (const blake2b_case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.message_bytes) + " bytes, digest " + std::to_string(c.digest_bytes) + ", key " +
                 std::to_string(c.key_bytes));
    const std::vector<u8> message = c.message_bytes < 0 ? std::vector<u8>{'a', 'b', 'c'} : counting(c.message_bytes);
    const std::vector<u8> key = counting(c.key_bytes);
    blake2b engine(c.digest_bytes, bytes_of(key));
    // Whole; byte by byte; then pieces of 100 and the rest. Each finish
    // starts the next message afresh on the same object.
    EXPECT_EQ(to_hex(engine.put(bytes_of(message)).finish().ref()), c.digest);
    // For an empty message this loop does nothing, so the row then checks a finish straight after
    // a finish.
    for (const u8 byte : message) engine.put(array_const_ref<u8>(&byte, 1));
    EXPECT_EQ(to_hex(engine.finish().ref()), c.digest);
    // A message shorter than 100 bytes relies on sub cutting the first range to what exists and
    // giving an empty second one. With 129 bytes the pieces are 100 and 29, and the second crosses
    // the 128-byte block end.
    engine.put(bytes_of(message).sub(0, 100)).put(bytes_of(message).sub(100));
    EXPECT_EQ(to_hex(engine.finish().ref()), c.digest);
  }
}

// The refused calls are told apart by the text of the failed condition, so rewording a check in
// the constructor means changing it here too.
TEST(Blake2b, RefusesLengthsOutsideTheStandard) {
  const std::vector<u8> key = counting(65);
  EXPECT_EQ(failure_message([] { blake2b(0); }), "digest_length < 1 || digest_length > max_digest_bytes");
  EXPECT_EQ(failure_message([] { blake2b(65); }), "digest_length < 1 || digest_length > max_digest_bytes");
  EXPECT_EQ(failure_message([&] { blake2b(64, bytes_of(key)); }), "key.size() > max_key_bytes");
  // 64 bytes is the longest key allowed, so no failure text is expected.
  EXPECT_EQ(failure_message([&] { blake2b(64, bytes_of(key).sub(0, 64)); }), "");
}

}  // namespace
}  // namespace orv::hash
