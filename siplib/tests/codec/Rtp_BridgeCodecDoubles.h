// Rtp_BridgeCodecDoubles.h: a fake audio codec behind the codec interfaces
// (Rtp_BridgeCodec.h): 16-bit samples as big-endian byte pairs, 20 ms
// frames at 8 kHz, the common defaults of every other slot. Enough for
// tests that move frames through a stream.
#pragma once

#include "Rtp_BridgeCodec.h"

namespace Rtp::Bridge::Doubles {

constexpr i32 kFakeFrameSamples = 160;

class FakeAudioEncoder final : public IAudioEncoder {
 public:
  std::unique_ptr<IAudioEncoder> clone() const override { return std::make_unique<FakeAudioEncoder>(); }
  i32 encode(orv::array_ref<u8> out, orv::array_const_ref<i16> samples) override {
    const i32 count = std::min(samples.size(), out.size() / 2);
    for (i32 i = 0; i < count; ++i) {
      out[2 * i] = static_cast<u8>(static_cast<u32>(samples[i]) >> 8);
      out[2 * i + 1] = static_cast<u8>(samples[i]);
    }
    return 2 * count;
  }
};

class FakeAudioDecoder final : public IAudioDecoder {
 public:
  i32 decodedSampleCount(i32 payloadLength) const override { return payloadLength / 2; }
  bool conceal(orv::array_ref<i16> out, i32 sampleCount) override {
    for (i32 i = 0; i < std::min(sampleCount, out.size()); ++i) out[i] = 0;
    return true;
  }
  i32 decode(orv::array_ref<i16> out, orv::array_const_ref<u8> payload) override {
    const i32 count = std::min(payload.size() / 2, out.size());
    for (i32 i = 0; i < count; ++i) out[i] = static_cast<i16>((payload[2 * i] << 8) | payload[2 * i + 1]);
    return count;
  }
};

class FakeAudioCodecInfo final : public IAudioCodecInfo {
 public:
  FakeAudioCodecInfo() {
    description.rtpmapEncoding = "L16/8000";
    description.defaultPayloadType = "96";
    description.clockRate = 8000;
    description.sampleRate = 8000;
  }
  void formatFmtp(const CodecParameters&, IFmtpWriter&) const override {}
  u32 parseFmtp(CodecParameters& parameters, const orv::sdp::media_description&, orv::string_const_ref) const override {
    parameters.frameLengthMs = 20;
    return 20;
  }
  u32 sampleRate() const override { return 8000; }
  std::unique_ptr<IAudioEncoder> createEncoder(const CodecParameters&) const override {
    return std::make_unique<FakeAudioEncoder>();
  }
  std::unique_ptr<IAudioDecoder> createDecoder(const CodecParameters&) const override {
    return std::make_unique<FakeAudioDecoder>();
  }
};

}  // namespace Rtp::Bridge::Doubles
