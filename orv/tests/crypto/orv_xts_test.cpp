#include "orv_xts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "orv_exception.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using block_cipher_mode_of_operation::xts;
using testing_support::bytes_of;
using testing_support::for_each_cpu_path;
using testing_support::from_hex;
using testing_support::to_hex;

// The plaintexts of the vectors.
enum class pattern {
  zeros,     // all zero
  fours,     // all 0x44
  counting,  // 00 01 02 ... ff, repeated
  sevens,    // (7 i + 3) mod 256, the 448-byte header case
};

std::vector<u8> make_plaintext(pattern p, std::size_t length) {
  std::vector<u8> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    switch (p) {
      case pattern::zeros:
        bytes[i] = 0;
        break;
      case pattern::fours:
        bytes[i] = 0x44;
        break;
      case pattern::counting:
        bytes[i] = static_cast<u8>(i);
        break;
      case pattern::sevens:
        bytes[i] = static_cast<u8>(7 * i + 3);
        break;
    }
  }
  return bytes;
}

struct xts_case {
  const char* name;
  const char* key;    // Key1 || Key2
  const char* tweak;  // the first bytes of the 16-byte tweak, the rest zero
  pattern plaintext;
  const char* ciphertext;
};

const char* const kAes256Key =
    "27182818284590452353602874713526624977572470936999595749669676273141592653589793238462643383279502884197169399"
    "375105820974944592";

