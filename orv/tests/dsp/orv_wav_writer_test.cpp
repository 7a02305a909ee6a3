#include "orv_wav_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orv_test_files.h"
#include "orv_test_support.h"

namespace orv::dsp {
namespace {

using testing_support::file_content;
using testing_support::run_command;
using testing_support::shell_quote;
using testing_support::temp_folder;

u32 le32(const std::string& bytes, std::size_t at) {
  u32 value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<u8>(bytes[at + i]);
  return value;
}
u16 le16(const std::string& bytes, std::size_t at) {
  return static_cast<u16>(static_cast<u8>(bytes[at]) | (static_cast<u8>(bytes[at + 1]) << 8));
}

// The header fields as sox reads them: type, rate, channels, bits,
// encoding, sample count.
std::string soxi_fields(const std::string& path) {
  std::string fields;
  for (const char* option : {"-t", "-r", "-c", "-b", "-e", "-s"}) {
    // -V1: sox warns that a float format chunk lacks the extension size;
    // the 16-byte chunk is the format this writer keeps.
    const auto result = run_command("soxi -V1 " + std::string(option) + " " + shell_quote(path));
    EXPECT_EQ(result.exit_code, 0) << result.output;
    fields += result.output.substr(0, result.output.find('\n')) + "|";
  }
  return fields;
}

TEST(WavWriter, HeadersOfTheRecorderFormatsReadBackBySox) {
  ORV_REQUIRE_TOOL("soxi");
  struct Case {
    const char* name;
    bool is_float;
    i32 rate, channels;
    i64 count;
    std::size_t file_bytes;
    u32 riff_size, data_size, bytes_per_second;
    u16 block_align;
    std::string soxi;
  };
  const Case cases[] = {
      {"float.wav", true, 16000, 1, 160, 684, 676, 640, 64000, 4,
       "wav|16000|1|32|Floating Point PCM|160|"},
      {"pcm.wav", false, 8000, 1, 160, 364, 356, 320, 16000, 2, "wav|8000|1|16|Signed Integer PCM|160|"},
      {"stereo.wav", false, 48000, 2, 6, 56, 48, 12, 192000, 4, "wav|48000|2|16|Signed Integer PCM|3|"},
  };
  temp_folder folder;
  std::vector<float> floats(160);
  std::vector<i16> shorts(160);
  for (std::size_t i = 0; i < 160; ++i) {
    floats[i] = static_cast<float>(i) / 160.0f - 0.5f;
    shorts[i] = static_cast<i16>(i * 200 - 16000);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.at(c.name);
    const wav_result result = c.is_float ? write_wav_float32(path.c_str(), floats.data(), c.rate, c.count, c.channels)
                                         : write_wav_pcm16(path.c_str(), shorts.data(), c.rate, c.count, c.channels);
    ASSERT_EQ(result, wav_ok);
    const std::string bytes = file_content(path);
    ASSERT_EQ(bytes.size(), c.file_bytes);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(bytes, 4), c.riff_size);
    EXPECT_EQ(le16(bytes, 20), c.is_float ? 3 : 1);
    EXPECT_EQ(le32(bytes, 28), c.bytes_per_second);
    EXPECT_EQ(le16(bytes, 32), c.block_align);
    EXPECT_EQ(le32(bytes, 40), c.data_size);
    const std::size_t sample_bytes = c.is_float ? 4 : 2;
    EXPECT_EQ(std::memcmp(bytes.data() + 44, c.is_float ? static_cast<const void*>(floats.data()) : shorts.data(),
                          c.count * sample_bytes),
              0);
    EXPECT_EQ(soxi_fields(path), c.soxi);
  }
}

TEST(WavWriter, NothingToWriteLeavesAnEmptyValidFile) {
  temp_folder folder;
  const i16 one = 1;
  for (const i16* samples : {&one, static_cast<const i16*>(nullptr)}) {
    const std::string path = folder.at("empty.wav");
    EXPECT_EQ(write_wav_pcm16(path.c_str(), samples, 8000, samples ? 0 : 5, 1), wav_nothing_written);
    const std::string bytes = file_content(path);
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(le32(bytes, 4), 36u);
    EXPECT_EQ(le32(bytes, 40), 0u);
  }
}

TEST(WavWriter, UncreatablePathReportsOpenFailure) {
  temp_folder folder;
  const i16 samples[2] = {1, 2};
  EXPECT_EQ(write_wav_pcm16(folder.at("missing/x.wav").c_str(), samples, 8000, 2, 1), wav_cannot_open);
  EXPECT_EQ(write_wav_pcm16(nullptr, samples, 8000, 2, 1), wav_cannot_open);
}

// A full disk shows only when the buffered bytes are flushed: the writer must
// not call that success.
TEST(WavWriter, LostBufferedBytesAreReportedNotOk) {
  const std::vector<i16> samples(100000);
  EXPECT_NE(write_wav_pcm16("/dev/full", samples.data(), 8000, 100000, 1), wav_ok);
  EXPECT_NE(write_wav_pcm16("/dev/full", samples.data(), 8000, 1, 1), wav_ok);
}

TEST(WavWriter, DataBeyondWhatAHeaderDescribesIsRefusedBeforeCreatingTheFile) {
  temp_folder folder;
  const std::string path = folder.at("big.wav");
  const i16 sample = 0;
  // The buffer is never read: the size alone is refused.
  EXPECT_EQ(write_wav_pcm16(path.c_str(), &sample, 8000, (kWavMaxDataBytes / 2) + 1, 1), wav_too_large);
  EXPECT_EQ(write_wav_float32(path.c_str(), nullptr, 8000, i64{1} << 40, 2), wav_too_large);
  EXPECT_FALSE(testing_support::exists(path));
}

// An output in memory that fails its Nth write (or writes only part of it),
// or every seek.
class failing_output final : public wav_output {
 public:
  int fail_write = 0;  // 1-based; 0: none fails
  std::size_t partial_bytes = 0;
  bool fail_seek = false;
  bool closed = false;
  std::string bytes;

