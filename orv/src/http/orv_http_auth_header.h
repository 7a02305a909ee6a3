// orv_http_auth_header.h: the values of the HTTP authentication headers,
// the server's challenge ("WWW-Authenticate") and the client's answer
// ("Authorization"), for the Basic (RFC 7617) and Digest (RFC 2617,
// RFC 7616) schemes; the parameter parser, the quoting rules, the scheme
// token and the quote-aware split of a header that carries several
// challenges (RFC 9110 section 11.6.1).
//
// Each value has one abstract interface and two forms: the `_string` form
// keeps the header text and parses it on demand, the `_parts` form keeps the
// fields. Field values are kept as on the wire, quotes included; neither form
// adds or strips quotes. The order of the parameters of every get_parts and
// format is the field order; callers rely on it.
// Thread: thread-compatible values.
// Errors: parsing reports nothing (a header of another scheme leaves every
//   output unchanged); the quoting functions return false for a value that
//   holds CR or LF, which no header may carry, and then write nothing.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::http::auth {

// One entry of the parameter parser's table: a name (compared ignoring
// ASCII case) and the string that receives its raw value.
struct auth_param {
  const char* name;
  string* output;
};

// Parses the parameters of `text` whose scheme token equals `scheme`
// (ignoring ASCII case): each named parameter's raw value (quotes and escapes
// kept) goes to its output; the first occurrence of a name wins, unknown
// names are ignored, outputs of absent names stay untouched. Commas inside
// quoted sections (a backslash escapes a quote there) do not end a parameter;
// an unterminated quoted section runs to the end of the text.
void parse_auth_params(auth_param* table, i32 count, string_const_ref scheme, string_const_ref text);

// The part of a header value before its first space or tab (the whole value
// when it has none). The view points into `value`.
string_const_ref scheme_of(string_const_ref value) noexcept;

// Removes the enclosing double quotes of a value of at least two characters
// that starts and ends with one, and resolves the quoted-pairs inside
// (RFC 9110 section 5.6.4), so that a value written by quote_if_needed reads
// back unchanged. Any other value is left as it is.
void unquote(string& value);

// Makes `value` a quoted-string: empty stays empty; a value that already is
// one well-formed quoted-string stays; any other value gets '"' and '\'
// escaped as quoted-pairs and a double quote at each end. False, and
// `value` unchanged, when it holds CR or LF (header injection).
[[nodiscard]] bool quote_if_needed(string& value);

// Splits a header value that carries one or more challenges into one text
// per challenge: a new challenge starts at a comma-separated element that
// begins with a token followed by white space or that is a bare token; an
// element "name=value" continues the current one. Commas and scheme names
// inside quoted strings split nothing. Empty elements are skipped; `out` is
// emptied first.
void split_challenges(string_const_ref header_value, array<string>& out);

namespace basic::header {

class authenticate {
 public:
  virtual ~authenticate() = default;
  virtual void get_parts(string& realm) const = 0;
  virtual void format(string realm) = 0;
};

// "Basic realm=" followed by the realm.
class authenticate_string : public authenticate {
 public:
  authenticate_string() = default;
  explicit authenticate_string(string_const_ref header_text) : text(header_text) {}
  void get_parts(string& realm) const override;
  void format(string realm) override;
  string text;
};

class authorization {
 public:
  virtual ~authorization() = default;
  virtual void get_parts(string& credentials_token) const = 0;
  virtual void format(string credentials_token) = 0;
};

// "Basic " followed by the credentials token.
class authorization_string : public authorization {
 public:
  authorization_string() = default;
  explicit authorization_string(string_const_ref header_text) : text(header_text) {}
  // The text after the scheme, trimmed; untouched for another scheme.
  void get_parts(string& credentials_token) const override;
  void format(string credentials_token) override;
  string text;
};

}  // namespace basic::header

