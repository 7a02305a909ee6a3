// ZRTP key derivation (RFC 6189 sections 4.3 to 4.5): total hash, s0, the
// KDF and everything derived from it, the retained secrets and their IDs,
// the preshared key, the SAS, the Confirm keys, and handing the keys to the
// cache and the stream.
#include "Rtp_NetworkZrtp.h"

#include "orv_constant_time.h"
#include "orv_incident.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"
#include "orv_srtp_profile.h"
#include "orv_word_access.h"

namespace Rtp::Private {

namespace {

// The PGP word list (RFC 6189 section 5.1.6): two-syllable words for the
// even byte, three-syllable words for the odd one.
constexpr const char* kSasEvenWords[256] = {
    "aardvark", "absurd", "accrue", "acme", "adrift", "adult", "afflict", "ahead", "aimless", "Algol", "allow",
    "alone", "ammo", "ancient", "apple", "artist", "assume", "Athens", "atlas", "Aztec", "baboon", "backfield",
    "backward", "banjo", "beaming", "bedlamp", "beehive", "beeswax", "befriend", "Belfast", "berserk", "billiard",
    "bison", "blackjack", "blockade", "blowtorch", "bluebird", "bombast", "bookshelf", "brackish", "breadline",
    "breakup", "brickyard", "briefcase", "Burbank", "button", "buzzard", "cement", "chairlift", "chatter",
    "checkup", "chisel", "choking", "chopper", "Christmas", "clamshell", "classic", "classroom", "cleanup",
    "clockwork", "cobra", "commence", "concert", "cowbell", "crackdown", "cranky", "crowfoot", "crucial",
    "crumpled", "crusade", "cubic", "dashboard", "deadbolt", "deckhand", "dogsled", "dragnet", "drainage",
    "dreadful", "drifter", "dropper", "drumbeat", "drunken", "Dupont", "dwelling", "eating", "edict", "egghead",
    "eightball", "endorse", "endow", "enlist", "erase", "escape", "exceed", "eyeglass", "eyetooth", "facial",
    "fallout", "flagpole", "flatfoot", "flytrap", "fracture", "framework", "freedom", "frighten", "gazelle",
    "Geiger", "glitter", "glucose", "goggles", "goldfish", "gremlin", "guidance", "hamlet", "highchair", "hockey",
    "indoors", "indulge", "inverse", "involve", "island", "jawbone", "keyboard", "kickoff", "kiwi", "klaxon",
    "locale", "lockup", "merit", "minnow", "miser", "Mohawk", "mural", "music", "necklace", "Neptune", "newborn",
    "nightbird", "Oakland", "obtuse", "offload", "optic", "orca", "payday", "peachy", "pheasant", "physique",
    "playhouse", "Pluto", "preclude", "prefer", "preshrunk", "printer", "prowler", "pupil", "puppy", "python",
    "quadrant", "quiver", "quota", "ragtime", "ratchet", "rebirth", "reform", "regain", "reindeer", "rematch",
    "repay", "retouch", "revenge", "reward", "rhythm", "ribcage", "ringbolt", "robust", "rocker", "ruffled",
    "sailboat", "sawdust", "scallion", "scenic", "scorecard", "Scotland", "seabird", "select", "sentence", "shadow",
    "shamrock", "showgirl", "skullcap", "skydive", "slingshot", "slowdown", "snapline", "snapshot", "snowcap",
    "snowslide", "solo", "southward", "soybean", "spaniel", "spearhead", "spellbind", "spheroid", "spigot",
    "spindle", "spyglass", "stagehand", "stagnate", "stairway", "standard", "stapler", "steamship", "sterling",
    "stockman", "stopwatch", "stormy", "sugar", "surmount", "suspense", "sweatband", "swelter", "tactics", "talon",
    "tapeworm", "tempest", "tiger", "tissue", "tonic", "topmost", "tracker", "transit", "trauma", "treadmill",
    "Trojan", "trouble", "tumor", "tunnel", "tycoon", "uncut", "unearth", "unwind", "uproot", "upset", "upshot",
    "vapor", "village", "virus", "Vulcan", "waffle", "wallet", "watchword", "wayside", "willow", "woodlark", "Zulu",
};

constexpr const char* kSasOddWords[256] = {
    "adroitness", "adviser", "aftermath", "aggregate", "alkali", "almighty", "amulet", "amusement", "antenna",
    "applicant", "Apollo", "armistice", "article", "asteroid", "Atlantic", "atmosphere", "autopsy", "Babylon",
    "backwater", "barbecue", "belowground", "bifocals", "bodyguard", "bookseller", "borderline", "bottomless",
    "Bradbury", "bravado", "Brazilian", "breakaway", "Burlington", "businessman", "butterfat", "Camelot",
    "candidate", "cannonball", "Capricorn", "caravan", "caretaker", "celebrate", "cellulose", "certify",
    "chambermaid", "Cherokee", "Chicago", "clergyman", "coherence", "combustion", "commando", "company",
    "component", "concurrent", "confidence", "conformist", "congregate", "consensus", "consulting", "corporate",
    "corrosion", "councilman", "crossover", "crucifix", "cumbersome", "customer", "Dakota", "decadence", "December",
    "decimal", "designing", "detector", "detergent", "determine", "dictator", "dinosaur", "direction", "disable",
    "disbelief", "disruptive", "distortion", "document", "embezzle", "enchanting", "enrollment", "enterprise",
    "equation", "equipment", "escapade", "Eskimo", "everyday", "examine", "existence", "exodus", "fascinate",
    "filament", "finicky", "forever", "fortitude", "frequency", "gadgetry", "Galveston", "getaway", "glossary",
    "gossamer", "graduate", "gravity", "guitarist", "hamburger", "Hamilton", "handiwork", "hazardous", "headwaters",
    "hemisphere", "hesitate", "hideaway", "holiness", "hurricane", "hydraulic", "impartial", "impetus", "inception",
    "indigo", "inertia", "infancy", "inferno", "informant", "insincere", "insurgent", "integrate", "intention",
    "inventive", "Istanbul", "Jamaica", "Jupiter", "leprosy", "letterhead", "liberty", "maritime", "matchmaker",
    "maverick", "Medusa", "megaton", "microscope", "microwave", "midsummer", "millionaire", "miracle", "misnomer",
    "molasses", "molecule", "Montana", "monument", "mosquito", "narrative", "nebula", "newsletter", "Norwegian",
    "October", "Ohio", "onlooker", "opulent", "Orlando", "outfielder", "Pacific", "pandemic", "Pandora",
    "paperweight", "paragon", "paragraph", "paramount", "passenger", "pedigree", "Pegasus", "penetrate",
    "perceptive", "performance", "pharmacy", "phonetic", "photograph", "pioneer", "pocketful", "politeness",
    "positive", "potato", "processor", "provincial", "proximate", "puberty", "publisher", "pyramid", "quantity",
    "racketeer", "rebellion", "recipe", "recover", "repellent", "replica", "reproduce", "resistor", "responsive",
    "retraction", "retrieval", "retrospect", "revenue", "revival", "revolver", "sandalwood", "sardonic", "Saturday",
    "savagery", "scavenger", "sensation", "sociable", "souvenir", "specialist", "speculate", "stethoscope",
    "stupendous", "supportive", "surrender", "suspicious", "sympathy", "tambourine", "telephone", "therapist",
    "tobacco", "tolerance", "tomorrow", "torpedo", "tradition", "travesty", "trombonist", "truncated", "typewriter",
    "ultimate", "undaunted", "underfoot", "unicorn", "unify", "universe", "unravel", "upcoming", "vacancy",
    "vagabond", "vertigo", "Virginia", "visitor", "vocalist", "voyager", "warranty", "Waterloo", "whimsical",
    "Wichita", "Wilmington", "Wyoming", "yesteryear", "Yucatan",
};

constexpr char kBase32Alphabet[] = "ybndrfg8ejkmcpqxot1uwisza345h769";

void wipeArray(orv::array<u8>& bytes) noexcept {
  orv::hidden::wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
  bytes.clear();
}

void feedBe32(NetworkZrtp::Hash& hash, u32 value) {
  u8 bytes[4];
  orv::hidden::store_be32(bytes, value);
  hash.add(orv::array_const_ref<u8>(bytes, 4));
}

void feedLength(NetworkZrtp::Hash& hash, u32 value, bool littleEndian) {
  u8 bytes[4];
  if (littleEndian) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<u8>(value >> (8 * i));
  } else {
    orv::hidden::store_be32(bytes, value);
  }
  hash.add(orv::array_const_ref<u8>(bytes, 4));
}

orv::array_const_ref<u8> textBytes(const char* text) noexcept {
  return orv::array_const_ref<u8>(reinterpret_cast<const u8*>(text), static_cast<i32>(__builtin_strlen(text)));
}

bool equalIds8(const u8* a, const u8* b) noexcept {
  return orv::constant_time::equal(orv::array_const_ref<u8>(a, 8), orv::array_const_ref<u8>(b, 8));
}

void appendHex(orv::string& out, orv::array_const_ref<u8> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const u8 b : bytes) {
    out.append(kDigits[b >> 4], 1);
    out.append(kDigits[b & 0x0F], 1);
  }
}

