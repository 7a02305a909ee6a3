#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orv_amrwb_decoder.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using amrwb_decoder_test_frame = std::vector<u8>;

std::vector<amrwb_decoder_test_frame> amrwb_decoder_test_frames(const std::string& relative_path) {
  const std::string data = testing_support::read_test_data(relative_path);
  std::vector<amrwb_decoder_test_frame> frames;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t octets = static_cast<std::size_t>(amrwb_frame_octets(static_cast<u8>(data[at])));
    const std::size_t end = std::min(at + octets, data.size());
    frames.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  return frames;
}

std::vector<i16> amrwb_decoder_test_samples(const std::string& relative_path) {
  const std::string data = testing_support::read_test_data(relative_path);
  std::vector<i16> samples(data.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<i16>(static_cast<u8>(data[2 * i]) | (static_cast<u8>(data[2 * i + 1]) << 8));
  }
  return samples;
}

struct amrwb_decoder_deleter {
  void operator()(amrwb_decoder* decoder) const noexcept { amrwb_decoder_destroy(&decoder); }
};
using amrwb_decoder_owner = std::unique_ptr<amrwb_decoder, amrwb_decoder_deleter>;

// Decodes `frames` in order with a fresh decoder; the samples of all frames.
std::vector<i16> amrwb_decoder_test_decode(const std::vector<amrwb_decoder_test_frame>& frames,
                                           amrwb_frame_indicator indicator = amrwb_frame_indicator::good,
                                           std::vector<i32>* used = nullptr) {
  amrwb_decoder_owner decoder(amrwb_decoder_create());
  amrwb_decoder* handle = decoder.get();
  std::vector<i16> out(frames.size() * kAmrwbFrameSamples);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const i32 octets = amrwb_decode(&handle, array_ref<i16>(out.data() + f * kAmrwbFrameSamples, kAmrwbFrameSamples),
                                    array_const_ref<u8>(frames[f].data(), static_cast<i32>(frames[f].size())),
                                    indicator);
    if (used != nullptr) used->push_back(octets);
  }
  return out;
}

// The first frame and sample where two decodings differ, or "equal".
std::string amrwb_decoder_test_difference(const std::vector<i16>& ours, const std::vector<i16>& peer) {
  if (ours.size() != peer.size()) return "lengths " + std::to_string(ours.size()) + " and " + std::to_string(peer.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] != peer[i]) {
      return "frame " + std::to_string(i / kAmrwbFrameSamples) + " sample " + std::to_string(i % kAmrwbFrameSamples) +
             ": " + std::to_string(ours[i]) + " instead of " + std::to_string(peer[i]);
    }
  }
  return "equal";
}

// The fixtures hold what vo-amrwbenc coded (speech, then DTX with SID and
// no-data frames) and the samples opencore-amrwb decoded from it; the
// damaged ones have every 11th frame replaced by a speech-lost frame and the
// Q bit of every 7th cleared. The peer's storage-format decoder ignores Q,
// so those frames are compared as it read them, with Q set; a cleared Q is
// tested on its own below.
class AmrwbDecoderPeer : public testing::TestWithParam<const char*> {};

TEST_P(AmrwbDecoderPeer, DecodesLikeTheReferenceDecoderSampleForSample) {
  const std::string name = GetParam();
  auto frames = amrwb_decoder_test_frames("amrwb/" + name + ".amr");
  for (amrwb_decoder_test_frame& frame : frames) frame[0] = static_cast<u8>(frame[0] | 0x04);
  std::vector<i32> used;
  const std::vector<i16> ours = amrwb_decoder_test_decode(frames, amrwb_frame_indicator::good, &used);
  EXPECT_EQ(amrwb_decoder_test_difference(ours, amrwb_decoder_test_samples("amrwb/" + name + ".pcm")), "equal");
  for (std::size_t f = 0; f < frames.size(); ++f) ASSERT_EQ(used[f], static_cast<i32>(frames[f].size())) << f;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AmrwbDecoderPeer,
                         testing::Values("speech_mode0", "speech_mode1", "speech_mode2", "speech_mode3",
                                         "speech_mode4", "speech_mode5", "speech_mode6", "speech_mode7",
                                         "speech_mode8", "speech_mode0_damaged", "speech_mode2_damaged",
                                         "speech_mode8_damaged"));

