#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "orv_amrwb_decoder_core.h"
#include "orv_amrwb_decoder_tables.h"
#include "orv_amrwb_encoder_lpc.h"
#include "orv_amrwb_encoder_test_signal.h"

// In the encoder's namespace: its amrwb_dtx_state is not the receive
// side's orv::amrwb_dtx_state.
namespace orv::amrwb_enc {
namespace {

// ISF vectors (Hz) of the clip's speech frames, with their A(z).
struct amrwb_enc_lpc_test_isf {
  std::vector<float> a;
  float isp[16];
  float isf[16];
};

std::vector<amrwb_enc_lpc_test_isf> amrwb_enc_lpc_test_vectors() {
  std::vector<amrwb_enc_lpc_test_isf> out;
  float previous[16];
  std::memcpy(previous, kInitialIsp, sizeof previous);
  for (const auto& frame : amrwb_enc_test::prepared_clip()) {
    amrwb_enc_lpc_test_isf v;
    v.a = amrwb_enc_test::analyse(frame);
    lp_to_isp(v.a.data(), v.isp, previous);
    std::memcpy(previous, v.isp, sizeof previous);
    isp_to_isf(v.isp, v.isf);
    out.push_back(v);
  }
  return out;
}

TEST(AmrwbEncoderLpc, SpeechRoundTripsThroughIspsAndTheIspsAreOrdered) {
  const auto vectors = amrwb_enc_lpc_test_vectors();
  ASSERT_EQ(vectors.size(), 70u);
  for (std::size_t f = 0; f < vectors.size(); ++f) {
    const auto& v = vectors[f];
    // The ISPs interlace: strictly decreasing cosines for the 15 roots.
    for (int i = 1; i < 15; ++i) ASSERT_LT(v.isp[i], v.isp[i - 1]) << "frame " << f << " isp " << i;
    float back[17];
    isp_to_lp(v.isp, back);
    for (int i = 0; i <= 16; ++i) EXPECT_NEAR(back[i], v.a[i], 2e-3f) << "frame " << f << " a[" << i << "]";
    // ISFs lie within the band and grow (the last is its own half arc).
    for (int i = 1; i < 15; ++i) EXPECT_GT(v.isf[i], v.isf[i - 1]);
    EXPECT_GT(v.isf[0], 0.0f);
    EXPECT_LT(v.isf[14], 6400.0f);
  }
}

TEST(AmrwbEncoderLpc, SilenceGivesAUnitFilterAndKeepsThePreviousIspsWhenRootsAreMissing) {
  const std::vector<float> zeros(384, 0.0f);
  float r[17];
  autocorrelation(zeros.data(), r);
  EXPECT_EQ(r[0], 1.0f);
  lag_window(r);
  EXPECT_EQ(r[0], 1.0f);
  float a[17];
  levinson(r, a);
  EXPECT_EQ(a[0], 1.0f);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(a[i], 0.0f);

  // A filter whose polynomials have no interlaced roots on the grid (a
  // lone huge coefficient) falls back to the previous vector unchanged.
  float broken[17] = {1.0f, 40.0f};
  float isp[16];
  lp_to_isp(broken, isp, kInitialIsp);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(isp[i], kInitialIsp[i]);
}

TEST(AmrwbEncoderLpc, LevinsonRecoversAKnownFilterFromItsAutocorrelation) {
  // r[k] = 0.9^k is the autocorrelation of a first-order AR process:
  // A(z) = 1 - 0.9 z^-1 exactly, every further coefficient 0.
  float r[17];
  for (int k = 0; k <= 16; ++k) r[k] = std::pow(0.9f, static_cast<float>(k));
  float a[17];
  levinson(r, a);
  EXPECT_NEAR(a[1], -0.9f, 1e-5f);
  for (int i = 2; i <= 16; ++i) EXPECT_NEAR(a[i], 0.0f, 1e-4f) << i;
  // A singular sequence (all ones) keeps a positive error and stays finite.
  for (float& v : r) v = 1.0f;
  levinson(r, a);
  for (float v : a) EXPECT_TRUE(std::isfinite(v));
}

TEST(AmrwbEncoderLpc, InitialVectorsAgree) {
  // The reset's float ISPs, their ISFs and the quantised ISPs describe
  // the same filter: cos((i+1) pi/16), that is 400 Hz steps.
  float isf[16];
  isp_to_isf(kInitialIsp, isf);
  for (int i = 0; i < 15; ++i) {
    EXPECT_NEAR(kInitialIsp[i] * 32768.0f, kInitialIspQ[i], 1.0f) << i;
    EXPECT_NEAR(isf[i], kInitialIsf[i], 0.01f) << i;
  }
}

TEST(AmrwbEncoderLpc, FloatInterpolationEndsOnTheNewFilter) {
  const auto vectors = amrwb_enc_lpc_test_vectors();
  const auto& old_v = vectors[10];
  const auto& new_v = vectors[11];
  float a[4 * 17];
  interpolate_isp(old_v.isp, new_v.isp, a);
  float direct[17];
  isp_to_lp(new_v.isp, direct);
  for (int i = 0; i <= 16; ++i) EXPECT_EQ(a[3 * 17 + i], direct[i]);
  float first[16];
  for (int i = 0; i < 16; ++i) first[i] = 0.55f * old_v.isp[i] + 0.45f * new_v.isp[i];
  isp_to_lp(first, direct);
  for (int i = 0; i <= 16; ++i) EXPECT_NEAR(a[i], direct[i], 1e-5f);
}

// Quantise -> the decoder's own dequantiser: identical ISFs and memory.
TEST(AmrwbEncoderLpc, QuantisedIsfsEqualTheDecodersForBothQuantisers) {
  struct amrwb_enc_lpc_test_case {
    int bits;
    int indices;
    int widths[7];
    float mean_error_limit;  // Hz, over the clip
  };
  const amrwb_enc_lpc_test_case cases[] = {
      {46, 7, {8, 8, 6, 7, 7, 5, 5}, 25.0f},
      {36, 5, {8, 8, 7, 7, 6, 0, 0}, 35.0f},
  };
  const auto vectors = amrwb_enc_lpc_test_vectors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    i16 past[16] = {};
    amrwb_core::state decoder{};
    amrwb_core::reset(decoder, true);
    double error = 0.0;
    for (const auto& v : vectors) {
      i16 indices[7] = {};
      i16 ours[16];
      if (c.bits == 46) {
        quantise_isf_46(v.isf, past, ours, indices, kSurvivors);
      } else {
        quantise_isf_36(v.isf, past, ours, indices, kSurvivors);
      }
      for (int i = 0; i < c.indices; ++i) {
        ASSERT_GE(indices[i], 0);
        ASSERT_LT(indices[i], 1 << c.widths[i]);
      }
      i16 theirs[16];
      if (c.bits == 46) {
        amrwb_core::decode_isf_46(indices, theirs, decoder, false);
      } else {
        amrwb_core::decode_isf_36(indices, theirs, decoder, false);
      }
      ASSERT_EQ(0, std::memcmp(ours, theirs, sizeof ours));
      ASSERT_EQ(0, std::memcmp(past, decoder.past_isf_residual, sizeof past));
      for (int i = 0; i < 15; ++i) error += std::fabs(ours[i] / 2.56 - v.isf[i]);
    }
    EXPECT_LT(error / (15.0 * static_cast<double>(vectors.size())), c.mean_error_limit);
  }
}

TEST(AmrwbEncoderLpc, MoreSurvivorsNeverQuantiseWorse) {
  const auto vectors = amrwb_enc_lpc_test_vectors();
  double errors[2] = {};
  for (int run = 0; run < 2; ++run) {
    i16 past[16] = {};
    for (const auto& v : vectors) {
      i16 indices[7];
      i16 q[16];
      // Same prediction memory in both runs, so only the search differs.
      i16 memory[16];
      std::memcpy(memory, past, sizeof memory);
      quantise_isf_46(v.isf, memory, q, indices, run == 0 ? 1 : 4);
      for (int i = 0; i < 16; ++i) errors[run] += std::pow(q[i] / 2.56 - v.isf[i], 2);
    }
  }
  EXPECT_LE(errors[1], errors[0]);
}

TEST(AmrwbEncoderLpc, SurvivorSearchKeepsCodebookOrderOnTies) {
  // One-dimensional codebook; target 10: distances 0, 1, 1, 4, 4, 100.
  const i16 codebook[] = {20, 11, 9, 12, 8, 10};
  const float target[] = {10.0f};
  int index[4];
  search_survivors(target, codebook, 1, 6, index, 4);
  EXPECT_EQ(index[0], 5);
  EXPECT_EQ(index[1], 1);  // 11 before 9: equal distance, earlier entry
  EXPECT_EQ(index[2], 2);
  EXPECT_EQ(index[3], 3);
  float distance = 0.0f;
  const float between[] = {10.5f};
  EXPECT_EQ(search_nearest(between, codebook, 1, 6, distance), 1);  // 11 ties with 10: the lower index
  EXPECT_FLOAT_EQ(distance, 0.25f);
}

TEST(AmrwbEncoderLpc, DecodingReordersToTheMinimumSpacingButLeavesTheLastIsf) {
  // All-zero indices with a prediction memory that drives the ISFs down
  // and together: spacing 128 from the first on; ISF 15 untouched.
  i16 past[16];
  for (i16& p : past) p = -32000;
  const i16 indices[7] = {};
  i16 isf[16];
  decode_isf_46(indices, past, isf);
  EXPECT_GE(isf[0], 128);
  for (int i = 1; i < 15; ++i) EXPECT_GE(isf[i] - isf[i - 1], 128) << i;
  i16 raw = static_cast<i16>(amrwb_tables::isf_stage1_high[6] + amrwb_tables::isf_stage2_46_5[3] +
                             amrwb_tables::isf_mean[15] + ((-32000 * 10923) >> 15));
  EXPECT_EQ(isf[15], raw);
  EXPECT_LT(isf[15], isf[14]);
}

TEST(AmrwbEncoderLpc, QuantisedInterpolationMatchesTheQ15Formula) {
  i16 old_isp[16];
  i16 new_isp[16];
  std::memcpy(old_isp, kInitialIspQ, sizeof old_isp);
  const auto vectors = amrwb_enc_lpc_test_vectors();
  i16 past[16] = {};
  i16 isf_q[16];
  i16 indices[7];
  quantise_isf_46(vectors[15].isf, past, isf_q, indices, kSurvivors);
  isf_to_isp_q(isf_q, new_isp);
  i16 a[4 * 17];
  interpolate_isp_q(old_isp, new_isp, a);
  const int weights[3] = {14746, 26214, 31457};
  for (int k = 0; k < 4; ++k) {
    i16 isp[16];
    for (int i = 0; i < 16; ++i) {
      isp[i] = k == 3 ? new_isp[i]
                      : static_cast<i16>((new_isp[i] * weights[k] + old_isp[i] * (32768 - weights[k]) + 16384) >> 15);
    }
    i16 direct[17];
    isp_to_lp_q(isp, direct);
    EXPECT_EQ(0, std::memcmp(direct, a + 17 * k, sizeof direct)) << "subframe " << k;
  }
  EXPECT_EQ(a[0], 4096);
  // The Q12 filter agrees with the float one of the same ISPs.
  float isp_f[16];
  for (int i = 0; i < 16; ++i) isp_f[i] = new_isp[i] / 32768.0f;
  float a_f[17];
  isp_to_lp(isp_f, a_f);
  for (int i = 0; i <= 16; ++i) EXPECT_NEAR(a[3 * 17 + i] / 4096.0f, a_f[i], 2e-3f) << i;
}

// Amplitude of a sine of `hz` through the down-sampler, measured after its
// start-up.
double amrwb_enc_lpc_test_decimated_gain(double hz) {
  float memory[kDecimatorMemory] = {};
  std::vector<float> out;
  for (int frame = 0; frame < 10; ++frame) {
    float in[320];
    for (int i = 0; i < 320; ++i) in[i] = static_cast<float>(1000.0 * std::sin(2.0 * std::numbers::pi * hz * (frame * 320 + i) / 16000.0));
    float part[256];
    decimate_12k8(in, 320, part, memory);
    out.insert(out.end(), part, part + 256);
  }
  double peak = 0.0;
  for (std::size_t i = 512; i < out.size(); ++i) peak = std::max(peak, std::fabs(static_cast<double>(out[i])));
  return peak / 1000.0;
}

TEST(AmrwbEncoderLpc, FiltersPassAndStopTheirBands) {
  EXPECT_NEAR(amrwb_enc_lpc_test_decimated_gain(1000.0), 1.0, 0.02);
  EXPECT_LT(amrwb_enc_lpc_test_decimated_gain(7500.0), 0.01);

  // 50 Hz high-pass: DC goes, 1 kHz stays; its memory flushes to 0.
  std::vector<float> dc(2560, 1000.0f);
  float memory[4] = {};
  high_pass_50(dc.data(), 2560, memory);
  EXPECT_LT(std::fabs(dc.back()), 1.0f);
  std::vector<float> zeros(25600, 0.0f);
  high_pass_50(zeros.data(), 25600, memory);
  for (float m : memory) EXPECT_EQ(m, 0.0f);

  // 400 Hz high-pass at 12.8 kHz: 100 Hz attenuated, 3 kHz near unity.
  const auto hp400_gain = [](double hz) {
    float mem[4] = {};
    std::vector<float> x(2560);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 12800.0));
    high_pass_400(x.data(), static_cast<int>(x.size()), mem);
    float peak = 0.0f;
    for (std::size_t i = 1280; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
    return peak;
  };
  EXPECT_LT(hp400_gain(100.0), 0.15f);
  EXPECT_NEAR(hp400_gain(3000.0), 1.0f, 0.1f);

