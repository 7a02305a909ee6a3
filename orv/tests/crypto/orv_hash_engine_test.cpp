/*
 * Runs one set of tests over eight hash engines: MD4, MD5, RIPEMD-160, SHA-1 and four of the SHA-2
 * family. Known digests at the lengths where the padding changes pin down the absolute result;
 * other tests compare an engine with digest_hex of the same bytes while varying splits, copies and
 * alignment. An engine takes input through put, and finish returns the digest and leaves the
 * object ready for a new message, which the loops over splits depend on.
 */
#include "orv_hash_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_hash_md4.h"
#include "orv_hash_md5.h"
#include "orv_hash_ripemd160.h"
#include "orv_hash_sha1.h"
#include "orv_hash_sha2.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::bytes_of;
using testing_support::digest_hex;
using testing_support::for_each_cpu_path;
using testing_support::to_hex;

struct boundary {
  i32 length;
  const char* digest;
};

// Digests of the messages 00 01 02 ... of the given lengths, around the
// point where the padding needs a second block (55/56 bytes of a 64-byte
// block, 111/112 of a 128-byte block) and at whole blocks. Computed with
// OpenSSL 3.0 (`openssl dgst`, MD4 from its legacy provider).
template <class Engine>
struct known;

// A 64-byte block must hold the message end, one 0x80 byte and an 8-byte length: 55 + 1 + 8 = 64
// fits, while 56 + 1 + 8 = 65 spills into a second block. The primary template has no body, so an
// engine added to the type list without a specialization here does not compile.
template <>
struct known<hash::md4::computer> {
  static constexpr boundary boundaries[] = {{55, "cc8a7f2bd608e3eeecb7f121d13bea55"},
                                            {56, "b8e94b6408bbfa6ec9805bf21bc05cbd"},
                                            {63, "54ba4472fcd03e99cf28f90eed9f2ae0"},
                                            {64, "2de6578f0e7898fa17acd84b79685d3a"}};
};
template <>
struct known<hash::md5::computer_optimized> {
  static constexpr boundary boundaries[] = {{55, "6912ee65fff2d9f9ce2508cddf8bcda0"},
                                            {56, "51fdd1acda72405dfdfa03fcb85896d7"},
                                            {63, "48a6295221902e8e0938f773a7185e72"},
                                            {64, "b2d3f56bc197fd985d5965079b5e7148"}};
};
template <>
struct known<hash::ripemd160::computer> {
  static constexpr boundary boundaries[] = {{55, "3c86963b3ff646a65ae42996e9664c747cc7e5e6"},
                                            {56, "ebdd79cfd4fd9949ef8089673d2620427f487cfb"},
                                            {63, "6d31d3d634b4a7aa15914c239576eb1956f2d9a4"},
                                            {64, "2581f5e9f957b44b0fa24d31996de47409dd1e0f"}};
};
template <>
struct known<hash::sha1::computer_optimized> {
  static constexpr boundary boundaries[] = {{55, "8ae2d46729cfe68ff927af5eec9c7d1b66d65ac2"},
                                            {56, "636e2ec698dac903498e648bd2f3af641d3c88cb"},
                                            {63, "6d942da0c4392b123528f2905c713a3ce28364bd"},
                                            {64, "c6138d514ffa2135bfce0ed0b8fac65669917ec7"}};
};
template <>
struct known<hash::sha224::computer_optimized> {
  static constexpr boundary boundaries[] = {{55, "8991dfba74284e04dc7581c7c3e4068ff6cb7a63733361429834bb56"},
                                            {56, "2b2cd637c16ad7290bb067ad7d8fd04e204fa43a84366afc7130f4ef"},
                                            {63, "049e8dd7eab3378ce9f823bfb569e5b270235d4b7f9623606971998f"},
                                            {64, "c37b88a3522dbf7ac30d1c68ea397ac11d4773571aed01ddab73531e"}};
};
template <>
struct known<hash::sha256::computer_optimized> {
  static constexpr boundary boundaries[] = {{55, "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
                                            {56, "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
                                            {63, "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
                                            {64, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"}};
};
// Here the block is 128 bytes and the length field 16: 111 + 1 + 16 = 128 fits in one block, and
// 112 needs two.
template <>
struct known<hash::sha384::computer_optimized> {
  static constexpr boundary boundaries[] = {
      {111, "f5f9fe110d809d34029de262a01b208356caec6e054c7f926b2591f6c9780579d4b59f5578c6f531a84f158a33660cef"},
      {112, "33ba080ec0ccb378e4e95fed3b26c23aa1a280476e007519ee47f60cd9c5c8a65d627259a9aa2fd33ca06d3c14ee5548"},
      {127, "d5fcfe2fcf6b3ef375ede37c8123d9b78065fecc1d55197e2f7721e6e9a93d0ba4d7fd15f9b96dea2744df24141ba2ef"},
      {128, "ca2385773319124534111a36d0581fc3f00815e907034b90cff9c3a861e126a741d5dfcff65a417b6d7296863ac0ec17"}};
};
template <>
struct known<hash::sha512::computer_optimized> {
  static constexpr boundary boundaries[] = {
      {111,
       "a1a111449b198d9b1f538bad7f3fc1022b3a5b1a5e90a0bc860de8512746cbc31599e6c834de3a3235327af0b51ff57bf7acf1974a7301"
       "4d9c3953812edc7c8d"},
      {112,
       "c5fbd731d19d2ae1180f001be72c2c1aaba1d7b094b3748880e24593b8e117a750e11c1bd867cc2f96dace8c8b74abd2d5c4f236be444e"
       "77d30d1916174070b9"},
      {127,
       "eab89674feaa34e27aebeeff3c0a4d70070bb872d5e9f186cf1dbbdee517b6e35724d629ff025a5b07185e911ada7e3c8acf830aa0e4f7"
       "1777bd2d44f504f7f0"},
      {128,
       "1dffd5e3adb71d45d2245939665521ae001a317a03720a45732ba1900ca3b8351fc5c9b4ca513eba6f80bc7b1d1fdad4abd13491cb824d"
       "61b08d8c0e1561b3f7"}};
};

std::vector<u8> counting_bytes(i32 length) {
  std::vector<u8> bytes(static_cast<std::size_t>(length));
  for (i32 i = 0; i < length; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<u8>(i);
  return bytes;
}

// A message over several 128-byte blocks whose bytes differ at every offset.
std::vector<u8> mixed_message() {
  // 300 bytes are four 64-byte blocks or two 128-byte blocks, with 44 bytes left over either way.
  // The factor 131 is odd, so the values (7, 138, 13, ...) repeat only after 256 bytes, and blocks
  // that were swapped or hashed twice would change the digest.
  std::vector<u8> bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 131 + 7);
  return bytes;
}

template <class Engine>
class HashEngine : public ::testing::Test {};

using engines =
    ::testing::Types<hash::md4::computer, hash::md5::computer_optimized, hash::ripemd160::computer,
                     hash::sha1::computer_optimized, hash::sha224::computer_optimized, hash::sha256::computer_optimized,
                     hash::sha384::computer_optimized, hash::sha512::computer_optimized>;
TYPED_TEST_SUITE(HashEngine, engines);

TYPED_TEST(HashEngine, PaddingBoundaries) {
  for_each_cpu_path([] {
    for (const boundary& b : known<TypeParam>::boundaries) {
      SCOPED_TRACE(b.length);
      // The vector is a temporary that lives until the whole expression is done, so the view stays
      // valid while digest_hex reads it.
      EXPECT_EQ(digest_hex<TypeParam>(bytes_of(counting_bytes(b.length))), b.digest);
    }
  });
}

TYPED_TEST(HashEngine, AnySplitGivesTheSameDigest) {
  const std::vector<u8> message = mixed_message();
  const array_const_ref<u8> whole = bytes_of(message);
  for_each_cpu_path([&] {
    // Computed inside the lambda, so the splits are compared with a digest made during the same
    // call.
    const std::string expected = digest_hex<TypeParam>(whole);
    TypeParam engine;
    // Runs from 0 to 300 inclusive, so the first and last splits have an empty half. All 301
    // messages go through one engine, so state left behind by finish would spoil the next split.
    for (i32 at = 0; at <= whole.size(); ++at) {
      engine.put(whole.sub(0, at)).put(whole.sub(at));
      ASSERT_EQ(to_hex(engine.finish().ref()), expected) << "split at " << at;
    }
    for (const u8& byte : message) engine.put(array_const_ref<u8>(&byte, 1));
    EXPECT_EQ(to_hex(engine.finish().ref()), expected) << "byte by byte";
    // Growing pieces: partial blocks, whole blocks and pieces that straddle
    // block ends.
    for (i32 at = 0, piece = 1; at < whole.size(); at += piece, piece += 7) engine.put(whole.sub(at, piece));
    // Ten pieces went in: 1, 8, 15 and so on up to 57 bytes make 261, and the last one asks for 64
    // where only 39 are left, so sub has to stop at the end of the message.
    EXPECT_EQ(to_hex(engine.finish().ref()), expected) << "growing pieces";
  });
}

TYPED_TEST(HashEngine, FinishStartsANewMessage) {
  const std::string empty = to_hex(TypeParam().finish().ref());
  TypeParam engine;
  engine.put(bytes_of("some message"));
  const std::string first = to_hex(engine.finish().ref());
  // Without this, an engine that ignored its input would pass all the comparisons below.
  EXPECT_NE(first, empty);
  EXPECT_EQ(to_hex(engine.finish().ref()), empty);
  engine.put(array_const_ref<u8>());
  EXPECT_EQ(to_hex(engine.finish().ref()), empty);
  engine.put(bytes_of("some message"));
  EXPECT_EQ(to_hex(engine.finish().ref()), first);
  engine.put(bytes_of("discarded"));
  engine.reset();
  EXPECT_EQ(to_hex(engine.finish().ref()), empty);
}

TYPED_TEST(HashEngine, CopyGoesOnIndependently) {
  const std::vector<u8> message = mixed_message();
  const array_const_ref<u8> whole = bytes_of(message);
  TypeParam source;
  // 77 bytes are one 64-byte block and 13 bytes over, or an unfinished 128-byte block. The copy
  // therefore has to carry the held bytes as well as the hash state.
  source.put(whole.sub(0, 77));
  TypeParam copy = source;
  copy.put(whole.sub(77));
  EXPECT_EQ(to_hex(copy.finish().ref()), digest_hex<TypeParam>(whole));
  source.put(bytes_of("other"));
  // The source took a different ending after the copy was finished, so its digest must be that of
  // these 82 bytes alone: 77 from the message and 5 from "other".
  std::vector<u8> other(message.begin(), message.begin() + 77);
  for (const char c : std::string("other")) other.push_back(static_cast<u8>(c));
  EXPECT_EQ(to_hex(source.finish().ref()), digest_hex<TypeParam>(bytes_of(other)));
}

TYPED_TEST(HashEngine, UnalignedInputGivesTheSameDigest) {
  const std::vector<u8> message = mixed_message();
  // Taken once, before the lambda, so each pass is held to the same digest.
  const std::string expected = digest_hex<TypeParam>(bytes_of(message));
  for_each_cpu_path([&] {
    for (std::size_t offset = 1; offset < 8; ++offset) {
      // The filler moves the message 1 to 7 bytes away from the start of the allocation. sub skips
      // it, and reading any of it by mistake would change the digest.
      std::vector<u8> shifted(offset, 0xee);
      shifted.insert(shifted.end(), message.begin(), message.end());
      EXPECT_EQ(digest_hex<TypeParam>(bytes_of(shifted).sub(static_cast<i32>(offset))), expected) << offset;
    }
  });
}

TYPED_TEST(HashEngine, DestructionWipesTheState) {
  testing_support::placement<TypeParam> storage;
  // 300 bytes leave 44 in an unfinished block, so there are message bytes as well as hash state to
  // wipe. The storage outlives the object, which lets its bytes be checked after destroy.
  storage.construct().put(bytes_of(mixed_message()));
  storage.destroy();
  EXPECT_TRUE(storage.all_zero());
}

// The block-wise engines also take single bytes; mixed with views they give
// the same digest.
TEST(HashEngine, SingleBytesMixWithViews) {
  const std::vector<u8> message = mixed_message();
  const array_const_ref<u8> whole = bytes_of(message);
  hash::sha256::computer_optimized sha256;
  hash::sha512::computer_optimized sha512;
  for (i32 at = 0; at < whole.size();) {
    sha256.put(whole[at]);
    sha512.put(whole[at]);
    ++at;
    // The length is taken from at after the step past the single byte, and at then advances by the
    // same length. The pieces are 1, 3, 7, 15, 31, 63, 57, 45, 21 and 43 bytes; the last asks for
    // 17 with 3 left and relies on sub to stop at the end.
    sha256.put(whole.sub(at, at % 70));
    sha512.put(whole.sub(at, at % 70));
    at += at % 70;
  }
  EXPECT_EQ(to_hex(sha256.finish().ref()), digest_hex<hash::sha256::computer_optimized>(whole));
  EXPECT_EQ(to_hex(sha512.finish().ref()), digest_hex<hash::sha512::computer_optimized>(whole));
}

}  // namespace
}  // namespace orv
