#include "orv_key_derivation_function_pbkdf2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_exception.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::to_hex;

std::string derive_hex(const std::vector<u8>& password, const std::vector<u8>& salt, i32 iterations, std::size_t n) {
  key_derivation_function::pbkdf2 kdf(bytes_of(password), bytes_of(salt), iterations);
  std::vector<u8> out(n);
  kdf.read(array_ref<u8>(out.data(), static_cast<i32>(n)));
  return to_hex(bytes_of(out));
}

std::vector<u8> text(const std::string& s) {
  return std::vector<u8>(s.begin(), s.end());
}

struct kdf_case {
  std::vector<u8> password;
  std::vector<u8> salt;
  i32 iterations;
  std::string derived;
};

// The RFC 6070 inputs with HMAC-SHA-512, plus the database files' use
// (1000 iterations, 64 bytes). Derived with OpenSSL 3.0:
// openssl kdf -keylen N -kdfopt digest:SHA512 -kdfopt pass:P -kdfopt salt:S -kdfopt iter:C PBKDF2
const kdf_case kCases[] = {
    {text("password"), text("salt"), 1,
     "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f050235d7d68b1da"
     "55e63f73b60a57fce"},
    {text("password"), text("salt"), 2,
     "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53cf76cab2868a39b9f7840edce4fef5a82be67335c77a6068"
     "e04112754f27ccf4e"},
    {text("password"), text("salt"), 4096,
     "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5143f30602641b3d55cd335988cb36b84376060ecd532e03"
     "9b742a239434af2d5"},
    {text("passwordPASSWORDpassword"), text("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096,
     "8c0511f4c6e597c6ac6315d8f0362e225f3c501495ba23b868c005174dc4ee71115b59f9e60cd9532fa33e0f75aefe30225c583a186cd82"
     "bd4daea9724a3d3b804f75bdd41494fa324cab24bcc680fb3b96a30cf5d21fac3c2875913919f3399b1d9ce7e"},
    {from_hex("7061737300776f7264"), from_hex("7361006c74"), 4096, "9d9e9c4cd21fe4be24d5b8244c759665"},
    {text("password"), text("salt"), 1000,
     "afe6c5530785b6cc6b1c6453384731bd5ee432ee549fd42fb6695779ad8a1c5bf59de69c48f774efc4007d5298f9033c0241d5ab69305e7"
     "b64eceeb8d834cfec"},
};

TEST(Pbkdf2, DerivesTheStandardOutput) {
  testing_support::for_each_cpu_path([] {
    for (const kdf_case& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.iterations << " iterations, " << c.derived.size() / 2 << " bytes");
      EXPECT_EQ(derive_hex(c.password, c.salt, c.iterations, c.derived.size() / 2), c.derived);
    }
  });
}

// The derived bytes form one stream however the reads are split.
TEST(Pbkdf2, ReadsInPiecesContinueTheStream) {
  const std::string whole = derive_hex(text("password"), text("salt"), 1, 100);
  ASSERT_EQ(whole.substr(0, 128), kCases[0].derived);
  for (const std::size_t first : {0u, 1u, 63u, 64u, 65u, 99u}) {
    SCOPED_TRACE(first);
    const std::vector<u8> password = text("password");
    const std::vector<u8> salt = text("salt");
    key_derivation_function::pbkdf2 kdf(bytes_of(password), bytes_of(salt), 1);
    std::vector<u8> out(100);
    const array_ref<u8> head = kdf.read(array_ref<u8>(out.data(), static_cast<i32>(first)));
    EXPECT_EQ(head.data(), out.data());
    EXPECT_EQ(head.size(), static_cast<i32>(first));
    kdf.generate(array_ref<u8>(out.data() + first, static_cast<i32>(100 - first)));
    EXPECT_EQ(to_hex(bytes_of(out)), whole);
  }
}

TEST(Pbkdf2, RefusesIterationCountsBelowOne) {
  const std::vector<u8> password = text("password");
  for (const i32 iterations : {0, -1}) {
    SCOPED_TRACE(iterations);
    try {
      key_derivation_function::pbkdf2 kdf(bytes_of(password), bytes_of(password), iterations);
      ADD_FAILURE() << "no exception";
    } catch (const general_exception& e) {
      EXPECT_EQ(e.message(), "_iteration_count <= 0");
    }
  }
}

TEST(Pbkdf2, DestructionWipesTheWholeState) {
  testing_support::placement<key_derivation_function::pbkdf2> storage;
  u8 out[20];
  storage.construct(bytes_of(std::string("password")), bytes_of(std::string("salt")), 2).read(array_ref<u8>(out, 20));
  storage.destroy();
  EXPECT_TRUE(storage.all_zero());
}

}  // namespace
}  // namespace orv
