// orv_http_header_list.h: the HTTP header list that travels through the whole
// HTTP layer (request headers, received response headers, custom headers of
// the services) and its operations: search, merge, append, and printing on
// the wire and for the log.
//
// A header list is an `orv::array` of {name, value} pairs in arrival or
// insertion order; duplicate names are kept ("Set-Cookie",
// "WWW-Authenticate"). Names compare ignoring ASCII case (same length),
// values byte for byte.
// Log masking: write_headers_for_log() writes the value of every credential
// or cookie header as "********" (after the scheme word for the
// authorization headers, "Basic ********"), so that no secret reaches a log;
// the wire form (write_headers) writes every value as it stands.
// Thread: thread-compatible values; pure functions.
// Errors: only through growth of the output (`orv::array` rules).
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::http {

struct header {
  string name;
  string value;
};

using header_list = array<header>;

// Index of the first pair at or after `start` (clamped to the list size)
// whose name equals `name` ignoring ASCII case; the list size when none.
// Walk all pairs of one name by calling again with the found index plus one.
[[nodiscard]] i32 find_header(const header_list& list, string_const_ref name, i32 start = 0) noexcept;

// Appends a copy of the pair.
void add_header(header_list& list, const header& pair);

// Replaces the value of the first pair named `name` (from index 0, ignoring
// case), or appends the pair when there is none.
void set_header(header_list& list, string_const_ref name, string_const_ref value);

// set_header() for every pair of `source`, in order: only the first pair of
// a name in `destination` is ever updated.
void merge_headers(header_list& destination, const header_list& source);

// For each pair: name, ": ", value and the separator. An empty list appends
// nothing. Both outputs get the same text.
void write_headers(const header_list& list, array<u8>& output, string_const_ref separator = "\r\n");
void write_headers(const header_list& list, string& output, string_const_ref separator = "\r\n");

// As write_headers(), with secrets masked: a header whose name (trailing
// white space ignored) ends with "Authorization" (so "Proxy-Authorization"
// too) is written as its scheme word followed by " ********" ("Basic
// ********", "Digest ********"; "********" alone when the value has no
// scheme word); "Cookie", "Set-Cookie", "X-Sentry-Auth" and the token
// headers of is_secret_header_name() are written as "********". The name is
// always written in full.
void write_headers_for_log(const header_list& list, string& output, string_const_ref separator = "\r\n");

// Whether a header of this name carries a secret that logs must not show
// (the rule of write_headers_for_log()).
[[nodiscard]] bool is_secret_header_name(string_const_ref name) noexcept;

// Whether `text` is a non-empty RFC 9110 section 5.6.2 token (the syntax of
// header names and methods), and whether one character is a tchar.
[[nodiscard]] bool is_token(string_const_ref text) noexcept;
[[nodiscard]] bool is_token_char(char c) noexcept;

}  // namespace orv::network::http
