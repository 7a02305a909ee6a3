// Rtp_CodecIlbcaLibrary.h: the operations of an iLBC frame coder library
// (RFC 3951) that the iLBC codec adapter (Rtp_CodecIlbca.h) drives: encoder
// initialisation for mode 20 or 30, encoding one frame, decoder
// initialisation with or without the enhancer, and decoding one frame from
// its bytes or, after a lost packet, without input.
//
// The system ships no iLBC library (Debian packages none), so the adapter
// is written against this interface; whoever finds a library at run time
// implements it and only then registers the codec.
//
// Frame sizes at 8 kHz: mode 20 is 160 samples in 38 bytes, mode 30 is 240
// samples in 50 bytes (RFC 3951 section 1). The adapter always passes views
// of exactly one frame.
// Owns: each coder owns its library state; the library object owns nothing
//   the coders need beyond what they hold.
// Thread: a library object is thread-safe (its operations are const); one
//   coder is called from one thread at a time.
// Errors: none reported; the library always produces one frame.
#pragma once

#include <memory>

#include "orv_array_ref.h"
#include "orv_types.h"

namespace Rtp::Codec::ILBCA {

using orv::i16;
using orv::u32;
using orv::u8;

// RFC 3951 section 4.6: the enhancer post-filters the decoded speech.
enum class Enhancer { Off = 0, On = 1 };

// How a frame is decoded (the numbering of the reference decoder's mode
// argument): from its bytes, or concealed after a lost packet without input.
enum class DecodeMode { PacketLoss = 0, Normal = 1 };

// One library encoder state, initialised for one mode.
class ILibraryEncoder : orv::noncopyable {
 public:
  virtual ~ILibraryEncoder() = default;
  // Encodes the frame's samples into the frame's bytes.
  virtual void encode(orv::array_ref<u8> frameBytes, orv::array_const_ref<i16> frameSamples) = 0;
};

// One library decoder state, initialised for one mode.
class ILibraryDecoder : orv::noncopyable {
 public:
  virtual ~ILibraryDecoder() = default;
  // Decodes one frame into the frame's samples; `frameBytes` is empty in
  // packet-loss mode.
  virtual void decode(orv::array_ref<i16> frameSamples, orv::array_const_ref<u8> frameBytes, DecodeMode mode) = 0;
};

class ILibrary : orv::noncopyable {
 public:
  virtual ~ILibrary() = default;
  // A freshly initialised encoder for mode 20 or 30 (milliseconds).
  virtual std::unique_ptr<ILibraryEncoder> initEncoder(u32 modeMs) const = 0;
  // A freshly initialised decoder for mode 20 or 30 (milliseconds).
  virtual std::unique_ptr<ILibraryDecoder> initDecoder(u32 modeMs, Enhancer enhancer) const = 0;
};

}  // namespace Rtp::Codec::ILBCA