  // 6-7 kHz band-pass at 16 kHz: 6.5 kHz passes, 2 kHz is stopped.
  const auto band_gain = [](double hz) {
    float mem[kBandPassMemory] = {};
    float peak = 0.0f;
    for (int sub = 0; sub < 20; ++sub) {
      float x[80];
      for (int i = 0; i < 80; ++i) x[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * (sub * 80 + i) / 16000.0));
      band_pass_6k_7k(x, mem);
      if (sub >= 2) {
        for (float v : x) peak = std::max(peak, std::fabs(v));
      }
    }
    return peak;
  };
  EXPECT_NEAR(band_gain(6500.0), 1.0f, 0.15f);
  EXPECT_LT(band_gain(2000.0), 0.01f);
}

TEST(AmrwbEncoderLpc, InverseFiltersUndoEachOther) {
  const auto frames = amrwb_enc_test::prepared_clip();
  const auto a = amrwb_enc_test::analyse(frames[20]);
  // Residual through A(z), then synthesis through 1/A(z): the signal back.
  const std::vector<float>& window = frames[20].window;  // 128 + 256
  std::vector<float> e(256);
  residual(a.data(), window.data() + 128, e.data(), 256);
  float memory[16];
  for (int i = 0; i < 16; ++i) memory[i] = window[112 + static_cast<std::size_t>(i)];
  float saved[16];
  std::memcpy(saved, memory, sizeof saved);
  std::vector<float> y(256);
  synthesis(a.data(), e.data(), y.data(), 256, memory, false);
  EXPECT_EQ(0, std::memcmp(saved, memory, sizeof saved));  // no update flag: untouched
  for (std::size_t i = 0; i < 256; ++i) ASSERT_NEAR(y[i], window[128 + i], 0.05f) << i;
  synthesis(a.data(), e.data(), y.data(), 256, memory, true);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(memory[i], y[240 + static_cast<std::size_t>(i)]);

  // De-emphasis undoes pre-emphasis across calls, through the memories.
  std::vector<float> x(frames[5].speech);
  const std::vector<float> original = x;
  float pre = 0.0f;
  float de = 0.0f;
  preemphasis(x.data(), 0.68f, 100, pre);
  preemphasis(x.data() + 100, 0.68f, 156, pre);
  EXPECT_EQ(pre, original[255]);
  deemphasis(x.data(), 0.68f, 256, de);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_NEAR(x[i], original[i], 1e-2f) << i;

  // Weighting: a[i] gamma^i.
  float weighted[17];
  weight_lp(a.data(), weighted, 0.92f);
  for (int i = 0; i <= 16; ++i) EXPECT_NEAR(weighted[i], a[static_cast<std::size_t>(i)] * std::pow(0.92f, static_cast<float>(i)), 1e-5f);
}

