// Rtp_BridgeCodec.h: the codec interfaces of the media engine: a codec's
// description for SDP negotiation (ICommonCodecInfo, IAudioCodecInfo) and
// the frame coders it creates (IAudioEncoder, IAudioDecoder). Codec
// adapters implement them; the media sessions call them. The virtual
// operations keep this slot order, and the defaults below are the common
// behaviour adapters rely on.
// Thread: one caller at a time per object (its owner's thread).
// Errors: coders report sizes and booleans; a frame they cannot use yields
//   0 samples or false.
#pragma once

#include <memory>

#include "orv_array_ref.h"
#include "orv_sdp_model.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::Bridge {

using orv::i16;
using orv::i32;
using orv::u32;
using orv::u8;

// Negotiated codec parameters; the second field is the frame length in
// milliseconds (the iLBC mode).
struct CodecParameters {
  u32 flags = 0;
  u32 frameLengthMs = 0;
};

// Adds a text as the fmtp parameters of a payload type in our SDP.
class IFmtpWriter {
 public:
  virtual ~IFmtpWriter() = default;
  virtual void addFmtp(orv::string_const_ref fmtp) = 0;
};

class IAudioEncoder;
class IAudioDecoder;

// The description fields every codec has, in this order.
struct CodecDescription {
  orv::wstring displayName;
  orv::wstring shortDisplayName;
  orv::string rtpmapEncoding;       // "ILBC/8000"
  orv::string defaultPayloadType;   // "102"
  u32 rate = 0;
  u32 clockRate = 0;
  u32 sampleRate = 0;
};

class ICommonCodecInfo : orv::noncopyable {
 public:
  virtual ~ICommonCodecInfo() = default;                                                               // slot 0
  virtual void formatFmtp(const CodecParameters& parameters, IFmtpWriter& writer) const = 0;          // slot 1
  // Reads the peer's format parameters into `parameters` (which hold ours
  // on entry); returns the negotiated frame length. `format` is this
  // codec's payload type in `peer` (the key of its rtpmap and fmtp).
  virtual u32 parseFmtp(CodecParameters& parameters, const orv::sdp::media_description& peer,
                        orv::string_const_ref format) const = 0;                                       // slot 2
  virtual bool checkFmtp(const orv::sdp::media_description&, orv::string_const_ref) const { return true; }  // slot 3
  virtual u32 supportedPacketTime(u32 requestedMs) const { return requestedMs; }                       // slot 4

  CodecDescription description;
};

class IAudioCodecInfo : public ICommonCodecInfo {
 public:
  // The rtpmap parameter text after the clock rate: audio codecs have none
  // (one channel).
  virtual orv::string rtpmapParameters() const { return orv::string(); }                              // slot 5
  virtual u32 sampleRate() const = 0;                                                                  // slot 6
  virtual std::unique_ptr<IAudioEncoder> createEncoder(const CodecParameters& parameters) const = 0;  // slot 7
  virtual std::unique_ptr<IAudioDecoder> createDecoder(const CodecParameters& parameters) const = 0;  // slot 8
};

class IAudioEncoder : orv::noncopyable {
 public:
  virtual ~IAudioEncoder() = default;                                     // slot 0
  virtual std::unique_ptr<IAudioEncoder> clone() const = 0;               // slot 1
  // Encodes one frame; returns the bytes written.
  virtual i32 encode(orv::array_ref<u8> out, orv::array_const_ref<i16> samples) = 0;  // slot 2
};

class IAudioDecoder : orv::noncopyable {
 public:
  virtual ~IAudioDecoder() = default;                                                      // slot 0
  virtual i32 decodedSampleCount(i32 payloadLength) const = 0;                             // slot 1
  virtual bool conceal(orv::array_ref<i16> out, i32 sampleCount) = 0;                      // slot 2
  virtual i32 decode(orv::array_ref<i16> out, orv::array_const_ref<u8> payload) = 0;       // slot 3
  virtual i32 fecSampleCount(orv::array_const_ref<u8>) const { return 0; }                 // slot 4
  virtual bool decodeFec(orv::array_ref<i16>, orv::array_const_ref<u8>) { return false; }  // slot 5
};

}  // namespace Rtp::Bridge
