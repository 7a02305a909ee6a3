#include "orv_hash_sha1.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::digest_hex;

struct sha1_case {
  std::string message;
  const char* digest;
};

// FIPS 180-4 examples (one and two blocks) and the million-'a' message.
const sha1_case kFips180[] = {
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(HashSha1, Fips180Examples) {
  testing_support::for_each_cpu_path([] {
    for (const sha1_case& c : kFips180) {
      SCOPED_TRACE(c.message.substr(0, 80));
      EXPECT_EQ(digest_hex<hash::sha1::computer_optimized>(c.message), c.digest);
    }
  });
}

}  // namespace
}  // namespace orv
