// Rtp_SessionIceDoubles.h: what the ICE agent's tests and benchmark put
// around a session: a stream network made of real media sockets (on the
// in-memory fabric or on loopback, whichever backend the socket context
// builds) with the ICE packet I/O over them, a session whose agent runs
// at the session's 200 ms pace, and the set-up the offer/answer exchange
// gives the agent (credentials, candidates, check lists, role).
#pragma once

#include <memory>
#include <vector>

#include "Rtp_NetworkIce.h"
#include "Rtp_SessionDoubles.h"
#include "Rtp_SessionIceAgent.h"
#include "Rtp_UdpSocket.h"
#include "orv_ice_check_list.h"
#include "orv_ticker.h"

namespace Rtp::Testing {

using orv::network::address;

class IceSinkDiscard final : public Rtp::Bridge::IIncomingUdpDataSink {
 public:
  void incomingUdpDataSinkWrite(const address&, const address&, const orv::u8*, orv::i32) override { ++received; }
  orv::u32 received = 0;
};

// A stream's network: an RTP and (unless `rtcp` is false) an RTCP socket
// bound on `ip` at `port` and `port` + 1, gathering in `mode` with the
// given server.
class IceSocketNetwork final : public Rtp::Private::SessionNetwork {
 public:
  IceSocketNetwork(Rtp::Private::UdpSocketContext& context, const address& ip, orv::u16 port, orv::u32 mode,
                   const Rtp::Private::UdpSocket::ServerSettings* server, bool rtcp = true) {
    orv::network::interface_info info;
    info.name = orv::string("lo");
    info.address = ip;
    info.address.port = 0;
    info.kind = orv::network::interface_kind::cable;
    info.flags = orv::network::interface_flags::up;
    m_interfaces.push_back(info);
    for (orv::u32 component = 1; component <= (rtcp ? 2u : 1u); ++component) {
      m_sockets.push_back(std::make_unique<Rtp::Private::UdpSocket>(
          context, component, address(), address(), m_interfaces, static_cast<orv::u16>(port + component - 1),
          m_sink, m_errorCode, "IceTest"));
      orv::auto_ptr<Rtp::Private::UdpSocket::ServerSettings> settings;
      if (server != nullptr) settings = orv::make_auto<Rtp::Private::UdpSocket::ServerSettings>(*server);
      m_sockets.back()->resetAndGatherCandidates(mode, std::move(settings), {});
    }
    m_ice = std::make_unique<Rtp::Private::NetworkIce>(*m_sockets[0], rtcp ? m_sockets[1].get() : nullptr);
  }

  // Once gathering finished: the sockets run (checks leave) and the
  // defaults are the first candidate of each component.
  bool gathered() const {
    for (const auto& socket : m_sockets) {
      if (!socket->gatheringFinished()) return false;
    }
    return true;
  }
  void startSockets() {
    for (const auto& socket : m_sockets) {
      if (socket->state() == Rtp::Private::UdpSocket::State::Ready) socket->start(socket->records()[0]->localAddress, {});
    }
  }
  orv::array<orv::network::ice::candidate_ref> candidates() const {
    orv::array<orv::network::ice::candidate_ref> out;
    for (const auto& socket : m_sockets) socket->collectCandidates(out);
    return out;
  }
  // Datagrams of media (not STUN) the sockets delivered.
  orv::u32 mediaReceived() const { return m_sink.received; }
  Rtp::Private::UdpSocket& socket(orv::i32 component) { return *m_sockets[static_cast<std::size_t>(component - 1)]; }

  orv::u32 state() const override { return m_failed ? Failed : Ready; }
  address defaultLocalRtpAddress() const override { return m_defaults[0]; }
  address defaultLocalRtcpAddress() const override { return m_defaults[1]; }
  Rtp::Private::NetworkType networkType(const address&) const override { return Rtp::Private::NetworkType::Wifi; }
  orv::sdp::fingerprint localFingerprint() const override { return {}; }
  orv::u32 dtlsRoleState() const override { return 0; }
  orv::string zrtpHashAttribute() const override { return {}; }
  void setOurSsrc(orv::u32) override {}
  Rtp::Private::IPayloadSink& sender() override { return m_payloads; }
  Rtp::Private::IceNetwork* ice() override { return m_ice.get(); }

