#include "orv_mp3_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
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

struct decoded_stream {
  std::vector<i16> pcm;
  i32 frames = 0;
  i32 failed = 0;
  Mp3FrameInfo first;
};

// Feeds the bytes as a player does: advance by the count returned, skip 4
// bytes when no whole frame is found.
decoded_stream decode_all(const std::string& bytes) {
  decoded_stream out;
  Mp3DecoderPtr decoder(Mp3Decoder::create());
  const u8* data = reinterpret_cast<const u8*>(bytes.data());
  i32 at = 0;
  const i32 size = static_cast<i32>(bytes.size());
  std::vector<i16> pcm(Mp3Decoder::kMaxSamples);
  while (size - at >= 4) {
    Mp3FrameInfo info;
    const i32 used = Mp3Decoder::decodeFrame(decoder.get(), data + at, size - at, pcm.data(), &info);
    if (used == 0) {
      at += 4;
      continue;
    }
    if (out.frames == 0) out.first = info;
    ++out.frames;
    if (info.audioBytes < 0) ++out.failed;
    else out.pcm.insert(out.pcm.end(), pcm.begin(), pcm.begin() + info.audioBytes / 2);
    at += used;
  }
  return out;
}

// SNR in dB of `ours` against `reference` at the best of a few whole-granule
// offsets (the peer drops lame's tag frame, which we decode as silence).
double aligned_snr(const std::vector<i16>& ours, const std::vector<i16>& reference, i32 channels) {
  double best = -1e9;
  for (i32 shift = 0; shift <= 4 * 576 * channels; shift += 576 * channels) {
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      const i64 j = static_cast<i64>(i) + shift;
      if (j < 0 || j >= static_cast<i64>(ours.size())) continue;
      const double r = reference[i];
      const double d = r - ours[static_cast<std::size_t>(j)];
      signal += r * r;
      noise += d * d;
    }
    if (signal == 0) continue;
    best = std::max(best, 10 * std::log10(signal / std::max(noise, 1e-9)));
  }
  return best;
}

// Encoded with lame and decoded by mpg123: our output must match within
// the rounding differences of two integer/float pipelines.
TEST(Mp3Decoder, MatchesMpg123) {
  ORV_REQUIRE_TOOL("lame");
  ORV_REQUIRE_TOOL("mpg123");
  ORV_REQUIRE_TOOL("sox");
  struct Case {
    const char* name;
    const char* tone;  // sox: rate, channels, then the synth
    const char* lame;
    i32 sample_rate, channels;
  };
  const Case cases[] = {
      {"mpeg1 stereo", "-r 44100 -c 2", "-b 128 -m s", 44100, 2},
      {"mpeg1 joint stereo", "-r 44100 -c 2", "-b 128 -m j", 44100, 2},
      {"mpeg1 48k crc", "-r 48000 -c 2", "-b 192 -p", 48000, 2},
      {"mpeg1 vbr 32k", "-r 32000 -c 2", "-V 2", 32000, 2},
      {"mpeg2 22.05k", "-r 22050 -c 2", "-b 64", 22050, 2},
      {"mpeg2 16k mono", "-r 16000 -c 1", "-b 32 -m m", 16000, 1},
      {"mpeg2.5 8k mono", "-r 8000 -c 1", "-b 8 -m m", 8000, 1},
      {"mpeg2.5 11.025k", "-r 11025 -c 2", "-b 24 -m j --resample 11.025", 11025, 2},
  };
  temp_folder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = folder.at("in.wav");
    const std::string mp3 = folder.at("in.mp3");
    const std::string raw = folder.at("out.raw");
    // Tones, a sweep and noise bursts: long and short blocks, every band.
    ASSERT_EQ(run_command("sox -n " + std::string(c.tone) + " -b 16 " + shell_quote(wav) +
                          " synth 1.5 sine 300-3000 sine 700 pluck 220 vol 0.5 : synth 0.3 whitenoise vol 0.3 : "
                          "synth 0.5 square 150 vol 0.3")
                  .exit_code,
              0);
    const auto encoded = run_command("lame --quiet " + std::string(c.lame) + " " + shell_quote(wav) + " " + shell_quote(mp3));
    ASSERT_EQ(encoded.exit_code, 0) << encoded.output;
    ASSERT_EQ(run_command("mpg123 -q --no-gapless -s " + shell_quote(mp3) + " > " + shell_quote(raw)).exit_code, 0);
    const std::string peer_bytes = file_content(raw);
    std::vector<i16> reference(peer_bytes.size() / 2);
    std::memcpy(reference.data(), peer_bytes.data(), reference.size() * 2);

    const decoded_stream ours = decode_all(file_content(mp3));
    EXPECT_EQ(ours.failed, 0);
    EXPECT_EQ(ours.first.sampleRate, c.sample_rate);
    EXPECT_EQ(ours.first.channels, c.channels);
    const double snr = aligned_snr(ours.pcm, reference, c.channels);
    RecordProperty(std::string("snr_") + c.name, std::to_string(snr));
    EXPECT_GE(snr, 50.0);
  }
}