Bridge::Zrtp::Zid zidOf(const u8 (&zid)[12]) noexcept {
  Bridge::Zrtp::Zid out;
  __builtin_memcpy(out.data(), zid, 12);
  return out;
}

// The entry's public part: never its secrets.
void logCacheEntry(const u8 (&zid)[12], const Bridge::Zrtp::CacheEntry& entry, const char* message) {
  if (auto log = orv::incident::debug(ORV_HERE)) {
    orv::string hex;
    appendHex(hex, orv::array_const_ref<u8>(zid, 12));
    log.append_message(message);
    log.set_string_attribute("Zid", hex);
    log.set_uint64_attribute("Expires", entry.expires);
    log.set_formatted_attribute("Flags", "0x%{08X}", entry.flags, 0);
  }
}

}  // namespace

void NetworkZrtp::DerivedKeys::wipe() noexcept {
  for (orv::array<u8>* bytes : {&totalHash, &kdfContext, &s0, &sessionKey, &sasHash, &ourMacKey, &peerMacKey,
                                &ourZrtpKey, &peerZrtpKey, &newRs1, &ourSrtpKey, &ourSrtpSalt, &peerSrtpKey,
                                &peerSrtpSalt}) {
    wipeArray(*bytes);
  }
  sasValue = 0;
  srtpSuite = 0;
}

