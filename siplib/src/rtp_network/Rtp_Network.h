// Rtp_Network.h: `Rtp::Private::Network`, the network side of one media
// stream: its RTP and RTCP sockets on an even/odd port pair of the session's
// range, the stream's key exchange (SDES keys handed in at start, DTLS-SRTP,
// ZRTP), the receive path (`NetworkReceiver`: datagrams sorted into DTLS,
// ZRTP, RTCP and RTP, SRTP removed, sources validated, packets delivered on
// the socket thread), the send path (`NetworkSender`: RTP, telephone events,
// keep-alives; RTCP on a randomised 2.5-7.5 s timer) and the ICE packet I/O
// of its sockets for the session's ICE agent (NetworkIce).
//
// States (setState; Error is final, the first error is kept):
//   Initializing -> Ready    both sockets gathered their candidates
//   Ready        -> Started  start() / startOrUpdate()
//   Started      -> Started  startOrUpdate() (a renegotiation)
//   Started      -> Ready    stop()
//   any          -> Error    fail(): a socket failed or could not be made
//                            (port range, eleven ports in use, creation),
//                            or a required key exchange failed
// Leaving Started (stop, failure, and an update that sets Started again)
// forgets the remote source: receive statistics, held packets, learned
// addresses and the sender's telephone-event state.
//
// Key exchange by rank (securityKindRank): DTLS or ZRTP start only when the
// stream's current kind ranks strictly lower; SDES keys and the keys of a
// finished DTLS handshake are installed when the current kind does not
// outrank them. Under "Required" no RTCP goes out before the exchange
// completes and no RTP (nor keep-alive) goes out or comes in without SRTP.
//
// Threads: construction, destruction, start/startOrUpdate/stop, every
//   socket, DTLS, ZRTP and ICE callback, both queue consumers and the RTCP
//   timer run on the logic thread (the session's dispatcher). The RTP socket
//   thread calls NetworkReceiver::incomingUdpDataSinkWrite, the RTCP socket
//   thread Network::incomingUdpDataSinkWrite; encoding threads call the
//   sender. What must reach the logic thread from the others crosses in a
//   ThreadSafeSharedQueue (RTCP datagrams, key-frame requests).
// Locks: the stream lock (StreamSharedState::lock) before the network lock
//   (m_lock), both RankedMutex (debug builds check the order); a queue lock
//   is taken with neither held. The SRTP session is used under the stream
//   lock only. State, rtcpMux, the learned addresses and the errors are
//   guarded by the network lock; the gathered flags belong to the logic
//   thread.
// Owns: both sockets, the DTLS and ZRTP endpoints, the queues, sender,
//   receiver and ICE glue. Borrows the session's shared state, the stream's
//   shared state, the packet sink and the socket context (all must outlive
//   the network).
// Errors: nothing throws past construction but allocation; failures enter
//   Error with entries in errors() and post the state listener.
#pragma once

#include <memory>
#include <optional>

#include "Rtp_LockOrder.h"
#include "Rtp_MediaSinks.h"
#include "Rtp_NetworkDtls.h"
#include "Rtp_NetworkIce.h"
#include "Rtp_NetworkZrtp.h"
#include "Rtp_SessionNetwork.h"
#include "Rtp_Settings.h"
#include "Rtp_StreamSharedState.h"
#include "Rtp_ThreadSafeSharedQueue.h"
#include "Rtp_UdpSocket.h"
#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_error.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_net_interface_detector.h"
#include "orv_sdp_model.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::random::uniform {
class generator;
}  // namespace orv::random::uniform

namespace Rtp::Private {

class Network;

// ---------------------------------------------------------------------------
// The ZRTP endpoint as the network drives it: an adapter over NetworkZrtp's
// protocol machine implements it; tests drive the network through a double.

class NetworkZrtpEndpoint {
 public:
  // The protocol machine's states, numbered as NetworkZrtp numbers them.
  using State = NetworkZrtp::State;
  using enum NetworkZrtp::State;

