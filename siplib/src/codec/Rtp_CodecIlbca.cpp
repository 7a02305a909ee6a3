#include "Rtp_CodecIlbca.h"

#include "orv_check.h"
#include "orv_convert.h"
#include "orv_mime_parameters.h"
#include "orv_small_string_map.h"

namespace Rtp::Codec::ILBCA {

namespace {

constexpr u32 kMode20 = 20;
constexpr u32 kMode30 = 30;

struct FrameSize {
  u32 samples;
  u32 bytes;
};

// RFC 3951 section 1: 160 samples in 38 bytes, 240 samples in 50 bytes.
// Mode 30 is chosen only by name: any other value codes 20 ms frames.
FrameSize frameSizeOf(u32 modeMs) { return modeMs == kMode30 ? FrameSize{240, 50} : FrameSize{160, 38}; }
u32 libraryModeOf(u32 modeMs) { return modeMs == kMode30 ? kMode30 : kMode20; }

// The encoding name of "name/rate[/channels]".
orv::string_const_ref encodingName(orv::string_const_ref rtpmap) {
  i32 slash = 0;
  while (slash < rtpmap.size() && rtpmap[slash] != '/') ++slash;
  return rtpmap.sub(0, slash);
}

// The clock rate after the "/" of "name/rate"; 0 when there is none.
u32 clockRateOf(orv::string_const_ref rtpmap) {
  const i32 start = encodingName(rtpmap).size() + 1;
  return orv::parse_digits(rtpmap, start, rtpmap.size() - start).value;
}

// RFC 3952 section 5: "mode=20" or "mode=30" in the format's fmtp; 0 when
// the format is not iLBC or the parameter is absent or has another value.
u32 fmtpMode(const orv::sdp::media_description& peer, orv::string_const_ref format) {
  const orv::string* rtpmap = peer.attributes.rtpmap.find(format);
  if (rtpmap == nullptr || !orv::string::equals_nocase(encodingName(*rtpmap), "iLBC")) return 0;
  const orv::string* fmtp = peer.attributes.fmtp.find(format);
  if (fmtp == nullptr) return 0;
  orv::small_string_map parameters;
  orv::mime::parse_parameters(parameters, *fmtp);
  const i32 index = parameters.find_index_nocase("mode");
  i32 mode = 0;
  if (index == parameters.size() || !parameters.pair(index).get_int(mode)) return 0;
  return mode == 20 || mode == 30 ? static_cast<u32>(mode) : 0;
}

// The mode nearest the ptime (25 and above, or no readable ptime, give 30).
u32 ptimeMode(const orv::sdp::media_description& peer) {
  const orv::string& ptime = peer.attributes.ptime;
  const orv::digits_result read = orv::parse_digits(ptime, 0, ptime.size());
  if (read.end == 0) return kMode30;
  return read.value < 25 ? kMode20 : kMode30;
}

}  // namespace

u32 peerMode(const orv::sdp::media_description& peer, orv::string_const_ref format) {
  const u32 mode = fmtpMode(peer, format);
  return mode != 0 ? mode : ptimeMode(peer);
}

Info::Info(std::shared_ptr<const ILibrary> library) : m_library(std::move(library)) {
  ORV_THROW_IF(m_library == nullptr);
  description.displayName = orv::wstring(u"iLBC");
  description.shortDisplayName = orv::wstring(u"iLBC");
  description.rtpmapEncoding = orv::string("ILBC/8000");
  description.defaultPayloadType = orv::string("102");
  description.rate = 20100;
  description.clockRate = clockRateOf(description.rtpmapEncoding);
  description.sampleRate = 8000;
}

void Info::formatFmtp(const Bridge::CodecParameters& parameters, Bridge::IFmtpWriter& writer) const {
  writer.addFmtp(parameters.frameLengthMs < kMode30 ? "mode=20" : "mode=30");
}

u32 Info::parseFmtp(Bridge::CodecParameters& parameters, const orv::sdp::media_description& peer,
                    orv::string_const_ref format) const {
  const bool both20 = parameters.frameLengthMs == kMode20 && peerMode(peer, format) == kMode20;
  parameters.frameLengthMs = both20 ? kMode20 : kMode30;
  return parameters.frameLengthMs;
}

std::unique_ptr<Bridge::IAudioEncoder> Info::createEncoder(const Bridge::CodecParameters& parameters) const {
  return std::make_unique<Encoder>(m_library, parameters.frameLengthMs);
}

std::unique_ptr<Bridge::IAudioDecoder> Info::createDecoder(const Bridge::CodecParameters& parameters) const {
  return std::make_unique<Decoder>(*m_library, parameters.frameLengthMs);
}

Encoder::Encoder(std::shared_ptr<const ILibrary> library, u32 modeMs)
    : m_library(std::move(library)),
      m_samplesPerFrame(frameSizeOf(modeMs).samples),
      m_bytesPerFrame(frameSizeOf(modeMs).bytes),
      m_encoder(m_library->initEncoder(libraryModeOf(modeMs))) {}

std::unique_ptr<Bridge::IAudioEncoder> Encoder::clone() const {
  return std::make_unique<Encoder>(m_library, m_samplesPerFrame == 240 ? kMode30 : kMode20);
}

i32 Encoder::encode(orv::array_ref<u8> out, orv::array_const_ref<i16> samples) {
  const i32 frameBytes = static_cast<i32>(m_bytesPerFrame);
  if (samples.size() != static_cast<i32>(m_samplesPerFrame) || out.size() < frameBytes) return 0;
  m_encoder->encode(orv::array_ref<u8>(out.data(), frameBytes), samples);
  return frameBytes;
}

Decoder::Decoder(const ILibrary& library, u32 modeMs)
    : m_decoder(library.initDecoder(libraryModeOf(modeMs), Enhancer::On)),
      m_samplesPerFrame(frameSizeOf(modeMs).samples),
      m_bytesPerFrame(frameSizeOf(modeMs).bytes) {}

i32 Decoder::decodedSampleCount(i32 payloadLength) const {
  return payloadLength / static_cast<i32>(m_bytesPerFrame) * static_cast<i32>(m_samplesPerFrame);
}

bool Decoder::conceal(orv::array_ref<i16> out, i32 sampleCount) {
  const i32 frameSamples = static_cast<i32>(m_samplesPerFrame);
  const i32 frames = sampleCount / frameSamples;
  if (frames * frameSamples > out.size()) return false;
  for (i32 i = 0; i < frames; ++i) {
    m_decoder->decode(orv::array_ref<i16>(out.data() + i * frameSamples, frameSamples), {}, DecodeMode::PacketLoss);
  }
  return true;
}

i32 Decoder::decode(orv::array_ref<i16> out, orv::array_const_ref<u8> payload) {
  const i32 frameSamples = static_cast<i32>(m_samplesPerFrame);
  const i32 frameBytes = static_cast<i32>(m_bytesPerFrame);
  const i32 frames = payload.size() / frameBytes;
  if (frames * frameSamples > out.size()) return 0;
  for (i32 i = 0; i < frames; ++i) {
    m_decoder->decode(orv::array_ref<i16>(out.data() + i * frameSamples, frameSamples),
                      payload.sub(i * frameBytes, frameBytes), DecodeMode::Normal);
  }
  return frames * frameSamples;
}

}  // namespace Rtp::Codec::ILBCA