namespace digest::header {

class authenticate {
 public:
  virtual ~authenticate() = default;
  virtual void get_parts(string& realm, string& domain, string& algorithm, string& nonce, string& opaque,
                         string& stale, string& qop) const = 0;
  virtual void format(string realm, string domain, string algorithm, string nonce, string opaque, string stale,
                      string qop) = 0;
};

// "Digest realm=R,nonce=N" then ",domain=", ",algorithm=", ",opaque=",
// ",stale=", ",qop=", each only when its value is not empty.
class authenticate_string : public authenticate {
 public:
  authenticate_string() = default;
  explicit authenticate_string(string_const_ref header_text) : text(header_text) {}
  void get_parts(string& realm, string& domain, string& algorithm, string& nonce, string& opaque, string& stale,
                 string& qop) const override;
  void format(string realm, string domain, string algorithm, string nonce, string opaque, string stale,
              string qop) override;
  string text;
};

class authenticate_parts : public authenticate {
 public:
  void get_parts(string& realm, string& domain, string& algorithm, string& nonce, string& opaque, string& stale,
                 string& qop) const override;
  void format(string realm, string domain, string algorithm, string nonce, string opaque, string stale,
              string qop) override;
  string realm, domain, algorithm, nonce, opaque, stale, qop;
};

class authorization {
 public:
  virtual ~authorization() = default;
  virtual void get_parts(string& username, string& realm, string& domain, string& algorithm, string& uri,
                         string& nonce, string& opaque, string& qop, string& cnonce, string& nc,
                         string& response) const = 0;
  virtual void format(string username, string realm, string domain, string algorithm, string uri, string nonce,
                      string opaque, string response) = 0;
  virtual void format_with_qop(string username, string realm, string domain, string algorithm, string uri,
                               string nonce, string opaque, string qop, string cnonce, string nc,
                               string response) = 0;

  // Quote username, realm, domain, uri, nonce, opaque (and cnonce) and
  // response with quote_if_needed, leave algorithm (qop, nc) bare, then call
  // format (format_with_qop) of `target`. False, and `target` unchanged,
  // when a value holds CR or LF.
  [[nodiscard]] static bool format_quoted(authorization& target, string username, string realm, string domain,
                                          string algorithm, string uri, string nonce, string opaque,
                                          string response);
  [[nodiscard]] static bool format_quoted_with_qop(authorization& target, string username, string realm,
                                                   string domain, string algorithm, string uri, string nonce,
                                                   string opaque, string qop, string cnonce, string nc,
                                                   string response);
};

// "Digest username=U,realm=R,nonce=N,uri=I[,qop=Q,cnonce=C,nc=NC],response=S"
// then ",domain=", ",algorithm=", ",opaque=" when not empty.
class authorization_string : public authorization {
 public:
  authorization_string() = default;
  explicit authorization_string(string_const_ref header_text) : text(header_text) {}
  void get_parts(string& username, string& realm, string& domain, string& algorithm, string& uri, string& nonce,
                 string& opaque, string& qop, string& cnonce, string& nc, string& response) const override;
  void format(string username, string realm, string domain, string algorithm, string uri, string nonce,
              string opaque, string response) override;
  void format_with_qop(string username, string realm, string domain, string algorithm, string uri, string nonce,
                       string opaque, string qop, string cnonce, string nc, string response) override;
  string text;
};

class authorization_parts : public authorization {
 public:
  void get_parts(string& username, string& realm, string& domain, string& algorithm, string& uri, string& nonce,
                 string& opaque, string& qop, string& cnonce, string& nc, string& response) const override;
  // Empties qop, cnonce and nc.
  void format(string username, string realm, string domain, string algorithm, string uri, string nonce,
              string opaque, string response) override;
  void format_with_qop(string username, string realm, string domain, string algorithm, string uri, string nonce,
                       string opaque, string qop, string cnonce, string nc, string response) override;
  string username, realm, domain, algorithm, uri, nonce, opaque, qop, cnonce, nc, response;
};

}  // namespace digest::header

}  // namespace orv::network::http::auth
