#include "orv_tls_security_parameters.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "orv_test_support.h"
#include "orv_time.h"
#include "orv_word_access.h"

namespace orv::protocol::tls {
namespace {

TEST(TlsSecurityParameters, ResetSelectsTheNullSuiteAndKeepsTheRandoms) {
  security_parameters parameters;
  parameters.suite = find_cipher_suite({0xC0, 0x30}, tls_1_2);
  parameters.compression_method = 1;
  parameters.client_random[0] = 7;
  parameters.reset();
  const cipher_suite_parameters null_suite{key_exchange_algorithm::null, cipher_algorithm::null, mac_algorithm::null,
                                           prf_algorithm::legacy};
  EXPECT_EQ(parameters.suite, null_suite);
  EXPECT_EQ(parameters.compression_method, 0);
  EXPECT_EQ(parameters.client_random[0], 7);
}

TEST(TlsSecurityParameters, SeedsPutTheRandomsInBothOrders) {
  security_parameters parameters;
  for (u8 i = 0; i < 32; ++i) {
    parameters.client_random[i] = i;
    parameters.server_random[i] = static_cast<u8>(100 + i);
  }
  const random_seed client_first = parameters.client_server_randoms();
  const random_seed server_first = parameters.server_client_randoms();
  for (i32 i = 0; i < 32; ++i) {
    EXPECT_EQ(client_first.bytes[i], i);
    EXPECT_EQ(client_first.bytes[32 + i], 100 + i);
    EXPECT_EQ(server_first.bytes[i], 100 + i);
    EXPECT_EQ(server_first.bytes[32 + i], i);
  }
}

TEST(TlsSecurityParameters, SecretsAreWipedOnRequestAndOnDestruction) {
  auto fill = [](security_parameters& p) {
    std::memset(p.client_random, 0xA5, sizeof p.client_random);
    std::memset(p.server_random, 0xA5, sizeof p.server_random);
    std::memset(p.master_secret, 0xA5, sizeof p.master_secret);
  };
  auto all_zero = [](const u8* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (bytes[i] != 0) return false;
    }
    return true;
  };
  security_parameters parameters;
  fill(parameters);
  parameters.wipe_randoms_and_master_secret();
  EXPECT_TRUE(all_zero(parameters.client_random, 32));
  EXPECT_TRUE(all_zero(parameters.server_random, 32));
  EXPECT_TRUE(all_zero(parameters.master_secret, 48));

  testing_support::placement<security_parameters> storage;
  fill(storage.construct());
  storage.destroy();
  EXPECT_TRUE(all_zero(storage.bytes + offsetof(security_parameters, master_secret), 48));
}

TEST(TlsSecurityParameters, RandomStartsWithTheTimeAndIsFreshEachTime) {
  const i64 before = time::unix_timestamp::now().value;
  hello_random first;
  hello_random second;
  make_random(first);
  make_random(second);
  const i64 after = time::unix_timestamp::now().value;
  const i64 stamped = hidden::load_be32(first.bytes);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  EXPECT_NE(std::memcmp(first.bytes + 4, second.bytes + 4, 28), 0);
}

}  // namespace
}  // namespace orv::protocol::tls