  void setDefaults(const address& rtp, const address& rtcp) {
    m_defaults[0] = rtp;
    m_defaults[1] = rtcp;
  }
  void setFailed(bool failed) { m_failed = failed; }

 private:
  orv::array<orv::network::interface_info> m_interfaces;
  IceSinkDiscard m_sink;
  orv::u32 m_errorCode = 0;
  std::vector<std::unique_ptr<Rtp::Private::UdpSocket>> m_sockets;
  std::unique_ptr<Rtp::Private::NetworkIce> m_ice;
  Rtp::Private::Doubles::RecordingPayloadSink m_payloads;
  address m_defaults[2];
  bool m_failed = false;
};

// A stream network (192.0.2.1:5000/5001) whose ICE I/O records what the agent sends and cancels.
class ScriptedIceNetwork final : public Rtp::Private::SessionNetwork, public Rtp::Private::IceNetwork {
 public:
  orv::u32 state() const override { return failed ? Failed : Ready; }
  address defaultLocalRtpAddress() const override { return address::parse("192.0.2.1:5000", 0); }
  address defaultLocalRtcpAddress() const override { return address::parse("192.0.2.1:5001", 0); }
  Rtp::Private::NetworkType networkType(const address&) const override { return Rtp::Private::NetworkType::Wifi; }
  orv::sdp::fingerprint localFingerprint() const override { return {}; }
  orv::u32 dtlsRoleState() const override { return 0; }
  orv::string zrtpHashAttribute() const override { return {}; }
  void setOurSsrc(orv::u32) override {}
  Rtp::Private::IPayloadSink& sender() override { return payloads; }
  Rtp::Private::IceNetwork* ice() override { return this; }

  void setPacketCallback(orv::auto_ptr<orv::message>&&) override { ++installs; }
  void takePackets(Rtp::Private::OwnedRing<Rtp::Private::IcePacket>&) override {}
  void sendPacket(orv::auto_ptr<Rtp::Private::IcePacket>&& packet) override { sent.push_back(std::move(packet)); }
  void cancelRequest(const orv::u8 (&id)[16]) override { cancelled.emplace_back(id, id + 16); }
  void reset() override { ++resets; }
  void setLocalPassword(orv::string_const_ref) override {}

  std::vector<orv::auto_ptr<Rtp::Private::IcePacket>> sent;
  std::vector<std::vector<orv::u8>> cancelled;
  orv::u32 installs = 0;
  orv::u32 resets = 0;
  bool failed = false;
  Rtp::Private::Doubles::RecordingPayloadSink payloads;
};

// One side of a call: a session with an audio and (optionally) a video
// stream whose networks are IceSocketNetworks, its agent driven every
// 200 ms like the session's tick.
struct IcePeer {
  IcePeer(Rtp::Private::UdpSocketContext& context, const address& ip, orv::u16 basePort, orv::u32 streams,
          orv::u32 mode = Rtp::Private::UdpSocket::Disabled,
          const Rtp::Private::UdpSocket::ServerSettings* server = nullptr, orv::u32 maxPairs = 100) {
    auto settings = Rtp::Doubles::tableSettings(Rtp::Doubles::Mode::Disabled, Rtp::Doubles::Mode::Disabled,
                                                Rtp::Doubles::Mode::Disabled);
    settings->NatTraversal.Mode = Rtp::Settings::NatTraversalMode::IceWithStun;
    settings->NatTraversal.Ice.MaxCandidatePairCountPerMediaStream = maxPairs;
    session = Rtp::Session::create(Rtp::Doubles::tableContext(), 1, std::move(settings), Rtp::Direction::Outgoing, {},
                                   Rtp::DesiredMedia::Audio, nullptr, "IcePeer");
    Rtp::Session::MediaStream* media[2] = {&session->audio(), &session->video()};
    for (orv::u32 i = 0; i < streams; ++i) {
      auto network = std::make_unique<IceSocketNetwork>(context, ip, static_cast<orv::u16>(basePort + 2 * i), mode,
                                                        server);
      networks.push_back(network.get());
      session->setStreamNetwork(*media[i], std::move(network));
    }
    agent().setResultsHandler(orv::callback<void(Rtp::Session::MediaStream&)>(
        [this](Rtp::Session::MediaStream& stream) { results.push_back(&stream); }));
  }

