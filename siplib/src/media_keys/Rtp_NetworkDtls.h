// Rtp_NetworkDtls.h: the DTLS-SRTP key exchange (RFC 5763, RFC 5764) of one
// media stream. The stream's network starts it with the role that the SDP
// setup attribute gave and the peer's certificate fingerprint from the SDP.
// It runs one DTLS endpoint per component (RTP, and RTCP unless RTCP is
// multiplexed): as client (Active) or server (Passive). Received DTLS
// records are tested and queued on the media socket thread and handed to
// the engine on the logic thread; the engine's records go out on the
// component's socket. The peer is authenticated by the SHA/MD5 digest of
// the first certificate of its chain, which must equal the SDP fingerprint
// (compared as digest bytes, so the hexadecimal case does not matter);
// otherwise the handshake ends with a fatal bad_certificate alert. Once
// every running endpoint has connected, the negotiated protection profile
// is checked, the keys are exported with "EXTRACTOR-dtls_srtp" and, unless
// a key exchange of higher rank (ZRTP) already secures the stream, the
// stream's SRTP session is replaced by one keyed from DTLS.
//
// States: 0 "Inactive", 1 "Passive", 2 "Key Exchange in Progress",
// 3 "Finished", 4 "Error" (the first error is kept). Errors of domain
// "DTLS": 1 "Missing Private Certificate", 2 "Certificate Fingerprint
// Mismatch", 3 "Bad Srtp Profile", 4 "Dtls Error".
//
// Queues: each component's incoming queue holds at most 256 datagrams (the
// rest are dropped and counted) and is emptied whenever the endpoint is
// reset, so a new handshake never reads an old one's flights.
// Owns: its endpoints with their engines and queues, the copied fingerprint.
// Thread: the logic thread (the process message loop), except
//   takeRtpDatagram/takeRtcpDatagram, which the media socket threads call.
// Errors: failures end in the Error state with entries in errors().
#pragma once

#include <memory>
#include <mutex>

#include "Rtp_NetworkSrtp.h"
#include "Rtp_Settings.h"
#include "Rtp_StreamSharedState.h"
#include "Rtp_ThreadSafeSharedQueue.h"
#include "Rtp_UdpSocket.h"
#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_dtls_srtp_client.h"
#include "orv_error.h"
#include "orv_incident.h"
#include "orv_message.h"
#include "orv_private_certificate.h"
#include "orv_sdp_model.h"
#include "orv_string.h"
#include "orv_tls_pipe.h"
#include "orv_tls_server2.h"

namespace Rtp::Dtls::Error {

enum Code : orv::i32 {
  None = 0,
  MissingPrivateCertificate = 1,
  CertificateFingerprintMismatch = 2,
  BadSrtpProfile = 3,
  DtlsError = 4,
};

// The domain "DTLS"; unknown codes read "Unknown Error Code".
const orv::error_domain& domain() noexcept;

}  // namespace Rtp::Dtls::Error

namespace Rtp::Private {

class NetworkDtls {
 public:
  enum class State : u32 { Inactive = 0, Passive = 1, KeyExchangeInProgress = 2, Finished = 3, Error = 4 };
  // The desired DTLS role: Active is the client, Passive the server.
  enum class Mode : u32 { Unspecified = 0, Active = 1, Passive = 2 };

  // What the network lends: none of it is owned.
  struct Owner {
    const Rtp::Settings::Srtp* settings = nullptr;  // the session's SRTP settings
    StreamSharedState* stream = nullptr;
    UdpSocket* rtpSocket = nullptr;
    UdpSocket* rtcpSocket = nullptr;
    // The network's rtcp-mux flag (read under the network lock).
    orv::callback<bool()> rtcpMux;
  };

  // One component's DTLS engine and its datagram transport.
  struct DtlsEndpoint {
    using Queue = ThreadSafeSharedQueue<orv::array<u8>>;

    orv::auto_ptr<orv::protocol::tls::server2> server;
    orv::auto_ptr<orv::protocol::tls::dtls_srtp_client> client;
    u32 serverState = 0;
    u32 clientState = 0;
    orv::array<u16> profiles;  // negotiated use_srtp profiles
    orv::array<u8> mki;
    orv::pipe<orv::array<u8>> outgoing;
    orv::pipe<orv::array<u8>> received;  // application data: none in DTLS-SRTP
    Queue::Reader incoming;
    Queue::Sink incomingSink{incoming.makeSink()};
    QueueRing<orv::array<u8>> working;

    bool hasEngine() const noexcept { return static_cast<bool>(server) || static_cast<bool>(client); }
    bool connected() const noexcept;
    // Deletes the engines, clears the negotiated data and empties the
    // incoming queue.
    void reset();
  };

  explicit NetworkDtls(const Owner& owner);
  ~NetworkDtls();
  NetworkDtls(const NetworkDtls&) = delete;
  NetworkDtls& operator=(const NetworkDtls&) = delete;

