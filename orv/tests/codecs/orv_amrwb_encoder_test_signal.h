// orv_amrwb_encoder_test_signal.h: the checked-in espeak-ng clip
// (testdata/amrwb/speech.pcm: 0.8 s of speech, then 0.6 s of faint noise)
// taken through the encoder's pre-processing: down-sampled to 12.8 kHz,
// 50 Hz high-pass, pre-emphasis 0.68, and the 384-sample LP analysis
// window of each frame (128 past samples and the frame's 256).
#pragma once

#include <string>
#include <vector>

#include "orv_amrwb_encoder_lpc.h"
#include "orv_test_support.h"

namespace orv::amrwb_enc_test {

struct prepared_frame {
  std::vector<float> speech;  // the frame's 256 pre-emphasised samples
  std::vector<float> window;  // 384 samples for the LP analysis
};

inline std::vector<i16> clip_samples() {
  const std::string data = testing_support::read_test_data("amrwb/speech.pcm");
  std::vector<i16> samples(data.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<i16>(static_cast<u8>(data[2 * i]) | (static_cast<u8>(data[2 * i + 1]) << 8));
  }
  return samples;
}

inline std::vector<prepared_frame> prepared_clip() {
  const std::vector<i16> samples = clip_samples();
  float decimator[amrwb_enc::kDecimatorMemory] = {};
  float high_pass[4] = {};
  float emphasis = 0.0f;
  std::vector<float> history(128, 0.0f);
  std::vector<prepared_frame> frames;
  for (std::size_t at = 0; at + 320 <= samples.size(); at += 320) {
    float in[320];
    for (int i = 0; i < 320; ++i) in[i] = samples[at + static_cast<std::size_t>(i)];
    prepared_frame frame;
    frame.speech.resize(256);
    amrwb_enc::decimate_12k8(in, 320, frame.speech.data(), decimator);
    amrwb_enc::high_pass_50(frame.speech.data(), 256, high_pass);
    amrwb_enc::preemphasis(frame.speech.data(), 0.68f, 256, emphasis);
    frame.window = history;
    frame.window.insert(frame.window.end(), frame.speech.begin(), frame.speech.end());
    history.assign(frame.window.end() - 128, frame.window.end());
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The frame's LP filter A(z) (17 values).
inline std::vector<float> analyse(const prepared_frame& frame) {
  float r[17];
  std::vector<float> a(17);
  amrwb_enc::autocorrelation(frame.window.data(), r);
  amrwb_enc::lag_window(r);
  amrwb_enc::levinson(r, a.data());
  return a;
}

}  // namespace orv::amrwb_enc_test
