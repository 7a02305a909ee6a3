// orv_uri.h: percent-encoding (RFC 3986 section 2.1), URI splitting,
// printing, masked printing for logs, relative resolution (RFC 3986 section
// 5.2.2, without removing dot segments).
// Splitting is purely lexical: nothing is decoded, validated or normalised,
// and it never fails.
// Masked printing is what logs get: a password prints as "********", and so
// do the values of query and fragment parameters whose names contain
// "password", "passwd", "paswd", "pswrd", "pword", "pwd" or "token" (any
// case); a query or fragment that cannot be split into named parameters
// prints nothing at all.
// Thread: pure functions.
// Errors: only output growth can throw ("Requested capacity too large").
#pragma once

#include "orv_array_ref.h"
#include "orv_small_string_map.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv {

class uri {
 public:
  // The eight parts; an empty string means the part is absent.
  string scheme;
  string user;
  string password;
  string host;
  string port;
  string path;
  string query;
  string fragment;

  // The same eight parts as views into a parsed text or a uri's strings.
  struct part_views {
    string_const_ref scheme;
    string_const_ref user;
    string_const_ref password;
    string_const_ref host;
    string_const_ref port;
    string_const_ref path;
    string_const_ref query;
    string_const_ref fragment;
  };

  // Which characters besides ASCII letters and digits stay unescaped, and
  // whether a space is written (and read) as "+".
  struct encode_options {
    string_const_ref allowed;
    bool space_as_plus = false;
  };
  // The allowed set "-_.!~*'():@" without "+" for spaces.
  static encode_options default_unreserved();

  // Appends the text with every other byte as "%" and two upper-case hex
  // digits (the bytes of multi-byte UTF-8 characters included).
  static string& encode_append(string& out, string_const_ref text, const encode_options& options);
  // Appends the decoded text; an escape that is not "%" and two hex digits is
  // kept as written.
  static string& decode_append(string& out, string_const_ref text, const encode_options& options);

  // Splits a URI text into its parts (views into `text`); always true.
  static bool parse_views(part_views& out, string_const_ref text);
  // The same, copying the parts.
  static bool parse(uri& out, string_const_ref text);
  // Views of a uri's strings.
  static part_views parts_view(const uri& value);

  static string& format_append(string& out, const part_views& parts);
  static string& format_masked_append(string& out, const part_views& parts);
  static string& append_masked_query(string& out, string_const_ref query);

  // Splits "a=1&b=2" into trimmed {name, value} pairs in text order ("&"
  // inside double quotes does not split). False, with `out` unchanged, when
  // a piece has an empty name.
  [[nodiscard]] static bool split_query(small_string_map& out, string_const_ref query);
  // Percent-decoded {name, value} pairs of "name=value;..." text.
  static small_string_map parse_parameters(string_const_ref text);

  // Turns a reference into an absolute URI against `base`.
  static void resolve(uri& reference, const uri& base);
  static bool resolve_text(string& reference, string_const_ref base);
};

}  // namespace orv
