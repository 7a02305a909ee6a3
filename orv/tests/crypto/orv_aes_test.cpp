/*
 * Tests the AES block cipher, its key schedules and its bulk functions against published vectors
 * and against itself. A key is expanded into either an encryption or a decryption schedule, and
 * the two are laid out differently, so the tests keep one object for each direction. Single blocks
 * and batches must give the same bytes, on the portable path as well as on the accelerated one.
 * Further tests fix the exact words of the schedules, the key sizes that are refused, and the
 * difference between in-place and copying calls.
 */
#include "orv_aes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orv_cpu.h"
#include "orv_exception.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::bytes_of;
using testing_support::for_each_cpu_path;
using testing_support::from_hex;
using testing_support::to_hex;

// All fields are hex. Plaintext and ciphertext have equal lengths, a multiple of 16 bytes, because
// the loops below step through whole blocks.
struct block_case {
  const char* key;
  const char* plaintext;
  const char* ciphertext;  // any number of blocks, each enciphered on its own
};

// The vectors cover 16, 24 and 32-byte keys, with one, four and nine blocks. The nine-block rows
// are there for the bulk functions, where a batch is followed by a remainder.
const block_case kVectors[] = {
    // FIPS-197 appendix C.1 to C.3.
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
    // SP 800-38A F.1.1 to F.1.6 (ECB).
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17a"
     "d2b417be66c3710",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8"
     "223207104725dd4"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17a"
     "d2b417be66c3710",
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eefef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72f"
     "b16691603c18e0e"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17a"
     "d2b417be66c3710",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff0"
     "67d8d8f9e24ecc7"},
    // Nine blocks, more than one batch of either path (openssl enc -aes-N-ecb
    // -nopad over the bytes (29 i + 11) mod 256).
    {"000102030405060708090a0b0c0d0e0f",
     "0b2845627f9cb9d6f3102d4a6784a1bedbf815324f6c89a6c3e0fd1a3754718eabc8e5021f3c597693b0cdea0724415e7b98b5d2ef0c2946"
     "63809dbad7f4112e4b6885a2bfdcf91633506d8aa7c4e1fe1b3855728facc9e603203d5a7794b1ceeb0825425f7c99b6d3f00d2a4764819e"
     "bbd8f5122f4c6986a3c0ddfa1734516e8ba8c5e2ff1c39567390adcae704213e",
     "0451984455cd214515d52fd1fa515c547e4a3eb164592d44785d767f5edaf7a3acb1749cbc633c27157bffd9f7368ceaa69a3a0d046c150c"
     "75b6d166a23ca17cc7472f50ddc5f57e55e0fee05fb76d66d8dadad1ed74b8f5e6d523c0b4afba1e67ac3c6f327801cc6a8e67470e9de3b6"
     "04cd6eeba06489e99cb62e22ae63ab2a56c4e4bb97447e39a7e4cc457037a09d"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "0b2845627f9cb9d6f3102d4a6784a1bedbf815324f6c89a6c3e0fd1a3754718eabc8e5021f3c597693b0cdea0724415e7b98b5d2ef0c2946"
     "63809dbad7f4112e4b6885a2bfdcf91633506d8aa7c4e1fe1b3855728facc9e603203d5a7794b1ceeb0825425f7c99b6d3f00d2a4764819e"
     "bbd8f5122f4c6986a3c0ddfa1734516e8ba8c5e2ff1c39567390adcae704213e",
     "89a3fcb7d973fe1fccff919d907826b95020259774786d97732565a254dff2021e9a8d45fae059b53cdcd660a2207bd26dd15a2fbd4ebd5d"
     "d3bb0d34993f2bd33e26ba7b0f34cd5e35c927d31bac6235c24901025b5bf6dd284114a9f24c7b406f117fc1258d43bed6f17625a27519fe"
     "6acb3ab6f549cbb57d3f04ba8304b3fe5c34fa53a944130dff2ba7136b774aaa"},
};

TEST(Aes, PublishedVectorsBlockByBlockAndInBulk) {
  for_each_cpu_path([] {
    for (const block_case& c : kVectors) {
      SCOPED_TRACE(c.key);
      const std::vector<u8> key = from_hex(c.key);
      const std::vector<u8> plaintext = from_hex(c.plaintext);
      // Each direction needs its own object, since a schedule made for encryption cannot be used
      // to decipher.
      aes_optimized2 encryption{};
      aes_optimized2 decryption{};
      encryption.set_encryption_key(bytes_of(key));
      decryption.set_decryption_key(bytes_of(key));

      std::vector<u8> data = plaintext;
      // Each block is enciphered in place and on its own, so the result equals that of a bulk call
      // over the same bytes.
      for (std::size_t at = 0; at < data.size(); at += 16) encryption.encrypt_block(array_ref<u8>(&data[at], 16));
      EXPECT_EQ(to_hex(bytes_of(data)), c.ciphertext);
      for (std::size_t at = 0; at < data.size(); at += 16) decryption.decrypt_block(array_ref<u8>(&data[at], 16));
      EXPECT_EQ(data, plaintext);

      // The check just above left the plaintext in data, so the bulk run starts from the same
      // input. The last argument counts blocks, not bytes.
      hidden::aes_encrypt_blocks(encryption, data.data(), data.size() / 16);
      EXPECT_EQ(to_hex(bytes_of(data)), c.ciphertext);
      hidden::aes_decrypt_blocks(decryption, data.data(), data.size() / 16);
      EXPECT_EQ(data, plaintext);
    }
  });
}

