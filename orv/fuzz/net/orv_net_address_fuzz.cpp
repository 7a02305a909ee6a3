// Fuzz target: the network address text readers (address::parse,
// parse_ipv4, parse_ipv6).
// Properties:
// - a parsed numeric address prints to text that parses back to the same
//   address (host:port and [v6]:port forms);
// - parse_ipv4 agrees with glibc's inet_aton on texts made of digits, hex
//   letters, "x" and dots (inet_aton also takes trailing blanks, we do not);
// - parse_ipv6 accepts everything inet_pton accepts, with the same groups;
//   where it accepts more, the text has a group of more than four hex digits
//   or a dotted part with a leading zero (the two documented leniencies).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orv_ascii.h"
#include "orv_net_address.h"
#include "orv_word_access.h"

namespace {

using orv::i32;
using orv::u16;
using orv::u32;
using orv::u8;
using orv::network::address;

void check(bool condition) {
  if (!condition) std::abort();
}

bool only_ipv4_characters(const std::string& text) {
  for (const char c : text) {
    if (!orv::ascii::is_hex_digit(c) && c != 'x' && c != 'X' && c != '.') return false;
  }
  return true;
}

// A hex group longer than four digits, or a dotted part that starts with 0
// and has more digits.
bool has_lenient_ipv6_part(const std::string& text) {
  i32 run = 0;
  bool dotted_zero = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':' || c == '.') {
      run = 0;
      continue;
    }
    if (run == 0 && c == '0' && i + 1 < text.size() && orv::ascii::is_digit(text[i + 1]) &&
        text.find('.') != std::string::npos) {
      dotted_zero = true;
    }
    if (++run > 4) return true;
  }
  return dotted_zero;
}

void check_round_trip(const address& parsed) {
  if (!parsed.host_name.empty()) return;
  orv::string text;
  parsed.format_host_port(text);
  const address again = address::parse(text.ref(), parsed.port);
  check(again == parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const orv::string_const_ref view(text.data(), static_cast<i32>(text.size()));

  const address parsed = address::parse(view, 5060);
  check(parsed.port != 0);
  check_round_trip(parsed);

  // The C library needs NUL-terminated text without embedded NULs.
  if (std::memchr(text.data(), 0, text.size()) != nullptr) return 0;

  u32 ipv4 = 0;
  const bool ours4 = orv::network::parse_ipv4(view, ipv4);
  if (only_ipv4_characters(text)) {
    in_addr oracle{};
    const bool theirs4 = inet_aton(text.c_str(), &oracle) != 0;
    check(ours4 == theirs4);
    if (ours4) check(ipv4 == ntohl(oracle.s_addr));
  }

  orv::network::ipv6_groups groups;
  const bool ours6 = orv::network::parse_ipv6(view, groups);
  u8 bytes[16];
  const bool theirs6 = inet_pton(AF_INET6, text.c_str(), bytes) == 1;
  if (theirs6) {
    check(ours6);
    for (i32 g = 0; g < 8; ++g) check(groups[g] == orv::hidden::load_be16(bytes + 2 * g));
  } else if (ours6) {
    check(has_lenient_ipv6_part(text));
  }
  if (ours6) {
    orv::network::ipv6_groups again;
    check(orv::network::parse_ipv6(orv::network::ipv6_to_text(groups).ref(), again));
    check(orv::network::equal_ipv6(groups, again));
  }
  return 0;
}
