/*
 * Tests AES in counter mode as a stream: process() combines data with a keystream in place, so its
 * results must not depend on how a message is cut into calls. The cipher key is set first, then
 * the counter is written directly or through seek(), and only then is data processed. Keystream
 * bytes left over from a partly used block carry over to the next call and are dropped by a seek.
 * The tests also follow the counter itself, its wrap-around, and the clearing of the object on
 * destruction.
 */
#include "orv_aes_ctr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_test_support.h"

namespace orv::hidden {
namespace {

using testing_support::bytes_of;
using testing_support::for_each_cpu_path;
using testing_support::from_hex;
using testing_support::to_hex;

const char* const kPlaintext =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// Both fields are hex; the ciphertext belongs to the whole of kPlaintext under that key.
struct ctr_case {
  const char* key;
  const char* ciphertext;
};

// NIST SP 800-38A F.5.1 (CTR-AES128) and F.5.5 (CTR-AES256), initial counter
// f0f1...feff, whose low bytes carry into the next ones.
const ctr_case kVectors[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

// Splits of the 64-byte message into successive process() calls.
const std::vector<std::vector<int>> kSplits = {{64}, {1, 63}, {7, 9, 48}, {15, 2, 15, 32}, {0, 16, 0, 48}, {33, 31}};

TEST(AesCtr, NistVectorsInAnySplit) {
  for_each_cpu_path([] {
    for (const ctr_case& c : kVectors) {
      for (const auto& split : kSplits) {
        SCOPED_TRACE(c.key + std::string(" split ") + std::to_string(split.size()));
        aes_ctr ctr;
        // Counter mode only ever enciphers the counter, so an encryption schedule is what is
        // needed, even for reading ciphertext.
        ctr.cipher.set_encryption_key(bytes_of(from_hex(c.key)));
        const std::vector<u8> counter = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
        std::copy(counter.begin(), counter.end(), ctr.counter);
        std::vector<u8> data = from_hex(kPlaintext);
        int at = 0;
        // A split such as 7, 9, 48 stops inside a block and then finishes it, so unused keystream
        // must be kept between calls. The zero lengths check that an empty call consumes nothing.
        for (const int n : split) {
          ctr.process(array_ref<u8>(data.data() + at, n));
          at += n;
        }
        EXPECT_EQ(to_hex(bytes_of(data)), c.ciphertext);
        // Four blocks used: the counter moved on by four.
        EXPECT_EQ(to_hex(array_const_ref<u8>(ctr.counter, 16)), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03");
      }
    }
  });
}

TEST(AesCtr, CounterCarriesAcrossAllSixteenBytes) {
  aes_ctr ctr;
  ctr.cipher.set_encryption_key(bytes_of(from_hex(kVectors[0].key)));
  // From all ones the first increment has to carry through all sixteen bytes and wrap to zero.
  std::fill(ctr.counter, ctr.counter + 16, 0xff);
  // Zero data turns into the keystream itself, so it can be compared with blocks enciphered by
  // hand.
  std::vector<u8> data(40, 0);
  ctr.process(array_ref<u8>(data.data(), 40));
  std::vector<u8> expected(48, 0);
  std::fill(expected.begin(), expected.begin() + 16, 0xff);
  expected[47] = 1;  // blocks ff..ff, 00..00, 00..01
  ctr.cipher.encrypt_block(array_ref<u8>(expected.data(), 16));
  ctr.cipher.encrypt_block(array_ref<u8>(expected.data() + 16, 16));
  ctr.cipher.encrypt_block(array_ref<u8>(expected.data() + 32, 16));
  // Only 8 bytes of the third block are used, yet the counter ends at 2: it moves on when a block
  // is generated, not when its last byte is consumed.
  expected.resize(40);
  EXPECT_EQ(data, expected);
  EXPECT_EQ(to_hex(array_const_ref<u8>(ctr.counter, 16)), "00000000000000000000000000000002");
}

TEST(AesCtr, SeekPositionsTheKeystreamAtAnyOffset) {
  aes_ctr whole;
  whole.cipher.set_encryption_key(bytes_of(from_hex(kVectors[1].key)));
  // The reference stream has to reach past the furthest window, 4111 + 64 = 4175 bytes.
  std::vector<u8> stream(4200, 0);
  whole.seek(0);
  whole.process(array_ref<u8>(stream.data(), static_cast<i32>(stream.size())));
  // Positions are byte offsets. 37 is byte 5 of block 2, 4096 starts block 256, where the low
  // counter byte has carried, and 4111 is the last byte of that block.
  for (const u64 position : {u64{0}, u64{37}, u64{16}, u64{4096}, u64{4111}}) {
    SCOPED_TRACE(position);
    aes_ctr part;
    part.cipher.set_encryption_key(bytes_of(from_hex(kVectors[1].key)));
    // Leftover state from earlier use must not leak into the new position.
    std::vector<u8> junk(5);
    // Five bytes leave eleven unused from the first block; if seek kept them, they would be used
    // at the new position.
    part.process(array_ref<u8>(junk.data(), 5));
    part.seek(position);
    std::vector<u8> bytes(64, 0);
    part.process(array_ref<u8>(bytes.data(), 64));
    EXPECT_EQ(bytes, std::vector<u8>(stream.begin() + static_cast<long>(position),
                                     stream.begin() + static_cast<long>(position) + 64));
  }
}

TEST(AesCtr, DestructionWipesTheWholeState) {
  std::vector<u8> data = from_hex(kPlaintext);
  // The object is built in storage that outlives it, so its bytes can still be examined after the
  // destructor has run.
  testing_support::placement<aes_ctr> storage;
  aes_ctr& ctr = storage.construct();
  ctr.cipher.set_encryption_key(bytes_of(from_hex(kVectors[0].key)));
  ctr.process(array_ref<u8>(data.data(), 5));  // leaves keystream bytes unused
  storage.destroy();
  EXPECT_TRUE(storage.all_zero());
}

}  // namespace
}  // namespace orv::hidden
