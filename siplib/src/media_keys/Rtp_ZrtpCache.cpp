#include "Rtp_ZrtpCache.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "orv_convert.h"
#include "orv_incident.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"
#include "orv_xml_parser.h"
#include "orv_xml_writer.h"

namespace Rtp::Bridge::Zrtp {

namespace {

constexpr const char kFileName[] = "zrtpCache.sxml";
constexpr const char kSetAsideSuffix[] = ".bad";
// Longer element texts are not ours: a ZID is 24 hex digits, a secret 64.
constexpr orv::i32 kMaxTextBytes = 256;

void wipeString(orv::string& text) noexcept {
  orv::hidden::wipe(text.data(), static_cast<std::size_t>(text.size()));
  text = orv::string();
}

void appendHex(orv::string& out, const orv::u8* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < count; ++i) {
    out.append(kDigits[bytes[i] >> 4], 1);
    out.append(kDigits[bytes[i] & 0x0F], 1);
  }
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <std::size_t N>
bool readHex(std::array<orv::u8, N>& out, orv::string_const_ref text) noexcept {
  if (text.size() != static_cast<orv::i32>(2 * N)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hexValue(text.data()[2 * i]);
    const int low = hexValue(text.data()[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<orv::u8>(high << 4 | low);
  }
  return true;
}

void appendElement(orv::string& out, const char* name, const orv::string& text) {
  out.append("      <");
  out.append(name);
  out.append(">");
  out.append(text);
  out.append("</");
  out.append(name);
  out.append(">\n");
}

void appendNumber(orv::string& out, const char* name, orv::u64 value) {
  orv::string text = orv::to_string(static_cast<orv::i64>(value));
  appendElement(out, name, text);
}

void appendSecret(orv::string& out, const char* name, const RetainedSecret& secret) {
  orv::string text;
  appendHex(text, secret.data(), secret.size());
  appendElement(out, name, text);
  wipeString(text);
}

void appendTable(orv::string& out, const char* name, const CacheTable& table) {
  out.append("  <");
  out.append(name);
  out.append(">\n");
  for (const auto& [peer, entry] : table) {
    out.append("    <Entry Peer=\"");
    appendHex(out, peer.data(), peer.size());
    out.append("\">\n");
    // XML cannot carry a NUL byte; a name is display text, so drop it
    // rather than fail the whole write.
    orv::string name;
    for (orv::i32 i = 0; i < entry.name.size(); ++i) {
      if (entry.name.data()[i] != '\0') name.append(entry.name.data()[i], 1);
    }
    appendElement(out, "Name", orv::xml::escape(name));
    appendNumber(out, "ExpiresUnixTimestamp", entry.expires);
    appendNumber(out, "Flags", entry.flags);
    appendNumber(out, "CreatedUnixTimestamp", entry.created);
    if ((entry.flags & CacheEntry::Rs1Valid) != 0) appendSecret(out, "Rs1", entry.rs1);
    if ((entry.flags & CacheEntry::Rs2Valid) != 0) appendSecret(out, "Rs2", entry.rs2);
    if ((entry.flags & CacheEntry::AuxValid) != 0) appendSecret(out, "Aux", entry.aux);
    if ((entry.flags & CacheEntry::PbxValid) != 0) appendSecret(out, "Pbx", entry.pbx);
    out.append("    </Entry>\n");
  }
  out.append("  </");
  out.append(name);
  out.append(">\n");
}

// Reads the cache document: ZrtpCache > Zid, ZrtpCache > Entries |
// MismatchedEntries > Entry[Peer] > fields. Anything that does not fit
// refuses the whole document, so a damaged file is set aside, not half read.
class DocumentReader final : public orv::xml::observer {
 public:
  DocumentReader(Zid& zid, CacheTable& entries, CacheTable& mismatched)
      : m_zid(zid), m_entries(entries), m_mismatched(mismatched) {}
  ~DocumentReader() override {
    wipeString(m_text);
    wipeString(m_element);
  }

  bool start_element(orv::string_const_ref name) override {
    if (!flushText()) return false;
    m_element = orv::string(name);
    switch (m_depth) {
      case 0:
        if (name != orv::string_const_ref("ZrtpCache")) return fail("the root element is not ZrtpCache");
        break;
      case 1:
        if (name == orv::string_const_ref("Entries")) {
          m_table = &m_entries;
        } else if (name == orv::string_const_ref("MismatchedEntries")) {
          m_table = &m_mismatched;
        } else if (name == orv::string_const_ref("Zid")) {
          m_table = nullptr;
        } else {
          return fail("an unknown element under ZrtpCache");
        }
        break;
      case 2:
        if (m_table == nullptr || name != orv::string_const_ref("Entry")) return fail("an unknown element in a table");
        m_entry = CacheEntry();
        m_peer.reset();
        m_seen = 0;
        break;
      case 3:
        break;
      default:
        return fail("elements nested too deeply");
    }
    ++m_depth;
    return true;
  }

  bool end_element() override { return close(); }
  bool end_element_named(orv::string_const_ref) override { return close(); }

  bool attribute(orv::string_const_ref name, orv::string_const_ref value) override {
    if (m_depth == 3 && name == orv::string_const_ref("Peer")) {
      Zid peer;
      if (!readHex(peer, value)) return fail("an Entry's Peer is not a ZID");
      m_peer = peer;
    }
    return true;
  }

  bool character(orv::u8 byte) override {
    if (m_text.size() >= kMaxTextBytes) return fail("an element text is too long");
    m_text.append(static_cast<char>(byte), 1);
    return true;
  }

  void reset() override {}

  bool complete() const noexcept { return m_haveZid && m_depth == 0 && m_error.empty(); }
  const orv::string& error() const noexcept { return m_error; }

 private:
  enum Field : orv::u32 { Name = 1, Expires = 2, Flags = 4, Created = 8, Rs1 = 16, Rs2 = 32, Aux = 64, Pbx = 128 };

  bool fail(const char* reason) {
    if (m_error.empty()) m_error = orv::string(reason);
    return false;
  }

  // Text between children is not ours: only leaves carry text.
  bool flushText() {
    for (orv::i32 i = 0; i < m_text.size(); ++i) {
      const char c = m_text.data()[i];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return fail("text outside a field");
    }
    wipeString(m_text);
    return true;
  }

  orv::string_const_ref trimmedText() const noexcept {
    orv::i32 begin = 0;
    orv::i32 end = m_text.size();
    const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    while (begin < end && space(m_text.data()[begin])) ++begin;
    while (end > begin && space(m_text.data()[end - 1])) --end;
    return orv::string_const_ref(m_text.data() + begin, end - begin);
  }

  bool close() {
    if (m_depth == 0) return fail("an end tag without a start tag");
    const orv::i32 closing = m_depth--;
    bool ok = true;
    if (closing == 4) {
      ok = readField();
    } else if (closing == 2 && m_table == nullptr) {
      ok = readHex(m_zid, trimmedText()) ? (m_haveZid = true) : fail("the Zid is not 12 bytes in hexadecimal");
    } else if (closing == 3) {
      ok = flushText() && finishEntry();
    } else {
      ok = flushText();
    }
    wipeString(m_text);
    return ok;
  }

  bool readField() {
    const orv::string_const_ref text = trimmedText();
    const orv::string_const_ref name(m_element.data(), m_element.size());
    orv::u64 number = 0;
    const auto numberField = [&](Field field, orv::u64 maximum) {
      if (!orv::parse_uint(number, 0, maximum, text)) return fail("a number field is not a decimal number");
      m_seen |= field;
      return true;
    };
    const auto secretField = [&](Field field, RetainedSecret& secret) {
      if (!readHex(secret, text)) return fail("a secret is not 32 bytes in hexadecimal");
      m_seen |= field;
      return true;
    };
    if (name == orv::string_const_ref("Name")) {
      m_entry.name = orv::string(text);
      m_seen |= Name;
      return true;
    }
    if (name == orv::string_const_ref("ExpiresUnixTimestamp")) {
      if (!numberField(Expires, ~orv::u64{0})) return false;
      m_entry.expires = number;
      return true;
    }
    if (name == orv::string_const_ref("Flags")) {
      if (!numberField(Flags, 0xFFFFFFFFu)) return false;
      m_entry.flags = static_cast<orv::u32>(number);
      return true;
    }
    if (name == orv::string_const_ref("CreatedUnixTimestamp")) {
      if (!numberField(Created, ~orv::u64{0})) return false;
      m_entry.created = number;
      return true;
    }
    if (name == orv::string_const_ref("Rs1")) return secretField(Rs1, m_entry.rs1);
    if (name == orv::string_const_ref("Rs2")) return secretField(Rs2, m_entry.rs2);
    if (name == orv::string_const_ref("Aux")) return secretField(Aux, m_entry.aux);
    if (name == orv::string_const_ref("Pbx")) return secretField(Pbx, m_entry.pbx);
    return fail("an unknown field in an Entry");
  }

  bool finishEntry() {
    if (!m_peer) return fail("an Entry without its Peer");
    orv::u32 needed = Name | Expires | Flags | Created;
    if ((m_entry.flags & CacheEntry::Rs1Valid) != 0) needed |= Rs1;
    if ((m_entry.flags & CacheEntry::Rs2Valid) != 0) needed |= Rs2;
    if ((m_entry.flags & CacheEntry::AuxValid) != 0) needed |= Aux;
    if ((m_entry.flags & CacheEntry::PbxValid) != 0) needed |= Pbx;
    if ((m_seen & needed) != needed) return fail("an Entry lacks a field its flags need");
    (*m_table)[*m_peer] = m_entry;
    m_entry = CacheEntry();
    return true;
  }

  Zid& m_zid;
  CacheTable& m_entries;
  CacheTable& m_mismatched;
  CacheTable* m_table = nullptr;
  orv::i32 m_depth = 0;
  orv::string m_element;
  orv::string m_text;
  CacheEntry m_entry;
  std::optional<Zid> m_peer;
  orv::u32 m_seen = 0;
  bool m_haveZid = false;
  orv::string m_error;
};

bool findEntry(const CacheTable& table, const Zid& peer, CacheEntry& entry) {
  const auto found = table.find(peer);
  if (found == table.end()) return false;
  entry = found->second;
  return true;
}

orv::string joinPath(const orv::string& folder, const char* name) {
  orv::string path = folder;
  if (!path.empty() && path.data()[path.size() - 1] != '/') path.append("/");
  path.append(name);
  return path;
}

}  // namespace

MemoryCache::MemoryCache() {
  orv::random::fill(orv::array_ref<orv::u8>(m_zid.data(), static_cast<orv::i32>(m_zid.size())));
}

CacheEntry::~CacheEntry() {
  for (RetainedSecret* secret : {&rs1, &rs2, &aux, &pbx}) orv::hidden::wipe(secret->data(), secret->size());
}

bool MemoryCache::load(CacheEntry& entry, const Zid& peer) {
  std::lock_guard<std::mutex> hold(m_lock);
  return findEntry(m_entries, peer, entry);
}

void MemoryCache::store(const CacheEntry& entry, const Zid& peer, bool cacheMismatch) {
  std::lock_guard<std::mutex> hold(m_lock);
  (cacheMismatch ? m_mismatched : m_entries)[peer] = entry;
}

bool parseCacheDocument(orv::array_const_ref<orv::u8> text, Zid& zid, CacheTable& entries, CacheTable& mismatched,
                        orv::string& error) {
  DocumentReader reader(zid, entries, mismatched);
  orv::xml::parser parser(reader);
  const bool fed = parser.feed(text.data(), text.size());
  if (reader.complete() && fed && parser.done()) return true;
  error = !reader.error().empty() ? reader.error()
          : !fed                  ? orv::string("the file is not well-formed XML")
          : !parser.done()        ? orv::string("the file ends inside the document")
                                  : orv::string("the file has no Zid");
  return false;
}

orv::string writeCacheDocument(const Zid& zid, const CacheTable& entries, const CacheTable& mismatched) {
  orv::string out("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZrtpCache>\n  <Zid>");
  appendHex(out, zid.data(), zid.size());
  out.append("</Zid>\n");
  appendTable(out, "Entries", entries);
  appendTable(out, "MismatchedEntries", mismatched);
  out.append("</ZrtpCache>\n");
  return out;
}

FileCache::FileCache(const orv::string& folder) : m_path(joinPath(folder, kFileName)) {
  orv::array<orv::u8> bytes;
  const int read = Platform::readWholeFile(m_path, bytes);
  bool loaded = false;
  if (read == 0) {
    orv::string reason;
    loaded = parseCacheDocument(bytes.ref(), m_zid, m_entries, m_mismatched, reason);
    if (!loaded) {
      m_entries.clear();
      m_mismatched.clear();
      // Keep the damaged file for the user instead of writing over it.
      orv::string aside = m_path;
      aside.append(kSetAsideSuffix);
      const int moved = Platform::renameFile(m_path, aside);
      m_loadError = orv::string("The ZRTP cache file could not be read (");
      m_loadError.append(reason);
      m_loadError.append(moved == 0 ? "); it was kept as " : "); it could not be set aside: ");
      m_loadError.append(moved == 0 ? aside : orv::string(std::strerror(moved)));
    }
  } else if (read != ENOENT) {
    m_loadError = orv::string("The ZRTP cache file could not be read: ");
    m_loadError.append(std::strerror(read));
  }
  orv::hidden::wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
  if (!m_loadError.empty()) {
    if (auto log = orv::incident::debug(ORV_HERE)) {
      log.append_message("Rtp::Bridge::Zrtp::FileCache::FileCache");
      log.set_string_attribute("Reason", m_loadError);
    }
  }
  if (!loaded) orv::random::fill(orv::array_ref<orv::u8>(m_zid.data(), static_cast<orv::i32>(m_zid.size())));
}

FileCache::~FileCache() = default;

bool FileCache::load(CacheEntry& entry, const Zid& peer) {
  std::lock_guard<std::mutex> hold(m_lock);
  return findEntry(m_entries, peer, entry);
}

void FileCache::store(const CacheEntry& entry, const Zid& peer, bool cacheMismatch) {
  std::lock_guard<std::mutex> hold(m_lock);
  (cacheMismatch ? m_mismatched : m_entries)[peer] = entry;
  if (!cacheMismatch) m_lastWrite = writeLocked();
}

bool FileCache::lastWriteSucceeded() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_lastWrite;
}

bool FileCache::writeLocked() {
  orv::string text = writeCacheDocument(m_zid, m_entries, m_mismatched);
  const int written = Platform::replaceFilePrivately(
      m_path, orv::array_const_ref<orv::u8>(reinterpret_cast<const orv::u8*>(text.data()), text.size()));
  wipeString(text);
  if (written != 0) {
    if (auto log = orv::incident::debug(ORV_HERE)) {
      log.append_message("Rtp::Bridge::Zrtp::FileCache::store\nThe ZRTP cache file could not be written.");
      log.set_string_attribute("Path", m_path);
      log.set_attribute("System Error", std::strerror(written));
    }
  }
  return written == 0;
}

namespace {
std::mutex g_folderLock;
orv::string g_folder;
bool g_instanceBuilt = false;
}  // namespace

void Platform::Cache::useFolder(const orv::string& folder) {
  std::lock_guard<std::mutex> hold(g_folderLock);
  if (!g_instanceBuilt && g_folder.empty()) g_folder = folder;
}

ICache& Platform::Cache::instance() {
  static const std::unique_ptr<ICache> cache = [] {
    std::lock_guard<std::mutex> hold(g_folderLock);
    g_instanceBuilt = true;
    return g_folder.empty() ? std::unique_ptr<ICache>(std::make_unique<MemoryCache>())
                            : std::unique_ptr<ICache>(std::make_unique<FileCache>(g_folder));
  }();
  return *cache;
}

}  // namespace Rtp::Bridge::Zrtp
