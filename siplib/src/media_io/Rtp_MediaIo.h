// Rtp_MediaIo.h: what a media session uses of the shared audio and video
// I/O of its RTP context: an I/O factory per medium that makes one I/O
// session for a negotiated stream, and the I/O session itself, which takes
// the stream's received RTP packets, encodes outgoing media into the
// stream's payload sink and mixes with the I/O sessions of a local
// conference group. The media engine implements these; until it exists the
// context has no I/O factories and streams run without an I/O session.
// Owns: an I/O session owns its coders; the payload sink and the codec
//   options it was made from are borrowed for the call that makes it.
// Thread: createSession() and every I/O session operation except
//   packetSinkWrite() run on the logic thread, under the stream's receive
//   lock; packetSinkWrite() runs on the network's receive thread under the
//   same lock.
// Errors: createSession() answers null when it cannot make a session; the
//   stream then stays without one until its next update.
#pragma once

#include <memory>

#include "Rtp_MediaSinks.h"
#include "orv_array_map.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Rtp {
struct HoldPair;
namespace Settings {
struct CodecOptions;
struct JitterBufferSettings;
}  // namespace Settings
}  // namespace Rtp

namespace Rtp::Private {

class MediaIoSession : public IPacketSink {
 public:
  // Our hold state and the peer's, and their SDP direction.
  virtual void setDirection(const HoldPair& hold, u32 theirDirection) = 0;
  // The early session (forked early media) is over: the I/O session
  // recomputes what it plays.
  virtual void earlySessionEnded() = 0;
  // The value of its shared encoder that the stream publishes to the
  // encoders of the media I/O (the per-medium encoder reference).
  virtual u64 encoderReference() const = 0;
  // Joins the mixing group of `other` (leaving its own group first) and
  // sets that group's active flag.
  virtual void joinGroupOf(MediaIoSession& other, bool active) = 0;
  // Switches its group's mixing on or off.
  virtual void setGroupActive(bool active) = 0;
  // Leaves its group (nothing without one); also before it is destroyed.
  virtual void leaveGroup() = 0;

  // Audio only: periods in seconds of the incoming and outgoing energy
  // reports.
  virtual void setEnergyUpdatePeriods(double incomingSeconds, double outgoingSeconds) {
    (void)incomingSeconds;
    (void)outgoingSeconds;
  }
  // Video only: whether incoming and outgoing video are wanted.
  virtual void setDesiredVideo(bool incoming, bool outgoing) {
    (void)incoming;
    (void)outgoing;
  }
};

// What a stream hands to its medium's I/O factory.
struct MediaIoRequest {
  const Settings::JitterBufferSettings* jitterBuffer = nullptr;
  const Settings::CodecOptions* codecOptions = nullptr;
  orv::string_const_ref chosenCodec;  // rtpmap text
  IPayloadSink* payloadSink = nullptr;
  const orv::array_map<u32, orv::string>* accepted = nullptr;  // payload number to rtpmap text
};

class MediaIo {
 public:
  virtual ~MediaIo() = default;
  // Null when the session cannot be made.
  virtual std::unique_ptr<MediaIoSession> createSession(const MediaIoRequest& request) = 0;
};

}  // namespace Rtp::Private
