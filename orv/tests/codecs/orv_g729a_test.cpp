#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orv_g729a.h"
#include "orv_g729a_tables.h"
#include "orv_test_support.h"

#if ORV_HAVE_BCG729
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#endif

namespace orv::g729a {
namespace {

using samples_t = std::vector<i16>;
using bytes_t = std::vector<u8>;

constexpr std::size_t kFrame = frame_samples;
constexpr std::size_t kBytes = frame_bytes;
// Output sample n of a G.729 coder answers input sample n - 40: the
// encoder codes the frame that ends half a frame before its newest input.
constexpr std::size_t kCodecDelay = 40;

samples_t speech() {
  const std::string raw = testing_support::read_test_data("g729/speech.pcm");
  samples_t out(raw.size() / 2 / kFrame * kFrame);
  std::memcpy(out.data(), raw.data(), out.size() * 2);
  return out;
}

samples_t tone(double hz, double amplitude, std::size_t frames) {
  samples_t out(frames * kFrame);
  for (std::size_t n = 0; n < out.size(); ++n) {
    out[n] = static_cast<i16>(std::lround(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(n) / 8000.0)));
  }
  return out;
}

bytes_t encode_ours(const samples_t& in) {
  state s;
  init_encoder(s);
  bytes_t out(in.size() / kFrame * kBytes);
  for (std::size_t k = 0; k < in.size() / kFrame; ++k) {
    encode(std::span<const i16, kFrame>(in.data() + k * kFrame, kFrame),
           std::span<u8, kBytes>(out.data() + k * kBytes, kBytes), s);
  }
  return out;
}

// Decodes every frame; frames whose number `erased` marks are concealed.
samples_t decode_ours(const bytes_t& in, const std::vector<bool>& erased = {}) {
  state s;
  init_decoder(s);
  samples_t out(in.size() / kBytes * kFrame);
  for (std::size_t k = 0; k < in.size() / kBytes; ++k) {
    const std::span<i16, kFrame> frame(out.data() + k * kFrame, kFrame);
    if (k < erased.size() && erased[k]) {
      conceal(frame, s);
    } else {
      decode(std::span<const u8, kBytes>(in.data() + k * kBytes, kBytes), frame, s);
    }
  }
  return out;
}

// Mean segmental SNR in dB of `out` against `ref` delayed by `delay`, over
// 10 ms segments whose reference is not near silence, each clamped to
// [-10, 40] dB.
double segmental_snr(const samples_t& ref, const samples_t& out, std::size_t delay) {
  double total = 0;
  int segments = 0;
  for (std::size_t at = delay; at + kFrame <= out.size(); at += kFrame) {
    double signal = 0, noise = 0;
    for (std::size_t n = 0; n < kFrame; ++n) {
      const double x = ref[at + n - delay];
      const double e = x - out[at + n];
      signal += x * x;
      noise += e * e;
    }
    if (signal < kFrame * 100.0 * 100.0) continue;
    double snr = noise == 0 ? 40 : 10 * std::log10(signal / noise);
    total += std::min(40.0, std::max(-10.0, snr));
    ++segments;
  }
  return segments == 0 ? 0 : total / segments;
}

double energy(const samples_t& x, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t n = from; n < to; ++n) e += static_cast<double>(x[n]) * x[n];
  return e / static_cast<double>(to - from);
}

template <std::size_t N>
bool all_finite(const float (&values)[N]) {
  return std::all_of(std::begin(values), std::end(values), [](float v) { return std::isfinite(v); });
}

// Full-scale noise, a full-scale square wave and silence after them keep the
// encoder's float state finite and its frames decodable.
TEST(G729aEncoder, FullScaleInputKeepsTheStateFinite) {
  std::mt19937 random(3);
  samples_t in;
  for (int n = 0; n < 100 * 80; ++n) in.push_back(static_cast<i16>(random()));
  for (int n = 0; n < 100 * 80; ++n) in.push_back((n / 20) % 2 != 0 ? 32767 : -32768);
  in.resize(in.size() + 50 * kFrame, 0);
  state s;
  init_encoder(s);
  bytes_t bits(in.size() / kFrame * kBytes);
  for (std::size_t k = 0; k < in.size() / kFrame; ++k) {
    encode(std::span<const i16, kFrame>(in.data() + k * kFrame, kFrame),
           std::span<u8, kBytes>(bits.data() + k * kBytes, kBytes), s);
    const state::encoder_part& e = s.encoder;
    ASSERT_TRUE(all_finite(e.speech) && all_finite(e.weighted) && all_finite(e.excitation) && all_finite(e.lsp_old) &&
                all_finite(e.error_memory) && all_finite(e.weighting_memory) && all_finite(e.energy_history) &&
                all_finite(e.taming_error))
        << "frame " << k;
  }
  const samples_t out = decode_ours(bits);
  EXPECT_GT(energy(out, 0, 100 * kFrame), 1e6);
  EXPECT_LT(energy(out, out.size() - 10 * kFrame, out.size()), 100.0);
}

