/*
 * Checks the HMAC template over MD5, SHA-1 and SHA-2 engines against published vectors, then its
 * rules for key length, reuse and wiping. The key goes to the constructor, put takes the message,
 * and finish returns the MAC and leaves the object keyed for the next message. The RFC tables are
 * compared as hex prefixes because some of their MACs are truncated, while the JSON vectors also
 * hold tags that must be refused. Where the RFC tables and JSON files give no value, a helper that
 * builds a fresh object per MAC serves as the reference.
 */
#include "orv_hash_hmac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_constant_time.h"
#include "orv_test_json.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::bytes_of;
using testing_support::for_each_cpu_path;
using testing_support::from_hex;
using testing_support::to_hex;

// Builds a new object on each call, so no state from an earlier message can reach the result and a
// reused object can be compared with it.
template <class Engine>
std::string mac_hex(const std::vector<u8>& key, const std::vector<u8>& message) {
  hash::hmac<Engine> mac(bytes_of(key));
  mac.put(bytes_of(message));
  return to_hex(mac.finish().ref());
}

// The bytes go without a terminating zero, which would otherwise count as part of the key or
// message.
std::vector<u8> text(const std::string& s) {
  return std::vector<u8>(s.begin(), s.end());
}

std::vector<u8> repeated(u8 byte, std::size_t n) {
  return std::vector<u8>(n, byte);
}

// 25 bytes give the RFC key 01 to 19 in hex, which counting from zero would not.
std::vector<u8> counting_from_one(std::size_t n) {
  std::vector<u8> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<u8>(i + 1);
  return bytes;
}

// With a prefix compare, a row whose mac is empty would pass for any result, so each row needs its
// digits. The 24 hex characters of a fifth row check the first 12 bytes.
struct mac_case {
  std::vector<u8> key;
  std::vector<u8> message;
  std::string mac;  // may be a truncated MAC: compared as a prefix
};