NetworkZrtp::ConfirmRecord::~ConfirmRecord() {
  orv::hidden::wipe(hashImage, sizeof hashImage);
}

bool ZrtpSessionRecord::addTotalHash(orv::array_const_ref<u8> totalHash) {
  std::lock_guard<std::mutex> hold(totalHashLock);
  for (i32 at = 0; at < totalHashes.size();) {
    const i32 length = totalHashes[at];
    if (length == totalHash.size() &&
        __builtin_memcmp(totalHashes.data() + at + 1, totalHash.data(), static_cast<std::size_t>(length)) == 0) {
      return false;
    }
    at += 1 + length;
  }
  totalHashes.push_back(static_cast<u8>(totalHash.size()));
  totalHashes.append(totalHash);
  return true;
}

// ---- the computations on explicit inputs ----

void NetworkZrtp::kdf(orv::array<u8>& out, Hash& ki, const char* label, orv::array_const_ref<u8> context, u32 bits) {
  feedBe32(ki, 1);
  ki.add(textBytes(label));
  const u8 zero = 0;
  ki.add(orv::array_const_ref<u8>(&zero, 1));
  ki.add(context);
  feedBe32(ki, bits);
  orv::array<u8> digest;
  ki.finish(digest);
  const i32 bytes = static_cast<i32>(bits / 8);
  ORV_ASSERT(bytes <= digest.size());
  out.append(digest.data(), bytes);
  wipeArray(digest);
}

void NetworkZrtp::computeTotalHash(orv::array<u8>& out, const KeyInput& input) {
  std::unique_ptr<Hash> hash = createHash(input.algorithms.hash);
  ORV_ASSERT(hash != nullptr);
  hash->add(input.responderHello);
  hash->add(input.commit);
  if (isDhMode(input.algorithms.keyAgreement)) {
    hash->add(input.dhPart1);
    hash->add(input.dhPart2);
  }
  out.clear();
  hash->finish(out);
}

void NetworkZrtp::deriveKeys(DerivedKeys& out, const KeyInput& input) {
  const Algorithms& a = input.algorithms;
  const u32 hashBits = 8 * hashLength(a.hash);
  const u32 keyBits = 8 * cipherKeyLength(a.cipher);
  const u8* initiatorZid = input.initiator ? input.ourZid : input.peerZid;
  const u8* responderZid = input.initiator ? input.peerZid : input.ourZid;
  out.kdfContext.clear();
  out.kdfContext.append(initiatorZid, 12);
  out.kdfContext.append(responderZid, 12);
  out.kdfContext.append(out.totalHash.ref());
  const orv::array_const_ref<u8> context = out.kdfContext.ref();

  // s0 (RFC 6189 sections 4.4.1.4, 4.4.2, 4.4.3).
  out.s0.clear();
  if (a.keyAgreement == Mult || a.keyAgreement == Prsh) {
    std::unique_ptr<Hash> ki = createHmac(a.hash, a.keyAgreement == Mult ? input.sessionKey : input.presharedKey);
    ORV_ASSERT(ki != nullptr);
    kdf(out.s0, *ki, a.keyAgreement == Mult ? "ZRTP MSK" : "ZRTP PSK", context, hashBits);
  } else {
    std::unique_ptr<Hash> hash = createHash(a.hash);
    ORV_ASSERT(hash != nullptr);
    feedBe32(*hash, 1);
    hash->add(input.dhResult);
    hash->add(textBytes("ZRTP-HMAC-KDF"));
    hash->add(orv::array_const_ref<u8>(initiatorZid, 12));
    hash->add(orv::array_const_ref<u8>(responderZid, 12));
    hash->add(out.totalHash.ref());
    for (const orv::array_const_ref<u8>& secret : {input.s1, input.s2, input.s3}) {
      feedBe32(*hash, static_cast<u32>(secret.size()));
      hash->add(secret);
    }
    hash->finish(out.s0);
  }

  std::unique_ptr<Hash> ki = createHmac(a.hash, out.s0.ref());
  ORV_ASSERT(ki != nullptr);
  if (a.keyAgreement != Mult) {
    out.sessionKey.clear();
    kdf(out.sessionKey, *ki, "ZRTP Session Key", context, hashBits);
    out.sasHash.clear();
    kdf(out.sasHash, *ki, "SAS", context, 256);
    out.sasValue = orv::hidden::load_be32(out.sasHash.data());
  }
  orv::array<u8> initiatorMac, responderMac, initiatorKey, responderKey;
  kdf(initiatorMac, *ki, "Initiator HMAC key", context, hashBits);
  kdf(responderMac, *ki, "Responder HMAC key", context, hashBits);
  kdf(initiatorKey, *ki, "Initiator ZRTP key", context, keyBits);
  kdf(responderKey, *ki, "Responder ZRTP key", context, keyBits);
  if (isDhMode(a.keyAgreement)) {
    out.newRs1.clear();
    kdf(out.newRs1, *ki, "retained secret", context, 256);
  }
  orv::array<u8> initiatorSrtpKey, initiatorSrtpSalt, responderSrtpKey, responderSrtpSalt;
  kdf(initiatorSrtpKey, *ki, "Initiator SRTP master key", context, keyBits);
  kdf(initiatorSrtpSalt, *ki, "Initiator SRTP master salt", context, 112);
  kdf(responderSrtpKey, *ki, "Responder SRTP master key", context, keyBits);
  kdf(responderSrtpSalt, *ki, "Responder SRTP master salt", context, 112);
  const bool i = input.initiator;
  out.ourMacKey = std::move(i ? initiatorMac : responderMac);
  out.peerMacKey = std::move(i ? responderMac : initiatorMac);
  out.ourZrtpKey = std::move(i ? initiatorKey : responderKey);
  out.peerZrtpKey = std::move(i ? responderKey : initiatorKey);
  out.ourSrtpKey = std::move(i ? initiatorSrtpKey : responderSrtpKey);
  out.ourSrtpSalt = std::move(i ? initiatorSrtpSalt : responderSrtpSalt);
  out.peerSrtpKey = std::move(i ? responderSrtpKey : initiatorSrtpKey);
  out.peerSrtpSalt = std::move(i ? responderSrtpSalt : initiatorSrtpSalt);
  for (orv::array<u8>* left : {&initiatorMac, &responderMac, &initiatorKey, &responderKey, &initiatorSrtpKey,
                               &initiatorSrtpSalt, &responderSrtpKey, &responderSrtpSalt}) {
    wipeArray(*left);
  }
  out.srtpSuite = srtpSuite(a.cipher, a.authTag);
}