TEST(G729aFormat, OutputConversionRoundsHalfAwayAndLimits) {
  struct Case {
    float in;
    i16 out;
  };
  const Case cases[] = {{0.5f, 1},       {0.49f, 0},         {-0.5f, -1},      {-0.49f, 0}, {40000.0f, 32767},
                        {-40000.0f, -32768}, {32767.4f, 32767}, {-32768.4f, -32768}, {NAN, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_pcm16(c.in), c.out);
  }
}

TEST(G729aFormat, PackUnpackRoundTripsAndKnowsTheBitOrder) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    parameters p{};
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<i32>(random() & ((1u << parameter_bits[k]) - 1));
    u8 frame[kBytes];
    pack(p, frame);
    EXPECT_EQ(unpack(frame), p);
  }
  // One parameter at a time set to all ones lands on the documented bits.
  struct Case {
    std::size_t parameter;
    u8 bytes[kBytes];
  };
  const Case cases[] = {
      {0, {0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0}},    {1, {0, 0xff, 0xc0, 0, 0, 0, 0, 0, 0, 0}},
      {2, {0, 0, 0x3f, 0xc0, 0, 0, 0, 0, 0, 0}}, {3, {0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0}},
      {4, {0, 0, 0, 0x1f, 0xff, 0, 0, 0, 0, 0}}, {5, {0, 0, 0, 0, 0, 0xf0, 0, 0, 0, 0}},
      {6, {0, 0, 0, 0, 0, 0x0f, 0xe0, 0, 0, 0}}, {7, {0, 0, 0, 0, 0, 0, 0x1f, 0, 0, 0}},
      {8, {0, 0, 0, 0, 0, 0, 0, 0xff, 0xf8, 0}}, {9, {0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x80}},
      {10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    parameters p{};
    p[c.parameter] = -1;  // masked to the width
    u8 frame[kBytes];
    pack(p, frame);
    EXPECT_EQ(0, std::memcmp(frame, c.bytes, kBytes));
  }
  const u8 zero[kBytes] = {};
  EXPECT_EQ(unpack(zero), parameters{});
  // P0 = 0 with P1 = 0 is a parity error: 1 + 0 + 0 is odd.
  EXPECT_EQ(delay_parity(0), 1);
  EXPECT_EQ(delay_parity(0b100), 0);
  EXPECT_EQ(delay_parity(0b11), 1);  // bits 0 and 1 do not count
  EXPECT_EQ(delay_parity(0xfc), 1);
}

// A wrong parity bit makes subframe 1 reuse the last integer delay (which
// then grows by one) and subframe 2 decode relative to it.
TEST(G729aDecoder, ParityErrorReusesTheLastDelay) {
  const samples_t in = speech();
  const bytes_t bits = encode_ours(in);
  state s;
  init_decoder(s);
  i16 out[kFrame];
  for (std::size_t k = 0; k < 30; ++k) decode(std::span<const u8, kBytes>(bits.data() + k * kBytes, kBytes), out, s);
  const i32 last = s.decoder.last_delay;
  u8 frame[kBytes];
  std::memcpy(frame, bits.data() + 30 * kBytes, kBytes);
  parameters p = unpack(frame);
  p[3] ^= 1;
  p[7] = 3 * 4 + 2;  // subframe 2: integer offset 4 from the range start, fraction 0
  pack(p, frame);
  decode(frame, out, s);
  const i32 start = std::min(std::max(last - 5, 20), 134);
  EXPECT_EQ(s.decoder.last_delay, start + 4);
  // The same frame with its parity right decodes subframe 1 from P1.
  state good;
  init_decoder(good);
  for (std::size_t k = 0; k < 30; ++k) {
    decode(std::span<const u8, kBytes>(bits.data() + k * kBytes, kBytes), out, good);
  }
  p[3] ^= 1;
  pack(p, frame);
  decode(frame, out, good);
  const i32 t1 = p[2] < 197 ? (p[2] + 2) / 3 + 19 : p[2] - 112;
  EXPECT_EQ(good.decoder.last_delay, std::min(std::max(t1 - 5, 20), 134) + 4);
}

