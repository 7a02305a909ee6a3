// Rtp_NetworkIce.h: the ICE part of a stream's media network, as the
// session's ICE agent uses it, and its implementation over the network's
// RTP and RTCP media sockets.
//
// `Rtp::Private::IceNetwork` is the seam: the agent installs a notification,
// takes the received ICE packets (responses, the peer's checks, and its own
// checks that timed out), hands over finished packets to send, cancels a
// check's retransmissions and resets everything when ICE starts over.
// `Rtp::Private::NetworkIce` implements it over one or two
// `Rtp::Private::UdpSocket`s (component 1 RTP, component 2 RTCP; one socket
// carries both with rtcp-mux): a packet goes out through the socket of its
// component, which retransmits requests until a response or the time-out.
//
// Owns: NetworkIce owns the installed message and the packets queued for
//   the agent; the sockets are the network's. Destruction resets the
//   sockets' ICE I/O (no notification runs afterwards).
// Thread: loop-bound (the logic thread); the sockets queue received packets
//   on their own threads and notify through the message loop.
// Errors: none; a packet that cannot be sent comes back timed out (a
//   request) or is dropped.
#pragma once

#include "Rtp_UdpSocket.h"
#include "orv_auto_ptr.h"
#include "orv_message.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::Private {

class IceNetwork {
 public:
  virtual ~IceNetwork() = default;
  // Installs the message posted (once) when received packets wait; posted at
  // once when some wait already. The receiver re-installs it each time.
  virtual void setPacketCallback(orv::auto_ptr<orv::message>&& notify) = 0;
  // Moves every queued packet, oldest first, into `ring`.
  virtual void takePackets(OwnedRing<IcePacket>& ring) = 0;
  // Sends an encoded packet through the socket of its component; a request
  // is retransmitted until answered or reported timed out.
  virtual void sendPacket(orv::auto_ptr<IcePacket>&& packet) = 0;
  // `id`: the magic cookie and transaction id. No retransmission and no
  // time-out follow; an answer still arriving is delivered.
  virtual void cancelRequest(const u8 (&id)[16]) = 0;
  // Drops the installation, the queued packets and every outstanding request.
  virtual void reset() = 0;
  // Our password for this stream: the peer's checks signed with it pass
  // the sockets' receive limit.
  virtual void setLocalPassword(orv::string_const_ref password) = 0;
};

class NetworkIce final : public IceNetwork {
 public:
  // `rtcp` may be null (rtcp-mux, or a network with one socket). Both
  // sockets must outlive this object.
  NetworkIce(UdpSocket& rtp, UdpSocket* rtcp);
  ~NetworkIce() override;
  NetworkIce(const NetworkIce&) = delete;
  NetworkIce& operator=(const NetworkIce&) = delete;

  void setPacketCallback(orv::auto_ptr<orv::message>&& notify) override;
  void takePackets(OwnedRing<IcePacket>& ring) override;
  void sendPacket(orv::auto_ptr<IcePacket>&& packet) override;
  void cancelRequest(const u8 (&id)[16]) override;
  void reset() override;
  void setLocalPassword(orv::string_const_ref password) override;

 private:
  // The sockets' notification: collects their packets, then notifies the
  // agent once.
  void socketsNotified();
  orv::auto_ptr<orv::message> socketMessage();
  UdpSocket* socketFor(u32 component) const noexcept;

  UdpSocket* m_rtp;
  UdpSocket* m_rtcp;
  bool m_registered = false;
  orv::notifier m_notifier;
  OwnedRing<IcePacket> m_queued;
};

}  // namespace Rtp::Private