  Rtp::Session::Ice& agent() { return session->iceAgent(); }
  Rtp::Session::MediaStream& media(orv::u32 index) { return index == 0 ? session->audio() : session->video(); }
  Rtp::Session::Ice::Stream& stream(orv::u32 index) { return agent().stream(media(index)); }
  bool gathered() const {
    for (IceSocketNetwork* network : networks) {
      if (!network->gathered()) return false;
    }
    return true;
  }
  // The session's tick; the first check leaves as the checks start.
  void startPacing() {
    agent().performChecks();
    pacing = ticks->add(ORV_HERE, orv::callback<void(int)>([this](int) { agent().performChecks(); }), 200);
  }

  std::unique_ptr<Rtp::Session> session;
  std::vector<IceSocketNetwork*> networks;
  std::vector<Rtp::Session::MediaStream*> results;
  orv::ticker::user ticks;
  orv::auto_ptr<orv::ticker::entry> pacing;
};

// Their candidates as they arrive in SDP: fresh records, never ours.
inline orv::array<orv::network::ice::candidate_ref> iceThroughSdp(
    orv::array_const_ref<orv::network::ice::candidate_ref> candidates) {
  orv::array<orv::sdp::candidate> lines;
  for (const auto& candidate : candidates) {
    orv::sdp::candidate line;
    orv::network::ice::candidate_to_sdp(*candidate, line);
    lines.push_back(line);
  }
  orv::array<orv::network::ice::candidate_ref> out;
  orv::network::ice::candidates_from_sdp(lines.ref(), out);
  return out;
}

// Their ICE side of one stream, as their description gives it.
struct IceRemoteStream {
  orv::sdp::ice_credentials credentials;
  orv::array<orv::network::ice::candidate_ref> candidates;  // fresh records, never ours
};

inline address iceDefaultOf(const orv::array<orv::network::ice::candidate_ref>& list, orv::i32 component) {
  namespace ice = orv::network::ice;
  const orv::i32 at = ice::select_default_candidate(list.ref(), component, ice::default_candidate_merits());
  return at < list.size() ? list[at]->address : address();
}

// What the offer/answer exchange sets up on `self` about their streams:
// candidates and credentials, the defaults, a check list per stream formed
// for `role` and cut to the pair cap, the streams listed and listening, the
// first stream's first pairs Waiting.
inline void iceSetUpFrom(IcePeer& self, const std::vector<IceRemoteStream>& remote, Rtp::Session::Ice::Role role) {
  namespace ice = orv::network::ice;
  Rtp::Session::Ice& agent = self.agent();
  agent.setRole(role);
  agent.clearStreams();
  for (orv::u32 i = 0; i < self.networks.size() && i < remote.size(); ++i) {
    IceSocketNetwork& network = *self.networks[i];
    const auto ours = network.candidates();
    network.setDefaults(iceDefaultOf(ours, 1), iceDefaultOf(ours, 2));
    Rtp::Session::Ice::Stream& stream = self.stream(i);
    stream.clear();
    stream.localCandidates = ours;
    stream.remoteCandidates = remote[i].candidates;
    auto info = std::make_unique<Rtp::Session::StreamInfo>();
    info->mediaIndex = i;
    info->theirCredentials = remote[i].credentials;
    info->theirRtp = iceDefaultOf(remote[i].candidates, 1);
    info->theirRtcp = iceDefaultOf(remote[i].candidates, 2);
    self.session->setStreamInfo(self.media(i), std::move(info));
    stream.checkList = *ice::form_check_list(stream.localCandidates.ref(), stream.remoteCandidates.ref(), role);
    const orv::i32 cap = agent.maxPairCount();
    if (stream.checkList.pairs.size() > cap) stream.checkList.pairs.erase(cap, stream.checkList.pairs.size() - cap);
    agent.appendStream(stream);
    agent.listen(stream);
    network.startSockets();
  }
  if (!agent.streams().empty()) ice::set_initial_states(agent.streams()[0]->checkList.pairs);
}

// The same with `peer` as the other side.
inline void iceSetUp(IcePeer& self, IcePeer& peer, Rtp::Session::Ice::Role role) {
  std::vector<IceRemoteStream> remote(peer.networks.size());
  for (orv::u32 i = 0; i < peer.networks.size(); ++i) {
    remote[i].credentials = peer.media(i).ice().local;
    remote[i].candidates = iceThroughSdp(peer.networks[i]->candidates().ref());
  }
  iceSetUpFrom(self, remote, role);
}

}  // namespace Rtp::Testing
