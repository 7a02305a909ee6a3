#include "Msrp_Uri.h"

#include "orv_format.h"

namespace Msrp::Core {
namespace {

i32 findByte(orv::string_const_ref text, char wanted, i32 from = 0) noexcept {
  for (i32 i = from; i < text.size(); ++i) {
    if (text[i] == wanted) return i;
  }
  return orv::not_found;
}

bool isAlphanumeric(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHexDigit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986 reg-name: unreserved, pct-encoded and sub-delims (";" cannot
// occur here: the transport tail was cut off at the first one).
bool isRegName(orv::string_const_ref host) noexcept {
  if (host.empty()) return false;
  for (i32 i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (isAlphanumeric(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case '~':
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case '=':
        continue;
      case '%':
        if (i + 2 < host.size() && isHexDigit(host[i + 1]) && isHexDigit(host[i + 2])) {
          i += 2;
          continue;
        }
        return false;
      default:
        return false;
    }
  }
  return true;
}

// Cuts the tail after the first ";" into items at the ";" outside double
// quotes (a backslash before a quote inside a quoted stretch keeps it
// open). False when a quoted stretch is still open at the end: its items
// could not be written back in another order.
template <class Item>
bool forEachTailItem(orv::string_const_ref tail, Item item) {
  bool quoted = false;
  i32 start = 0;
  for (i32 i = 0; i <= tail.size(); ++i) {
    if (i == tail.size() || (!quoted && tail[i] == ';')) {
      item(tail.sub(start, i - start));
      start = i + 1;
      continue;
    }
    if (tail[i] == '"' && !(quoted && i > 0 && tail[i - 1] == '\\')) quoted = !quoted;
  }
  return !quoted;
}

// Dotted decimal without leading zeros, the form of every IPv4 address we
// write; other forms (octal, fewer parts) go the lenient reader's way.
bool readPlainIpv4(orv::string_const_ref text, u32& out) noexcept {
  u32 value = 0;
  i32 at = 0;
  for (i32 part = 0; part < 4; ++part) {
    if (part > 0 && (at >= text.size() || text[at++] != '.')) return false;
    const i32 start = at;
    u32 number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) number = number * 10 + static_cast<u32>(text[at++] - '0');
    if (at == start || number > 255 || (text[start] == '0' && at - start > 1)) return false;
    value = value << 8 | number;
  }
  if (at != text.size()) return false;
  out = value;
  return true;
}

bool readHost(orv::string_const_ref host, orv::network::address& out) {
  orv::string_const_ref inner = host;
  const bool bracketed = host.size() >= 2 && host[0] == '[' && host[host.size() - 1] == ']';
  if (bracketed) inner = host.sub(1, host.size() - 2);
  u32 ipv4 = 0;
  orv::network::ipv6_groups ipv6 = {};
  // IPv4 text begins with a digit and IPv6 text holds a colon; host names
  // skip both readers.
  const bool mayBeIpv4 = !inner.empty() && inner[0] >= '0' && inner[0] <= '9';
  const bool mayBeIpv6 = findByte(inner, ':') != orv::not_found;
  if (mayBeIpv4 && (readPlainIpv4(inner, ipv4) || orv::network::parse_ipv4(inner, ipv4))) {
    out.ipv4 = ipv4;
  } else if (mayBeIpv6 && orv::network::parse_ipv6(inner, ipv6)) {
    for (i32 g = 0; g < 8; ++g) out.ipv6[g] = ipv6[g];
  } else {
    if (bracketed || !isRegName(host)) return false;
    out.host_name = host;
    return true;
  }
  // An IP literal names one endpoint, so it comes with its port (RFC 4975
  // section 9); the unspecified address names none.
  return out.port != 0 && (out.ipv4 != 0 || out.has_ipv6());
}

}  // namespace

bool Uri::parse(orv::string_const_ref text) {
  *this = Uri();
  return read(text);
}

bool Uri::read(orv::string_const_ref text) {
  // One pass: no space or control byte anywhere; the URI proper ends at the
  // first ";", the transport tail follows it.
  i32 semicolon = orv::not_found;
  for (i32 i = 0; i < text.size(); ++i) {
    const u8 byte = static_cast<u8>(text[i]);
    if (byte <= 0x20 || byte == 0x7f) return false;
    if (byte == ';' && semicolon == orv::not_found) semicolon = i;
  }
  if (semicolon == orv::not_found) return false;
  const orv::string_const_ref tail = text.sub(semicolon + 1);

  // The generic URI split (RFC 3986 section 3) of the proper part: a
  // fragment dropped, the scheme before the first ":", the authority after
  // "//" up to "/" or "?", userinfo before its last "@", a port after a
  // last ":" that follows "]" or is the only one, the path up to "?".
  orv::string_const_ref proper = text.sub(0, semicolon);
  proper = proper.sub(0, findByte(proper, '#'));
  const i32 colon = findByte(proper, ':');
  if (colon == orv::not_found) return false;
  const orv::string_const_ref schemeText = proper.sub(0, colon);
  if (!orv::string::equals_nocase(schemeText, "msrp") && !orv::string::equals_nocase(schemeText, "msrps")) {
    return false;
  }
  const orv::string_const_ref rest = proper.sub(colon + 1);
  if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') return false;
  i32 authorityEnd = 2;
  while (authorityEnd < rest.size() && rest[authorityEnd] != '/' && rest[authorityEnd] != '?') ++authorityEnd;
  const orv::string_const_ref authority = rest.sub(2, authorityEnd - 2);
  const orv::string_const_ref afterAuthority = rest.sub(authorityEnd);
  const orv::string_const_ref path = afterAuthority.sub(0, findByte(afterAuthority, '?'));
  orv::string_const_ref hostPort = authority;
  for (i32 i = authority.size(); i-- > 0;) {
    if (authority[i] == '@') {
      userinfo = authority.sub(0, i);
      hostPort = authority.sub(i + 1);
      break;
    }
  }
  orv::string_const_ref host = hostPort;
  i32 lastColon = orv::not_found;
  for (i32 i = hostPort.size(); i-- > 0;) {
    if (hostPort[i] == ':') {
      lastColon = i;
      break;
    }
  }
  if (lastColon != orv::not_found) {
    const bool bracketed = hostPort[0] == '[' && lastColon > 0 && hostPort[lastColon - 1] == ']';
    if (bracketed || findByte(hostPort, ':') == lastColon) {
      host = hostPort.sub(0, lastColon);
      const orv::string_const_ref portText = hostPort.sub(lastColon + 1);
      if (!portText.empty() && !orv::network::parse_port(portText, address.port)) return false;
    }
  }
  scheme = schemeText;
  if (!readHost(host, address)) return false;
  if (!path.empty()) {
    if (path[0] != '/') return false;
    sessionId = path.sub(1);
  }

  bool first = true;
  bool valid = true;
  const bool closed = forEachTailItem(tail, [&](orv::string_const_ref item) {
    if (first) {
      first = false;
      for (char c : item) valid = valid && isAlphanumeric(c);
      valid = valid && !item.empty();
      transport = item;
      return;
    }
    const i32 equals = findByte(item, '=');
    const orv::string_const_ref name = equals == orv::not_found ? item : item.sub(0, equals);
    if (name.empty()) return;
    const orv::string_const_ref value = equals == orv::not_found ? orv::string_const_ref() : item.sub(equals + 1);
    orv::string copy(value);
    parameters.set(name, std::move(copy));
  });
  return closed && valid;
}

orv::string& Uri::format(orv::string& out) const {
  out.append(scheme).append("://");
  if (!userinfo.empty()) out.append(userinfo).append("@");
  if (!address.host_name.empty()) {
    out.append(address.host_name);
  } else if (address.has_ipv6()) {
    out.append("[").append(orv::network::ipv6_to_text(address.ipv6)).append("]");
  } else if (address.ipv4 != 0) {
    out.append(orv::network::ipv4_to_text(address.ipv4));
  }
  if (address.port != 0) orv::network::append_port(out.append(":"), address.port);
  if (!sessionId.empty()) out.append("/").append(sessionId);
  if (!transport.empty()) out.append(";").append(transport);
  for (const auto& parameter : parameters) {
    out.append(";").append(parameter.key);
    if (!parameter.value.empty()) out.append("=").append(parameter.value);
  }
  return out;
}

orv::string Uri::format() const {
  orv::string text;
  format(text);
  return text;
}

bool Uri::equals(const Uri& other) const noexcept {
  if (!orv::string::equals_nocase(scheme, other.scheme)) return false;
  const orv::network::address& a = address;
  const orv::network::address& b = other.address;
  bool sameHost;
  if (a.ipv4 != 0 && b.ipv4 != 0) {
    sameHost = a.ipv4 == b.ipv4;
  } else if (a.has_ipv6() && b.has_ipv6()) {
    sameHost = orv::network::equal_ipv6(a.ipv6, b.ipv6);
  } else {
    sameHost = orv::string::equals_nocase(a.host_name, b.host_name);
  }
  return sameHost && a.port == b.port && sessionId.ref() == other.sessionId.ref() &&
         orv::string::equals_nocase(transport, other.transport);
}

bool Uri::isSecure() const noexcept { return orv::string::equals_nocase(scheme, "msrps"); }

bool parsePath(orv::string_const_ref text, Path& out) {
  Path read;
  read.reserve(2);
  i32 at = 0;
  while (at < text.size() || read.empty()) {
    if (read.size() == kMaxPathUris) return false;
    i32 end = findByte(text, ' ', at);
    if (end == orv::not_found) end = text.size();
    if (!read.emplace_back().read(text.sub(at, end - at))) return false;
    at = end;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  }
  out = std::move(read);
  return true;
}

orv::string& formatPath(const Path& path, orv::string& out) {
  for (i32 i = 0; i < path.size(); ++i) {
    if (i > 0) out.append(" ");
    path[i].format(out);
  }
  return out;
}

bool pathEquals(const Path& a, const Path& b) noexcept {
  if (a.size() != b.size()) return false;
  for (i32 i = 0; i < a.size(); ++i) {
    if (!a[i].equals(b[i])) return false;
  }
  return true;
}

void reversePath(Path& path) noexcept {
  for (i32 i = 0, j = path.size() - 1; i < j; ++i, --j) std::swap(path[i], path[j]);
}

}  // namespace Msrp::Core
