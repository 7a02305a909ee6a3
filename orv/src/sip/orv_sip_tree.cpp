#include "orv_sip_tree.h"

#include <utility>

#include "orv_check.h"

namespace orv::network::sip {

const interned_names& interned_names::get() {
  // Never destroyed: other statics may still build trees while the process
  // exits.
  static const interned_names* instance = new interned_names;
  return *instance;
}

namespace {

// Words of nearly every message, by their length.
constexpr const char* kWords[] = {
    // Methods (RFC 3261, 3262, 3265, 3311, 3428, 3515, 3903, 6086).
    "ACK", "BYE", "CANCEL", "INFO", "INVITE", "MESSAGE", "NOTIFY", "OPTIONS", "PRACK", "PUBLISH", "REFER", "REGISTER",
    "SUBSCRIBE", "UPDATE",
    // Via.
    "SIP", "2.0", "UDP", "TCP", "TLS", "WS", "WSS", "branch", "rport", "received", "maddr", "ttl", "alias",
    // Address and URI parameters.
    "tag", "lr", "transport", "user", "phone", "udp", "tcp", "tls", "expires", "q", "ob", "reg-id", "+sip.instance",
    "method", "gr", "sip", "sips", "tel",
    // Option tags and event packages.
    "100rel", "timer", "replaces", "norefersub", "path", "outbound", "gruu", "precondition", "from-change", "histinfo",
    "join", "eventlist", "presence", "dialog", "message-summary", "refer", "active", "pending", "terminated", "id",
    "application/sdp", "text/plain", "SIP/2.0",
    // Status codes and reason phrases of the common responses.
    "100", "180", "183", "200", "202", "Trying", "Ringing", "Session Progress", "OK", "Accepted",
    // Numbers of most messages: ports, Content-Length 0, Max-Forwards, Expires.
    "5060", "5061", "0", "1", "70", "3600",
    // Credentials.
    "Digest", "username", "realm", "nonce", "uri", "response", "algorithm", "MD5", "cnonce", "qop", "auth", "nc",
    "opaque", "stale"};
constexpr i32 kWordCount = static_cast<i32>(sizeof kWords / sizeof kWords[0]);
constexpr i32 kLongestWord = 16;

// Words by their length and the low bits of their first byte: few words
// share a bucket, so a lookup compares one or two texts.
struct word_table {
  static constexpr i32 kSlots = 8;
  stable_string words[kWordCount];
  i8 buckets[kLongestWord + 1][32][kSlots + 1];  // each list ends with -1

  static i32 first_bits(char c) noexcept { return static_cast<u8>(c) & 31; }

  word_table() {
    for (auto& by_first : buckets) {
      for (auto& slots : by_first) {
        for (i8& slot : slots) slot = -1;
      }
    }
    for (i32 i = 0; i < kWordCount; ++i) {
      words[i] = stable_string::immortal(kWords[i]);
      const i32 length = words[i].size();
      ORV_THROW_IF(length > kLongestWord);
      i8* slots = buckets[length][first_bits(kWords[i][0])];
      i32 used = 0;
      while (slots[used] >= 0) ++used;
      ORV_THROW_IF(used == kSlots);
      slots[used] = static_cast<i8>(i);
    }
  }
};

// Out of line and cold: the lookups below stay a short leaf function.
[[gnu::cold, gnu::noinline]] const word_table* make_words() {
  return new word_table;  // kept until exit
}

const word_table& words() {
  static const word_table* table = make_words();
  return *table;
}

}  // namespace

namespace {

const stable_string* find_word(string_const_ref text) {
  if (text.size() > 0 && text.size() <= kLongestWord) {
    const word_table& table = words();
    for (const i8* slot = table.buckets[text.size()][word_table::first_bits(text[0])]; *slot >= 0; ++slot) {
      const stable_string& word = table.words[*slot];
      if (word.ref() == text) return &word;
    }
  }
  return nullptr;
}

}  // namespace

stable_string sip_word(string_const_ref text) {
  if (const stable_string* word = find_word(text)) return *word;
  return stable_string(text);
}

stable_string sip_text(string_const_ref text) {
  if (const stable_string* word = find_word(text)) return *word;
  return stable_string::unpooled(text);
}

// Interned names found in the tree are mostly the same blocks: the pointer
// comparison of stable_string's == settles those without reading the text.
xml::tree& child(xml::tree& parent, const stable_string& name) {
  for (xml::tree* existing : parent.children) {
    if (existing->name == name) return *existing;
  }
  return parent.children.emplace_back(name);
}

small_string_map::entry& attribute(small_string_map& map, const stable_string& key) {
  for (i32 i = 0; i < map.size(); ++i) {
    if (map.pair(i).key == key) return map.pair(i);
  }
  return map.append(key, stable_string());
}

small_string_map::entry& param_entry(small_string_map& map, string_const_ref name) {
  const i32 at = map.find_index(name);
  if (at < map.size()) return map.pair(at);
  return map.append(sip_word(name), stable_string());
}

void append_attribute(small_string_map& map, const stable_string& key, stable_string value) {
  map.append(key, std::move(value));
}

void set_attribute(small_string_map& map, bool building, const stable_string& key, stable_string value) {
  if (building) {
    map.append(key, std::move(value));
  } else {
    attribute(map, key).value = std::move(value);
  }
}

auto_ptr<xml::tree> make_message_tree(string&& name) {
  stable_string interned(std::move(name));
  name = string();  // left empty also when the text was pooled already
  return make_auto<xml::tree>(std::move(interned));
}

namespace {

stable_string nul_shown(const stable_string& text) {
  bool plain = true;
  for (const char c : text.ref()) plain = plain && c != '\0' && c != '\\';
  if (plain) return text;
  string out;
  out.reserve(text.size() + 8);
  for (const char c : text.ref()) {
    if (c == '\0') {
      out.append("\\0");
    } else {
      if (c == '\\') out.append('\\', 1);
      out.append(c, 1);
    }
  }
  return stable_string(std::move(out));
}

void show_nul(xml::tree& node) {
  node.name = nul_shown(node.name);
  node.data = nul_shown(node.data);
  for (i32 i = 0; i < node.attributes.size(); ++i) {
    node.attributes.pair(i).key = nul_shown(node.attributes.pair(i).key);
    node.attributes.pair(i).value = nul_shown(node.attributes.pair(i).value);
  }
  for (xml::tree* child : node.children) show_nul(*child);
}

}  // namespace

string& append_readable_tree(string& out, const xml::tree& tree) {
  xml::tree shown(tree);
  show_nul(shown);
  xml::append_format_argument(out, shown, "pretty");
  return out;
}

}  // namespace orv::network::sip
