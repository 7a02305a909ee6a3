// Rtp_NetworkZrtp.h: the ZRTP endpoint of one media stream (RFC 6189,
// protocol version "1.10"): its construction (identity, our Hello record,
// the hash chain, the algorithm lists offered, time-outs, the link into the
// session's list of endpoints) and its teardown, which overwrites every
// secret with zeros; the packet framing with its CRC-32C, the Commit and
// DHPart writers and the packet reader; the hash and HMAC objects; the
// Diffie-Hellman and elliptic-curve arithmetic of the five key agreements;
// the algorithm tables and their negotiation; the builders and parsers of
// every message with the limits they enforce (Rtp_NetworkZrtpPacket.cpp);
// the key derivation, the retained secrets and the SAS
// (Rtp_NetworkZrtpKeys.cpp). The protocol machine (message sequence,
// retransmission, errors) is in Rtp_NetworkZrtpProtocol*.cpp.
//
// Every comparison of a MAC, hvi, key ID or hash image with what the peer
// sent runs in constant time (orv_constant_time.h).
//
// Arithmetic on secrets (our DH exponent, our EC scalar, the random draw of
// a scalar) runs in constant time: modular exponentiation in the fixed
// window Montgomery code of orv_dh.h, points and field products in the
// constant-time elliptic-curve engine of orv_ecc_engine.h and its fields,
// the division of drawBelowOrEqual by a fixed shift-and-subtract schedule.
// Checks of the peer's public values are on public data.
//
// Owns: its secrets (hash chain, key pair, key material), wiped before
//   release; its link in the session's endpoint list.
// Thread: construction, destruction and ZRTP processing on the logic
//   thread; the static framing and arithmetic functions are thread-safe.
// Errors: the writers cannot fail; the readers and computeDhResult answer
//   false for bad input and leave their outputs untouched.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>

#include "Rtp_NetworkSrtp.h"
#include "Rtp_NetworkZrtpRetransmission.h"
#include "Rtp_Settings.h"
#include "Rtp_StreamSharedState.h"
#include "Rtp_ZrtpCache.h"
#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_error.h"
#include "orv_hash_hmac.h"
#include "orv_hash_sha2.h"
#include "orv_message.h"
#include "orv_string.h"
#include "orv_time.h"
#include "orv_types.h"

namespace Rtp::Zrtp::Error {

// RFC 6189 section 5.9 error codes.
enum Code : orv::i32 {
  None = 0,
  MalformedPacket = 16,
  CriticalSoftwareError = 32,
  UnsupportedVersion = 48,
  HelloComponentsMismatch = 64,
  HashTypeNotSupported = 81,
  CipherTypeNotSupported = 82,
  PublicKeyExchangeNotSupported = 83,
  SrtpAuthenticationNotSupported = 84,
  SasRenderingSchemeNotSupported = 85,
  NoSharedSecretAvailable = 86,
  BadPviOrPvr = 97,
  BadHvi = 98,
  RelayedSasFromUntrustedMitm = 99,
  BadConfirmPacketMac = 112,
  NonceReuse = 128,
  EqualZidsInHello = 144,
  SsrcCollision = 145,
  ServiceUnavailable = 160,
  ProtocolTimeoutError = 176,
  GoClearNotAllowed = 256,
};

// The domain "ZRTP"; unknown codes read "Unknown Error Code".
const orv::error_domain& domain() noexcept;

}  // namespace Rtp::Zrtp::Error

namespace Rtp::Private {

class NetworkZrtp;

// One endpoint's node in its session's list of ZRTP endpoints.
struct ZrtpSessionLink {
  ZrtpSessionLink* previous = nullptr;
  ZrtpSessionLink* next = nullptr;
  struct ZrtpSessionRecord* record = nullptr;
  NetworkZrtp* endpoint = nullptr;
  std::unique_ptr<orv::notifier> notifier;  // on the record's dispatcher
};

// The session's ZRTP record: the head of its endpoint list, a notifier on
// the session's dispatcher and a byte array that the protocol machine
// fills. Its destructor wipes the array, cancels the notifier's messages and
// unlinks every endpoint still listed. Loop-bound.
struct ZrtpSessionRecord : orv::noncopyable {
  explicit ZrtpSessionRecord(orv::shared_ptr<orv::message::dispatcher> dispatcher);
  ~ZrtpSessionRecord();

  orv::shared_ptr<orv::message::dispatcher> dispatcher;
  ZrtpSessionLink* head = nullptr;
  orv::notifier notifier;
  orv::array<u8> bytes;
  // With `bytes` (the session key ZRTPSess), the Multistream record the
  // first confirmed stream publishes (RFC 6189 section 4.4.3): its hash,
  // cipher, authentication tag and SAS codes, 0 while unset.
  u32 hash = 0, cipher = 0, authTag = 0, sas = 0;
  bool isComplete() const noexcept { return !bytes.empty() && hash != 0 && cipher != 0 && authTag != 0 && sas != 0; }

  // The total hashes of every key calculation of the session (RFC 6189
  // section 4.4: a repeated one means a replayed exchange). Each entry is
  // its length byte followed by its bytes.
  std::mutex totalHashLock;
  orv::array<u8> totalHashes;
  // Adds `totalHash` unless it is there already; false when it was.
  bool addTotalHash(orv::array_const_ref<u8> totalHash);
};

// The state a media session shares with its streams' networks.
struct SessionSharedState : orv::noncopyable {
  explicit SessionSharedState(orv::shared_ptr<orv::message::dispatcher> sessionDispatcher)
      : dispatcher(sessionDispatcher), zrtp(sessionDispatcher) {}

