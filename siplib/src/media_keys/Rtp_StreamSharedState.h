// Rtp_StreamSharedState.h: the state a media stream shares with its network
// (one StreamSharedState per stream, guarded by its own lock, the stream
// lock) and the state a media session shares with its streams. The media
// sessions own and fill them; the network reads and updates them under the
// stream lock. Lock order: the stream lock, then the network lock.
// Thread: thread-safe through `lock`; every field below it is guarded by it.
// Errors: none.
#pragma once

#include <memory>

#include "Rtp_LockOrder.h"
#include "Rtp_NetworkSrtp.h"
#include "Rtp_RtcpStatistics.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::Private {

// How a stream's SRTP keys were agreed.
enum class SecurityKind : u32 { None = 0, Dtls = 1, Zrtp = 2, Sdes = 3 };

// "None", "Dtls", "Zrtp", "Sdes"; "<Invalid Value>" for anything else.
orv::string_const_ref securityKindText(SecurityKind kind) noexcept;
// None 1, Sdes 2, Dtls 3, Zrtp 4; 0 for anything else. A key exchange
// starts only when the current kind ranks strictly lower, and installs its
// keys when the current kind does not outrank it.
u32 securityKindRank(SecurityKind kind) noexcept;

// A short authentication string as the user sees it.
struct SasSlot {
  bool present = false;
  orv::string text;
  bool verified = false;   // the peer's V flag
  bool disclosure = false; // the peer's D flag
};

// What a ZRTP key exchange reports beside the kind and the descriptions.
struct ZrtpSecurityStatus {
  u8 peerZid[12] = {};
  u32 cacheFlags = 0;
  u32 matchRs1 = 2, matchRs2 = 2, matchAux = 2, matchPbx = 2;  // 2 unknown, 0 matched, 1 not
  bool cacheMismatch = false;
  bool peerFlagE = false;
  bool peerFlagM = false;
  // The peer's Hello did not hash to the zrtp-hash of its SDP: a warning
  // (RFC 6189 section 8.1).
  bool helloHashMismatch = false;
  SasSlot endToEndSas;
  SasSlot mitmSas;
};

struct SecurityStatus {
  u32 state = 0;
  SecurityKind kind = SecurityKind::None;
  orv::string incomingDescription;
  orv::string outgoingDescription;
  ZrtpSecurityStatus zrtp;

  void reset() {
    kind = SecurityKind::None;
    incomingDescription = orv::string();
    outgoingDescription = orv::string();
    zrtp = ZrtpSecurityStatus();
  }
};

// The stream's sampling clock as RTP time: `rtpTime` belongs to the NTP
// instant `ntpTime`; the stream moves the pair as its device clock runs.
struct MediaClock {
  u32 rateKhz = 8;
  u64 ntpTime = 0;
  u32 rtpTime = 0;

  // The RTP time at NTP time `now` (modulo 2^32; earlier instants count back).
  u32 rtpTimeAt(u64 now) const noexcept;
};

// Interarrival jitter as the receiver reports it: every sample updates all three.
struct JitterStatistics {
  u64 count = 0;
  double maximum = 0;
  double mean = 0;
  void add(double jitter) noexcept;
};

// Extended sequence numbers of accepted packets; `firstMinusOne` is set by
// the first sample, so `last - firstMinusOne` counts the expected packets.
struct SequenceStatistics {
  u64 count = 0;
  u32 last = 0;
  u32 firstMinusOne = 0;
  void add(u32 extendedSequence) noexcept;
};

// The last kSamples round-trip times (units of 1/65536 s); a further sample
// pushes out the oldest.
struct RoundTripStatistics {
  static constexpr u32 kSamples = 12;
  u32 samples[kSamples] = {};
  u32 count = 0;  // samples held, at most kSamples
  u32 next = 0;   // where the next sample goes
  void add(u32 roundTrip) noexcept;
  u32 latest() const noexcept { return count == 0 ? 0 : samples[(next + kSamples - 1) % kSamples]; }
};

struct StreamSharedState {
  RankedMutex lock{LockRank::Stream};  // the stream lock: guards every field below

  orv::string name;  // the start of the stream's log names
  u32 ourSsrc = 0;
  u32 remoteSsrc = 0;
  u32 payloadType = 0;
  i32 telephoneEventPayloadType = -1;  // negative when none
  bool peerRequestedKeyFrame = false;
  bool localKeyFrameRequest = false;
  bool haveSenderReport = false;
  u32 lastSenderReportRtpTimestamp = 0;
  u64 lastSenderReportNtpTimestamp = 0;
  std::unique_ptr<Rtcp::SourceStatistics> receiveStatistics;  // the current remote source's
  u64 datagramsSent = 0;
  u64 bytesSent = 0;
  u64 rtpPacketsSent = 0;
  u64 payloadOctetsSent = 0;
  u64 packetsReceived = 0;
  u64 bytesReceived = 0;
  u64 reportsReceived = 0;
  u32 lossPercentage = 0;
  JitterStatistics jitter;
  SequenceStatistics sequence;
  RoundTripStatistics roundTrip;
  // The audio stream's play-out loss statistics for the VoIP metrics block;
  // none on other streams and after the network forgot the source.
  std::unique_ptr<Rtcp::LossStatisticsSlot> voipMetrics;
  MediaClock mediaClock;
  // Replaced whole by whichever key exchange installs keys.
  std::unique_ptr<NetworkSrtp> srtp;
  SecurityStatus security;
};

}  // namespace Rtp::Private