void NetworkZrtp::secretIds(u8 (&rs1Id)[8], u8 (&rs2Id)[8], u8 (&auxId)[8], u8 (&pbxId)[8], u32 hash,
                            const char* role, const u8 (&h3)[32], const u8 (&rs1)[32], const u8 (&rs2)[32],
                            const u8 (&aux)[32], const u8 (&pbx)[32]) {
  const auto id = [hash](u8 (&out)[8], const u8 (&key)[32], orv::array_const_ref<u8> data) {
    std::unique_ptr<Hash> mac = createHmac(hash, orv::array_const_ref<u8>(key, 32));
    ORV_ASSERT(mac != nullptr);
    orv::array<u8> digest;
    mac->add(data);
    mac->finish(digest);
    __builtin_memcpy(out, digest.data(), 8);
    wipeArray(digest);
  };
  id(rs1Id, rs1, textBytes(role));
  id(rs2Id, rs2, textBytes(role));
  id(auxId, aux, orv::array_const_ref<u8>(h3, 32));
  id(pbxId, pbx, textBytes(role));
}

void NetworkZrtp::presharedKey(orv::array<u8>& out, Hash& hash, const u8 (&rs1)[32], const u8* aux, const u8* pbx,
                               bool zfone) {
  hash.restart();
  feedLength(hash, 32, zfone);
  hash.add(orv::array_const_ref<u8>(rs1, 32));
  for (const u8* secret : {aux, pbx}) {
    feedLength(hash, secret != nullptr ? 32 : 0, zfone);
    if (secret != nullptr) hash.add(orv::array_const_ref<u8>(secret, 32));
  }
  out.clear();
  hash.finish(out);
}

void NetworkZrtp::keyIdOf(u8 (&keyId)[8], u32 hash, orv::array_const_ref<u8> key, bool zfone) {
  const orv::array_const_ref<u8> prsh = textBytes("Prsh");
  std::unique_ptr<Hash> mac = createHmac(hash, zfone ? prsh : key);
  ORV_ASSERT(mac != nullptr);
  mac->add(zfone ? key : prsh);
  orv::array<u8> digest;
  mac->finish(digest);
  __builtin_memcpy(keyId, digest.data(), 8);
  wipeArray(digest);
}

void NetworkZrtp::renderSas(orv::string& out, u32 sasValue, u32 sasType) {
  if (sasType == B32) {
    for (int shift = 27; shift >= 12; shift -= 5) out.append(kBase32Alphabet[(sasValue >> shift) & 0x1F], 1);
  } else if (sasType == B256) {
    out.append(kSasEvenWords[sasValue >> 24]);
    out.append(' ', 1);
    out.append(kSasOddWords[(sasValue >> 16) & 0xFF]);
  }
}

// ---- the engine's forms ----

