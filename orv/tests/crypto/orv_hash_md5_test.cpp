#include "orv_hash_md5.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::digest_hex;

struct md5_case {
  std::string message;
  const char* digest;
};

// RFC 1321 appendix A.5, and the million-'a' message.
const md5_case kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
};

TEST(HashMd5, Rfc1321Suite) {
  for (const md5_case& c : kRfc1321) {
    SCOPED_TRACE(c.message.substr(0, 80));
    EXPECT_EQ(digest_hex<hash::md5::computer_optimized>(c.message), c.digest);
  }
}

}  // namespace
}  // namespace orv
