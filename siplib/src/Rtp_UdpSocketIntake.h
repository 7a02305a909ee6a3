// Rtp_UdpSocketIntake.h: the packet engine of the media UDP socket, in pieces
// the socket composes:
// - StunIntake: what the backend's receiving thread does with a datagram:
//   STUN is copied into one of 16 preallocated buffers for the tick, media
//   (also unwrapped from TURN ChannelData or Data indications) goes to the
//   network's sink, the rest is dropped. Binding requests are rate limited;
// - IceRequestQueue: an address record's outgoing ICE checks and responses
//   with their retransmission schedule (RFC 5389 section 7.2.1: sends at
//   ticks 0, 2, 6, 14 and 22, timed out at 30, with 100 ms ticks);
// - PacketLogWindow: the per-packet logging throttle (50 of every 500).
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
// Thread: StunIntake is called under the socket lock (receive() on the
//   backend's thread, the rest on the logic thread); IceRequestQueue and
//   PacketLogWindow are logic-thread values.
// Errors: none; what cannot be used is counted and dropped.
#pragma once

#include <memory>
#include <vector>

#include "Rtp_UdpSocket.h"
#include "Rtp_TurnWire.h"
#include "orv_array.h"
#include "orv_net_address.h"
#include "orv_net_stun.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::Private {

// One received STUN datagram on its way from the receiving thread to the
// tick.
struct PacketBuffer {
  orv::network::address localAddress;
  orv::network::address remoteAddress;
  orv::array<orv::u8> bytes;
};
using PacketBufferRing = std::vector<std::unique_ptr<PacketBuffer>>;

// A TURN server trusted to relay on a local address: the server address of
// a record that holds a relayed address.
struct RelayServer {
  orv::network::address localAddress;
  orv::network::address serverAddress;
};

// What the socket knows when a datagram arrives (read under its lock).
struct ReceiveContext {
  bool gatheringActive = false;  // the tick runs
  bool started = false;          // socket state "Started"
  const Turn::ChannelList* channels = nullptr;
  const std::vector<RelayServer>* relays = nullptr;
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

class StunIntake {
 public:
  static constexpr orv::u32 kBufferCount = 16;
  static constexpr orv::u32 kBindingReserve = 8;
  static constexpr orv::i64 kBindingSpacingMs = 70;

  explicit StunIntake(orv::i64 nowMs) : m_lastAcceptedMs(nowMs) {}

  // Creates the 16 buffers when none exist yet (a gathering run starts).
  void createBuffers();
  // The local ICE password that signs the peer's checks (empty: unknown).
  void setIcePassword(orv::string_const_ref password) { m_icePassword = orv::string(password); }

  // Classifies one datagram. A deliver result points into `data` or into
  // this object: valid until the next receive().
  ReceiveResult receive(const orv::network::address& local, const orv::network::address& remote,
                        const orv::u8* data, orv::u32 size, const ReceiveContext& context, orv::i64 nowMs);

  // The tick: the received buffers in arrival order (the ring passed in,
  // emptied by the caller, takes their place) and the missed counters,
  // which restart at 0.
  void swap(PacketBufferRing& draining, orv::u32& missedBindingRequests, orv::u32& missedOther);
  void release(std::unique_ptr<PacketBuffer> buffer) { m_free.push_back(std::move(buffer)); }

  orv::u32 freeCount() const { return static_cast<orv::u32>(m_free.size()); }

 private:
  bool fromRelay(const orv::network::address& local, const orv::network::address& remote,
                 const ReceiveContext& context) const;
  // Whether `message` (with its integrity input) is a check signed with our
  // ICE password.
  bool isGenuineCheck(const orv::network::stun::message& message, orv::array_const_ref<orv::u8> integrityInput);
  // Rate limit and buffer; false when dropped (counted).
  bool admit(bool bindingRequest, bool genuine, orv::i64 nowMs);
  void queue(const orv::network::address& local, const orv::network::address& remote, const orv::u8* data,
             orv::u32 size);