void NetworkZrtp::loadPeerCacheEntry() {
  Bridge::Zrtp::CacheEntry loaded;
  m_haveCacheEntry = cache().load(loaded, zidOf(m_peer.hello.zid));
  if (m_haveCacheEntry) {
    m_cacheEntry = loaded;
    logCacheEntry(m_peer.hello.zid, m_cacheEntry, "Rtp::Private::NetworkZrtp::loadPeerCacheEntry\n\nLoaded Cache Entry:");
    // Compared in 64 bits: the expiry of a long interval lies past 2038.
    const i64 now = m_unixClock();
    if (now > 0 && static_cast<u64>(now) > m_cacheEntry.expires) {
      if (auto log = orv::incident::debug(ORV_HERE)) {
        log.append_message(
            "Rtp::Private::NetworkZrtp::loadPeerCacheEntry\n\nCache entry has expired; invalidating Rs1 and Rs2.");
      }
      m_cacheEntry.flags &= ~static_cast<u32>(Bridge::Zrtp::CacheEntry::Rs1Valid | Bridge::Zrtp::CacheEntry::Rs2Valid);
    }
  } else {
    m_cacheEntry = Bridge::Zrtp::CacheEntry();
    m_cacheEntry.created = static_cast<u64>(m_creationTime);
  }
  const u32 flags = m_cacheEntry.flags;
  const auto pick = [](u8 (&secret)[32], bool cached, const Bridge::Zrtp::RetainedSecret& value) {
    if (cached) {
      __builtin_memcpy(secret, value.data(), 32);
    } else {
      orv::random::fill(orv::array_ref<u8>(secret, 32));
    }
  };
  using Flag = Bridge::Zrtp::CacheEntry::Flag;
  pick(m_rs1, (flags & Flag::Rs1Valid) != 0, m_cacheEntry.rs1);
  pick(m_rs2, (flags & Flag::Rs2Valid) != 0, m_cacheEntry.rs2);
  pick(m_aux, (flags & Flag::AuxValid) != 0, m_cacheEntry.aux);
  pick(m_pbx, (flags & (Flag::PbxValid | Flag::PbxTrusted)) == (Flag::PbxValid | Flag::PbxTrusted), m_cacheEntry.pbx);
}

void NetworkZrtp::calculateSecretIds(u8 (&rs1Id)[8], u8 (&rs2Id)[8], u8 (&auxId)[8], u8 (&pbxId)[8],
                                     const char* role, const u8 (&h3)[32]) {
  secretIds(rs1Id, rs2Id, auxId, pbxId, m_algorithms.hash, role, h3, m_rs1, m_rs2, m_aux, m_pbx);
}

void NetworkZrtp::calculatePresharedKey(orv::array<u8>& out, Hash& hash, bool withAux, bool withPbx) {
  presharedKey(out, hash, m_rs1, withAux ? m_aux : nullptr, withPbx ? m_pbx : nullptr, zfoneCompatibility());
}

void NetworkZrtp::calculateKeyId(u8 (&keyId)[8], orv::array_const_ref<u8> key) {
  keyIdOf(keyId, m_algorithms.hash, key, zfoneCompatibility());
}

bool NetworkZrtp::matchPresharedKeyId(orv::array<u8>& key, const u8 (&keyId)[8]) {
  using Flag = Bridge::Zrtp::CacheEntry::Flag;
  const u32 flags = m_cacheEntry.flags;
  const bool aux = (flags & Flag::AuxValid) != 0;
  const bool pbx = (flags & (Flag::PbxValid | Flag::PbxTrusted)) == (Flag::PbxValid | Flag::PbxTrusted);
  std::unique_ptr<Hash> hash = createHash(m_algorithms.hash);
  if (!hash) return false;
  const bool combinations[4][3] = {{true, false, false}, {aux, true, false}, {pbx, false, true}, {aux && pbx, true, true}};
  for (const bool zfone : {false, true}) {
    for (const auto& c : combinations) {
      if (!c[0]) continue;
      orv::array<u8> candidate;
      presharedKey(candidate, *hash, m_rs1, c[1] ? m_aux : nullptr, c[2] ? m_pbx : nullptr, zfone);
      u8 id[8];
      keyIdOf(id, m_algorithms.hash, candidate.ref(), zfone);
      if (equalIds8(id, keyId)) {
        wipeArray(key);
        key = std::move(candidate);
        return true;
      }
      wipeArray(candidate);
    }
  }
  return false;
}

