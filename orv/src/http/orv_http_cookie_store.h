// orv_http_cookie_store.h: `orv::network::http::cookies`, the cookie store
// of a series of HTTP requests (RFC 6265 section 5): it remembers what
// servers set with "Set-Cookie" and writes the "Cookie" value of later
// requests.
//
// Rules (RFC 6265 section 5.3 unless noted):
// - "Set-Cookie" is parsed as section 5.2 says: name=value before the first
//   ";", attributes after it; a value without "=" or with an empty name is
//   dropped; unknown attributes are ignored.
// - Without Domain the cookie is host-only: it goes back to the exact host
//   that set it, whatever its number of dots. With Domain the request host
//   must domain-match it (section 5.1.3) and it must not be a public suffix
//   (a small built-in list, every top-level label included); an IP host
//   gets host-only cookies and a Domain other than itself drops the cookie.
// - Path: the attribute when it starts with "/", else the default path
//   (section 5.1.4); matching is case-sensitive with a "/" boundary
//   (section 5.1.4).
// - Expires (cookie-date of section 5.1.1) and Max-Age are honoured, Max-Age
//   winning; a cookie whose expiry has passed (Max-Age=0 included) removes
//   the stored one of the same name, domain and path. Without either the
//   cookie lives as long as the store.
// - Secure cookies are stored only from a TLS request and sent only over
//   TLS; a plain request cannot overwrite a Secure cookie (RFC 6265bis).
// - Limits: a cookie of more than 4096 bytes (name plus value) is dropped;
//   at most 50 cookies per domain and 3000 in all, the least recently set
//   (expired ones first) making room.
// - "Cookie": name=value pairs joined by "; ", longer paths first, then
//   older cookies first (section 5.4).
// Names, domains and protocol words compare ignoring ASCII case; names and
// values are kept as sent.
// Owns: every cookie; strings are wiped when released.
// Thread: thread-compatible; used on its owner's thread.
// Errors: none: what cannot be parsed or breaks a rule is dropped silently.
#pragma once

#include "orv_array.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::http {

// Whether the request travels over TLS ("https").
enum class connection_security : u32 { plain = 0, tls = 1 };

class cookies {
 public:
  static constexpr i32 max_cookie_bytes = 4096;
  static constexpr i32 max_cookies_per_domain = 50;
  static constexpr i32 max_cookies = 3000;

  // Unix seconds now; the store reads it for every set and every header.
  using clock_function = i64 (*)();

  // `now` null: the system's wall clock.
  explicit cookies(clock_function now = nullptr);

  // Parses one "Set-Cookie" value received on a request to `host` and
  // `path` and stores, replaces or removes the cookie it describes.
  void set_cookie(string_const_ref host, string_const_ref path, string_const_ref header_value,
                  connection_security over = connection_security::plain);
  // Empties `output`, then writes the "Cookie" value for a request to that
  // host and path (nothing when no cookie applies).
  void cookie_header(string_const_ref host, string_const_ref path, connection_security over, string& output);

  // Live and expired cookies still held.
  i32 size() const noexcept { return entries_.size(); }
  void clear() noexcept { entries_.clear(); }

  // Whether `domain` (lower-case, no leading dot) is a public suffix under
  // which no cookie may be set.
  static bool is_public_suffix(string_const_ref domain) noexcept;
  // RFC 6265 section 5.1.1: parses a cookie-date into Unix seconds; false
  // when the text is not one.
  static bool parse_cookie_date(string_const_ref text, i64& unix_seconds) noexcept;

 private:
  struct entry {
    string name;
    string value;
    string domain;  // lower case, no leading dot
    string path;
    i64 expiry;     // Unix seconds; session_expiry when none
    u64 created;    // order of first creation
    u64 last_set;   // order of the last set, for eviction
    bool host_only;
    bool secure;
  };
  static constexpr i64 session_expiry = INT64_MAX;

  i64 now() const;
  void remove_expired(i64 now_seconds);
  void make_room(string_const_ref domain);

  clock_function now_;
  array<entry> entries_;
  u64 counter_ = 0;
};

}  // namespace orv::network::http