// Q = 0 (RFC 4867 section 5.3) marks a damaged frame: it is concealed as a
// bad frame, the same as indicator damaged, not decoded as good.
TEST(AmrwbDecoder, ClearedQualityBitConcealsTheFrame) {
  for (const char* name : {"speech_mode2", "speech_mode8"}) {
    SCOPED_TRACE(name);
    const auto frames = amrwb_decoder_test_frames(std::string("amrwb/") + name + ".amr");
    constexpr std::size_t kDamaged = 12;  // speech
    ASSERT_LT(((frames[kDamaged][0] >> 3) & 15), 9);
    auto cleared = frames;
    cleared[kDamaged][0] = static_cast<u8>(cleared[kDamaged][0] & ~0x04);
    const std::vector<i16> good = amrwb_decoder_test_decode(frames);
    const std::vector<i16> bad = amrwb_decoder_test_decode(cleared);
    const std::size_t at = kDamaged * kAmrwbFrameSamples;
    EXPECT_TRUE(std::equal(good.begin(), good.begin() + at, bad.begin()));
    EXPECT_FALSE(std::equal(good.begin() + at, good.begin() + at + kAmrwbFrameSamples, bad.begin() + at));

    amrwb_decoder_owner decoder(amrwb_decoder_create());
    amrwb_decoder* handle = decoder.get();
    std::vector<i16> out(kAmrwbFrameSamples);
    for (std::size_t f = 0; f <= kDamaged; ++f) {
      const auto indicator = f == kDamaged ? amrwb_frame_indicator::damaged : amrwb_frame_indicator::good;
      const i32 octets = amrwb_decode(&handle, array_ref<i16>(out.data(), kAmrwbFrameSamples),
                                      array_const_ref<u8>(frames[f].data(), static_cast<i32>(frames[f].size())),
                                      indicator);
      EXPECT_EQ(octets, static_cast<i32>(frames[f].size()));
    }
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bad.begin() + at));
  }
}

// A frame shorter than its type is a lost frame; FT 10 to 13 too. Lost and
// absent frames read no buffer, and the decoder never reads past it.
TEST(AmrwbDecoder, TruncatedUnknownAndMissingFramesAreConcealed) {
  const auto frames = amrwb_decoder_test_frames("amrwb/speech_mode1.amr");
  const std::size_t last = 9;
  auto reference = std::vector<amrwb_decoder_test_frame>(frames.begin(), frames.begin() + last);
  reference.push_back({0x74});  // FT 14, speech lost
  const std::vector<i16> lost = amrwb_decoder_test_decode(reference);
  struct Case {
    const char* what;
    amrwb_decoder_test_frame frame;
    amrwb_frame_indicator indicator;
    i32 octets;
  };
  const Case cases[] = {
      {"truncated", amrwb_decoder_test_frame(frames[last].begin(), frames[last].end() - 1),
       amrwb_frame_indicator::good, 0},
      {"header only", {frames[last][0]}, amrwb_frame_indicator::good, 0},
      {"FT 12", {0x64}, amrwb_frame_indicator::good, 1},
      {"indicator lost", {}, amrwb_frame_indicator::lost, 0},
      {"indicator lost, frame present", frames[last], amrwb_frame_indicator::lost, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    amrwb_decoder_owner decoder(amrwb_decoder_create());
    amrwb_decoder* handle = decoder.get();
    std::vector<i16> out(kAmrwbFrameSamples);
    for (std::size_t f = 0; f < last; ++f) {
      amrwb_decode(&handle, array_ref<i16>(out.data(), kAmrwbFrameSamples),
                   array_const_ref<u8>(frames[f].data(), static_cast<i32>(frames[f].size())),
                   amrwb_frame_indicator::good);
    }
    // The frame lies at the end of a heap block of its own size, so that a
    // read past it trips the address sanitizer.
    std::unique_ptr<u8[]> exact(new u8[c.frame.size() + 1]);
    std::copy(c.frame.begin(), c.frame.end(), exact.get());
    const i32 octets = amrwb_decode(&handle, array_ref<i16>(out.data(), kAmrwbFrameSamples),
                                    array_const_ref<u8>(exact.get(), static_cast<i32>(c.frame.size())), c.indicator);
    EXPECT_EQ(octets, c.octets);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), lost.begin() + last * kAmrwbFrameSamples));
  }
}

