// The life of a stream's network: ports and sockets, states, key exchange
// by mode and rank, failures, ICE glue and the session-facing reads. The
// receive path is in Rtp_NetworkReceive.cpp, the send path in
// Rtp_NetworkSend*.cpp.
#include "Rtp_Network.h"

#include <atomic>
#include <cstdint>

#include "orv_format.h"
#include "orv_random_uniform.h"
#include "orv_srtp_profile.h"

namespace Rtp::Private {

using orv::network::address;
using Settings::KeyExchangeMode;

namespace {

std::atomic<u32> g_networkInstances{0};

orv::auto_ptr<orv::message> networkMessage(const orv::location& at, Network* network, void (Network::*method)()) {
  return orv::make_fun_message(at, orv::callback<void()>(network, method));
}

}  // namespace

// Stands in for the ZRTP endpoint when the session supplies none: it takes
// no datagram and fails at its start, so "Required" ends in Error instead of
// waiting forever and "Best Effort" carries on without ZRTP.
class Network::UnavailableZrtp final : public NetworkZrtpEndpoint {
 public:
  u32 state() const override { return m_state; }
  void reset() override {
    m_state = Inactive;
    m_errors = orv::error_stack();
    m_notifier.cancel();
  }
  void start(u32 again) override {
    // A restart after an error would fail the same way: stay Inactive then.
    if (again != 0) return;
    m_state = Error;
    m_errors.add(Zrtp::Error::domain(), Zrtp::Error::CriticalSoftwareError, ORV_HERE, "no ZRTP engine");
    m_notifier.post();
  }
  bool takeDatagram(const u8*, u32) override { return false; }
  void srtpPacketReceived() override {}
  void setStateListener(orv::auto_ptr<orv::message>&& listener) override { m_notifier.set_pending(std::move(listener)); }
  void errors(orv::error_stack& out) const override { out.append(m_errors.entries()); }