  virtual ~NetworkZrtpEndpoint() = default;
  // Logic thread unless said otherwise.
  virtual u32 state() const = 0;
  // Inactive, no errors, queues and counters emptied, no peer Hello.
  virtual void reset() = 0;
  // Starts the key agreement: `again` 0 at the network's start, 1 when it
  // starts again after an error under "Best Effort".
  virtual void start(u32 again) = 0;
  // RTP socket thread: true for every ZRTP datagram (at least 16 bytes, high
  // nibble of byte 0 equal to 1, magic cookie 0x5a525450 in bytes 4-7),
  // whether or not it was valid.
  virtual bool takeDatagram(const u8* data, u32 length) = 0;
  // RTP socket thread: an SRTP packet authenticated (completes the exchange
  // while waiting for Conf2ACK, RFC 6189 section 5.8).
  virtual void srtpPacketReceived() = 0;
  // One-shot: posted on the next state change.
  virtual void setStateListener(orv::auto_ptr<orv::message>&& listener) = 0;
  virtual void errors(orv::error_stack& out) const = 0;
  // "zrtp-hash:1.10 " and our Hello's hash for SDP; empty when unknown.
  virtual orv::string helloHashAttribute() const { return {}; }
  // The value of the peer's a=zrtp-hash ("1.10 " and 64 hex digits; empty
  // forgets it): its Hello must hash to it (RFC 6189 section 8.1). Given
  // before the start, so that the first Hello is already checked.
  virtual void setPeerHelloHash(orv::string_const_ref value) { (void)value; }
};

// What a ZRTP endpoint borrows from its network.
struct NetworkZrtpEndpointOwner {
  NetworkOwner shared;  // session and stream shared state
  const Settings::Zrtp* settings = nullptr;
  UdpSocket* rtpSocket = nullptr;  // ZRTP travels on the RTP component
  orv::string_const_ref logName;   // the network's
};
using NetworkZrtpFactory =
    orv::callback<std::unique_ptr<NetworkZrtpEndpoint>(const NetworkZrtpEndpointOwner& owner)>;

// ---------------------------------------------------------------------------
// What the media session hands a network when it makes one.

// The session's settings as the network reads them (a copy).
struct NetworkSettings {
  Settings::KeyExchangeMode dtlsMode = Settings::KeyExchangeMode::Disabled;
  Settings::KeyExchangeMode zrtpMode = Settings::KeyExchangeMode::Disabled;
  u32 natTraversalMode = 0;  // UdpSocket::NatTraversalMode
  // The STUN/TURN server; used when the mode is not 0.
  std::optional<UdpSocket::ServerSettings> server;
  // The RTP port range; u32 so that a configured value above 65535 is
  // refused, not wrapped. A usable range holds at least one even/odd pair.
  u32 rtpPortMin = 1025;
  u32 rtpPortMax = 65535;
  orv::string cname;
  // "DtmfRfc2833": "EnforceDurationIn8kHzTimestampUnits" and "Volume".
  bool enforceEventDurationIn8kHzUnits = false;
  u32 eventVolume = 10;
  Settings::Srtp srtp;  // DTLS engine settings and the RFC 7714 salt switch
  Settings::Zrtp zrtp;
};

// The services a network borrows (all must outlive it).
struct NetworkServices {
  SessionSharedState* session = nullptr;  // dispatcher, audio stream, ZRTP record
  UdpSocketContext* sockets = nullptr;    // how media sockets get their backend
  // The local addresses both sockets bind, and the signalling hints.
  orv::array<orv::network::interface_info> bindInterfaces;
  orv::network::address signallingLocalHint;
  orv::network::address signallingRemoteHint;
  // Ports, sequence numbers and report intervals; the lock when the
  // generator is shared with other threads.
  orv::random::uniform::generator* random = nullptr;
  std::mutex* randomLock = nullptr;
  // Makes the stream's ZRTP endpoint (makeNetworkZrtpFactory,
  // Rtp_NetworkZrtpEndpoint.h); none: an endpoint that fails at its start
  // ("Critical Software Error"), so "Required" never passes silently.
  NetworkZrtpFactory zrtp;
  // NTP time now (arrival times, report blocks); none: the wall clock.
  orv::callback<u64()> ntpNow;
};

namespace NetworkShared::Ctrl {
// An RTCP datagram on its way from a socket thread to the logic thread.
struct IncomingPacket {
  orv::network::address local;
  orv::network::address remote;
  orv::array<u8> bytes;
};
}  // namespace NetworkShared::Ctrl

// RTCP compound contents (sendRtcp flags).
namespace RtcpFlag {
inline constexpr u32 SenderReport = 1;
inline constexpr u32 ReceiverReport = 2;
inline constexpr u32 Sdes = 4;
inline constexpr u32 PictureLoss = 8;
inline constexpr u32 Periodic = SenderReport | Sdes;                  // 5
inline constexpr u32 AtStart = ReceiverReport | Sdes;                 // 6
inline constexpr u32 KeyFrame = SenderReport | Sdes | PictureLoss;    // 13
}  // namespace RtcpFlag

using ControlQueue = ThreadSafeSharedQueue<NetworkShared::Ctrl::IncomingPacket>;
using KeyFrameQueue = ThreadSafeSharedQueue<bool>;

// ---------------------------------------------------------------------------
// Receive path (Rtp_NetworkReceive.cpp): the RTP socket's sink.

class NetworkReceiver final : public Bridge::IIncomingUdpDataSink {
 public:
  NetworkReceiver(Network& network, ControlQueue::Sink controlWriter, IPacketSink& packetSink);
  ~NetworkReceiver() override;
  NetworkReceiver(const NetworkReceiver&) = delete;
  NetworkReceiver& operator=(const NetworkReceiver&) = delete;