// RFC 2202 sections 2 and 3.
const mac_case kRfc2202Md5[] = {
    {repeated(0x0b, 16), text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
    {text("Jefe"), text("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
    {repeated(0xaa, 16), repeated(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
    {counting_from_one(25), repeated(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
    {repeated(0x0c, 16), text("Test With Truncation"), "56461ef2342edc00f9bab995"},
    {repeated(0xaa, 80), text("Test Using Larger Than Block-Size Key - Hash Key First"),
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {repeated(0xaa, 80), text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
     "6f630fad67cda0ee1fb1f562db3aa53e"},
};
const mac_case kRfc2202Sha1[] = {
    {repeated(0x0b, 20), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
    {text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {repeated(0xaa, 20), repeated(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {counting_from_one(25), repeated(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {repeated(0x0c, 20), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1"},
    {repeated(0xaa, 80), text("Test Using Larger Than Block-Size Key - Hash Key First"),
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {repeated(0xaa, 80), text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
};

// RFC 4231 section 4: the seven keys and messages, then the MACs per hash.
const std::vector<u8> kRfc4231Keys[] = {repeated(0x0b, 20),    text("Jefe"),       repeated(0xaa, 20),
                                        counting_from_one(25), repeated(0x0c, 20), repeated(0xaa, 131),
                                        repeated(0xaa, 131)};
// Entry i belongs to key i above and to MAC i in each table below, so all five arrays must keep
// the same order. The 131-byte keys of the last two cases exceed even the 128-byte block, so every
// engine has to hash them first.
const std::vector<u8> kRfc4231Messages[] = {
    text("Hi There"),
    text("what do ya want for nothing?"),
    repeated(0xdd, 50),
    repeated(0xcd, 50),
    text("Test With Truncation"),
    text("Test Using Larger Than Block-Size Key - Hash Key First"),
    text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm."),
};
const char* const kRfc4231Sha256[] = {
    "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
    "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
    "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
    "a3b6167473100ee06e0c796c2955552b",
    "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
    "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
};
const char* const kRfc4231Sha384[] = {
    "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
    "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
    "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
    "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
    "3abf34c3503b2a23a46efc619baef897",
    "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
    "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
};
// Each long MAC is two adjacent literals that the compiler joins. A comma between them would make
// two entries, and check_rfc4231 would no longer accept the array.
const char* const kRfc4231Sha512[] = {
    "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f17"
    "02e696c203a126854",
    "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4"
    "b636e070a38bce737",
    "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942"
    "674278859e13292fb",
    "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2"
    "de2adebeb10a298dd",
    "415fad6271580a531d4179bc891d87a6",
    "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0ae"
    "c8b915a985d786598",
    "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446"
    "065c97440fa8c6a58",
};

template <class Engine, std::size_t N>
void check_cases(const mac_case (&cases)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(mac_hex<Engine>(cases[i].key, cases[i].message).substr(0, cases[i].mac.size()), cases[i].mac);
  }
}

template <class Engine>
void check_rfc4231(const char* const (&macs)[7]) {
  // The parameter is a reference to an array of exactly seven, so a table with a missing or extra
  // MAC does not compile.
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i + 1);
    const std::string expected = macs[i];
    EXPECT_EQ(mac_hex<Engine>(kRfc4231Keys[i], kRfc4231Messages[i]).substr(0, expected.size()), expected);
  }
}

TEST(HashHmac, PublishedTestCases) {
  for_each_cpu_path([] {
    check_cases<hash::md5::computer_optimized>(kRfc2202Md5);
    check_cases<hash::sha1::computer_optimized>(kRfc2202Sha1);
    check_rfc4231<hash::sha256::computer_optimized>(kRfc4231Sha256);
    check_rfc4231<hash::sha384::computer_optimized>(kRfc4231Sha384);
    check_rfc4231<hash::sha512::computer_optimized>(kRfc4231Sha512);
  });
}

// Wycheproof MacTest files: the MAC, cut to the group's tag size, must match
// the tag exactly for "valid" cases and must not for "invalid" ones.
template <class Engine>
void check_wycheproof(const std::string& file) {
  SCOPED_TRACE(file);
  const testing_support::json root = testing_support::json::parse(testing_support::read_test_data(file));
  long long seen = 0;
  for (const testing_support::json& group : root["testGroups"].items) {
    // tagSize is given in bits: 128 means the first 16 bytes of the MAC.
    const std::size_t tag_bytes = static_cast<std::size_t>(group["tagSize"].integer() / 8);
    for (const testing_support::json& test : group["tests"].items) {
      ++seen;
      SCOPED_TRACE(testing::Message() << "tcId " << test["tcId"].integer() << ": " << test["comment"].text);
      const std::vector<u8> key = from_hex(test["key"].text);
      const std::vector<u8> tag = from_hex(test["tag"].text);
      hash::hmac<Engine> mac(bytes_of(key));
      mac.put(bytes_of(from_hex(test["msg"].text)));
      const typename Engine::result full = mac.finish();
      // The length checks come first and short-circuit, so sub never asks for more than the MAC
      // holds and equal gets two views of the same length. A tag whose length differs from the
      // group's is refused before any bytes are compared.
      const bool accepted = tag.size() == tag_bytes && tag_bytes <= static_cast<std::size_t>(full.size()) &&
                            constant_time::equal(full.ref().sub(0, static_cast<i32>(tag_bytes)), bytes_of(tag));
      // The comparison below knows two verdicts, so a third kind has to stop the function rather
      // than count as not valid.
      ASSERT_NE(test["result"].text, "acceptable");
      EXPECT_EQ(accepted, test["result"].text == "valid");
    }
  }
  // Guards against a run that passes because the loops saw too few tests, for example when a list
  // comes back empty.
  EXPECT_EQ(seen, root["numberOfTests"].integer());
}

TEST(HashHmac, WycheproofVectors) {
  for_each_cpu_path([] {
    check_wycheproof<hash::sha1::computer_optimized>("wycheproof/hmac_sha1_test.json");
    check_wycheproof<hash::sha256::computer_optimized>("wycheproof/hmac_sha256_test.json");
    check_wycheproof<hash::sha384::computer_optimized>("wycheproof/hmac_sha384_test.json");
    check_wycheproof<hash::sha512::computer_optimized>("wycheproof/hmac_sha512_test.json");
  });
}

// A key of exactly the block size is used as it is; one byte more and it is
// replaced by its digest (RFC 2104 section 2).
template <class Engine>
void check_key_lengths() {
  const std::vector<u8> message = text("message");
  // For SHA-256 the lengths are 64 and 65, for SHA-512 128 and 129. Both items are spelled as
  // size_t because a braced list in a range-for needs one common type.
  for (const std::size_t length : {std::size_t{Engine::block_bytes}, std::size_t{Engine::block_bytes} + 1}) {
    SCOPED_TRACE(length);
    const std::vector<u8> key = counting_from_one(length);
    Engine engine;
    engine.put(bytes_of(key));
    const typename Engine::result hashed = engine.finish();
    // The digest is shorter than a block, so when it is used as a key it is padded and not hashed
    // again.
    const std::vector<u8> hashed_key(hashed.bytes, hashed.bytes + hashed.size());
    // Compares two truth values. With a 64-byte block, a 64-byte key and its digest must give
    // different MACs, while a 65-byte key and its digest must give the same one.
    EXPECT_EQ(mac_hex<Engine>(key, message) == mac_hex<Engine>(hashed_key, message), length > Engine::block_bytes);
  }
  // The empty key is the all-zero key block, as is any run of zero bytes.
  EXPECT_EQ(mac_hex<Engine>({}, message), mac_hex<Engine>(repeated(0, Engine::block_bytes), message));
  EXPECT_EQ(mac_hex<Engine>({}, message), mac_hex<Engine>(repeated(0, 5), message));
}

TEST(HashHmac, KeyLengthsAroundTheBlockSize) {
  check_key_lengths<hash::md5::computer_optimized>();
  check_key_lengths<hash::sha1::computer_optimized>();
  check_key_lengths<hash::sha256::computer_optimized>();
  check_key_lengths<hash::sha384::computer_optimized>();
  check_key_lengths<hash::sha512::computer_optimized>();
}

TEST(HashHmac, OneObjectMacsMessageAfterMessage) {
  const std::vector<u8> key = text("key");
  // One object lives through all three messages. The empty one in second place would show any
  // bytes left over from the first.
  hash::hmac<hash::sha256::computer_optimized> mac(bytes_of(key));
  for (const char* message : {"first message", "", "third"}) {
    SCOPED_TRACE(message);
    mac.put(bytes_of(std::string(message)));
    EXPECT_EQ(to_hex(mac.finish().ref()), mac_hex<hash::sha256::computer_optimized>(key, text(message)));
  }
}

TEST(HashHmac, DestructionWipesTheKeyMaterial) {
  testing_support::placement<hash::hmac<hash::sha512::computer_optimized>> storage;
  // finish is not called, so destroy meets an object in the middle of a message, with keyed state
  // still in place. The check reads the storage after the destructor has run.
  storage.construct(bytes_of(text("secret key"))).put(bytes_of(text("message")));
  storage.destroy();
  EXPECT_TRUE(storage.all_zero());
}

}  // namespace
}  // namespace orv
