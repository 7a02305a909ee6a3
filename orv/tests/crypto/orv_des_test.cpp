#include "orv_des.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::to_hex;

struct des_case {
  const char* key;
  const char* plaintext;
  const char* ciphertext;
};

// The textbook example key 133457799BBCDFF1, the FIPS 81 "Now is t" block,
// NIST SP 800-17 known-answer entries (variable plaintext, variable key) and
// the all-zero and all-one blocks (checked with OpenSSL).
const des_case kDes[] = {
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
    {"0101010101010101", "2000000000000000", "2e8653104f3834ea"},
    {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
    {"ffffffffffffffff", "ffffffffffffffff", "7359b2163e4edc58"},
};

TEST(Des, KnownAnswers) {
  for (const des_case& c : kDes) {
    SCOPED_TRACE(c.key);
    des schedule{};
    schedule.set_key(bytes_of(from_hex(c.key)));
    std::vector<u8> block = from_hex(c.plaintext);
    schedule.encrypt_block(array_ref<u8>(block.data(), 8));
    EXPECT_EQ(to_hex(bytes_of(block)), c.ciphertext);
    schedule.decrypt_block(array_ref<u8>(block.data(), 8));
    EXPECT_EQ(to_hex(bytes_of(block)), c.plaintext);

    // Three equal keys make triple DES single DES.
    tdea triple{};
    triple.set_encryption_key(bytes_of(from_hex(std::string(c.key) + c.key + c.key)));
    triple.encrypt_block(array_ref<u8>(block.data(), 8));
    EXPECT_EQ(to_hex(bytes_of(block)), c.ciphertext);
  }
}

TEST(Des, ParityBitsAreIgnored) {
  des with_parity{}, flipped{};
  with_parity.set_key(bytes_of(from_hex("133457799bbcdff1")));
  flipped.set_key(bytes_of(from_hex("123556789abddef0")));  // every low bit inverted
  EXPECT_EQ(std::memcmp(with_parity.subkeys, flipped.subkeys, sizeof(flipped.subkeys)), 0);
}

TEST(Tdea, Sp80067Example) {
  // NIST SP 800-67 rev. 2 appendix B: three keys, "The qufck brown fox jump".
  const std::vector<u8> key = from_hex("0123456789abcdef23456789abcdef01456789abcdef0123");
  const std::string plain =
      "5468652071756663"
      "6b2062726f776e20"
      "666f78206a756d70";
  const std::string cipher =
      "a826fd8ce53b855f"
      "cce21c8112256fe6"
      "68d5c05dd9b6b900";
  tdea encrypting{}, decrypting{};
  encrypting.set_encryption_key(bytes_of(key));
  decrypting.set_decryption_key(bytes_of(key));
  std::vector<u8> data = from_hex(plain);
  for (int at = 0; at < 24; at += 8) encrypting.encrypt_block(array_ref<u8>(data.data() + at, 8));
  EXPECT_EQ(to_hex(bytes_of(data)), cipher);

  // In place, and from a separate input that stays as it was.
  const std::vector<u8> sealed = data;
  for (int at = 0; at < 24; at += 8) {
    decrypting.decrypt(array_ref<u8>(data.data() + at, 8), array_const_ref<u8>(data.data() + at, 8));
  }
  EXPECT_EQ(to_hex(bytes_of(data)), plain);
  std::vector<u8> output(8, 0);
  decrypting.decrypt(array_ref<u8>(output.data(), 8), array_const_ref<u8>(sealed.data() + 8, 8));
  EXPECT_EQ(to_hex(bytes_of(output)), plain.substr(16, 16));
  EXPECT_EQ(to_hex(bytes_of(sealed)), cipher);

  encrypting.clear();
  for (const des& k : encrypting.keys)
    EXPECT_EQ(to_hex(array_const_ref<u8>(&k.subkeys[0][0], 96)), std::string(192, '0'));
}

}  // namespace
}  // namespace orv