  // RTP socket thread: one datagram (see the file's steps).
  void incomingUdpDataSinkWrite(const orv::network::address& local, const orv::network::address& remote,
                                const u8* data, i32 length) override;

  // Under the stream lock and the network lock: forget the remote source
  // (the network left Started).
  void forgetSourceLocked();

  // A received packet kept until its source is valid.
  struct HeldPacket {
    orv::network::address remote;
    ReceivedRtpPacket header;  // views empty; the bytes below
    u16 sequenceNumber = 0;
    orv::array<u8> extension;
    orv::array<u8> payload;
  };

 private:
  struct Parsed;
  void learnSourceLocked(const orv::network::address& remote);
  // Under both locks: whether a packet of another SSRC from `remote` may
  // end the current source (see the file's steps).
  bool mayReplaceSourceLocked(const orv::network::address& remote, u64 now) const;

  Network* m_network;
  ControlQueue::Sink m_controlWriter;
  IPacketSink* m_packetSink;
  // Socket-thread state (one socket thread at a time).
  orv::array<u8> m_decryptBuffer;
  orv::array<HeldPacket> m_delivering;  // scratch: held packets leaving
  // Guarded by the network lock.
  orv::network::address m_candidateSource;
  u32 m_runLength = 0;
  orv::array<HeldPacket> m_held;  // newest first, at most one
  orv::network::address m_sourceAddress;  // where the current source's packets come from
  u64 m_sourceHeardNtp = 0;               // its last packet (NTP time)
};

// ---------------------------------------------------------------------------
// Send path (Rtp_NetworkSend*.cpp): the stream's payload sink.

class NetworkSender final : public IPayloadSink {
 public:
  // `firstSequence` comes from the session's generator (only its low 16 bits
  // reach the wire).
  NetworkSender(Network& network, u32 firstSequence);
  ~NetworkSender() override;
  NetworkSender(const NetworkSender&) = delete;
  NetworkSender& operator=(const NetworkSender&) = delete;

  // Encoding threads.
  bool payloadSinkIsReady() override;
  void payloadSinkWrite(orv::array_const_ref<u8> payload, u32 timestamp, bool marker) override;
  void payloadSinkWriteEvent(u32 event, u32 volume, u32 duration, bool end) override;
  void payloadSinkWriteKeepAlive(orv::array_const_ref<u8> silence, u32 timestamp) override;