  orv::shared_ptr<orv::message::dispatcher> dispatcher;
  StreamSharedState* audioStream = nullptr;  // tells the audio stream from the others
  ZrtpSessionRecord zrtp;
};

// The network's pair of shared states, as its components see it.
struct NetworkOwner {
  SessionSharedState* session = nullptr;
  StreamSharedState* stream = nullptr;
  // The retained-secret cache; null: the process's
  // (`Bridge::Zrtp::Platform::Cache::instance()`).
  Bridge::Zrtp::ICache* zrtpCache = nullptr;
  // Passed to the SRTP transform the key exchange installs.
  bool ignoreRfc7714Errata4938 = false;
  // Sends one ZRTP packet on the stream's media socket; called on the
  // loop's thread with the ZRTP endpoint's lock held.
  std::function<void(orv::array_const_ref<u8>)> sendZrtpPacket = nullptr;
};

class NetworkZrtp {
 public:
  // ---- identifiers (RFC 6189 section 5) ----
  enum MessageType : u32 {
    Hello = 0, HelloAck = 1, Commit = 2, DhPart1 = 3, DhPart2 = 4, Confirm1 = 5, Confirm2 = 6, Conf2Ack = 7,
    SasRelay = 8, RelayAck = 9, ErrorMessage = 10, ErrorAck = 11, Ping = 12, PingAck = 13, GoClear = 14,
    ClearAck = 15,
  };
  enum AlgorithmType : u32 { HashAlgorithm = 1, CipherAlgorithm = 2, AuthTagAlgorithm = 3, KeyAgreementAlgorithm = 4,
                             SasAlgorithm = 5 };
  enum KeyAgreement : u32 { DH3k = 1, DH2k = 2, EC25 = 3, EC38 = 4, EC52 = 5, Prsh = 6, Mult = 7 };
  enum Cipher : u32 { AES1 = 1, AES2 = 2, AES3 = 3, TwoFS1 = 4, TwoFS2 = 5, TwoFS3 = 6 };
  enum HashType : u32 { S256 = 1, S384 = 2, N256 = 3, N384 = 4 };
  enum AuthTag : u32 { HS32 = 1, HS80 = 2, SK32 = 3, SK64 = 4 };
  enum SasType : u32 { B32 = 1, B256 = 2 };
  // A parser's answer that drops the message without an Error (a Hello of
  // a later protocol version).
  static constexpr u32 kDropSilently = 0xFFFFFFFFu;

  // ---- algorithm tables ----
  // The code of a 4-byte block in a category (exact bytes); 0 when unknown.
  static u32 parseAlgorithmName(u32 algorithmType, orv::array_const_ref<u8> block) noexcept;
  // Display names: "SHA-2 256-bit", "AES 128-bit", "HMAC-SHA1 80-bit", the
  // long key agreement names, "Base32"; "Unspecified" for 0, "!!!" for
  // other unknown codes.
  static const char* algorithmDisplayName(u32 algorithmType, u32 identifier) noexcept;
  // "DH3k" ... "EC52", "Pre-Shared", "Multi-Stream"; as above otherwise.
  static const char* keyAgreementShortName(u32 keyAgreement) noexcept;
  // "Hello", "HelloAck", ... "ClearAck"; "!!!" otherwise.
  static const char* messageTypeName(u32 type) noexcept;
  // The texts of Rtp::Zrtp::Error ("Unknown Error Code" otherwise).
  static const char* errorText(u32 code) noexcept;
  // Digest bytes: 32 (S256, N256), 48 (S384, N384), else 0.
  static u32 hashLength(u32 hash) noexcept;
  // Key bytes: 16, 24, 32 (AES and Twofish), else 0.
  static u32 cipherKeyLength(u32 cipher) noexcept;
  // Public value bytes (384, 256, 64, 96, 132) and DH result bytes (384,
  // 256, 32, 48, 66); 0 for the other codes.
  static u32 publicValueLength(u32 keyAgreement) noexcept;
  static u32 dhResultLength(u32 keyAgreement) noexcept;
  static bool isDhMode(u32 keyAgreement) noexcept { return keyAgreement >= DH3k && keyAgreement <= EC52; }
  // The SRTP suite (orv_srtp_profile.h: 1..6) of an AES cipher and an HS
  // tag; 0 for the others.
  static u32 srtpSuite(u32 cipher, u32 authTag) noexcept;
  // The type code of an 8-byte type block; false for anything else.
  [[nodiscard]] static bool parseMessageType(u32& type, orv::array_const_ref<u8> block) noexcept;

  // The 8-byte type block ("Hello   " ...; "Bug     " for any other value).
  static orv::array_const_ref<u8> messageTypeBlock(u32 type) noexcept;
  static void appendMessageType(orv::array<u8>& out, u32 type);
  // The 4-byte algorithm name ("S256", "DH3k", "HS80" ...; "Bug!" otherwise).
  static orv::array_const_ref<u8> algorithmName(u32 algorithmType, u32 identifier) noexcept;
  // Bytes of our secret value: DH3k/DH2k by the cipher (32, 48, 64; 0 for an
  // unknown cipher), EC25 32, EC38 48, EC52 66, else 0.
  static u32 secretValueLength(u32 keyAgreement, u32 cipher) noexcept;

  // ---- hash objects ----
  class Hash {
   public:
    virtual ~Hash() = default;
    virtual void add(orv::array_const_ref<u8> bytes) = 0;
    // Appends the digest (the MAC for the HMAC classes).
    virtual void finish(orv::array<u8>& out) = 0;
    // A new computation (for the HMAC classes, under the same key).
    virtual void restart() = 0;
  };
  class Hash_SHA256;
  class Hash_SHA384;
  class Hash_HMAC_SHA256;
  class Hash_HMAC_SHA384;
  // SHA-256 for S256, SHA-384 for S384; none for the others.
  static std::unique_ptr<Hash> createHash(u32 hash);
  // HMAC-SHA-256 for S256, HMAC-SHA-384 for S384; none for the others.
  static std::unique_ptr<Hash> createHmac(u32 hash, orv::array_const_ref<u8> key);

  // ---- framing ----
  static constexpr u32 kMagicCookie = 0x5A525450;  // "ZRTP"
  static constexpr i32 kHeaderBytes = 12;
  static constexpr i32 kMacBytes = 8;
  static constexpr i32 kMaxPublicValueBytes = 384;

  // CRC-32C (Castagnoli, RFC 3309 / RFC 3720 B.4) of the bytes.
  static u32 crc32c(orv::array_const_ref<u8> bytes) noexcept;
  // Appends the CRC-32C of the whole array, least significant byte first
  // (RFC 6189 section 5).
  static void appendCrc(orv::array<u8>& packet);

  // The DHPart record the protocol machine fills; wiped when released.
  struct DhPartRecord {
    u8 hashImage[32] = {};        // H1
    u8 rs1Id[8] = {};
    u8 rs2Id[8] = {};
    u8 auxSecretId[8] = {};
    u8 pbxSecretId[8] = {};
    u32 publicValueLength = 0;    // 64, 96, 132, 256 or 384
    u8 publicValue[kMaxPublicValueBytes] = {};
    DhPartRecord() = default;
    DhPartRecord(const DhPartRecord&) = default;
    DhPartRecord& operator=(const DhPartRecord&) = default;
    ~DhPartRecord();
  };

  // The Commit record (RFC 6189 section 5.4): DH mode carries hvi, the
  // multistream and preshared modes a nonce (preshared also a key ID).
  struct CommitRecord {
    u8 hashImage[32] = {};  // H2
    u8 zid[12] = {};
    u32 hash = 1, cipher = 1, authTag = 2, keyAgreement = 1, sas = 1;
    u8 hvi[32] = {};
    u8 nonce[16] = {};
    u8 keyId[8] = {};
  };

