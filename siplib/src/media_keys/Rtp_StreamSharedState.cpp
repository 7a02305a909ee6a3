#include "Rtp_StreamSharedState.h"

namespace Rtp::Private {

orv::string_const_ref securityKindText(SecurityKind kind) noexcept {
  switch (kind) {
    case SecurityKind::None:
      return "None";
    case SecurityKind::Dtls:
      return "Dtls";
    case SecurityKind::Zrtp:
      return "Zrtp";
    case SecurityKind::Sdes:
      return "Sdes";
  }
  return "<Invalid Value>";
}

u32 securityKindRank(SecurityKind kind) noexcept {
  switch (kind) {
    case SecurityKind::None:
      return 1;
    case SecurityKind::Sdes:
      return 2;
    case SecurityKind::Dtls:
      return 3;
    case SecurityKind::Zrtp:
      return 4;
  }
  return 0;
}

u32 MediaClock::rtpTimeAt(u64 now) const noexcept {
  // Signed 64-bit NTP difference scaled to the clock rate: 2^32 NTP units
  // are one second, rateKhz * 1000 RTP units.
  const i64 delta = static_cast<i64>(now - ntpTime);
  const i64 ticks = static_cast<i64>((static_cast<__int128>(delta) * (rateKhz * 1000)) >> 32);
  return rtpTime + static_cast<u32>(ticks);
}

void JitterStatistics::add(double value) noexcept {
  ++count;
  if (value > maximum) maximum = value;
  mean += (value - mean) / static_cast<double>(count);
}

void SequenceStatistics::add(u32 extendedSequence) noexcept {
  if (count == 0) firstMinusOne = extendedSequence - 1;
  ++count;
  last = extendedSequence;
}

void RoundTripStatistics::add(u32 roundTripTime) noexcept {
  samples[next] = roundTripTime;
  next = (next + 1) % kSamples;
  if (count < kSamples) ++count;
}

}  // namespace Rtp::Private