  // An RFC 4733 packet of the event in progress (or a new one): every packet
  // carries the event's first timestamp; `end` marks the final packets.
  void writeEvent(u32 timestamp, u8 eventCode, bool end);
  // A keep-alive, sent only when due (more than 10 s without media) or
  // forced; never unprotected while keys are required but missing.
  void writeKeepAlive(bool marker, u32 timestamp, orv::array_const_ref<u8> payload, bool force);

  // Under the stream lock and the network lock: the network left Started.
  void resetEventsLocked() noexcept;

  u32 firstSequence() const noexcept { return m_firstSequence; }

 private:
  // Under both locks: builds, protects and writes one RTP packet.
  void writeRtpPacketLocked(bool marker, u32 timestamp, orv::array_const_ref<u8> payload);

  Network* m_network;
  orv::array<u8> m_packet;  // reused for every packet (guarded by the stream lock)
  u32 m_firstSequence = 0;
  u32 m_nextSequence = 0;
  u32 m_lastTimestamp = 0;
  i64 m_lastSendTime = 0;  // performance counter
  bool m_eventStarted = false;
  bool m_eventEnded = true;
  u32 m_eventStartTimestamp = 0;
  u32 m_eventEndTimestamp = 0;
};

// ---------------------------------------------------------------------------
// The network.

class Network final : public Bridge::IIncomingUdpDataSink, public SessionNetwork {
 public:
  enum class State : u32 { Initializing = 0, Ready = 1, Started = 2, Error = 3 };
  // "Initializing", "Ready", "Started", "Error"; "!!!" otherwise.
  static orv::string_const_ref stateText(u32 state) noexcept;

  // (RTP, RTCP).
  struct AddressPair {
    orv::network::address rtp;
    orv::network::address rtcp;
  };

  // Ports are drawn at most this many times (one attempt, ten retries).
  static constexpr u32 kPortAttempts = 11;
  // Consecutive RTP packets from one address that make it the learned source.
  static constexpr u32 kLearnRunLength = 10;

  // Logic thread. Chooses the port pair and makes both sockets; a port range
  // that holds no pair, a socket that cannot be made, or eleven pairs in use
  // leave the network in Error (posted to the state listener once set).
  // `isAudio` picks the socket kinds (1/2 audio, 3/4 other).
  Network(const NetworkServices& services, const NetworkSettings& settings, StreamSharedState& stream,
          IPacketSink& packetSink, bool isAudio);
  ~Network() override;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // ---- Logic thread: the media session's calls ----
  // Posted on every state change; the listener reads state() and errors().
  // A change that happened while no listener was set (a failure during
  // construction) posts the next listener at once.
  void setStateListener(orv::auto_ptr<orv::message>&& listener);
  // The session's name for the same listener.
  void setStateChangedMessage(orv::auto_ptr<orv::message>&& changed) override {
    setStateListener(std::move(changed));
  }
  State networkState() const;
  orv::error_stack errors() const override;
  const orv::string& logName() const noexcept { return m_logName; }
  u16 rtpPort() const noexcept { return m_rtpPort; }

  // Only in Ready: otherwise the SDES keys are discarded and nothing happens.
  void start(const AddressPair& local, const AddressPair& remote, bool rtcpMux, NetworkDtls::Mode dtlsMode,
             const orv::sdp::fingerprint& fingerprint, std::unique_ptr<NetworkSrtp::Keys> sdesKeys);
  // In Ready or Started (a renegotiation updates the sockets' addresses).
  void startOrUpdate(const AddressPair& local, const AddressPair& remote, bool rtcpMux,
                     NetworkDtls::Mode dtlsMode, const orv::sdp::fingerprint& fingerprint,
                     std::unique_ptr<NetworkSrtp::Keys> sdesKeys);
  // Started becomes Ready; nothing otherwise.
  void stop() override;
  // The session's forms: start (Ready only) and update (Started only).
  void start(MediaParameters&& parameters) override;
  void update(MediaParameters&& parameters) override;
  // The source that sent ten consecutive RTP packets and the source of the
  // last understood RTCP compound packet (empty until known); with SRTP
  // only authenticated packets reach either.
  LearnedAddresses learnedRemoteAddresses() const override;
  // In Ready or Started: the id of the local candidate with this address; 0
  // when none matches or in other states.
  u32 findLocalCandidateId(const orv::network::address& address) const;
  // The RTP socket's NAT-traversal status; empty without a socket.
  NetworkNatStatus natTraversalStatus() const override;
  // The local candidates of the RTP socket, then of the RTCP socket.
  void collectCandidates(orv::array<orv::network::ice::candidate_ref>& out) const override;
  // The peer's reports about our stream as the receive path counted them;
  // under SRTP only authenticated reports reach the counters.
  PeerReceiverReport peerReceiverReport() const override;