  // Appends the Commit message with its 8-byte MAC by the hash object.
  static void writeCommitMessage(orv::array<u8>& out, const CommitRecord& commit, Hash& mac);
  // Appends the hash object's digest.
  static void appendMac(Hash& mac, orv::array<u8>& out);
  static void writeCommitPacket(orv::array<u8>& out, u16 sequence, u32 ssrc, const CommitRecord& commit, Hash& mac);
  // The whole DHPart1 / DHPart2 packet; the HMAC object's state is consumed.
  static void writeDhPart1(orv::array<u8>& out, u16 sequence, u32 ssrc, const DhPartRecord& part, Hash& mac);
  static void writeDhPart2(orv::array<u8>& out, u16 sequence, u32 ssrc, const DhPartRecord& part, Hash& mac);

  // A received ZRTP packet, as viewed in the caller's datagram.
  struct PacketView {
    u16 sequence = 0;
    u32 ssrc = 0;
    u32 type = 0;                          // MessageType
    orv::array_const_ref<u8> message;      // preamble to MAC (or end)
  };
  // Whether a datagram is ZRTP at all: at least 16 bytes, the high nibble
  // of byte 0 is 1 and bytes 4..7 hold the magic cookie.
  static bool isZrtpDatagram(orv::array_const_ref<u8> datagram) noexcept;
  // A well-formed packet: a ZRTP datagram whose CRC matches, whose message
  // starts with the preamble 0x505A, whose length field (in words, at
  // least 3) spans exactly the bytes before the CRC and whose type block is
  // known. False, view untouched, otherwise.
  [[nodiscard]] static bool readPacket(orv::array_const_ref<u8> datagram, PacketView& view) noexcept;
  // A DHPart1/DHPart2 message (RFC 6189 section 5.5, 5.6) into the record
  // and its 8 MAC bytes; the public value must have one of the five
  // lengths. False, outputs untouched, otherwise.
  [[nodiscard]] static bool readDhPart(const PacketView& view, DhPartRecord& part, u8 (&mac)[kMacBytes]) noexcept;

  // ---- field operations for the protocol machine ----
  static bool equalIds(const u8 (&a)[8], const u8 (&b)[8]) noexcept;
  static bool equalBytes(orv::array_const_ref<u8> a, orv::array_const_ref<u8> b) noexcept;
  static bool isAuthTagName(orv::array_const_ref<u8> field, u32 authTagType) noexcept;
  static bool isMessageTypeName(orv::array_const_ref<u8> field, u32 type) noexcept;
  // Big-endian unsigned comparison: -1, 0, 1.
  static int compare16(const u8 (&a)[16], const u8 (&b)[16]) noexcept;
  static int compare32(const u8 (&a)[32], const u8 (&b)[32]) noexcept;

  // ---- arithmetic ----
  // W 32-bit words, most significant first.
  template <int W>
  using Words = std::array<u32, W>;
  template <int W>
  struct Curve {
    Words<W> p{}, a{}, b{};
  };
  static void curveP256(Curve<9>& curve);
  static void curveP384(Curve<13>& curve);
  static void curveP521(Curve<17>& curve);

  // The DH result (DH: the shared value in 384 or 256 bytes; EC: x of the
  // shared point in 32, 48 or 66 bytes) of our secret value (at least
  // secretValueLength bytes; the first that many are used) and the peer's
  // public value. False, out untouched, for an invalid public value (DH:
  // pv <= 1 or pv >= p - 1; EC: a coordinate >= p or a point off the
  // curve), a public value of the wrong length, a secret value that is too
  // short or empty, or a type other than 1 to 5.
  [[nodiscard]] static bool computeDhResult(orv::array<u8>& out, orv::array_const_ref<u8> secretValue,
                                            orv::array_const_ref<u8> publicValue, u32 keyAgreement, u32 cipher);

  using RandomFiller = std::function<void(orv::array_ref<u8>)>;
  // x uniform in [0, bound]: L = the bit length of bound in bytes, k =
  // floor((2^(8L) - 1) / (bound + 1)); draw r from L random bytes until
  // floor(r / k) <= bound. Constant time per draw in r.
  static void drawBelowOrEqual(const RandomFiller& fill, Words<17>& x, const Words<17>& bound);

  // a += b, a -= b (carries and borrows out of the top word dropped).
  template <int W>
  static void add(Words<W>& a, const Words<W>& b) noexcept;
  template <int W>
  static void subtract(Words<W>& a, const Words<W>& b) noexcept;
  // a = a + b, minus p when the sum is >= p (a, b < p). Constant time.
  template <int W>
  static void addModP(Words<W>& a, const Words<W>& b, const Words<W>& p) noexcept;
  // a *= w.
  template <int W>
  static void multiplyByWord(Words<W>& a, u32 w) noexcept;
  // a = floor(a / b) for b != 0 (a = all ones for b = 0), by a fixed
  // schedule of 32 W shift-and-subtract steps: constant time in both.
  template <int W>
  static void divide(Words<W>& a, const Words<W>& b) noexcept;
  // a = a^-1 mod m (extended Euclid; variable time: public values only), or
  // 0 when gcd(a, m) != 1.
  static void inverseModP(Words<9>& a, const Words<9>& m);
  static void setZero(Words<17>& a) noexcept { a.fill(0); }
  // (X, Y, Z) = (0, 1, 0).
  static void pointAtInfinity(Words<17>& x, Words<17>& y, Words<17>& z) noexcept;

  // out = a b mod p of the curve with this field width (9: P-256, 13:
  // P-384, 17: P-521); a, b < p. Constant time.
  static void multiplyModP(Words<9>& out, const Words<9>& a, const Words<9>& b);
  static void multiplyModP(Words<13>& out, const Words<13>& a, const Words<13>& b);
  static void multiplyModP(Words<17>& out, const Words<17>& a, const Words<17>& b);
  // (x, y) = k (px, py) on P-256 / P-384 / P-521 (the key agreement EC25,
  // EC38 or EC52), the point on the curve, coordinates big-endian in L
  // bytes, k a big-endian scalar (constant time in k). False for another
  // type, a point off the curve, or a result at infinity.
  [[nodiscard]] static bool multiplyPoint(u32 keyAgreement, orv::array_ref<u8> x, orv::array_ref<u8> y,
                                          orv::array_const_ref<u8> px, orv::array_const_ref<u8> py,
                                          orv::array_const_ref<u8> k);
  // The base point of the curve of EC25/EC38/EC52 (L bytes each).
  static void basePoint(u32 keyAgreement, orv::array_ref<u8> x, orv::array_ref<u8> y);