class bit_writer {
 public:
  void put(u32 value, i32 bits) {
    for (i32 i = bits - 1; i >= 0; --i) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() = static_cast<u8>(bytes_.back() | (0x80 >> (used_ % 8)));
      ++used_;
    }
  }
  std::vector<u8> bytes() const { return bytes_; }

 private:
  std::vector<u8> bytes_;
  i32 used_ = 0;
};

struct granule_fields {
  u32 part2_3_length, big_values, table;
};

// An MPEG-1 Layer III mono frame at 128 kbit/s, 44100 Hz (417 bytes):
// header, side information of two long-block granules, main data filled
// with `fill`.
std::string mono_frame(u32 main_data_begin, granule_fields g0, granule_fields g1, u8 fill, u32 rate_index = 9) {
  bit_writer w;
  w.put(0xFFFB0000u | (rate_index << 12) | (3u << 6), 32);  // MPEG-1 Layer III, no CRC, single channel
  w.put(main_data_begin, 9);
  w.put(0, 5);
  w.put(0, 4);  // scfsi
  for (const granule_fields& g : {g0, g1}) {
    w.put(g.part2_3_length, 12);
    w.put(g.big_values, 9);
    w.put(180, 8);  // global_gain
    w.put(0, 4);    // scalefac_compress: no scale-factor bits
    w.put(0, 1);    // no window switching
    w.put(g.table, 5), w.put(g.table, 5), w.put(g.table, 5);
    w.put(7, 4), w.put(7, 3);  // region counts
    w.put(0, 3);               // preflag, scalefac_scale, count1 table
  }
  std::vector<u8> bytes = w.bytes();
  bytes.resize(417, fill);
  return std::string(bytes.begin(), bytes.end());
}

TEST(Mp3Decoder, FramesFoundFailedAndRefused) {
  const std::string silent = mono_frame(0, {0, 0, 0}, {0, 0, 0}, 0);
  struct Case {
    const char* name;
    std::string input;
    i32 consumed, audio_bytes;
  };
  const Case cases[] = {
      {"silent frame", silent, 417, 2304},
      {"garbage before", std::string(100, '\x11') + silent, 517, 2304},
      // The first frame points back into a reservoir that holds nothing
      // yet: decoded from zeros, no failure.
      {"empty reservoir", mono_frame(300, {0, 0, 0}, {0, 0, 0}, 0), 417, 2304},
      // 100 big-value pairs in 8 bits of part2_3_length: the Huffman data
      // runs past the granule, the frame fails but is consumed.
      {"huffman past granule", mono_frame(0, {8, 100, 15}, {0, 0, 0}, 0xFF), 417, -1},
      {"truncated", silent.substr(0, 300), 0, 0},
      {"free format", mono_frame(0, {0, 0, 0}, {0, 0, 0}, 0, 0), 0, 0},
      {"three bytes", silent.substr(0, 3), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mp3DecoderPtr decoder(Mp3Decoder::create());
    ASSERT_TRUE(decoder);
    std::vector<i16> pcm(Mp3Decoder::kMaxSamples, 0x55);
    Mp3FrameInfo info;
    const i32 used = Mp3Decoder::decodeFrame(decoder.get(), reinterpret_cast<const u8*>(c.input.data()),
                                             static_cast<i32>(c.input.size()), pcm.data(), &info);
    EXPECT_EQ(used, c.consumed);
    if (used == 0) continue;
    EXPECT_EQ(info.audioBytes, c.audio_bytes);
    EXPECT_EQ(info.frameBytes, 417);
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.bitRate, 128000);
    if (c.audio_bytes > 0) EXPECT_EQ(pcm[0], 0);
    else EXPECT_EQ(pcm[0], 0x55);  // a failed frame writes no PCM
  }
  EXPECT_EQ(Mp3Decoder::decodeFrame(nullptr, reinterpret_cast<const u8*>(silent.data()), 417, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace orv::mp3
