#include "orv_dh.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "orv_asn1.h"
#include "orv_math_integer.h"
#include "orv_math_words.h"
#include "orv_public_key_info.h"
#include "orv_test_files.h"
#include "orv_test_support.h"

namespace orv {
namespace {

namespace dh = public_key_cryptography::dh;
using integer = math::unbounded_unsigned_integer;
using testing_support::bytes_of;
using testing_support::to_hex;

using testing_support::plain_bytes;

TEST(DiffieHellman, TheSmallestGroupLargeEnoughIsUsed) {
  struct size_case {
    i32 minimum;
    i32 p_bytes;
  };
  const size_case kCases[] = {{-5, 192},   {0, 192},    {1024, 192}, {1536, 192},
                              {1537, 256}, {2049, 384}, {3072, 384}, {4096, 512}};
  for (const size_case& c : kCases) {
    SCOPED_TRACE(c.minimum);
    dh::key_pair pair;
    u32 status = 99;
    EXPECT_EQ(dh::generate_key_pair(status, pair, c.minimum), dh::status_done);
    EXPECT_EQ(status, dh::status_done);
    ASSERT_EQ(pair.p.size(), c.p_bytes);
    EXPECT_EQ(to_hex(pair.p.ref().sub(0, 2)), "ffff");
    EXPECT_EQ(to_hex(pair.g.ref()), "02");
    // 1 < Y < p - 1, minimal bytes.
    ASSERT_FALSE(pair.public_value.empty());
    EXPECT_NE(pair.public_value[0], 0);
    integer y;
    y.assign_bytes(pair.public_value.ref());
    integer p_minus_one;
    p_minus_one.assign_bytes(pair.p.ref()).subtract(array_const_ref<u32>({1u}));
    EXPECT_GT(math::compare(y.words(), array_const_ref<u32>({1u})), 0);
    EXPECT_LT(math::compare(y.words(), p_minus_one.words()), 0);
    // Y = 2^X mod p, with X of at most 512 bits.
    const std::vector<u8> x = plain_bytes(pair.private_value);
    EXPECT_LE(x.size(), 64u);
    EXPECT_NE(x.front(), 0);
    integer expected;
    expected.assign(2).power_modulo(integer().assign_bytes(pair.p.ref()).words(),
                                    integer().assign_bytes(bytes_of(x)).words());
    EXPECT_EQ(math::compare(expected.words(), y.words()), 0);
  }
}

TEST(DiffieHellman, NoGroupAboveFourThousandNinetySixBits) {
  dh::key_pair pair;
  u32 status = 0;
  ASSERT_EQ(dh::generate_key_pair(status, pair, 1024), dh::status_done);
  const std::string before = to_hex(pair.public_value.ref());
  EXPECT_EQ(dh::generate_key_pair(status, pair, 4097), dh::status_no_group);
  EXPECT_EQ(status, dh::status_no_group);
  EXPECT_EQ(to_hex(pair.public_value.ref()), before);
  EXPECT_FALSE(dh::modp_group<64>::generate(pair, 2049));
  EXPECT_EQ(to_hex(pair.public_value.ref()), before);
  // A second generation gives a new pair; the old arrays are wiped when
  // replaced.
  testing_support::release_recorder recorder;
  ASSERT_TRUE(dh::modp_group<48>::generate(pair, 0));
  EXPECT_NE(to_hex(pair.public_value.ref()), before);
  EXPECT_TRUE(recorder.all_wiped());
}

template <i32 N>
void check_group_power() {
  SCOPED_TRACE(N);
  using group = dh::modp_group<N>;
  typename group::element m;
  (void)math::assign(m.ref(), group::prime());
  typename group::element x;
  x.words[N] = 2;
  const u32 ten[] = {10};
  group::power(m, x, ten);
  EXPECT_EQ(x.words[N], 1024u);
  EXPECT_EQ(math::bit_length(x.ref()), 11);
  const u32 zero[] = {0, 0};
  group::power(m, x, zero);  // all-zero words
  EXPECT_EQ(math::bit_length(x.ref()), 1);
  x.words[N] = 12345;
  group::power(m, x, array_const_ref<u32>());  // no words
  EXPECT_EQ(x.words[N], 1u);
  x.words[N] = 12345;
  const u32 one[] = {1};
  group::power(m, x, one);
  EXPECT_EQ(x.words[N], 12345u);

  // Against the generic exponentiation, exponents of ZRTP's sizes.
  std::mt19937 random(static_cast<unsigned>(N));
  for (const i32 exponent_words : {8, 12, 16}) {
    typename group::element base;
    for (i32 i = 1; i <= N; ++i) base.words[i] = static_cast<u32>(random());
    base.words[1] &= 0x7fffffff;  // below p
    std::vector<u32> exponent(static_cast<std::size_t>(exponent_words));
    for (u32& w : exponent) w = static_cast<u32>(random());
    integer expected;
    const array_const_ref<u32> e(exponent.data(), exponent_words);
    expected.assign(base.ref()).power_modulo(group::prime(), e);
    group::power(m, base, e);
    EXPECT_EQ(math::compare(base.ref(), expected.words()), 0);
  }
}

TEST(DiffieHellman, GroupPowerMatchesTheGenericExponentiation) {
  testing_support::for_each_cpu_path([] {
    check_group_power<48>();
    check_group_power<64>();
    check_group_power<96>();
    check_group_power<128>();
  });
}

// Both sides of an exchange with openssl in the 2048-bit group: openssl
// derives from its private key and our public value, we derive from ours
// and its public value; the secrets agree.
TEST(DiffieHellman, SharedSecretAgreesWithOpenssl) {
  ORV_REQUIRE_TOOL("openssl");
  testing_support::temp_folder folder;
  const std::string priv = testing_support::shell_quote(folder.at("priv.pem"));
  const std::string pub = testing_support::shell_quote(folder.at("pub.der"));
  ASSERT_EQ(
      testing_support::run_command("openssl genpkey -algorithm DH -pkeyopt group:modp_2048 -out " + priv).exit_code, 0);
  ASSERT_EQ(testing_support::run_command("openssl pkey -in " + priv + " -pubout -outform DER -out " + pub).exit_code,
            0);
  const std::string their_der = testing_support::file_content(folder.at("pub.der"));

  // Their SubjectPublicKeyInfo: dhKeyAgreement {p, g}, the key an INTEGER.
  public_key_cryptography::subject_public_key_info theirs;
  asn1::input contents;
  ASSERT_TRUE(asn1::read_contents(asn1::tag_sequence, bytes_of(their_der), contents, nullptr));
  ASSERT_TRUE(public_key_cryptography::decode_subject_public_key_info(theirs, contents));
  buffer<u8> their_y;
  ASSERT_TRUE(asn1::read_bytes(their_y, asn1::tag_integer, theirs.public_key.bytes.ref(), nullptr));

  dh::key_pair ours;
  ASSERT_TRUE(dh::modp_group<64>::generate(ours, 2048));
  // Ours in the same form, for openssl.
  public_key_cryptography::subject_public_key_info mine;
  mine.algorithm.algorithm = theirs.algorithm.algorithm;
  mine.algorithm.parameters = theirs.algorithm.parameters;
  array<u8> y_element;
  asn1::write_tag(asn1::tag_integer, y_element);
  const i32 start = asn1::begin_contents(y_element);
  asn1::write_integer_contents(y_element, ours.public_value.ref());
  asn1::finish_length(y_element, start);
  mine.public_key.bytes.assign(y_element.ref());
  array<u8> mine_der;
  public_key_cryptography::encode_subject_public_key_info(mine_der, mine);
  testing_support::put_file(folder.at("peer.der"), std::string(mine_der.begin(), mine_der.end()));

  const testing_support::command_result derived = testing_support::run_command(
      "openssl pkeyutl -derive -inkey " + priv + " -peerkey " + testing_support::shell_quote(folder.at("peer.der")) +
      " -peerform DER -out " + testing_support::shell_quote(folder.at("secret")));
  ASSERT_EQ(derived.exit_code, 0) << derived.output;
  const std::string their_secret = testing_support::file_content(folder.at("secret"));

  dh::modp_group<64>::element m;
  (void)math::assign(m.ref(), dh::modp_group<64>::prime());
  dh::modp_group<64>::element shared;
  ASSERT_TRUE(math::from_bytes(shared.ref(), their_y.ref()));
  const std::vector<u8> x = plain_bytes(ours.private_value);
  std::vector<u32> exponent((x.size() + 3) / 4);
  ASSERT_TRUE(math::from_bytes(array_ref<u32>(exponent.data(), static_cast<i32>(exponent.size())), bytes_of(x)));
  dh::modp_group<64>::power(m, shared, array_const_ref<u32>(exponent.data(), static_cast<i32>(exponent.size())));
  std::vector<u8> our_secret(256);
  ASSERT_TRUE(math::to_bytes(array_ref<u8>(our_secret.data(), 256), shared.ref()));
  integer a;
  a.assign_bytes(bytes_of(our_secret));
  integer b;
  b.assign_bytes(bytes_of(their_secret));
  EXPECT_EQ(math::compare(a.words(), b.words()), 0);
}

}  // namespace
}  // namespace orv
