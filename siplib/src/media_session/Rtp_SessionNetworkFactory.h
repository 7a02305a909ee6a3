// Rtp_SessionNetworkFactory.h: the media sessions' factory of real stream
// networks. It builds one `Rtp::Private::Network` per request from the
// session's settings (DTLS and ZRTP modes of the call's direction, port
// range, CNAME), the NAT-traversal mode and the first usable server the
// session resolved, the feasible interfaces and signalling hints of the
// request, and what the process gives every network (the socket context,
// the DTLS engine settings with the certificate, the ZRTP settings, the
// telephone-event settings, the random generator, the NTP clock and the
// ZRTP endpoint factory).
// Owns: its environment (a copy); borrows what the environment points to
//   (socket layer, generator), which must outlive every network made.
// Thread: loop-bound (the sessions' logic thread).
// Errors: create() never answers null: a network that cannot open its
//   sockets is made in its failed state and reports why through errors().
#pragma once

#include <memory>
#include <mutex>

#include "Rtp_Network.h"
#include "Rtp_SessionSeams.h"
#include "Rtp_UdpSocket.h"

namespace Rtp::Private {

class RtpNetworkFactory final : public SessionNetworkFactory {
 public:
  // What every network of the process shares; the session's own settings
  // override the key-exchange modes per call direction.
  struct Environment {
    UdpSocketContext sockets;
    // The DTLS engine settings, among them the certificate in PEM blocks.
    Settings::Srtp srtp;
    Settings::Zrtp zrtp;
    // "DtmfRfc2833": "EnforceDurationIn8kHzTimestampUnits" and "Volume".
    bool enforceEventDurationIn8kHzUnits = false;
    u32 eventVolume = 10;
    // Null: each network draws from its own generator.
    orv::random::uniform::generator* random = nullptr;
    std::mutex* randomLock = nullptr;
    // None: the wall clock.
    orv::callback<u64()> ntpNow;
  };

  explicit RtpNetworkFactory(Environment environment);

  // Makes the ZRTP endpoint of each network whose ZRTP mode is not
  // Disabled; the production endpoints on the process's retained-secret
  // cache unless replaced (tests give each side a cache of its own).
  void setZrtpFactory(NetworkZrtpFactory factory);

  std::unique_ptr<SessionNetwork> create(const NetworkRequest& request) override;

  // The settings a request's network is built with (the factory's part of
  // the work, apart from the sockets).
  NetworkSettings settingsFor(const NetworkRequest& request) const;

 private:
  Environment m_environment;
  NetworkZrtpFactory m_zrtp;
};

}  // namespace Rtp::Private