  // ---- the endpoint ----
  struct AlgorithmList {
    u32 count = 0;
    u32 entries[15] = {};
  };
  struct HelloRecord {
    u8 version[4] = {};
    u8 clientId[16] = {};
    u8 hashImage[32] = {};  // H3
    u8 zid[12] = {};
    u8 flagS = 0, flagM = 0, flagP = 0;
    AlgorithmList hashes, ciphers, authTags, keyAgreements, sases;
  };

  // ---- messages (RFC 6189 section 5) ----
  // Confirm1/Confirm2 body after decryption. Flags: E 8, V 4, A 2, D 1.
  struct ConfirmRecord {
    u8 hashImage[32] = {};  // H0
    u8 flags = 0;
    u32 expirationInterval = 0xFFFFFFFFu;  // seconds
    ~ConfirmRecord();
  };
  struct SasRelayRecord {
    u8 flags = 0;        // V 4, A 2, D 1
    u32 sasType = 0;     // B32 or B256
    bool hasSasValue = false;
    u32 sasValue = 0;    // the first 4 bytes of the relayed sashash
  };
  enum ConfirmFlag : u8 { FlagE = 8, FlagV = 4, FlagA = 2, FlagD = 1 };

  // Header, message and CRC-32C; `out` is cleared first.
  static void buildPacket(orv::array<u8>& out, u16 sequence, u32 ssrc, orv::array_const_ref<u8> message);
  // Appends the Hello (88 + 4 per listed algorithm bytes) with its MAC.
  static void buildHelloMessage(orv::array<u8>& out, const HelloRecord& hello, Hash& mac);
  // Same as writeCommitMessage (the name the protocol machine uses).
  static void buildCommitMessage(orv::array<u8>& out, const CommitRecord& commit, Hash& mac) {
    writeCommitMessage(out, commit, mac);
  }
  // Appends a 12-byte message of the type alone (HelloACK, Conf2ACK,
  // RelayACK, ErrorACK).
  static void buildBareMessage(orv::array<u8>& out, u32 type);
  // Appends the 16-byte Error message.
  static void buildErrorMessage(orv::array<u8>& out, u32 code);
  // Appends the 36-byte PingACK answering `ping` (a 24-byte Ping message)
  // that came in a packet with `pingSsrc`.
  static void buildPingAckMessage(orv::array<u8>& out, const u8 (&ourZid)[12], orv::array_const_ref<u8> ping,
                                  u32 pingSsrc);
  // Appends Confirm1 or Confirm2 (76 bytes): `iv` (16 bytes) as the CFB
  // initialisation vector, the record encrypted with AES-CFB-128 under
  // `zrtpKey` (16, 24 or 32 bytes), confirm_mac by the HMAC of `hash` keyed
  // with `macKey`.
  static void buildConfirmMessage(orv::array<u8>& out, u32 type, const ConfirmRecord& confirm, u32 hash,
                                  orv::array_const_ref<u8> macKey, orv::array_const_ref<u8> zrtpKey,
                                  const u8 (&iv)[16]);

  // The peer's Hello: 0 (record filled, mandatory algorithms added: S256,
  // AES1, HS80 (HS32 with `freeswitch`), DH3k, B32), 0x10 (malformed or an
  // unknown algorithm), 0x30 (an earlier version) or kDropSilently (a later
  // version). The record is untouched unless the result is 0.
  static u32 parseHelloMessage(HelloRecord& hello, orv::array_const_ref<u8> message, bool freeswitch) noexcept;
  // The Commit (100, 108 or 116 bytes; known blocks; the form the key
  // agreement needs); the fields of the other forms are zero. False,
  // record untouched, otherwise. The MAC is not checked.
  [[nodiscard]] static bool parseCommitMessage(CommitRecord& commit, orv::array_const_ref<u8> message) noexcept;
  // A DHPart message exactly as long as `keyAgreement` needs: 0 (record
  // filled), else 0x10 (record untouched).
  static u32 parseDhPartMessage(DhPartRecord& part, orv::array_const_ref<u8> message, u32 keyAgreement) noexcept;
  // Confirm1/Confirm2: 0x10 (length not a multiple of 4 or below 76), 0x70
  // (confirm_mac mismatch), or 0 with the record filled.
  static u32 parseConfirmMessage(ConfirmRecord& confirm, orv::array_const_ref<u8> message, u32 hash,
                                 orv::array_const_ref<u8> macKey, orv::array_const_ref<u8> zrtpKey);
  // SASrelay: 0 or 0x10 (short, MAC mismatch, unknown rendering). The SAS
  // value is taken only when `trustedMitm` and the relayed hash is not all
  // zero.
  static u32 parseSasRelayMessage(SasRelayRecord& relay, orv::array_const_ref<u8> message, u32 hash,
                                  orv::array_const_ref<u8> macKey, orv::array_const_ref<u8> zrtpKey,
                                  bool trustedMitm);

  // ---- checks (constant time in the secret-dependent bytes) ----
  // SHA-256(image) == next: one link of the hash image chain.
  static bool hashImageLinks(const u8 (&image)[32], const u8 (&next)[32]) noexcept;
  // The last 8 bytes of `message` equal the first 8 of HMAC-SHA-256 keyed
  // with `key` over the bytes before them (Hello, Commit, DHPart).
  static bool messageMacMatches(orv::array_const_ref<u8> message, const u8 (&key)[32]);
  // hvi = first 32 bytes of hash(DHPart2 body || responder's Hello body).
  static void computeHvi(u8 (&hvi)[32], u32 hash, orv::array_const_ref<u8> dhPart2,
                         orv::array_const_ref<u8> responderHello);

  // ---- negotiation (RFC 6189 section 4.1.2) ----
  struct Algorithms {
    u32 hash = 0, cipher = 0, authTag = 0, keyAgreement = 0, sas = 0;
  };
  // Settles the five algorithms from our lists and the peer's; 0 or the
  // code of the first category without a common entry (0x54, 0x53, 0x55,
  // 0x51, 0x52 in that order). `presharedUsable`: the cache entry has the
  // rs1-valid and SAS-verified flags. `out` is written only on success.
  static u32 negotiate(Algorithms& out, const HelloRecord& ours, const HelloRecord& theirs, bool presharedUsable);
  // Settles m_algorithms from our Hello and the peer's; the error code is
  // 0 on success.
  void negotiateAlgorithms(u32& error);
  const Algorithms& algorithms() const noexcept { return m_algorithms; }

