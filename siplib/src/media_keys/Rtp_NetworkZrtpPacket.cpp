// ZRTP packet framing (RFC 6189 sections 5 and 6), the Commit and DHPart
// writers, the packet reader, the hash objects and the error domain.
#include "Rtp_NetworkZrtp.h"

#include "orv_aes.h"
#include "orv_code_table.h"
#include "orv_constant_time.h"
#include "orv_memory.h"
#include "orv_word_access.h"

namespace Rtp::Zrtp::Error {

namespace {
constexpr orv::code_text_row kZrtpErrorTexts[] = {
    {0, "None"},
    {16, "Malformed Packet"},
    {32, "Critical Software Error"},
    {48, "Unsupported ZRTP Version"},
    {64, "Hello Components Mismatch"},
    {81, "Hash Type Not Supported"},
    {82, "Cipher Type Not Supported"},
    {83, "Public Key Exchange Not Supported"},
    {84, "SRTP Authentication Not Supported"},
    {85, "SAS Rendering Scheme Not Supported"},
    {86, "No Shared Secret Available"},
    {97, "Bad Pvi or Pvr"},
    {98, "Bad Hvi"},
    {99, "Received Relayed SAS From Untrusted MitM"},
    {112, "Bad Confirm Packet MAC"},
    {128, "Nonce Reuse"},
    {144, "Equal ZIDs In Hello"},
    {145, "SSRC Collision"},
    {160, "Service Unavailable"},
    {176, "Protocol Timeout Error"},
    {256, "GoClear Message Received But Not Allowed"},
};
constinit orv::hidden::immortal<orv::data_error_domain> g_zrtpDomain{"ZRTP", kZrtpErrorTexts, "Unknown Error Code"};
}  // namespace

const orv::error_domain& domain() noexcept {
  return g_zrtpDomain.value;
}

}  // namespace Rtp::Zrtp::Error

