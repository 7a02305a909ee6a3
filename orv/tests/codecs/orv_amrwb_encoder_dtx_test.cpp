#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "orv_amrwb_decoder_core.h"
#include "orv_amrwb_encoder_dtx.h"
#include "orv_amrwb_encoder_test_signal.h"
#include "orv_amrwb_encoder_vad.h"

// In the encoder's namespace: its amrwb_dtx_state is not the receive
// side's orv::amrwb_dtx_state.
namespace orv::amrwb_enc {
namespace {

std::string amrwb_enc_dtx_test_decisions(amrwb_vad_state& state, const std::vector<amrwb_enc_test::prepared_frame>& frames) {
  std::string out;
  for (const auto& frame : frames) out += amrwb_vad(state, frame.speech.data()) != 0 ? '1' : '0';
  return out;
}

// The clip: 40 frames of speech (frame 30 a pause), then 30 of faint noise.
TEST(AmrwbEncoderVad, FindsTheSpeechOfTheClipAndNotItsNoise) {
  const auto frames = amrwb_enc_test::prepared_clip();
  amrwb_vad_state state;
  amrwb_vad_reset(state);
  const std::string decisions = amrwb_enc_dtx_test_decisions(state, frames);
  // Golden decisions, catching drift: speech through the pause at frame
  // 30, four frames of the detector's own hangover, then noise.
  EXPECT_EQ(decisions, std::string(44, '1') + std::string(26, '0'));

  // With DTX the seven hangover frames follow; the first SID is frame 51
  // (the fixed-point reference encoder's stream of this clip has it at 52).
  amrwb_dtx_state dtx;
  amrwb_dtx_reset(dtx);
  int first_sid = -1;
  for (std::size_t f = 0; f < decisions.size() && first_sid < 0; ++f) {
    i16 mode = 2;
    amrwb_dtx_hangover(dtx, decisions[f] == '1' ? 1 : 0, mode);
    if (mode == kModeSid) first_sid = static_cast<int>(f);
  }
  EXPECT_EQ(first_sid, 51);

  // A second detector interleaved with a third decides the same: no
  // state is shared between detectors.
  amrwb_vad_state a;
  amrwb_vad_state b;
  amrwb_vad_reset(a);
  amrwb_vad_reset(b);
  std::string interleaved_a;
  std::string interleaved_b;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    interleaved_a += amrwb_vad(a, frames[f].speech.data()) != 0 ? '1' : '0';
    interleaved_b += amrwb_vad(b, frames[frames.size() - 1 - f].speech.data()) != 0 ? '1' : '0';
  }
  EXPECT_EQ(interleaved_a, decisions);
}

TEST(AmrwbEncoderVad, LowPowerIsNeverSpeechAndClearsTheOldToneFlags) {
  amrwb_vad_state state;
  amrwb_vad_reset(state);
  // Loud frames first, so that burst and hangover counters are running.
  const auto frames = amrwb_enc_test::prepared_clip();
  for (int f = 10; f < 25; ++f) amrwb_vad(state, frames[static_cast<std::size_t>(f)].speech.data());
  ASSERT_GT(state.hangover_count + state.burst_count, 0);
  const std::vector<float> zeros(256, 0.0f);
  amrwb_vad(state, zeros.data());  // the previous frame's power still counts
  state.tone_flags = 0x7fff;
  EXPECT_EQ(amrwb_vad(state, zeros.data()), 0);
  EXPECT_EQ(state.tone_flags, 0x1fff);
  EXPECT_EQ(state.hangover_count, 0);
  EXPECT_EQ(state.burst_count, 0);
}

// Feeds VAD flags ("1" speech, "0" none) to the hangover; the resulting
// modes, 'S' for a SID frame (mode 9) and '.' for a speech frame.
std::string amrwb_enc_dtx_test_modes(amrwb_dtx_state& state, const std::string& flags) {
  std::string out;
  for (char flag : flags) {
    i16 mode = 2;
    amrwb_dtx_hangover(state, flag == '1' ? 1 : 0, mode);
    out += mode == kModeSid ? 'S' : mode == 2 ? '.' : '?';
  }
  return out;
}

TEST(AmrwbEncoderDtx, HangoverBeforeTheFirstSidAndAfterLongBurstsOnly) {
  struct amrwb_enc_dtx_test_case {
    const char* name;
    std::string flags;
    std::string modes;
  };
  const std::string sid_start = std::string(10, '0');      // 7 hangover frames, then SID
  const std::string sid_modes = ".......SSS";
  const amrwb_enc_dtx_test_case cases[] = {
      {"silence from reset", sid_start, sid_modes},
      {"short burst after a SID", sid_start + std::string(22, '1') + "00",
       sid_modes + std::string(22, '.') + "SS"},
      {"long burst after a SID", sid_start + std::string(23, '1') + std::string(9, '0'),
       sid_modes + std::string(23, '.') + ".......SS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    amrwb_dtx_state state;
    amrwb_dtx_reset(state);
    EXPECT_EQ(amrwb_enc_dtx_test_modes(state, c.flags), c.modes);
  }

  // The elapsed count wraps like a 16-bit register: a non-speech frame
  // then goes to SID at once.
  amrwb_dtx_state state;
  amrwb_dtx_reset(state);
  state.elapsed_count = 32767;
  EXPECT_EQ(amrwb_enc_dtx_test_modes(state, "0"), "S");
  EXPECT_EQ(state.elapsed_count, -32768);
  EXPECT_EQ(state.hangover_count, 6);
}

// The SID parameters of an 8-frame history written with `isfs` (Hz) and
// `energies`; the state afterwards in `state`.
std::vector<i16> amrwb_enc_dtx_test_sid(amrwb_dtx_state& state, const std::vector<std::vector<float>>& isfs,
                                        const std::vector<float>& energies) {
  amrwb_dtx_reset(state);
  for (std::size_t f = 0; f < isfs.size(); ++f) amrwb_dtx_buffer(state, isfs[f].data(), energies[f], 2);
  std::vector<i16> parameters(kSidParameters + 1, -1);
  i16* at = parameters.data();
  amrwb_dtx_sid(state, at);
  EXPECT_EQ(at, parameters.data() + kSidParameters);
  EXPECT_EQ(parameters[kSidParameters], -1);
  parameters.pop_back();
  return parameters;
}

std::vector<float> amrwb_enc_dtx_test_isf(float shift) {
  std::vector<float> isf(kInitialIsf, kInitialIsf + 16);
  for (int i = 0; i < 15; ++i) isf[static_cast<std::size_t>(i)] += shift * static_cast<float>(i % 3);
  return isf;
}

TEST(AmrwbEncoderDtx, SidCodesTheAveragedHistoryWithoutItsOutliers) {
  // The buffer's first write after a reset lands in slot 1.
  amrwb_dtx_state state;
  amrwb_dtx_reset(state);
  const auto base = amrwb_enc_dtx_test_isf(30.0f);
  amrwb_dtx_buffer(state, base.data(), 256.0f * 4.0f, 2);  // log2(4) = 2
  EXPECT_EQ(state.history_position, 1);
  EXPECT_FLOAT_EQ(state.log_energy_history[1], 2.0f - 1.1016f);
  EXPECT_EQ(0, std::memcmp(state.isf_history[1], base.data(), 16 * sizeof(float)));

  // Eight equal frames: the ISF indices code that vector (the decoder's
  // comfort-noise ISFs come back within the quantiser's error); energy
  // index (M + 2) * 2.625; no dithering.
  const std::vector<float> energies(8, 256.0f * 4.0f);
  const std::vector<std::vector<float>> same(8, base);
  const auto steady = amrwb_enc_dtx_test_sid(state, same, energies);
  i16 decoded[16];
  amrwb_core::decode_isf_noise(steady.data(), decoded);
  for (int i = 0; i < 15; ++i) EXPECT_NEAR(decoded[i] / 2.56f, base[static_cast<std::size_t>(i)], 120.0f) << i;
  EXPECT_EQ(steady[5], static_cast<i16>((2.0f - 1.1016f + 2.0f) * 2.625f));
  EXPECT_EQ(steady[6], 0);

  // One far-off vector among seven equal ones is replaced by the most
  // central one: the same indices as without it, but the spread of the
  // spectra now asks for dithering.
  std::vector<std::vector<float>> outlier = same;
  outlier[3] = amrwb_enc_dtx_test_isf(400.0f);
  const auto with_outlier = amrwb_enc_dtx_test_sid(state, outlier, energies);
  EXPECT_TRUE(std::equal(steady.begin(), steady.begin() + 6, with_outlier.begin()));
  EXPECT_EQ(with_outlier[6], 1);
  // Two moderate deviations are not outliers; they move the average.
  std::vector<std::vector<float>> spread = same;
  spread[2] = amrwb_enc_dtx_test_isf(60.0f);
  spread[6] = amrwb_enc_dtx_test_isf(0.0f);
  spread[4] = amrwb_enc_dtx_test_isf(60.0f);
  spread[5] = amrwb_enc_dtx_test_isf(0.0f);
  EXPECT_NE(amrwb_enc_dtx_test_sid(state, spread, energies), steady);
}

TEST(AmrwbEncoderDtx, EnergyIndexStaysInRangeAndVariationDithers) {
  const std::vector<std::vector<float>> same(8, amrwb_enc_dtx_test_isf(30.0f));
  struct amrwb_enc_dtx_test_energy {
    float energy;
    i16 index;
  };
  const amrwb_enc_dtx_test_energy cases[] = {
      {0.0f, 0},                    // log2(1e-10 / 256): far below -2
      {256.0f, 2},                  // log2(1) - 1.1016 + 2 = 0.8984 -> 2.358
      {1.0e30f, 63},                // far above the top
      {3.0e38f, 63},
  };
  amrwb_dtx_state state;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.energy);
    const auto sid = amrwb_enc_dtx_test_sid(state, same, std::vector<float>(8, c.energy));
    EXPECT_EQ(sid[5], c.index);
    EXPECT_EQ(sid[6], 0);
  }
  // Energies that swing by a factor of 4 from frame to frame: dithering.
  std::vector<float> swinging;
  for (int f = 0; f < 8; ++f) swinging.push_back(f % 2 == 0 ? 256.0f : 1024.0f);
  EXPECT_EQ(amrwb_enc_dtx_test_sid(state, same, swinging)[6], 1);
}