TEST(G729aDecoder, ErasedRunsDecayWithGrowingDelay) {
  const samples_t in = speech();
  const bytes_t bits = encode_ours(in);
  state s;
  init_decoder(s);
  i16 out[kFrame];
  // Up to a voiced stretch, then 20 erased frames.
  for (std::size_t k = 0; k < 60; ++k) decode(std::span<const u8, kBytes>(bits.data() + k * kBytes, kBytes), out, s);
  samples_t concealed;
  i32 delay = s.decoder.last_delay;
  for (int k = 0; k < 20; ++k) {
    conceal(out, s);
    concealed.insert(concealed.end(), out, out + kFrame);
    delay = std::min(delay + 2, 143);
    EXPECT_EQ(s.decoder.last_delay, delay);
    EXPECT_LE(s.decoder.gain_pitch, 0.9f);
  }
  // Not silent at once, quieter at the end.
  EXPECT_GT(energy(concealed, 0, kFrame), 1000.0);
  EXPECT_LT(energy(concealed, 19 * kFrame, 20 * kFrame), energy(concealed, 0, kFrame) / 10);
}

TEST(G729aDecoder, PayloadDecodesWholeFramesOnly) {
  const bytes_t bits = encode_ours(speech());
  const samples_t whole = decode_ours(bytes_t(bits.begin(), bits.begin() + 3 * kBytes));
  struct Case {
    i32 payload_bytes, output_samples, expected;
  };
  const Case cases[] = {{25, 240, 160}, {30, 240, 240}, {30, 200, 160}, {9, 80, 0}, {0, 80, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.payload_bytes << " bytes into " << c.output_samples);
    // The payload sits at the end of its buffer so that ASan sees any read
    // past it.
    std::vector<u8> payload(bits.begin(), bits.begin() + c.payload_bytes);
    samples_t out(static_cast<std::size_t>(c.output_samples), 0x5555);
    state s;
    init_decoder(s);
    EXPECT_EQ(decode_payload(array_const_ref<u8>(payload.data(), c.payload_bytes),
                             array_ref<i16>(out.data(), c.output_samples), s),
              c.expected);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.expected, whole.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + c.expected, out.end(), [](i16 v) { return v == 0x5555; }));
  }
}

// Frames no encoder makes (largest pitch gain, shortest delay, every
// subframe) must not drive the float state to infinity: the stream keeps
// decoding once good frames return.
TEST(G729aDecoder, HostileFramesLeaveTheStreamUsable) {
  const samples_t in = speech();
  const bytes_t bits = encode_ours(in);
  parameters p{};
  p[0] = 0;
  p[1] = 0;
  p[2] = 0;  // delay 19 1/3, the shortest
  p[3] = delay_parity(p[2]);
  p[4] = 0x1fff;
  p[5] = 0xf;
  // The gain index whose pitch gain is the largest (about 1.36).
  float largest = 0;
  for (int index = 0; index < 128; ++index) {
    const int first = detail::gain_stage1_entry[index >> 4], second = detail::gain_stage2_entry[index & 15];
    const float gain = detail::gain_stage1[first][0] + detail::gain_stage2[second][0];
    if (gain > largest) {
      largest = gain;
      p[6] = index;
    }
  }
  p[7] = 0;
  p[8] = 0x1fff;
  p[9] = 0xf;
  p[10] = p[6];
  u8 hostile[kBytes];
  pack(p, hostile);
  state s;
  init_decoder(s);
  i16 out[kFrame];
  for (int k = 0; k < 3000; ++k) decode(hostile, out, s);
  const std::size_t frames = bits.size() / kBytes;
  samples_t after(frames * kFrame);
  for (std::size_t k = 0; k < frames; ++k) {
    decode(std::span<const u8, kBytes>(bits.data() + k * kBytes, kBytes),
           std::span<i16, kFrame>(after.data() + k * kFrame, kFrame), s);
  }
  const samples_t fresh = decode_ours(bits);
  // Past the first half second both decoders give the same speech.
  const samples_t tail_fresh(fresh.begin() + 4000, fresh.end());
  const samples_t tail_after(after.begin() + 4000, after.end());
  EXPECT_GT(segmental_snr(tail_fresh, tail_after, 0), 20.0);
}


