#include "Rtp_AdaptiveJitterBuffer.h"

#include "orv_assert.h"
#include "orv_format.h"
#include "orv_incident.h"

namespace Rtp {

using orv::i32;
using orv::u32;
using orv::u64;

namespace Private {

orv::string bandName(u32 sampleRate) {
  switch (sampleRate) {
    case 8000:
      return orv::string("Narrowband");
    case 16000:
      return orv::string("Wideband");
    case 48000:
      return orv::string("Fullband");
    default:
      return orv::format("%{}", sampleRate);
  }
}

}  // namespace Private

namespace {

// 2 x maximum delay in 10 ms packets, at most 500 and at least one.
u32 storedPacketLimit(const AdaptiveJitterBuffer::Configuration& c) {
  if (c.clockRate == 0) return AdaptiveJitterBuffer::kMaxStoredPackets;
  const u64 packets = static_cast<u64>(c.maximumDelay) * 2 * 100 / c.clockRate;
  if (packets < 1) return 1;
  return packets < AdaptiveJitterBuffer::kMaxStoredPackets ? static_cast<u32>(packets)
                                                           : AdaptiveJitterBuffer::kMaxStoredPackets;
}

}  // namespace

AdaptiveJitterBuffer::AdaptiveJitterBuffer(Private::Rtcp::LossStatisticsSlot& owner, const Configuration& configuration)
    : m_owner(owner),
      m_configuration(configuration),
      m_capacity(storedPacketLimit(configuration)),
      m_optimum(configuration.minimumDelay + (configuration.maximumDelay - configuration.minimumDelay) / 4) {
  // Room for every record that can exist (stored, one arriving, current),
  // so that moving records around never allocates.
  m_packets.reserve(static_cast<i32>(m_capacity) + 1);
  m_spares.reserve(static_cast<i32>(m_capacity) + 2);
  if (auto log = orv::incident::debug(ORV_HERE)) {
    log.append_message("Rtp::AdaptiveJitterBuffer::AdaptiveJitterBuffer")
        .set_string_attribute("Clock Rate", orv::format("%{} Hz", configuration.clockRate))
        .set_string_attribute("Bandwidth", Private::bandName(configuration.bandwidth))
        .set_string_attribute("Min Delay", orv::format("%{} TU", configuration.minimumDelay))
        .set_string_attribute("Max Delay", orv::format("%{} TU", configuration.maximumDelay));
  }
}

AdaptiveJitterBuffer::~AdaptiveJitterBuffer() {
  delete m_current;
  for (Packet* p : m_packets) delete p;
  for (Packet* p : m_spares) delete p;
}

u32 AdaptiveJitterBuffer::span() const noexcept {
  if (m_packets.empty()) return 0;
  const Packet& first = *m_packets[0];
  const Packet& last = *m_packets.back();
  return last.timestamp + last.duration - first.timestamp;
}

void AdaptiveJitterBuffer::reportPacket(u32 sequenceNumber, u32 kind) {
  m_owner.report(sequenceNumber, kind);
}

void AdaptiveJitterBuffer::recycle(Packet* record) noexcept {
  if (record == nullptr) return;
  // Capacity for every record was reserved at construction.
  ORV_ASSERT(m_spares.size() < m_spares.capacity());
  m_spares.push_back(record);
}

void AdaptiveJitterBuffer::recycleAll() noexcept {
  recycle(m_current);
  m_current = nullptr;
  for (i32 i = m_packets.size() - 1; i >= 0; --i) recycle(m_packets[i]);
  m_packets.clear();
  m_buffering = true;
}

void AdaptiveJitterBuffer::clearLostRun() noexcept {
  m_lostRunStart = 0;
  m_lostRunLength = 0;
}

void AdaptiveJitterBuffer::logParameters() const {
  if (auto log = orv::incident::debug(ORV_HERE)) {
    log.append_message("Rtp::AdaptiveJitterBuffer::put\nJitter buffer parameters")
        .set_uint_attribute("Span", span())
        .set_uint_attribute("Optimum", m_optimum)
        .set_uint_attribute("Packet Count", static_cast<u32>(m_packets.size()))
        .set_formatted_attribute("Lost Sequence", "%{d},%{d}", m_lostRunStart, m_lostRunLength);
  }
}

void AdaptiveJitterBuffer::checkInvariants() const {
#ifdef ORV_DEBUG_CHECKS
  ORV_ASSERT(static_cast<u32>(m_packets.size()) <= m_capacity);
  for (i32 i = 0; i < m_packets.size(); ++i) {
    if (i > 0) ORV_ASSERT(m_packets[i - 1]->sequenceNumber < m_packets[i]->sequenceNumber);
    if (m_current != nullptr) ORV_ASSERT(m_packets[i]->sequenceNumber != m_current->sequenceNumber);
  }
#endif
}

void AdaptiveJitterBuffer::put(orv::array_const_ref<u8> payload, u64 time, u32 timestamp, u32 duration,
                               u32 sequenceNumber) {
  if (sequenceNumber % 100 == 0) logParameters();

  // A packet at or behind the current one is late, unless it is one of the
  // frames just concealed: then it is handed out next.
  bool lateInLostRun = false;
  if (m_current != nullptr && sequenceNumber <= m_current->sequenceNumber) {
    const bool lostRunOpen = m_lostRunLength != 0 || m_lostRunStart != 0;
    if (!lostRunOpen || sequenceNumber - m_lostRunStart > m_lostRunLength) {
      reportPacket(sequenceNumber, Private::Rtcp::TooLate);
      return;
    }
    lateInLostRun = true;
  }

  // A packet far ahead of everything held: the source restarted its
  // numbering. Waiting for the numbers in between would conceal up to 100
  // frames and then jump anyway.
  const Packet* newest = m_packets.empty() ? m_current : m_packets.back();
  if (newest != nullptr) {
    const u32 ahead = sequenceNumber - newest->sequenceNumber;
    if (ahead > kRestartDistance && ahead < 0x80000000u) {
      recycleAll();
      clearLostRun();
    }
  }

  const u32 currentSpan = span();
  if (currentSpan > m_configuration.maximumDelay + (m_configuration.maximumDelay - m_configuration.minimumDelay) / 8) {
    thin();
    // Thinning moved the current packet's number on by the packets it
    // dropped: a packet numbered at or behind it now (a late one of a
    // concealed run, or one in the skipped numbers) has no place any more.
    if (m_current != nullptr && sequenceNumber <= m_current->sequenceNumber) {
      reportPacket(sequenceNumber, Private::Rtcp::TooLate);
      return;
    }
  }
  if (lateInLostRun) m_current->sequenceNumber = sequenceNumber - 1;

  // Where the packet goes: usually after the newest.
  i32 at = m_packets.size();
  if (!m_packets.empty() && sequenceNumber <= m_packets.back()->sequenceNumber) {
    for (at = 0; at < m_packets.size(); ++at) {
      const u32 stored = m_packets[at]->sequenceNumber;
      if (stored == sequenceNumber) return;  // a duplicate
      if (stored > sequenceNumber) break;
    }
  }

  Packet* record;
  if (!m_spares.empty()) {
    record = m_spares.back();
    m_spares.pop_back_n(1);
  } else {
    record = new Packet;
  }
  try {
    record->payload.assign(payload);
  } catch (...) {
    recycle(record);
    throw;
  }
  record->time = time;
  record->timestamp = timestamp;
  record->duration = duration;
  record->sequenceNumber = sequenceNumber;
  m_packets.insert(at, record);

  // The cap: the oldest packet goes (its turn would come first, so it will
  // be reported lost when it is missed).
  if (static_cast<u32>(m_packets.size()) > m_capacity) {
    recycle(m_packets[0]);
    m_packets.erase(0, 1);
  }
  checkInvariants();
}

// Drops every third packet from the oldest and renumbers the rest so that
// they continue the current packet without a gap: the decoder sees no loss,
// only a shorter wait. The numbers the renumbering skips are reported as
// discarded: RFC 3611 section 4.7.1 counts packets dropped by a jitter
// buffer overflow in the discard rate, not as network loss (left
// unreported they would stay "lost" in the window).
void AdaptiveJitterBuffer::thin() {
  const i32 n = m_packets.size();
  const u32 removed = static_cast<u32>(n + 2) / 3;
  const u32 firstSkipped = m_current != nullptr ? m_current->sequenceNumber + 1 : m_packets[0]->sequenceNumber;
  i32 kept = 0;
  for (i32 position = 0; position < n; ++position) {
    Packet* record = m_packets[position];
    if (position % 3 == 0) {
      recycle(record);
      continue;
    }
    record->sequenceNumber += removed - static_cast<u32>(position / 3 + 1);
    m_packets[kept++] = record;
  }
  m_packets.pop_back_n(n - kept);
  if (m_current != nullptr) m_current->sequenceNumber += removed;
  for (u32 i = 0; i < removed; ++i) reportPacket(firstSkipped + i, Private::Rtcp::TooLate);
}

u32 AdaptiveJitterBuffer::lengthStatus(u32 currentSpan) const noexcept {
  const u32 third = m_optimum / 3;
  if (currentSpan > m_optimum + third) return TooLong;
  if (currentSpan < m_optimum - third) return TooShort;
  return Normal;
}

const AdaptiveJitterBuffer::Packet* AdaptiveJitterBuffer::get(u32& status) {
  status = Normal;
  const u32 currentSpan = span();

  if (m_buffering) {
    const u32 quarterOff = m_optimum - m_optimum / 4;
    const u32 threshold = m_configuration.minimumDelay > quarterOff ? m_configuration.minimumDelay : quarterOff;
    if (currentSpan < threshold) {
      status = Buffering;
      recycle(m_current);
      m_current = nullptr;
      ++m_lostRunLength;
      return nullptr;
    }
    m_buffering = false;
  }

  if (currentSpan == 0) {
    status = TooShort;
    m_buffering = true;
    if (m_current != nullptr) {
      if (m_lostRunLength == 0) m_lostRunStart = m_current->sequenceNumber + 1;
      ++m_lostRunLength;
      recycle(m_current);
      m_current = nullptr;
    }
    return nullptr;
  }

  if (m_current != nullptr && m_packets[0]->sequenceNumber != m_current->sequenceNumber + 1) {
    status = Lost;
    if (m_lostRunLength == 0) m_lostRunStart = m_current->sequenceNumber + 1;
    ++m_lostRunLength;
    ++m_current->sequenceNumber;  // the missing packet counts as consumed
    reportPacket(m_current->sequenceNumber, Private::Rtcp::Lost);
    if (m_lostRunLength >= kMaxLostRun) {
      // Give up on the gap: the next get() plays whatever is oldest.
      recycle(m_current);
      m_current = nullptr;
      clearLostRun();
    }
    return nullptr;
  }

  clearLostRun();
  recycle(m_current);
  m_current = m_packets[0];
  m_packets.erase(0, 1);
  reportPacket(m_current->sequenceNumber, Private::Rtcp::Played);
  status = lengthStatus(currentSpan);
  return m_current;
}

const AdaptiveJitterBuffer::Packet* AdaptiveJitterBuffer::peek(u32& status) const {
  status = Normal;
  if (m_buffering) {
    status = Buffering;
    return nullptr;
  }
  const u32 currentSpan = span();
  if (currentSpan == 0) {
    status = TooShort;
    return nullptr;
  }
  if (m_current == nullptr || m_packets[0]->sequenceNumber != m_current->sequenceNumber + 1) return nullptr;
  status = lengthStatus(currentSpan);
  return m_packets[0];
}

void AdaptiveJitterBuffer::setOptimum(i32 delayMs) {
  const u32 clock = m_configuration.clockRate;
  const u32 ms = delayMs < 0 ? 0 : static_cast<u32>(delayMs);
  u32 delay = 0;
  if (clock != 0) {
    const u32 limit = 0xFFFFFFFFu / clock;
    delay = (ms < limit ? ms : limit) * clock / 1000;
  }
  const u32 quarter = delay / 4;
  const u32 margin = quarter > clock / 50 ? quarter : clock / 50;
  const u32 target = delay > 0xFFFFFFFFu - margin ? 0xFFFFFFFFu : delay + margin;
  const u32 capped = target < m_configuration.maximumDelay ? target : m_configuration.maximumDelay;
  m_optimum = capped > m_configuration.minimumDelay ? capped : m_configuration.minimumDelay;
}

void AdaptiveJitterBuffer::reset() {
  recycleAll();
}

}  // namespace Rtp
