// Msrp_Uri.h: MSRP URIs (RFC 4975 section 9) and the paths made of them:
// the To-Path, From-Path and Use-Path headers (RFC 4976) and the SDP path
// attribute are lists of these URIs separated by spaces.
//
//   msrps://bob@relay.example.com:2855/s8Fq2kd93Lz0pQ1a;tcp;name=value
//   scheme   userinfo host            port session id     transport parameters
//
// Reading is strict where a value travels on: a host must be an IP literal
// (with a port) or an RFC 3986 reg-name, the transport an alphanumeric token
// (RFC 4975 section 9), quoted parameter values must close, and no URI holds
// a space or a control character. Whatever reads is written back to a text
// that reads to the same value, so a URI of our path and the one their
// request names compare equal.
// Comparison (Uri::equals) is RFC 4975 section 6.1's: scheme, host and
// transport ignoring ASCII case, the port, the session id byte for byte;
// userinfo and parameters take no part.
// Thread: values; thread-compatible.
// Errors: readers return false (parsePath leaves its output unchanged; a
//   failed Uri::parse leaves the value unspecified, to be discarded).
#pragma once

#include "orv_array.h"
#include "orv_array_map.h"
#include "orv_net_address.h"
#include "orv_string.h"
#include "orv_types.h"

namespace Msrp {

using orv::i32;
using orv::i64;
using orv::u16;
using orv::u32;
using orv::u64;
using orv::u8;

namespace Core {

// Default port of MSRP relays and endpoints (RFC 4975 section 9).
inline constexpr u16 kDefaultPort = 2855;
// The most URIs a path may hold: a path names the relays of both sides and
// the two endpoints, so longer lists are only a way to make us work.
inline constexpr i32 kMaxPathUris = 16;

struct Uri;
using Path = orv::array<Uri>;

// Reads URIs separated by one space (further white space after it is
// skipped): the empty text, a text that begins with white space, more than
// kMaxPathUris URIs or any URI that does not read fail, and `out` is then
// left as it was.
[[nodiscard]] bool parsePath(orv::string_const_ref text, Path& out);

struct Uri {
  orv::string scheme;    // "msrp" or "msrps", in the case it was read
  orv::string userinfo;  // before "@"; empty when absent
  // A host name (IP literals leave it empty and fill ipv4 or ipv6) and the
  // port (0: none); the certificate name stays empty.
  orv::network::address address;
  orv::string sessionId;  // the path without its "/"; empty when absent
  orv::string transport;  // "tcp" in everything we write
  // Further ";name[=value]" items, sorted, names ignoring ASCII case; a
  // repeated name keeps its first spelling and its last value.
  orv::array_map<orv::string, orv::string, orv::nocase_compare_functor> parameters;

  // Reads one URI; false when the text is not one.
  [[nodiscard]] bool parse(orv::string_const_ref text);
  // Appends the text of the URI: scheme "://", userinfo "@", host (an IPv6
  // literal in brackets), ":" port, "/" session id, ";" transport, then
  // ";" name ["=" value] per parameter.
  orv::string& format(orv::string& out) const;
  orv::string format() const;
  bool equals(const Uri& other) const noexcept;
  // The scheme is "msrps" (TLS to the first hop).
  bool isSecure() const noexcept;

 private:
  friend bool parsePath(orv::string_const_ref text, Path& out);
  // parse() into a value that is still empty.
  [[nodiscard]] bool read(orv::string_const_ref text);
};

// Appends the URIs separated by single spaces.
orv::string& formatPath(const Path& path, orv::string& out);
// Same length and Uri::equals at every index.
bool pathEquals(const Path& a, const Path& b) noexcept;
void reversePath(Path& path) noexcept;

}  // namespace Core
}  // namespace Msrp
