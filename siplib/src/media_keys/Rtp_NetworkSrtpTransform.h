// Rtp_NetworkSrtpTransform.h: protection and unprotection of single SRTP
// and SRTCP packets with one crypto suite, and the session keys of both
// directions and both protocols.
//
// Two families: AES in counter mode with HMAC-SHA1 (RFC 3711; 192 and 256
// bits from RFC 6188) and AEAD AES-GCM (RFC 7714). Both encrypt and
// authenticate every packet sent; only received SRTCP with a clear E flag
// is accepted unencrypted, still authenticated.
//
// Session keys are derived from the master keys at creation (RFC 3711
// section 4.3) and again whenever the key derivation rate puts a packet
// into another r; an unprotect that fails puts the previous keys back, so a
// forged packet never changes the keys in use. The transform keeps no other
// per-packet state: the session computes indices and keeps the windows.
//
// Tags are compared whole, in constant time. When the key material carries
// an MKI, received packets must carry the same MKI before their tag.
//
// Owns: both key materials and the four session key sets, wiped on release.
// Thread: thread-compatible; called only through its session.
// Errors: packet operations report a Result, never throw (beyond the
//   foundation's allocation failures); create() gives no transform for key
//   material that does not fit a suite.
#pragma once

#include <memory>

#include "Rtp_NetworkSrtp.h"
#include "orv_srtp_profile.h"

namespace Rtp::Private {

class NetworkSrtp::Transform {
 public:
  virtual ~Transform();

  // A transform of the family of the RTP key material's profile, or null
  // when the profile is unknown or a key or salt length does not fit it
  // (the key materials are then released). `rtcpKeys` may be null: SRTCP
  // then uses the RTP key material.
  static std::unique_ptr<Transform> create(std::unique_ptr<Keys> rtpKeys, std::unique_ptr<Keys> rtcpKeys,
                                           bool ignoreRfc7714Errata4938, orv::string_const_ref ownerLogName);

  virtual void protectRtp(orv::array<u8>& packet, const PacketIndex& index, u32 ssrc, i32 payloadLength) = 0;
  [[nodiscard]] virtual Result unprotectRtp(orv::array<u8>& payload, const PacketIndex& index, u32 ssrc,
                                            orv::array_const_ref<u8> wholePacket) = 0;
  virtual void protectRtcp(orv::array<u8>& packet, i64 srtcpIndex, u32 ssrc) = 0;
  // `srtcpIndex` is set whenever the packet was long enough to read it; the
  // window is only read (the session records the index after Ok).
  [[nodiscard]] virtual Result unprotectRtcp(i64& srtcpIndex, orv::array<u8>& packet, u32 ssrc,
                                             const ReplayWindow& window) = 0;

  u32 profile() const noexcept { return m_profile; }
  const orv::protocol::srtp::parameters& parameters() const noexcept { return m_parameters; }
  const Keys& rtpKeys() const noexcept { return *m_rtpKeys; }
  const Keys& srtcpKeys() const noexcept { return m_rtcpKeys ? *m_rtcpKeys : *m_rtpKeys; }
  const orv::string& logName() const noexcept { return m_logName; }

  // Key set indices, in this order.
  enum Direction : i32 { SrtpSend = 0, SrtpReceive = 1, SrtcpSend = 2, SrtcpReceive = 3 };

  // Test hook: replaces a direction's session encryption key, salt and
  // (AES-CM) authentication key, as the published vectors give them after
  // key derivation. Never used by the product.
  virtual void setSessionKeysForTest(Direction direction, orv::array_const_ref<u8> encryptionKey,
                                     orv::array_const_ref<u8> salt, orv::array_const_ref<u8> authenticationKey) = 0;

 protected:
  Transform(u32 profile, std::unique_ptr<Keys> rtpKeys, std::unique_ptr<Keys> rtcpKeys,
            orv::string_const_ref ownerLogName, orv::string_const_ref classWord);

  // The master key and salt that feed a direction's key set.
  orv::array_const_ref<u8> masterKey(Direction direction) const noexcept;
  orv::array_const_ref<u8> masterSalt(Direction direction) const noexcept;
  // The key derivation rate governing a direction.
  i64 derivationRate(Direction direction) const noexcept;
  // The r of a packet index under a direction's rate (0 with no rate).
  i64 derivationIndex(Direction direction, i64 packetIndex) const noexcept;

  u32 m_profile;
  orv::protocol::srtp::parameters m_parameters;
  std::unique_ptr<Keys> m_rtpKeys;
  std::unique_ptr<Keys> m_rtcpKeys;
  orv::string m_logName;
};

// The SRTP key derivation function (RFC 3711 section 4.3.1 with the AES-CM
// PRF of 4.3.3; RFC 6188 for 24- and 32-byte master keys; RFC 7714 section
// 11 for 12-byte salts): fills `out` for a label and r. A 12-byte salt is
// XORed into bytes 2-13 of the PRF input (erratum 4938 of RFC 7714), or into
// bytes 4-15 with `ignoreRfc7714Errata4938`.
void deriveSrtpSessionKey(orv::array_const_ref<u8> masterKey, orv::array_const_ref<u8> masterSalt, u8 label, i64 r,
                          bool ignoreRfc7714Errata4938, orv::array_ref<u8> out);

}  // namespace Rtp::Private