TEST(AmrwbEncoderLpc, ConvolutionScalesTheSixteenBitVector) {
  i16 x[64] = {};
  x[0] = 512;
  x[3] = -1024;
  float h[64];
  for (int i = 0; i < 64; ++i) h[i] = 1.0f / static_cast<float>(i + 1);
  float y[64];
  convolve(x, 9, h, y);  // x / 2^9: 1 at 0, -2 at 3
  for (int n = 0; n < 64; ++n) {
    const float expected = h[n] - (n >= 3 ? 2.0f * h[n - 3] : 0.0f);
    EXPECT_FLOAT_EQ(y[n], expected) << n;
  }
}

TEST(AmrwbEncoderLpc, SixteenBitDotProductAndScaling) {
  struct amrwb_enc_lpc_test_dot {
    std::vector<i16> x, y;
    i32 value;
    i32 exponent;
  };
  const amrwb_enc_lpc_test_dot cases[] = {
      {{0, 0}, {0, 0}, 0x40000000, 0},                                   // 2*0+1 = 1, shifted by 30
      {{1}, {-1}, static_cast<i32>(0x80000000u), -1},                    // -1 shifts by 31
      {{3}, {5}, 31 << 26, 4},                                           // 31 normalised
      {std::vector<i16>(64, 32767), std::vector<i16>(64, 32767), 0x7fffffff, 30},   // limited high
      {std::vector<i16>(64, 32767), std::vector<i16>(64, -32768), -0x7fffffff, 30}, // limited low
  };
  for (const auto& c : cases) {
    i32 exponent = 99;
    EXPECT_EQ(dot_product_q(c.x.data(), c.y.data(), static_cast<i32>(c.x.size()), exponent), c.value);
    EXPECT_EQ(exponent, c.exponent);
  }
  i16 v[5] = {1000, -3, 32767, -32768, 1};
  scale_down_q(v, 5, 1);
  EXPECT_EQ(v[0], 500);
  EXPECT_EQ(v[1], -1);  // -1.5 rounds up
  EXPECT_EQ(v[2], 16384);
  EXPECT_EQ(v[3], -16384);
  EXPECT_EQ(v[4], 1);  // 0.5 rounds up
}