void NetworkZrtp::calculateKeysAndUpdateCacheEntry(u32& error, bool initiator) {
  KeyInput input;
  input.algorithms = m_algorithms;
  input.initiator = initiator;
  __builtin_memcpy(input.ourZid, m_ourHello.zid, 12);
  __builtin_memcpy(input.peerZid, m_peer.hello.zid, 12);
  input.responderHello = initiator ? m_peer.helloBody.ref() : m_ourHelloBody.ref();
  input.commit = initiator ? m_ourCommitBody.ref() : m_peer.commitBody.ref();
  input.dhPart1 = initiator ? m_peer.dhPartBody.ref() : m_ourDhPartBody.ref();
  input.dhPart2 = initiator ? m_ourDhPartBody.ref() : m_peer.dhPartBody.ref();

  // 1.-2. The total hash, refused when the session has seen it before.
  DerivedKeys derived;
  computeTotalHash(derived.totalHash, input);
  if (!m_owner->session->zrtp.addTotalHash(derived.totalHash.ref())) {
    error = Zrtp::Error::NonceReuse;
    return;
  }
  if (auto log = orv::incident::debug(ORV_HERE)) {
    orv::string total;
    appendHex(total, derived.totalHash.ref());
    log.append_message("Rtp::Private::NetworkZrtp::calculateKeysAndUpdateCacheEntry");
    log.set_string_attribute("Total Hash", total);
  }

  const bool dh = isDhMode(m_algorithms.keyAgreement);
  orv::array<u8> dhResult;
  const u8* s1 = nullptr;
  bool s1IsRs1 = false;
  const u8* s2 = nullptr;
  const u8* s3 = nullptr;
  if (dh) {
    // 4.1 The IDs the peer sends when it holds our secrets.
    u8 rs1Id[8], rs2Id[8], auxId[8], pbxId[8];
    calculateSecretIds(rs1Id, rs2Id, auxId, pbxId, initiator ? "Responder" : "Initiator", m_peer.hello.hashImage);
    const DhPartRecord& theirs = m_peer.dhPart;
    // 4.2 s1 (RFC 6189 section 4.3.1): the initiator prefers its own rs1,
    // the responder the peer's rs1.
    if (initiator) {
      if (equalIds8(rs1Id, theirs.rs1Id) || equalIds8(rs1Id, theirs.rs2Id)) {
        s1 = m_rs1;
      } else if (equalIds8(rs2Id, theirs.rs1Id) || equalIds8(rs2Id, theirs.rs2Id)) {
        s1 = m_rs2;
      }
    } else {
      if (equalIds8(theirs.rs1Id, rs1Id)) {
        s1 = m_rs1;
      } else if (equalIds8(theirs.rs1Id, rs2Id)) {
        s1 = m_rs2;
      } else if (equalIds8(theirs.rs2Id, rs1Id)) {
        s1 = m_rs1;
      } else if (equalIds8(theirs.rs2Id, rs2Id)) {
        s1 = m_rs2;
      }
    }
    s1IsRs1 = s1 == m_rs1;
    if (equalIds8(auxId, theirs.auxSecretId)) s2 = m_aux;
    if (equalIds8(pbxId, theirs.pbxSecretId)) s3 = m_pbx;
    orv::hidden::wipe(rs1Id, 8);
    orv::hidden::wipe(rs2Id, 8);
    // 4.3 Match indicators.
    using Flag = Bridge::Zrtp::CacheEntry::Flag;
    const u32 flags = m_cacheEntry.flags;
    if ((flags & Flag::Rs1Valid) != 0) m_match[0] = s1IsRs1 ? 0 : 1;
    if ((flags & Flag::Rs2Valid) != 0 && m_match[0] == 1) m_match[1] = s1 == m_rs2 ? 0 : 1;
    if ((flags & Flag::AuxValid) != 0) m_match[2] = s2 == nullptr ? 1 : 0;
    if ((flags & Flag::PbxValid) != 0) m_match[3] = s3 == nullptr ? 1 : 0;
    m_cacheMismatch = (flags & Flag::Rs1Valid) != 0 && s1 == nullptr;
    if (m_match[3] != 0) m_cacheEntry.flags &= ~static_cast<u32>(Flag::PbxTrusted);
    // 4.4 The DH result.
    if (!computeDhResult(dhResult, m_ourSecretValue.ref(), orv::array_const_ref<u8>(theirs.publicValue,
                         static_cast<i32>(theirs.publicValueLength)), m_algorithms.keyAgreement, m_algorithms.cipher)) {
      error = Zrtp::Error::BadPviOrPvr;
      return;
    }
    input.dhResult = dhResult.ref();
    if (s1 != nullptr) input.s1 = orv::array_const_ref<u8>(s1, 32);
    if (s2 != nullptr) input.s2 = orv::array_const_ref<u8>(s2, 32);
    if (s3 != nullptr) input.s3 = orv::array_const_ref<u8>(s3, 32);
  } else if (m_algorithms.keyAgreement == Prsh) {
    input.presharedKey = m_presharedKey.ref();
  } else {
    input.sessionKey = m_sharedSessionKey.ref();
  }

  // 4.5-6 and 8: s0 and everything derived from it.
  deriveKeys(derived, input);
  wipeArray(dhResult);

  // 7. Retained secrets: rs1 moves to rs2, the new one becomes rs1 (DH only).
  if (dh) {
    using Flag = Bridge::Zrtp::CacheEntry::Flag;
    if ((m_cacheEntry.flags & Flag::Rs1Valid) != 0) {
      m_cacheEntry.rs2 = m_cacheEntry.rs1;
      m_cacheEntry.flags |= Flag::Rs2Valid;
    }
    __builtin_memcpy(m_cacheEntry.rs1.data(), derived.newRs1.data(), 32);
    m_cacheEntry.flags |= Flag::Rs1Valid;
  }

  // 8. The SRTP key material, ours for what we send.
  std::unique_ptr<NetworkSrtp::Keys> keys = NetworkSrtp::Keys::forProfile(derived.srtpSuite);
  if (keys) {
    keys->localMasterKey.append(derived.ourSrtpKey.ref());
    keys->localMasterSalt.append(derived.ourSrtpSalt.ref());
    keys->remoteMasterKey.append(derived.peerSrtpKey.ref());
    keys->remoteMasterSalt.append(derived.peerSrtpSalt.ref());
  }
  wipeKeys();
  m_keys = std::move(keys);
  if (m_algorithms.keyAgreement != Mult) m_sasValue = derived.sasValue;
  m_derived.wipe();
  m_derived = std::move(derived);
  error = 0;
}