// The distance table and its column sums are kept incrementally across
// SID frames; they must always equal a fresh computation over the history.
TEST(AmrwbEncoderDtx, DistanceSumsFollowTheHistoryFrameAfterFrame) {
  amrwb_dtx_state state;
  amrwb_dtx_reset(state);
  u32 seed = 12345;
  for (int frame = 0; frame < 30; ++frame) {
    std::vector<float> isf(16);
    for (int i = 0; i < 16; ++i) {
      seed = seed * 1103515245u + 12345u;
      isf[static_cast<std::size_t>(i)] = kInitialIsf[i] + static_cast<float>((seed >> 16) % 200);
    }
    amrwb_dtx_buffer(state, isf.data(), 1000.0f, 2);
    i16 parameters[kSidParameters];
    i16* at = parameters;
    amrwb_dtx_sid(state, at);
    if (frame < 7) continue;  // the table fills over the first eight frames
    for (int age = 0; age < 8; ++age) {
      const int slot = (state.history_position - age + 8) % 8;
      double expected = 0.0;
      for (int other = 0; other < 8; ++other) {
        for (int i = 0; i < 16; ++i) {
          const double d = state.isf_history[slot][i] - state.isf_history[other][i];
          expected += d * d;
        }
      }
      EXPECT_NEAR(state.distance_sums[age], expected, expected * 1e-4 + 1e-3) << "frame " << frame << " age " << age;
    }
  }
}


