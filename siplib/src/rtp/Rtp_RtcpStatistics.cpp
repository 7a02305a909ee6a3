#include "Rtp_RtcpStatistics.h"

#include <cmath>
#include <cstring>

namespace Rtp::Private::Rtcp {

namespace {

u32 ratio255(u64 numerator, u64 denominator) noexcept {
  if (denominator == 0) return 0;
  const u64 value = numerator * 256 / denominator;
  return value < 255 ? static_cast<u32>(value) : 255;
}

u32 duration65535(u64 packets, u64 packetDuration, u64 periods) noexcept {
  if (periods == 0) return 0;
  const u64 value = packets * packetDuration / periods;
  return value < 65535 ? static_cast<u32>(value) : 65535;
}

// Microseconds since `counter` on the foundation's performance counter.
i64 microsecondsSince(i64 counter) {
  const i64 delta = orv::time::hidden::performance_counter() - counter;
  const i64 frequency = orv::time::hidden::performance_frequency();
  if (delta <= 0) return 0;
  return frequency % 1000000 == 0 ? delta / (frequency / 1000000)
                                  : static_cast<i64>(static_cast<long double>(delta) * 1000000 / frequency);
}

}  // namespace

orv::time::ntp_timestamp ntpNow() {
  return orv::time::ntp_timestamp(orv::time::unix_micro_timestamp::now());
}

// ---------------------------------------------------------------------------
// SourceStatistics

SourceStatistics::SourceStatistics(u32 sourceSsrc)
    : ssrc(sourceSsrc), lastSrArrival(orv::time::hidden::performance_counter()) {}

void SourceStatistics::init(u16 sequence, double transit) {
  probation = 1;
  maxSequence = sequence;
  cycles = 0;
  badSequence = kNoBadSequence;
  badTransit = 0;
  baseSequence = sequence;
  extendedMaximum = sequence;
  received = 1;
  expectedPrior = static_cast<u32>(sequence) - 1;
  receivedPrior = 0;
  senderReportCount = 0;
  lastTransit = transit;
  jitter = 0;
  lastSrTimestamp = 0;
}

// The sender restarted its sequence: two consecutive packets after a jump.
// The statistics restart at the first of them, which is counted, and are
// valid at once.
void SourceStatistics::restartFromBadSequence(u16 sequence) {
  const u16 previous = static_cast<u16>(badSequence - 1);
  init(previous, badTransit);
  probation = 0;
  cycles = sequence < previous ? 1 : 0;
  maxSequence = sequence;
  extendedMaximum = cycles * 65536 + sequence;
}

bool SourceStatistics::update(u16 sequence, double transit) {
  const u16 delta = static_cast<u16>(sequence - maxSequence);
  if (delta < kMaxDropout) {
    // In order, with a permissible gap.
    badSequence = kNoBadSequence;
    if (probation > 0) --probation;
    if (sequence < maxSequence) ++cycles;
    extendedMaximum = cycles * 65536 + sequence;
    maxSequence = sequence;
  } else if (delta > 65536 - kMaxMisorder) {
    // A duplicate or reordered packet.
    badSequence = kNoBadSequence;
    if (probation > 0) --probation;
  } else if (sequence == badSequence) {
    restartFromBadSequence(sequence);
  } else if (badSequence == kNoBadSequence) {
    // The first packet after a large jump: wait for the next one.
    badTransit = transit;
    badSequence = (static_cast<u32>(sequence) + 1) & 0xFFFF;
    return false;
  } else {
    init(sequence, transit);
    return false;
  }

  ++received;
  // Interarrival jitter, RFC 3550 section 6.4.1 and appendix A.8; a transit
  // step of 1000 units or more (a timestamp jump) is not jitter.
  const double difference = std::fabs(transit - lastTransit);
  if (difference < 1000.0) jitter += (difference - jitter) * 0.0625;
  lastTransit = transit;
  return probation == 0;
}

void SourceStatistics::senderReportReceived(u64 ntpTimestamp) {
  lastSrTimestamp = ntpTimestamp;
  lastSrArrival = orv::time::hidden::performance_counter();
  ++senderReportCount;
}

ReportBlock SourceStatistics::makeReportBlock() {
  ReportBlock block;
  block.ssrc = ssrc;

  // RFC 3550 appendix A.3.
  const u32 expectedInterval = extendedMaximum - expectedPrior;
  const u32 receivedInterval = received - receivedPrior;
  if (expectedInterval != 0 && expectedInterval >= receivedInterval) {
    block.fractionLost = static_cast<u32>(static_cast<u64>(expectedInterval - receivedInterval) * 256 / expectedInterval);
  }
  expectedPrior = extendedMaximum;
  receivedPrior = received;

  const u32 expected = extendedMaximum - baseSequence + 1;
  i64 lost = static_cast<i64>(expected) - static_cast<i64>(received);
  if (lost > 0x7FFFFF) lost = 0x7FFFFF;
  if (lost < -0x800000) lost = -0x800000;
  block.cumulativeLost = static_cast<u32>(lost) & 0xFFFFFF;

  block.extendedHighestSequence = extendedMaximum;
  block.jitter = static_cast<u32>(jitter);

  if (senderReportCount != 0) {
    block.lastSr = middle32(lastSrTimestamp);
    const u64 dlsr = static_cast<u64>(microsecondsSince(lastSrArrival)) * 65536 / 1000000;
    block.delaySinceLastSr = dlsr < 0xFFFFFFFFu ? static_cast<u32>(dlsr) : 0xFFFFFFFFu;
  }
  return block;
}

// ---------------------------------------------------------------------------
// BurstGapCounter

void BurstGapCounter::update(u32 fate) {
  ++currentPeriod;
  const bool missing = fate == Lost || fate == TooLate;
  if (state == Gap) {
    if (fate == Played) {
      if (receivedSinceLoss < kGmin) ++receivedSinceLoss;
    } else if (missing && receivedSinceLoss >= kGmin) {
      // An isolated loss stays in the gap.
      receivedSinceLoss = 0;
      ++gapLosses;
    } else if (missing) {
      // A second loss within Gmin packets: a burst begins at the previous
      // loss, which moves from the gap to the burst.
      ++gaps;
      gapPackets += currentPeriod - (receivedSinceLoss + 2);
      burstLosses += 2;
      --gapLosses;
      state = Burst;
      currentPeriod = receivedSinceLoss + 2;
      receivedSinceLoss = 0;
    }
  } else if (fate == Played) {
    if (++receivedSinceLoss == kGmin) {
      // Gmin packets without loss end the burst at its last loss.
      ++bursts;
      burstPackets += currentPeriod - kGmin;
      state = Gap;
      currentPeriod = kGmin;
    }
  } else if (missing) {
    ++burstLosses;
    receivedSinceLoss = 0;
  }
}

// ---------------------------------------------------------------------------
// LossStatistics

LossStatistics::LossStatistics(u32 sourceSsrc, u32 packetDurationMs) {
  init();
  ssrc = sourceSsrc;
  packetDuration = packetDurationMs;
}

void LossStatistics::init() {
  ssrc = 0;
  packetDuration = 0;
  windowBase = 0;
  expired = 0;
  lost = 0;
  discarded = 0;
  burstGap = BurstGapCounter{};
  std::memset(window, 0, sizeof window);
  started = false;
}

void LossStatistics::setEntry(u32 index, u32 fate) noexcept {
  const u32 shift = index % 4 * 2;
  window[index / 4] = static_cast<u8>((window[index / 4] & ~(3u << shift)) | (fate & 3u) << shift);
}

void LossStatistics::restartWindow(u32 extendedSequence) {
  windowBase = extendedSequence - 255;
  burstGap = BurstGapCounter{};
  // The 255 numbers before the restarting packet count as played.
  std::memset(window, 0x55, 256 / 4);
  std::memset(window + 256 / 4, 0, sizeof window - 256 / 4);
}

void LossStatistics::slide() {
  expired += kSlide;
  for (u32 i = 0; i < kSlide; ++i) {
    const u32 fate = entry(i);
    burstGap.update(fate);
    if (fate == Lost) ++lost;
    if (fate == TooLate) ++discarded;
  }
  std::memmove(window, window + kSlide / 4, kSlide / 4);
  std::memset(window + kSlide / 4, 0, kSlide / 4);
  windowBase += kSlide;
}

void LossStatistics::update(u32 extendedSequence, u32 fate) {
  const u32 middle = windowBase + kSlide;
  const u32 ahead = extendedSequence - middle;
  const u32 behind = middle - extendedSequence;
  if (!started || (ahead < behind ? ahead : behind) >= kWindow) restartWindow(extendedSequence);
  started = true;

  const u32 forward = extendedSequence - windowBase;
  const u32 backward = windowBase - extendedSequence;
  if (backward <= forward) return;  // at or behind the window's base
  u32 index = forward;
  if (index >= kWindow) {
    slide();
    index -= kSlide;
  }
  // A played packet is not turned into a late one by a later copy.
  if (fate == TooLate && entry(index) == Played) return;
  setEntry(index, fate);
}

void LossStatistics::voipMetrics(VoipMetrics& out) const {
  out.ssrc = ssrc;
  out.lossRate = ratio255(lost, expired);
  out.discardRate = ratio255(discarded, expired);
  out.burstDensity = ratio255(burstGap.burstLosses, burstGap.burstPackets);
  // A gap in progress counts with its packets so far.
  const bool inGap = burstGap.state == BurstGapCounter::Gap;
  const u64 gapPackets = static_cast<u64>(burstGap.gapPackets) + (inGap ? burstGap.currentPeriod : 0);
  const u64 gaps = static_cast<u64>(burstGap.gaps) + (inGap ? 1 : 0);
  out.gapDensity = ratio255(burstGap.gapLosses, gapPackets);
  out.burstDuration = duration65535(burstGap.burstPackets, packetDuration, burstGap.bursts);
  out.gapDuration = duration65535(gapPackets, packetDuration, gaps);
  out.endSystemDelay = 0;
  out.signalLevel = 127;
  out.noiseLevel = 127;
  out.residualEchoReturnLoss = 127;
  out.gmin = BurstGapCounter::kGmin;
}

// ---------------------------------------------------------------------------
// LossStatisticsSlot

void LossStatisticsSlot::install(orv::auto_ptr<LossStatistics> block) {
  orv::auto_ptr<LossStatistics> old;
  {
    orv::hidden::critical_section::scope hold(m_lock);
    old = std::move(m_block);
    m_block = std::move(block);
  }
  // `old` is freed here, outside the lock.
}

void LossStatisticsSlot::report(u32 extendedSequence, u32 fate) {
  orv::hidden::critical_section::scope hold(m_lock);
  if (m_block) m_block->update(extendedSequence, fate);
}

bool LossStatisticsSlot::voipMetrics(VoipMetrics& out) {
  orv::hidden::critical_section::scope hold(m_lock);
  if (!m_block) return false;
  m_block->voipMetrics(out);
  return true;
}

}  // namespace Rtp::Private::Rtcp
