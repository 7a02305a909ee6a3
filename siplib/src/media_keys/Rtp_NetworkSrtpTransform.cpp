#include "Rtp_NetworkSrtpTransform.h"

#include <cstring>

#include "orv_aes.h"
#include "orv_constant_time.h"
#include "orv_convert.h"
#include "orv_gcm.h"
#include "orv_hash_hmac.h"
#include "orv_memory.h"

namespace Rtp::Private {
namespace {

using orv::array_const_ref;
using orv::array_ref;
using Gcm = orv::block_cipher_mode_of_operation::aead::gcm_aes;
using HmacSha1 = orv::hash::hmac<orv::hash::sha1::computer_optimized>;

constexpr i32 kAesCmSaltLength = 14;
constexpr i32 kAeadSaltLength = 12;
constexpr i32 kAeadTagLength = 16;
constexpr i32 kRtcpHeaderLength = 8;
constexpr i32 kSrtcpIndexLength = 4;
constexpr u32 kEncryptedFlag = 0x80000000u;
// SRTCP always carries an 80-bit tag with the HMAC-SHA1 suites (RFC 3711
// section 4.2 and the SDES suites of RFC 4568 section 6.2).
constexpr i32 kSrtcpHmacTagLength = 10;
// Keystream blocks encrypted per AES call, so the hardware path pipelines.
constexpr i32 kKeystreamBlocks = 8;

// Labels of RFC 3711 section 4.3.2.
constexpr u8 kLabelEncryption = 0;
constexpr u8 kLabelAuthentication = 1;
constexpr u8 kLabelSalt = 2;
constexpr u8 kSrtcpLabelOffset = 3;

inline void storeBe32(u8* out, u32 value) noexcept {
  out[0] = static_cast<u8>(value >> 24);
  out[1] = static_cast<u8>(value >> 16);
  out[2] = static_cast<u8>(value >> 8);
  out[3] = static_cast<u8>(value);
}

inline u32 loadBe32(const u8* in) noexcept {
  return (u32{in[0]} << 24) | (u32{in[1]} << 16) | (u32{in[2]} << 8) | u32{in[3]};
}

// Adds one to a 16-byte big-endian counter block.
inline void incrementBlock(u8* block) noexcept {
  for (i32 i = 15; i >= 0; --i) {
    if (++block[i] != 0) break;
  }
}

// XORs the AES counter-mode keystream that starts at `counter` into the
// bytes, 16 bytes per block, several blocks per AES call.
void xorCounterKeystream(const orv::aes_optimized2& cipher, u8 (&counter)[16], u8* data, i32 length) noexcept {
  u8 keystream[kKeystreamBlocks * 16];
  while (length > 0) {
    const i32 blocks = std::min(kKeystreamBlocks, (length + 15) / 16);
    for (i32 b = 0; b < blocks; ++b) {
      std::memcpy(keystream + 16 * b, counter, 16);
      incrementBlock(counter);
    }
    orv::hidden::aes_encrypt_blocks(cipher, keystream, static_cast<std::size_t>(blocks));
    const i32 n = std::min(length, blocks * 16);
    for (i32 i = 0; i < n; ++i) data[i] ^= keystream[i];
    data += n;
    length -= n;
  }
  orv::hidden::wipe(keystream, sizeof(keystream));
}

// RFC 3711 section 4.1.1: IV = (salt * 2^16) XOR (SSRC * 2^64) XOR (index * 2^16).
void aesCmXor(const orv::aes_optimized2& cipher, const u8* salt, u32 ssrc, i64 index, u8* data, i32 length) noexcept {
  u8 counter[16] = {};
  std::memcpy(counter, salt, kAesCmSaltLength);
  u8 ssrcBytes[4];
  storeBe32(ssrcBytes, ssrc);
  for (i32 i = 0; i < 4; ++i) counter[4 + i] ^= ssrcBytes[i];
  const u64 packetIndex = static_cast<u64>(index);
  for (i32 i = 0; i < 8; ++i) counter[6 + i] ^= static_cast<u8>(packetIndex >> (56 - 8 * i));
  xorCounterKeystream(cipher, counter, data, length);
  orv::hidden::wipe(counter, sizeof(counter));
}

// RFC 7714 sections 8.1 and 9.1: 00 00 || SSRC || 48-bit index, XOR salt.
void aeadIv(const u8* salt, u32 ssrc, u64 index48, u8 (&iv)[12]) noexcept {
  iv[0] = 0;
  iv[1] = 0;
  storeBe32(iv + 2, ssrc);
  for (i32 i = 0; i < 6; ++i) iv[6 + i] = static_cast<u8>(index48 >> (40 - 8 * i));
  for (i32 i = 0; i < kAeadSaltLength; ++i) iv[i] ^= salt[i];
}

// MKI check of a received packet; the MKI is public, but comparing it in
// constant time costs nothing and keeps one path.
bool sameMki(const u8* received, array_const_ref<u8> expected) noexcept {
  return orv::constant_time::equal(array_const_ref<u8>(received, expected.size()), expected);
}

}  // namespace

void deriveSrtpSessionKey(array_const_ref<u8> masterKey, array_const_ref<u8> masterSalt, u8 label, i64 r,
                          bool ignoreRfc7714Errata4938, array_ref<u8> out) {
  u8 x[16] = {};
  x[9] = label;
  const u64 r48 = static_cast<u64>(r);
  for (i32 i = 0; i < 6; ++i) x[10 + i] ^= static_cast<u8>(r48 >> (40 - 8 * i));
  // The salt's last byte falls on byte 15 (14 bytes: bytes 2-15); a 12-byte
  // AEAD salt covers bytes 2-13 as erratum 4938 of RFC 7714 corrects it,
  // or 4-15 as the RFC's text had it.
  const i32 saltLength = std::min(masterSalt.size(), 14);
  const i32 saltEnd = (saltLength == kAeadSaltLength && !ignoreRfc7714Errata4938) ? 14 : 16;
  for (i32 i = 0; i < saltLength; ++i) x[saltEnd - saltLength + i] ^= masterSalt[i];
  u8 counter[16] = {};
  std::memcpy(counter, x + 2, 14);  // IV = x * 2^16
  orv::aes_optimized2 cipher{};
  cipher.set_encryption_key(masterKey);
  std::memset(out.data(), 0, static_cast<std::size_t>(out.size()));
  xorCounterKeystream(cipher, counter, out.data(), out.size());
  cipher.clear();
  orv::hidden::wipe(x, sizeof(x));
  orv::hidden::wipe(counter, sizeof(counter));
}

NetworkSrtp::Transform::Transform(u32 profile, std::unique_ptr<Keys> rtpKeys, std::unique_ptr<Keys> rtcpKeys,
                                  orv::string_const_ref ownerLogName, orv::string_const_ref classWord)
    : m_profile(profile),
      m_parameters(orv::protocol::srtp::crypto_suite_parameters(profile)),
      m_rtpKeys(std::move(rtpKeys)),
      m_rtcpKeys(std::move(rtcpKeys)),
      m_logName(ownerLogName) {
  orv::append_indexed(m_logName, classWord, reinterpret_cast<std::uintptr_t>(this));
}

NetworkSrtp::Transform::~Transform() = default;

array_const_ref<u8> NetworkSrtp::Transform::masterKey(Direction direction) const noexcept {
  const Keys& keys = direction < SrtcpSend ? *m_rtpKeys : srtcpKeys();
  return (direction == SrtpSend || direction == SrtcpSend) ? keys.localMasterKey.ref() : keys.remoteMasterKey.ref();
}

array_const_ref<u8> NetworkSrtp::Transform::masterSalt(Direction direction) const noexcept {
  const Keys& keys = direction < SrtcpSend ? *m_rtpKeys : srtcpKeys();
  return (direction == SrtpSend || direction == SrtcpSend) ? keys.localMasterSalt.ref() : keys.remoteMasterSalt.ref();
}

i64 NetworkSrtp::Transform::derivationRate(Direction direction) const noexcept {
  return direction < SrtcpSend ? m_rtpKeys->keyDerivationRate : srtcpKeys().keyDerivationRate;
}

i64 NetworkSrtp::Transform::derivationIndex(Direction direction, i64 packetIndex) const noexcept {
  const i64 rate = derivationRate(direction);
  return rate > 0 && packetIndex > 0 ? packetIndex / rate : 0;
}

namespace {

// What both families share: four key sets, re-derived by the key derivation
// rate, the previous set kept aside while an unprotect decides.
template <class KeySet>
class KeyedTransform : public NetworkSrtp::Transform {
 protected:
  KeyedTransform(u32 profile, std::unique_ptr<NetworkSrtp::Keys> rtpKeys, std::unique_ptr<NetworkSrtp::Keys> rtcpKeys,
                 bool ignoreRfc7714Errata4938, orv::string_const_ref ownerLogName, orv::string_const_ref classWord)
      : Transform(profile, std::move(rtpKeys), std::move(rtcpKeys), ownerLogName, classWord),
        m_ignoreRfc7714Errata4938(ignoreRfc7714Errata4938) {
    for (i32 d = 0; d < 4; ++d) m_sets[d] = derive(static_cast<Direction>(d), 0);
  }