  // ---- ICE (logic thread): the sockets' ICE packet I/O; none without sockets ----
  IceNetwork* ice() override { return m_ice.get(); }

  // ---- Send-path entries (Rtp_NetworkSend*.cpp) ----
  // Encoding thread: the sender's keep-alive, then a pending local key-frame
  // request (FIR now, PLI through the key-frame queue).
  void writeKeepAlive(bool marker, u32 timestamp, orv::array_const_ref<u8> payload, bool force);
  // Logic thread: one compound RTCP packet (RtcpFlag bits).
  void sendRtcp(u32 flags);
  // Logic thread: sendRtcp, then the next periodic report after 2.5-7.5 s.
  void sendRtcpAndReschedule(u32 flags);
  // Logic thread: consumer of the key-frame queue.
  void processKeyFrameRequests();

  // ---- Receive path (Rtp_NetworkReceive.cpp) ----
  // RTCP socket thread: DTLS to the endpoint, RTCP to the control queue.
  void incomingUdpDataSinkWrite(const orv::network::address& local, const orv::network::address& remote,
                                const u8* data, i32 length) override;
  // Logic thread: consumer of the control queue.
  void processIncomingControlPackets();

  // ---- SessionNetwork ----
  u32 state() const override { return static_cast<u32>(networkState()); }
  orv::network::address defaultLocalRtpAddress() const override;
  orv::network::address defaultLocalRtcpAddress() const override;
  NetworkType networkType(const orv::network::address& local) const override;
  orv::sdp::fingerprint localFingerprint() const override;
  u32 dtlsRoleState() const override;
  orv::string zrtpHashAttribute() const override;
  void setOurSsrc(u32 ssrc) override;
  IPayloadSink& sender() override { return *m_sender; }

  // Parts the sender, the receiver and tests reach.
  StreamSharedState& stream() const noexcept { return *m_stream; }
  const NetworkSettings& settings() const noexcept { return m_settings; }
  NetworkDtls* dtls() const noexcept { return m_dtls.get(); }
  NetworkZrtpEndpoint* zrtp() const noexcept { return m_zrtp.get(); }
  UdpSocket* rtpSocket() const noexcept { return m_rtpSocket.get(); }
  UdpSocket* rtcpSocket() const noexcept { return m_rtcpSocket.get(); }
  NetworkReceiver& receiver() noexcept { return *m_receiver; }
  NetworkSender& payloadSender() noexcept { return *m_sender; }
  bool isAudio() const noexcept { return m_isAudio; }
  // The network lock (rank 2: take the stream lock first when both).
  RankedMutex& lock() const noexcept { return m_lock; }
  // Under the network lock.
  State stateLocked() const noexcept { return m_state; }
  bool rtcpMuxLocked() const noexcept { return m_rtcpMux != 0; }
  orv::network::address& learnedRtpSourceLocked() noexcept { return m_learnedRtpSource; }
  // The remote RTP address of the last start or update.
  const orv::network::address& remoteRtpLocked() const noexcept { return m_remoteRtp; }
  orv::network::address& lastRtcpSourceLocked() noexcept { return m_lastRtcpSource; }
  // NTP time now (the services' clock).
  u64 ntpNow() const;
  // A value in [0, max] from the session's generator.
  u32 drawRandom(u32 max);

