#include "orv_hash_sha2.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::digest_hex;

const std::string kOneBlock = "abc";
const std::string kTwoBlocks256 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kTwoBlocks512 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
const std::string kMillion(1000000, 'a');

struct sha2_case {
  const std::string* message;
  const char* digest;
};

// FIPS 180-4 examples and the million-'a' message.
const sha2_case kSha224[] = {
    {&kOneBlock, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {&kTwoBlocks256, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {&kMillion, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
};
const sha2_case kSha256[] = {
    {&kOneBlock, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {&kTwoBlocks256, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {&kMillion, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};
const sha2_case kSha384[] = {
    {&kOneBlock, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {&kTwoBlocks512,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {&kMillion, "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
};
const sha2_case kSha512[] = {
    {&kOneBlock,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2"
     "a9ac94fa54ca49f"},
    {&kTwoBlocks512,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545"
     "e96e55b874be909"},
    {&kMillion,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4"
     "eadb217ad8cc09b"},
};

template <class Engine, std::size_t N>
void check_examples(const sha2_case (&cases)[N]) {
  testing_support::for_each_cpu_path([&] {
    for (const sha2_case& c : cases) {
      SCOPED_TRACE(c.message->substr(0, 80));
      EXPECT_EQ(digest_hex<Engine>(*c.message), c.digest);
    }
  });
}

TEST(HashSha2, Fips180Examples) {
  check_examples<hash::sha224::computer_optimized>(kSha224);
  check_examples<hash::sha256::computer_optimized>(kSha256);
  check_examples<hash::sha384::computer_optimized>(kSha384);
  check_examples<hash::sha512::computer_optimized>(kSha512);
}

}  // namespace
}  // namespace orv