  std::unique_ptr<KeySet> derive(Direction direction, i64 r) const {
    const bool rtcp = direction >= SrtcpSend;
    const u8 offset = rtcp ? kSrtcpLabelOffset : 0;
    const auto key = masterKey(direction);
    const auto salt = masterSalt(direction);
    u8 encryption[32];
    u8 sessionSalt[14];
    u8 authentication[20];
    const i32 keyLength = static_cast<i32>(m_parameters.master_key_length);
    const i32 saltLength = static_cast<i32>(m_parameters.session_salt_length);
    const i32 authLength = static_cast<i32>(m_parameters.session_auth_key_length);
    deriveSrtpSessionKey(key, salt, static_cast<u8>(kLabelEncryption + offset), r, m_ignoreRfc7714Errata4938,
                         array_ref<u8>(encryption, keyLength));
    deriveSrtpSessionKey(key, salt, static_cast<u8>(kLabelSalt + offset), r, m_ignoreRfc7714Errata4938,
                         array_ref<u8>(sessionSalt, saltLength));
    if (authLength > 0) {
      deriveSrtpSessionKey(key, salt, static_cast<u8>(kLabelAuthentication + offset), r, m_ignoreRfc7714Errata4938,
                           array_ref<u8>(authentication, authLength));
    }
    auto set = std::make_unique<KeySet>(array_const_ref<u8>(encryption, keyLength),
                                        array_const_ref<u8>(sessionSalt, saltLength),
                                        array_const_ref<u8>(authentication, authLength));
    set->r = r;
    orv::hidden::wipe(encryption, sizeof(encryption));
    orv::hidden::wipe(sessionSalt, sizeof(sessionSalt));
    orv::hidden::wipe(authentication, sizeof(authentication));
    return set;
  }

