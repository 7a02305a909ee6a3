// Rtp_RtcpStatistics.h: what a media stream learns from the packets it
// receives, for its RTCP reports: per source the RFC 3550 receive statistics
// (sequence validation with probation, loss, interarrival jitter, the last
// sender report) from which report blocks are made, and for the incoming
// audio the play-out fates of its packets from which the RFC 3611 VoIP
// metrics (loss and discard rates, burst and gap densities and durations)
// are computed. Includes the packet formats (Rtp_Rtcp.h): this is the one
// header the RTP network, SRTP and the decoder front end share.
//
// Owns: its values; LossStatisticsSlot owns the block it holds.
// Thread: SourceStatistics and LossStatistics are thread-compatible (the
//   network's locks guard the first; the second is touched only through a
//   LossStatisticsSlot, whose lock guards it); LossStatisticsSlot is
//   thread-safe.
// Errors: none (the caller makes the blocks a slot holds).
#pragma once

#include "Rtp_Rtcp.h"
#include "orv_auto_ptr.h"
#include "orv_critical_section.h"
#include "orv_memory.h"
#include "orv_time.h"

namespace Rtp::Private::Rtcp {

// The NTP time now, from the wall clock (RFC 3550 section 4), and its middle
// 32 bits as LSR and round-trip times use them (units of 1/65536 s).
orv::time::ntp_timestamp ntpNow();
inline u32 middle32(u64 ntpTimestamp) noexcept {
  return static_cast<u32>(ntpTimestamp >> 16);
}

// Receive statistics of one incoming RTP source (RFC 3550 appendix A.1, A.3,
// A.8). The network creates one with the first packet of a new SSRC (init),
// calls update() for every later packet and senderReportReceived() for every
// sender report of that SSRC, and makes its report blocks with
// makeReportBlock().
// Transit: the packet's arrival time on the stream's media clock minus its
// RTP timestamp, in timestamp units, taken modulo 2^32.
struct SourceStatistics {
  static constexpr u32 kNoBadSequence = 65536;
  static constexpr u32 kMaxDropout = 3000;    // a jump further ahead restarts
  static constexpr u32 kMaxMisorder = 100;    // duplicates and reordering behind

  u32 ssrc = 0;
  i32 probation = 0;       // packets still to see before the source is valid
  u16 maxSequence = 0;
  u32 cycles = 0;          // sequence-number wraps
  u32 badSequence = kNoBadSequence;  // expected after a large jump
  double badTransit = 0;   // transit of the packet of that jump
  u32 baseSequence = 0;
  u32 extendedMaximum = 0; // cycles x 65536 + maxSequence
  u32 received = 0;        // duplicates included
  u32 expectedPrior = 0;
  u32 receivedPrior = 0;
  u32 senderReportCount = 0;
  double lastTransit = 0;
  double jitter = 0;       // timestamp units
  u64 lastSrTimestamp = 0; // NTP time of the latest sender report
  i64 lastSrArrival = 0;   // performance counter at its arrival; creation time until then

  // A record for `ssrc` created now (lastSrArrival is the current counter).
  explicit SourceStatistics(u32 sourceSsrc = 0);

  void init(u16 sequence, double transit);
  // True when the packet belongs to a source out of probation (use the
  // jitter and the extended maximum only then).
  [[nodiscard]] bool update(u16 sequence, double transit);
  // A sender report of this source arrived now.
  void senderReportReceived(u64 ntpTimestamp);
  // The report block about this source; moves the interval counters on.
  // DLSR is measured on the foundation's performance counter.
  ReportBlock makeReportBlock();

 private:
  void restartFromBadSequence(u16 sequence);
};

// Packet fates at play-out.
enum Fate : u32 { Lost = 0, Played = 1, TooLate = 2 };

// RFC 3611 section 4.7.2 burst/gap counting with Gmin 16: a loss within 16
// received packets of the previous one starts or extends a burst.
struct BurstGapCounter {
  static constexpr u32 kGmin = 16;
  enum State : u32 { Gap = 0, Burst = 1 };

  u32 state = Gap;
  u32 receivedSinceLoss = kGmin;  // capped at 16 in a gap
  u32 currentPeriod = 0;          // packets of the gap or burst in progress
  u32 gaps = 0;
  u32 gapPackets = 0;
  u32 gapLosses = 0;
  u32 bursts = 0;
  u32 burstPackets = 0;
  u32 burstLosses = 0;

  void update(u32 fate);
};

// Play-out loss statistics of one incoming audio source: a window of 1024
// sequence numbers holding each packet's fate until it has left the window,
// when it is counted (lost, discarded, burst/gap).
struct LossStatistics {
  static constexpr u32 kWindow = 1024;
  static constexpr u32 kSlide = 512;

  u32 ssrc = 0;
  u32 packetDuration = 0;  // ms of audio per packet
  u32 windowBase = 0;      // extended sequence number of window entry 0
  u32 expired = 0;
  u32 lost = 0;
  u32 discarded = 0;
  BurstGapCounter burstGap;
  u8 window[kWindow / 4] = {};  // 2 bits per entry, entry i in byte i / 4
  bool started = false;

  LossStatistics(u32 sourceSsrc, u32 packetDurationMs);
  // Released wiped, like every block of the foundation.
  ORV_FOUNDATION_ALLOCATED(LossStatistics)

  // Every field 0 but receivedSinceLoss (16); started false.
  void init();
  void update(u32 extendedSequence, u32 fate);
  // Fills the measured fields of `out` (SSRC to gap duration, end system
  // delay, levels, Gmin); the caller presets the others.
  void voipMetrics(VoipMetrics& out) const;
  u32 entry(u32 index) const noexcept { return window[index / 4] >> (index % 4 * 2) & 3u; }

 private:
  void setEntry(u32 index, u32 fate) noexcept;
  void restartWindow(u32 extendedSequence);
  void slide();
};

// The audio stream's slot for its current loss statistics: the decoder front
// end installs a block per source and packet duration, the jitter buffer
// reports fates into it, the network reads the metrics for its extended
// report; each under the slot's lock.
class LossStatisticsSlot : orv::noncopyable {
 public:
  // Replaces the held block (the old one is wiped and freed).
  void install(orv::auto_ptr<LossStatistics> block);
  // Passes the fate to the held block; nothing without one.
  void report(u32 extendedSequence, u32 fate);
  // Fills the metrics from the held block; false without one.
  [[nodiscard]] bool voipMetrics(VoipMetrics& out);

 private:
  orv::hidden::critical_section m_lock;  // guards m_block
  orv::auto_ptr<LossStatistics> m_block;
};

}  // namespace Rtp::Private::Rtcp

namespace Rtp::Private {
// The name the RTP network's receive path uses for the per-source record.
using ReceiveStatistics = Rtcp::SourceStatistics;
}  // namespace Rtp::Private