  // ---- key pair (RFC 6189 section 5.1.5) ----
  // Draws a fresh secret value (secretValueLength bytes; EC: a scalar in
  // [1, n - 1]) and computes the public value (publicValueLength bytes).
  static void generateKeyPair(orv::array<u8>& secretValue, orv::array<u8>& publicValue, u32 keyAgreement,
                              u32 cipher);
  // The same from the given random source (tests).
  static void generateKeyPair(orv::array<u8>& secretValue, orv::array<u8>& publicValue, u32 keyAgreement,
                              u32 cipher, const RandomFiller& fill);

  // ---- key derivation (RFC 6189 sections 4.3 to 4.5) ----
  // KDF(KI, Label, Context, L): `ki` is the HMAC keyed with KI, left ready
  // for the next call; appends L / 8 bytes.
  static void kdf(orv::array<u8>& out, Hash& ki, const char* label, orv::array_const_ref<u8> context, u32 bits);
  // What one key calculation starts from. Message bodies are whole (preamble
  // to MAC). The initiator's/responder's ZIDs follow from `initiator`.
  struct KeyInput {
    Algorithms algorithms;
    bool initiator = false;
    u8 ourZid[12] = {};
    u8 peerZid[12] = {};
    orv::array_const_ref<u8> responderHello, commit, dhPart1, dhPart2;  // DH parts empty unless DH mode
    orv::array_const_ref<u8> dhResult;                                 // DH modes
    orv::array_const_ref<u8> s1, s2, s3;                               // DH modes; empty when absent
    orv::array_const_ref<u8> presharedKey;                             // Prsh
    orv::array_const_ref<u8> sessionKey;                               // Mult: ZRTPSess of the session
  };
  // Everything one calculation derives; wiped when released.
  struct DerivedKeys {
    orv::array<u8> totalHash, kdfContext, s0;
    orv::array<u8> sessionKey;  // ZRTPSess (not Multistream)
    orv::array<u8> sasHash;     // 32 bytes (not Multistream)
    u32 sasValue = 0;
    orv::array<u8> ourMacKey, peerMacKey, ourZrtpKey, peerZrtpKey;
    orv::array<u8> newRs1;  // DH modes
    u32 srtpSuite = 0;
    orv::array<u8> ourSrtpKey, ourSrtpSalt, peerSrtpKey, peerSrtpSalt;
    DerivedKeys() = default;
    DerivedKeys(const DerivedKeys&) = delete;
    DerivedKeys& operator=(const DerivedKeys&) = delete;
    // Wipe the target first: the move frees its arrays unwiped.
    DerivedKeys& operator=(DerivedKeys&&) = default;
    ~DerivedKeys() { wipe(); }
    void wipe() noexcept;
  };
  // The total hash of the input's messages (DH: responder's Hello, Commit,
  // DHPart1, DHPart2; otherwise the Hello and the Commit).
  static void computeTotalHash(orv::array<u8>& out, const KeyInput& input);
  // s0 and everything after it, from the total hash in `out`.
  static void deriveKeys(DerivedKeys& out, const KeyInput& input);
  // The four secret IDs of a role ("Initiator"/"Responder") under `hash`:
  // rs1ID, rs2ID and pbxsecretID over the role, auxsecretID over `h3`.
  static void secretIds(u8 (&rs1Id)[8], u8 (&rs2Id)[8], u8 (&auxId)[8], u8 (&pbxId)[8], u32 hash,
                        const char* role, const u8 (&h3)[32], const u8 (&rs1)[32], const u8 (&rs2)[32],
                        const u8 (&aux)[32], const u8 (&pbx)[32]);
  // Preshared key from rs1 and, when given, aux and pbx (null: absent);
  // `zfone`: lengths little-endian (the Zfone 0.92 form).
  static void presharedKey(orv::array<u8>& out, Hash& hash, const u8 (&rs1)[32], const u8* aux, const u8* pbx,
                           bool zfone);
  // keyID: HMAC(key, "Prsh") (zfone: HMAC("Prsh", key)); the first 8 bytes.
  static void keyIdOf(u8 (&keyId)[8], u32 hash, orv::array_const_ref<u8> key, bool zfone);
  // B32: 4 characters; B256: two PGP words with a space; others nothing.
  static void renderSas(orv::string& out, u32 sasValue, u32 sasType);

  // The engine's forms over its own fields (the lock as the protocol
  // machine holds it; the calculation itself may run with it released).
  // Loads the peer's cache entry (m_peer.hello.zid), drops rs1/rs2 of an
  // expired entry and picks the candidate secrets.
  void loadPeerCacheEntry();
  // This engine's four secret IDs for `role` with its own or the peer's H3.
  void calculateSecretIds(u8 (&rs1Id)[8], u8 (&rs2Id)[8], u8 (&auxId)[8], u8 (&pbxId)[8], const char* role,
                          const u8 (&h3)[32]);
  void calculatePresharedKey(orv::array<u8>& out, Hash& hash, bool withAux, bool withPbx);
  void calculateKeyId(u8 (&keyId)[8], orv::array_const_ref<u8> key);
  // Responder: tries the combinations in both forms; true with the key.
  bool matchPresharedKeyId(orv::array<u8>& key, const u8 (&keyId)[8]);
  // Derives every key from the kept bodies, the DH result (our secret value
  // and the peer's public value), the preshared key or the session key;
  // error 0, 0x80 (total hash seen before in the session) or 0x61 (the
  // peer's public value refused).
  void calculateKeysAndUpdateCacheEntry(u32& error, bool initiator);
  // Stores the cache entry (not Multistream) and installs the SRTP keys
  // unless the stream's key exchange outranks ZRTP.
  void finishKeyExchange(bool initiator);
  // Appends the SAS text of m_sasValue under m_algorithms.sas.
  void renderSas(orv::string& out) const;
  // Confirm1/Confirm2 packet (random IV, our keys, flags V when the
  // peer's entry is SAS-verified, interval 0xFFFFFFFF).
  void buildConfirmPacket(orv::array<u8>& out, u16 sequence, u32 ssrc, u32 type);
  // Checks and decrypts the peer's Confirm into m_peer (0, 0x10, 0x70).
  u32 parseIncomingConfirmMessage(orv::array_const_ref<u8> message);
  // Checks and decrypts a SASrelay with the peer's keys (0 or 0x10).
  u32 parseIncomingSasRelay(SasRelayRecord& relay, orv::array_const_ref<u8> message);