  // The key set for a packet index, derived again first when the rate puts
  // the index into another r. The replaced set goes to `previous` (kept by
  // unprotect for restore(), dropped by protect).
  KeySet& keysFor(Direction direction, i64 packetIndex, std::unique_ptr<KeySet>& previous) {
    const i64 r = derivationIndex(direction, packetIndex);
    if (r != m_sets[direction]->r) {
      previous = std::move(m_sets[direction]);
      m_sets[direction] = derive(direction, r);
    }
    return *m_sets[direction];
  }

  void restore(Direction direction, std::unique_ptr<KeySet>& previous) noexcept {
    if (previous) m_sets[direction] = std::move(previous);
  }

 public:
  void setSessionKeysForTest(Direction direction, array_const_ref<u8> encryptionKey, array_const_ref<u8> salt,
                             array_const_ref<u8> authenticationKey) override {
    m_sets[direction] = std::make_unique<KeySet>(encryptionKey, salt, authenticationKey);
  }

 protected:
  bool m_ignoreRfc7714Errata4938;
  std::unique_ptr<KeySet> m_sets[4];
};

struct AesCmKeySet {
  orv::aes_optimized2 cipher{};
  u8 salt[kAesCmSaltLength] = {};
  HmacSha1 mac;
  i64 r = 0;

