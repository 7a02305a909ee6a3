#include "orv_encrypted_container.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "orv_gcm.h"
#include "orv_key_derivation_function_argon2.h"
#include "orv_test_support.h"

namespace orv::encrypted_container {
namespace {

using block_cipher_mode_of_operation::aead::gcm_aes;
using testing_support::bytes_of;

std::string text_of(const array<u8>& bytes, int from = 0) {
  return std::string(reinterpret_cast<const char*>(bytes.data()) + from, static_cast<std::size_t>(bytes.size() - from));
}

// A reader that follows the layout: header lines, salts, the data area and
// the tag. It opens with the given key, or derives it from the password.
struct opened {
  std::vector<std::string> lines;  // "Name: value", in order
  std::vector<u8> area;            // decrypted data area
  std::vector<u8> plaintext;
  bool tag_valid = false;
  int binary_bytes = 0;
};

opened open_container(const array<u8>& container, int from, const std::vector<u8>& secret) {
  opened result;
  const std::string all = text_of(container, from);
  const std::size_t end = all.find("\n\n");
  EXPECT_NE(end, std::string::npos);
  std::map<std::string, std::string> fields;
  for (std::size_t at = 0; at <= end;) {
    const std::size_t line_end = all.find('\n', at);
    const std::string line = all.substr(at, line_end - at);
    result.lines.push_back(line);
    const std::size_t colon = line.find(": ");
    fields[line.substr(0, colon)] = line.substr(colon + 2);
    at = line_end + 1;
  }
  const u8* binary = container.data() + from + end + 2;
  result.binary_bytes = container.size() - from - static_cast<int>(end) - 2;
  const int password_salt = fields.count("PasswordSaltSizeInBytes") ? std::stoi(fields["PasswordSaltSizeInBytes"]) : 0;
  const int data_salt = std::stoi(fields["DataSaltSizeInBytes"]);
  const int tag = std::stoi(fields["AuthTagSizeInBytes"]);
  std::vector<u8> key = secret;
  if (fields.count("Pbkdf")) {
    key_derivation_function::argon2 kdf;
    kdf.type = fields["Pbkdf"] == "Argon2d" ? key_derivation_function::argon2::type_d
                                            : key_derivation_function::argon2::type_i;
    kdf.lanes = static_cast<u32>(std::stoul(fields["DegreeOfParallelism"]));
    kdf.memory = static_cast<u32>(std::stoul(fields["MemorySizeInKBytes"]));
    kdf.passes = static_cast<u32>(std::stoul(fields["IterationCount"]));
    key.assign(16, 0);
    kdf.derive(array_ref<u8>(key.data(), 16), bytes_of(secret), array_const_ref<u8>(binary, password_salt), {}, {});
  }
  const int area_bytes = result.binary_bytes - password_salt - data_salt - tag;
  result.area.assign(binary + password_salt + data_salt, binary + password_salt + data_salt + area_bytes);
  gcm_aes::context gcm(bytes_of(key));
  result.tag_valid = gcm_aes::open(gcm, array_const_ref<u8>(binary + password_salt, data_salt),
                                   array_ref<u8>(result.area.data(), area_bytes),
                                   array_const_ref<u8>(binary + result.binary_bytes - tag, tag), nullptr, 0);
  if (result.tag_valid && !result.area.empty()) {
    const int pad = result.area.back() == 0 ? 256 : result.area.back();
    result.plaintext.assign(result.area.begin() + pad, result.area.end() - 1);
  }
  return result;
}

std::vector<u8> message(int n) {
  std::vector<u8> bytes(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<u8>(i * 13 + 7);
  return bytes;
}

TEST(EncryptedContainer, KeyBasedLayoutAndPadding) {
  const std::vector<u8> key = message(16);
  struct padding_case {
    int data_bytes;
    int area_bytes;
    u8 last_byte;  // pad mod 256
  };
  const padding_case cases[] = {{0, 256, 255}, {1, 256, 254}, {255, 512, 0}, {256, 512, 255}, {300, 512, 211}};
  for (const padding_case& c : cases) {
    SCOPED_TRACE(c.data_bytes);
    array<u8> output;
    const std::vector<u8> data = message(c.data_bytes);
    ASSERT_TRUE(seal_with_key(output, bytes_of(data), bytes_of(key), 12));
    const std::string header = "Version: 1\nCipher: AES_128_GCM\nDataSaltSizeInBytes: 12\nAuthTagSizeInBytes: 16\n\n";
    EXPECT_EQ(text_of(output).substr(0, header.size()), header);
    const opened result = open_container(output, 0, key);
    EXPECT_EQ(result.binary_bytes, 12 + c.area_bytes + 16);
    ASSERT_TRUE(result.tag_valid);
    EXPECT_EQ(static_cast<int>(result.area.size()), c.area_bytes);
    EXPECT_EQ(result.area.back(), c.last_byte);
    EXPECT_EQ(result.plaintext, data);
  }
}

TEST(EncryptedContainer, PasswordBasedRoundTrip) {
  const std::vector<u8> password = {'s', 'e', 'c', 'r', 'e', 't'};
  const std::vector<u8> data = message(1000);
  for (const u32 type : {0u, 1u}) {
    SCOPED_TRACE(type);
    password_parameters settings;
    settings.type = type;
    settings.parallelism = 2;
    settings.memory = 20;
    settings.iterations = 2;
    settings.password_salt_size = 8;
    settings.data_salt_size = 16;  // a salt of another size than 12 is hashed into J0
    array<u8> output;
    const std::vector<u8> before = {1, 2, 3};
    output.append(before.data(), 3);
    ASSERT_TRUE(seal_with_password(output, bytes_of(data), bytes_of(password), settings));
    EXPECT_EQ(std::vector<u8>(output.data(), output.data() + 3), before);
    const opened result = open_container(output, 3, password);
    const std::vector<std::string> lines = {"Version: 1",
                                            std::string("Pbkdf: ") + (type == 0 ? "Argon2d" : "Argon2i"),
                                            "DegreeOfParallelism: 2",
                                            "MemorySizeInKBytes: 20",
                                            "IterationCount: 2",
                                            "PasswordSaltSizeInBytes: 8",
                                            "Cipher: AES_128_GCM",
                                            "DataSaltSizeInBytes: 16",
                                            "AuthTagSizeInBytes: 16"};
    EXPECT_EQ(result.lines, lines);
    // Nine lines and the empty line, then the binary part.
    EXPECT_EQ(static_cast<int>(output.size()) - 3 - result.binary_bytes, 185);
    EXPECT_EQ(result.binary_bytes, 8 + 16 + 1024 + 16);
    ASSERT_TRUE(result.tag_valid);
    EXPECT_EQ(result.plaintext, data);
    // The wrong password does not open it.
    EXPECT_FALSE(open_container(output, 3, {'S', 'e', 'c', 'r', 'e', 't'}).tag_valid);
  }
}

TEST(EncryptedContainer, RefusesWeakParametersWithoutOutput) {
  const std::vector<u8> data = message(10);
  password_parameters good;
  good.type = 1;
  good.parallelism = 2;
  good.memory = 16;
  good.iterations = 1;
  good.password_salt_size = 8;
  good.data_salt_size = 12;
  auto changed = [&](auto change) {
    password_parameters p = good;
    change(p);
    return p;
  };
  const password_parameters refused[] = {
      changed([](password_parameters& p) { p.memory = 15; }),  // m = 8p - 1
      changed([](password_parameters& p) { p.parallelism = 0; }),
      changed([](password_parameters& p) { p.iterations = 0; }),
      changed([](password_parameters& p) { p.type = 2; }),
      changed([](password_parameters& p) { p.password_salt_size = 7; }),
      changed([](password_parameters& p) { p.data_salt_size = 11; }),
  };
  array<u8> output;
  output.push_back(42);
  for (const password_parameters& p : refused) {
    EXPECT_FALSE(seal_with_password(output, bytes_of(data), bytes_of("pw"), p));
  }
  EXPECT_FALSE(seal_with_key(output, bytes_of(data), bytes_of(message(15)), 12));
  EXPECT_FALSE(seal_with_key(output, bytes_of(data), bytes_of(message(32)), 12));
  EXPECT_FALSE(seal_with_key(output, bytes_of(data), bytes_of(message(16)), 11));
  parameters none;
  EXPECT_FALSE(seal(output, bytes_of(data), bytes_of("pw"), none));
  EXPECT_EQ(output.size(), 1);
  EXPECT_TRUE(seal_with_password(output, bytes_of(data), bytes_of("pw"), good));

  // Sizes beyond the array limit throw and leave the output as it was.
  const i32 size = output.size();
  EXPECT_EQ(testing_support::failure_message(
                [&] { (void)seal_with_key(output, bytes_of(data), bytes_of(message(16)), 0x7ffffff0u); }),
            "Requested capacity too large");
  EXPECT_EQ(output.size(), size);
}

TEST(EncryptedContainer, SealDispatchesAndConsumesTheParameters) {
  const std::vector<u8> key = message(16);
  array<u8> output;
  parameters by_key = key_parameters{12};
  ASSERT_TRUE(seal(output, bytes_of(message(5)), bytes_of(key), by_key));
  EXPECT_EQ(by_key.index(), -1);
  EXPECT_EQ(open_container(output, 0, key).plaintext, message(5));

  password_parameters settings;
  settings.type = 0;
  settings.parallelism = 1;
  settings.memory = 8;
  settings.iterations = 1;
  settings.password_salt_size = 8;
  settings.data_salt_size = 12;
  parameters by_password = settings;
  EXPECT_EQ(by_password.index(), 1);
  const int start = output.size();
  ASSERT_TRUE(seal(output, bytes_of(message(5)), bytes_of("pw"), by_password));
  EXPECT_EQ(by_password.index(), -1);
  EXPECT_EQ(open_container(output, start, {'p', 'w'}).plaintext, message(5));
}

}  // namespace
}  // namespace orv::encrypted_container