  // ---- zrtp-hash (RFC 6189 section 8) ----
  // "zrtp-hash:1.10 " and the SHA-256 of our Hello in upper-case hex.
  orv::string zrtpHash();
  // Our Hello message as sent (built once; the same bytes every time).
  const orv::array<u8>& ourHelloMessage();
  // The peer's value from its SDP ("1.10 <64 hex digits>"; other versions
  // are ignored); an empty text forgets it.
  void setPeerZrtpHash(orv::string_const_ref value);
  // Checks the peer's Hello body (m_peer.helloBody) against the SDP value:
  // 0 when there is no value or it matches; on a mismatch the stream's
  // security status gets the warning and the answer is 0x40 under the
  // "Required" mode (refuse), else 0.
  u32 checkPeerZrtpHash();

  // What the engine knows of the peer in one run; wiped by reset.
  struct PeerRecord {
    HelloRecord hello;  // client id, H3, ZID, flags, lists (mandatory ones added)
    orv::array<u8> helloBody, commitBody, dhPartBody;  // as received, preamble to MAC
    CommitRecord commit;
    DhPartRecord dhPart;  // H1, secret IDs, public value
    u8 h0[32] = {};       // from its Confirm
    u8 h1[32] = {};       // from its DHPart
    u8 h2[32] = {};       // from its Commit
    u8 confirmFlags = 0;  // E, V, A, D of its Confirm or SASrelay
    u32 expirationInterval = 0;
    void wipe() noexcept;
  };

  // Runs on the logic thread. Builds everything from the session's ZRTP
  // settings; never fails on bad settings (unknown or disabled entries are
  // skipped, lists cut at 15).
  NetworkZrtp(NetworkOwner* owner, const Settings::Zrtp& settings);
  ~NetworkZrtp();
  NetworkZrtp(const NetworkZrtp&) = delete;
  NetworkZrtp& operator=(const NetworkZrtp&) = delete;

  // ---- the protocol machine (Rtp_NetworkZrtpProtocol*.cpp) ----
  //
  // States, and the handler that leaves each (processIncomingMessageWhile*):
  //   Inactive -> (start) WaitingForSessionSharedInfo (a Multistream part
  //     before the first stream is confirmed) or WaitingForHelloOrHelloAck;
  //   WaitingForHelloOrHelloAck -> WaitingForHello (HelloACK) or
  //     WaitingForHelloAckOrCommit (their Hello);
  //   both -> startKeyExchange: our Commit out, WaitingForCommitOrDhPart1
  //     (DH) or WaitingForCommitOrConfirm1 (preshared, Multistream);
  //   contention (processIncomingCommitMessage): the greater hvi or nonce
  //     initiates; the initiator goes on to WaitingForDhPart1 (DH),
  //     WaitingForConfirm1, WaitingForConf2Ack, Confirmed1; the responder
  //     (proceedAsTheResponder) to WaitingForDhPart2 (DH),
  //     WaitingForConfirm2, Confirmed2;
  //   any state but Inactive -> Error, which only reset leaves, as it is
  //     the only way out of Confirmed1 and Confirmed2.
  // Invariants: keys reach the stream only in Confirmed1/Confirmed2; every
  // hash image the peer reveals hashes to the ones it revealed before, and
  // each message MAC is checked, before the state that relies on it.
  enum State : u32 {
    Inactive = 0,
    Error = 1,
    WaitingForSessionSharedInfo = 2,
    WaitingForHelloOrHelloAck = 3,
    WaitingForHello = 4,
    WaitingForHelloAckOrCommit = 5,
    WaitingForCommitOrDhPart1 = 6,
    WaitingForDhPart1 = 7,
    WaitingForConfirm1 = 8,
    WaitingForCommitOrConfirm1 = 9,
    WaitingForConf2Ack = 10,
    Confirmed1 = 11,
    WaitingForDhPart2 = 12,
    WaitingForConfirm2 = 13,
    Confirmed2 = 14,
  };
  // "Inactive" ... "Confirmed2"; "!!!" otherwise.
  static const char* stateName(u32 state) noexcept;

  // Ends the run: Inactive, no errors, nothing queued, the tick stopped, a
  // fresh sequence counter, the peer forgotten. The hash chain, our ZID and
  // our lists stay.
  void reset();
  // Starts a run after reset. `startMode` 0 sends our Hello at once, 1 only
  // in answer to the peer's Hello.
  void start(u32 startMode);
  // The current state, read under the lock.
  u32 state();
  // The owner has handled `handledState`; `changed` is posted (on the
  // session's dispatcher) once whenever the state differs from it, at
  // once when it does already.
  void watchState(u32 handledState, std::function<void()> changed);
  // The errors of the run (one entry once in Error).
  orv::error_stack errors();
  // One datagram from the media socket: true when it is ZRTP (consumed,
  // also when its CRC is wrong), false when it belongs to the RTP path
  // (while waiting for Conf2ACK, SRTP under the new keys completes the run
  // first, as srtpPacketAuthenticated would).
  bool processIncomingPacket(const u8* data, i32 size);
  // An SRTP packet from the peer passed authentication: in
  // WaitingForConf2Ack it stands for the Conf2ACK that may have been lost.
  void srtpPacketAuthenticated();
  // One 50 ms tick: sends, repeats, gives up, times out, publishes the
  // Multistream record, tells the owner (posted by startNow; tests may
  // call it when they drive no loop).
  void retransmissionTick();

  const orv::string& logName() const noexcept { return m_logName; }
  const HelloRecord& ourHello() const noexcept { return m_ourHello; }
  const u8 (&hashChain(int index) const noexcept)[32] { return m_hashChain[index]; }
  u32 retransmissionLimit() const noexcept { return m_retransmissionLimit; }
  u32 protocolTimeoutTicks() const noexcept { return m_protocolTimeout[0]; }
  bool zfoneCompatibility() const noexcept { return m_compatibility[0] != 0; }
  bool freeswitchCompatibility() const noexcept { return m_compatibility[1] != 0; }
  // Unix seconds (64 bits: valid after 2038).
  i64 creationTime() const noexcept { return m_creationTime; }
  // The wall clock of cache expiry and creation times (Unix seconds);
  // tests install their own.
  using UnixClock = i64 (*)();
  void setUnixClock(UnixClock clock) noexcept { m_unixClock = clock; }
  const ZrtpSessionLink& sessionLink() const noexcept { return m_link; }
  const PeerRecord& peer() const noexcept { return m_peer; }
  const Bridge::Zrtp::CacheEntry& cacheEntry() const noexcept { return m_cacheEntry; }
  const DerivedKeys& derivedKeys() const noexcept { return m_derived; }
  u32 sasValue() const noexcept { return m_sasValue; }
  bool cacheMismatch() const noexcept { return m_cacheMismatch; }
  // rs1, rs2, aux, pbx: 2 unknown, 0 matched, 1 not matched.
  u32 matchIndicator(int index) const noexcept { return m_match[index]; }
  Bridge::Zrtp::ICache& cache() const noexcept;