  AesCmKeySet(array_const_ref<u8> encryptionKey, array_const_ref<u8> sessionSalt, array_const_ref<u8> authenticationKey)
      : mac(authenticationKey) {
    cipher.set_encryption_key(encryptionKey);
    std::memcpy(salt, sessionSalt.data(), static_cast<std::size_t>(std::min(sessionSalt.size(), kAesCmSaltLength)));
  }
  ~AesCmKeySet() {
    cipher.clear();
    orv::hidden::wipe(salt, sizeof(salt));
  }
};

// AES-CM with HMAC-SHA1 (RFC 3711 sections 4.1.1 and 4.2.1; RFC 6188).
class Transform_AesCm_HmacSha1 final : public KeyedTransform<AesCmKeySet> {
 public:
  Transform_AesCm_HmacSha1(u32 profile, std::unique_ptr<NetworkSrtp::Keys> rtpKeys,
                           std::unique_ptr<NetworkSrtp::Keys> rtcpKeys, orv::string_const_ref ownerLogName)
      : KeyedTransform(profile, std::move(rtpKeys), std::move(rtcpKeys), false, ownerLogName, "AES_CM_HMAC_SHA1"),
        m_tagLength(orv::protocol::srtp::authentication_tag_length(m_parameters.authentication_id)) {}

  void protectRtp(orv::array<u8>& packet, const NetworkSrtp::PacketIndex& index, u32 ssrc,
                  i32 payloadLength) override {
    std::unique_ptr<AesCmKeySet> replaced;
    AesCmKeySet& keys = keysFor(SrtpSend, index.index, replaced);
    const auto& mki = m_rtpKeys->mki;
    packet.reserve_more(mki.size() + m_tagLength);
    aesCmXor(keys.cipher, keys.salt, ssrc, index.index, packet.data() + packet.size() - payloadLength, payloadLength);
    const i32 authenticated = packet.size();
    packet.append(mki.ref());
    u8 roc[4];
    storeBe32(roc, static_cast<u32>(index.roc));
    const auto tag = keys.mac.put(array_const_ref<u8>(packet.data(), authenticated)).put(roc).finish();
    packet.append(tag.data(), m_tagLength);
  }

  NetworkSrtp::Result unprotectRtp(orv::array<u8>& payload, const NetworkSrtp::PacketIndex& index, u32 ssrc,
                                   array_const_ref<u8> wholePacket) override {
    const i32 mkiLength = m_rtpKeys->mki.size();
    const i32 plainLength = payload.size() - mkiLength - m_tagLength;
    if (plainLength < 1 || wholePacket.size() < payload.size()) return NetworkSrtp::Malformed;
    std::unique_ptr<AesCmKeySet> previous;
    AesCmKeySet& keys = keysFor(SrtpReceive, index.index, previous);
    const i32 authenticated = wholePacket.size() - mkiLength - m_tagLength;
    u8 roc[4];
    storeBe32(roc, static_cast<u32>(index.roc));
    const auto tag = keys.mac.put(array_const_ref<u8>(wholePacket.data(), authenticated)).put(roc).finish();
    const u8* received = wholePacket.data() + authenticated;
    const bool tagOk =
        orv::constant_time::equal(array_const_ref<u8>(tag.data(), m_tagLength),
                                  array_const_ref<u8>(received + mkiLength, m_tagLength));
    if (!(orv::constant_time::declassified(tagOk) && sameMki(received, m_rtpKeys->mki.ref()))) {
      restore(SrtpReceive, previous);
      return NetworkSrtp::AuthenticationFailed;
    }
    payload.resize(plainLength);
    aesCmXor(keys.cipher, keys.salt, ssrc, index.index, payload.data(), plainLength);
    return NetworkSrtp::Ok;
  }