// IEEE 1619-2007 appendix B vectors 1-4, 10, 11 and 15-18 (ciphertext
// stealing), then units this system uses: a 448-byte header unit with a zero
// tweak and a 31-byte AES-256 unit (derived with OpenSSL 3.0's XTS).
const xts_case kVectors[] = {
    {"vector 1", "0000000000000000000000000000000000000000000000000000000000000000", "", pattern::zeros,
     "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e"},
    {"vector 2", "1111111111111111111111111111111122222222222222222222222222222222", "3333333333", pattern::fours,
     "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
    {"vector 3", "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f022222222222222222222222222222222", "3333333333", pattern::fours,
     "af85336b597afc1a900b2eb21ec949d292df4c047e0b21532186a5971a227a89"},
    {"vector 4", "2718281828459045235360287471352631415926535897932384626433832795", "", pattern::counting,
     "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89cc78cf7f5e543445f8333d8fa7f56000005279fa5d8b5"
     "e4ad40e736ddb4d35412328063fd2aab53e5ea1e0a9f332500a5df9487d07a5c92cc512c8866c7e860ce93fdf166a24912b422976146"
     "ae20ce846bb7dc9ba94a767aaef20c0d61ad02655ea92dc4c4e41a8952c651d33174be51a10c421110e6d81588ede82103a252d8a750"
     "e8768defffed9122810aaeb99f9172af82b604dc4b8e51bcb08235a6f4341332e4ca60482a4ba1a03b3e65008fc5da76b70bf1690db4"
     "eae29c5f1badd03c5ccf2a55d705ddcd86d449511ceb7ec30bf12b1fa35b913f9f747a8afd1b130e94bff94effd01a91735ca1726acd"
     "0b197c4e5b03393697e126826fb6bbde8ecc1e08298516e2c9ed03ff3c1b7860f6de76d4cecd94c8119855ef5297ca67e9f3e7ff72b1"
     "e99785ca0a7e7720c5b36dc6d72cac9574c8cbbc2f801e23e56fd344b07f22154beba0f08ce8891e643ed995c94d9a69c9f1b5f49902"
     "7a78572aeebd74d20cc39881c213ee770b1010e4bea718846977ae119f7a023ab58cca0ad752afe656bb3c17256a9f6e9bf19fdd5a38"
     "fc82bbe872c5539edb609ef4f79c203ebb140f2e583cb2ad15b4aa5b655016a8449277dbd477ef2c8d6c017db738b18deb4a427d1923"
     "ce3ff262735779a418f20a282df920147beabe421ee5319d0568"},
    {"vector 10", kAes256Key, "ff", pattern::counting,
     "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b5d31e276f8fe4a8d66b317f9ac683f44680a86ac35ad"
     "fc3345befecb4bb188fd5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0c5cd4d5fff9dac89aeba1229"
     "61d03a757123e9870f8acf1000020887891429ca2a3e7a7d7df7b10355165c8b9a6d0a7de8b062c4500dc4cd120c0f7418dae3d0b578"
     "1c34803fa75421c790dfe1de1834f280d7667b327f6c8cd7557e12ac3a0f93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50"
     "841473d1a8cc81ec583e9645e07b8d9670655ba5bbcfecc6dc3966380ad8fecb17b6ba02469a020a84e18e8f84252070c13e9f1f289b"
     "e54fbc481457778f616015e1327a02b140f1505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae9be69a2f"
     "feceb1bec9de244fbe15992b11b77c040f12bd8f6a975a44a0f90c29a9abc3d4d893927284c58754cce294529f8614dcd2aba991925f"
     "edc4ae74ffac6e333b93eb4aff0479da9a410e4450e0dd7ae4c6e2910900575da401fc07059f645e8b7e9bfdef33943054ff84011493"
     "c27b3429eaedb4ed5376441a77ed43851ad77f16f541dfd269d50d6a5f14fb0aab1cbb4c1550be97f7ab4066193c4caa773dad38014b"
     "d2092fa755c824bb5e54c4f36ffda9fcea70b9c6e693e148c151"},
    {"vector 11", kAes256Key, "ffff", pattern::counting,
     "77a31251618a15e6b92d1d66dffe7b50b50bad552305ba0217a610688eff7e11e1d0225438e093242d6db274fde801d4cae06f2092c7"
     "28b2478559df58e837c2469ee4a4fa794e4bbc7f39bc026e3cb72c33b0888f25b4acf56a2a9804f1ce6d3d6e1dc6ca181d4b546179d5"
     "5544aa7760c40d06741539c7e3cd9d2f6650b2013fd0eeb8c2b8e3d8d240ccae2d4c98320a7442e1c8d75a42d6e6cfa4c2eca1798d15"
     "8c7aecdf82490f24bb9b38e108bcda12c3faf9a21141c3613b58367f922aaa26cd22f23d708dae699ad7cb40a8ad0b6e2784973dcb60"
     "5684c08b8d6998c69aac049921871ebb65301a4619ca80ecb485a31d744223ce8ddc2394828d6a80470c092f5ba413c3378fa6054255"
     "c6f9df4495862bbb3287681f931b687c888abf844dfc8fc28331e579928cd12bd2390ae123cf03818d14dedde5c0c24c8ab018bfca75"
     "ca096f2d531f3d1619e785f1ada437cab92e980558b3dce1474afb75bfedbf8ff54cb2618e0244c9ac0d3c66fb51598cd2db11f9be39"
     "791abe447c63094f7c453b7ff87cb5bb36b7c79efb0872d17058b83b15ab0866ad8a58656c5a7e20dbdf308b2461d97c0ec0024a2715"
     "055249cf3b478ddd4740de654f75ca686e0d7345c69ed50cdc2a8b332b1f8824108ac937eb050585608ee734097fc09054fbff89eeae"
     "ea791f4a7ab1f9868294a4f9e27b42af8100cb9d59cef9645803"},
    {"vector 15", "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0", "9a78563412", pattern::counting,
     "6c1625db4671522d3d7599601de7ca09ed"},
    {"vector 16", "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0", "9a78563412", pattern::counting,
     "d069444b7a7e0cab09e24447d24deb1fedbf"},
    {"vector 17", "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0", "9a78563412", pattern::counting,
     "e5df1351c0544ba1350b3363cd8ef4beedbf9d"},
    {"vector 18", "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0", "9a78563412", pattern::counting,
     "9d84c813f719aa2c7be3f66171c7c5c2edbf9dac"},
    {"448-byte header", kAes256Key, "", pattern::sevens,
     "30c28d6ae8aed43a3e08c67cd2ed3dfe9c7de38f65f0db7c75c30da5204a814ec6786c24c5d66a0fe614c1ad62493fec8902ecafd9b1"
     "f899ec8540bc6b0254cab738e805776ae8fc20baeb5a837e427c6e7f7d7b7a2ae319a14dd2b1c46380e604671ea906fdcedc6edd0816"
     "4c10be0aeddd083638be04995f3698f4648c88e046d178c36be2b5db6e98a4ef14005320ce96e4a081a9834a185a55951e7ccc3e0b21"
     "529a9694a3c08b6b0a313f7e866feeb09a6753afcbdb32ca8f677f7aa0114f238e08910388a5230871e3bfe1e842c1363ef89053718d"
     "9f5d310e95f3ee725a1bcc10709395cdb14779bdb0fcc9729a8dbb8fbf0e8cbbaa5560d756bf8c9afb8f05a5b47c317bf39bb7d595a6"
     "ef94374489d20ef8c47f42d12d32eb414bc5ca63bbc88d51428c5d38c1ff67c60b275b0fbc8970436fbb06a70d066d42689c29b0dc12"
     "66c6736e77b91f1e51490c344e84b939a94638034f93f375309db01df6e6d0babdb0965552a1cf8d0e4b41e0710851d34fce0b8ee9fd"
     "0e70b247ca43f0f2c4ead11433fd0551858d9f6f45dcd8336a6b528b884f71545bdd9a5e16a76b4b12ce58098efbf8ff948e9deec7da"
     "fae4a6e0ba1f90bd6b60a0fa0e566752"},
    {"31-byte unit", kAes256Key, "0000000000000000000000000000002a", pattern::counting,
     "148d0d1efc16ce6135877652fbfe4533751f5eab47aea1ef4ed838bc463672"},
};

std::vector<u8> tweak_of(const char* hex) {
  std::vector<u8> tweak = from_hex(hex);
  tweak.resize(16, 0);
  return tweak;
}

TEST(Xts, PublishedVectors) {
  for_each_cpu_path([] {
    for (const xts_case& c : kVectors) {
      SCOPED_TRACE(c.name);
      const std::vector<u8> key = from_hex(c.key);
      const std::vector<u8> tweak = tweak_of(c.tweak);
      const std::size_t length = std::string(c.ciphertext).size() / 2;
      const std::vector<u8> plaintext = make_plaintext(c.plaintext, length);
      xts encrypting{};
      xts decrypting{};
      encrypting.set_encryption_key(static_cast<i32>(length), bytes_of(key));
      decrypting.set_decryption_key(static_cast<i32>(length), bytes_of(key));

      std::vector<u8> data = plaintext;
      encrypting.encrypt(array_ref<u8>(data.data(), static_cast<i32>(length)), bytes_of(tweak));
      EXPECT_EQ(to_hex(bytes_of(data)), c.ciphertext);
      decrypting.decrypt(array_ref<u8>(data.data(), static_cast<i32>(length)), bytes_of(tweak));
      EXPECT_EQ(data, plaintext);
    }
  });
}

TEST(Xts, DecryptUndoesEncryptForEveryTailLength) {
  std::vector<u8> key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<u8>(i * 13 + 1);
  const std::vector<u8> tweak = tweak_of("0000000000000000000000000000002a");
  std::mt19937 random(7);
  for_each_cpu_path([&] {
    for (const i32 length : {16, 17, 18, 24, 31, 32, 33, 47, 48, 100, 448, 512, 527, 4096, 4111}) {
      SCOPED_TRACE(length);
      std::vector<u8> plaintext(static_cast<std::size_t>(length) + 5);
      for (u8& b : plaintext) b = static_cast<u8>(random());
      xts encrypting{};
      xts decrypting{};
      encrypting.set_encryption_key(length, bytes_of(key));
      decrypting.set_decryption_key(length, bytes_of(key));
      std::vector<u8> data = plaintext;
      encrypting.encrypt(array_ref<u8>(data.data(), static_cast<i32>(data.size())), bytes_of(tweak));
      EXPECT_NE(std::vector<u8>(data.begin(), data.begin() + length),
                std::vector<u8>(plaintext.begin(), plaintext.begin() + length));
      // Only the unit is touched, whatever the view's length.
      EXPECT_TRUE(std::equal(data.begin() + length, data.end(), plaintext.begin() + length));
      decrypting.decrypt(array_ref<u8>(data.data(), static_cast<i32>(data.size())), bytes_of(tweak));
      EXPECT_EQ(data, plaintext);
    }
  });
}

// Sector tweaks: 8 zero bytes, then the sector number big-endian. The next
// sector number changes every cipher block of the unit.
TEST(Xts, NextSectorNumberChangesEveryBlock) {
  std::vector<u8> key(64, 0x5a);
  xts encrypting{};
  encrypting.set_encryption_key(512, bytes_of(key));
  const std::vector<u8> plaintext = make_plaintext(pattern::zeros, 512);
  std::vector<u8> sector1 = plaintext;
  std::vector<u8> sector2 = plaintext;
  encrypting.encrypt(array_ref<u8>(sector1.data(), 512), bytes_of(tweak_of("00000000000000000000000000000001")));
  encrypting.encrypt(array_ref<u8>(sector2.data(), 512), bytes_of(tweak_of("00000000000000000000000000000002")));
  for (std::size_t block = 0; block < 32; ++block) {
    EXPECT_FALSE(
        std::equal(sector1.begin() + 16 * block, sector1.begin() + 16 * block + 16, sector2.begin() + 16 * block))
        << block;
  }
}

TEST(Xts, RefusesUnitsTweaksAndViewsItCannotServe) {
  std::vector<u8> key(64, 1);
  const std::vector<u8> good_tweak(16, 0);
  struct refused {
    const char* what;
    i32 unit;
    std::size_t data_bytes;
    std::size_t tweak_bytes;
  };
  const refused kRefused[] = {
      {"unit of 15 bytes", 15, 64, 16},  {"unit of 0 bytes", 0, 64, 16}, {"tweak of 15 bytes", 32, 64, 15},
      {"tweak of 17 bytes", 32, 64, 17}, {"empty tweak", 32, 64, 0},     {"view shorter than the unit", 32, 31, 16},
  };
  for (const refused& r : kRefused) {
    SCOPED_TRACE(r.what);
    xts context{};
    context.set_encryption_key(32, bytes_of(key));
    context.data_unit_length = r.unit;
    std::vector<u8> data(r.data_bytes, 0x77);
    const std::vector<u8> tweak(r.tweak_bytes, 0);
    EXPECT_THROW(context.encrypt(array_ref<u8>(data.data(), static_cast<i32>(data.size())), bytes_of(tweak)),
                 general_exception);
    EXPECT_THROW(context.decrypt(array_ref<u8>(data.data(), static_cast<i32>(data.size())), bytes_of(tweak)),
                 general_exception);
    EXPECT_EQ(data, std::vector<u8>(r.data_bytes, 0x77));
  }
  xts context{};
  EXPECT_THROW(context.set_encryption_key(512, bytes_of(key).sub(0, 40)), general_exception);
  EXPECT_THROW(context.set_decryption_key(512, bytes_of(key).sub(0, 16)), general_exception);
}

TEST(Xts, MultiplyByAlphaShiftsLittleEndianAndReduces) {
  struct alpha_case {
    const char* before;
    const char* after;
  };
  const alpha_case kCases[] = {
      {"01000000000000000000000000000000", "02000000000000000000000000000000"},
      {"80000000000000000000000000000000", "00010000000000000000000000000000"},
      {"00000000000000000000000000000080", "87000000000000000000000000000000"},
      {"000000000000008000000000000000c0", "87000000000000000100000000000080"},
  };
  for (const alpha_case& c : kCases) {
    SCOPED_TRACE(c.before);
    std::vector<u8> t = from_hex(c.before);
    xts::multiply_by_alpha(array_ref<u8>(t.data(), 16));
    EXPECT_EQ(to_hex(bytes_of(t)), c.after);
  }
}

TEST(Xts, ClearZeroesTheContext) {
  std::vector<u8> key(64, 9);
  xts context{};
  context.set_decryption_key(512, bytes_of(key));
  context.clear();
  const auto* bytes = reinterpret_cast<const u8*>(&context);
  for (std::size_t i = 0; i < sizeof(context); ++i) ASSERT_EQ(bytes[i], 0) << i;
}

}  // namespace
}  // namespace orv