 private:
  // Tests reach the run's fields through it to drive the key agreement
  // without the protocol machine.
  friend struct ZrtpEngineProbe;

  NetworkOwner* m_owner;
  orv::string m_logName;
  ZrtpSessionLink m_link;
  u32 m_state = 0;
  orv::notifier m_stateNotifier;
  u8 m_compatibility[2] = {};
  std::mutex m_lock;  // guards the members the media socket threads read (the machine's)
  orv::error_stack m_errors;
  orv::notifier m_tickNotifier;
  u32 m_retransmissionLimit = 0;
  u32 m_protocolTimeout[2] = {};
  u8 m_hashChain[4][32] = {};  // H0 .. H3
  HelloRecord m_ourHello;
  std::unique_ptr<NetworkSrtp::Keys> m_keys;  // the SRTP key material until installed
  i64 m_creationTime = 0;
  UnixClock m_unixClock;
  u32 m_mode = 0;  // Settings::KeyExchangeMode of the ZRTP settings

  // The fields of one run that the key agreement reads and writes; cleared
  // by resetKeyAgreement() (the hash chain and our Hello stay).
  void resetKeyAgreement() noexcept;
  void wipeKeys() noexcept;  // the SRTP key material, when the engine still holds it
  Algorithms m_algorithms;
  orv::array<u8> m_ourHelloBody;  // built once, as sent
  orv::array<u8> m_ourCommitBody;
  orv::array<u8> m_ourDhPartBody;
  u8 m_ourHvi[32] = {};
  u8 m_ourNonce[16] = {};
  orv::array<u8> m_ourSecretValue;  // the key pair of the current key agreement
  orv::array<u8> m_ourPublicValue;
  u32 m_keyPairAgreement = 0;   // the key agreement and cipher key bytes the pair was made for
  u32 m_keyPairKeyLength = 0;
  PeerRecord m_peer;
  Bridge::Zrtp::CacheEntry m_cacheEntry;  // the peer's, as loaded and then updated
  bool m_haveCacheEntry = false;
  u8 m_rs1[32] = {}, m_rs2[32] = {}, m_aux[32] = {}, m_pbx[32] = {};  // candidate secrets
  u32 m_match[4] = {2, 2, 2, 2};  // rs1, rs2, aux, pbx
  bool m_cacheMismatch = false;
  orv::array<u8> m_presharedKey;
  orv::array<u8> m_sharedSessionKey;  // Multistream: ZRTPSess of the session's first stream
  DerivedKeys m_derived;
  u32 m_sasValue = 0;
  bool m_sasRelayHandled = false;
  orv::string m_peerZrtpHash;  // upper-case hex from the peer's SDP; empty when none
  bool m_helloHashMismatch = false;

  // ---- the protocol machine's run (guarded by m_lock) ----
  void resetProtocol();
  void startNow();
  void sessionSharedInfoChanged();
  void setState(u32 state);
  void sendHello();
  // The next packet of the run: header with the next sequence number and
  // the stream's SSRC, the message, the CRC.
  void buildOutgoingPacket(orv::array<u8>& out, orv::array_const_ref<u8> message);
  u16 nextSequence() noexcept { return static_cast<u16>(m_sequence++); }
  u32 ourSsrc();
  void queueMessage(orv::array_const_ref<u8> message);
  void removePackets(u32 type);
  void reportError(u32 code);
  void enterErrorState(u32 code, orv::string_const_ref text, const orv::location& where);
  void giveUp(ZrtpPacketTiming::GiveUp action);
  void postStateNotification();

  void processIncomingMessage(u16 sequence, u32 ssrc, orv::array_const_ref<u8> message, u32 type);
  void processIncomingMessageWhileError(orv::array_const_ref<u8> message, u32 type);
  void processIncomingMessageWhileWaitingForHelloOrHelloAck(orv::array_const_ref<u8> message, u32 type);
  void processIncomingMessageWhileWaitingForHello(orv::array_const_ref<u8> message, u32 type);
  void processIncomingMessageWhileWaitingForHelloAckOrCommit(orv::array_const_ref<u8> message, u32 type);
  void processIncomingMessageWhileWaitingForCommitOrDhPart1(orv::array_const_ref<u8> message, u32 type);
  void processIncomingMessageWhileWaitingForDhPart1(orv::array_const_ref<u8> message, u32 type);
  void processIncomingMessageWhileWaitingForConfirm1(orv::array_const_ref<u8> message, u32 type);
  void processIncomingMessageWhileWaitingForCommitOrConfirm1(orv::array_const_ref<u8> message, u32 type);
  void processIncomingMessageWhileWaitingForConf2Ack(orv::array_const_ref<u8> message, u32 type);
  void processIncomingMessageWhileConfirmed(orv::array_const_ref<u8> message, u32 type);
  void processIncomingMessageWhileWaitingForDhPart2(orv::array_const_ref<u8> message, u32 type);
  void processIncomingMessageWhileWaitingForConfirm2(orv::array_const_ref<u8> message, u32 type);
  void dispatchIncomingMessage(orv::array_const_ref<u8> message, u32 type);
  bool processIncomingHelloMessage(orv::array_const_ref<u8> message);
  void processIncomingCommitMessage(orv::array_const_ref<u8> message);
  void proceedAsTheResponder();
  void startKeyExchange();
  void processIncomingDhPart1Message(orv::array_const_ref<u8> message);
  void processIncomingDhPart2Message(orv::array_const_ref<u8> message);
  void processIncomingConfirm1Message(orv::array_const_ref<u8> message);
  // The peer's Confirm checked and decrypted, its H0 linked to what it
  // revealed before; false once the failure is reported.
  bool takePeerConfirm(orv::array_const_ref<u8> message);
  void processIncomingSasRelayMessage(orv::array_const_ref<u8> message);
  // RFC 6189 section 4.6: while we wait for Conf2ACK, an RTP datagram that
  // authenticates under the peer's new keys stands for a lost Conf2ACK.
  bool isImpliedConf2Ack(orv::array_const_ref<u8> datagram);
  void completeAsInitiator();
  // Runs the key calculation with the lock released; false when the state
  // moved on meanwhile (the result is then dropped) or it failed (reported).
  bool calculateKeysUnlocked(bool initiator);
  // Our key pair for the negotiated key agreement, made with the lock
  // released unless the one we have fits; false when the state moved on.
  bool ensureKeyPairUnlocked();
  // Our DHPart fields: H1, the secret IDs of `role`, our public value.
  void fillOurDhPart(DhPartRecord& part, const char* role);
  static bool isConfirmedState(u32 state) noexcept;
  void logHandler(const char* name);
  // The hash images the peer has revealed so far must chain up to the H3 of
  // its Hello, and every message MAC whose key is now known must match.
  bool verifyPeerHashChain();
  bool verifyHelloMac();
  bool verifyCommitMac();
  bool verifyCommitHvi();
  bool verifyDhPartMac();
  // The peer's images: bit i set when Hi is known (H3 from its Hello).
  u32 m_peerImages = 0;
  u8 m_peerH3[32] = {};
  bool m_helloMacChecked = false, m_commitMacChecked = false, m_dhPartMacChecked = false;