  void protectRtcp(orv::array<u8>& packet, i64 srtcpIndex, u32 ssrc) override {
    std::unique_ptr<AesCmKeySet> replaced;
    AesCmKeySet& keys = keysFor(SrtcpSend, srtcpIndex, replaced);
    const auto& mki = srtcpKeys().mki;
    const i32 tagLength = std::max(m_tagLength, kSrtcpHmacTagLength);
    packet.reserve_more(kSrtcpIndexLength + mki.size() + tagLength);
    if (packet.size() > kRtcpHeaderLength) {
      aesCmXor(keys.cipher, keys.salt, ssrc, srtcpIndex, packet.data() + kRtcpHeaderLength,
               packet.size() - kRtcpHeaderLength);
    }
    u8 word[4];
    storeBe32(word, kEncryptedFlag | (static_cast<u32>(srtcpIndex) & 0x7fffffffu));
    packet.append(word, 4);
    const i32 authenticated = packet.size();
    packet.append(mki.ref());
    const auto tag = keys.mac.put(array_const_ref<u8>(packet.data(), authenticated)).finish();
    packet.append(tag.data(), tagLength);
  }

  NetworkSrtp::Result unprotectRtcp(i64& srtcpIndex, orv::array<u8>& packet, u32 ssrc,
                                    const NetworkSrtp::ReplayWindow& window) override {
    const NetworkSrtp::Result result = openRtcp(srtcpIndex, packet, ssrc, window, std::max(m_tagLength, kSrtcpHmacTagLength));
    // The 32-bit suites also accept SRTCP with a 4-byte tag, as some peers
    // send it.
    if ((result == NetworkSrtp::Malformed || result == NetworkSrtp::AuthenticationFailed) &&
        m_tagLength < kSrtcpHmacTagLength) {
      return openRtcp(srtcpIndex, packet, ssrc, window, m_tagLength);
    }
    return result;
  }

 private:
  NetworkSrtp::Result openRtcp(i64& srtcpIndex, orv::array<u8>& packet, u32 ssrc,
                               const NetworkSrtp::ReplayWindow& window, i32 tagLength) {
    const auto& mki = srtcpKeys().mki;
    const i32 authenticated = packet.size() - mki.size() - tagLength;
    const i32 rtcpLength = authenticated - kSrtcpIndexLength;
    // An 8-byte RTCP part (a receiver report without blocks, RFC 5506) is
    // valid; only shorter ones are not.
    if (rtcpLength < kRtcpHeaderLength) return NetworkSrtp::Malformed;
    const u32 word = loadBe32(packet.data() + rtcpLength);
    srtcpIndex = word & 0x7fffffffu;
    std::unique_ptr<AesCmKeySet> previous;
    AesCmKeySet& keys = keysFor(SrtcpReceive, srtcpIndex, previous);
    const auto tag = keys.mac.put(array_const_ref<u8>(packet.data(), authenticated)).finish();
    const u8* received = packet.data() + authenticated;
    const bool tagOk = orv::constant_time::equal(array_const_ref<u8>(tag.data(), tagLength),
                                                 array_const_ref<u8>(received + mki.size(), tagLength));
    if (!(orv::constant_time::declassified(tagOk) && sameMki(received, mki.ref()))) {
      restore(SrtcpReceive, previous);
      return NetworkSrtp::AuthenticationFailed;
    }
    if (window.isReplayed(srtcpIndex)) {
      restore(SrtcpReceive, previous);
      return NetworkSrtp::Replayed;
    }
    packet.resize(rtcpLength);
    if ((word & kEncryptedFlag) != 0) {
      aesCmXor(keys.cipher, keys.salt, ssrc, srtcpIndex, packet.data() + kRtcpHeaderLength,
               rtcpLength - kRtcpHeaderLength);
    }
    return NetworkSrtp::Ok;
  }

  i32 m_tagLength;
};

struct GcmKeySet {
  Gcm::context gcm;
  u8 salt[kAeadSaltLength] = {};
  i64 r = 0;

