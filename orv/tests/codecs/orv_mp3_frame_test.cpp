#include "orv_mp3_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_test_files.h"
#include "orv_test_support.h"

namespace orv::mp3 {
namespace {

using testing_support::file_content;
using testing_support::run_command;
using testing_support::shell_quote;
using testing_support::temp_folder;

// A header word: MPEG version bits (3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5), layer
// code (1 Layer III, 2 Layer II), protection bit, rates, padding, mode.
std::vector<u8> header(u32 version, u32 layer, u32 rate_index, u32 sample_index, u32 padding, u32 mode,
                       u32 unprotected = 1) {
  const u32 word = 0xFFE00000u | (version << 19) | (layer << 17) | (unprotected << 16) | (rate_index << 12) |
                   (sample_index << 10) | (padding << 9) | (mode << 6);
  return {static_cast<u8>(word >> 24), static_cast<u8>(word >> 16), static_cast<u8>(word >> 8), static_cast<u8>(word)};
}

std::vector<u8> frame(std::vector<u8> head, std::size_t size) {
  head.resize(size, 0);
  return head;
}

TEST(Mp3Frame, HeadersGiveRatesAndLengths) {
  struct Case {
    const char* name;
    std::vector<u8> input;
    find_result result;
    i32 skipped, length, sample_rate, bit_rate, channels, samples;
  };
  std::vector<u8> garbage(100, 0x55);
  const std::vector<u8> mpeg1 = frame(header(3, 1, 9, 0, 0, 0), 417);
  garbage.insert(garbage.end(), mpeg1.begin(), mpeg1.end());
  std::vector<u8> layer2_first = header(3, 2, 9, 0, 0, 0);  // a Layer II header is skipped byte by byte
  layer2_first.insert(layer2_first.end(), mpeg1.begin(), mpeg1.end());
  const Case cases[] = {
      {"mpeg1 128k", mpeg1, find_result::found, 0, 417, 44100, 128000, 2, 1152},
      {"mpeg1 128k padded", frame(header(3, 1, 9, 0, 1, 1), 418), find_result::found, 0, 418, 44100, 128000, 2, 1152},
      {"mpeg2 22.05k 64k", frame(header(2, 1, 8, 0, 0, 3), 208), find_result::found, 0, 208, 22050, 64000, 1, 576},
      {"mpeg2.5 8k 8k mono", frame(header(0, 1, 1, 2, 0, 3), 72), find_result::found, 0, 72, 8000, 8000, 1, 576},
      {"garbage prefix", garbage, find_result::found, 100, 417, 44100, 128000, 2, 1152},
      {"layer II first", layer2_first, find_result::found, 4, 417, 44100, 128000, 2, 1152},
      {"truncated", frame(header(3, 1, 9, 0, 0, 0), 300), find_result::incomplete, 0, 417, 44100, 128000, 2, 1152},
      {"free format", frame(header(3, 1, 0, 0, 0, 0), 500), find_result::free_format, 0, 0, 44100, 0, 2, 1152},
      {"three bytes", {0xFF, 0xFB, 0x90}, find_result::not_found, 0, 0, 0, 0, 0, 0},
      {"rate index 15", frame(header(3, 1, 15, 0, 0, 0), 500), find_result::not_found, 0, 0, 0, 0, 0, 0},
      {"sample index 3", frame(header(3, 1, 9, 3, 0, 0), 500), find_result::not_found, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frame_header h;
    i32 skipped = -1;
    ASSERT_EQ(find_frame(c.input.data(), static_cast<i32>(c.input.size()), h, skipped), c.result);
    if (c.result == find_result::not_found) continue;
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(h.frame_length, c.length);
    EXPECT_EQ(h.sample_rate, c.sample_rate);
    EXPECT_EQ(h.bit_rate, c.bit_rate);
    EXPECT_EQ(h.channels, c.channels);
    EXPECT_EQ(h.samples_per_channel(), c.samples);
  }
}

// Side information that a frame cannot hold fails the frame.
TEST(Mp3Frame, SideInformationOutsideTheFrameFailsIt) {
  // MPEG-1 mono, unprotected, 17 bytes of side information after the header.
  struct Case {
    const char* name;
    std::vector<std::pair<int, u32>> fields;  // (bits, value) from the side information's start
    bool ok;
  };
  const Case cases[] = {
      {"empty granules", {}, true},
      {"288 pairs", {{9, 0}, {5, 0}, {4, 0}, {12, 100}, {9, 288}}, true},
      {"289 pairs", {{9, 0}, {5, 0}, {4, 0}, {12, 100}, {9, 289}}, false},
      {"window switching, block type 0", {{9, 0}, {5, 0}, {4, 0}, {12, 0}, {9, 0}, {8, 0}, {4, 0}, {1, 1}, {2, 0}},
       false},
      {"short blocks", {{9, 0}, {5, 0}, {4, 0}, {12, 0}, {9, 0}, {8, 0}, {4, 0}, {1, 1}, {2, 2}}, true},
      {"regions end in band 22", {{9, 0}, {5, 0}, {4, 0}, {12, 0}, {9, 0}, {8, 0}, {4, 0}, {1, 0}, {15, 0}, {4, 15},
                                  {3, 5}}, true},
      {"regions end past band 22", {{9, 0}, {5, 0}, {4, 0}, {12, 0}, {9, 0}, {8, 0}, {4, 0}, {1, 0}, {15, 0}, {4, 15},
                                    {3, 6}}, false},
      {"data past the frame", {{9, 0}, {5, 0}, {4, 0}, {12, 4095}}, false},
      {"data from the reservoir", {{9, 511}, {5, 0}, {4, 0}, {12, 4095}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> bytes = frame(header(3, 1, 9, 0, 0, 3), 417);
    int position = 32;
    for (const auto& [bits, value] : c.fields) {
      for (int i = bits - 1; i >= 0; --i, ++position) {
        if ((value >> i) & 1) bytes[static_cast<std::size_t>(position / 8)] |= static_cast<u8>(0x80 >> (position % 8));
      }
    }
    frame_header h;
    i32 skipped = 0;
    ASSERT_EQ(find_frame(bytes.data(), static_cast<i32>(bytes.size()), h, skipped), find_result::found);
    side_info info;
    EXPECT_EQ(read_side_info(bytes.data(), h, info), c.ok);
  }
}

// Files as an encoder writes them: every frame is found, whole and
// readable, the frames cover the file, and they carry as many samples as
// mpg123 decodes from it.
TEST(Mp3Frame, WalksEncodedFilesLikeMpg123) {
  ORV_REQUIRE_TOOL("lame");
  ORV_REQUIRE_TOOL("mpg123");
  ORV_REQUIRE_TOOL("sox");
  struct Case {
    const char* name;
    const char* tone;  // sox synth arguments: rate, channels
    const char* lame;
    i32 sample_rate, channels;
    std::size_t prefix;
  };
  const Case cases[] = {
      {"stereo 128k", "-r 44100 -c 2", "-b 128 -m s", 44100, 2, 0},
      {"joint stereo", "-r 44100 -c 2", "-b 128 -m j", 44100, 2, 0},
      {"crc", "-r 48000 -c 2", "-b 192 -p", 48000, 2, 0},
      {"vbr", "-r 32000 -c 2", "-V 2", 32000, 2, 0},
      {"mpeg2 22.05k", "-r 22050 -c 2", "-b 64", 22050, 2, 0},
      {"mpeg2.5 8k mono", "-r 8000 -c 1", "-b 8 -m m", 8000, 1, 0},
      {"garbage prefix", "-r 44100 -c 2", "-b 128", 44100, 2, 100},
  };
  temp_folder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = folder.at("tone.wav");
    const std::string mp3 = folder.at("tone.mp3");
    ASSERT_EQ(run_command("sox -n " + std::string(c.tone) + " -b 16 " + shell_quote(wav) +
                          " synth 0.5 sine 440 sine 1100")
                  .exit_code,
              0);
    const auto encoded = run_command("lame --quiet " + std::string(c.lame) + " " + shell_quote(wav) + " " + shell_quote(mp3));
    ASSERT_EQ(encoded.exit_code, 0) << encoded.output;
    std::string bytes = std::string(c.prefix, '\x5a') + file_content(mp3);
    const auto decoded = run_command("mpg123 -q --no-gapless -s " + shell_quote(mp3) + " | wc -c");
    ASSERT_EQ(decoded.exit_code, 0);
    const long mpg123_samples = std::stol(decoded.output) / 2 / c.channels;

    const u8* data = reinterpret_cast<const u8*>(bytes.data());
    i32 left = static_cast<i32>(bytes.size());
    i32 frames = 0;
    i64 samples = 0;
    i64 silent_samples = 0;
    frame_header h;
    i32 skipped = 0;
    while (find_frame(data, left, h, skipped) == find_result::found) {
      EXPECT_EQ(skipped, frames == 0 ? static_cast<i32>(c.prefix) : 0);
      EXPECT_EQ(h.sample_rate, c.sample_rate);
      EXPECT_EQ(h.channels, c.channels);
      side_info info;
      EXPECT_TRUE(read_side_info(data + skipped, h, info)) << "frame " << frames;
      // The encoder's information frame ("Info" or "Xing" after the side
      // information; lame places it there with or without CRC) carries no
      // sound.
      const std::string head(reinterpret_cast<const char*>(data + skipped), std::min<std::size_t>(48, h.frame_length));
      const bool tagged = head.find("Info") != std::string::npos || head.find("Xing") != std::string::npos;
      if (frames == 0 && tagged) silent_samples = h.samples_per_channel();
      data += skipped + h.frame_length;
      left -= skipped + h.frame_length;
      ++frames;
      samples += h.samples_per_channel();
    }
    EXPECT_EQ(left, 0);
    EXPECT_EQ(samples - silent_samples, mpg123_samples);
  }
}

}  // namespace
}  // namespace orv::mp3
