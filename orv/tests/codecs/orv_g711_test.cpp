#include "orv_g711.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orv_test_files.h"
#include "orv_test_support.h"

namespace orv::g711 {
namespace {

u8 encode(i32 sample) {
  const i16 in = static_cast<i16>(sample);
  u8 out = 0;
  EXPECT_EQ(linear_to_ulaw(&in, &out, 1), 1);
  return out;
}

i16 decode(u8 code) {
  i16 out = 0;
  EXPECT_EQ(ulaw_to_linear(&code, &out, 1), 1);
  return out;
}

TEST(G711Ulaw, EdgeValues) {
  struct EncodeCase {
    i32 sample;
    u8 code;
  };
  const EncodeCase encodes[] = {
      {0, 0xFF},     {7, 0xFF},     {8, 0xFE},      {-1, 0x7E},    {-8, 0x7E},    {-9, 0x7D},
      {32767, 0x80}, {-32768, 0x00}, {1000, 0xCE},  {959, 0xCF},   {960, 0xCE},   {1024, 0xCD},
      {31743, 0x81}, {31744, 0x80}, {-31745, 0x00}, {-31744, 0x01}, {-233, 0x68},  {-240, 0x68},
      {-256, 0x68}, {-257, 0x67},  {1736, 0xC2},  {1735, 0xC3},
  };
  for (const EncodeCase& c : encodes) {
    SCOPED_TRACE(testing::Message() << "sample " << c.sample);
    EXPECT_EQ(encode(c.sample), c.code);
  }
  struct DecodeCase {
    u8 code;
    i32 sample;
  };
  const DecodeCase decodes[] = {
      {0xFF, 0}, {0x7F, 0}, {0x80, 32256}, {0x00, -32256}, {0xCE, 992}, {0xF8, 56}, {0xE8, 245}, {0x7E, -8},
  };
  for (const DecodeCase& c : decodes) {
    SCOPED_TRACE(testing::Message() << "code " << int{c.code});
    EXPECT_EQ(decode(c.code), c.sample);
  }
}

// Every run of eight sample values shares one code, codes are monotonic in
// the sample on each side, and every code but 0x7F survives decode-encode.
TEST(G711Ulaw, TableStructure) {
  std::vector<i16> samples(65536);
  for (i32 i = 0; i < 65536; ++i) samples[static_cast<std::size_t>(i)] = static_cast<i16>(i - 32768);
  std::vector<u8> codes(65536);
  ASSERT_EQ(linear_to_ulaw(samples.data(), codes.data(), 65536), 65536);
  for (i32 v = -32768; v < 32768; ++v) {
    const u8 code = codes[static_cast<std::size_t>(v + 32768)];
    const i32 run_start = v >= 0 ? v & ~7 : -((-v + 7) & ~7);
    ASSERT_EQ(code, codes[static_cast<std::size_t>(run_start + 32768)]) << v;
    EXPECT_NE(code, 0x7F) << v;
    if (v > -32768) {
      // Moving up one sample never moves the code's level index backwards:
      // 0x00 (most negative) .. 0x7E, then 0xFF (zero) .. 0x80.
      const u8 before = codes[static_cast<std::size_t>(v - 1 + 32768)];
      const auto rank = [](u8 c) { return (c & 0x80) != 0 ? 256 - (c & 0x7F) : c; };
      ASSERT_LE(rank(before), rank(code)) << v;
    }
  }
  for (i32 code = 0; code < 256; ++code) {
    if (code == 0x7F) continue;
    EXPECT_EQ(encode(decode(static_cast<u8>(code))), code) << code;
  }
}

TEST(G711Ulaw, CountsBelowOneWriteNothing) {
  const i16 samples[2] = {100, -100};
  u8 codes[2] = {0x55, 0x55};
  EXPECT_EQ(linear_to_ulaw(samples, codes, 0), 0);
  EXPECT_EQ(linear_to_ulaw(samples, codes, -3), -3);
  EXPECT_EQ(codes[0], 0x55);
  i16 out[2] = {7, 7};
  EXPECT_EQ(ulaw_to_linear(codes, out, -1), -1);
  EXPECT_EQ(out[0], 7);
  // The view forms convert only what both views hold.
  EXPECT_EQ(linear_to_ulaw(array_const_ref<i16>(samples, 2), array_ref<u8>(codes, 1)), 1);
  EXPECT_EQ(codes[1], 0x55);
}

// Against sox's G.711 mu-law: codes equal G.711's except near the
// decision levels that differ, where they stay within one step, and decoded
// levels lie within G.711's by the tables' documented 0.41 %.
TEST(G711Ulaw, AgreesWithSoxWithinTheTablesDeviation) {
  ORV_REQUIRE_TOOL("sox");
  testing_support::temp_folder folder;
  std::string pcm(65536 * 2, '\0');
  for (i32 i = 0; i < 65536; ++i) {
    const u16 v = static_cast<u16>(i - 32768);
    pcm[static_cast<std::size_t>(2 * i)] = static_cast<char>(v & 0xFF);
    pcm[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>(v >> 8);
  }
  testing_support::put_file(folder.at("in.raw"), pcm);
  std::string codes_in(256, '\0');
  for (i32 i = 0; i < 256; ++i) codes_in[static_cast<std::size_t>(i)] = static_cast<char>(i);
  testing_support::put_file(folder.at("codes.ul"), codes_in);
  const auto run = [](const std::string& command) {
    const testing_support::command_result result = testing_support::run_command(command);
    ASSERT_EQ(result.exit_code, 0) << result.output;
  };
  const std::string q = folder.path() + "/";
  // -D: no dither, which would move samples before they are coded.
  run("sox -D -t raw -r 8000 -e signed -b 16 -c 1 " + testing_support::shell_quote(q + "in.raw") +
      " -t raw -e u-law -b 8 " + testing_support::shell_quote(q + "out.ul"));
  run("sox -D -t raw -r 8000 -e u-law -b 8 -c 1 " + testing_support::shell_quote(q + "codes.ul") +
      " -t raw -e signed -b 16 " + testing_support::shell_quote(q + "decoded.raw"));
  const std::string sox_codes = testing_support::file_content(q + "out.ul");
  const std::string sox_decoded = testing_support::file_content(q + "decoded.raw");
  ASSERT_EQ(sox_codes.size(), 65536u);
  ASSERT_EQ(sox_decoded.size(), 512u);

  for (i32 code = 0; code < 256; ++code) {
    const auto lo = static_cast<u8>(sox_decoded[static_cast<std::size_t>(2 * code)]);
    const auto hi = static_cast<u8>(sox_decoded[static_cast<std::size_t>(2 * code + 1)]);
    const i32 theirs = static_cast<i16>(static_cast<u16>(lo | (hi << 8)));
    const i32 ours = decode(static_cast<u8>(code));
    if (code == 0x7F || code == 0xFF) continue;  // G.711 decodes these to -4/+4, ours to 0
    SCOPED_TRACE(testing::Message() << "code " << code << " sox " << theirs << " ours " << ours);
    EXPECT_EQ(ours > 0, theirs > 0);
    EXPECT_LE(std::abs(ours - theirs), std::abs(theirs) * 0.0042 + 8);
  }
  for (i32 i = 0; i < 65536; ++i) {
    const u8 theirs = static_cast<u8>(sox_codes[static_cast<std::size_t>(i)]);
    const u8 ours = encode(i - 32768);
    if (theirs == ours) continue;
    SCOPED_TRACE(testing::Message() << "sample " << (i - 32768));
    if (i - 32768 >= -2) continue;  // G.711 codes -1 and -2 as positive zero
    EXPECT_EQ(theirs & 0x80, ours & 0x80);
    EXPECT_LE(std::abs((theirs & 0x7F) - (ours & 0x7F)), 1);
  }
}

}  // namespace
}  // namespace orv::g711