  GcmKeySet(array_const_ref<u8> encryptionKey, array_const_ref<u8> sessionSalt, array_const_ref<u8>)
      : gcm(encryptionKey) {
    std::memcpy(salt, sessionSalt.data(), static_cast<std::size_t>(std::min(sessionSalt.size(), kAeadSaltLength)));
  }
  ~GcmKeySet() { orv::hidden::wipe(salt, sizeof(salt)); }
};

// AEAD AES-GCM (RFC 7714 sections 8 to 11).
class Transform_Aead_AesGcm final : public KeyedTransform<GcmKeySet> {
 public:
  Transform_Aead_AesGcm(u32 profile, std::unique_ptr<NetworkSrtp::Keys> rtpKeys,
                        std::unique_ptr<NetworkSrtp::Keys> rtcpKeys, bool ignoreRfc7714Errata4938,
                        orv::string_const_ref ownerLogName)
      : KeyedTransform(profile, std::move(rtpKeys), std::move(rtcpKeys), ignoreRfc7714Errata4938, ownerLogName,
                       "AEAD_AES_GCM") {}

  void protectRtp(orv::array<u8>& packet, const NetworkSrtp::PacketIndex& index, u32 ssrc,
                  i32 payloadLength) override {
    std::unique_ptr<GcmKeySet> replaced;
    GcmKeySet& keys = keysFor(SrtpSend, index.index, replaced);
    const auto& mki = m_rtpKeys->mki;
    const i32 headerLength = packet.size() - payloadLength;
    packet.reserve_more(kAeadTagLength + mki.size());
    packet.resize(packet.size() + kAeadTagLength);
    u8 iv[12];
    aeadIv(keys.salt, ssrc, static_cast<u64>(index.index), iv);
    const array_const_ref<u8> header(packet.data(), headerLength);
    Gcm::seal(keys.gcm, iv, array_ref<u8>(packet.data() + headerLength, payloadLength),
              array_ref<u8>(packet.data() + headerLength + payloadLength, kAeadTagLength), &header, 1);
    packet.append(mki.ref());
  }

  NetworkSrtp::Result unprotectRtp(orv::array<u8>& payload, const NetworkSrtp::PacketIndex& index, u32 ssrc,
                                   array_const_ref<u8> wholePacket) override {
    const auto& mki = m_rtpKeys->mki;
    const i32 plainLength = payload.size() - mki.size() - kAeadTagLength;
    if (plainLength < 1 || wholePacket.size() < payload.size()) return NetworkSrtp::Malformed;
    std::unique_ptr<GcmKeySet> previous;
    GcmKeySet& keys = keysFor(SrtpReceive, index.index, previous);
    u8 iv[12];
    aeadIv(keys.salt, ssrc, static_cast<u64>(index.index), iv);
    const array_const_ref<u8> header(wholePacket.data(), wholePacket.size() - payload.size());
    if (!sameMki(payload.data() + plainLength + kAeadTagLength, mki.ref()) ||
        !Gcm::open(keys.gcm, iv, array_ref<u8>(payload.data(), plainLength),
                   array_const_ref<u8>(payload.data() + plainLength, kAeadTagLength), &header, 1)) {
      restore(SrtpReceive, previous);
      return NetworkSrtp::AuthenticationFailed;
    }
    payload.resize(plainLength);
    return NetworkSrtp::Ok;
  }

  void protectRtcp(orv::array<u8>& packet, i64 srtcpIndex, u32 ssrc) override {
    std::unique_ptr<GcmKeySet> replaced;
    GcmKeySet& keys = keysFor(SrtcpSend, srtcpIndex, replaced);
    const auto& mki = srtcpKeys().mki;
    const i32 rtcpLength = packet.size();
    packet.reserve_more(kAeadTagLength + kSrtcpIndexLength + mki.size());
    packet.resize(rtcpLength + kAeadTagLength + kSrtcpIndexLength);
    u8* word = packet.data() + rtcpLength + kAeadTagLength;
    storeBe32(word, kEncryptedFlag | (static_cast<u32>(srtcpIndex) & 0x7fffffffu));
    u8 iv[12];
    aeadIv(keys.salt, ssrc, static_cast<u64>(srtcpIndex) & 0x7fffffffu, iv);
    const array_const_ref<u8> additional[2] = {array_const_ref<u8>(packet.data(), kRtcpHeaderLength),
                                               array_const_ref<u8>(word, kSrtcpIndexLength)};
    Gcm::seal(keys.gcm, iv, array_ref<u8>(packet.data() + kRtcpHeaderLength, rtcpLength - kRtcpHeaderLength),
              array_ref<u8>(packet.data() + rtcpLength, kAeadTagLength), additional, 2);
    packet.append(mki.ref());
  }