// A SID frame's mode indication of 9 to 15 names no speech mode: the
// decoder keeps the previous mode for the comfort noise and the lost frames
// after it, as if the SID had named that mode.
TEST(AmrwbDecoder, SidModeIndicationOutsideTheModesKeepsThePreviousMode) {
  const auto frames = amrwb_decoder_test_frames("amrwb/speech_mode2.amr");
  std::size_t sid = 0;
  while (sid < frames.size() && ((frames[sid][0] >> 3) & 15) != 9) ++sid;
  ASSERT_LT(sid, frames.size());
  ASSERT_EQ(frames[sid][5] & 0x0f, 2);  // the mode indication: the last four bits
  std::vector<amrwb_decoder_test_frame> stream(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(sid + 1));
  stream.push_back({0x74});
  stream.push_back({0x74});
  auto odd = stream;
  odd[sid][5] = static_cast<u8>((odd[sid][5] & 0xf0) | 13);
  EXPECT_EQ(amrwb_decoder_test_difference(amrwb_decoder_test_decode(odd), amrwb_decoder_test_decode(stream)), "equal");
}

TEST(AmrwbDecoder, NullHandleAndShortOutputDecodeNothing) {
  std::vector<i16> out(kAmrwbFrameSamples, 7);
  const u8 frame[] = {0x7c};
  amrwb_decoder* null_decoder = nullptr;
  EXPECT_EQ(amrwb_decode(&null_decoder, array_ref<i16>(out.data(), kAmrwbFrameSamples), array_const_ref<u8>(frame, 1),
                         amrwb_frame_indicator::good),
            0);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), kAmrwbFrameSamples);
  EXPECT_EQ(amrwb_decode(nullptr, array_ref<i16>(out.data(), kAmrwbFrameSamples), array_const_ref<u8>(frame, 1),
                         amrwb_frame_indicator::good),
            0);
  amrwb_decoder_owner decoder(amrwb_decoder_create());
  amrwb_decoder* handle = decoder.get();
  std::fill(out.begin(), out.end(), i16{7});
  EXPECT_EQ(amrwb_decode(&handle, array_ref<i16>(out.data(), kAmrwbFrameSamples - 1), array_const_ref<u8>(frame, 1),
                         amrwb_frame_indicator::good),
            0);
  EXPECT_EQ(std::count(out.begin(), out.end(), 7), kAmrwbFrameSamples);
  amrwb_decoder_destroy(&null_decoder);
  amrwb_decoder_destroy(nullptr);
}

// A decoder homing frame answers 0x0008 while the decoder is homed and, sent
// in the middle of a call, resets the decoder: what follows decodes as on a
// fresh decoder.
TEST(AmrwbDecoder, HomingFrameOfEachModeResetsTheDecoder) {
  const auto homing = amrwb_decoder_test_frames("amrwb/homing.amr");
  ASSERT_EQ(homing.size(), 9u);
  for (i32 mode = 0; mode < kAmrwbSpeechModes; ++mode) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    const auto speech = amrwb_decoder_test_frames("amrwb/speech_mode" + std::to_string(mode) + ".amr");
    const std::vector<amrwb_decoder_test_frame> head(speech.begin(), speech.begin() + 6);
    const std::vector<i16> fresh = amrwb_decoder_test_decode(head);

    std::vector<amrwb_decoder_test_frame> stream(speech.begin() + 20, speech.begin() + 26);
    stream.push_back(homing[mode]);
    stream.push_back(homing[mode]);
    stream.insert(stream.end(), head.begin(), head.end());
    const std::vector<i16> out = amrwb_decoder_test_decode(stream);
    const auto pattern = out.begin() + 7 * kAmrwbFrameSamples;  // the second homing frame: homed by the first
    EXPECT_EQ(std::count(pattern, pattern + kAmrwbFrameSamples, 0x0008), kAmrwbFrameSamples);
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), out.begin() + 8 * kAmrwbFrameSamples));

    const std::vector<i16> first = amrwb_decoder_test_decode({homing[mode]});
    EXPECT_EQ(std::count(first.begin(), first.end(), 0x0008), kAmrwbFrameSamples);
  }
}

}  // namespace
}  // namespace orv