// Writes the four words stored at one round key position as 32 hex digits; position 1 covers words
// 4 to 7. Words are printed as numbers, most significant digit first, so the text does not depend
// on the host's byte order. The position is that of storage, which for an encryption schedule runs
// from the last round key to the first.
std::string position_hex(const aes_optimized2& schedule, u32 position) {
  std::string text;
  for (u32 j = 0; j < 4; ++j) {
    // Eight digits and the terminator.
    char word[9];
    std::snprintf(word, sizeof(word), "%08x", schedule.round_keys[4 * position + j]);
    text += word;
  }
  return text;
}

// Expected contents of both schedules for one key. The number of rounds is the number of key words
// plus 6: 4 words give 10, 6 give 12 and 8 give 14. For keys longer than 16 bytes the first round
// key holds only the first 16.
struct schedule_case {
  const char* key;
  u32 rounds;
  const char* first_round_key;      // round key 0 of the expansion: the key's first words
  const char* last_round_key;       // round key Nr (FIPS-197 appendix A)
  const char* inverse_round_key_1;  // InvMixColumns of round key 1
};

const schedule_case kSchedules[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", 10, "2b7e151628aed2a6abf7158809cf4f3c", "d014f9a8c9ee2589e13f0cc8b6630ca6",
     "2b3708a7f262d405bc3ebdbf4b617d62"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 12, "8e73b0f7da0e6452c810f32b809079e5",
     "e98ba06f448c773c8ecc720401002202", "9eb149c479d69c5dfeb4a27ceab6d7fd"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 14, "603deb1015ca71be2b73aef0857d7781",
     "fe4890d1e6188d0b046df344706c631e", "8ec6bff6829ca03b9e49af7edba96125"},
};

// The schedules' layout is part of the contract: other code derives keys
// from the words.
TEST(Aes, ScheduleLayout) {
  for (const schedule_case& c : kSchedules) {
    SCOPED_TRACE(c.key);
    const std::vector<u8> key = from_hex(c.key);
    aes_optimized2 encryption;
    aes_optimized2 decryption;
    // Starting from a junk pattern shows that expansion sets each checked field and word itself
    // and does not rely on a cleared object.
    std::memset(&encryption, 0xa5, sizeof(encryption));
    std::memset(&decryption, 0xa5, sizeof(decryption));
    encryption.set_encryption_key(bytes_of(key));
    decryption.set_decryption_key(bytes_of(key));
    EXPECT_EQ(encryption.rounds, c.rounds);
    EXPECT_EQ(encryption.key_words, static_cast<u32>(key.size() / 4));
    EXPECT_EQ(decryption.rounds, c.rounds);
    EXPECT_EQ(decryption.key_words, static_cast<u32>(key.size() / 4));
    // Encryption: the round keys in reverse order.
    EXPECT_EQ(position_hex(encryption, c.rounds), c.first_round_key);
    EXPECT_EQ(position_hex(encryption, 0), c.last_round_key);
    // Decryption: natural order, InvMixColumns on the inner round keys.
    EXPECT_EQ(position_hex(decryption, 0), c.first_round_key);
    EXPECT_EQ(position_hex(decryption, c.rounds), c.last_round_key);
    EXPECT_EQ(position_hex(decryption, 1), c.inverse_round_key_1);
    // A schedule uses 4 * (rounds + 1) words: 44, 52 or 60. The rest must be zero, so no junk
    // stays behind after a short key; with 14 rounds all 60 are in use and the loop does not run.
    for (u32 i = 4 * (c.rounds + 1); i < 60; ++i) {
      EXPECT_EQ(encryption.round_keys[i], 0u) << i;
      EXPECT_EQ(decryption.round_keys[i], 0u) << i;
    }
    // Clearing covers the counts as well as the words, including those that the key did not use.
    encryption.clear();
    EXPECT_EQ(encryption.rounds, 0u);
    EXPECT_EQ(encryption.key_words, 0u);
    for (const u32 word : encryption.round_keys) EXPECT_EQ(word, 0u);
  }
}

