/*
 * Splits URI text into views of its parts, prints parts back as text, resolves references against
 * a base, and percent-encodes or decodes single components. Splitting and printing leave escapes
 * as written; only encode_append, decode_append and parse_parameters translate them. An absent
 * part and an empty one look the same here, and both printing and resolution decide by emptiness.
 * Plain and masked printing share format_parts; the masked form passes the query and the fragment
 * through split_query to find the values to hide.
 */
#include "orv_uri.h"

#include "orv_ascii.h"

#include <utility>

namespace orv {
namespace {

i32 find_char(string_const_ref text, char c) {
  for (i32 i = 0; i < text.size(); ++i) {
    if (text[i] == c) return i;
  }
  return not_found;
}

i32 rfind_char(string_const_ref text, char c) {
  for (i32 i = text.size(); i-- > 0;) {
    if (text[i] == c) return i;
  }
  return not_found;
}

bool is_scheme_char(char c) {
  return ascii::is_alnum(c) || c == '+' || c == '-' || c == '.';
}

// Names whose values must not reach a log.
bool is_secret_name(string_const_ref name) {
  static constexpr const char* kSecrets[] = {"password", "passwd", "paswd", "pswrd", "pword", "pwd", "token"};
  for (const char* secret : kSecrets) {
    if (name.find_ignore_case(secret) != name.size()) return true;
  }
  return false;
}

// The mask has a fixed length, so the output does not tell how long the hidden value was.
constexpr char kMask[] = "********";

}  // namespace

// ---------------------------------------------------------------------------
// Percent-encoding

uri::encode_options uri::default_unreserved() {
  // Letters and digits need no entry here because encode_append passes them before it looks at
  // this list. "/" is not listed and becomes %2F; with the flag false a space becomes %20 and a
  // "+" is decoded as itself.
  return encode_options{"-_.!~*'():@", false};
}

string& uri::encode_append(string& out, string_const_ref text, const encode_options& options) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.reserve(out.size() + text.size());
  const char* data = text.data();
  const i32 size = text.size();
  // Start of the run that needs no change and is not yet written. Runs are appended in one piece
  // when an escape interrupts them: for "a b" the step at index 1 appends "a" and "%20" and sets
  // this to 2, and the final append adds "b".
  i32 copied = 0;
  for (i32 i = 0; i < size; ++i) {
    // Unsigned, so that bytes from 0x80 up give a digit index of 0-15 below: 0xE9 becomes %E9.
    const auto c = static_cast<unsigned char>(data[i]);
    if (ascii::is_alnum(c)) continue;
    if (c == ' ' && options.space_as_plus) {
      out.append(string_const_ref(data + copied, i - copied)).append('+', 1);
      copied = i + 1;
      continue;
    }
    bool allowed = false;
    for (const char a : options.allowed) allowed = allowed || static_cast<unsigned char>(a) == c;
    if (allowed) continue;
    const char escape[3] = {'%', kDigits[c >> 4], kDigits[c & 15]};
    out.append(string_const_ref(data + copied, i - copied)).append(string_const_ref(escape, 3));
    copied = i + 1;
  }
  return out.append(string_const_ref(data + copied, size - copied));
}

