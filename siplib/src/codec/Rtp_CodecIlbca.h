// Rtp_CodecIlbca.h: the iLBC codec (RFC 3951, RTP payload format RFC 3952)
// behind the media engine's codec interfaces (Rtp_BridgeCodec.h). `Info`
// describes the codec for SDP negotiation, chooses the mode (20 or 30 ms
// frames) from the peer's fmtp and ptime and creates the coders; `Encoder`
// and `Decoder` map whole frames onto an iLBC library (Rtp_CodecIlbcaLibrary.h).
//
// | mode | samples per frame (8 kHz) | bytes per frame |
// |  20  |            160            |       38        |
// |  30  |            240            |       50        |
//
// The codec parameters carry the mode in `frameLengthMs`; nothing else of
// them is read or written. A payload holds whole frames of one mode (RFC
// 3952 section 3.2); bytes after the last whole frame are ignored.
//
// The codec is offered only where an iLBC library is present: the platform
// registers an `Info` with it.
// Owns: each coder owns its library state and shares the library object.
// Thread: `Info` is thread-compatible (its operations are const); a coder is
//   called from one thread at a time.
// Errors: `Info` refuses a null library (orv::general_exception). A coder
//   handed a view of the wrong size returns 0 bytes or samples (conceal:
//   false) and leaves its library state untouched.
#pragma once

#include <memory>

#include "Rtp_BridgeCodec.h"
#include "Rtp_CodecIlbcaLibrary.h"

namespace Rtp::Codec::ILBCA {

using orv::i32;

// The peer's mode: a fmtp "mode" of 20 or 30 when the peer's format is
// iLBC, else 20 when its ptime is nearer 20 than 30, else 30 (RFC 3952
// section 5: 30 is the default). `format` is the payload type in `peer`.
u32 peerMode(const orv::sdp::media_description& peer, orv::string_const_ref format);

class Info final : public Bridge::IAudioCodecInfo {
 public:
  explicit Info(std::shared_ptr<const ILibrary> library);

  // "mode=20" when the parameters' mode is below 30, else "mode=30".
  void formatFmtp(const Bridge::CodecParameters& parameters, Bridge::IFmtpWriter& writer) const override;
  // Mode 20 only when ours (`parameters`) and the peer's are both 20, else
  // 30 (RFC 3952 section 5); stored in `parameters` and returned.
  u32 parseFmtp(Bridge::CodecParameters& parameters, const orv::sdp::media_description& peer,
                orv::string_const_ref format) const override;
  u32 sampleRate() const override { return 8000; }
  // Mode 30 codes 240-sample frames, any other mode 160-sample frames.
  std::unique_ptr<Bridge::IAudioEncoder> createEncoder(const Bridge::CodecParameters& parameters) const override;
  std::unique_ptr<Bridge::IAudioDecoder> createDecoder(const Bridge::CodecParameters& parameters) const override;

 private:
  std::shared_ptr<const ILibrary> m_library;
};

class Encoder final : public Bridge::IAudioEncoder {
 public:
  Encoder(std::shared_ptr<const ILibrary> library, u32 modeMs);

  // A new encoder of the same mode with a freshly initialised library
  // encoder; this one's coder state is not copied.
  std::unique_ptr<Bridge::IAudioEncoder> clone() const override;
  // Encodes exactly one frame of samples into `out`; returns the bytes per
  // frame, or 0 (nothing encoded) when `samples` is not one frame or `out`
  // is shorter than one frame.
  i32 encode(orv::array_ref<u8> out, orv::array_const_ref<i16> samples) override;

 private:
  std::shared_ptr<const ILibrary> m_library;
  u32 m_samplesPerFrame;
  u32 m_bytesPerFrame;
  std::unique_ptr<ILibraryEncoder> m_encoder;
};

class Decoder final : public Bridge::IAudioDecoder {
 public:
  // The library decoder runs with the enhancer on.
  Decoder(const ILibrary& library, u32 modeMs);

  // (payload length / bytes per frame) x samples per frame.
  i32 decodedSampleCount(i32 payloadLength) const override;
  // Conceals each whole frame in `sampleCount` in packet-loss mode; true,
  // or false (nothing written) when `out` cannot hold those frames.
  bool conceal(orv::array_ref<i16> out, i32 sampleCount) override;
  // Decodes each whole frame of the payload; returns the samples written,
  // or 0 (nothing decoded) when `out` cannot hold them all.
  i32 decode(orv::array_ref<i16> out, orv::array_const_ref<u8> payload) override;

 private:
  std::unique_ptr<ILibraryDecoder> m_decoder;
  u32 m_samplesPerFrame;
  u32 m_bytesPerFrame;
};

}  // namespace Rtp::Codec::ILBCA
