// Rtp_UdpSocketIntake.h: the packet engine of the media UDP socket, in pieces
// the socket composes:
// - receiveDatagram: what the backend's receiving thread does with a datagram:
//   STUN is copied into one of 16 preallocated buffers for the tick, media
//   (also unwrapped from TURN ChannelData or Data indications) goes to the
//   network's sink, the rest is dropped. Binding requests are rate limited;
// - the ICE request queue: an address record's outgoing ICE checks and responses
//   with their retransmission schedule (RFC 5389 section 7.2.1: sends at
//   ticks 0, 2, 6, 14 and 22, timed out at 30, with 100 ms ticks);
// - the per-packet logging throttle (50 of every 500).
//
// Rate limit (RFC 8445 section 7.3 checks must not starve): a Binding
// request whose MESSAGE-INTEGRITY is valid under our ICE password is a
// genuine check and only needs a free buffer. Every other Binding request
// (forged, unsigned, or arriving before ICE credentials are known) is
// accepted only 70 ms or more after the previous such one and while at
// least 8 buffers are free, so a flood of forged checks can neither starve
// the peer's genuine checks nor our responses.
// TURN unwrapping trusts only the TURN server of a record that holds an
// allocation (its host and port, on that record's local address): ChannelData
// and Data indications from anyone else are ordinary datagrams, so nobody can
// inject media under a peer's address.
// Thread: receiveDatagram runs under the socket lock on the backend's
//   thread; the rest on the logic thread.
// Errors: none; what cannot be used is counted and dropped.
#pragma once

#include "Rtp_TurnWire.h"
#include "Rtp_UdpSocket.h"
#include "orv_array.h"
#include "orv_net_address.h"
#include "orv_net_stun.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::Private {

using PacketBuffer = UdpSocket::PacketBuffer;

using RelayServer = UdpSocket::RelayServer;

// What the socket knows when a datagram arrives (read under its lock).
struct ReceiveContext {
  bool gatheringActive = false;  // the tick runs
  bool started = false;          // socket state "Started"
  const orv::array<UdpSocket::Channel>* channels = nullptr;
  const orv::array<RelayServer>* relays = nullptr;
  orv::string_const_ref icePassword;  // our ICE password; empty: unknown
};

// The socket's fields the intake fills (all guarded by the socket lock).
struct IntakeState {
  OwnedRing<PacketBuffer>& freeRing;
  OwnedRing<PacketBuffer>& receivingRing;
  orv::i64& lastAcceptedBindingMs;
  orv::u32& missedBindingRequests;
  orv::u32& missedOther;
};

// The receiving thread's verdict: deliver `size` bytes at `data` as from
// `remote` (set only for deliver), or nothing more to do.
struct ReceiveResult {
  enum class Action : orv::u32 { dropped = 0, queued = 1, deliver = 2 };
  Action action = Action::dropped;
  orv::network::address remote;
  const orv::u8* data = nullptr;
  orv::u32 size = 0;
};

// Scratch space reused for every datagram, so parsing allocates only while
// it grows; a deliver result may point into it.
struct IntakeScratch {
  orv::network::stun::message message;
  orv::array<orv::u8> integrityInput;
  orv::network::stun::message inner;
  orv::array<orv::u8> innerIntegrityInput;
  orv::array<orv::u8> payload;
  orv::array<orv::u8> wrapped;
};

inline constexpr orv::u32 kIntakeBuffers = 16;
inline constexpr orv::u32 kBindingReserve = 8;
inline constexpr orv::i64 kBindingSpacingMs = 70;

// Classifies one datagram (under the socket lock). A deliver result points
// into `data` or `scratch`: valid until the next call.
ReceiveResult receiveDatagram(IntakeState& state, IntakeScratch& scratch, const orv::network::address& local,
                              const orv::network::address& remote, const orv::u8* data, orv::u32 size,
                              const ReceiveContext& context, orv::i64 nowMs);

// An address record's queue of outgoing ICE packets. Ticks of 100 ms: the
// first retransmission interval is 200 ms rounded up to whole ticks, the
// longest four times that.
inline constexpr orv::u32 kIceRequestTransmissions = 5;

