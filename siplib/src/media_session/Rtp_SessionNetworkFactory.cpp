// The media sessions' factory of real stream networks.
#include "Rtp_SessionNetworkFactory.h"

#include <utility>

#include "Rtp_NetworkZrtpEndpoint.h"
#include "Rtp_Session.h"

namespace Rtp::Private {

namespace {

bool hasNumericAddress(const orv::network::address& value) {
  return value.ipv4 != 0 || value.has_ipv6();
}

}  // namespace

RtpNetworkFactory::RtpNetworkFactory(Environment environment)
    : m_environment(std::move(environment)), m_zrtp(makeNetworkZrtpFactory()) {}

void RtpNetworkFactory::setZrtpFactory(NetworkZrtpFactory factory) {
  m_zrtp = std::move(factory);
}

NetworkSettings RtpNetworkFactory::settingsFor(const NetworkRequest& request) const {
  const Settings::Session& session = request.session->settings();
  const Settings::SessionSrtp& modes = request.session->srtp();
  NetworkSettings out;
  out.dtlsMode = modes.Dtls.Mode;
  out.zrtpMode = modes.Zrtp.Mode;
  out.natTraversalMode = static_cast<u32>(request.mode);
  if (request.mode != Settings::NatTraversalMode::Disabled) {
    // The session resolved the names and dropped what did not resolve; a
    // network talks to one server: the first that may be used.
    for (const NatServer& server : request.servers) {
      if (!server.settings.Enabled || !hasNumericAddress(server.address)) continue;
      UdpSocket::ServerSettings& chosen = out.server.emplace();
      chosen.serverAddress = server.address;
      chosen.serverAddress.host_name = orv::string();
      chosen.userName = server.settings.UserName;
      chosen.password = server.settings.Password;
      chosen.userAgent = server.settings.UserAgent;
      chosen.requireResponseMac = server.settings.RequireResponseMAC;
      // The settings' flag is the switch that ignores a detected
      // symmetric NAT.
      chosen.ignoreSymmetricNat = session.NatTraversal.SymmetricNat;
      break;
    }
  }
  out.rtpPortMin = session.RtpPortRange.Start;
  out.rtpPortMax = session.RtpPortRange.End;
  out.cname = session.CName;
  out.enforceEventDurationIn8kHzUnits = m_environment.enforceEventDurationIn8kHzUnits;
  out.eventVolume = m_environment.eventVolume;
  out.srtp = m_environment.srtp;
  out.srtp.Dtls.Mode = out.dtlsMode;
  out.zrtp = m_environment.zrtp;
  out.zrtp.Mode = out.zrtpMode;
  return out;
}

std::unique_ptr<SessionNetwork> RtpNetworkFactory::create(const NetworkRequest& request) {
  const NetworkSettings settings = settingsFor(request);
  NetworkServices services;
  services.session = request.sessionShared;
  services.sockets = &m_environment.sockets;
  services.bindInterfaces = request.interfaces;
  services.signallingLocalHint = request.hints.local;
  services.signallingRemoteHint = request.hints.remote;
  services.random = m_environment.random;
  services.randomLock = m_environment.randomLock;
  // An endpoint reads the retained-secret cache and builds its hash chain
  // when it is made: a call without ZRTP needs neither.
  if (settings.zrtpMode != Settings::KeyExchangeMode::Disabled) services.zrtp = m_zrtp;
  services.ntpNow = m_environment.ntpNow;
  const bool isAudio = request.stream == &request.session->audio();
  // The stream receives what the network delivers and hands it to its I/O
  // session; the stream's shared state is what both lock.
  return std::make_unique<Network>(services, settings, *request.shared, *request.stream, isAudio);
}

}  // namespace Rtp::Private
