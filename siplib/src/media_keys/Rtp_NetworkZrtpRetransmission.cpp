// The ZRTP endpoint's outgoing queue and retransmission records, emptied
// and repeated by its 50 ms tick.
#include "Rtp_NetworkZrtpRetransmission.h"

#include <algorithm>

namespace Rtp::Private {

namespace {

// Hello is cheap and opens the exchange: it is repeated faster and twice as
// often as the packets that carry the agreement.
constexpr orv::u32 kHelloFirstMs = 50, kHelloCapMs = 200;
constexpr orv::u32 kOtherFirstMs = 150, kOtherCapMs = 1200;

}  // namespace

void ZrtpPacketTiming::queueOnce(orv::array_const_ref<orv::u8> packet) {
  m_queue.emplace_back(packet);
}

ZrtpPacketTiming::Record ZrtpPacketTiming::makeRecord(orv::u32 type, orv::array_const_ref<orv::u8> packet,
                                                      GiveUp giveUp) const {
  Record record;
  record.type = type;
  record.bytes = orv::array<orv::u8>(packet);
  record.giveUp = giveUp;
  record.maximumSends = m_limit;
  record.firstIntervalMs = kOtherFirstMs;
  record.intervalCapMs = kOtherCapMs;
  return record;
}

void ZrtpPacketTiming::keep(orv::u32 type, orv::array_const_ref<orv::u8> packet, bool isHello, GiveUp giveUp) {
  Record record = makeRecord(type, packet, giveUp);
  if (isHello) {
    record.maximumSends = 2 * m_limit;
    record.firstIntervalMs = kHelloFirstMs;
    record.intervalCapMs = kHelloCapMs;
  }
  keep(std::move(record));
}

void ZrtpPacketTiming::keep(Record&& record) {
  m_records.push_back(std::move(record));
}

orv::u32 ZrtpPacketTiming::remove(orv::u32 type) {
  const auto before = static_cast<orv::u32>(m_records.size());
  m_records.erase(std::remove_if(m_records.begin(), m_records.end(),
                                 [type](const Record& record) { return record.type == type; }),
                  m_records.end());
  return before;
}

bool ZrtpPacketTiming::holds(orv::u32 type) const noexcept {
  return std::any_of(m_records.begin(), m_records.end(), [type](const Record& record) { return record.type == type; });
}

void ZrtpPacketTiming::clear() {
  m_queue.clear();
  m_records.clear();
}

std::vector<ZrtpPacketTiming::GiveUp> ZrtpPacketTiming::tick(const Send& send) {
  std::vector<orv::array<orv::u8>> queued;
  queued.swap(m_queue);
  for (const orv::array<orv::u8>& packet : queued) send(packet.ref(), nullptr);

  std::vector<GiveUp> givenUp;
  for (std::size_t i = m_records.size(); i-- > 0;) {
    Record& record = m_records[i];
    if (record.countdown > 0) {
      --record.countdown;
      continue;
    }
    if (record.sends >= record.maximumSends) {
      givenUp.push_back(record.giveUp);
      m_records.erase(m_records.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    send(record.bytes.ref(), &record);
    // The doubling stops at the cap long before the shift could overflow.
    const orv::u32 doublings = std::min<orv::u32>(record.sends, 16);
    const orv::u32 interval = std::min(record.firstIntervalMs << doublings, record.intervalCapMs);
    ++record.sends;
    record.countdown = static_cast<orv::i32>((interval + kTickMs - 1) / kTickMs);
  }
  return givenUp;
}

}  // namespace Rtp::Private
