// Rtp_SessionSeams.h: what the media session calls of the parts that are
// built beside it and installed into it: the audio and video I/O controls
// of the status reports and the factory of stream networks. The
// session runs its offer/answer machine, its status reports and its network
// choice against these interfaces alone, so each part can be replaced by a
// test double and wired in when it exists.
// Owns: nothing; the session owns what is installed in it.
// Thread: loop-bound (the session's logic thread).
// Errors: none of these reports failure to the session except through the
//   values named below; a network's failure is its state 3 and its errors.
#pragma once

#include <memory>

#include "Rtp_Session.h"
#include "Rtp_SessionNetwork.h"
#include "Rtp_StreamSharedState.h"
#include "orv_net_interface_detector.h"
#include "orv_sdp_model.h"

namespace Rtp::Private {

// What an audio or video I/O session reports of the media it carries.
struct MediaIoStatus {
  orv::string incomingCodec;
  orv::string outgoingCodec;
};

// An audio data source (music on hold, ringback tone); the session keeps the
// one it was given and lends it to its audio I/O session.
class AudioDataSource {
 public:
  virtual ~AudioDataSource() = default;
};

// What the audio and the video I/O session of a stream share.
class MediaIoControl {
 public:
  virtual ~MediaIoControl() = default;
  virtual MediaIoStatus mediaStatus() const = 0;
  virtual void setHoldPair(HoldPair hold) = 0;
  virtual void endEarlySession() = 0;
};

// The running audio I/O session of the audio stream.
class AudioIoControl : public MediaIoControl {
 public:
  virtual void setIncomingEnergyUpdatePeriod(double seconds) = 0;
  virtual void setOutgoingEnergyUpdatePeriod(double seconds) = 0;
  // The source stays the session's; null means none.
  virtual void setMohSource(AudioDataSource* source) = 0;
  virtual void setRbtSource(AudioDataSource* source) = 0;
};

// The running video I/O session of the video stream.
class VideoIoControl : public MediaIoControl {
 public:
  // Scales the outgoing bit rate; false (nothing changed) when the rate
  // changed less than 3 seconds before.
  virtual bool scaleOutgoingBitRate(float factor) = 0;
};

// What a new stream network is built from.
struct NetworkRequest {
  Session* session = nullptr;
  Session::MediaStream* stream = nullptr;
  std::shared_ptr<StreamSharedState> shared;
  // The session's part of what its networks share (outlives them).
  SessionSharedState* sessionShared = nullptr;
  SignallingHintAddresses hints;
  // The feasible interfaces, in the order the network prefers them.
  orv::array<orv::network::interface_info> interfaces;
  Settings::NatTraversalMode mode = Settings::NatTraversalMode::Disabled;
  orv::array<NatServer> servers;
};

class SessionNetworkFactory {
 public:
  virtual ~SessionNetworkFactory() = default;
  // Null when no network can be made now.
  virtual std::unique_ptr<SessionNetwork> create(const NetworkRequest& request) = 0;
};

}  // namespace Rtp::Private
