// Rtp_NetworkZrtpRetransmission.h: the ZRTP endpoint's packet timing (RFC
// 6189 section 6, on our own schedule): the outgoing queue of packets sent
// once and the retransmission list of packets repeated until answered, both
// emptied by one repeating 50 ms tick; no timer per packet.
//
// A record is sent at the first tick after it was kept; after each send the
// wait is the first interval doubled once per earlier send, capped, in whole
// ticks ((interval + 49) / 50). A record whose sends are used up is dropped
// at the tick its wait ends, and its give-up action is reported. Hello: 50 ms
// first, 200 ms cap, twice the retransmission limit of sends; any other
// packet: 150 ms, 1200 ms, the limit. With a limit of 10 a Hello goes out at
// ticks 1, 3, 6, 11, 16 ... 91 and is given up at 96; a Commit at ticks 1,
// 5, 12, 25, 50 ... 175 and is given up at 200.
//
// Owns: the packets (orv arrays: zero-filled when released).
// Thread: thread-compatible; the endpoint calls it under its lock.
// Errors: none.
#pragma once

#include <functional>
#include <vector>

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_types.h"

namespace Rtp::Private {

class ZrtpPacketTiming {
 public:
  static constexpr orv::u32 kTickMs = 50;

  // What to do when a record's sends are used up.
  enum class GiveUp : orv::u32 { Nothing = 0, HelloNotAnswered = 1, CommitNotAnswered = 2 };

  struct Record {
    orv::u32 type = 0;  // the message type
    orv::array<orv::u8> bytes;
    orv::u32 sends = 0;
    orv::i32 countdown = 0;
    orv::u32 maximumSends = 0;
    orv::u32 firstIntervalMs = 0;
    orv::u32 intervalCapMs = 0;
    GiveUp giveUp = GiveUp::Nothing;
  };

  explicit ZrtpPacketTiming(orv::u32 retransmissionLimit = 10) : m_limit(retransmissionLimit) {}
  ~ZrtpPacketTiming() = default;
  ZrtpPacketTiming(const ZrtpPacketTiming&) = delete;
  ZrtpPacketTiming& operator=(const ZrtpPacketTiming&) = delete;

  void setRetransmissionLimit(orv::u32 limit) noexcept { m_limit = limit; }

  // A packet to send once, at the next tick.
  void queueOnce(orv::array_const_ref<orv::u8> packet);
  // A packet to repeat; `isHello` picks the Hello schedule.
  void keep(orv::u32 type, orv::array_const_ref<orv::u8> packet, bool isHello, GiveUp giveUp);
  // A record made earlier (the initiator's DHPart2, built with the Commit).
  Record makeRecord(orv::u32 type, orv::array_const_ref<orv::u8> packet, GiveUp giveUp) const;
  void keep(Record&& record);
  // Drops every record of the type; returns how many there were before.
  orv::u32 remove(orv::u32 type);
  orv::u32 recordCount() const noexcept { return static_cast<orv::u32>(m_records.size()); }
  bool holds(orv::u32 type) const noexcept;
  // Empties both.
  void clear();

  using Send = std::function<void(orv::array_const_ref<orv::u8> packet, const Record* repeated)>;
  // One tick: the queue, oldest first (`repeated` null), then the records,
  // newest first. Returns the give-up actions of the records dropped, in
  // the order they were dropped.
  std::vector<GiveUp> tick(const Send& send);

 private:
  orv::u32 m_limit;
  std::vector<orv::array<orv::u8>> m_queue;
  std::vector<Record> m_records;  // oldest first
};

}  // namespace Rtp::Private
