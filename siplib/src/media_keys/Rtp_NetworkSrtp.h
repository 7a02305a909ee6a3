// Rtp_NetworkSrtp.h: the SRTP state of one media stream (RFC 3711): one
// transform (Rtp_NetworkSrtpTransform.h) with the session keys, and beside
// it the per-SSRC contexts: roll-over counter and highest sequence number
// for SRTP in each direction, the next SRTCP index for sending, and a replay
// window for each received source.
//
// Receive contexts are stored only once a packet of their SSRC has
// authenticated: a forged packet creates nothing, so it can neither grow the
// session nor move a genuine source's counters. At most kMaxReceiveContexts
// of each kind are kept; a new source evicts the least recently used one.
// Send contexts belong to our own SSRCs and are never evicted.
//
// New keys never enter an existing session: the owner replaces the whole
// session, so counters, indices and windows restart with the new keys.
//
// Owns: the transform (which wipes its keys) and the context arrays.
// Thread: thread-compatible; the owner calls it under the stream lock only.
// Errors: packet operations report a Result and throw nothing but the
//   foundation's allocation failures; the constructors throw
//   `orv::general_exception` for key material no transform accepts (an
//   unknown profile, or key or salt lengths that do not fit it).
#pragma once

#include <memory>

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::Private {

using orv::i32;
using orv::i64;
using orv::u16;
using orv::u32;
using orv::u64;
using orv::u8;

class NetworkSrtp {
 public:
  // Result of a packet operation; every packet that is not Ok is dropped.
  enum Result : u32 { Ok = 0, Malformed = 1, AuthenticationFailed = 2, Replayed = 3 };

  // Key material of one key exchange (SDES, DTLS-SRTP or ZRTP), handed over
  // by unique ownership. Every byte array is wiped when released.
  struct Keys {
    u32 profile = 0;                // 1..8, orv_srtp_profile.h
    orv::array<u8> localMasterKey;  // protects what we send
    orv::array<u8> localMasterSalt;
    orv::array<u8> remoteMasterKey;  // unprotects what the peer sends
    orv::array<u8> remoteMasterSalt;
    orv::array<u8> mki;  // empty unless the key exchange supplied one (RFC 3711 section 3.1)
    u64 maxSrtpPackets = 0;
    u64 maxSrtcpPackets = 0;
    i64 keyDerivationRate = 0;  // 0: session keys derived once

    // Keys for a profile with its lifetimes from the suite table and empty
    // key arrays.
    static std::unique_ptr<Keys> forProfile(u32 profile);

    // SHA-1 over a big-endian serialisation of every field; the media
    // session compares fingerprints to notice that a stream's keys changed.
    void fingerprint(u8 (&out)[20]) const noexcept;
  };

  // The packet index estimated for an SRTP packet (RFC 3711 section 3.3.1).
  struct PacketIndex {
    u32 rocGuess = 1;  // 0: ROC - 1, 1: ROC, 2: ROC + 1
    u64 roc = 0;       // the estimated roll-over counter v (low 32 bits used)
    i64 index = 0;     // v * 65536 + SEQ; negative when v = -1
  };

  // Received indices base .. base + 127, one flag each; below the base
  // counts as replayed (RFC 3711 section 3.3.2).
  struct ReplayWindow {
    static constexpr i32 kSize = 128;
    i64 base = 0;
    u8 flags[kSize] = {};

    [[nodiscard]] bool isReplayed(i64 index) const noexcept;
    // Records an accepted index, moving the window forward when it lies
    // beyond: first past the run of received indices at its start, then as
    // far as needed to hold the index in its last place.
    void accept(i64 index) noexcept;
  };

  class Transform;

  static constexpr i32 kMaxReceiveContexts = 32;

  // One key material for SRTP and SRTCP (SDES, ZRTP, DTLS-SRTP with
  // rtcp-mux), or an RTP and a separate RTCP key material (DTLS-SRTP on
  // two components). `ignoreRfc7714Errata4938` places a 12-byte AEAD master
  // salt as RFC 7714 printed it instead of as its erratum 4938 corrects it.
  NetworkSrtp(orv::string_const_ref ownerLogName, std::unique_ptr<Keys> keys, bool ignoreRfc7714Errata4938);
  NetworkSrtp(orv::string_const_ref ownerLogName, std::unique_ptr<Keys> rtpKeys, std::unique_ptr<Keys> rtcpKeys,
              bool ignoreRfc7714Errata4938);
  NetworkSrtp(const NetworkSrtp&) = delete;
  NetworkSrtp& operator=(const NetworkSrtp&) = delete;
  ~NetworkSrtp();

  // Protects an RTP packet in place: its last `payloadLength` bytes
  // (payload and padding) are encrypted; the MKI and the tag are appended.
  // Precondition: 0 <= payloadLength <= packet.size().
  void protectRtp(orv::array<u8>& packet, u16 sequenceNumber, u32 ssrc, i32 payloadLength);

  // `payload` holds what follows the RTP header (ciphertext, MKI, tag);
  // `wholePacket` the datagram, header included, with `payload`'s bytes at
  // its end. On Ok the payload holds the plain payload; otherwise neither
  // it nor the session changed.
  [[nodiscard]] Result unprotectRtp(orv::array<u8>& payload, u16 sequenceNumber, u32 ssrc,
                                    orv::array_const_ref<u8> wholePacket);

  // Protects a compound RTCP packet in place (RFC 3711 section 3.4).
  // Precondition: packet.size() >= 8.
  void protectRtcp(orv::array<u8>& packet, u32 senderSsrc);

  // On Ok the packet holds the plain compound RTCP packet.
  [[nodiscard]] Result unprotectRtcp(orv::array<u8>& packet, u32 senderSsrc);

  // True when sending for our SSRC must stop: its SRTP or SRTCP packet
  // count reached the key material's lifetime. Creates no context.
  [[nodiscard]] bool isKeyLifetimeExhausted(u32 ssrc) const noexcept;

  const orv::string& logName() const noexcept { return m_logName; }
  // The transform with the master keys it was made from.
  const Transform& transform() const noexcept { return *m_transform; }
  i32 srtpReceiveContextCount() const noexcept { return m_srtpReceive.size(); }
  i32 srtcpReceiveContextCount() const noexcept { return m_srtcpReceive.size(); }

 private:
  struct SrtpReceiveContext {
    u32 ssrc = 0;
    u64 roc = 0;
    i64 highest = 0;  // s_l
    bool initialised = false;
    u64 lastUse = 0;
    ReplayWindow window;
  };
  struct SrtpSendContext {
    u32 ssrc = 0;
    u64 roc = 0;
    i64 highest = 0;
    bool initialised = false;
    u64 packetsSent = 0;
  };
  struct SrtcpReceiveContext {
    u32 ssrc = 0;
    u64 lastUse = 0;
    ReplayWindow window;
  };
  struct SrtcpSendContext {
    u32 ssrc = 0;
    i64 nextIndex = 0;
    u64 packetsSent = 0;
  };

  template <class Context>
  static i32 lowerBound(const orv::array<Context>& contexts, u32 ssrc) noexcept;
  template <class Context>
  static Context* find(orv::array<Context>& contexts, u32 ssrc) noexcept;
  template <class Context>
  static const Context* find(const orv::array<Context>& contexts, u32 ssrc) noexcept;
  template <class Context>
  static Context& findOrInsert(orv::array<Context>& contexts, u32 ssrc);
  template <class Context>
  void storeReceiveContext(orv::array<Context>& contexts, const Context& context);

  orv::string m_logName;
  std::unique_ptr<Transform> m_transform;
  orv::array<SrtpReceiveContext> m_srtpReceive;
  orv::array<SrtpSendContext> m_srtpSend;
  orv::array<SrtcpReceiveContext> m_srtcpReceive;
  orv::array<SrtcpSendContext> m_srtcpSend;
  u64 m_useClock = 0;  // orders receive contexts by last use
};

// The roll-over counter estimate (RFC 3711 section 3.3.1 and appendix A)
// for a sequence number against a context's counter and s_l.
NetworkSrtp::PacketIndex estimatePacketIndex(u64 roc, i64 highest, u16 sequenceNumber) noexcept;

}  // namespace Rtp::Private