// The clip's noise through the whole DTX path: from the first SID frame
// on, each frame's ISFs and residual energy enter the history and every
// eighth frame sends SID parameters (golden; the decoder's comfort-noise
// ISFs stay near the noise's average ISFs).
TEST(AmrwbEncoderDtx, SidParametersOfTheClipsNoiseAreGolden) {
  const auto frames = amrwb_enc_test::prepared_clip();
  amrwb_dtx_state dtx;
  amrwb_dtx_reset(dtx);
  float isp_old[16];
  std::memcpy(isp_old, kInitialIsp, sizeof isp_old);
  std::vector<std::vector<i16>> sids;
  std::vector<float> average(16, 0.0f);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const auto a = amrwb_enc_test::analyse(frames[f]);
    float isp[16];
    lp_to_isp(a.data(), isp, isp_old);
    std::memcpy(isp_old, isp, sizeof isp_old);
    if (f < 51) continue;  // speech and hangover (see the VAD test)
    float isf[16];
    isp_to_isf(isp, isf);
    std::vector<float> e(256);
    residual(a.data(), frames[f].window.data() + 128, e.data(), 256);
    float energy = 0.0f;
    for (float v : e) energy += v * v;
    amrwb_dtx_buffer(dtx, isf, energy, 2);
    for (int i = 0; i < 16; ++i) average[static_cast<std::size_t>(i)] += isf[i] / 19.0f;
    if ((f - 51) % 8 == 0) {
      std::vector<i16> parameters(kSidParameters);
      i16* at = parameters.data();
      amrwb_dtx_sid(dtx, at);
      sids.push_back(parameters);
    }
  }
  ASSERT_EQ(sids.size(), 3u);
  const std::vector<std::vector<i16>> golden = {
      {56, 61, 60, 30, 27, 7, 1}, {58, 63, 62, 30, 31, 24, 0}, {63, 63, 62, 30, 31, 24, 0}};
  EXPECT_EQ(sids, golden);
  i16 decoded[16];
  amrwb_core::decode_isf_noise(sids.back().data(), decoded);
  for (int i = 0; i < 15; ++i) EXPECT_NEAR(decoded[i] / 2.56f, average[static_cast<std::size_t>(i)], 300.0f) << i;
}

}  // namespace
}  // namespace orv::amrwb_enc
