#include "orv_gcm.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <string>
#include <vector>

#include "orv_test_json.h"
#include "orv_test_support.h"

namespace orv::block_cipher_mode_of_operation::aead {
namespace {

using testing_support::bytes_of;
using testing_support::failure_message;
using testing_support::for_each_cpu_path;
using testing_support::from_hex;
using testing_support::to_hex;

array_ref<u8> view(std::vector<u8>& bytes) {
  return array_ref<u8>(bytes.data(), static_cast<i32>(bytes.size()));
}

struct sealed {
  std::string ciphertext;
  std::string tag;
};

sealed seal_hex(gcm_aes::context& gcm, const std::vector<u8>& iv, std::vector<u8> data, const std::vector<u8>& aad) {
  const array_const_ref<u8> pieces[] = {bytes_of(aad)};
  u8 tag[16];
  gcm_aes::seal(gcm, bytes_of(iv), view(data), tag, pieces, 1);
  return {to_hex(bytes_of(data)), to_hex(array_const_ref<u8>(tag, 16))};
}

struct spec_case {
  int number;
  const char* key;
  const char* iv;
  int plaintext_bytes;  // of the plaintext below (cases 1, 7, 13: none; 2, 8, 14: zeros)
  bool with_aad;
  const char* ciphertext;
  const char* tag;
};

const char* const kKey = "feffe9928665731c6d6a8f9467308308";
const char* const kPlaintext =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
const char* const kAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
const char* const kIv96 = "cafebabefacedbaddecaf888";
const char* const kIv64 = "cafebabefacedbad";
const char* const kIv480 =
    "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728"
    "c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b";

std::string repeat_key(int bytes) {
  std::string k;
  while (static_cast<int>(k.size()) < 2 * bytes) k += kKey;
  return k.substr(0, 2 * bytes);
}

// The test cases of McGrew and Viega, "The Galois/Counter Mode of Operation
// (GCM)", appendix B: AES-128 (1-6), AES-192 (7-12), AES-256 (13-18) with
// 96-bit IVs, a 64-bit IV (5, 11, 17) and a 480-bit IV (6, 12, 18).
std::vector<spec_case> spec_cases() {
  static const std::string k128 = repeat_key(16), k192 = repeat_key(24), k256 = repeat_key(32);
  static const std::string z128(32, '0'), z192(48, '0'), z256(64, '0'), zero_iv(24, '0');
  return {
      {1, z128.c_str(), zero_iv.c_str(), 0, false, "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {2, z128.c_str(), zero_iv.c_str(), -16, false, "0388dace60b6a392f328c2b971b2fe78",
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {3, k128.c_str(), kIv96, 64, false,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0"
       "aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {4, k128.c_str(), kIv96, 60, true,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0"
       "aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {5, k128.c_str(), kIv64, 60, true,
       "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b424989b5e1eba"
       "c0f07c23f4598",
       "3612d2e79e3b0785561be14aaca2fccb"},
      {6, k128.c_str(), kIv480, 60, true,
       "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6fd62875d2aca"
       "417034c34aee5",
       "619cc5aefffe0bfa462af43c1699d050"},
      {7, z192.c_str(), zero_iv.c_str(), 0, false, "", "cd33b28ac773f74ba00ed1f312572435"},
      {8, z192.c_str(), zero_iv.c_str(), -16, false, "98e7247c07f0fe411c267e4384b0f600",
       "2ff58d80033927ab8ef4d4587514f0fb"},
      {9, k192.c_str(), kIv96, 64, false,
       "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe"
       "324d9ccda2710acade256",
       "9924a7c8587336bfb118024db8674a14"},
      {10, k192.c_str(), kIv96, 60, true,
       "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe"
       "324d9ccda2710",
       "2519498e80f1478f37ba55bd6d27618c"},
      {11, k192.c_str(), kIv64, 60, true,
       "0f10f599ae14a154ed24b36e25324db8c566632ef2bbb34f8347280fc4507057fddc29df9a471f75c66541d4d4dad1c9e93a19a58e8"
       "b473fa0f062f7",
       "65dcc57fcf623a24094fcca40d3533f8"},
      {12, k192.c_str(), kIv480, 60, true,
       "d27e88681ce3243c4830165a8fdcf9ff1de9a1d8e6b447ef6ef7b79828666e4581e79012af34ddd9e2f037589b292db3e67c036745f"
       "a22e7e9b7373b",
       "dcf566ff291c25bbb8568fc3d376a6d9"},
      {13, z256.c_str(), zero_iv.c_str(), 0, false, "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {14, z256.c_str(), zero_iv.c_str(), -16, false, "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {15, k256.c_str(), kIv96, 64, false,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393b"
       "a7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      {16, k256.c_str(), kIv96, 60, true,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393b"
       "a7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
      {17, k256.c_str(), kIv64, 60, true,
       "c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0feb582d33934a4f0954cc2363bc73f7862ac430e64a"
       "be499f47c9b1f",
       "3a337dbf46a792c45e454913fe2ea8f2"},
      {18, k256.c_str(), kIv480, 60, true,
       "5a8def2f0c9e53f1f75d7853659e2a20eeb2b22aafde6419a058ab4f6f746bf40fc0c3b780f244452da3ebf1c5d82cdea2418997200"
       "ef82e44ae7e3f",
       "a44a8266ee1c8eb0c8b5d4cf5ae9f19a"},
  };
}

std::vector<u8> spec_plaintext(int bytes) {
  if (bytes < 0) return std::vector<u8>(static_cast<std::size_t>(-bytes), 0);
  std::vector<u8> p = from_hex(kPlaintext);
  p.resize(static_cast<std::size_t>(bytes));
  return p;
}

TEST(Gcm, SpecificationTestCases) {
  for_each_cpu_path([] {
    for (const spec_case& c : spec_cases()) {
      SCOPED_TRACE(c.number);
      gcm_aes::context gcm(bytes_of(from_hex(c.key)));
      const std::vector<u8> iv = from_hex(c.iv);
      const std::vector<u8> aad = c.with_aad ? from_hex(kAad) : std::vector<u8>();
      const std::vector<u8> plain = spec_plaintext(c.plaintext_bytes);
      // Twice on one context: the engine starts over after each message.
      for (int round = 0; round < 2; ++round) {
        const sealed out = seal_hex(gcm, iv, plain, aad);
        EXPECT_EQ(out.ciphertext, c.ciphertext);
        EXPECT_EQ(out.tag, c.tag);
        std::vector<u8> data = from_hex(c.ciphertext);
        const array_const_ref<u8> pieces[] = {bytes_of(aad)};
        ASSERT_TRUE(gcm_aes::open(gcm, bytes_of(iv), view(data), bytes_of(from_hex(c.tag)), pieces, 1));
        EXPECT_EQ(data, plain);
      }
    }
  });
}

// Project Wycheproof's AES-GCM cases: valid ones seal and open to the given
// values; invalid ones (modified tags, zero-length IVs) never open, and a
// zero-length IV is refused when sealing.
TEST(Gcm, WycheproofVectors) {
  const testing_support::json root =
      testing_support::json::parse(testing_support::read_test_data("wycheproof/aes_gcm_test.json"));
  for_each_cpu_path([&] {
    int checked = 0;
    for (const testing_support::json& group : root["testGroups"].items) {
      for (const testing_support::json& test : group["tests"].items) {
        SCOPED_TRACE("tcId " + test["tcId"].text);
        const std::vector<u8> key = from_hex(test["key"].text);
        const std::vector<u8> iv = from_hex(test["iv"].text);
        const std::vector<u8> aad = from_hex(test["aad"].text);
        const std::vector<u8> msg = from_hex(test["msg"].text);
        const std::vector<u8> ct = from_hex(test["ct"].text);
        const std::vector<u8> tag = from_hex(test["tag"].text);
        const bool valid = test["result"].text == "valid";
        gcm_aes::context gcm(bytes_of(key));
        const array_const_ref<u8> pieces[] = {bytes_of(aad)};
        std::vector<u8> data = ct;
        const bool opened = gcm_aes::open(gcm, bytes_of(iv), view(data), bytes_of(tag), pieces, 1);
        EXPECT_EQ(opened, valid);
        EXPECT_EQ(data, opened ? msg : ct);
        if (iv.empty()) {
          std::vector<u8> plain = msg;
          u8 out[16];
          EXPECT_EQ(failure_message([&] { gcm_aes::seal(gcm, bytes_of(iv), view(plain), out, pieces, 1); }),
                    "iv.empty()");
        } else if (valid) {
          const sealed out = seal_hex(gcm, iv, msg, aad);
          EXPECT_EQ(out.ciphertext, test["ct"].text);
          EXPECT_EQ(out.tag, test["tag"].text);
        }
        ++checked;
      }
    }
    EXPECT_EQ(checked, 316);
  });
}

TEST(Gcm, LongMessagesAndPiecesOfAdditionalData) {
  // Lengths around the eight-block stride of the accelerated path, sealed
  // whole and checked against gctr() and a GHASH computed piece by piece.
  for_each_cpu_path([] {
    gcm_aes::context gcm(bytes_of(from_hex(repeat_key(16))));
    const std::vector<u8> iv = from_hex(kIv96);
    const std::vector<u8> aad = from_hex("0102030405060708090a0b0c0d");
    for (const int size : {0, 1, 17, 127, 128, 129, 255, 256, 1000, 4099}) {
      SCOPED_TRACE(size);
      std::vector<u8> data(static_cast<std::size_t>(size));
      for (int i = 0; i < size; ++i) data[static_cast<std::size_t>(i)] = static_cast<u8>(i * 7 + 1);
      const std::vector<u8> plain = data;

      // Additional data in three pieces (5, 2, 6) gives the tag of one piece.
      const array_const_ref<u8> split[] = {bytes_of(aad).sub(0, 5), bytes_of(aad).sub(5, 2), bytes_of(aad).sub(7, 6)};
      u8 tag[16];
      gcm_aes::seal(gcm, bytes_of(iv), view(data), tag, split, 3);
      EXPECT_EQ(to_hex(array_const_ref<u8>(tag, 16)), seal_hex(gcm, iv, plain, aad).tag);

      // The ciphertext is the plaintext under gctr from J0 + 1.
      std::vector<u8> expected = plain;
      std::vector<u8> counter = from_hex(std::string(kIv96) + "00000002");
      gcm_aes::gctr(gcm, view(counter), view(expected));
      EXPECT_EQ(data, expected);

      // The tag is E(J0) ^ GHASH(A, C), the hash fed in uneven slices.
      std::vector<u8> h(16, 0);
      gcm.cipher.encrypt_block(view(h));
      ghash hash(bytes_of(h));
      for (int at = 0; at < 13; at += 4) hash.update(bytes_of(aad).sub(at, 4));
      hash.begin_data();
      for (int at = 0; at < size; at += 33) hash.update(bytes_of(data).sub(at, 33));
      std::vector<u8> s(16);
      hash.finish(view(s));
      std::vector<u8> ek = from_hex(std::string(kIv96) + "00000001");
      gcm.cipher.encrypt_block(view(ek));
      for (int i = 0; i < 16; ++i) s[static_cast<std::size_t>(i)] ^= ek[static_cast<std::size_t>(i)];
      EXPECT_EQ(to_hex(bytes_of(s)), to_hex(array_const_ref<u8>(tag, 16)));

      // Opening hashes and decrypts in one pass: a true tag gives the
      // plaintext, a false one puts every byte of the ciphertext back.
      std::vector<u8> opened = data;
      EXPECT_TRUE(gcm_aes::open(gcm, bytes_of(iv), view(opened), array_const_ref<u8>(tag, 16), split, 3));
      EXPECT_EQ(opened, plain);
      tag[15] ^= 0x80;
      std::vector<u8> refused = data;
      EXPECT_FALSE(gcm_aes::open(gcm, bytes_of(iv), view(refused), array_const_ref<u8>(tag, 16), split, 3));
      EXPECT_EQ(refused, data);
    }
  });
}

TEST(Gcm, OpenChecksTheTagBeforeReleasingPlaintext) {
  gcm_aes::context gcm(bytes_of(from_hex(repeat_key(16))));
  const std::vector<u8> iv = from_hex(kIv96);
  const std::vector<u8> plain = spec_plaintext(60);
  std::vector<u8> ct = plain;
  std::vector<u8> tag(16);
  gcm_aes::seal(gcm, bytes_of(iv), view(ct), view(tag), nullptr, 0);

  struct tag_case {
    int size;    // leading bytes of the true tag given
    bool alter;  // last given byte flipped
    bool accepted;
  };
  const tag_case cases[] = {{16, false, true}, {16, true, false},  {12, false, true}, {4, false, true},
                            {8, true, false},  {10, false, false}, {0, false, false}, {3, false, false}};
  for (const tag_case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<u8> given(tag.begin(), tag.begin() + c.size);
    if (c.alter) given.back() ^= 1;
    std::vector<u8> data = ct;
    EXPECT_EQ(gcm_aes::open(gcm, bytes_of(iv), view(data), bytes_of(given), nullptr, 0), c.accepted);
    EXPECT_EQ(data, c.accepted ? plain : ct);
  }
  std::vector<u8> long_tag = tag;
  long_tag.push_back(0);
  std::vector<u8> data = ct;
  EXPECT_FALSE(gcm_aes::open(gcm, bytes_of(iv), view(data), bytes_of(long_tag), nullptr, 0));
  EXPECT_FALSE(gcm_aes::open(gcm, array_const_ref<u8>(), view(data), bytes_of(tag), nullptr, 0));
  EXPECT_EQ(data, ct);
  u8 wide[17];
  EXPECT_EQ(failure_message([&] { gcm_aes::seal(gcm, bytes_of(iv), view(data), wide, nullptr, 0); }),
            "tag.size() > 16");
}

TEST(Gcm, CounterWrapsWithinItsLast32Bits) {
  gcm_aes::context gcm(bytes_of(from_hex(repeat_key(16))));
  std::vector<u8> counter = from_hex("0102030405060708090a0b0cfffffffe");
  std::vector<u8> data(40, 0);
  gcm_aes::gctr(gcm, view(counter), view(data));
  // Blocks ...fffffffe, ...ffffffff, ...00000000 (its first 8 bytes); the
  // partial block leaves the counter at ...00000000.
  EXPECT_EQ(to_hex(bytes_of(counter)), "0102030405060708090a0b0c00000000");
  std::vector<u8> expected;
  for (const char* block : {"fffffffe", "ffffffff", "00000000"}) {
    std::vector<u8> b = from_hex(std::string("0102030405060708090a0b0c") + block);
    gcm.cipher.encrypt_block(view(b));
    expected.insert(expected.end(), b.begin(), b.end());
  }
  expected.resize(40);
  EXPECT_EQ(data, expected);
}

// GF(2^128) multiplication as SP 800-38D algorithm 1 writes it, bit by bit.
std::vector<u8> reference_multiply(const std::vector<u8>& x, const std::vector<u8>& y) {
  std::vector<u8> z(16, 0), v = y;
  for (int i = 0; i < 128; ++i) {
    if ((x[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1) {
      for (int j = 0; j < 16; ++j) z[static_cast<std::size_t>(j)] ^= v[static_cast<std::size_t>(j)];
    }
    const bool low = v[15] & 1;
    for (int j = 15; j > 0; --j) {
      v[static_cast<std::size_t>(j)] =
          static_cast<u8>(v[static_cast<std::size_t>(j)] >> 1 | v[static_cast<std::size_t>(j - 1)] << 7);
    }
    v[0] >>= 1;
    if (low) v[0] ^= 0xe1;
  }
  return z;
}

TEST(Gcm, LengthsAreCountedIn64Bits) {
  // 2^29 bytes are 2^32 bits: a 32-bit bit count would read 0. All-zero
  // data leaves Y at zero, so the result is the length block times H.
  const std::size_t size = std::size_t{1} << 29;
  // Untouched anonymous pages read as zeros without taking memory.
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_POPULATE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const u8* zeros = static_cast<const u8*>(mapping);
  const std::vector<u8> h = from_hex("66e94bd4ef8a2c3b884cfa59ca342b2e");
  ghash hash(bytes_of(h));
  hash.begin_data();
  hash.update(array_const_ref<u8>(zeros, static_cast<i32>(size)));
  munmap(mapping, size);
  std::vector<u8> s(16);
  hash.finish(view(s));
  EXPECT_EQ(s, reference_multiply(from_hex("00000000000000000000000100000000"), h));
}

TEST(Gcm, PortableMultiplyMatchesTheBitwiseDefinition) {
  // Operands with bits in every position class, through the hash of one block.
  for_each_cpu_path([] {
    for (const char* hex : {"ffffffffffffffffffffffffffffffff", "80000000000000000000000000000001",
                            "0123456789abcdeffedcba9876543210", "00000000000000000000000000000080"}) {
      SCOPED_TRACE(hex);
      const std::vector<u8> h = from_hex("b83b533708bf535d0aa6e52980d53b78");
      const std::vector<u8> x = from_hex(hex);
      ghash hash(bytes_of(h));
      hash.update(bytes_of(x));
      std::vector<u8> s(16);
      hash.finish(view(s));
      std::vector<u8> expected = reference_multiply(x, h);
      expected[7] ^= 0x80;  // the length block: 128 bits of additional data, no data
      EXPECT_EQ(s, reference_multiply(expected, h));
    }
  });
}

// A keyed context that has sealed a message leaves no byte of its key
// schedule, hash subkey, powers or running state, padding included.
TEST(Gcm, DestructionWipesTheWholeContext) {
  const std::vector<u8> key = from_hex("feffe9928665731c6d6a8f9467308308");
  const std::vector<u8> iv = from_hex("cafebabefacedbaddecaf888");
  testing_support::placement<gcm_aes::context> storage;
  gcm_aes::context& gcm = storage.construct(bytes_of(key));
  (void)seal_hex(gcm, iv, from_hex("d9313225f88406e5a55909c5aff5269a"), from_hex("feedface"));
  storage.destroy();
  EXPECT_TRUE(storage.all_zero());

  testing_support::placement<ghash> hash;
  hash.construct(bytes_of(key)).update(bytes_of(iv));
  hash.destroy();
  EXPECT_TRUE(hash.all_zero());
}

}  // namespace
}  // namespace orv::block_cipher_mode_of_operation::aead