 private:
  u32 m_state = Inactive;
  orv::error_stack m_errors;
  orv::notifier m_notifier;
};

// ---------------------------------------------------------------------------
// Texts

orv::string_const_ref Network::stateText(u32 state) noexcept {
  static constexpr const char* texts[] = {"Initializing", "Ready", "Started", "Error"};
  return state <= 3 ? texts[state] : "!!!";
}

// ---------------------------------------------------------------------------
// Construction and destruction

Network::Network(const NetworkServices& services, const NetworkSettings& settings, StreamSharedState& stream,
                 IPacketSink& packetSink, bool isAudio)
    : m_services(services),
      m_settings(settings),
      m_stream(&stream),
      m_packetSink(&packetSink),
      m_isAudio(isAudio),
      m_stateNotifier(services.session->dispatcher),
      m_rtcpTimer(services.session->dispatcher) {
  {
    std::lock_guard<RankedMutex> hold(stream.lock);
    m_logName.append(stream.name);
  }
  m_logName.append(orv::format("RtpNetwork[%{X}]", static_cast<orv::u64>(++g_networkInstances)));
  if (m_services.random == nullptr) {
    m_ownRandom = std::make_unique<orv::random::uniform::generator>();
    m_services.random = m_ownRandom.get();
    m_services.randomLock = nullptr;
  }

  m_sender = std::make_unique<NetworkSender>(*this, drawRandom(0xFFFFFFFFu));
  m_receiver = std::make_unique<NetworkReceiver>(*this, m_controlReader.makeSink(), packetSink);

  const bool opened = openSockets();

  NetworkDtls::Owner dtlsOwner;
  dtlsOwner.settings = &m_settings.srtp;
  dtlsOwner.stream = m_stream;
  dtlsOwner.rtpSocket = m_rtpSocket.get();
  dtlsOwner.rtcpSocket = m_rtcpSocket.get();
  dtlsOwner.rtcpMux = [this] {
    std::lock_guard<RankedMutex> hold(m_lock);
    return m_rtcpMux != 0;
  };
  m_dtls = std::make_unique<NetworkDtls>(dtlsOwner);

  // The endpoint reads its mode from its own settings (a refused zrtp-hash
  // under "Required"): it is the mode this network runs ZRTP in.
  m_settings.zrtp.Mode = m_settings.zrtpMode;
  NetworkZrtpEndpointOwner zrtpOwner;
  zrtpOwner.shared.session = m_services.session;
  zrtpOwner.shared.stream = m_stream;
  // The ZRTP keys go into the same SRTP transform as SDES and DTLS keys.
  zrtpOwner.shared.ignoreRfc7714Errata4938 = m_settings.srtp.IgnoreRfc7714Errata4938;
  zrtpOwner.settings = &m_settings.zrtp;
  zrtpOwner.rtpSocket = m_rtpSocket.get();
  zrtpOwner.logName = m_logName;
  if (m_services.zrtp) m_zrtp = m_services.zrtp(zrtpOwner);
  if (!m_zrtp) m_zrtp = std::make_unique<UnavailableZrtp>();

  if (!opened) return;
  m_ice = std::make_unique<NetworkIce>(*m_rtpSocket, m_rtcpSocket.get());
  m_controlReader.setListener(networkMessage(ORV_HERE, this, &Network::processIncomingControlPackets));
  m_keyFrameReader.setListener(networkMessage(ORV_HERE, this, &Network::processKeyFrameRequests));
  rtpSocketStateChanged();
  rtcpSocketStateChanged();
}

Network::~Network() {
  // The ICE I/O lets go of the sockets; then the sockets: once they are
  // gone no socket thread calls in.
  m_ice.reset();
  m_rtpSocket.reset();
  m_rtcpSocket.reset();
  m_rtcpTimer.cancel();
  m_receiver.reset();
  m_sender.reset();
  m_keyFrameReader.cancelListener();
  m_controlReader.cancelListener();
  m_zrtp.reset();
  m_dtls.reset();
  m_stateNotifier.cancel();
}

u16 Network::drawEvenPort(u32 minimum, u32 maximum) {
  if (maximum - minimum < 2) return static_cast<u16>(minimum);  // the range's one pair (checked even)
  const u32 candidate = minimum + 1 + drawRandom(maximum - minimum - 2);
  return static_cast<u16>((candidate & 1) == 0 ? candidate : candidate - 1);
}

bool Network::openSockets() {
  const u32 minimum = m_settings.rtpPortMin;
  const u32 maximum = m_settings.rtpPortMax;
  // The range must hold an even port p with p + 1 inside it; checked before
  // any draw so that a bad setting cannot produce a port outside the range.
  const u32 firstEven = minimum + (minimum & 1);
  if (minimum == 0 || maximum > 65535 || minimum > maximum || firstEven + 1 > maximum) {
    fail(orv::generic_error::domain(), orv::generic_error::precondition_violation, ORV_HERE,
         orv::format("RTP port range %{}-%{} holds no even/odd port pair", minimum, maximum));
    return false;
  }
  if (m_services.sockets == nullptr) {
    fail(orv::generic_error::domain(), orv::generic_error::subcomponent_failure, ORV_HERE, "RTP socket failure.");
    return false;
  }
  const u32 rtpKind = m_isAudio ? 1 : 3;
  const u32 rtcpKind = m_isAudio ? 2 : 4;
  for (u32 attempt = 0; attempt < kPortAttempts; ++attempt) {
    const u16 port = drawEvenPort(minimum, maximum);
    u32 status = 0;
    auto rtp = std::make_unique<UdpSocket>(*m_services.sockets, rtpKind, m_services.signallingLocalHint,
                                           m_services.signallingRemoteHint, m_services.bindInterfaces, port,
                                           *m_receiver, status, m_logName);
    if (status == 0) {
      auto rtcp = std::make_unique<UdpSocket>(*m_services.sockets, rtcpKind, m_services.signallingLocalHint,
                                              m_services.signallingRemoteHint, m_services.bindInterfaces,
                                              static_cast<u16>(port + 1), *this, status, m_logName);
      if (status == 0) {
        m_rtpPort = port;
        m_rtpSocket = std::move(rtp);
        m_rtcpSocket = std::move(rtcp);
        return true;
      }
      // The RTCP socket goes first, then the RTP socket it was paired with.
    }
    if (status != 2) {
      fail(orv::generic_error::domain(), orv::generic_error::subcomponent_failure, ORV_HERE,
           orv::format("RTP socket failure: creating the socket pair on port %{} failed with status %{}", port,
                       status));
      return false;
    }
  }
  fail(orv::generic_error::domain(), orv::generic_error::subcomponent_failure, ORV_HERE, "no free RTP port pair");
  return false;
}

// ---------------------------------------------------------------------------
// Small services

u32 Network::drawRandom(u32 max) {
  if (m_services.randomLock != nullptr) {
    std::lock_guard<std::mutex> hold(*m_services.randomLock);
    return max == 0xFFFFFFFFu ? m_services.random->next() : m_services.random->next(max);
  }
  return max == 0xFFFFFFFFu ? m_services.random->next() : m_services.random->next(max);
}

u64 Network::ntpNow() const {
  if (m_services.ntpNow) return m_services.ntpNow();
  return Rtcp::ntpNow().value;
}

Network::State Network::networkState() const {
  std::lock_guard<RankedMutex> hold(m_lock);
  return m_state;
}

orv::error_stack Network::errors() const {
  std::lock_guard<RankedMutex> hold(m_lock);
  return m_errors;
}

bool Network::keysRequiredButMissingLocked() const {
  return (m_settings.dtlsMode == KeyExchangeMode::Required || m_settings.zrtpMode == KeyExchangeMode::Required) &&
         !m_stream->srtp;
}

bool Network::securityRequiredButMissingLocked() const {
  return !m_stream->srtp && (m_sdesGiven || m_settings.dtlsMode == KeyExchangeMode::Required ||
                             m_settings.zrtpMode == KeyExchangeMode::Required);
}

// ---------------------------------------------------------------------------
// States and failures

void Network::setStateListener(orv::auto_ptr<orv::message>&& listener) {
  m_stateNotifier.set_pending(std::move(listener));
  // A change nobody heard (a failure during construction happened before
  // anyone listened) is told at once.
  if (m_unheardStateChange) {
    m_unheardStateChange = false;
    m_stateNotifier.post();
  }
}

void Network::setStateLocked(State next) {
  const State previous = m_state;
  m_state = next;
  if (previous == State::Started) {
    m_stream->rtpPacketsSent = 0;
    m_sender->resetEventsLocked();
    m_receiver->forgetSourceLocked();
    m_lastRtcpSource = address();
  }
  if (previous == next) return;
  if (m_stateNotifier.has_pending()) {
    m_stateNotifier.post();
  } else {
    m_unheardStateChange = true;
  }
}

void Network::setState(State next) {
  std::lock_guard<RankedMutex> stream(m_stream->lock);
  std::lock_guard<RankedMutex> network(m_lock);
  setStateLocked(next);
}

void Network::fail(const orv::error_domain& domain, i32 code, const orv::location& where, orv::string_const_ref note) {
  orv::error_stack errors;
  errors.add(domain, code, where, note);
  fail(errors);
}

void Network::fail(const orv::error_stack& errors) {
  std::lock_guard<RankedMutex> stream(m_stream->lock);
  std::lock_guard<RankedMutex> network(m_lock);
  if (m_state == State::Error) return;  // the first failure is the one reported
  m_errors.append(errors.entries());
  setStateLocked(State::Error);
}

// ---------------------------------------------------------------------------
// Sockets

void Network::rtpSocketStateChanged() {
  socketStateChanged(true);
}

void Network::rtcpSocketStateChanged() {
  socketStateChanged(false);
}

void Network::rtpSocketGathered() {
  socketGathered(true);
}

void Network::rtcpSocketGathered() {
  socketGathered(false);
}

void Network::socketStateChanged(bool rtp) {
  UdpSocket& socket = rtp ? *m_rtpSocket : *m_rtcpSocket;
  UdpSocket& other = rtp ? *m_rtcpSocket : *m_rtpSocket;
  socket.setStateChangedMessage(
      networkMessage(ORV_HERE, this, rtp ? &Network::rtpSocketStateChanged : &Network::rtcpSocketStateChanged));
  const UdpSocket::State mine = socket.state();
  const State network = networkState();
  // The message names the socket that failed.
  const char* failure = rtp ? "RTP socket failure." : "RTCP socket failure.";
  if (network == State::Initializing) {
    if (mine == UdpSocket::State::Ready && !socket.gatheringFinished()) {
      orv::auto_ptr<UdpSocket::ServerSettings> server;
      if (m_settings.natTraversalMode != 0 && m_settings.server)
        server = orv::make_auto<UdpSocket::ServerSettings>(*m_settings.server);
      socket.resetAndGatherCandidates(
          m_settings.natTraversalMode, std::move(server),
          networkMessage(ORV_HERE, this, rtp ? &Network::rtpSocketGathered : &Network::rtcpSocketGathered));
    } else if (mine == UdpSocket::State::Error && other.state() != UdpSocket::State::Initializing) {
      fail(orv::generic_error::domain(), orv::generic_error::subcomponent_failure, ORV_HERE, failure);
    }
  } else if ((network == State::Ready || network == State::Started) && mine == UdpSocket::State::Error) {
    fail(orv::generic_error::domain(), orv::generic_error::subcomponent_failure, ORV_HERE, failure);
  }
}

void Network::socketGathered(bool rtp) {
  (rtp ? m_rtpSocketGathered : m_rtcpSocketGathered) = true;
  UdpSocket& other = rtp ? *m_rtcpSocket : *m_rtpSocket;
  rtp ? m_rtpSocket->setAddressesChangedMessage(networkMessage(ORV_HERE, this, &Network::rtpSocketGathered))
      : m_rtcpSocket->setAddressesChangedMessage(networkMessage(ORV_HERE, this, &Network::rtcpSocketGathered));
  if (networkState() != State::Initializing) return;
  if (static_cast<u32>(other.state()) >= static_cast<u32>(UdpSocket::State::Started)) {
    fail(orv::generic_error::domain(), orv::generic_error::subcomponent_failure, ORV_HERE,
         rtp ? "RTCP socket failure." : "RTP socket failure.");
  } else if (rtp ? m_rtcpSocketGathered : m_rtpSocketGathered) {
    m_rtpSocketGathered = false;
    m_rtcpSocketGathered = false;
    std::lock_guard<RankedMutex> stream(m_stream->lock);
    std::lock_guard<RankedMutex> network(m_lock);
    if (m_state == State::Initializing) setStateLocked(State::Ready);
  }
}

// ---------------------------------------------------------------------------
// Start, update, stop

void Network::start(const AddressPair& local, const AddressPair& remote, bool rtcpMux, NetworkDtls::Mode dtlsMode,
                    const orv::sdp::fingerprint& fingerprint, std::unique_ptr<NetworkSrtp::Keys> sdesKeys) {
  if (networkState() != State::Ready) return;  // the keys die here, wiped
  startOrUpdate(local, remote, rtcpMux, dtlsMode, fingerprint, std::move(sdesKeys));
}

void Network::installSdesKeysLocked(std::unique_ptr<NetworkSrtp::Keys> keys) {
  const u32 profile = keys->profile;
  auto session = std::make_unique<NetworkSrtp>(m_logName, std::move(keys), m_settings.srtp.IgnoreRfc7714Errata4938);
  SecurityStatus& status = m_stream->security;
  status.reset();
  status.state = 2;
  status.kind = SecurityKind::Sdes;
  orv::string description;
  description.append(orv::protocol::srtp::crypto_suite_name(profile));
  description.append(", SDES");
  status.incomingDescription = description;
  status.outgoingDescription = description;
  m_stream->srtp = std::move(session);
}

void Network::startOrUpdate(const AddressPair& local, const AddressPair& remote, bool rtcpMux,
                            NetworkDtls::Mode dtlsMode, const orv::sdp::fingerprint& fingerprint,
                            std::unique_ptr<NetworkSrtp::Keys> sdesKeys) {
  bool keysRefused = false;
  {
    std::lock_guard<RankedMutex> stream(m_stream->lock);
    std::lock_guard<RankedMutex> network(m_lock);
    if (m_state != State::Ready && m_state != State::Started) return;
    m_rtcpMux = rtcpMux ? 1 : 0;
    m_remoteRtp = remote.rtp;
    for (int i = 0; i < 2; ++i) {
      UdpSocket* socket = i == 0 ? m_rtpSocket.get() : m_rtcpSocket.get();
      if (socket == nullptr) continue;
      const address& from = i == 0 ? local.rtp : local.rtcp;
      const address& to = i == 0 ? remote.rtp : remote.rtcp;
      if (socket->state() == UdpSocket::State::Ready) {
        socket->start(from, to);
      } else if (socket->state() == UdpSocket::State::Started) {
        socket->update(from, to);
      }
    }
    // The keys go in under the same locks as the state: a packet that
    // arrives or leaves once the network is Started finds them, and never
    // passes in the clear in between.
    if (sdesKeys) {
      m_sdesGiven = true;
      if (securityKindRank(m_stream->security.kind) <= securityKindRank(SecurityKind::Sdes)) {
        try {
          installSdesKeysLocked(std::move(sdesKeys));
        } catch (const orv::exception&) {
          keysRefused = true;
        }
      }
    }
    if (!keysRefused) setStateLocked(State::Started);
  }

  const u32 zrtpState = m_zrtp->state();
  bool dtlsWanted = false;
  bool zrtpWanted = false;
  {
    std::lock_guard<RankedMutex> stream(m_stream->lock);
    const u32 rank = securityKindRank(m_stream->security.kind);
    const bool haveSrtp = static_cast<bool>(m_stream->srtp);
    dtlsWanted = m_settings.dtlsMode != KeyExchangeMode::Disabled &&
                 (!haveSrtp || rank < securityKindRank(SecurityKind::Dtls));
    zrtpWanted = m_settings.zrtpMode != KeyExchangeMode::Disabled &&
                 (!haveSrtp || rank < securityKindRank(SecurityKind::Zrtp)) &&
                 zrtpState == NetworkZrtpEndpoint::Inactive;
  }
  if (keysRefused) {
    // Key material that no transform accepts: sending or receiving plain
    // media in its place would be worse than failing the stream.
    fail(orv::generic_error::domain(), orv::generic_error::subcomponent_failure, ORV_HERE,
         "the SDES key material was refused");
    return;
  }

  const bool requiredExchangeRuns = (dtlsWanted && m_settings.dtlsMode == KeyExchangeMode::Required) ||
                                    (zrtpWanted && m_settings.zrtpMode == KeyExchangeMode::Required);
  if (!requiredExchangeRuns) startRtcp();

  if (dtlsWanted && dtlsMode != NetworkDtls::Mode::Unspecified) {
    if (m_dtls->currentMode() != dtlsMode) {
      m_dtls->reset();
      // The listener goes in before start: a start that fails at once (no
      // certificate) reports through it.
      m_dtls->setStateListener(networkMessage(ORV_HERE, this, &Network::dtlsStateChanged));
      m_dtls->start(dtlsMode, fingerprint);
    }
  } else if (m_dtls->state() != NetworkDtls::State::Inactive) {
    m_dtls->reset();
  }

  if (zrtpWanted) {
    m_zrtp->reset();
    m_zrtp->setStateListener(networkMessage(ORV_HERE, this, &Network::zrtpStateChanged));
    m_zrtp->start(0);
  }
}

namespace {

NetworkDtls::Mode dtlsModeOfRole(u32 ourDtlsRole) noexcept {
  return ourDtlsRole == 1 ? NetworkDtls::Mode::Active
                          : ourDtlsRole == 2 ? NetworkDtls::Mode::Passive : NetworkDtls::Mode::Unspecified;
}

}  // namespace

void Network::start(MediaParameters&& parameters) {
  if (networkState() != State::Ready) return;
  m_zrtp->setPeerHelloHash(parameters.theirZrtpHash);
  const MediaAddresses& a = parameters.addresses;
  start({a.localRtp, a.localRtcp}, {a.remoteRtp, a.remoteRtcp}, parameters.rtcpMux,
        dtlsModeOfRole(parameters.ourDtlsRole), parameters.theirFingerprint, std::move(parameters.sdesKeys));
}

void Network::update(MediaParameters&& parameters) {
  if (networkState() != State::Started) return;
  m_zrtp->setPeerHelloHash(parameters.theirZrtpHash);
  const MediaAddresses& a = parameters.addresses;
  startOrUpdate({a.localRtp, a.localRtcp}, {a.remoteRtp, a.remoteRtcp}, parameters.rtcpMux,
                dtlsModeOfRole(parameters.ourDtlsRole), parameters.theirFingerprint, std::move(parameters.sdesKeys));
}

void Network::stop() {
  std::lock_guard<RankedMutex> stream(m_stream->lock);
  std::lock_guard<RankedMutex> network(m_lock);
  if (m_state == State::Started) setStateLocked(State::Ready);
}

void Network::startRtcp() {
  sendRtcpAndReschedule(RtcpFlag::AtStart);
}

// ---------------------------------------------------------------------------
// Key exchanges

void Network::dtlsStateChanged() {
  m_dtls->setStateListener(networkMessage(ORV_HERE, this, &Network::dtlsStateChanged));
  switch (m_dtls->state()) {
    case NetworkDtls::State::Finished:
      m_dtlsCompletedOnce = true;
      if (m_settings.dtlsMode == KeyExchangeMode::Required) startRtcp();
      break;
    case NetworkDtls::State::Error: {
      if (m_settings.dtlsMode == KeyExchangeMode::BestEffort && !m_dtlsCompletedOnce) {
        m_dtls->reset();  // carry on without DTLS
        break;
      }
      orv::error_stack errors;
      m_dtls->errors(errors);
      fail(errors);
      break;
    }
    default:
      break;
  }
}

void Network::zrtpStateChanged() {
  m_zrtp->setStateListener(networkMessage(ORV_HERE, this, &Network::zrtpStateChanged));
  const u32 state = m_zrtp->state();
  if (state == NetworkZrtpEndpoint::Confirmed1 || state == NetworkZrtpEndpoint::Confirmed2) {
    m_zrtpCompletedOnce = true;
    if (m_settings.zrtpMode == KeyExchangeMode::Required) startRtcp();
  } else if (state == NetworkZrtpEndpoint::Error) {
    if (m_settings.zrtpMode == KeyExchangeMode::BestEffort && !m_zrtpCompletedOnce) {
      m_zrtp->reset();
      m_zrtp->setStateListener(networkMessage(ORV_HERE, this, &Network::zrtpStateChanged));
      m_zrtp->start(1);
      return;
    }
    orv::error_stack errors;
    m_zrtp->errors(errors);
    fail(errors);
  }
}

// ---------------------------------------------------------------------------
// Reads for the session

LearnedAddresses Network::learnedRemoteAddresses() const {
  LearnedAddresses out;
  std::lock_guard<RankedMutex> stream(m_stream->lock);
  out.srtpActive = static_cast<bool>(m_stream->srtp);
  std::lock_guard<RankedMutex> network(m_lock);
  out.rtp = m_learnedRtpSource;
  out.rtcp = m_lastRtcpSource;
  // Under SRTP nothing unauthenticated reaches the learning or the RTCP
  // reader, so a learned address authenticated when SRTP is active.
  out.rtpAuthenticated = out.srtpActive && !UdpSocket::isEmptyAddress(out.rtp);
  out.rtcpAuthenticated = out.srtpActive && !UdpSocket::isEmptyAddress(out.rtcp);
  return out;
}

u32 Network::findLocalCandidateId(const address& wanted) const {
  const State state = networkState();
  if (state != State::Ready && state != State::Started) return 0;
  // Ids count the RTP socket's candidates from 1, the RTCP socket's from 257.
  for (int i = 0; i < 2; ++i) {
    const UdpSocket* socket = i == 0 ? m_rtpSocket.get() : m_rtcpSocket.get();
    if (socket == nullptr) continue;
    orv::array<orv::network::ice::candidate_ref> candidates;
    socket->collectCandidates(candidates);
    for (i32 c = 0; c < candidates.size(); ++c)
      if (candidates[c]->address == wanted) return static_cast<u32>(i * 256 + c + 1);
  }
  return 0;
}

void Network::collectCandidates(orv::array<orv::network::ice::candidate_ref>& out) const {
  if (m_rtpSocket) m_rtpSocket->collectCandidates(out);
  if (m_rtcpSocket) m_rtcpSocket->collectCandidates(out);
}

PeerReceiverReport Network::peerReceiverReport() const {
  PeerReceiverReport report;
  std::lock_guard<RankedMutex> hold(m_stream->lock);
  report.counter = m_stream->reportsReceived;
  report.lossPercent = static_cast<i32>(m_stream->lossPercentage);
  if (m_stream->srtp) {
    report.protection = Rtcp::Protection::Srtp;
    report.authenticated = Rtcp::Authenticated::Yes;
  }
  return report;
}

NetworkNatStatus Network::natTraversalStatus() const {
  NetworkNatStatus status;
  if (!m_rtpSocket) return status;
  const UdpSocket::NatTraversalStatus socket = m_rtpSocket->natTraversalStatus();
  status.kind = socket.networkType;
  status.localAddress = socket.localAddress;
  status.interfaceName = socket.interfaceName;
  status.label = socket.interfaceLabel;
  status.natDetected = socket.natDetected;
  status.symmetricNatDetected = socket.symmetricNatDetected;
  status.relayInUse = socket.relayed;
  status.relayServer = socket.turnServerAddress;
  return status;
}

address Network::defaultLocalRtpAddress() const {
  if (!m_rtpSocket || m_rtpSocket->records().empty()) return {};
  return m_rtpSocket->records()[0]->hostCandidateAddress;
}

address Network::defaultLocalRtcpAddress() const {
  if (!m_rtcpSocket || m_rtcpSocket->records().empty()) return {};
  return m_rtcpSocket->records()[0]->hostCandidateAddress;
}

NetworkType Network::networkType(const address& local) const {
  const State state = networkState();
  if (!m_rtpSocket || (state != State::Ready && state != State::Started)) return NetworkType::Wifi;
  u32 type = 0;
  if (m_rtpSocket->addressNetworkType(local, type) && type == 1) return NetworkType::ThreeG;
  return NetworkType::Wifi;
}

orv::sdp::fingerprint Network::localFingerprint() const {
  // A fingerprint in our SDP offers DTLS: none while DTLS is disabled.
  if (m_settings.dtlsMode == KeyExchangeMode::Disabled || !m_dtls) return {};
  return m_dtls->localFingerprint();
}

u32 Network::dtlsRoleState() const {
  return static_cast<u32>(m_dtls->currentMode());
}

orv::string Network::zrtpHashAttribute() const {
  return m_zrtp->helloHashAttribute();
}

void Network::setOurSsrc(u32 ssrc) {
  std::lock_guard<RankedMutex> hold(m_stream->lock);
  m_stream->ourSsrc = ssrc;
}

}  // namespace Rtp::Private