#if ORV_HAVE_BCG729

bytes_t encode_peer(const samples_t& in) {
  bcg729EncoderChannelContextStruct* e = initBcg729EncoderChannel(0);
  bytes_t out(in.size() / kFrame * kBytes);
  for (std::size_t k = 0; k < in.size() / kFrame; ++k) {
    u8 length = 0;
    bcg729Encoder(e, in.data() + k * kFrame, out.data() + k * kBytes, &length);
    EXPECT_EQ(length, kBytes);
  }
  closeBcg729EncoderChannel(e);
  return out;
}

samples_t decode_peer(const bytes_t& in, const std::vector<bool>& erased = {}) {
  bcg729DecoderChannelContextStruct* d = initBcg729DecoderChannel();
  samples_t out(in.size() / kBytes * kFrame);
  for (std::size_t k = 0; k < in.size() / kBytes; ++k) {
    const bool lost = k < erased.size() && erased[k];
    bcg729Decoder(d, in.data() + k * kBytes, kBytes, lost ? 1 : 0, 0, 0, out.data() + k * kFrame);
  }
  closeBcg729DecoderChannel(d);
  return out;
}

struct Signal {
  const char* name;
  samples_t samples;
};

std::vector<Signal> signals() {
  return {{"speech", speech()}, {"tone 440 Hz", tone(440, 6000, 100)}, {"tone 1800 Hz", tone(1800, 3000, 100)}};
}

// Cross-coding with the fixed-point peer in both directions stays within
// about 1 dB of the peer coding its own output; on one bitstream the two
// decoders give nearly the same samples.
TEST(G729aPeer, CrossCodesWithBcg729) {
  for (const Signal& signal : signals()) {
    SCOPED_TRACE(signal.name);
    const samples_t& in = signal.samples;
    const bytes_t peer_bits = encode_peer(in);
    const bytes_t our_bits = encode_ours(in);
    const double peer_peer = segmental_snr(in, decode_peer(peer_bits), kCodecDelay);
    const double ours_peer = segmental_snr(in, decode_peer(our_bits), kCodecDelay);
    const double peer_ours = segmental_snr(in, decode_ours(peer_bits), kCodecDelay);
    const double ours_ours = segmental_snr(in, decode_ours(our_bits), kCodecDelay);
    const double decoders = segmental_snr(decode_peer(peer_bits), decode_ours(peer_bits), 0);
    std::printf("%s: peer>peer %.2f ours>peer %.2f peer>ours %.2f ours>ours %.2f decoders %.2f dB\n", signal.name,
                peer_peer, ours_peer, peer_ours, ours_ours, decoders);
    EXPECT_GT(ours_peer, peer_peer - 1.0);
    EXPECT_GT(peer_ours, peer_peer - 1.0);
    EXPECT_GT(ours_ours, peer_peer - 1.0);
    EXPECT_GT(decoders, 20.0);
  }
}

TEST(G729aPeer, SilenceStaysSilent) {
  const samples_t in(100 * kFrame, 0);
  for (const bytes_t& bits : {encode_peer(in), encode_ours(in)}) {
    const samples_t out = decode_ours(bits);
    EXPECT_LT(energy(out, 0, out.size()), 4.0);
    EXPECT_LT(energy(decode_peer(bits), 0, out.size()), 4.0);
  }
}

// With every fifth frame lost, our concealment stays as close to the input
// as the peer's.
TEST(G729aPeer, ConcealsLikeBcg729) {
  const samples_t in = speech();
  const bytes_t bits = encode_peer(in);
  std::vector<bool> erased(bits.size() / kBytes);
  for (std::size_t k = 4; k < erased.size(); k += 5) erased[k] = true;
  const double peer = segmental_snr(in, decode_peer(bits, erased), kCodecDelay);
  const double ours = segmental_snr(in, decode_ours(bits, erased), kCodecDelay);
  std::printf("erasures: peer %.2f ours %.2f dB\n", peer, ours);
  EXPECT_GT(ours, peer - 1.0);
}

#else

TEST(G729aPeer, CrossCodesWithBcg729) { ORV_REQUIRE(false, "libbcg729-dev"); }

#endif

}  // namespace
}  // namespace orv::g729a