string& uri::decode_append(string& out, string_const_ref text, const encode_options& options) {
  // One reservation is enough: each output byte uses up one or three input bytes, so decoding
  // never lengthens the text.
  out.reserve(out.size() + text.size());
  const char* data = text.data();
  const i32 size = text.size();
  i32 i = 0;
  while (i < size) {
    const char c = data[i];
    if (c == '%') {
      // A digit beyond the end counts as -1, so a cut escape such as "%4" takes the malformed path
      // instead of reading past the view.
      const i32 high = i + 1 < size ? ascii::hex_value(data[i + 1]) : -1;
      const i32 low = i + 2 < size ? ascii::hex_value(data[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        // "%4A" gives 4 * 16 + 10 = 74, "J". The result is not scanned again, so "%2541" decodes
        // to "%41" and not to "A".
        out.append(static_cast<char>(high * 16 + low), 1);
        i += 3;
        continue;
      }
      // A malformed escape stays as written (dropping bytes would change
      // what the text says).
      out.append('%', 1);
      ++i;
      continue;
    }
    out.append(c == '+' && options.space_as_plus ? ' ' : c, 1);
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Splitting and printing

bool uri::parse_views(part_views& out, string_const_ref text) {
  part_views parts;
  string_const_ref rest = text;
  // The fragment is cut off first because any ":", "/" or "?" after the "#" belongs to it.
  if (const i32 hash = find_char(rest, '#'); hash != not_found) {
    parts.fragment = rest.sub(hash + 1);
    rest = rest.sub(0, hash);
  }
  // The text before the first colon is a scheme only if it is not empty and holds scheme
  // characters alone. "/a:b" therefore stays a path, while "localhost:80" reads as scheme
  // "localhost" with path "80".
  if (const i32 colon = find_char(rest, ':'); colon != not_found && colon >= 1) {
    bool valid = true;
    for (i32 i = 0; i < colon && valid; ++i) valid = is_scheme_char(rest[i]);
    if (valid) {
      parts.scheme = rest.sub(0, colon);
      rest = rest.sub(colon + 1);
    }
  }
  string_const_ref authority;
  bool has_authority = false;
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    i32 end = 2;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#') ++end;
    authority = rest.sub(2, end - 2);
    rest = rest.sub(end);
    has_authority = true;
  }
  // Searched only after the authority is removed; the first "?" divides, and later ones stay in
  // the query.
  if (const i32 question = find_char(rest, '?'); question != not_found) {
    parts.query = rest.sub(question + 1);
    rest = rest.sub(0, question);
  }
  parts.path = rest;
  if (has_authority) {
    string_const_ref host_port = authority;
    // The last "@" ends the user information and the first ":" inside it starts the password:
    // "a@b:c:d@h" gives user "a@b", password "c:d" and host "h".
    if (const i32 at = rfind_char(authority, '@'); at != not_found) {
      const string_const_ref user_info = authority.sub(0, at);
      host_port = authority.sub(at + 1);
      if (const i32 colon = find_char(user_info, ':'); colon != not_found) {
        parts.user = user_info.sub(0, colon);
        parts.password = user_info.sub(colon + 1);
      } else {
        parts.user = user_info;
      }
    }
    const i32 last_colon = rfind_char(host_port, ':');
    // A colon starts a port if it is the only one or directly follows the "]" of a bracketed host.
    // "[::1]:80" gives host "[::1]" and port "80"; "[::1]" and "::1" have several colons and stay
    // whole as the host. The brackets remain part of the host.
    const bool bracketed = last_colon != not_found && host_port.size() > 0 && host_port[0] == '[' && last_colon > 0 &&
                           host_port[last_colon - 1] == ']';
    if (last_colon != not_found && (bracketed || find_char(host_port, ':') == last_colon)) {
      parts.host = host_port.sub(0, last_colon);
      parts.port = host_port.sub(last_colon + 1);
    } else {
      parts.host = host_port;
    }
  }
  out = parts;
  return true;
}

// Overwrites all eight parts, so nothing of an earlier value survives in out. There is no failing
// input: parse_views accepts every text.
bool uri::parse(uri& out, string_const_ref text) {
  part_views parts;
  parse_views(parts, text);
  out.scheme = parts.scheme;
  out.user = parts.user;
  out.password = parts.password;
  out.host = parts.host;
  out.port = parts.port;
  out.path = parts.path;
  out.query = parts.query;
  out.fragment = parts.fragment;
  return true;
}

// The views refer to the strings of value, so they must not be used after it is changed or
// destroyed. The initializers are positional and must follow the member order of part_views.
uri::part_views uri::parts_view(const uri& value) {
  return part_views{value.scheme.ref(), value.user.ref(), value.password.ref(), value.host.ref(),
                    value.port.ref(),   value.path.ref(), value.query.ref(),    value.fragment.ref()};
}

namespace {

enum class printing { plain, masked };

// User, password and port appear only together with a host, and a password only after a user. The
// parts are written as they are, so any needed encoding must be done beforehand.
string& format_parts(string& out, const uri::part_views& parts, printing mode) {
  if (!parts.scheme.empty()) out.append(parts.scheme).append(":");
  if (!parts.host.empty()) {
    out.append("//");
    if (!parts.user.empty()) {
      out.append(parts.user);
      if (!parts.password.empty()) {
        out.append(":");
        out.append(mode == printing::masked ? string_const_ref(kMask) : parts.password);
      }
      out.append("@");
    }
    out.append(parts.host);
    if (!parts.port.empty()) out.append(":").append(parts.port);
  }
  out.append(parts.path);
  if (!parts.query.empty()) {
    out.append("?");
    if (mode == printing::masked) {
      uri::append_masked_query(out, parts.query);
    } else {
      out.append(parts.query);
    }
  }
  if (!parts.fragment.empty()) {
    out.append("#");
    // Fragments carry tokens too ("#access_token=..."): they are masked by
    // the query rule.
    if (mode == printing::masked) {
      uri::append_masked_query(out, parts.fragment);
    } else {
      out.append(parts.fragment);
    }
  }
  return out;
}

}  // namespace

string& uri::format_append(string& out, const part_views& parts) {
  return format_parts(out, parts, printing::plain);
}

string& uri::format_masked_append(string& out, const part_views& parts) {
  return format_parts(out, parts, printing::masked);
}

string& uri::append_masked_query(string& out, string_const_ref query) {
  small_string_map pairs;
  // A query that cannot be split is left out altogether, since its secret values could not be told
  // from the rest; the caller has already written the "?" or "#".
  if (!split_query(pairs, query)) return out;
  for (i32 i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.append("&");
    const small_string_map::entry& pair = pairs.pair(i);
    out.append(pair.key.ref());
    // "a" and "a=" both print as "a".
    if (!pair.value.empty()) {
      out.append("=");
      out.append(is_secret_name(pair.key.ref()) ? string_const_ref(kMask) : pair.value.ref());
    }
  }
  return out;
}

// Cuts at each "&" outside double quotes and trims names and values without decoding them; quotes
// stay in the value. So x="1&2"&y=3 gives two pairs. An empty query or an empty name, as in
// "a&&b", fails and leaves out unchanged, because the pairs are gathered in a local map first.
bool uri::split_query(small_string_map& out, string_const_ref query) {
  small_string_map pairs;
  i32 start = 0;
  bool quoted = false;
  const i32 size = query.size();
  // Runs one step past the end so that the last piece is closed without an "&"; an unclosed quote
  // makes the rest one piece.
  for (i32 i = 0; i <= size; ++i) {
    if (i < size) {
      const char c = query[i];
      // Inside quotes a quote after a backslash does not end the quoted stretch.
      if (c == '"' && !(quoted && i > 0 && query[i - 1] == '\\')) quoted = !quoted;
      if (c != '&' || quoted) continue;
    } else if (start == size && size > 0) {
      break;  // a final "&" makes no empty last piece
    }
    const string_const_ref piece = query.sub(start, i - start);
    start = i + 1;
    // Only the first "=" divides, so a value may contain more of them.
    const i32 equals = find_char(piece, '=');
    const string_const_ref name = trim(equals == not_found ? piece : piece.sub(0, equals));
    const string_const_ref value = equals == not_found ? string_const_ref() : trim(piece.sub(equals + 1));
    if (name.empty()) return false;
    auto_ptr<small_string_map::entry> entry(make_auto<small_string_map::entry>());
    entry->key = stable_string(name);
    entry->value = stable_string(value);
    pairs.insert(pairs.size(), std::move(entry));
  }
  out = std::move(pairs);
  return true;
}

// Reads "a=1; b=x%20y" as a = "1" and b = "x y". Splitting comes before decoding, so an escaped
// "%3B" or "%3D" ends up in the text and does not separate anything. Pieces without "=" are
// skipped, not reported.
small_string_map uri::parse_parameters(string_const_ref text) {
  small_string_map parameters;
  if (text.empty()) return parameters;
  array<string_const_ref> pieces;
  split(pieces, text, ";", 0x7fffffff, split_mode::trim_white_space);
  for (const string_const_ref& piece : pieces) {
    if (piece.empty()) continue;
    array<string_const_ref> halves;
    split(halves, piece, "=", 2, split_mode::trim_white_space);
    if (halves.size() != 2) continue;
    string name;
    string value;
    decode_append(name, halves[0], default_unreserved());
    decode_append(value, halves[1], default_unreserved());
    stable_string interned(std::move(value));
    parameters.set(name, interned);
  }
  return parameters;
}

// ---------------------------------------------------------------------------
// Resolution (RFC 3986 section 5.2.2, without removing dot segments)

void uri::resolve(uri& reference, const uri& base) {
  // A reference with its own scheme is already complete and takes nothing from the base.
  if (!reference.scheme.empty()) return;
  reference.scheme = base.scheme;
  // With its own host the reference borrows only the scheme; its path and query must not mix with
  // those of another host.
  if (!reference.host.empty()) return;
  reference.user = base.user;
  reference.password = base.password;
  reference.host = base.host;
  reference.port = base.port;
  if (reference.path.empty()) {
    reference.path = base.path;
    // The base query is inherited only together with the base path, and only when the reference
    // has none. The base fragment is never taken over.
    if (reference.query.empty()) reference.query = base.query;
  } else if (reference.path[0] != '/') {
    string merged;
    if (!base.host.empty() && base.path.empty()) {
      merged.append("/");
    } else {
      const i32 slash = base.path.rfind('/');
      // Keeps the base path through its last slash: "/a/b" with "c" gives "/a/c", and with "../c"
      // gives "/a/../c". With no slash in the base path the reference path stands alone.
      if (slash != not_found) merged.append(base.path.ref().sub(0, slash + 1));
    }
    merged.append(reference.path);
    reference.path = std::move(merged);
  }
}

bool uri::resolve_text(string& reference, string_const_ref base) {
  uri target;
  uri origin;
  parse(target, reference);
  parse(origin, base);
  resolve(target, origin);
  string printed;
  // Plain printing, so a password inherited from the base appears in the resulting text.
  format_append(printed, parts_view(target));
  reference = std::move(printed);
  return true;
}

}  // namespace orv
