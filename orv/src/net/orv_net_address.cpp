/*
 * Turns address text into numbers and back, compares and classifies addresses, and applies NAT64
 * prefixes. address::parse() peels off port and brackets, tries parse_ipv4() and then
 * parse_ipv6(), and keeps what neither accepts as a host name, so bad text is not reported. IPv4
 * is a host-order u32 and IPv6 eight host-order groups; zero means that the address has none of
 * that family, and formatting and comparison rely on this. The parse functions that return bool
 * write their result only on success. For NAT64, discover() derives a rule from an answer, and
 * synthesize() then uses it to embed other IPv4 addresses.
 */
#include "orv_net_address.h"

#include "orv_ascii.h"
#include "orv_convert.h"
#include "orv_incident.h"
#include "orv_word_access.h"

namespace orv {
namespace network {
namespace {

// One number of IPv4 text: decimal, octal after "0", hexadecimal after "0x";
// the whole part, at most `maximum`. A part must start with a digit: signs
// belong to no address text.
bool read_ipv4_part(string_const_ref part, u32 maximum, u32& value) noexcept {
  if (part.empty() || !ascii::is_digit(part[0])) return false;
  u64 read;
  string_const_ref rest;
  // Text left over after the number refuses the part, so "1x" fails. maximum is a u32, so the cast
  // below loses nothing.
  if (!parse_uint_prefixed(read, 0, maximum, part, &rest) || !rest.empty()) return false;
  value = static_cast<u32>(read);
  return true;
}

// One hexadecimal group of IPv6 text: hexadecimal digits only, value at most
// 0xFFFF (leading zeros allowed).
bool read_hex_group(string_const_ref part, u16& value) noexcept {
  if (part.empty()) return false;
  u32 v = 0;
  for (const char c : part) {
    const i32 d = ascii::hex_value(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<u32>(d);
    // Checking after every digit keeps v below 0x100000 at its largest, so text of any length
    // cannot overflow it.
    if (v > 0xFFFF) return false;
  }
  value = static_cast<u16>(v);
  return true;
}

// The dotted IPv4 tail of IPv6 text: exactly four decimal parts, each at
// most 255, giving two groups.
bool read_dotted_tail(string_const_ref text, u16& high, u16& low) noexcept {
  u32 octets[4];
  i32 count = 0;
  i32 start = 0;
  // The loop runs one step past the end, so that the end of the text closes the last part just as
  // a dot does.
  for (i32 i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') continue;
    if (count == 4) return false;
    const string_const_ref part = text.sub(start, i - start);
    if (part.empty()) return false;
    u32 v = 0;
    for (const char c : part) {
      if (!ascii::is_digit(c)) return false;
      v = v * 10 + static_cast<u32>(c - '0');
      // Leading zeros do not mean octal here: "010" is 10, while read_ipv4_part() reads it as 8.
      if (v > 255) return false;
    }
    octets[count++] = v;
    start = i + 1;
  }
  if (count != 4) return false;
  high = static_cast<u16>(octets[0] << 8 | octets[1]);
  low = static_cast<u16>(octets[2] << 8 | octets[3]);
  return true;
}

bool read_decimal(string_const_ref text, u64 minimum, u64 maximum, u64& value) noexcept {
  string_const_ref rest;
  return parse_uint(value, minimum, maximum, text, &rest) && rest.empty();
}

// Leading zeros are dropped but the last digit is written in any case: 0x00A0 gives "A0" and 0
// gives "0".
void append_hex_group(ipv6_text& out, u16 group) {
  static constexpr char digits[] = "0123456789ABCDEF";
  char text[4];
  i32 n = 0;
  bool started = false;
  for (i32 shift = 12; shift >= 0; shift -= 4) {
    const u32 d = (group >> shift) & 0xF;
    if (d == 0 && !started && shift != 0) continue;
    started = true;
    text[n++] = digits[d];
  }
  out.append(string_const_ref(text, n));
}

// Takes one octet; the buffer has room for three digits, so value must stay below 1000.
void append_decimal(ipv4_text& out, u32 value) {
  char text[3];
  i32 n = 0;
  if (value >= 100) text[n++] = static_cast<char>('0' + value / 100);
  if (value >= 10) text[n++] = static_cast<char>('0' + value / 10 % 10);
  text[n++] = static_cast<char>('0' + value % 10);
  out.append(string_const_ref(text, n));
}

// Network-order bytes of eight groups, and back.
void to_bytes(const u32 (&words)[8], u8 (&bytes)[16]) noexcept {
  for (i32 i = 0; i < 8; ++i) hidden::store_be16(bytes + 2 * i, static_cast<u16>(words[i]));
}

// The byte positions (network order, u octet 8 skipped) that carry the four
// IPv4 octets for each prefix length, RFC 6052 section 2.2.
struct embedding {
  u32 prefix_length;
  u8 positions[4];
};
// In the row for 40, the prefix fills bytes 0 to 4, three octets follow in 5 to 7, and the fourth
// steps over byte 8 to 9.
constexpr embedding kEmbeddings[] = {
    {32, {4, 5, 6, 7}},    {40, {5, 6, 7, 9}},      {48, {6, 7, 9, 10}},
    {56, {7, 9, 10, 11}},  {64, {9, 10, 11, 12}},  {96, {12, 13, 14, 15}},
};

}  // namespace

// ---------------------------------------------------------------------------
// Parsing

address address::parse(string_const_ref text, u16 default_port) {
  // "example.com:8080" splits into name and port, and "[::1]:443" into ::1 and 443. "::1" has two
  // colons and no brackets, so it stays whole and gets default_port.
  address result;
  u16 port = default_port;
  i32 last_colon = -1;
  i32 colons = 0;
  for (i32 i = 0; i < text.size(); ++i) {
    if (text[i] != ':') continue;
    last_colon = i;
    ++colons;
  }
  // A port follows the last colon of "[v6]:port" or of "host:port" (one
  // colon); bare IPv6 text keeps all its colons.
  if (last_colon >= 1 && ((text[0] == '[' && text[last_colon - 1] == ']') || colons == 1)) {
    // A port that is 0 or unreadable leaves default_port in force, but its text is still cut off:
    // "host:abc" becomes "host".
    u16 read;
    if (parse_uint16(text.sub(last_colon + 1), read) && read != 0) port = read;
    text = text.sub(0, last_colon);
  }
  if (text.size() >= 2 && text[0] == '[' && text[text.size() - 1] == ']') text = text.sub(1, text.size() - 2);
  if (!parse_ipv4(text, result.ipv4) && !parse_ipv6(text, result.ipv6)) result.host_name.assign(text);
  result.port = port;
  return result;
}

bool parse_ipv4(string_const_ref text, u32& result) noexcept {
  string_const_ref parts[4];
  i32 count = 0;
  i32 start = 0;
  for (i32 i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') continue;
    if (count == 4) return false;
    parts[count++] = text.sub(start, i - start);
    start = i + 1;
  }
  u32 a, b, c, d;
  u32 value;
  switch (count) {
    case 1:
      if (!read_ipv4_part(parts[0], 0xFFFFFFFFu, value)) return false;
      break;
    case 2:
      if (!read_ipv4_part(parts[0], 255, a) || !read_ipv4_part(parts[1], 0xFFFFFF, b)) return false;
      value = a << 24 | b;
      break;
    case 3:
      if (!read_ipv4_part(parts[0], 255, a) || !read_ipv4_part(parts[1], 255, b) ||
          !read_ipv4_part(parts[2], 0xFFFF, c)) {
        return false;
      }
      value = a << 24 | b << 16 | c;
      break;
    // count is 4 here: even empty text yields one part, and a fifth was refused above.
    default:
      if (!read_ipv4_part(parts[0], 255, a) || !read_ipv4_part(parts[1], 255, b) ||
          !read_ipv4_part(parts[2], 255, c) || !read_ipv4_part(parts[3], 255, d)) {
        return false;
      }
      value = a << 24 | b << 16 | c << 8 | d;
      break;
  }
  result = value;
  return true;
}

// Groups before "::" collect in head and those after it in tail, which is then set against the
// right end. "2001:DB8::1" puts two groups at 0 and 1 and one at 7, with zeros between.
bool parse_ipv6(string_const_ref text, ipv6_groups& result) noexcept {
  const i32 n = text.size();
  if (n < 2) return false;
  if (text[0] == ':' && text[1] != ':') return false;
  u16 head[8];
  u16 tail[8];
  i32 head_count = 0;
  i32 tail_count = 0;
  i32 tokens = 0;  // groups, dotted parts and "::" marks
  bool gap = false;
  i32 i = 0;
  if (text[0] == ':') {
    gap = true;
    ++tokens;
    i = 2;
  }
  while (i < n) {
    i32 j = i;
    while (j < n && text[j] != ':' && text[j] != '.') ++j;
    u16* groups = gap ? tail : head;
    i32& count = gap ? tail_count : head_count;
    if (j < n && text[j] == '.') {
      // A dotted IPv4 tail ends the text; it fills the last two groups.
      if (count > 6) return false;
      // The dotted part is read again from its first digit to the end of the text, so nothing can
      // follow it. The check above keeps groups[count + 1] inside the array.
      if (!read_dotted_tail(text.sub(i), groups[count], groups[count + 1])) return false;
      count += 2;
      tokens += 4;
      break;
    }
    // The count is tested first, as the group is written straight into the array. An empty group,
    // as in ":::", fails in read_hex_group().
    if (count == 8 || !read_hex_group(text.sub(i, j - i), groups[count])) return false;
    ++count;
    ++tokens;
    if (j == n) break;
    if (j + 1 < n && text[j + 1] == ':') {
      if (gap) return false;  // a second "::"
      gap = true;
      ++tokens;
      // After a closing "::", as in "FE80::", i equals n and the loop ends with an empty tail.
      i = j + 2;
    } else {
      i = j + 1;
      if (i == n) return false;  // a trailing single colon
    }
    if (tokens > 10) return false;
  }
  // The longest valid texts reach exactly 10: six groups and a dotted tail, or five groups, "::"
  // and a dotted tail.
  if (tokens > 10) return false;
  const i32 total = head_count + tail_count;
  // "::" stands for at least one zero group.
  if (gap ? total > 7 : total != 8) return false;
  for (i32 g = 0; g < 8; ++g) result[g] = 0;
  for (i32 g = 0; g < head_count; ++g) result[g] = head[g];
  for (i32 g = 0; g < tail_count; ++g) result[8 - tail_count + g] = tail[g];
  return true;
}

bool parse_uint16(string_const_ref text, u16& result) noexcept {
  u64 value;
  if (!read_decimal(text, 0, 0xFFFF, value)) return false;
  result = static_cast<u16>(value);
  return true;
}

// Refuses 0, which parse_uint16() accepts; in an address, port 0 means that no port is given.
bool parse_port(string_const_ref text, u16& result) noexcept {
  u64 value;
  if (!read_decimal(text, 1, 0xFFFF, value)) return false;
  result = static_cast<u16>(value);
  return true;
}

bool parse_uint32(string_const_ref text, u32& result) noexcept {
  u64 value;
  if (!read_decimal(text, 0, 0xFFFFFFFFu, value)) return false;
  result = static_cast<u32>(value);
  return true;
}

// ---------------------------------------------------------------------------
// Printing

ipv4_text ipv4_to_text(u32 ipv4) {
  ipv4_text text;
  for (i32 shift = 24; shift >= 0; shift -= 8) {
    append_decimal(text, (ipv4 >> shift) & 0xFF);
    if (shift != 0) text.append('.');
  }
  return text;
}

// Zero runs are not shortened: ::1 prints as "0:0:0:0:0:0:0:1", which parse_ipv6() reads back.
ipv6_text ipv6_to_text(const ipv6_groups& groups) {
  ipv6_text text;
  for (i32 g = 0; g < 8; ++g) {
    append_hex_group(text, groups[g]);
    if (g != 7) text.append(':');
  }
  return text;
}

string& append_port(string& out, u16 port) {
  hidden::decimal_buffer digits;
  digits.append(static_cast<unsigned int>(port));
  return out.append(digits.ref());
}

bool address::has_ipv6() const noexcept {
  return !is_unspecified_ipv6(ipv6);
}

string& address::format(string& out) const {
  bool written = false;
  if (!host_name.empty()) {
    out.append(host_name.ref());
    written = true;
  }
  if (ipv4 != 0) {
    if (written) out.append("/");
    out.append(ipv4_to_text(ipv4).ref());
    written = true;
  }
  if (has_ipv6()) {
    if (written) out.append("/");
    out.append("[");
    out.append(ipv6_to_text(ipv6).ref());
    out.append("]");
    written = true;
  }
  if (!written) out.append("(unspecified)");
  if (port != 0) {
    out.append(":");
    append_port(out, port);
  }
  return out;
}

string address::format() const {
  string out;
  format(out);
  return out;
}

string& address::format_host(string& out) const {
  if (!host_name.empty()) return out.append(host_name.ref());
  if (!has_ipv6()) return out.append(ipv4_to_text(ipv4).ref());
  out.append("[");
  out.append(ipv6_to_text(ipv6).ref());
  return out.append("]");
}

string& address::format_host_port(string& out) const {
  format_host(out);
  if (port != 0) {
    out.append(":");
    append_port(out, port);
  }
  return out;
}

// Unlike format_host(), this gives IPv6 without brackets, and default_text when there is neither
// name nor number.
string address::host_text(string_const_ref default_text) const {
  if (!host_name.empty()) return host_name;
  return ip_text(default_text);
}

string address::ip_text(string_const_ref default_text) const {
  if (has_ipv6()) return string(ipv6_to_text(ipv6).ref());
  if (ipv4 != 0) return string(ipv4_to_text(ipv4).ref());
  return string(default_text);
}

string address::bracketed_ip_text(string_const_ref default_text) const {
  if (!has_ipv6()) return ip_text(default_text);
  string out("[");
  out.append(ipv6_to_text(ipv6).ref());
  out.append("]");
  return out;
}

// ---------------------------------------------------------------------------
// Comparisons and classification

bool address::operator==(const address& other) const noexcept {
  // Port and both names count too, so the same machine under another name compares unequal;
  // is_same_host() looks at the numbers alone.
  return host_name.ref() == other.host_name.ref() && ipv4 == other.ipv4 && equal_ipv6(ipv6, other.ipv6) &&
         port == other.port && certificate_name.ref() == other.certificate_name.ref();
}

bool is_unspecified_ipv6(const ipv6_groups& groups) noexcept {
  for (const u16 g : groups) {
    if (g != 0) return false;
  }
  return true;
}

bool equal_ipv6(const ipv6_groups& a, const ipv6_groups& b) noexcept {
  return compare_ipv6(a, b) == 0;
}

i32 compare_ipv6(const ipv6_groups& a, const ipv6_groups& b) noexcept {
  for (i32 g = 0; g < 8; ++g) {
    if (a[g] != b[g]) return a[g] < b[g] ? -1 : 1;
  }
  return 0;
}

// Matches the prefix 64:FF9B::/96 and takes the IPv4 address from the last two groups: C000 and
// 0201 give 0xC0000201. embedded is untouched on false.
bool is_well_known_nat64(const ipv6_groups& groups, u32& embedded) noexcept {
  if (groups[0] != 0x0064 || groups[1] != 0xFF9B || groups[2] != 0 || groups[3] != 0 || groups[4] != 0 ||
      groups[5] != 0) {
    return false;
  }
  embedded = static_cast<u32>(groups[6]) << 16 | groups[7];
  return true;
}

bool is_ipv4_mapped(const ipv6_groups& groups, u32& embedded) noexcept {
  if (groups[0] != 0 || groups[1] != 0 || groups[2] != 0 || groups[3] != 0 || groups[4] != 0 ||
      groups[5] != 0xFFFF) {
    return false;
  }
  embedded = static_cast<u32>(groups[6]) << 16 | groups[7];
  return true;
}

// Writes all eight groups, so the caller may pass an uninitialized array. is_ipv4_mapped() is the
// reverse.
void make_ipv4_mapped(u32 ipv4, ipv6_groups& groups) noexcept {
  for (i32 g = 0; g < 5; ++g) groups[g] = 0;
  groups[5] = 0xFFFF;
  groups[6] = static_cast<u16>(ipv4 >> 16);
  groups[7] = static_cast<u16>(ipv4);
}

bool is_multicast(const address& target) noexcept {
  if (target.has_ipv6()) return (target.ipv6[0] & 0xFF00) == 0xFF00;
  return (target.ipv4 & 0xF0000000u) == 0xE0000000u;
}

bool is_link_local_ipv6(const ipv6_groups& groups) noexcept {
  return (groups[0] & 0xFFC0) == 0xFE80;
}

// A match in either family is enough. Zero means absent, so two addresses that both lack a family
// do not match on it.
bool is_same_host(const address& a, const address& b) noexcept {
  if (a.ipv4 != 0 && a.ipv4 == b.ipv4) return true;
  return !is_unspecified_ipv6(a.ipv6) && equal_ipv6(a.ipv6, b.ipv6);
}

// ---------------------------------------------------------------------------
// NAT64 translation rules

bool nat64_translation_rule::discover(const ipv6_groups& answer, nat64_translation_rule& rule) noexcept {
  u32 words[8];
  for (i32 g = 0; g < 8; ++g) words[g] = answer[g];
  u8 bytes[16];
  to_bytes(words, bytes);
  for (const embedding& e : kEmbeddings) {
    const u8* p = e.positions;
    if (bytes[p[0]] != 192 || bytes[p[1]] != 0 || bytes[p[2]] != 0 || (bytes[p[3]] != 170 && bytes[p[3]] != 171)) {
      continue;
    }
    for (const u8 position : e.positions) {
      const u32 group = position / 2u;
      // Clears the found octet and leaves its neighbour. An even byte is the high half of its
      // group: byte 12 is in group 6, where 0x00FF keeps byte 13.
      words[group] &= position % 2 == 0 ? 0x00FFu : 0xFF00u;
    }
    for (i32 g = 0; g < 8; ++g) rule.words[g] = words[g];
    rule.prefix_length = e.prefix_length;
    return true;
  }
  return false;
}

// Works on its own copy, so one rule serves for many addresses. A prefix_length that is not in the
// table returns the rule unchanged.
nat64_translation_rule nat64_translation_rule::synthesize(nat64_translation_rule rule, u32 ipv4) noexcept {
  for (const embedding& e : kEmbeddings) {
    if (e.prefix_length != rule.prefix_length) continue;
    for (i32 k = 0; k < 4; ++k) {
      const u32 octet = (ipv4 >> (24 - 8 * k)) & 0xFF;
      const u32 position = e.positions[k];
      u32& word = rule.words[position / 2];
      word = position % 2 == 0 ? (word & ~0xFF00u) | octet << 8 : (word & ~0x00FFu) | octet;
    }
    break;
  }
  return rule;
}

void nat64_translation_rule::synthesize_groups(u32 ipv4, ipv6_groups& groups) const noexcept {
  const nat64_translation_rule made = synthesize(*this, ipv4);
  for (i32 g = 0; g < 8; ++g) groups[g] = static_cast<u16>(made.words[g]);
}

// Prints prefix and length, as in "64:FF9B:0:0:0:0:0:0/96".
string& nat64_translation_rule::format(string& out) const {
  ipv6_groups groups;
  for (i32 g = 0; g < 8; ++g) groups[g] = static_cast<u16>(words[g]);
  out.append(ipv6_to_text(groups).ref());
  out.append("/");
  hidden::decimal_buffer digits;
  digits.append(static_cast<unsigned int>(prefix_length));
  return out.append(digits.ref());
}

}  // namespace network

namespace incident {

hidden::log& set_address_attribute(hidden::log& report, string_const_ref name, const network::address& value) {
  // A report that tests false is handed back before any text is built.
  if (!report) return report;
  string text;
  value.format(text);
  return report.set_string_attribute(name, text);
}

}  // namespace incident
}  // namespace orv