void NetworkZrtp::finishKeyExchange(bool initiator) {
  (void)initiator;  // the roles were settled by the key calculation
  using Flag = Bridge::Zrtp::CacheEntry::Flag;
  const bool multistream = m_algorithms.keyAgreement == Mult;
  if (!multistream) {
    // Expiry in 64 bits: a u32 capped at 0x7FFFFFFF ends in 2038, and the
    // interval 0xFFFFFFFF means "keep indefinitely" (RFC 6189 section 4.9).
    const i64 now = m_unixClock();
    m_cacheEntry.expires = static_cast<u64>(now > 0 ? now : 0) + m_peer.expirationInterval;
    if ((m_peer.confirmFlags & FlagV) != 0) {
      m_cacheEntry.flags |= Flag::PeerSasVerified;
    } else {
      m_cacheEntry.flags &= ~static_cast<u32>(Flag::PeerSasVerified);
    }
    // PBX enrolment (RFC 6189 section 7.3.1): the new secret stays
    // untrusted until the user says otherwise.
    if ((m_peer.confirmFlags & FlagE) != 0 && m_match[3] != 0 && !m_derived.sessionKey.empty()) {
      std::unique_ptr<Hash> ki = createHmac(m_algorithms.hash, m_derived.sessionKey.ref());
      if (ki) {
        u8 zids[24];
        __builtin_memcpy(zids, m_derived.kdfContext.data(), 24);  // initiator's ZID, then the responder's
        orv::array<u8> pbx;
        kdf(pbx, *ki, "Trusted MiTM key", orv::array_const_ref<u8>(zids, 24), 256);
        __builtin_memcpy(m_cacheEntry.pbx.data(), pbx.data(), 32);
        wipeArray(pbx);
        m_cacheEntry.flags |= Flag::PbxValid;
        m_cacheEntry.flags &= ~static_cast<u32>(Flag::PbxTrusted);
      }
    }
    logCacheEntry(m_peer.hello.zid, m_cacheEntry, "Rtp::Private::NetworkZrtp::finishKeyExchange\n\nSaving cache entry.");
    cache().store(m_cacheEntry, zidOf(m_peer.hello.zid), m_cacheMismatch);
  }

  if (StreamSharedState* stream = m_owner->stream) {
    std::lock_guard<RankedMutex> hold(stream->lock);
    if (securityKindRank(stream->security.kind) > securityKindRank(SecurityKind::Zrtp)) {
      if (auto log = orv::incident::debug(ORV_HERE)) {
        log.append_message("Rtp::Private::NetworkZrtp::finishKeyExchange\n\nIntentionally NOT switching to ZRTP based SRTP keys.");
        orv::string reason("The currently used key exchange algorithm (");
        reason.append(securityKindText(stream->security.kind));
        reason.append(") is of higher rank than ZRTP.");
        log.set_string_attribute("Reason", reason);
      }
    } else if (m_keys) {
      SecurityStatus& status = stream->security;
      status.reset();
      status.state = 2;
      status.kind = SecurityKind::Zrtp;
      orv::string description;
      const orv::array_const_ref<char> suite = orv::protocol::srtp::crypto_suite_name(m_keys->profile);
      description.append(orv::string_const_ref(suite.data(), suite.size()));
      description.append(", ZRTP ");
      description.append(keyAgreementShortName(m_algorithms.keyAgreement));
      status.incomingDescription = description;
      status.outgoingDescription = description;
      ZrtpSecurityStatus& zrtp = status.zrtp;
      if (!multistream) {
        SasSlot& slot = m_peer.hello.flagM != 0 ? zrtp.mitmSas : zrtp.endToEndSas;
        slot.present = true;
        slot.text = orv::string();
        renderSas(slot.text);
        slot.verified = (m_peer.confirmFlags & FlagV) != 0;
        slot.disclosure = (m_peer.confirmFlags & FlagD) != 0;
      }
      __builtin_memcpy(zrtp.peerZid, m_peer.hello.zid, 12);
      zrtp.cacheFlags = m_cacheEntry.flags;
      zrtp.matchRs1 = m_match[0];
      zrtp.matchRs2 = m_match[1];
      zrtp.matchAux = m_match[2];
      zrtp.matchPbx = m_match[3];
      zrtp.cacheMismatch = m_cacheMismatch;
      zrtp.peerFlagE = (m_peer.confirmFlags & FlagE) != 0;
      zrtp.peerFlagM = m_peer.hello.flagM != 0;
      zrtp.helloHashMismatch = m_helloHashMismatch;
      // One key material for SRTP and SRTCP; the engine gives it away.
      stream->srtp = std::make_unique<NetworkSrtp>(stream->name, std::move(m_keys), m_owner->ignoreRfc7714Errata4938);
    }
  }
  if (auto log = orv::incident::debug(ORV_HERE)) {
    log.append_message("Rtp::Private::NetworkZrtp::finishKeyExchange\n\nKey exchange succeeded.");
  }
}

void NetworkZrtp::renderSas(orv::string& out) const {
  renderSas(out, m_sasValue, m_algorithms.sas);
}

