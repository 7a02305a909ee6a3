// The ZRTP endpoint's construction and teardown (RFC 6189): identity, our
// Hello record, the hash image chain, the algorithm lists offered, the
// time-outs and the session link; teardown wipes every secret.
#include "Rtp_NetworkZrtp.h"

#include <cstdint>

#include "Rtp_ZrtpCache.h"
#include "orv_convert.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"

namespace Rtp::Private {

namespace {

// The retransmission tick of the protocol machine: 50 ms.
constexpr u32 kTicksPerSecond = 20;

struct NamedId {
  const char* name;
  u32 id;
};

constexpr NamedId kCipherNames[] = {
    {"AES_128_CM", NetworkZrtp::AES1}, {"AES_192_CM", NetworkZrtp::AES2}, {"AES_256_CM", NetworkZrtp::AES3}};
constexpr NamedId kAuthTagNames[] = {{"HMAC_SHA1_32", 1}, {"HMAC_SHA1_80", 2}};
constexpr NamedId kKeyAgreementNames[] = {{"DH_P3072", NetworkZrtp::DH3k},
                                          {"DH_P2048", NetworkZrtp::DH2k},
                                          {"ECDH_P256", NetworkZrtp::EC25},
                                          {"ECDH_P384", NetworkZrtp::EC38},
                                          {"ECDH_P521", NetworkZrtp::EC52}};
constexpr NamedId kSasNames[] = {{"Base32", 1}, {"Base256", 2}};

bool equalIgnoringCase(const orv::string& text, const char* name) noexcept {
  i32 i = 0;
  for (; name[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    char a = text.data()[i];
    char b = name[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return i == text.size();
}

void push(NetworkZrtp::AlgorithmList& list, u32 id) noexcept {
  if (list.count < 15) list.entries[list.count++] = id;
}

template <std::size_t N>
void addEnabled(NetworkZrtp::AlgorithmList& list, const orv::array<Settings::Choice>& choices,
                const NamedId (&names)[N]) noexcept {
  for (const Settings::Choice& choice : choices) {
    if (!choice.enabled) continue;
    for (const NamedId& named : names) {
      if (equalIgnoringCase(choice.identifier, named.name)) {
        push(list, named.id);
        break;
      }
    }
  }
}

void wipeHello(NetworkZrtp::HelloRecord& hello) noexcept {
  orv::hidden::wipe(&hello, sizeof hello);
}

void wipeBytes(orv::array<u8>& bytes) noexcept {
  orv::hidden::wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
  bytes.clear();
}

}  // namespace

ZrtpSessionRecord::ZrtpSessionRecord(orv::shared_ptr<orv::message::dispatcher> sessionDispatcher)
    : dispatcher(sessionDispatcher), notifier(sessionDispatcher) {}

ZrtpSessionRecord::~ZrtpSessionRecord() {
  orv::hidden::wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
  notifier.cancel();
  for (ZrtpSessionLink* link = head; link != nullptr;) {
    ZrtpSessionLink* next = link->next;
    link->previous = nullptr;
    link->next = nullptr;
    link->record = nullptr;
    link = next;
  }
  head = nullptr;
}

NetworkZrtp::NetworkZrtp(NetworkOwner* owner, const Settings::Zrtp& settings)
    : m_owner(owner), m_stateNotifier(owner->session->dispatcher), m_tickNotifier(owner->session->dispatcher) {
  // 1. Identity, links, notifiers, limits.
  m_logName = owner->stream->name;
  orv::append_indexed(m_logName, "Zrtp", reinterpret_cast<std::uintptr_t>(this));
  ZrtpSessionRecord& record = owner->session->zrtp;
  m_link.record = &record;
  m_link.endpoint = this;
  m_link.notifier = std::make_unique<orv::notifier>(record.dispatcher);
  m_link.next = record.head;
  if (record.head != nullptr) record.head->previous = &m_link;
  record.head = &m_link;
  m_mode = static_cast<u32>(settings.Mode);
  m_compatibility[0] = settings.Zfone0_92Compatibility ? 1 : 0;
  m_compatibility[1] = settings.FreeswitchCompatibility ? 1 : 0;
  m_retransmissionLimit = settings.MaxPacketRetransmissionCount;
  m_protocolTimeout[0] = m_protocolTimeout[1] = settings.ProtocolTimeoutInSeconds * kTicksPerSecond;
  m_unixClock = [] { return orv::time::unix_timestamp64::now().value; };
  m_creationTime = m_unixClock();

  // 2. Our Hello (RFC 6189 section 5.2).
  __builtin_memcpy(m_ourHello.version, "1.10", 4);
  __builtin_memcpy(m_ourHello.clientId, "Norvatel/1.0    ", 16);
  const Bridge::Zrtp::Zid zid = cache().ownZid();
  __builtin_memcpy(m_ourHello.zid, zid.data(), zid.size());
  push(m_ourHello.hashes, 1);
  push(m_ourHello.hashes, 2);
  // 3.-6. The algorithm lists, in settings order.
  addEnabled(m_ourHello.ciphers, settings.Ciphers, kCipherNames);
  addEnabled(m_ourHello.authTags, settings.Authentications, kAuthTagNames);
  if (owner->session->audioStream == owner->stream) {
    if (settings.EnablePreShared) push(m_ourHello.keyAgreements, Prsh);
    addEnabled(m_ourHello.keyAgreements, settings.KeyAgreements, kKeyAgreementNames);
  } else {
    // Other streams join the audio stream's ZRTP session (RFC 6189 4.4.3).
    push(m_ourHello.keyAgreements, Mult);
  }
  addEnabled(m_ourHello.sases, settings.Sases, kSasNames);

  // 7. The hash image chain H0 .. H3 (RFC 6189 section 9).
  orv::random::fill(orv::array_ref<u8>(m_hashChain[0], 32));
  for (int i = 1; i < 4; ++i) {
    orv::hash::sha256::computer_optimized sha;
    sha.put(orv::array_const_ref<u8>(m_hashChain[i - 1], 32));
    const auto digest = sha.finish();
    __builtin_memcpy(m_hashChain[i], digest.data(), 32);
    sha.reset();
  }
  __builtin_memcpy(m_ourHello.hashImage, m_hashChain[3], 32);

  // 8. The initial protocol state.
  reset();
}

Bridge::Zrtp::ICache& NetworkZrtp::cache() const noexcept {
  return m_owner->zrtpCache != nullptr ? *m_owner->zrtpCache : Bridge::Zrtp::Platform::Cache::instance();
}

void NetworkZrtp::PeerRecord::wipe() noexcept {
  wipeHello(hello);
  wipeBytes(helloBody);
  wipeBytes(commitBody);
  wipeBytes(dhPartBody);
  orv::hidden::wipe(&commit, sizeof commit);
  commit = CommitRecord();
  dhPart = DhPartRecord();
  orv::hidden::wipe(h0, sizeof h0);
  orv::hidden::wipe(h1, sizeof h1);
  orv::hidden::wipe(h2, sizeof h2);
  confirmFlags = 0;
  expirationInterval = 0;
}

void NetworkZrtp::wipeKeys() noexcept {
  if (!m_keys) return;
  NetworkSrtp::Keys& keys = *m_keys;
  for (orv::array<u8>* bytes : {&keys.localMasterKey, &keys.localMasterSalt, &keys.remoteMasterKey,
                                &keys.remoteMasterSalt, &keys.mki}) {
    wipeBytes(*bytes);
  }
  m_keys.reset();
}

void NetworkZrtp::resetKeyAgreement() noexcept {
  wipeKeys();
  m_algorithms = Algorithms();
  // Our Hello body stays: it depends only on what the constructor fixed,
  // and the zrtp-hash already given out must keep matching it.
  wipeBytes(m_ourCommitBody);
  wipeBytes(m_ourDhPartBody);
  orv::hidden::wipe(m_ourHvi, sizeof m_ourHvi);
  orv::hidden::wipe(m_ourNonce, sizeof m_ourNonce);
  wipeBytes(m_ourSecretValue);
  wipeBytes(m_ourPublicValue);
  m_keyPairAgreement = 0;
  m_keyPairKeyLength = 0;
  m_peer.wipe();
  m_cacheEntry = Bridge::Zrtp::CacheEntry();
  m_cacheEntry.created = static_cast<u64>(m_creationTime);
  m_haveCacheEntry = false;
  for (u8* secret : {m_rs1, m_rs2, m_aux, m_pbx}) orv::hidden::wipe(secret, 32);
  for (u32& match : m_match) match = 2;
  m_cacheMismatch = false;
  wipeBytes(m_presharedKey);
  wipeBytes(m_sharedSessionKey);
  m_derived.wipe();
  m_sasValue = 0;
  m_sasRelayHandled = false;
  m_helloHashMismatch = false;
}

NetworkZrtp::~NetworkZrtp() {
  resetKeyAgreement();
  wipeBytes(m_ourHelloBody);
  wipeHello(m_ourHello);
  orv::hidden::wipe(m_hashChain, sizeof m_hashChain);
  m_tickNotifier.cancel();
  m_stateNotifier.cancel();
  if (m_link.notifier) m_link.notifier->cancel();
  // Unlink from the session's list (the record may have gone first).
  if (m_link.record != nullptr) {
    if (m_link.previous != nullptr) {
      m_link.previous->next = m_link.next;
    } else {
      m_link.record->head = m_link.next;
    }
    if (m_link.next != nullptr) m_link.next->previous = m_link.previous;
  }
  m_link = ZrtpSessionLink();
}

// ---- negotiation (RFC 6189 section 4.1.2) ----

namespace {

bool listHolds(const NetworkZrtp::AlgorithmList& list, u32 id) noexcept {
  for (u32 i = 0; i < list.count; ++i) {
    if (list.entries[i] == id) return true;
  }
  return false;
}

// The entries of `first` that `second` holds too, in `first`'s order.
NetworkZrtp::AlgorithmList common(const NetworkZrtp::AlgorithmList& first, const NetworkZrtp::AlgorithmList& second) {
  NetworkZrtp::AlgorithmList out;
  for (u32 i = 0; i < first.count && i < 15; ++i) {
    if (listHolds(second, first.entries[i])) out.entries[out.count++] = first.entries[i];
  }
  return out;
}

// The fixed order of the DH types, fastest first (RFC 6189 section 4.1.2);
// anything else ranks after them.
int keyAgreementRank(u32 keyAgreement) noexcept {
  switch (keyAgreement) {
    case NetworkZrtp::DH2k:
      return 0;
    case NetworkZrtp::EC25:
      return 1;
    case NetworkZrtp::DH3k:
      return 2;
    case NetworkZrtp::EC38:
      return 3;
    case NetworkZrtp::EC52:
      return 4;
    default:
      return 5;
  }
}

}  // namespace

u32 NetworkZrtp::negotiate(Algorithms& out, const HelloRecord& ours, const HelloRecord& theirs, bool presharedUsable) {
  Algorithms chosen;
  // 1. Authentication tag.
  const AlgorithmList tags = common(ours.authTags, theirs.authTags);
  if (tags.count == 0) return Zrtp::Error::SrtpAuthenticationNotSupported;
  chosen.authTag = tags.entries[0];
  // 2. Key agreement.
  const AlgorithmList a = common(ours.keyAgreements, theirs.keyAgreements);
  const AlgorithmList b = common(theirs.keyAgreements, ours.keyAgreements);
  if (a.count == 0) return Zrtp::Error::PublicKeyExchangeNotSupported;
  if (a.entries[0] == Mult) {
    chosen.keyAgreement = Mult;
  } else if (a.entries[0] == Prsh && b.entries[0] == Prsh && presharedUsable) {
    chosen.keyAgreement = Prsh;
  } else {
    if (a.entries[0] == Prsh && a.count < 2) return Zrtp::Error::PublicKeyExchangeNotSupported;
    if (b.entries[0] == Prsh && b.count < 2) return Zrtp::Error::PublicKeyExchangeNotSupported;
    const u32 mine = a.entries[a.entries[0] == Prsh ? 1 : 0];
    const u32 peers = b.entries[b.entries[0] == Prsh ? 1 : 0];
    chosen.keyAgreement = keyAgreementRank(peers) < keyAgreementRank(mine) ? peers : mine;
  }
  const bool wide = chosen.keyAgreement == EC38 || chosen.keyAgreement == EC52;
  // 3. SAS rendering.
  const AlgorithmList sases = common(ours.sases, theirs.sases);
  if (sases.count == 0) return Zrtp::Error::SasRenderingSchemeNotSupported;
  chosen.sas = sases.entries[0];
  // 4. Hash: a 384-bit curve needs a 384-bit hash.
  const AlgorithmList hashes = common(ours.hashes, theirs.hashes);
  if (hashes.count == 0) return Zrtp::Error::HashTypeNotSupported;
  chosen.hash = hashes.entries[0];
  if (wide) {
    chosen.hash = listHolds(hashes, N384) ? u32{N384} : listHolds(hashes, S384) ? u32{S384} : 0u;
    if (chosen.hash == 0) return Zrtp::Error::HashTypeNotSupported;
  }
  // 5. Cipher: and a 256-bit (or at least 192-bit) cipher.
  const AlgorithmList ciphers = common(ours.ciphers, theirs.ciphers);
  if (ciphers.count == 0) return Zrtp::Error::CipherTypeNotSupported;
  chosen.cipher = ciphers.entries[0];
  if (wide) {
    chosen.cipher = listHolds(ciphers, AES3) ? u32{AES3} : listHolds(ciphers, AES2) ? u32{AES2} : 0u;
    if (chosen.cipher == 0) return Zrtp::Error::CipherTypeNotSupported;
  }
  out = chosen;
  return 0;
}

void NetworkZrtp::negotiateAlgorithms(u32& error) {
  using Flag = Bridge::Zrtp::CacheEntry::Flag;
  const u32 both = Flag::Rs1Valid | Flag::SasVerified;
  error = negotiate(m_algorithms, m_ourHello, m_peer.hello, (m_cacheEntry.flags & both) == both);
}

}  // namespace Rtp::Private
