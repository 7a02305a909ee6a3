// Rtp_UdpSocket.h: what a media stream's network uses of its media UDP
// sockets: their states and sending one datagram (received datagrams reach
// the network through Rtp::Bridge::IIncomingUdpDataSink, Rtp_MediaSinks.h,
// on the socket's thread). The socket itself
// (binding, candidate gathering, ICE) implements this interface elsewhere;
// tests use a datagram-pipe double.
// Thread: send() from the logic, audio or video threads.
// Errors: send() is fire-and-forget; a failure shows only in state().
#pragma once

#include "Rtp_MediaSinks.h"
#include "orv_types.h"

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