  std::unique_lock<std::mutex>* m_heldLock = nullptr;  // the caller's, while a handler runs
  u32 m_startMode = 0;
  u32 m_acknowledgedState = 0;
  std::function<void()> m_stateChanged;
  u32 m_sequence = 0;
  ZrtpPacketTiming m_timing;
  ZrtpPacketTiming::Record m_pendingDhPart;  // the responder's DHPart1 or the initiator's DHPart2
  orv::array<u8> m_confirm1Packet;           // the responder's, sent again on repetitions
  bool m_packetSeen = false;
  bool m_ticking = false;
  bool m_subscribed = false;
};

class NetworkZrtp::Hash_SHA256 final : public NetworkZrtp::Hash {
 public:
  ~Hash_SHA256() override { m_engine.reset(); }
  void add(orv::array_const_ref<u8> bytes) override { m_engine.put(bytes); }
  void finish(orv::array<u8>& out) override;
  void restart() override { m_engine.reset(); }

 private:
  orv::hash::sha256::computer_optimized m_engine;
};

class NetworkZrtp::Hash_SHA384 final : public NetworkZrtp::Hash {
 public:
  ~Hash_SHA384() override { m_engine.reset(); }
  void add(orv::array_const_ref<u8> bytes) override { m_engine.put(bytes); }
  void finish(orv::array<u8>& out) override;
  void restart() override { m_engine.reset(); }

 private:
  orv::hash::sha384::computer_optimized m_engine;
};

// The HMAC objects keep the freshly keyed state (both pads, RFC 2104) so
// that restart() begins a new MAC under the same key; both states are
// wiped by the HMAC engine's destructor.
class NetworkZrtp::Hash_HMAC_SHA256 final : public NetworkZrtp::Hash {
 public:
  explicit Hash_HMAC_SHA256(orv::array_const_ref<u8> key) : m_keyed(key), m_current(m_keyed) {}
  void add(orv::array_const_ref<u8> bytes) override { m_current.put(bytes); }
  void finish(orv::array<u8>& out) override;
  void restart() override { m_current = m_keyed; }

 private:
  orv::hash::hmac<orv::hash::sha256::computer_optimized> m_keyed;
  orv::hash::hmac<orv::hash::sha256::computer_optimized> m_current;
};

class NetworkZrtp::Hash_HMAC_SHA384 final : public NetworkZrtp::Hash {
 public:
  explicit Hash_HMAC_SHA384(orv::array_const_ref<u8> key) : m_keyed(key), m_current(m_keyed) {}
  void add(orv::array_const_ref<u8> bytes) override { m_current.put(bytes); }
  void finish(orv::array<u8>& out) override;
  void restart() override { m_current = m_keyed; }

 private:
  orv::hash::hmac<orv::hash::sha384::computer_optimized> m_keyed;
  orv::hash::hmac<orv::hash::sha384::computer_optimized> m_current;
};

// ---- W-word operations (fixed trip counts, unrolled by width) ----

template <int W>
void NetworkZrtp::add(Words<W>& a, const Words<W>& b) noexcept {
  u64 carry = 0;
  for (int i = W - 1; i >= 0; --i) {
    carry += static_cast<u64>(a[i]) + b[i];
    a[i] = static_cast<u32>(carry);
    carry >>= 32;
  }
}

template <int W>
void NetworkZrtp::subtract(Words<W>& a, const Words<W>& b) noexcept {
  u64 borrow = 0;
  for (int i = W - 1; i >= 0; --i) {
    const u64 d = static_cast<u64>(a[i]) - b[i] - borrow;
    a[i] = static_cast<u32>(d);
    borrow = (d >> 32) & 1;
  }
}

template <int W>
void NetworkZrtp::addModP(Words<W>& a, const Words<W>& b, const Words<W>& p) noexcept {
  add<W>(a, b);  // a, b < p and p's top word is free: no carry out
  Words<W> reduced = a;
  u64 borrow = 0;
  for (int i = W - 1; i >= 0; --i) {
    const u64 d = static_cast<u64>(reduced[i]) - p[i] - borrow;
    reduced[i] = static_cast<u32>(d);
    borrow = (d >> 32) & 1;
  }
  // Keep the reduced value unless subtracting p borrowed.
  const u32 keep = static_cast<u32>(borrow) - 1;
  for (int i = 0; i < W; ++i) a[i] = (reduced[i] & keep) | (a[i] & ~keep);
}

template <int W>
void NetworkZrtp::multiplyByWord(Words<W>& a, u32 w) noexcept {
  u64 carry = 0;
  for (int i = W - 1; i >= 0; --i) {
    carry += static_cast<u64>(a[i]) * w;
    a[i] = static_cast<u32>(carry);
    carry >>= 32;
  }
}

template <int W>
void NetworkZrtp::divide(Words<W>& a, const Words<W>& b) noexcept {
  // Restoring binary division, one quotient bit per step; the choice of
  // keeping the difference is made by mask.
  Words<W> quotient{};
  Words<W + 1> remainder{};
  for (int bit = 32 * W - 1; bit >= 0; --bit) {
    // remainder = 2 remainder + the next bit of a.
    const u32 in = (a[W - 1 - bit / 32] >> (bit % 32)) & 1;
    for (int i = 0; i < W; ++i) remainder[i] = (remainder[i] << 1) | (remainder[i + 1] >> 31);
    remainder[W] = (remainder[W] << 1) | in;
    Words<W + 1> difference{};
    u64 borrow = 0;
    for (int i = W; i >= 0; --i) {
      const u64 d = static_cast<u64>(remainder[i]) - (i == 0 ? 0u : b[i - 1]) - borrow;
      difference[i] = static_cast<u32>(d);
      borrow = (d >> 32) & 1;
    }
    const u32 take = static_cast<u32>(borrow) - 1;  // all ones when remainder >= b
    for (int i = 0; i <= W; ++i) remainder[i] = (difference[i] & take) | (remainder[i] & ~take);
    quotient[W - 1 - bit / 32] |= (take & 1u) << (bit % 32);
  }
  a = quotient;
}

}  // namespace Rtp::Private