  // Under the stream lock and the network lock: whether the settings
  // require DTLS or ZRTP keys that the stream does not have yet.
  bool keysRequiredButMissingLocked() const;
  // Under the stream lock: no SRTP session although SDES keys were handed
  // in or DTLS or ZRTP is "Required" (received RTP is then dropped).
  bool securityRequiredButMissingLocked() const;

  // Logic thread: the failure of a required part; the first error is kept.
  void fail(const orv::error_domain& domain, i32 code, const orv::location& where, orv::string_const_ref note = {});
  void fail(const orv::error_stack& errors);

 private:
  class UnavailableZrtp;

  // Construction steps.
  bool openSockets();
  u16 drawEvenPort(u32 minimum, u32 maximum);

  // Logic thread callbacks (each re-installs itself).
  void rtpSocketStateChanged();
  void rtcpSocketStateChanged();
  void socketStateChanged(bool rtp);
  void rtpSocketGathered();
  void rtcpSocketGathered();
  void socketGathered(bool rtp);
  void dtlsStateChanged();
  void zrtpStateChanged();

  // Under the stream lock and the network lock.
  void setStateLocked(State next);
  // Takes both locks.
  void setState(State next);
  void failLocked(orv::error_stack&& errors);
  void startRtcp();
  void installSdesKeysLocked(std::unique_ptr<NetworkSrtp::Keys> keys);

  // Receive path helpers (Rtp_NetworkReceive.cpp).
  void processControlPacket(NetworkShared::Ctrl::IncomingPacket& item);
  void processReportBlocks(orv::array_const_ref<Rtcp::ReportBlock> blocks);

  NetworkServices m_services;
  std::unique_ptr<orv::random::uniform::generator> m_ownRandom;  // when the services bring none
  NetworkSettings m_settings;
  StreamSharedState* m_stream;
  IPacketSink* m_packetSink;
  bool m_isAudio;
  orv::string m_logName;
  orv::error_stack m_errors;  // guarded by m_lock
  u16 m_rtpPort = 0;
  std::unique_ptr<UdpSocket> m_rtpSocket;
  bool m_rtpSocketGathered = false;
  std::unique_ptr<UdpSocket> m_rtcpSocket;
  bool m_rtcpSocketGathered = false;
  mutable RankedMutex m_lock{LockRank::Network};
  State m_state = State::Initializing;  // guarded by m_lock
  u32 m_rtcpMux = 0;                    // guarded by m_lock
  orv::network::address m_learnedRtpSource;  // guarded by m_lock
  orv::network::address m_remoteRtp;         // guarded by m_lock
  orv::network::address m_lastRtcpSource;    // guarded by m_lock
  orv::notifier m_stateNotifier;
  bool m_unheardStateChange = false;  // logic thread: changed while no listener was set
  std::unique_ptr<NetworkDtls> m_dtls;
  std::unique_ptr<NetworkZrtpEndpoint> m_zrtp;
  bool m_dtlsCompletedOnce = false;
  bool m_zrtpCompletedOnce = false;
  bool m_sdesGiven = false;  // guarded by the stream lock: SDES keys were handed in
  Rtcp::KeyFrameRequestLimiter m_keyFrameLimiter;  // logic thread
  ControlQueue::Reader m_controlReader;
  QueueRing<NetworkShared::Ctrl::IncomingPacket> m_controlWorking;
  ControlQueue::Sink m_controlWriter{m_controlReader.makeSink()};
  KeyFrameQueue::Reader m_keyFrameReader;
  QueueRing<bool> m_keyFrameWorking;
  KeyFrameQueue::Sink m_keyFrameWriter{m_keyFrameReader.makeSink()};
  std::unique_ptr<NetworkSender> m_sender;
  std::unique_ptr<NetworkReceiver> m_receiver;
  std::unique_ptr<NetworkIce> m_ice;
  orv::notifier m_rtcpTimer;
  orv::array<u8> m_rtcpPacket;  // logic thread: the compound being built
};

}  // namespace Rtp::Private