  // Starts the exchange in the mode; ignored unless Inactive or Passive.
  NetworkDtls& start(Mode desired, const orv::sdp::fingerprint& theirs);
  // Cancels the state listener and returns to Inactive.
  void reset();
  State state() const;
  Mode currentMode() const noexcept;
  // Ours, then the engines' (RTP client, RTP server, RTCP client, RTCP server).
  void errors(orv::error_stack& out) const;
  // The owner's one-shot state listener, posted on the next state change.
  void setStateListener(orv::auto_ptr<orv::message>&& listener);
  // Media socket thread: true when the datagram is a DTLS record (then it
  // is queued, or dropped while Inactive or in Error).
  bool takeRtpDatagram(const u8* data, u32 length);
  bool takeRtcpDatagram(const u8* data, u32 length);
  // Datagrams dropped because a component's queue was full.
  u64 droppedDatagrams() const;
  bool hasPrivateCertificate() const noexcept { return static_cast<bool>(privateCertificate_); }
  // Our certificate's SDP fingerprint (RFC 8122): "sha-256" and the digest
  // of the leaf's DER in upper-case hex; empty without a certificate.
  const orv::sdp::fingerprint& localFingerprint() const noexcept { return localFingerprint_; }

  // The record test of RFC 7983 narrowed to DTLS 1.0/1.2 record headers:
  // at least 13 bytes, content type 20-23, version 0xFEFF or 0xFEFD, and a
  // length field that fits the bytes behind the header.
  static bool isDtlsRecord(const u8* data, u32 length) noexcept;
  // Whether the first certificate of the chain has the SDP fingerprint:
  // hash names "md5", "sha-1", "sha-224", "sha-256", "sha-384", "sha-512"
  // (any case), the value's hexadecimal digits (any case) decoded and
  // compared as digest bytes. An empty chain never matches.
  static bool fingerprintMatches(const orv::sdp::fingerprint& theirs, const orv::array<orv::array<u8>>& chain);
  // The engine options from the DTLS settings: versions from "1.0", "1.1"
  // or "1.2" ({3, 3} when empty), raised to DTLS 1.0 at least; the enabled
  // suites the TLS layer knows, without RC4, without ECDHE when no curve is
  // enabled, and only those the certificate's key can serve; the enabled
  // curves; the profiles of the enabled SRTP suites that DTLS-SRTP defines
  // (RFC 5764 section 4.1.2, RFC 7714 section 14.2); the RSA and DH minimum
  // sizes (1024 bits unless set).
  struct EngineOptions {
    orv::protocol::tls::protocol_version minVersion = orv::protocol::tls::tls_1_2;
    orv::protocol::tls::protocol_version maxVersion = orv::protocol::tls::tls_1_2;
    orv::array<orv::protocol::tls::cipher_suite> suites;
    orv::array<orv::protocol::tls::named_curve> curves;
    orv::array<u16> profiles;
    u32 minRsaBits = 1024;
    u32 minDhBits = 1024;
  };
  static EngineOptions buildOptions(const struct Rtp::Settings::Srtp::Dtls& dtls,
                                    const orv::protocol::tls::private_certificate& certificate);
  static orv::string_const_ref stateText(u32 value) noexcept;
  static orv::string_const_ref modeText(u32 value) noexcept;

 private:
  enum Component { Rtp = 0, Rtcp = 1 };

  void setState(State next);  // needs lock_
  void setError(Dtls::Error::Code code, const orv::location& where);
  void setErrorLocked(Dtls::Error::Code code, const orv::location& where);
  bool takeDatagram(Component component, const u8* data, u32 length);
  void startEndpoint(Component component, bool asClient);
  void armClientState(Component component);
  void armServerState(Component component);
  void clientStateChanged(Component component);
  void serverStateChanged(Component component);
  static orv::string_const_ref channelText(Component component) noexcept;
  // "Channel" and the engine's state text, for the transport entries.
  void logEngineState(orv::incident::hidden::log& log, Component component);
  void transportIncoming(Component component);
  void transportOutgoing(Component component);
  void dtlsConnected();
  bool exportKeys(DtlsEndpoint& endpoint, NetworkSrtp::Keys& keys);
  DtlsEndpoint& endpoint(Component component) noexcept { return component == Rtp ? rtp_ : rtcp_; }

  Owner owner_;
  orv::string logName_;
  mutable std::mutex lock_;  // guards state_ and errors_
  State state_ = State::Inactive;
  orv::error_stack errors_;
  orv::notifier stateNotifier_;
  DtlsEndpoint rtp_;
  DtlsEndpoint rtcp_;
  orv::sdp::fingerprint theirFingerprint_;
  orv::shared_ptr<orv::protocol::tls::private_certificate> privateCertificate_;
  orv::sdp::fingerprint localFingerprint_;  // fixed with the certificate
};

}  // namespace Rtp::Private