void NetworkZrtp::buildConfirmPacket(orv::array<u8>& out, u16 sequence, u32 ssrc, u32 type) {
  ConfirmRecord confirm;
  __builtin_memcpy(confirm.hashImage, m_hashChain[0], 32);
  confirm.flags = (m_cacheEntry.flags & Bridge::Zrtp::CacheEntry::SasVerified) != 0 ? FlagV : 0;
  confirm.expirationInterval = 0xFFFFFFFFu;
  u8 iv[16];
  orv::random::fill(orv::array_ref<u8>(iv, 16));
  orv::array<u8> message;
  buildConfirmMessage(message, type, confirm, m_algorithms.hash, m_derived.ourMacKey.ref(), m_derived.ourZrtpKey.ref(),
                      iv);
  buildPacket(out, sequence, ssrc, message.ref());
}

u32 NetworkZrtp::parseIncomingConfirmMessage(orv::array_const_ref<u8> message) {
  ConfirmRecord confirm;
  const u32 result = parseConfirmMessage(confirm, message, m_algorithms.hash, m_derived.peerMacKey.ref(),
                                         m_derived.peerZrtpKey.ref());
  if (auto log = orv::incident::debug(ORV_HERE)) {
    log.append_message("Rtp::Private::NetworkZrtp::parseIncomingConfirmMessage");
    log.set_attribute("Confirm MAC verification", result == Zrtp::Error::BadConfirmPacketMac ? "FAILED" : "PASSED");
  }
  if (result != 0) return result;
  __builtin_memcpy(m_peer.h0, confirm.hashImage, 32);
  m_peer.confirmFlags = confirm.flags;
  m_peer.expirationInterval = confirm.expirationInterval;
  return 0;
}

u32 NetworkZrtp::parseIncomingSasRelay(SasRelayRecord& relay, orv::array_const_ref<u8> message) {
  using Flag = Bridge::Zrtp::CacheEntry::Flag;
  const bool trusted = (m_cacheEntry.flags & (Flag::PbxValid | Flag::PbxTrusted)) == (Flag::PbxValid | Flag::PbxTrusted);
  return parseSasRelayMessage(relay, message, m_algorithms.hash, m_derived.peerMacKey.ref(),
                              m_derived.peerZrtpKey.ref(), trusted);
}

// ---- zrtp-hash ----

const orv::array<u8>& NetworkZrtp::ourHelloMessage() {
  if (m_ourHelloBody.empty()) {
    Hash_HMAC_SHA256 mac(orv::array_const_ref<u8>(m_hashChain[2], 32));
    buildHelloMessage(m_ourHelloBody, m_ourHello, mac);
  }
  return m_ourHelloBody;
}

orv::string NetworkZrtp::zrtpHash() {
  std::lock_guard<std::mutex> hold(m_lock);
  Hash_SHA256 sha;
  sha.add(ourHelloMessage().ref());
  orv::array<u8> digest;
  sha.finish(digest);
  orv::string text("zrtp-hash:1.10 ");
  appendHex(text, digest.ref());
  return text;
}

void NetworkZrtp::setPeerZrtpHash(orv::string_const_ref value) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_peerZrtpHash = orv::string();
  const char* text = value.data();
  i32 n = value.size();
  const auto skip = [&](const char* prefix) {
    const i32 length = static_cast<i32>(__builtin_strlen(prefix));
    if (n >= length && __builtin_memcmp(text, prefix, static_cast<std::size_t>(length)) == 0) {
      text += length;
      n -= length;
      return true;
    }
    return false;
  };
  skip("zrtp-hash:");
  // Only a hash of a version-1.10 Hello can be compared with ours.
  if (!skip("1.10 ") || n != 64) return;
  orv::string hex;
  for (i32 i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return;
    hex.append(c, 1);
  }
  m_peerZrtpHash = hex;
}

u32 NetworkZrtp::checkPeerZrtpHash() {
  if (m_peerZrtpHash.empty()) return 0;
  Hash_SHA256 sha;
  sha.add(m_peer.helloBody.ref());
  orv::array<u8> digest;
  sha.finish(digest);
  orv::string hex;
  appendHex(hex, digest.ref());
  if (hex == m_peerZrtpHash) return 0;
  // RFC 6189 section 8.1: the Hello is not the one the signalling
  // announced; something between the two rewrote it.
  m_helloHashMismatch = true;
  if (StreamSharedState* stream = m_owner->stream) {
    std::lock_guard<RankedMutex> hold(stream->lock);
    stream->security.zrtp.helloHashMismatch = true;
  }
  const bool refuse = m_mode == static_cast<u32>(Settings::KeyExchangeMode::Required);
  if (auto log = orv::incident::debug(ORV_HERE)) {
    log.append_message("Rtp::Private::NetworkZrtp::checkPeerZrtpHash\n\nThe peer's Hello does not match its zrtp-hash.");
    log.set_string_attribute("Expected", m_peerZrtpHash);
    log.set_string_attribute("Received", hex);
    log.set_attribute("Action", refuse ? "Refused" : "Warning");
  }
  return refuse ? static_cast<u32>(Zrtp::Error::HelloComponentsMismatch) : 0;
}

}  // namespace Rtp::Private
