// Rtp_AdaptiveJitterBuffer.h: the received packets of one incoming audio
// stream between the network and the decoder.
//
// The buffer keeps packets ordered by extended sequence number and hands
// them out one per decoded frame; with each pull it tells the decoder front
// end whether the next packet is missing (conceal it), whether the buffer is
// still filling, and whether the audio it holds is too long or too short
// against an optimum delay that follows the caller's delay estimate (shorten
// or stretch quiet audio). Every packet's play-out fate goes to the stream's
// loss statistics (Rtp_RtcpStatistics.h). It does not decode, stretch or
// conceal itself. Times are in time units (TU) of the RTP clock.
//
// States: buffering (from construction, after a get() that finds the buffer
// empty, after reset() and after a source restart) and playing (from the
// get() that finds the span at the threshold).
// Invariants (checkInvariants(), debug builds):
//  1. stored packets have strictly ascending sequence numbers, none equal to
//     the current packet's;
//  2. at most capacity() packets are stored;
//  3. records are only in one place: stored, current or spare.
//
// Two limits protect the buffer against what the network cannot vouch for
// (timestamps and sequence numbers are not authenticated without SRTP):
// it stores at most 2 x maximum delay / 10 ms packets (at most 500) and drops
// the oldest beyond that, and a packet more than 3000 numbers ahead of the
// newest one held is taken as a restart of the source: the buffer empties
// and fills again from that packet.
// When the span grows beyond the maximum delay (plus an eighth of the range)
// a put() thins the buffer: every third packet goes, the rest are renumbered
// to continue without a gap, and the skipped numbers count as discarded.
//
// Owns: its packet records (recycled, so the steady state allocates
//   nothing); not the loss-statistics slot, which must outlive it.
// Thread: thread-compatible: the caller serialises every call (the decoder
//   front end holds its audio I/O session lock); reporting a fate takes the
//   slot's lock inside the caller's.
// Errors: none reported; running out of memory throws std::bad_alloc with
//   the buffer unchanged.
#pragma once

#include "Rtp_RtcpStatistics.h"
#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_memory.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Rtp {

namespace Private {
// The name of a decoder sample rate in logs: 8000 "Narrowband", 16000
// "Wideband", 48000 "Fullband", any other the number in decimal.
orv::string bandName(orv::u32 sampleRate);
}  // namespace Private

class AdaptiveJitterBuffer : orv::noncopyable {
 public:
  using u8 = orv::u8;
  using u32 = orv::u32;
  using u64 = orv::u64;
  using i32 = orv::i32;

  struct Configuration {
    u32 clockRate = 8000;   // TU per second
    u32 bandwidth = 8000;   // the decoder's sample rate; only logged
    u32 minimumDelay = 0;   // TU
    u32 maximumDelay = 0;   // TU
  };

  struct Packet {
    orv::array<u8> payload;  // keeps its storage when the record is recycled
    u64 time = 0;            // the caller's time (Unix microseconds), handed back unchanged
    u32 timestamp = 0;       // RTP timestamp, TU
    u32 duration = 0;        // TU
    u32 sequenceNumber = 0;  // extended sequence number

    ORV_FOUNDATION_ALLOCATED(Packet)
  };

  // Returned by get() and peek().
  enum Status : u32 {
    Normal = 0,     // a packet is returned (from peek(): or nothing suitable)
    Lost = 1,       // the next packet is missing: conceal
    Buffering = 2,  // still filling: no audio yet
    TooLong = 3,    // span above the optimum by more than a third: may shorten
    TooShort = 4,   // span below it by more than a third, or empty: may stretch
  };

  static constexpr u32 kMaxStoredPackets = 500;
  static constexpr u32 kRestartDistance = 3000;
  static constexpr u32 kMaxLostRun = 100;

  // The optimum starts a quarter of the way from the minimum to the maximum.
  AdaptiveJitterBuffer(Private::Rtcp::LossStatisticsSlot& owner, const Configuration& configuration);
  ~AdaptiveJitterBuffer();

  // Stores a packet, or drops it when it comes too late (reported) or is a
  // duplicate (silently). The payload is copied.
  void put(orv::array_const_ref<u8> payload, u64 time, u32 timestamp, u32 duration, u32 sequenceNumber);
  // The next packet in sequence, or null with the reason in `status`. The
  // packet stays the buffer's and is valid until the next get(), reset() or
  // destruction.
  const Packet* get(u32& status);
  // The next packet without taking it (for forward error correction after a
  // loss); valid until the buffer next changes. Reports nothing.
  const Packet* peek(u32& status) const;
  // Moves the optimum to the delay estimate plus a quarter (at least 20 ms),
  // within the minimum and maximum delay. Negative counts as 0.
  void setOptimum(i32 delayMs);
  // Back to buffering; every packet is recycled. Optimum and lost run stay.
  void reset();

  u32 optimum() const noexcept { return m_optimum; }
  // last.timestamp + last.duration - first.timestamp (mod 2^32); 0 when empty.
  u32 span() const noexcept;
  i32 packetCount() const noexcept { return m_packets.size(); }
  bool isBuffering() const noexcept { return m_buffering; }
  u32 capacity() const noexcept { return m_capacity; }

 private:
  void reportPacket(u32 sequenceNumber, u32 kind);
  void thin();
  void recycle(Packet* record) noexcept;
  void recycleAll() noexcept;
  void clearLostRun() noexcept;
  u32 lengthStatus(u32 span) const noexcept;
  void checkInvariants() const;
  void logParameters() const;

  Private::Rtcp::LossStatisticsSlot& m_owner;
  const Configuration m_configuration;
  const u32 m_capacity;
  u32 m_optimum;
  Packet* m_current = nullptr;
  bool m_buffering = true;
  orv::array<Packet*> m_packets;  // owned
  orv::array<Packet*> m_spares;   // owned
  u32 m_lostRunStart = 0;
  u32 m_lostRunLength = 0;
};

}  // namespace Rtp
