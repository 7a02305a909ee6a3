// orv_net_system_resolver.cpp: literal answers, the resolver's result
// filter and the resolv.conf reader; see orv_net_system_resolver.h.
#include "orv_net_system_resolver.h"

namespace orv::network::system {

// Turns a host name into address records, and resolver configuration text into an ordered server
// list. A name that parses as a literal of the asked family returns early; any other goes to
// getaddrinfo_addresses(), whose records are then filtered. On that second path a null array means
// no record came back, while an empty one means that only unspecified addresses did. The
// configuration parser works on its own and shares no state with the look-up.
resolved resolve_system(string_const_ref name, query_family family) {
  resolved out;
  string_const_ref bare = name;
  // The size test keeps an empty name from being indexed. "[::1]" has 5 characters, so sub(1, 3)
  // leaves "::1".
  if (bare.size() >= 2 && bare[0] == '[' && bare[bare.size() - 1] == ']') bare = bare.sub(1, bare.size() - 2);
  if (family == query_family::ipv4) {
    u32 literal = 0;
    if (parse_ipv4(bare, literal)) {
      if (literal != 0) {
        out.ipv4 = make_auto<array<dns::a::record>>();
        out.ipv4->emplace_back().address = literal;
      }
      return out;
    }
  } else {
    ipv6_groups literal = {};
    if (parse_ipv6(bare, literal)) {
      if (!is_unspecified_ipv6(literal)) {
        out.ipv6 = make_auto<array<dns::aaaa::record>>();
        dns::aaaa::record& record = out.ipv6->emplace_back();
        for (i32 g = 0; g < 8; ++g) record.address[g] = literal[g];
      }
      return out;
    }
  }
  array<dns::a::record> ipv4;
  array<dns::aaaa::record> ipv6;
  if (!getaddrinfo_addresses(string(name), family, ipv4, ipv6)) return out;
  // A result of the asked family gives an array, even when every address
  // in it was unspecified.
  for (const dns::a::record& each : ipv4) {
    if (!out.ipv4) out.ipv4 = make_auto<array<dns::a::record>>();
    if (each.address != 0) out.ipv4->push_back(each);
  }
  for (const dns::aaaa::record& each : ipv6) {
    if (!out.ipv6) out.ipv6 = make_auto<array<dns::aaaa::record>>();
    if (!is_unspecified_ipv6(each.address)) out.ipv6->push_back(each);
  }
  return out;
}

namespace {

bool is_site_local_resolver(const ipv6_groups& groups) noexcept {
  // Only the last group varies, from 1 to 3; fec0:0:0:ffff::4 counts as an ordinary server.
  return groups[0] == 0xfec0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0xffff && groups[4] == 0 &&
         groups[5] == 0 && groups[6] == 0 && groups[7] >= 1 && groups[7] <= 3;
}

}  // namespace

void parse_resolv_conf(string_const_ref content, array<address>& out) {
  array<address> ipv4, ipv6, site_local;
  i32 start = 0;
  while (start < content.size()) {
    i32 end = start;
    while (end < content.size() && content[end] != '\n') ++end;
    string_const_ref line = content.sub(start, end - start);
    // Steps over the newline. After a last line without one, start is size + 1, which still ends
    // the loop.
    start = end + 1;
    i32 cut = 0;
    while (cut < line.size() && line[cut] != '#' && line[cut] != ';') ++cut;
    line = line.sub(0, cut);
    array<string_const_ref> words;
    i32 at = 0;
    while (at < line.size()) {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
      const i32 word = at;
      while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') ++at;
      // Trailing blanks leave at == word, so no empty word is stored.
      if (at > word) words.push_back(line.sub(word, at - word));
    }
    // The size test comes first because a blank or comment-only line has no words[0].
    if (words.size() < 2 || words[0] != string_const_ref("nameserver")) continue;
    string_const_ref text = words[1];
    // "fe80::1%eth0" is cut to "fe80::1" before parsing.
    for (i32 i = 0; i < text.size(); ++i) {
      if (text[i] == '%') {
        text = text.sub(0, i);
        break;
      }
    }
    address server;
    if (parse_ipv4(text, server.ipv4) && server.ipv4 != 0) {
      ipv4.push_back(server);
    } else if (parse_ipv6(text, server.ipv6) && !is_unspecified_ipv6(server.ipv6)) {
      (is_site_local_resolver(server.ipv6) ? site_local : ipv6).push_back(server);
    }
  }
  // Servers are appended: what out already held stays in front, and duplicates are kept.
  for (const address& each : ipv4) out.push_back(each);
  for (const address& each : ipv6) out.push_back(each);
  for (const address& each : site_local) out.push_back(each);
}

}  // namespace orv::network::system
