// Rtp_SessionNetwork.h: what a media session reads of and hands to the
// media network of one of its audio or video streams: its state, default
// local addresses, the network type of a local address, the local DTLS
// fingerprint and role state, the ZRTP hash attribute, our outgoing SSRC,
// the sender the stream's payload operations forward to, starting,
// updating and stopping its media with the chosen addresses and keys, the
// remote addresses it learned from received media, and what the session's
// network choice and status reports read (state message, candidates,
// errors, NAT traversal status, the peer's last receiver report). The RTP
// network implements it; tests install doubles. The later operations have
// defaults so that a network without them still serves the description
// writer.
// Thread: the logic thread, except sender(), which the stream calls under
//   its send lock from the encoding threads.
// Errors: none; an unprepared part answers an empty value.
#pragma once

#include <memory>

#include "Rtp_MediaSinks.h"
#include "Rtp_NetworkSrtp.h"
#include "Rtp_Rtcp.h"
#include "orv_auto_ptr.h"
#include "orv_error.h"
#include "orv_ice_model.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_sdp_model.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::Private {

class IceNetwork;  // Rtp_NetworkIce.h

// The codec lists of the settings are chosen by this: 0 Wifi, 1 ThreeG.
enum class NetworkType : u32 { Wifi = 0, ThreeG = 1 };
orv::string_const_ref networkTypeText(NetworkType type) noexcept;

// The four addresses media flows between.
struct MediaAddresses {
  orv::network::address localRtp, localRtcp, remoteRtp, remoteRtcp;
  bool operator==(const MediaAddresses& other) const noexcept {
    return localRtp == other.localRtp && localRtcp == other.localRtcp && remoteRtp == other.remoteRtp &&
           remoteRtcp == other.remoteRtcp;
  }
};

// What starting or updating a network's media takes.
struct MediaParameters {
  MediaAddresses addresses;
  bool rtcpMux = false;
  u32 ourDtlsRole = 0;  // 0 none, 1 active, 2 passive
  orv::sdp::fingerprint theirFingerprint;
  // New SDES keys, or none when the keys did not change.
  std::unique_ptr<NetworkSrtp::Keys> sdesKeys;
  // Their a=zrtp-hash value for this stream; empty when they sent none.
  orv::string theirZrtpHash;
};

// The source addresses of the media received last on the RTP and the RTCP
// socket (empty when none arrived), each with whether the packets it sent
// passed SRTP (SRTCP) authentication, and whether the network holds an
// SRTP session now. Outgoing media may latch to an address only when it
// authenticated, unless the stream carries plain RTP.
struct LearnedAddresses {
  orv::network::address rtp, rtcp;
  bool rtpAuthenticated = false;
  bool rtcpAuthenticated = false;
  bool srtpActive = false;
};

// The NAT traversal status of a network (its RTP socket's view).
struct NetworkNatStatus {
  u32 kind = 0;  // 1 for a cellular interface, else 0
  orv::network::address localAddress;
  orv::string interfaceName;
  orv::string label;
  bool natDetected = false;
  bool symmetricNatDetected = false;
  bool relayInUse = false;
  orv::network::address relayServer;
};

// The peer's last receiver report about what we send, as the network
// recorded it, with how it arrived: under SRTP only an authenticated report
// may steer our sending (Rtcp::mayActOn).
struct PeerReceiverReport {
  u64 counter = 0;  // reports recorded so far
  i32 lossPercent = 0;
  Rtcp::Protection protection = Rtcp::Protection::Plain;
  Rtcp::Authenticated authenticated = Rtcp::Authenticated::No;
};

class SessionNetwork {
 public:
  // 1 ready (sockets and local candidates known), 2 started, 3 failed;
  // other values while it prepares.
  enum : u32 { Ready = 1, Started = 2, Failed = 3 };

  virtual ~SessionNetwork() = default;
  virtual u32 state() const = 0;
  virtual orv::network::address defaultLocalRtpAddress() const = 0;
  virtual orv::network::address defaultLocalRtcpAddress() const = 0;
  // Wifi unless the address belongs to a cellular interface; Wifi also
  // while the network is neither ready nor started.
  virtual NetworkType networkType(const orv::network::address& local) const = 0;
  // Empty while DTLS is not prepared.
  virtual orv::sdp::fingerprint localFingerprint() const = 0;
  // 1 when the first of the two DTLS endpoints exists, else 2 when the
  // second does, else 0.
  virtual u32 dtlsRoleState() const = 0;
  // "zrtp-hash:1.10 " and the hex SHA-256 of our Hello; empty without ZRTP.
  virtual orv::string zrtpHashAttribute() const = 0;
  // The SSRC of what we send (RTP, SRTP and ZRTP headers).
  virtual void setOurSsrc(u32 ssrc) = 0;
  virtual IPayloadSink& sender() = 0;
  // The ICE packet I/O of the network; none without ICE support.
  virtual IceNetwork* ice() { return nullptr; }

  // Media control. The defaults serve networks that carry no media (test
  // doubles of other parts); the RTP network overrides all four.
  // Only when Ready: sets up media and its security for the addresses and
  // moves to Started. Other states ignore it (the keys are dropped).
  virtual void start(MediaParameters&& parameters) { (void)parameters; }
  // Only when Started: applies new addresses and keys in place.
  virtual void update(MediaParameters&& parameters) { (void)parameters; }
  // Only when Started: stops sending and receiving, back to Ready.
  virtual void stop() {}
  virtual LearnedAddresses learnedRemoteAddresses() const { return {}; }

  // Posted once at the next change of state(); posting consumes it.
  virtual void setStateChangedMessage(orv::auto_ptr<orv::message>&& changed) { (void)changed; }
  // The local candidates of the RTP socket, then of the RTCP socket.
  virtual void collectCandidates(orv::array<orv::network::ice::candidate_ref>& out) const { (void)out; }
  // Why the network failed (state 3).
  virtual orv::error_stack errors() const { return {}; }
  virtual NetworkNatStatus natTraversalStatus() const { return {}; }
  virtual PeerReceiverReport peerReceiverReport() const { return {}; }
};

}  // namespace Rtp::Private