// Hostile 16 kHz input (the encoder masks samples to 14 bits, so full
// scale is +-16383): the analysis chain stays finite, keeps its ISPs
// ordered (or falls back), and quantises to in-range indices.
TEST(AmrwbEncoderLpc, HostileInputKeepsTheAnalysisFiniteAndOrdered) {
  struct amrwb_enc_lpc_test_signal {
    const char* name;
    float (*sample)(int n, u32& seed);
  };
  const amrwb_enc_lpc_test_signal signals[] = {
      {"silence", [](int, u32&) { return 0.0f; }},
      {"full-scale square", [](int n, u32&) { return (n / 40) % 2 == 0 ? 16383.0f : -16384.0f; }},
      {"fast square", [](int n, u32&) { return n % 2 == 0 ? 16383.0f : -16384.0f; }},
      {"dc", [](int, u32&) { return 16383.0f; }},
      {"clipped noise",
       [](int, u32& seed) {
         seed = seed * 1664525u + 1013904223u;
         const float v = static_cast<float>(static_cast<i32>(seed) >> 12);
         return std::clamp(v, -16384.0f, 16383.0f);
       }},
      {"random",
       [](int, u32& seed) {
         seed = seed * 1664525u + 1013904223u;
         return static_cast<float>(static_cast<i16>(seed >> 16) >> 2);
       }},
  };
  for (const auto& signal : signals) {
    SCOPED_TRACE(signal.name);
    u32 seed = 7;
    float decimator[kDecimatorMemory] = {};
    float high_pass[4] = {};
    float emphasis = 0.0f;
    std::vector<float> window(384, 0.0f);
    float previous[16];
    std::memcpy(previous, kInitialIsp, sizeof previous);
    i16 past46[16] = {};
    i16 past36[16] = {};
    for (int frame = 0; frame < 12; ++frame) {
      float in[320];
      for (int i = 0; i < 320; ++i) in[i] = signal.sample(frame * 320 + i, seed);
      std::copy(window.begin() + 256, window.end(), window.begin());
      float* fresh = window.data() + 128;
      decimate_12k8(in, 320, fresh, decimator);
      high_pass_50(fresh, 256, high_pass);
      preemphasis(fresh, 0.68f, 256, emphasis);
      float r[17];
      float a[17];
      autocorrelation(window.data(), r);
      lag_window(r);
      levinson(r, a);
      float isp[16];
      lp_to_isp(a, isp, previous);
      std::memcpy(previous, isp, sizeof previous);
      for (int i = 1; i < 15; ++i) ASSERT_LT(isp[i], isp[i - 1]) << "frame " << frame;
      float isf[16];
      isp_to_isf(isp, isf);
      for (float v : isf) ASSERT_TRUE(std::isfinite(v)) << "frame " << frame;
      i16 indices[7];
      i16 isf_q[16];
      quantise_isf_46(isf, past46, isf_q, indices, kSurvivors);
      for (int i = 1; i < 15; ++i) ASSERT_GE(isf_q[i] - isf_q[i - 1], 128);
      quantise_isf_36(isf, past36, isf_q, indices, kSurvivors);
      for (int i = 1; i < 15; ++i) ASSERT_GE(isf_q[i] - isf_q[i - 1], 128);
    }
  }
}


// Golden digest of both quantisers' indices over the clip: any change of
// arithmetic or summation order in the analysis chain shows here.
TEST(AmrwbEncoderLpc, IndicesOfTheClipAreGolden) {
  const auto vectors = amrwb_enc_lpc_test_vectors();
  u32 digest = 2166136261u;  // FNV-1a over the 16-bit indices
  const auto mix = [&digest](i16 v) {
    for (int shift = 0; shift < 16; shift += 8) {
      digest ^= static_cast<u32>((static_cast<u16>(v) >> shift) & 0xff);
      digest *= 16777619u;
    }
  };
  i16 past46[16] = {};
  i16 past36[16] = {};
  for (const auto& v : vectors) {
    i16 indices[7];
    i16 isf_q[16];
    quantise_isf_46(v.isf, past46, isf_q, indices, kSurvivors);
    for (int i = 0; i < 7; ++i) mix(indices[i]);
    quantise_isf_36(v.isf, past36, isf_q, indices, kSurvivors);
    for (int i = 0; i < 5; ++i) mix(indices[i]);
  }
  EXPECT_EQ(digest, 2048448869u);
}

}  // namespace
}  // namespace orv::amrwb_enc
