// orv_http_authenticator.h: the client side of HTTP authentication, Basic
// (RFC 7617) and Digest with MD5 (RFC 2617, RFC 7616), each a small state
// machine that takes the server's challenges and writes the "Authorization"
// value of every request.
//
// States (both kinds): initial (nothing is written; the request goes without
// "Authorization") and authorized (the answer is written). challenge() moves
// initial -> authorized when the challenge is usable; in authorized a new
// challenge is answered again only when the credentials were accepted since
// (accepted() counts responses other than 401) or, for Digest, when the
// nonce went stale or the protection domain changed. Every refusal keeps the
// previous state and data. The counters restart with each new challenge.
//
// Digest: algorithm MD5 only (MD5-sess, SHA-256 and the rest are refused);
// qop "auth" or "auth-int", chosen case-insensitively from the server's
// list; the cnonce is 128 bits from the secure generator (RFC 7616 section
// 5.12 wants it unpredictable).
// Basic sends the password in the clear: over plain http it answers only
// when the owner allowed it (`plain_http_basic::allow`).
// Owns: a copy of the credentials; strings are wiped when released.
// Thread: thread-compatible; used on its owner's thread.
// Errors: none reported; refusal is the false result of challenge().
#pragma once

#include "orv_array_ref.h"
#include "orv_http_auth_header.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::http::auth {

struct credentials {
  string realm;  // the required realm; empty accepts any
  string username;
  string password;
  string reserved;  // kept, never read
};

// Whether the request the challenge came with travels over TLS.
enum class transport : u32 { encrypted = 0, plain = 1 };

namespace basic {

enum class plain_http_basic : u32 { refuse = 0, allow = 1 };

class authenticator {
 public:
  explicit authenticator(credentials value, plain_http_basic policy = plain_http_basic::refuse);

  // Writes "Basic " and base64(username ":" password) when authorized;
  // writes nothing in the initial state.
  void authorize(header::authorization& out) const;
  // True: send the request again with credentials. `realm` is unquoted.
  bool challenge(string_const_ref realm, transport over);
  // Reads the realm through get_parts, unquotes it and calls challenge().
  bool challenge_header(const header::authenticate& value, transport over);
  // A response other than 401 arrived for a request sent with this.
  void accepted() noexcept;

  bool is_authorized() const noexcept { return authorized_; }

 private:
  bool take_challenge(string_const_ref realm, transport over);

  credentials credentials_;
  plain_http_basic policy_;
  bool authorized_ = false;
  string realm_;
  i32 accepted_count_ = 0;
};

}  // namespace basic

namespace digest {

class authenticator {
 public:
  // Writes a fresh cnonce text; the test seam for the RFC examples.
  using cnonce_source = void (*)(string& out);

  explicit authenticator(credentials value);

  // Writes the Digest answer for `method` and `uri` (and, for qop
  // "auth-int", the body) when authorized; nothing in the initial state.
  // Each answer with qop carries the next nonce count (00000001 first).
  void authorize(header::authorization& out, string_const_ref method, string_const_ref uri,
                 array_const_ref<u8> body);
  // True: send the request again with credentials. Values are unquoted.
  bool challenge(string_const_ref realm, string_const_ref domain, string_const_ref algorithm, string_const_ref nonce,
                 string_const_ref opaque, string_const_ref stale, string_const_ref qop);
  bool challenge_header(const header::authenticate& value);
  void accepted() noexcept;
  // Back to initial: challenge data emptied, nonce count 1.
  void reset();

  bool is_authorized() const noexcept { return authorized_; }
  // Default: 16 bytes of orv::random::fill as 32 lower-case hex digits.
  void set_cnonce_source(cnonce_source source) noexcept { cnonce_source_ = source; }

 private:
  bool take_challenge(string_const_ref realm, string_const_ref domain, string_const_ref algorithm,
                      string_const_ref nonce, string_const_ref opaque, string_const_ref qop);

  credentials credentials_;
  cnonce_source cnonce_source_;
  bool authorized_ = false;
  string nonce_;
  string qop_;
  string opaque_;
  string domain_;
  string realm_;
  u32 nonce_count_ = 1;
  i32 accepted_count_ = 0;
};

}  // namespace digest

}  // namespace orv::network::http::auth