  std::size_t write(const void* data, std::size_t size) override {
    const std::size_t n = ++writes_ == fail_write ? std::min(partial_bytes, size) : size;
    if (bytes.size() < position_ + n) bytes.resize(position_ + n);
    std::memcpy(bytes.data() + position_, data, n);
    position_ += n;
    return n;
  }
  bool seek(u64 offset) override {
    if (fail_seek) return false;
    position_ = offset;
    return true;
  }
  bool close() override {
    closed = true;
    return true;
  }

 private:
  int writes_ = 0;
  std::size_t position_ = 0;
};

// Whatever fails, the output is closed and either the result is an error or
// the image is a WAV whose sizes describe exactly the bytes in it.
TEST(WavWriter, FailedWritesLeaveAHeaderDescribingWhatWasWritten) {
  std::vector<i16> samples(50);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<i16>(i * 7);
  struct Case {
    int fail_write;
    std::size_t partial;
    bool fail_seek;
    wav_result expected;
    std::size_t data_bytes;  // the size the header must state
  };
  const Case cases[] = {
      {1, 0, false, wav_nothing_written, 0},  // the header itself
      {1, 30, false, wav_nothing_written, 0},
      {2, 0, false, wav_nothing_written, 0},  // the samples: none
      {2, 37, false, wav_short_write, 37},    // odd part: padded
      {2, 64, false, wav_short_write, 64},
      {3, 0, false, wav_not_finished, 100},   // the RIFF size
      {4, 2, false, wav_not_finished, 100},   // the data size
      {0, 0, true, wav_not_finished, 100},    // no seek: placeholders stay
      {0, 0, false, wav_ok, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "write " << c.fail_write << " partial " << c.partial << " seek "
                                    << c.fail_seek);
    failing_output output;
    output.fail_write = c.fail_write;
    output.partial_bytes = c.partial;
    output.fail_seek = c.fail_seek;
    EXPECT_EQ(write_wav(output, samples.data(), 8000, 50, 1, 2), c.expected);
    EXPECT_TRUE(output.closed);
    if (c.expected == wav_ok || c.expected == wav_short_write) {
      const std::size_t padded = c.data_bytes + (c.data_bytes & 1);
      ASSERT_EQ(output.bytes.size(), 44 + padded);
      EXPECT_EQ(le32(output.bytes, 4), 36 + padded);
      EXPECT_EQ(le32(output.bytes, 40), c.data_bytes);
      EXPECT_EQ(std::memcmp(output.bytes.data() + 44, samples.data(), c.data_bytes), 0);
    }
  }
}

}  // namespace
}  // namespace orv::dsp