namespace Rtp::Private {

namespace {

constexpr u8 kTypeBlocks[17][8] = {
    {'H', 'e', 'l', 'l', 'o', ' ', ' ', ' '}, {'H', 'e', 'l', 'l', 'o', 'A', 'C', 'K'},
    {'C', 'o', 'm', 'm', 'i', 't', ' ', ' '}, {'D', 'H', 'P', 'a', 'r', 't', '1', ' '},
    {'D', 'H', 'P', 'a', 'r', 't', '2', ' '}, {'C', 'o', 'n', 'f', 'i', 'r', 'm', '1'},
    {'C', 'o', 'n', 'f', 'i', 'r', 'm', '2'}, {'C', 'o', 'n', 'f', '2', 'A', 'C', 'K'},
    {'S', 'A', 'S', 'r', 'e', 'l', 'a', 'y'}, {'R', 'e', 'l', 'a', 'y', 'A', 'C', 'K'},
    {'E', 'r', 'r', 'o', 'r', ' ', ' ', ' '}, {'E', 'r', 'r', 'o', 'r', 'A', 'C', 'K'},
    {'P', 'i', 'n', 'g', ' ', ' ', ' ', ' '}, {'P', 'i', 'n', 'g', 'A', 'C', 'K', ' '},
    {'G', 'o', 'C', 'l', 'e', 'a', 'r', ' '}, {'C', 'l', 'e', 'a', 'r', 'A', 'C', 'K'},
    {'B', 'u', 'g', ' ', ' ', ' ', ' ', ' '},
};

// Names by algorithm type (1..5) and identifier (1..7); empty slots are "Bug!".
constexpr const char* kAlgorithmNames[5][7] = {
    {"S256", "S384", "N256", "N384", nullptr, nullptr, nullptr},
    {"AES1", "AES2", "AES3", "2FS1", "2FS2", "2FS3", nullptr},
    {"HS32", "HS80", "SK32", "SK64", nullptr, nullptr, nullptr},
    {"DH3k", "DH2k", "EC25", "EC38", "EC52", "Prsh", "Mult"},
    {"B32 ", "B256", nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr u16 kPreamble = 0x505A;

// CRC-32C table, reflected polynomial 0x82F63B78 (RFC 3309).
struct Crc32cTable {
  u32 entries[256];
  constexpr Crc32cTable() : entries() {
    for (u32 i = 0; i < 256; ++i) {
      u32 c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      entries[i] = c;
    }
  }
};
constexpr Crc32cTable kCrc32c;

void appendU32(orv::array<u8>& out, u32 value) {
  u8 bytes[4];
  orv::hidden::store_be32(bytes, value);
  out.append(bytes, 4);
}

void writeHeader(orv::array<u8>& out, u16 sequence, u32 ssrc) {
  out.clear();
  out.push_back(0x10);
  out.push_back(0x00);
  out.append_uint16_be(sequence);
  appendU32(out, NetworkZrtp::kMagicCookie);
  appendU32(out, ssrc);
}

// Starts a message: preamble, a length placeholder and the type block;
// answers where the message starts.
i32 beginMessage(orv::array<u8>& out, u32 type) {
  const i32 start = out.size();
  out.append_uint16_be(kPreamble);
  out.append_uint16_be(0);
  NetworkZrtp::appendMessageType(out, type);
  return start;
}

void setLengthField(orv::array<u8>& out, i32 start, i32 bytes) {
  const u32 words = static_cast<u32>(bytes) / 4;
  out[start + 2] = static_cast<u8>(words >> 8);
  out[start + 3] = static_cast<u8>(words);
}

// Ends a message without a MAC.
void endMessage(orv::array<u8>& out, i32 start) {
  setLengthField(out, start, out.size() - start);
}

// Ends a message with the 8-byte MAC of everything before it; the length
// field already counts the MAC when the MAC is computed.
void endMessageWithMac(orv::array<u8>& out, i32 start, NetworkZrtp::Hash& mac) {
  const i32 m = out.size() - start;
  setLengthField(out, start, m + NetworkZrtp::kMacBytes);
  mac.add(orv::array_const_ref<u8>(out.data() + start, m));
  NetworkZrtp::appendMac(mac, out);
  out.resize(start + m + NetworkZrtp::kMacBytes);
}

void writeDhPart(orv::array<u8>& out, u16 sequence, u32 ssrc, const NetworkZrtp::DhPartRecord& part,
                 NetworkZrtp::Hash& mac, u32 type) {
  writeHeader(out, sequence, ssrc);
  const i32 start = beginMessage(out, type);
  out.append(part.hashImage, 32);
  out.append(part.rs1Id, 8);
  out.append(part.rs2Id, 8);
  out.append(part.auxSecretId, 8);
  out.append(part.pbxSecretId, 8);
  ORV_ASSERT(part.publicValueLength <= NetworkZrtp::kMaxPublicValueBytes);
  out.append(part.publicValue, static_cast<i32>(part.publicValueLength));
  endMessageWithMac(out, start, mac);
  NetworkZrtp::appendCrc(out);
}

}  // namespace

orv::array_const_ref<u8> NetworkZrtp::messageTypeBlock(u32 type) noexcept {
  return orv::array_const_ref<u8>(kTypeBlocks[type <= ClearAck ? type : 16], 8);
}

void NetworkZrtp::appendMessageType(orv::array<u8>& out, u32 type) {
  out.append(messageTypeBlock(type));
}

orv::array_const_ref<u8> NetworkZrtp::algorithmName(u32 algorithmType, u32 identifier) noexcept {
  const char* name = nullptr;
  if (algorithmType >= 1 && algorithmType <= 5 && identifier >= 1 && identifier <= 7) {
    name = kAlgorithmNames[algorithmType - 1][identifier - 1];
  }
  if (name == nullptr) name = "Bug!";
  return orv::array_const_ref<u8>(reinterpret_cast<const u8*>(name), 4);
}

u32 NetworkZrtp::secretValueLength(u32 keyAgreement, u32 cipher) noexcept {
  switch (keyAgreement) {
    case DH3k:
    case DH2k:
      switch (cipher) {
        case AES1:
        case TwoFS1:
          return 32;
        case AES2:
        case TwoFS2:
          return 48;
        case AES3:
        case TwoFS3:
          return 64;
        default:
          return 0;
      }
    case EC25:
      return 32;
    case EC38:
      return 48;
    case EC52:
      return 66;
    default:
      return 0;
  }
}

u32 NetworkZrtp::crc32c(orv::array_const_ref<u8> bytes) noexcept {
  u32 c = 0xFFFFFFFFu;
  for (const u8 b : bytes) c = kCrc32c.entries[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

void NetworkZrtp::appendCrc(orv::array<u8>& packet) {
  packet.append_uint32_le(crc32c(packet.ref()));
}

NetworkZrtp::DhPartRecord::~DhPartRecord() {
  orv::hidden::wipe(hashImage, sizeof hashImage);
  orv::hidden::wipe(rs1Id, sizeof rs1Id);
  orv::hidden::wipe(rs2Id, sizeof rs2Id);
  orv::hidden::wipe(auxSecretId, sizeof auxSecretId);
  orv::hidden::wipe(pbxSecretId, sizeof pbxSecretId);
  orv::hidden::wipe(publicValue, sizeof publicValue);
}

void NetworkZrtp::appendMac(Hash& mac, orv::array<u8>& out) {
  mac.finish(out);
}

void NetworkZrtp::writeCommitMessage(orv::array<u8>& out, const CommitRecord& commit, Hash& mac) {
  const i32 start = beginMessage(out, Commit);
  out.append(commit.hashImage, 32);
  out.append(commit.zid, 12);
  out.append(algorithmName(HashAlgorithm, commit.hash));
  out.append(algorithmName(CipherAlgorithm, commit.cipher));
  out.append(algorithmName(AuthTagAlgorithm, commit.authTag));
  out.append(algorithmName(KeyAgreementAlgorithm, commit.keyAgreement));
  out.append(algorithmName(SasAlgorithm, commit.sas));
  // RFC 6189 section 5.4: hvi in DH mode, a nonce in multistream mode, a
  // nonce and key ID in preshared mode.
  if (commit.keyAgreement == Mult) {
    out.append(commit.nonce, 16);
  } else if (commit.keyAgreement == Prsh) {
    out.append(commit.nonce, 16);
    out.append(commit.keyId, 8);
  } else {
    out.append(commit.hvi, 32);
  }
  endMessageWithMac(out, start, mac);
}

void NetworkZrtp::writeCommitPacket(orv::array<u8>& out, u16 sequence, u32 ssrc, const CommitRecord& commit,
                                    Hash& mac) {
  writeHeader(out, sequence, ssrc);
  writeCommitMessage(out, commit, mac);
  appendCrc(out);
}

void NetworkZrtp::writeDhPart1(orv::array<u8>& out, u16 sequence, u32 ssrc, const DhPartRecord& part, Hash& mac) {
  writeDhPart(out, sequence, ssrc, part, mac, DhPart1);
}

void NetworkZrtp::writeDhPart2(orv::array<u8>& out, u16 sequence, u32 ssrc, const DhPartRecord& part, Hash& mac) {
  writeDhPart(out, sequence, ssrc, part, mac, DhPart2);
}

bool NetworkZrtp::isZrtpDatagram(orv::array_const_ref<u8> datagram) noexcept {
  return datagram.size() >= 16 && (datagram[0] >> 4) == 1 &&
         orv::hidden::load_be32(datagram.data() + 4) == kMagicCookie;
}

bool NetworkZrtp::readPacket(orv::array_const_ref<u8> datagram, PacketView& view) noexcept {
  if (!isZrtpDatagram(datagram)) return false;
  const i32 crcAt = datagram.size() - 4;
  const u8* crcBytes = datagram.data() + crcAt;
  const u32 stored = static_cast<u32>(crcBytes[0]) | static_cast<u32>(crcBytes[1]) << 8 |
                     static_cast<u32>(crcBytes[2]) << 16 | static_cast<u32>(crcBytes[3]) << 24;
  if (stored != crc32c(orv::array_const_ref<u8>(datagram.data(), crcAt))) return false;
  const i32 messageBytes = crcAt - kHeaderBytes;
  // Preamble, length and type block at least.
  if (messageBytes < 12 || messageBytes % 4 != 0) return false;
  const u8* message = datagram.data() + kHeaderBytes;
  if (orv::hidden::load_be16(message) != kPreamble) return false;
  if (static_cast<i32>(orv::hidden::load_be16(message + 2)) * 4 != messageBytes) return false;
  u32 type = 0;
  while (type <= ClearAck && !isMessageTypeName(orv::array_const_ref<u8>(message + 4, 8), type)) ++type;
  if (type > ClearAck) return false;
  view.sequence = orv::hidden::load_be16(datagram.data() + 2);
  view.ssrc = orv::hidden::load_be32(datagram.data() + 8);
  view.type = type;
  view.message = orv::array_const_ref<u8>(message, messageBytes);
  return true;
}

bool NetworkZrtp::readDhPart(const PacketView& view, DhPartRecord& part, u8 (&mac)[kMacBytes]) noexcept {
  if (view.type != DhPart1 && view.type != DhPart2) return false;
  const i32 fixed = 76 + kMacBytes;
  const i32 n = view.message.size() - fixed;
  if (n != 64 && n != 96 && n != 132 && n != 256 && n != 384) return false;
  const u8* m = view.message.data();
  __builtin_memcpy(part.hashImage, m + 12, 32);
  __builtin_memcpy(part.rs1Id, m + 44, 8);
  __builtin_memcpy(part.rs2Id, m + 52, 8);
  __builtin_memcpy(part.auxSecretId, m + 60, 8);
  __builtin_memcpy(part.pbxSecretId, m + 68, 8);
  part.publicValueLength = static_cast<u32>(n);
  __builtin_memcpy(part.publicValue, m + 76, static_cast<std::size_t>(n));
  __builtin_memcpy(mac, m + 76 + n, kMacBytes);
  return true;
}

bool NetworkZrtp::equalIds(const u8 (&a)[8], const u8 (&b)[8]) noexcept {
  return orv::constant_time::equal(orv::array_const_ref<u8>(a, 8), orv::array_const_ref<u8>(b, 8));
}

bool NetworkZrtp::equalBytes(orv::array_const_ref<u8> a, orv::array_const_ref<u8> b) noexcept {
  return a.size() == b.size() && orv::constant_time::equal(a, b);
}

bool NetworkZrtp::isAuthTagName(orv::array_const_ref<u8> field, u32 authTagType) noexcept {
  return equalBytes(field, algorithmName(AuthTagAlgorithm, authTagType));
}

bool NetworkZrtp::isMessageTypeName(orv::array_const_ref<u8> field, u32 type) noexcept {
  return equalBytes(field, messageTypeBlock(type));
}

namespace {
int compareBigEndian(const u8* a, const u8* b, int n) noexcept {
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}
}  // namespace

int NetworkZrtp::compare16(const u8 (&a)[16], const u8 (&b)[16]) noexcept {
  return compareBigEndian(a, b, 16);
}

int NetworkZrtp::compare32(const u8 (&a)[32], const u8 (&b)[32]) noexcept {
  return compareBigEndian(a, b, 32);
}

void NetworkZrtp::Hash_SHA256::finish(orv::array<u8>& out) {
  const auto digest = m_engine.finish();
  out.append(digest.ref());
}

void NetworkZrtp::Hash_SHA384::finish(orv::array<u8>& out) {
  const auto digest = m_engine.finish();
  out.append(digest.ref());
}

void NetworkZrtp::Hash_HMAC_SHA256::finish(orv::array<u8>& out) {
  const auto digest = m_current.finish();
  out.append(digest.ref());
}

void NetworkZrtp::Hash_HMAC_SHA384::finish(orv::array<u8>& out) {
  const auto digest = m_current.finish();
  out.append(digest.ref());
}

// ---- algorithm tables ----

namespace {

constexpr const char* kDisplayNames[5][7] = {
    {"SHA-2 256-bit", "SHA-2 384-bit", "SHA-3 256-bit", "SHA-3 384-bit", nullptr, nullptr, nullptr},
    {"AES 128-bit", "AES 192-bit", "AES 256-bit", "Two Fish 128-bit", "Two Fish 192-bit", "Two Fish 256-bit",
     nullptr},
    {"HMAC-SHA1 32-bit", "HMAC-SHA1 80-bit", "Skein-512-MAC 32-bit", "Skein-512-MAC 64-bit", nullptr, nullptr,
     nullptr},
    {"Finite Field Diffie-Hellman with 3072-bit Prime", "Finite Field Diffie-Hellman with 2048-bit Prime",
     "Elliptic Curve Diffie-Hellman with 256-bit Prime", "Elliptic Curve Diffie-Hellman with 384-bit Prime",
     "Elliptic Curve Diffie-Hellman with 521-bit Prime", "Pre-Shared", "Multi-Stream"},
    {"Base32", "Base256", nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kMessageNames[16] = {"Hello",    "HelloAck",    "Commit", "DhPart1",  "DhPart2", "Confirm1",
                                           "Confirm2", "Conf2Ack",    "SasRelay", "SasRelayAck", "Error",
                                           "ErrorAck", "Ping",        "PingAck",  "GoClear",  "ClearAck"};

// Public value and DH result bytes of DH3k, DH2k, EC25, EC38, EC52.
constexpr u32 kPublicValueBytes[5] = {384, 256, 64, 96, 132};
constexpr u32 kDhResultBytes[5] = {384, 256, 32, 48, 66};

u32 readU32(const u8* bytes) noexcept {
  return orv::hidden::load_be32(bytes);
}

// AES-CFB with 128-bit feedback (RFC 6189 section 5.7) in place; the last
// keystream block is cut to length.
void cfb(orv::array_ref<u8> bytes, orv::array_const_ref<u8> key, const u8* iv, bool encrypt) {
  orv::aes_optimized2 schedule;
  schedule.set_encryption_key(key);
  u8 feedback[16];
  __builtin_memcpy(feedback, iv, 16);
  for (i32 at = 0; at < bytes.size(); at += 16) {
    u8 stream[16];
    __builtin_memcpy(stream, feedback, 16);
    schedule.encrypt_block(orv::array_ref<u8>(stream, 16));
    const i32 n = bytes.size() - at < 16 ? bytes.size() - at : 16;
    for (i32 i = 0; i < n; ++i) {
      const u8 in = bytes[at + i];
      bytes[at + i] = static_cast<u8>(in ^ stream[i]);
      feedback[i] = encrypt ? bytes[at + i] : in;  // the ciphertext feeds back
    }
    orv::hidden::wipe(stream, sizeof stream);
  }
  orv::hidden::wipe(feedback, sizeof feedback);
  schedule.clear();
}

// The first 8 bytes of the HMAC of `hash` keyed with `key` over `data`.
bool truncatedMac(u8 (&out)[8], u32 hash, orv::array_const_ref<u8> key, orv::array_const_ref<u8> data) {
  std::unique_ptr<NetworkZrtp::Hash> mac = NetworkZrtp::createHmac(hash, key);
  if (!mac) return false;
  orv::array<u8> digest;
  mac->add(data);
  mac->finish(digest);
  __builtin_memcpy(out, digest.data(), 8);
  orv::hidden::wipe(digest.data(), static_cast<std::size_t>(digest.size()));
  return true;
}

// The encrypted part of a Confirm or SASrelay (from byte 36), checked by
// its MAC at bytes 12-19 and decrypted into `plain`; false on a MAC
// mismatch or unusable keys.
bool openEncryptedPart(orv::array<u8>& plain, orv::array_const_ref<u8> message, u32 hash,
                       orv::array_const_ref<u8> macKey, orv::array_const_ref<u8> zrtpKey) {
  const orv::array_const_ref<u8> encrypted(message.data() + 36, message.size() - 36);
  u8 mac[8];
  if (!truncatedMac(mac, hash, macKey, encrypted)) return false;
  if (!orv::constant_time::equal(orv::array_const_ref<u8>(mac, 8), orv::array_const_ref<u8>(message.data() + 12, 8))) {
    return false;
  }
  if (zrtpKey.size() != 16 && zrtpKey.size() != 24 && zrtpKey.size() != 32) return false;
  plain.clear();
  plain.append(encrypted);
  cfb(plain.ref(), zrtpKey, message.data() + 20, false);
  return true;
}

void wipeArray(orv::array<u8>& bytes) noexcept {
  orv::hidden::wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
  bytes.clear();
}

}  // namespace

u32 NetworkZrtp::parseAlgorithmName(u32 algorithmType, orv::array_const_ref<u8> block) noexcept {
  if (block.size() != 4 || algorithmType < 1 || algorithmType > 5) return 0;
  for (u32 id = 1; id <= 7; ++id) {
    const char* name = kAlgorithmNames[algorithmType - 1][id - 1];
    if (name != nullptr && __builtin_memcmp(name, block.data(), 4) == 0) return id;
  }
  return 0;
}

const char* NetworkZrtp::algorithmDisplayName(u32 algorithmType, u32 identifier) noexcept {
  if (identifier == 0) return "Unspecified";
  if (algorithmType < 1 || algorithmType > 5 || identifier > 7) return "!!!";
  const char* name = kDisplayNames[algorithmType - 1][identifier - 1];
  return name != nullptr ? name : "!!!";
}

const char* NetworkZrtp::keyAgreementShortName(u32 keyAgreement) noexcept {
  if (keyAgreement >= DH3k && keyAgreement <= EC52) return kAlgorithmNames[3][keyAgreement - 1];
  return algorithmDisplayName(KeyAgreementAlgorithm, keyAgreement);
}

const char* NetworkZrtp::messageTypeName(u32 type) noexcept {
  return type <= ClearAck ? kMessageNames[type] : "!!!";
}

const char* NetworkZrtp::errorText(u32 code) noexcept {
  for (const orv::code_text_row& row : Zrtp::Error::kZrtpErrorTexts) {
    if (static_cast<u32>(row.code) == code) return row.text;
  }
  return "Unknown Error Code";
}

u32 NetworkZrtp::hashLength(u32 hash) noexcept {
  return hash == S256 || hash == N256 ? 32 : hash == S384 || hash == N384 ? 48 : 0;
}

u32 NetworkZrtp::cipherKeyLength(u32 cipher) noexcept {
  switch (cipher) {
    case AES1:
    case TwoFS1:
      return 16;
    case AES2:
    case TwoFS2:
      return 24;
    case AES3:
    case TwoFS3:
      return 32;
    default:
      return 0;
  }
}

u32 NetworkZrtp::publicValueLength(u32 keyAgreement) noexcept {
  return isDhMode(keyAgreement) ? kPublicValueBytes[keyAgreement - 1] : 0;
}

u32 NetworkZrtp::dhResultLength(u32 keyAgreement) noexcept {
  return isDhMode(keyAgreement) ? kDhResultBytes[keyAgreement - 1] : 0;
}

u32 NetworkZrtp::srtpSuite(u32 cipher, u32 authTag) noexcept {
  if (cipher < AES1 || cipher > AES3 || (authTag != HS32 && authTag != HS80)) return 0;
  return 2 * (cipher - 1) + (authTag == HS80 ? 1 : 2);
}

bool NetworkZrtp::parseMessageType(u32& type, orv::array_const_ref<u8> block) noexcept {
  if (block.size() != 8) return false;
  for (u32 t = Hello; t <= ClearAck; ++t) {
    if (__builtin_memcmp(kTypeBlocks[t], block.data(), 8) == 0) {
      type = t;
      return true;
    }
  }
  return false;
}

std::unique_ptr<NetworkZrtp::Hash> NetworkZrtp::createHash(u32 hash) {
  if (hash == S256) return std::make_unique<Hash_SHA256>();
  if (hash == S384) return std::make_unique<Hash_SHA384>();
  return nullptr;
}

std::unique_ptr<NetworkZrtp::Hash> NetworkZrtp::createHmac(u32 hash, orv::array_const_ref<u8> key) {
  if (hash == S256) return std::make_unique<Hash_HMAC_SHA256>(key);
  if (hash == S384) return std::make_unique<Hash_HMAC_SHA384>(key);
  return nullptr;
}

// ---- builders ----

void NetworkZrtp::buildPacket(orv::array<u8>& out, u16 sequence, u32 ssrc, orv::array_const_ref<u8> message) {
  writeHeader(out, sequence, ssrc);
  out.append(message);
  appendCrc(out);
}

void NetworkZrtp::buildHelloMessage(orv::array<u8>& out, const HelloRecord& hello, Hash& mac) {
  const i32 start = beginMessage(out, Hello);
  out.append(hello.version, 4);
  out.append(hello.clientId, 16);
  out.append(hello.hashImage, 32);
  out.append(hello.zid, 12);
  const AlgorithmList* lists[5] = {&hello.hashes, &hello.ciphers, &hello.authTags, &hello.keyAgreements,
                                   &hello.sases};
  u32 flags = 0;
  for (const AlgorithmList* list : lists) flags = flags << 4 | (list->count > 15 ? 15 : list->count);
  if (hello.flagS != 0) flags |= 0x40000000u;
  if (hello.flagM != 0) flags |= 0x20000000u;
  if (hello.flagP != 0) flags |= 0x10000000u;
  appendU32(out, flags);
  for (u32 type = HashAlgorithm; type <= SasAlgorithm; ++type) {
    const AlgorithmList& list = *lists[type - 1];
    for (u32 i = 0; i < list.count && i < 15; ++i) out.append(algorithmName(type, list.entries[i]));
  }
  endMessageWithMac(out, start, mac);
}

void NetworkZrtp::buildBareMessage(orv::array<u8>& out, u32 type) {
  const i32 start = beginMessage(out, type);
  endMessage(out, start);
}

void NetworkZrtp::buildErrorMessage(orv::array<u8>& out, u32 code) {
  const i32 start = beginMessage(out, ErrorMessage);
  appendU32(out, code);
  endMessage(out, start);
}

void NetworkZrtp::buildPingAckMessage(orv::array<u8>& out, const u8 (&ourZid)[12], orv::array_const_ref<u8> ping,
                                      u32 pingSsrc) {
  ORV_ASSERT(ping.size() >= 24);
  const i32 start = beginMessage(out, PingAck);
  out.append(reinterpret_cast<const u8*>("1.10"), 4);
  out.append(ourZid, 8);
  out.append(ping.data() + 16, 8);
  appendU32(out, pingSsrc);
  endMessage(out, start);
}

void NetworkZrtp::buildConfirmMessage(orv::array<u8>& out, u32 type, const ConfirmRecord& confirm, u32 hash,
                                      orv::array_const_ref<u8> macKey, orv::array_const_ref<u8> zrtpKey,
                                      const u8 (&iv)[16]) {
  const i32 start = beginMessage(out, type);
  const u8 noMac[kMacBytes] = {};
  out.append(noMac, kMacBytes);
  out.append(iv, 16);
  out.append(confirm.hashImage, 32);
  appendU32(out, confirm.flags & 0x0Fu);  // no signature
  appendU32(out, confirm.expirationInterval);
  endMessage(out, start);
  const orv::array_ref<u8> body(out.data() + start + 36, out.size() - start - 36);
  cfb(body, zrtpKey, iv, true);
  u8 mac[8];
  const bool keyed = truncatedMac(mac, hash, macKey, body);
  ORV_ASSERT(keyed);
  (void)keyed;
  __builtin_memcpy(out.data() + start + 12, mac, 8);
}

// ---- parsers ----

u32 NetworkZrtp::parseHelloMessage(HelloRecord& hello, orv::array_const_ref<u8> message, bool freeswitch) noexcept {
  const i32 n = message.size();
  if (n < 88 || n > 388) return Zrtp::Error::MalformedPacket;
  const u8* m = message.data();
  const auto digit = [](u8 c) { return c >= '0' && c <= '9'; };
  if (!digit(m[12]) || m[13] != '.' || !digit(m[14])) return Zrtp::Error::MalformedPacket;
  const int version = 10 * (m[12] - '0') + (m[14] - '0');
  if (version < 11) return Zrtp::Error::UnsupportedVersion;
  if (version > 11) return kDropSilently;
  HelloRecord parsed;
  __builtin_memcpy(parsed.version, m + 12, 4);
  __builtin_memcpy(parsed.clientId, m + 16, 16);
  __builtin_memcpy(parsed.hashImage, m + 32, 32);
  __builtin_memcpy(parsed.zid, m + 64, 12);
  const u32 flags = readU32(m + 76);
  parsed.flagS = (flags >> 30) & 1;
  parsed.flagM = (flags >> 29) & 1;
  parsed.flagP = (flags >> 28) & 1;
  AlgorithmList* lists[5] = {&parsed.hashes, &parsed.ciphers, &parsed.authTags, &parsed.keyAgreements,
                             &parsed.sases};
  u32 total = 0;
  for (int i = 0; i < 5; ++i) {
    lists[i]->count = (flags >> (16 - 4 * i)) & 0x0F;
    total += lists[i]->count;
  }
  if (static_cast<u32>(n) != 88 + 4 * total) return Zrtp::Error::MalformedPacket;
  const u8* block = m + 80;
  for (u32 type = HashAlgorithm; type <= SasAlgorithm; ++type) {
    AlgorithmList& list = *lists[type - 1];
    for (u32 i = 0; i < list.count; ++i, block += 4) {
      const u32 id = parseAlgorithmName(type, orv::array_const_ref<u8>(block, 4));
      if (id == 0) return Zrtp::Error::MalformedPacket;
      list.entries[i] = id;
    }
  }
  // The algorithms every endpoint supports (RFC 6189 section 5.1), when the
  // peer left them out.
  const auto addMandatory = [](AlgorithmList& list, u32 id) {
    for (u32 i = 0; i < list.count; ++i) {
      if (list.entries[i] == id) return;
    }
    if (list.count < 15) list.entries[list.count++] = id;
  };
  addMandatory(parsed.hashes, S256);
  addMandatory(parsed.ciphers, AES1);
  if (!freeswitch) addMandatory(parsed.authTags, HS80);
  addMandatory(parsed.authTags, HS32);
  addMandatory(parsed.keyAgreements, DH3k);
  addMandatory(parsed.sases, B32);
  hello = parsed;
  orv::hidden::wipe(&parsed, sizeof parsed);
  return 0;
}

bool NetworkZrtp::parseCommitMessage(CommitRecord& commit, orv::array_const_ref<u8> message) noexcept {
  const i32 n = message.size();
  if (n != 100 && n != 108 && n != 116) return false;
  const u8* m = message.data();
  CommitRecord parsed;
  parsed.hash = parseAlgorithmName(HashAlgorithm, orv::array_const_ref<u8>(m + 56, 4));
  parsed.cipher = parseAlgorithmName(CipherAlgorithm, orv::array_const_ref<u8>(m + 60, 4));
  parsed.authTag = parseAlgorithmName(AuthTagAlgorithm, orv::array_const_ref<u8>(m + 64, 4));
  parsed.keyAgreement = parseAlgorithmName(KeyAgreementAlgorithm, orv::array_const_ref<u8>(m + 68, 4));
  parsed.sas = parseAlgorithmName(SasAlgorithm, orv::array_const_ref<u8>(m + 72, 4));
  if (parsed.hash == 0 || parsed.cipher == 0 || parsed.authTag == 0 || parsed.keyAgreement == 0 || parsed.sas == 0) {
    return false;
  }
  const i32 needed = parsed.keyAgreement == Mult ? 100 : parsed.keyAgreement == Prsh ? 108 : 116;
  if (n != needed) return false;
  __builtin_memcpy(parsed.hashImage, m + 12, 32);
  __builtin_memcpy(parsed.zid, m + 44, 12);
  if (parsed.keyAgreement == Mult) {
    __builtin_memcpy(parsed.nonce, m + 76, 16);
  } else if (parsed.keyAgreement == Prsh) {
    __builtin_memcpy(parsed.nonce, m + 76, 16);
    __builtin_memcpy(parsed.keyId, m + 92, 8);
  } else {
    __builtin_memcpy(parsed.hvi, m + 76, 32);
  }
  commit = parsed;
  return true;
}

u32 NetworkZrtp::parseDhPartMessage(DhPartRecord& part, orv::array_const_ref<u8> message, u32 keyAgreement) noexcept {
  const u32 pv = publicValueLength(keyAgreement);
  if (pv == 0 || message.size() != static_cast<i32>(84 + pv)) return Zrtp::Error::MalformedPacket;
  const u8* m = message.data();
  __builtin_memcpy(part.hashImage, m + 12, 32);
  __builtin_memcpy(part.rs1Id, m + 44, 8);
  __builtin_memcpy(part.rs2Id, m + 52, 8);
  __builtin_memcpy(part.auxSecretId, m + 60, 8);
  __builtin_memcpy(part.pbxSecretId, m + 68, 8);
  part.publicValueLength = pv;
  __builtin_memcpy(part.publicValue, m + 76, pv);
  return 0;
}

u32 NetworkZrtp::parseConfirmMessage(ConfirmRecord& confirm, orv::array_const_ref<u8> message, u32 hash,
                                     orv::array_const_ref<u8> macKey, orv::array_const_ref<u8> zrtpKey) {
  if (message.size() % 4 != 0 || message.size() < 76) return Zrtp::Error::MalformedPacket;
  orv::array<u8> plain;
  if (!openEncryptedPart(plain, message, hash, macKey, zrtpKey)) return Zrtp::Error::BadConfirmPacketMac;
  __builtin_memcpy(confirm.hashImage, plain.data(), 32);
  confirm.flags = plain[35] & 0x0F;
  confirm.expirationInterval = readU32(plain.data() + 36);
  wipeArray(plain);
  return 0;
}

u32 NetworkZrtp::parseSasRelayMessage(SasRelayRecord& relay, orv::array_const_ref<u8> message, u32 hash,
                                      orv::array_const_ref<u8> macKey, orv::array_const_ref<u8> zrtpKey,
                                      bool trustedMitm) {
  if (message.size() % 4 != 0 || message.size() < 48) return Zrtp::Error::MalformedPacket;
  orv::array<u8> plain;
  if (!openEncryptedPart(plain, message, hash, macKey, zrtpKey)) return Zrtp::Error::MalformedPacket;
  const u32 sasType = parseAlgorithmName(SasAlgorithm, orv::array_const_ref<u8>(plain.data() + 4, 4));
  if (sasType == 0) {
    wipeArray(plain);
    return Zrtp::Error::MalformedPacket;
  }
  SasRelayRecord parsed;
  parsed.flags = plain[3] & 0x07;
  parsed.sasType = sasType;
  const i32 hashBytes = plain.size() - 8 < 32 ? plain.size() - 8 : 32;
  bool allZero = true;
  for (i32 i = 0; i < hashBytes; ++i) allZero = allZero && plain[8 + i] == 0;
  if (trustedMitm && !allZero) {
    parsed.hasSasValue = true;
    parsed.sasValue = readU32(plain.data() + 8);
  }
  relay = parsed;
  wipeArray(plain);
  return 0;
}

// ---- checks ----

bool NetworkZrtp::hashImageLinks(const u8 (&image)[32], const u8 (&next)[32]) noexcept {
  orv::hash::sha256::computer_optimized sha;
  sha.put(orv::array_const_ref<u8>(image, 32));
  const auto digest = sha.finish();
  return orv::constant_time::equal(digest.ref(), orv::array_const_ref<u8>(next, 32));
}

bool NetworkZrtp::messageMacMatches(orv::array_const_ref<u8> message, const u8 (&key)[32]) {
  if (message.size() < kHeaderBytes + kMacBytes) return false;
  u8 mac[8];
  const i32 covered = message.size() - kMacBytes;
  truncatedMac(mac, S256, orv::array_const_ref<u8>(key, 32), orv::array_const_ref<u8>(message.data(), covered));
  return orv::constant_time::equal(orv::array_const_ref<u8>(mac, 8),
                                   orv::array_const_ref<u8>(message.data() + covered, kMacBytes));
}

void NetworkZrtp::computeHvi(u8 (&hvi)[32], u32 hash, orv::array_const_ref<u8> dhPart2,
                             orv::array_const_ref<u8> responderHello) {
  std::unique_ptr<Hash> h = createHash(hash);
  ORV_ASSERT(h != nullptr);
  orv::array<u8> digest;
  h->add(dhPart2);
  h->add(responderHello);
  h->finish(digest);
  __builtin_memcpy(hvi, digest.data(), 32);
}

}  // namespace Rtp::Private