TEST(Aes, RefusesKeySizesItCannotExpand) {
  // The buffer is as long as the largest size tried, so each view stays within it and only the
  // size can cause the refusal.
  const std::vector<u8> key(64, 7);
  // The sizes include the neighbours of 16 and 32, and also 20, which is a whole number of words
  // but still no AES key size.
  for (const i32 size : {0, 8, 15, 17, 20, 31, 33, 64}) {
    SCOPED_TRACE(size);
    aes_optimized2 schedule{};
    EXPECT_THROW(schedule.set_encryption_key(bytes_of(key).sub(0, size)), general_exception);
    EXPECT_THROW(schedule.set_decryption_key(bytes_of(key).sub(0, size)), general_exception);
  }
}

TEST(Aes, EncryptCopiesTheInputFirstUnlessInPlace) {
  const std::vector<u8> key = from_hex(kVectors[0].key);
  aes_optimized2 encryption{};
  aes_optimized2 decryption{};
  encryption.set_encryption_key(bytes_of(key));
  decryption.set_decryption_key(bytes_of(key));
  const std::vector<u8> plaintext = from_hex(kVectors[0].plaintext);

  std::vector<u8> input = plaintext;
  // The filler differs from the expected bytes, so an output that was never written would be
  // noticed.
  std::vector<u8> output(16, 0xee);
  encryption.encrypt(array_ref<u8>(output.data(), 16), bytes_of(input));
  EXPECT_EQ(to_hex(bytes_of(output)), kVectors[0].ciphertext);
  // With separate buffers the input must come through unchanged.
  EXPECT_EQ(input, plaintext);

  // Output and input are now the same 16 bytes, and the result must equal that of the copying
  // call.
  encryption.encrypt(array_ref<u8>(input.data(), 16), bytes_of(input));
  EXPECT_EQ(to_hex(bytes_of(input)), kVectors[0].ciphertext);

  std::vector<u8> back(16, 0xee);
  decryption.decrypt(array_ref<u8>(back.data(), 16), bytes_of(output));
  EXPECT_EQ(back, plaintext);
  EXPECT_EQ(to_hex(bytes_of(output)), kVectors[0].ciphertext);
  decryption.decrypt(array_ref<u8>(output.data(), 16), bytes_of(output));
  EXPECT_EQ(output, plaintext);
}

// Where the processor has AES-NI, both paths must give the same bytes for
// any key, block and batch length.
TEST(Aes, PortableAndAcceleratedPathsAgree) {
  // Without AES-NI the automatic setting has no accelerated path to compare, and the test would
  // only check the portable code against itself.
  if (!cpu::processor_has_aes()) GTEST_SKIP() << "no AES-NI on this processor";
  // A fixed seed gives the same keys and data on each run, so the trial number in a failure
  // message is enough to repeat it.
  std::mt19937 random(20240611);
  for (int trial = 0; trial < 60; ++trial) {
    // Key sizes cycle through 16, 24 and 32 bytes while batches cycle through 1 to 19 blocks. As 3
    // and 19 share no factor, the first 57 trials meet each combination once, including batches
    // that leave a remainder.
    const i32 key_size = 16 + 8 * (trial % 3);
    const std::size_t blocks = 1 + static_cast<std::size_t>(trial % 19);
    std::vector<u8> key(static_cast<std::size_t>(key_size));
    std::vector<u8> data(16 * blocks);
    for (u8& b : key) b = static_cast<u8>(random());
    for (u8& b : data) b = static_cast<u8>(random());
    aes_optimized2 encryption{};
    aes_optimized2 decryption{};
    // The schedules are expanded once and used by both paths, so the two must agree on the layout
    // as well as on the cipher.
    encryption.set_encryption_key(bytes_of(key));
    decryption.set_decryption_key(bytes_of(key));

    std::vector<u8> portable = data;
    std::vector<u8> accelerated = data;
    cpu::set_acceleration(cpu::acceleration::portable_only);
    hidden::aes_encrypt_blocks(encryption, portable.data(), blocks);
    // The setting is switched back before each ASSERT. A failed ASSERT leaves the function at
    // once, and later tests would otherwise run with acceleration turned off.
    cpu::set_acceleration(cpu::acceleration::automatic);
    hidden::aes_encrypt_blocks(encryption, accelerated.data(), blocks);
    ASSERT_EQ(portable, accelerated) << "encryption, trial " << trial;

    cpu::set_acceleration(cpu::acceleration::portable_only);
    // Each path deciphers its own output here. Because the ciphertexts were found equal, this also
    // shows that either path can read what the other wrote.
    hidden::aes_decrypt_blocks(decryption, portable.data(), blocks);
    cpu::set_acceleration(cpu::acceleration::automatic);
    hidden::aes_decrypt_blocks(decryption, accelerated.data(), blocks);
    ASSERT_EQ(portable, data) << "decryption, trial " << trial;
    ASSERT_EQ(accelerated, data) << "decryption, trial " << trial;
  }
}

}  // namespace
}  // namespace orv
