#include "orv_rc4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::to_hex;

struct keystream_case {
  const char* key;
  int offset;
  const char* bytes;
};

// RFC 6229 section 2: the 40-bit and the 128-bit key, keystream from the
// first byte on.
const keystream_case kRfc6229[] = {
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
    {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
    {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
    {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
    {"0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
    {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
};

TEST(Rc4, Rfc6229KeystreamInAnySplit) {
  for (const keystream_case& c : kRfc6229) {
    SCOPED_TRACE(std::string(c.key) + " @" + std::to_string(c.offset));
    // One call over everything, and calls of 1, 7, 15 and the rest.
    for (const bool split : {false, true}) {
      rc4 cipher{};
      cipher.set_key(bytes_of(from_hex(c.key)));
      std::vector<u8> zeros(static_cast<std::size_t>(c.offset) + 16, 0);
      array_ref<u8> all(zeros.data(), static_cast<i32>(zeros.size()));
      if (split) {
        cipher.process(all.sub(0, 0));
        cipher.process(all.sub(0, 1));
        cipher.process(all.sub(1, 7));
        cipher.process(all.sub(8, 15));
        cipher.process(all.sub(23));
      } else {
        cipher.process(all);
      }
      EXPECT_EQ(to_hex(bytes_of(zeros).sub(c.offset, 16)), c.bytes);
    }
  }
}

TEST(Rc4, DecryptionIsEncryption) {
  const std::vector<u8> key = from_hex("0102030405060708090a0b0c0d0e0f10");
  std::vector<u8> data = from_hex("000102030405060708090a0b0c0d0e0f1011");
  const std::vector<u8> plain = data;
  rc4 a{}, b{};
  a.set_key(bytes_of(key));
  b.set_key(bytes_of(key));
  a.process(array_ref<u8>(data.data(), static_cast<i32>(data.size())));
  EXPECT_NE(data, plain);
  b.process(array_ref<u8>(data.data(), static_cast<i32>(data.size())));
  EXPECT_EQ(data, plain);
}

}  // namespace
}  // namespace orv
