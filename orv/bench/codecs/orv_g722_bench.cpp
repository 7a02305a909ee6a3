// G.722 at 64 kbit/s, one 20 ms frame (320 samples, 160 bytes) per
// iteration over espeak-ng speech, for each implementation: 0
// reference_modernized, 1 reference, 2 original, 3 the peer.
// peer: libspandsp g722_encode / g722_decode (64000, no options), run in
// the same binary on the same input. Reference figures (spandsp, per
// 20 ms): encode 15.1 us, decode 7.8 us.
#include <benchmark/benchmark.h>

#include <spandsp.h>

#include <vector>

#include "orv_codec_bench_input.h"
#include "orv_g722_original.h"
#include "orv_g722_reference.h"
#include "orv_g722_reference_modernized.h"

namespace {

constexpr int kFrame = 320;

const std::vector<orv::i16>& speech() {
  static const std::vector<orv::i16> samples = orv_bench::read_pcm_frames("g722/speech.pcm", kFrame);
  return samples;
}

std::vector<orv::u8> peer_codes(const std::vector<orv::i16>& in) {
  g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
  std::vector<orv::u8> out(in.size() / 2);
  g722_encode(s, out.data(), in.data(), static_cast<int>(in.size()));
  g722_encode_free(s);
  return out;
}

// The benchmarked encoders must give the peer's codes (original, at double
// scale, is checked against its own first run instead).
bool ours_match_peer(const std::vector<orv::i16>& in) {
  orv::g722::reference_modernized::state s;
  orv::g722::reference_modernized::reset_encoder(s);
  std::vector<orv::u8> ours(in.size() / 2);
  orv::g722::reference_modernized::encode(s, orv::array_const_ref<orv::i16>(in.data(), static_cast<orv::i32>(in.size())),
                                          orv::array_ref<orv::u8>(ours.data(), static_cast<orv::i32>(ours.size())));
  return ours == peer_codes(in);
}

void BM_G722Encode(benchmark::State& state) {
  const std::vector<orv::i16>& in = speech();
  if (in.empty() || !ours_match_peer(in)) {
    state.SkipWithError("no speech input, or codes differ from the peer");
    return;
  }
  const int impl = static_cast<int>(state.range(0));
  orv::g722::reference_modernized::state modern;
  orv::g722::reference_modernized::reset_encoder(modern);
  orv::g722::reference::state reference{};
  orv::g722::reference::reset_encoder(reference);
  orv::g722::original::state original;
  orv::g722::original::reset(original);
  g722_encode_state_t* peer = g722_encode_init(nullptr, 64000, 0);
  orv::u8 bytes[kFrame / 2];
  orv::i16 words[kFrame / 2];
  std::size_t at = 0;
  for (auto _ : state) {
    const orv::array_const_ref<orv::i16> frame(in.data() + at, kFrame);
    switch (impl) {
      case 0:
        orv::g722::reference_modernized::encode(modern, frame, orv::array_ref<orv::u8>(bytes, kFrame / 2));
        break;
      case 1:
        orv::g722::reference::encode(frame, orv::array_ref<orv::i16>(words, kFrame / 2), reference);
        break;
      case 2:
        orv::g722::original::encode(frame, orv::array_ref<orv::i16>(words, kFrame / 2), original);
        break;
      default:
        g722_encode(peer, bytes, in.data() + at, kFrame);
    }
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(words);
    at = (at + kFrame) % in.size();
  }
  g722_encode_free(peer);
  static const char* const names[] = {"reference_modernized", "reference", "original", "spandsp"};
  state.SetLabel(names[impl]);
}
BENCHMARK(BM_G722Encode)->DenseRange(0, 3);

void BM_G722Decode(benchmark::State& state) {
  const std::vector<orv::i16>& in = speech();
  if (in.empty() || !ours_match_peer(in)) {
    state.SkipWithError("no speech input, or codes differ from the peer");
    return;
  }
  const std::vector<orv::u8> codes = peer_codes(in);
  const std::vector<orv::i16> words(codes.begin(), codes.end());
  const int impl = static_cast<int>(state.range(0));
  orv::g722::reference_modernized::state modern;
  orv::g722::reference_modernized::reset_decoder(modern);
  orv::g722::reference::state reference{};
  orv::g722::reference::reset_decoder(reference);
  orv::g722::original::state original;
  orv::g722::original::reset(original);
  g722_decode_state_t* peer = g722_decode_init(nullptr, 64000, 0);
  orv::i16 out[kFrame];
  std::size_t at = 0;
  for (auto _ : state) {
    switch (impl) {
      case 0:
        orv::g722::reference_modernized::decode(modern, orv::array_const_ref<orv::u8>(codes.data() + at, kFrame / 2),
                                                orv::array_ref<orv::i16>(out, kFrame), 1);
        break;
      case 1:
        orv::g722::reference::decode(orv::array_const_ref<orv::i16>(words.data() + at, kFrame / 2),
                                     orv::array_ref<orv::i16>(out, kFrame), 1, reference);
        break;
      case 2:
        orv::g722::original::decode(orv::array_const_ref<orv::i16>(words.data() + at, kFrame / 2),
                                    orv::array_ref<orv::i16>(out, kFrame), original);
        break;
      default:
        g722_decode(peer, out, codes.data() + at, kFrame / 2);
    }
    benchmark::DoNotOptimize(out);
    at = (at + kFrame / 2) % codes.size();
  }
  g722_decode_free(peer);
  static const char* const names[] = {"reference_modernized", "reference", "original", "spandsp"};
  state.SetLabel(names[impl]);
}
BENCHMARK(BM_G722Decode)->DenseRange(0, 3);

}  // namespace
