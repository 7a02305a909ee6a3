#include "orv_sample_rate_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "orv_exception.h"
#include "orv_hash_crc32.h"
#include "orv_message_loop.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace orv::dsp {
namespace {

template <class T>
array_ref<T> view(std::vector<T>& v) {
  return array_ref<T>(v.data(), static_cast<i32>(v.size()));
}
template <class T>
array_const_ref<T> cview(const std::vector<T>& v) {
  return array_const_ref<T>(v.data(), static_cast<i32>(v.size()));
}

// Converts the whole input in blocks of `block` input samples, sizing each
// output from output_size_for() as callers do.
template <class T>
std::vector<T> convert(sample_rate_converter& converter, const std::vector<T>& in, i32 block = 480) {
  std::vector<T> out;
  for (std::size_t at = 0; at < in.size(); at += static_cast<std::size_t>(block)) {
    const i32 n = static_cast<i32>(std::min<std::size_t>(static_cast<std::size_t>(block), in.size() - at));
    std::vector<T> piece(static_cast<std::size_t>(converter.output_size_for(n)));
    const i32 written = converter.process(view(piece), array_const_ref<T>(in.data() + at, n));
    EXPECT_EQ(written, static_cast<i32>(piece.size()));
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

TEST(RateRatio, ReducesAndPrints) {
  struct Case {
    i32 output, input, l, m;
    const char* text;
  };
  const Case cases[] = {{16000, 8000, 2, 1, "2/1"},       {16000, 48000, 1, 3, "1/3"},
                        {48000, 44100, 160, 147, "160/147"}, {8000, 8000, 1, 1, "1/1"},
                        {7, 7 * 1024, 1, 1024, "1/1024"},    {2147483647, 2, 2147483647, 2, "2147483647/2"}};
  for (const Case& c : cases) {
    const rate_ratio r(c.output, c.input);
    EXPECT_EQ(r.numerator(), c.l);
    EXPECT_EQ(r.denominator(), c.m);
    EXPECT_EQ(r.text(), c.text);
  }
  EXPECT_EQ(binary_gcd(48, 36), 12u);
  EXPECT_THROW(rate_ratio(0, 8000), general_exception);
  EXPECT_THROW(rate_ratio(16000, -8000), general_exception);
}

TEST(SampleRateConverter, ModelsSizesAndStages) {
  const src_core_optimized up(rate_ratio(2, 1));
  EXPECT_EQ(up.taps_per_phase(), 24);
  EXPECT_EQ(up.history_length(), 32);
  EXPECT_EQ(up.output_slots(), 2);
  const src_core_optimized down(rate_ratio(1, 3));
  EXPECT_EQ(down.taps_per_phase(), 72);
  EXPECT_EQ(down.history_length(), 128);

  sample_rate_converter to16(rate_ratio(16000, 8000));
  EXPECT_EQ(to16.input_size_for(320), 160);
  EXPECT_EQ(to16.initial_input_size_for(320), 160);
  std::vector<i16> in(160, 1000), out(320);
  EXPECT_EQ(to16.process(view(out), cview(in)), 320);

  sample_rate_converter to16k(rate_ratio(16000, 48000));
  EXPECT_EQ(to16k.initial_output_size_for(480), 160);
  EXPECT_EQ(to16k.output_size_for(480), 160);

  struct StageCase {
    rate_ratio ratio;
    std::vector<std::pair<i32, i32>> stages;
  };
  const StageCase stage_cases[] = {
      {rate_ratio(48000, 44100), {{8, 7}, {4, 3}, {5, 7}}},
      {rate_ratio(44100, 48000), {{7, 5}, {3, 4}, {7, 8}}},
      {rate_ratio(48000, 16000), {}},
  };
  for (const StageCase& c : stage_cases) {
    const array<rate_ratio> stages = sample_rate_converter::stages_for(c.ratio);
    ASSERT_EQ(stages.size(), static_cast<i32>(c.stages.size()));
    for (i32 i = 0; i < stages.size(); ++i) {
      EXPECT_EQ(stages[i], rate_ratio(c.stages[static_cast<std::size_t>(i)].first, c.stages[static_cast<std::size_t>(i)].second));
    }
  }
  // Every listed chain multiplies out to its ratio (the constructor checks),
  // and the sizes it predicts are the sizes it delivers.
  const i32 rates[] = {8000, 16000, 32000, 48000, 11025, 22050, 44100, 96000, 192000, 384000};
  for (i32 from : rates) {
    for (i32 to : rates) {
      const rate_ratio r(to, from);
      if (std::max(r.numerator(), r.denominator()) < 10) continue;
      if (sample_rate_converter::stages_for(r).empty()) continue;
      SCOPED_TRACE(r.text().data());
      sample_rate_converter converter(r);
      std::vector<float> input(777, 0.25f);
      const i32 predicted = converter.initial_output_size_for(777);
      std::vector<float> output(static_cast<std::size_t>(predicted) + 8);
      EXPECT_EQ(converter.process(view(output), cview(input)), predicted);
    }
  }
}

// Mended: a ratio with a term of 10 or more that has no factorisation is
// refused with its name, instead of passing audio through at the wrong
// speed; and the pass-through model reports what it wrote.
TEST(SampleRateConverter, UnlistedLargeRatioIsRefusedAndPassThroughCountsWrites) {
  message_loop loop;
  testing_support::incident_log incidents(incident::error_severity);
  try {
    sample_rate_converter converter(rate_ratio(8000, 80000));
    FAIL() << "1/10 was accepted";
  } catch (const general_exception& e) {
    EXPECT_EQ(testing_support::std_text(e.message()), "Unsupported sample rate ratio 1/10");
  }
  incidents.deliver();
  const auto logged = incidents.with_message("Unsupported sample rate ratio 1/10");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(testing_support::incident_log::attribute(*logged[0], "Ratio"), "1/10");
  EXPECT_THROW(sample_rate_converter(rate_ratio(11, 13)), general_exception);

  sample_rate_converter same(rate_ratio(8000, 8000));
  EXPECT_TRUE(same.is_pass_through());
  std::vector<i16> in = {-32768, 5, 32767, 9};
  std::vector<i16> out(2, 0);
  EXPECT_EQ(same.process(view(out), cview(in)), 2);
  EXPECT_EQ(out, (std::vector<i16>{-32768, 5}));
  EXPECT_EQ(same.ratio(), rate_ratio(1, 1));
}

// Output of the last input sample beyond the view's room waits for the next
// call; nothing is written outside the view.
TEST(SampleRateConverter, PendingOutputAndReset) {
  sample_rate_converter up(rate_ratio(3, 1));
  std::vector<double> in(50);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.3 * static_cast<double>(i));
  sample_rate_converter whole(rate_ratio(3, 1));
  const std::vector<double> expected = convert(whole, in, 50);

  std::vector<double> got(152, -99.0);
  // 150 outputs in total: the last sample's three go one now, two later.
  EXPECT_EQ(up.process(array_ref<double>(got.data(), 148), cview(in)), 148);
  EXPECT_EQ(got[148], -99.0);
  EXPECT_EQ(up.output_size_for(0), 2);
  EXPECT_EQ(up.input_size_for(2), 0);
  EXPECT_EQ(up.input_size_for(3), 1);
  EXPECT_EQ(up.process(array_ref<double>(got.data() + 148, 1), array_const_ref<double>()), 1);
  EXPECT_EQ(up.process(array_ref<double>(got.data() + 149, 3), array_const_ref<double>()), 1);
  EXPECT_EQ(got[150], -99.0);
  got.resize(150);
  EXPECT_EQ(got, expected);

  up.reset();
  sample_rate_converter fresh(rate_ratio(3, 1));
  EXPECT_EQ(convert(up, in, 7), convert(fresh, in, 7));
}

// The converter pushes blocks through its stages, summing up to four outputs
// side by side and before newer samples overwrite their history. Whatever the
// call sizes, every output must equal the sample-at-a-time push(), bit for
// bit, and the last sample's unwritten outputs must stay pending. The ratios
// hit the flush rules: 3/4 has no slack in its history ring (T = H), 2/5 and
// 1/5 little, 9/1 makes nine outputs a sample, 1/24 and 24/1 are chains (24/1
// needs blocks under 64 samples).
TEST(SampleRateConverter, BlocksEqualSampleBySample) {
  std::vector<double> in(1500);
  u32 x = 7;
  for (std::size_t i = 0; i < in.size(); ++i) {
    x = x * 1103515245 + 12345;
    in[i] = 0.5 * std::sin(0.07 * static_cast<double>(i)) + static_cast<double>(static_cast<i16>(x >> 16)) / 65536.0;
  }
  const rate_ratio ratios[] = {rate_ratio(3, 4), rate_ratio(2, 5),  rate_ratio(1, 5),    rate_ratio(9, 1),
                               rate_ratio(7, 8), rate_ratio(1, 24), rate_ratio(24, 1),   rate_ratio(1, 3),
                               rate_ratio(2, 1), rate_ratio(160, 147), rate_ratio(147, 160)};
  for (const rate_ratio& ratio : ratios) {
    SCOPED_TRACE(testing_support::std_text(ratio.text().ref()));
    std::vector<double> expected;
    const array<rate_ratio> stages = sample_rate_converter::stages_for(ratio);
    if (stages.empty()) {
      src_core_optimized core(ratio);
      for (const double sample : in) {
        core.push(sample);
        expected.insert(expected.end(), core.output(), core.output() + core.produced());
      }
    } else {
      src_multi_stage_core core(ratio, stages.ref());
      for (const double sample : in) {
        core.pending().clear();
        core.push(sample);
        expected.insert(expected.end(), core.pending().begin(), core.pending().end());
      }
    }
    for (const i32 block : {1, 63, 64, 65, 1500}) {
      SCOPED_TRACE(block);
      sample_rate_converter converter(ratio);
      EXPECT_EQ(convert(converter, in, block), expected);
    }
  }

  // Four outputs of the last sample find no room and come with the next
  // call, for a single stage and a chain.
  for (const rate_ratio& ratio : {rate_ratio(9, 1), rate_ratio(24, 1)}) {
    SCOPED_TRACE(testing_support::std_text(ratio.text().ref()));
    sample_rate_converter whole(ratio);
    const std::vector<double> expected = convert(whole, in, 1500);
    sample_rate_converter converter(ratio);
    std::vector<double> got(expected.size(), -99.0);
    const i32 room = static_cast<i32>(got.size()) - 4;
    EXPECT_EQ(converter.process(array_ref<double>(got.data(), room), cview(in)), room);
    EXPECT_EQ(converter.output_size_for(0), 4);
    EXPECT_EQ(converter.process(array_ref<double>(got.data() + room, 4), array_const_ref<double>()), 4);
    EXPECT_EQ(got, expected);
  }
}

// 16-bit samples: full scale passes 1/1 unchanged; filtered values beyond
// the range clamp.
TEST(SampleRateConverter, SixteenBitLimits) {
  sample_rate_converter up(rate_ratio(2, 1));
  std::vector<i16> square(400);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 8) % 2 == 0 ? 32767 : -32768;
  const std::vector<i16> out = convert(up, square);
  i32 high = 0, low = 0;
  for (i16 v : out) {
    high += v == 32767;
    low += v == -32768;
  }
  EXPECT_GT(high, 0);  // the overshoot of a filtered square wave clamps
  EXPECT_GT(low, 0);
}

struct Tone {
  double amplitude;  // of the fitted sinusoid at the tone's frequency
  double residual;   // RMS of what remains after removing it
};

// Converts a tone at `frequency` (amplitude 0.5) and fits a sinusoid at
// `fit` (by default the tone's frequency folded into the output band).
Tone measure(i32 from, i32 to, double frequency, double fit = -1) {
  const double phase = 0.3;
  sample_rate_converter converter(rate_ratio(to, from));
  const i32 count = from / 5;  // 200 ms
  std::vector<double> in(static_cast<std::size_t>(count));
  for (i32 i = 0; i < count; ++i) in[static_cast<std::size_t>(i)] = 0.5 * std::cos(2 * M_PI * frequency * i / from + phase);
  const std::vector<double> out = convert(converter, in);
  double folded = std::fmod(frequency, to);
  if (folded > to / 2.0) folded = to - folded;
  if (fit >= 0) folded = fit;
  // Skip the filters' start-up; fit over an integer number of periods when
  // possible by taking a long window.
  const std::size_t skip = static_cast<std::size_t>(to / 100);
  double c = 0, s = 0, cc = 0, ss = 0, cs = 0;
  for (std::size_t i = skip; i < out.size(); ++i) {
    const double w = 2 * M_PI * folded * static_cast<double>(i) / to;
    const double bc = std::cos(w), bs = std::sin(w);
    c += out[i] * bc;
    s += out[i] * bs;
    cc += bc * bc;
    ss += bs * bs;
    cs += bc * bs;
  }
  // Least squares for a*cos + b*sin.
  const double det = cc * ss - cs * cs;
  double a = 0, b = 0;
  if (std::fabs(det) > 1e-9) {
    a = (c * ss - s * cs) / det;
    b = (s * cc - c * cs) / det;
  } else if (cc > 0) {
    a = c / cc;
  }
  double residual = 0;
  for (std::size_t i = skip; i < out.size(); ++i) {
    const double w = 2 * M_PI * folded * static_cast<double>(i) / to;
    const double e = out[i] - a * std::cos(w) - b * std::sin(w);
    residual += e * e;
  }
  return Tone{std::sqrt(a * a + b * b), std::sqrt(residual / static_cast<double>(out.size() - skip))};
}

double db(double ratio) { return 20 * std::log10(ratio); }

// The Kaiser design: flat within 0.1 dB to 0.84 of the lower Nyquist
// frequency, -6 dB at it, at least 75 dB down from 1.21 of it (aliases when
// decimating, images when interpolating); a 1 kHz tone comes out clean.
TEST(SampleRateConverter, FrequencyResponse) {
  const std::pair<i32, i32> conversions[] = {{8000, 16000}, {16000, 8000}, {16000, 48000},
                                             {48000, 16000}, {44100, 48000}, {48000, 44100}};
  for (const auto& [from, to] : conversions) {
    SCOPED_TRACE(testing::Message() << from << " -> " << to);
    const double nyquist = std::min(from, to) / 2.0;
    for (double fraction : {0.05, 0.3, 0.6, 0.84}) {
      SCOPED_TRACE(fraction);
      EXPECT_NEAR(db(measure(from, to, fraction * nyquist).amplitude / 0.5), 0.0, 0.1);
    }
    const Tone tone = measure(from, to, 1000);
    EXPECT_LT(db(tone.residual / (0.5 / std::sqrt(2.0))), -75.0);  // THD+N of 1 kHz
    // -6 dB at the Nyquist frequency: the responses at 0.97 and 1.03 of it
    // add up to one (a tone at 0.97 images to 1.03 when interpolating; a
    // tone at 1.03 aliases to 0.97 when decimating).
    const double below = measure(from, to, 0.97 * nyquist).amplitude / 0.5;
    const double above = (to > from ? measure(from, to, 0.97 * nyquist, 1.03 * nyquist)
                                     : measure(from, to, 1.03 * nyquist, 0.97 * nyquist)).amplitude / 0.5;
    // (In the 44.1 kHz chains the later stages' own transition bands take a
    // little more from the upper side.)
    const bool chain = !sample_rate_converter::stages_for(rate_ratio(to, from)).empty();
    EXPECT_NEAR(below + above, chain ? 0.85 : 1.0, chain ? 0.1 : 0.02) << below << " + " << above;
    EXPECT_GT(above, 0.2);
    if (to > from) {
      // A tone at 0.79 of the Nyquist frequency images to 1.21 of it.
      const Tone edge = measure(from, to, 0.79 * nyquist);
      EXPECT_LT(db(edge.residual / (0.5 / std::sqrt(2.0))), -75.0);
    } else {
      for (double fraction : {1.21, 1.5, 1.9}) {
        if (fraction * nyquist >= from / 2.0) continue;
        SCOPED_TRACE(fraction);
        const Tone alias = measure(from, to, fraction * nyquist);
        EXPECT_LT(db(std::hypot(alias.amplitude / std::sqrt(2.0), alias.residual) / (0.5 / std::sqrt(2.0))), -75.0);
      }
    }
  }
}

// Golden outputs: the same 16-bit results under every compiler and machine
// (the float code builds without contraction into fused multiply-add).
TEST(SampleRateConverter, GoldenOutputs) {
  std::vector<i16> in(4410);
  u32 x = 1;
  for (std::size_t i = 0; i < in.size(); ++i) {
    x = x * 1103515245 + 12345;
    in[i] = static_cast<i16>(8000 * std::sin(0.05 * static_cast<double>(i)) + static_cast<i16>(x >> 16) / 8);
  }
  struct Case {
    i32 from, to;
    u32 crc;
  };
  const Case cases[] = {{48000, 16000, 794353428u}, {44100, 48000, 3673099121u}, {8000, 16000, 4251419290u}};
  for (const Case& c : cases) {
    sample_rate_converter converter(rate_ratio(c.to, c.from));
    const std::vector<i16> out = convert(converter, in, 441);
    const u32 crc = hash::crc32::of(array_const_ref<u8>(reinterpret_cast<const u8*>(out.data()), static_cast<i32>(out.size() * 2)));
    EXPECT_EQ(crc, c.crc) << c.from << " -> " << c.to << " size " << out.size();
  }
}

}  // namespace
}  // namespace orv::dsp
