// Rtp_UdpSocket.h: what a media stream's network uses of its media UDP
// sockets: the datagram sink that receives every datagram on the socket's
// thread, the socket's states, and sending one datagram. The socket itself
// (binding, candidate gathering, ICE) implements this interface elsewhere;
// tests use a datagram-pipe double.
// Thread: send() from the logic, audio or video threads; the sink is called
//   on the socket's own thread.
// Errors: send() is fire-and-forget; a failure shows only in state().
#pragma once

#include "orv_net_address.h"
#include "orv_types.h"

namespace Rtp::Bridge {

class IIncomingUdpDataSink {
 public:
  virtual ~IIncomingUdpDataSink() = default;
  // One received datagram that is not STUN.
  virtual void incomingUdpDataSinkWrite(const orv::network::address& local, const orv::network::address& remote,
                                        const orv::u8* data, orv::u32 length) = 0;
};

}  // namespace Rtp::Bridge

namespace Rtp::Private {

class UdpSocket {
 public:
  // 0 "Initializing", 1 "Ready", 2 "Started", 3 "Error".
  enum class State : orv::u32 { Initializing = 0, Ready = 1, Started = 2, Error = 3 };

  virtual ~UdpSocket() = default;
  virtual State state() const = 0;
  // Sends one datagram from the selected local address to the remote one.
  virtual void send(const orv::u8* data, orv::u32 length) = 0;
};

}  // namespace Rtp::Private
