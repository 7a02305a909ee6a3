// ZRTP packet framing (RFC 6189 sections 5 and 6), the Commit and DHPart
// writers, the packet reader, the hash objects and the error domain.
#include "Rtp_NetworkZrtp.h"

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

void writeDhPart(orv::array<u8>& out, u16 sequence, u32 ssrc, const NetworkZrtp::DhPartRecord& part,
                 NetworkZrtp::Hash& mac, u32 type) {
  writeHeader(out, sequence, ssrc);
  const i32 start = out.size();
  out.append_uint16_be(kPreamble);
  const i32 lengthAt = out.size();
  out.append_uint16_be(0);
  NetworkZrtp::appendMessageType(out, type);
  out.append(part.hashImage, 32);
  out.append(part.rs1Id, 8);
  out.append(part.rs2Id, 8);
  out.append(part.auxSecretId, 8);
  out.append(part.pbxSecretId, 8);
  ORV_ASSERT(part.publicValueLength <= NetworkZrtp::kMaxPublicValueBytes);
  out.append(part.publicValue, static_cast<i32>(part.publicValueLength));
  const i32 m = out.size() - start;
  const u32 words = static_cast<u32>(m + NetworkZrtp::kMacBytes) / 4;
  out[lengthAt] = static_cast<u8>(words >> 8);
  out[lengthAt + 1] = static_cast<u8>(words);
  mac.add(orv::array_const_ref<u8>(out.data() + start, m));
  NetworkZrtp::appendMac(mac, out);
  out.resize(start + m + NetworkZrtp::kMacBytes);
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
  const i32 start = out.size();
  out.append_uint16_be(kPreamble);
  const i32 lengthAt = out.size();
  out.append_uint16_be(0);
  appendMessageType(out, Commit);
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
  const i32 m = out.size() - start;
  const u32 words = static_cast<u32>(m + kMacBytes) / 4;
  out[lengthAt] = static_cast<u8>(words >> 8);
  out[lengthAt + 1] = static_cast<u8>(words);
  mac.add(orv::array_const_ref<u8>(out.data() + start, m));
  appendMac(mac, out);
  out.resize(start + m + kMacBytes);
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

}  // namespace Rtp::Private
