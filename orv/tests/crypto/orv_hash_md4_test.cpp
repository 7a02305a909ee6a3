#include "orv_hash_md4.h"

#include <gtest/gtest.h>

#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::digest_hex;

struct md4_case {
  const char* message;
  const char* digest;
};

// RFC 1320 appendix A.5.
constexpr md4_case kRfc1320[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"message digest", "d9130a8164549fe818874806e1c7014b"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536"},
};

TEST(HashMd4, Rfc1320Suite) {
  for (const md4_case& c : kRfc1320) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(digest_hex<hash::md4::computer>(c.message), c.digest);
  }
}

}  // namespace
}  // namespace orv
