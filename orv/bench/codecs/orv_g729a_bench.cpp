// G.729 Annex A, one 10 ms frame (80 samples, 10 bytes) per iteration over
// espeak-ng speech: 0 ours, 1 the peer.
// peer: libbcg729 (fixed point) bcg729Encoder / bcg729Decoder, VAD off, run
// in the same binary on the same input. Reference figures (bcg729 1.1.1,
// per 20 ms): encode 43.0 us, decode 9.3 us.
// Each benchmark first checks that our side does its job: our bitstream
// decodes through the peer as well as the peer's own (segmental SNR within
// 1 dB), and our decoder gives the peer decoder's samples within 20 dB.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include "orv_codec_bench_input.h"
#include "orv_g729a.h"

namespace {

constexpr std::size_t kFrame = orv::g729a::frame_samples;
constexpr std::size_t kBytes = orv::g729a::frame_bytes;

const std::vector<orv::i16>& speech() {
  static const std::vector<orv::i16> samples = orv_bench::read_pcm_frames("g729/speech.pcm", kFrame);
  return samples;
}

std::vector<orv::u8> encode_ours(const std::vector<orv::i16>& in) {
  orv::g729a::state s;
  orv::g729a::init_encoder(s);
  std::vector<orv::u8> out(in.size() / kFrame * kBytes);
  for (std::size_t k = 0; k < in.size() / kFrame; ++k) {
    orv::g729a::encode(std::span<const orv::i16, kFrame>(in.data() + k * kFrame, kFrame),
                       std::span<orv::u8, kBytes>(out.data() + k * kBytes, kBytes), s);
  }
  return out;
}

std::vector<orv::u8> encode_peer(const std::vector<orv::i16>& in) {
  bcg729EncoderChannelContextStruct* e = initBcg729EncoderChannel(0);
  std::vector<orv::u8> out(in.size() / kFrame * kBytes);
  for (std::size_t k = 0; k < in.size() / kFrame; ++k) {
    orv::u8 length = 0;
    bcg729Encoder(e, in.data() + k * kFrame, out.data() + k * kBytes, &length);
  }
  closeBcg729EncoderChannel(e);
  return out;
}

std::vector<orv::i16> decode_ours(const std::vector<orv::u8>& in) {
  orv::g729a::state s;
  orv::g729a::init_decoder(s);
  std::vector<orv::i16> out(in.size() / kBytes * kFrame);
  orv::g729a::decode_payload(orv::array_const_ref<orv::u8>(in.data(), static_cast<orv::i32>(in.size())),
                             orv::array_ref<orv::i16>(out.data(), static_cast<orv::i32>(out.size())), s);
  return out;
}

std::vector<orv::i16> decode_peer(const std::vector<orv::u8>& in) {
  bcg729DecoderChannelContextStruct* d = initBcg729DecoderChannel();
  std::vector<orv::i16> out(in.size() / kBytes * kFrame);
  for (std::size_t k = 0; k < in.size() / kBytes; ++k) {
    bcg729Decoder(d, in.data() + k * kBytes, kBytes, 0, 0, 0, out.data() + k * kFrame);
  }
  closeBcg729DecoderChannel(d);
  return out;
}

// Segmental SNR of out against ref delayed by `delay` samples.
double segmental_snr(const std::vector<orv::i16>& ref, const std::vector<orv::i16>& out, std::size_t delay) {
  double total = 0;
  int segments = 0;
  for (std::size_t at = delay; at + kFrame <= out.size(); at += kFrame) {
    double signal = 0, noise = 0;
    for (std::size_t n = 0; n < kFrame; ++n) {
      const double x = ref[at + n - delay];
      signal += x * x;
      noise += (x - out[at + n]) * (x - out[at + n]);
    }
    if (signal < kFrame * 100.0 * 100.0) continue;
    total += std::fmin(40.0, std::fmax(-10.0, noise == 0 ? 40 : 10 * std::log10(signal / noise)));
    ++segments;
  }
  return segments == 0 ? 0 : total / segments;
}

void BM_G729aEncode(benchmark::State& state) {
  const std::vector<orv::i16>& in = speech();
  if (in.empty() || segmental_snr(in, decode_peer(encode_ours(in)), 40) <
                        segmental_snr(in, decode_peer(encode_peer(in)), 40) - 1.0) {
    state.SkipWithError("no speech input, or our bitstream codes worse than the peer's");
    return;
  }
  const bool peer = state.range(0) == 1;
  orv::g729a::state ours;
  orv::g729a::init_encoder(ours);
  bcg729EncoderChannelContextStruct* e = initBcg729EncoderChannel(0);
  orv::u8 bytes[kBytes];
  std::size_t at = 0;
  for (auto _ : state) {
    if (peer) {
      orv::u8 length = 0;
      bcg729Encoder(e, in.data() + at, bytes, &length);
    } else {
      orv::g729a::encode(std::span<const orv::i16, kFrame>(in.data() + at, kFrame), bytes, ours);
    }
    benchmark::DoNotOptimize(bytes);
    at = (at + kFrame) % in.size();
  }
  closeBcg729EncoderChannel(e);
  state.SetLabel(peer ? "bcg729" : "ours");
}
BENCHMARK(BM_G729aEncode)->DenseRange(0, 1);

void BM_G729aDecode(benchmark::State& state) {
  const std::vector<orv::i16>& in = speech();
  const std::vector<orv::u8> bits = encode_peer(in);
  if (in.empty() || segmental_snr(decode_peer(bits), decode_ours(bits), 0) < 20.0) {
    state.SkipWithError("no speech input, or our decoder strays from the peer's");
    return;
  }
  const bool peer = state.range(0) == 1;
  orv::g729a::state ours;
  orv::g729a::init_decoder(ours);
  bcg729DecoderChannelContextStruct* d = initBcg729DecoderChannel();
  orv::i16 out[kFrame];
  std::size_t at = 0;
  for (auto _ : state) {
    if (peer) {
      bcg729Decoder(d, bits.data() + at, kBytes, 0, 0, 0, out);
    } else {
      orv::g729a::decode(std::span<const orv::u8, kBytes>(bits.data() + at, kBytes), out, ours);
    }
    benchmark::DoNotOptimize(out);
    at = (at + kBytes) % bits.size();
  }
  closeBcg729DecoderChannel(d);
  state.SetLabel(peer ? "bcg729" : "ours");
}
BENCHMARK(BM_G729aDecode)->DenseRange(0, 1);

}  // namespace
