#include "orv_key_derivation_function_argon2.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orv_test_support.h"

namespace orv::key_derivation_function {
namespace {

using testing_support::bytes_of;
using testing_support::failure_message;
using testing_support::to_hex;

struct parameters {
  u32 type;
  u32 passes;
  u32 memory;
  u32 lanes;
  i32 tag_bytes;
};

std::string derive_hex(const parameters& p, const std::string& password, const std::string& salt,
                       const std::string& secret = "", const std::string& associated = "") {
  argon2 context;
  context.type = p.type;
  context.passes = p.passes;
  context.memory = p.memory;
  context.lanes = p.lanes;
  std::vector<u8> tag(static_cast<std::size_t>(p.tag_bytes));
  context.derive(array_ref<u8>(tag.data(), p.tag_bytes), bytes_of(password), bytes_of(salt), bytes_of(secret),
                 bytes_of(associated));
  return to_hex(bytes_of(tag));
}

TEST(Argon2, Rfc9106Vectors) {
  // RFC 9106 sections 5.1 (Argon2d) and 5.2 (Argon2i): version 0x13, 32 KiB,
  // three passes, four lanes, with a secret and associated data.
  const std::string password(32, '\x01'), salt(16, '\x02'), secret(8, '\x03'), associated(12, '\x04');
  EXPECT_EQ(derive_hex({argon2::type_d, 3, 32, 4, 32}, password, salt, secret, associated),
            "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb");
  EXPECT_EQ(derive_hex({argon2::type_i, 3, 32, 4, 32}, password, salt, secret, associated),
            "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8");
}

// The reference implementation's command-line tool, as an independent peer.
std::string reference_hex(const parameters& p, const std::string& password, const std::string& salt) {
  const std::string file = ::testing::TempDir() + "argon2_password";
  FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return "";
  std::fwrite(password.data(), 1, password.size(), out);
  std::fclose(out);
  const std::string command = "argon2 " + salt + (p.type == argon2::type_d ? " -d" : " -i") + " -t " +
                              std::to_string(p.passes) + " -k " + std::to_string(p.memory) + " -p " +
                              std::to_string(p.lanes) + " -l " + std::to_string(p.tag_bytes) + " -r < " + file +
                              " 2> /dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
  pclose(pipe);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(Argon2, MatchesTheReferenceToolAtTheEdges) {
  ORV_REQUIRE_TOOL("argon2");
  const parameters cases[] = {
      {argon2::type_d, 1, 8, 1, 32},  // the smallest the container admits: segments of two blocks
      {argon2::type_i, 1, 8, 1, 32},
      {argon2::type_i, 2, 100, 4, 65},  // m' = 96 (lanes of 24, segments of 6); a 65-byte tag
      {argon2::type_d, 2, 100, 4, 64},  // one BLAKE2b-64 as the tag
      {argon2::type_i, 1, 520, 1, 16},  // a segment of 130 blocks: a second address block
      {argon2::type_d, 3, 64, 2, 100},
      {argon2::type_i, 2, 64, 3, 4},  // m' = 60; the tool's shortest tag
  };
  for (const parameters& p : cases) {
    SCOPED_TRACE(std::string(p.type == argon2::type_d ? "Argon2d" : "Argon2i") + " t=" + std::to_string(p.passes) +
                 " m=" + std::to_string(p.memory) + " p=" + std::to_string(p.lanes) +
                 " T=" + std::to_string(p.tag_bytes));
    EXPECT_EQ(derive_hex(p, "correct horse", "somesaltvalue"), reference_hex(p, "correct horse", "somesaltvalue"));
  }
}

TEST(Argon2, RefusesParametersOutsideTheAlgorithm) {
  std::vector<u8> tag(16);
  const auto attempt = [&](u32 lanes, u32 memory, u32 passes, u32 type, i32 tag_bytes) {
    return failure_message([&] {
      argon2 context;
      context.lanes = lanes;
      context.memory = memory;
      context.passes = passes;
      context.type = type;
      context.derive(array_ref<u8>(tag.data(), tag_bytes), bytes_of("pw"), bytes_of("saltsalt"), {}, {});
    });
  };
  EXPECT_EQ(attempt(1, 8, 1, argon2::type_i, 16), "");
  EXPECT_NE(attempt(0, 8, 1, argon2::type_i, 16), "");
  EXPECT_NE(attempt(2, 15, 1, argon2::type_i, 16), "");
  EXPECT_NE(attempt(1, 8, 0, argon2::type_i, 16), "");
  EXPECT_NE(attempt(1, 8, 1, 2, 16), "");
  EXPECT_NE(attempt(1, 8, 1, argon2::type_d, 0), "");

  argon2 context;
  EXPECT_EQ(testing_support::std_text(context.type_name()), "Argon2i");
  context.type = argon2::type_d;
  EXPECT_EQ(testing_support::std_text(context.type_name()), "Argon2d");
  context.type = 2;
  EXPECT_EQ(testing_support::std_text(context.type_name()), "");
}

}  // namespace
}  // namespace orv::key_derivation_function
