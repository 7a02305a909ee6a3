#include "orv_sip_tree.h"

#include <utility>

#include "orv_check.h"
#include "orv_sip_slot_hash.h"

namespace orv::network::sip {

[[gnu::cold]] const interned_names* interned_names::make() {
  // Never destroyed: other statics may still build trees while the process
  // exits.
  return new interned_names;
}

namespace {

// Words of nearly every message.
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
constexpr i32 kLongestWord = 16;  // every byte of a word is in its key (orv_sip_slot_hash.h)
constexpr i32 kSlotBits = 10;

struct word_index {
  u64 multiplier = 0;             // 0: none found (the static_assert below says so)
  i8 slots[1 << kSlotBits] = {};  // word number, -1 for none
  slot_hash::key keys[kWordCount] = {};
  i32 sizes[kWordCount] = {};
};

constexpr i32 constant_size(const char* text) {
  i32 size = 0;
  while (text[size] != 0) ++size;
  return size;
}

// With 1024 slots for about 100 words the multiplier takes some hundred
// tries, all at compile time.
constexpr word_index make_word_index() {
  word_index index;
  for (i32 i = 0; i < kWordCount; ++i) {
    const i32 size = constant_size(kWords[i]);
    if (size == 0 || size > kLongestWord) return index;
    index.sizes[i] = size;
    index.keys[i] = slot_hash::constant_key(kWords[i], size, slot_hash::folding::exact);
  }
  index.multiplier = slot_hash::distinct_multiplier<kSlotBits>(index.keys, index.sizes, index.slots);
  return index;
}

constexpr word_index kWordIndex = make_word_index();
static_assert(kWordIndex.multiplier != 0, "the words must be 1 to 16 bytes, distinct, and fit one slot each");

// The words as immortal strings, by their numbers in kWords.
// A word the SIP layer also interns (interned_names) shares that block, so
// that comparing the two settles on the pointer.
struct word_table {
  stable_string words[kWordCount];

  word_table() {
    const interned_names& n = interned_names::get();
    const stable_string* const shared[] = {&n.method, &n.user,        &n.transport, &n.received, &n.rport, &n.maddr,
                                           &n.ack,    &n.sip_version, &n.udp,       &n.sip,      &n.sips,  &n.tel};
    for (i32 i = 0; i < kWordCount; ++i) {
      const string_const_ref text(kWords[i]);
      for (const stable_string* name : shared) {
        if (name->ref() == text) words[i] = *name;
      }
      if (words[i].empty()) words[i] = stable_string::immortal(text);
    }
  }
};

// Out of line and cold: the lookups below stay a short leaf function.
[[gnu::cold, gnu::noinline]] const word_table* make_words() {
  return new word_table;  // kept until exit
}

[[gnu::always_inline]] inline const word_table& words() {
  static const word_table* table = make_words();
  return *table;
}

// The number of the word `text` is, or -1. One slot, then one comparison
// of length and key: a text that is no word never matches, whatever bytes
// it shares with one. It calls nothing, so sip_word and sip_text below need
// no stack frame and end in a tail call either way.
[[gnu::always_inline]] inline i32 word_number(string_const_ref text) noexcept {
  const i32 size = text.size();
  if (size <= 0 || size > kLongestWord) return -1;
  const slot_hash::key key = slot_hash::text_key(text.data(), size, slot_hash::folding::exact);
  const i8 at = kWordIndex.slots[slot_hash::slot_of(key, size, kWordIndex.multiplier, kSlotBits)];
  if (at < 0 || kWordIndex.sizes[at] != size || kWordIndex.keys[at].head != key.head ||
      kWordIndex.keys[at].tail != key.tail) {
    return -1;
  }
  return at;
}

[[gnu::always_inline]] inline stable_string word(i32 number) {
  return words().words[number];
}

}  // namespace

stable_string sip_word(string_const_ref text) {
  const i32 number = word_number(text);
  if (number >= 0) return word(number);
  return stable_string(text);
}

stable_string sip_text(string_const_ref text) {
  const i32 number = word_number(text);
  if (number >= 0) return word(number);
  return stable_string::unpooled(text);
}

// Interned names found in the tree are mostly the same blocks: the pointer
// comparison of stable_string's == settles those without reading the text.
xml::tree& child_found_or_appended(xml::tree& parent, const stable_string& name) {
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
  if (map.empty()) return map.append(sip_word(name), stable_string());  // a value's first parameter
  const i32 at = map.find_index(name);
  if (at < map.size()) return map.pair(at);
  return map.append(sip_word(name), stable_string());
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