  NetworkSrtp::Result unprotectRtcp(i64& srtcpIndex, orv::array<u8>& packet, u32 ssrc,
                                    const NetworkSrtp::ReplayWindow& window) override {
    const auto& mki = srtcpKeys().mki;
    const i32 rtcpLength = packet.size() - mki.size() - kAeadTagLength - kSrtcpIndexLength;
    // An 8-byte RTCP part (RFC 5506) is valid; only shorter ones are not.
    if (rtcpLength < kRtcpHeaderLength) return NetworkSrtp::Malformed;
    const u8* word = packet.data() + rtcpLength + kAeadTagLength;
    const u32 flagAndIndex = loadBe32(word);
    srtcpIndex = flagAndIndex & 0x7fffffffu;
    std::unique_ptr<GcmKeySet> previous;
    GcmKeySet& keys = keysFor(SrtcpReceive, srtcpIndex, previous);
    u8 iv[12];
    aeadIv(keys.salt, ssrc, static_cast<u64>(srtcpIndex), iv);
    const bool encrypted = (flagAndIndex & kEncryptedFlag) != 0;
    // Encrypted: the header and the E/index word are the additional data;
    // in the clear the whole RTCP part is (RFC 7714 section 9.3).
    const i32 clearLength = encrypted ? kRtcpHeaderLength : rtcpLength;
    const array_const_ref<u8> additional[2] = {array_const_ref<u8>(packet.data(), clearLength),
                                               array_const_ref<u8>(word, kSrtcpIndexLength)};
    if (!sameMki(word + kSrtcpIndexLength, mki.ref()) ||
        !Gcm::open(keys.gcm, iv, array_ref<u8>(packet.data() + clearLength, rtcpLength - clearLength),
                   array_const_ref<u8>(packet.data() + rtcpLength, kAeadTagLength), additional, 2)) {
      restore(SrtcpReceive, previous);
      return NetworkSrtp::AuthenticationFailed;
    }
    if (window.isReplayed(srtcpIndex)) {
      restore(SrtcpReceive, previous);
      return NetworkSrtp::Replayed;
    }
    packet.resize(rtcpLength);
    return NetworkSrtp::Ok;
  }
};

// Key and salt lengths must fit the suite: the derivation reads them whole.
bool fitsSuite(const NetworkSrtp::Keys& keys, const orv::protocol::srtp::parameters& suite) noexcept {
  const auto fits = [&](const orv::array<u8>& key, const orv::array<u8>& salt) {
    return key.size() == static_cast<i32>(suite.master_key_length) &&
           salt.size() == static_cast<i32>(suite.master_salt_length);
  };
  return keys.mki.size() <= 255 && fits(keys.localMasterKey, keys.localMasterSalt) &&
         fits(keys.remoteMasterKey, keys.remoteMasterSalt);
}

}  // namespace

std::unique_ptr<NetworkSrtp::Transform> NetworkSrtp::Transform::create(std::unique_ptr<Keys> rtpKeys,
                                                                       std::unique_ptr<Keys> rtcpKeys,
                                                                       bool ignoreRfc7714Errata4938,
                                                                       orv::string_const_ref ownerLogName) {
  if (!rtpKeys) return nullptr;
  const u32 profile = rtpKeys->profile;
  const auto suite = orv::protocol::srtp::crypto_suite_parameters(profile);
  if (suite.cipher_id == 0 || !fitsSuite(*rtpKeys, suite)) return nullptr;
  if (rtcpKeys && (rtcpKeys->profile != profile || !fitsSuite(*rtcpKeys, suite))) return nullptr;
  if (suite.authentication_id == orv::protocol::srtp::authentications::gcm_128) {
    return std::make_unique<Transform_Aead_AesGcm>(profile, std::move(rtpKeys), std::move(rtcpKeys),
                                                   ignoreRfc7714Errata4938, ownerLogName);
  }
  return std::make_unique<Transform_AesCm_HmacSha1>(profile, std::move(rtpKeys), std::move(rtcpKeys), ownerLogName);
}

}  // namespace Rtp::Private