  PacketBufferRing m_free;
  PacketBufferRing m_receiving;
  orv::i64 m_lastAcceptedMs;
  orv::u32 m_missedBindingRequests = 0;
  orv::u32 m_missedOther = 0;
  orv::string m_icePassword;
  // Reused for every datagram, so parsing allocates only while they grow.
  orv::network::stun::message m_message;
  orv::array<orv::u8> m_integrityInput;
  orv::network::stun::message m_inner;
  orv::array<orv::u8> m_innerIntegrityInput;
  orv::array<orv::u8> m_payload;
  orv::array<orv::u8> m_wrapped;
};

// An address record's queue of outgoing ICE packets.
class IceRequestQueue {
 public:
  // Ticks of 100 ms: the first retransmission interval is 200 ms rounded up
  // to whole ticks, the longest four times that.
  static constexpr orv::i32 kInitialInterval = 2;
  static constexpr orv::i32 kMaximumInterval = 4 * kInitialInterval;
  static constexpr orv::u32 kRequestTransmissions = 5;

  struct Entry {
    std::unique_ptr<IcePacket> packet;
    orv::network::address destination;
    orv::array<orv::u8> bytes;
    orv::u32 transmissionsLeft = 0;
    orv::i32 countdown = 1;
    orv::i32 interval = kInitialInterval;
  };

  // Appends a packet: a request is sent up to five times, anything else
  // once. `firstCountdown` ticks until the first send (1: the next tick).
  void append(std::unique_ptr<IcePacket> packet, orv::network::address destination, orv::array<orv::u8> bytes,
              orv::i32 firstCountdown);
  orv::u32 size() const { return static_cast<orv::u32>(m_entries.size()); }

  // Advances by `elapsed` ticks, entries from the last to the first:
  // `send(entry)` for each due transmission (the caller checks the backend
  // state), `timedOut(packet)` for a request out of transmissions (its flag
  // is set).
  template <class Send, class TimedOut>
  void tick(orv::u32 elapsed, Send&& send, TimedOut&& timedOut);

  // The request a response answers, from the last entry; null when none.
  std::unique_ptr<IcePacket> takeAnswered(const orv::u8 (&cookieAndId)[16]);
  // Removes every entry for this transaction; `removed(entry, left)` for
  // each before it is destroyed.
  template <class Removed>
  void cancel(const orv::u8 (&cookieAndId)[16], Removed&& removed);
  void clear() { m_entries.clear(); }

 private:
  std::vector<std::unique_ptr<Entry>> m_entries;
};

// The throttle of per-packet logs: a counter inside its window while its
// value modulo 500 is below 50.
class PacketLogWindow {
 public:
  enum class Change : orv::u32 { none = 0, opened = 1, closed = 2 };
  Change advance() {
    const bool before = inside();
    ++m_count;
    const bool after = inside();
    if (before == after) return Change::none;
    return after ? Change::opened : Change::closed;
  }
  bool inside() const { return m_count % 500 < 50; }

 private:
  orv::u64 m_count = 0;
};

// The bytes worth showing of a datagram in a log: all of a STUN message,
// at most the 12-byte fixed header of anything else (RTP/RTCP payloads
// never reach a log).
orv::u32 loggedLength(const orv::u8* data, orv::u32 size);

template <class Send, class TimedOut>
void IceRequestQueue::tick(orv::u32 elapsed, Send&& send, TimedOut&& timedOut) {
  const orv::i32 step = elapsed > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<orv::i32>(elapsed);
  for (size_t i = m_entries.size(); i-- > 0;) {
    Entry& entry = *m_entries[i];
    entry.countdown -= entry.countdown < step ? entry.countdown : step;
    if (entry.countdown != 0) continue;
    if (entry.transmissionsLeft == 0) {
      entry.packet->timedOut = true;
      std::unique_ptr<Entry> gone = std::move(m_entries[i]);
      m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
      timedOut(std::move(gone->packet), static_cast<const Entry&>(*gone));
      continue;
    }
    send(static_cast<const Entry&>(entry));
    if (entry.packet->message.type_class != orv::network::stun::message_class::request) {
      m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    --entry.transmissionsLeft;
    entry.countdown = entry.interval;
    entry.interval = entry.interval * 2 < kMaximumInterval ? entry.interval * 2 : kMaximumInterval;
  }
}

template <class Removed>
void IceRequestQueue::cancel(const orv::u8 (&cookieAndId)[16], Removed&& removed) {
  for (size_t i = m_entries.size(); i-- > 0;) {
    if (!m_entries[i]->packet->sameTransaction(cookieAndId)) continue;
    std::unique_ptr<Entry> gone = std::move(m_entries[i]);
    m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
    removed(static_cast<const Entry&>(*gone), size());
  }
}

}  // namespace Rtp::Private