// Appends a packet: a request is sent up to five times, anything else
// once. `firstCountdown` ticks until the first send (1: the next tick).
// Returns the queue's size.
orv::u32 appendIcePacket(UdpSocket::IceRequestQueue& queue, orv::auto_ptr<IcePacket>&& packet,
                         const orv::network::address& destination, orv::array<orv::u8>&& bytes,
                         orv::i32 firstCountdown);
// Advances by `elapsed` ticks, entries from the last to the first:
// `send(entry)` for each due transmission (the caller checks the backend
// state), `timedOut(packet, entry)` for a request out of transmissions (its
// flag is set; the entry is destroyed afterwards).
template <class Send, class TimedOut>
void tickIceQueue(UdpSocket::IceRequestQueue& queue, orv::u32 elapsed, Send&& send, TimedOut&& timedOut);
// The request a response answers, from the last entry; empty when none.
orv::auto_ptr<IcePacket> takeAnsweredRequest(UdpSocket::IceRequestQueue& queue, const orv::u8 (&cookieAndId)[16]);
// Stops the retransmissions of this transaction without a time-out report
// (RFC 8445 section 7.3.1.4: a response that still arrives is used);
// `removed(entry, queued)` for each entry cancelled.
template <class Removed>
void cancelIcePackets(UdpSocket::IceRequestQueue& queue, const orv::u8 (&cookieAndId)[16], Removed&& removed);

bool sameTransaction(const IcePacket& packet, const orv::u8 (&cookieAndId)[16]);

// The throttle of per-packet logs: a counter is inside its window while its
// value modulo 500 is below 50.
enum class LogWindowChange : orv::u32 { none = 0, opened = 1, closed = 2 };
LogWindowChange advanceLogWindow(orv::u64& counter);
inline bool insideLogWindow(orv::u64 counter) { return counter % 500 < 50; }

template <class Send, class TimedOut>
void tickIceQueue(UdpSocket::IceRequestQueue& queue, orv::u32 elapsed, Send&& send, TimedOut&& timedOut) {
  const orv::i32 step = elapsed > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<orv::i32>(elapsed);
  const orv::i32 maximum = static_cast<orv::i32>(queue.maximumInterval);
  for (orv::i32 i = queue.entries.size(); i-- > 0;) {
    UdpSocket::IceQueueEntry& entry = *queue.entries[i];
    entry.countdown -= entry.countdown < step ? entry.countdown : step;
    if (entry.countdown != 0) continue;
    if (entry.transmissionsLeft == 0) {
      entry.packet->timedOut = true;
      orv::auto_ptr<UdpSocket::IceQueueEntry> gone = std::move(queue.entries[i]);
      queue.entries.erase(i, 1);
      if (gone->cancelled) continue;
      orv::auto_ptr<IcePacket> packet = std::move(gone->packet);
      timedOut(std::move(packet), static_cast<const UdpSocket::IceQueueEntry&>(*gone));
      continue;
    }
    if (!entry.cancelled) send(static_cast<const UdpSocket::IceQueueEntry&>(entry));
    if (entry.packet->message.type_class != orv::network::stun::message_class::request) {
      queue.entries.erase(i, 1);
      continue;
    }
    --entry.transmissionsLeft;
    entry.countdown = entry.currentInterval;
    entry.currentInterval = entry.currentInterval * 2 < maximum ? entry.currentInterval * 2 : maximum;
  }
}

template <class Removed>
void cancelIcePackets(UdpSocket::IceRequestQueue& queue, const orv::u8 (&cookieAndId)[16], Removed&& removed) {
  for (orv::i32 i = queue.entries.size(); i-- > 0;) {
    UdpSocket::IceQueueEntry& entry = *queue.entries[i];
    if (entry.cancelled || !sameTransaction(*entry.packet, cookieAndId)) continue;
    entry.cancelled = true;
    removed(static_cast<const UdpSocket::IceQueueEntry&>(entry), static_cast<orv::u32>(queue.entries.size()));
  }
}

}  // namespace Rtp::Private
