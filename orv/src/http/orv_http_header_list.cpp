/*
 * Keeps HTTP headers as an ordered list of name and value pairs, looks them up by name ignoring
 * case, and writes them out as text. The wire and log writers share write_pair(), but the log
 * writer first asks is_secret_header_name() and masks the values of headers that carry
 * credentials. The token checks stand apart and tell whether a text may serve as an HTTP token.
 */
#include "orv_http_header_list.h"

#include <array>
#include <string_view>
#include <type_traits>

#include "orv_ascii.h"

namespace orv::network::http {
namespace {

// The mask has a fixed length, so a log does not show how long the hidden value was.
constexpr string_const_ref kMask = "********";

bool ends_with_nocase(string_const_ref text, string_const_ref tail) noexcept {
  // The length test comes first so that the start of the cut is never negative.
  return text.size() >= tail.size() && string::equals_nocase(text.sub(text.size() - tail.size()), tail);
}

string_const_ref trim_end(string_const_ref text) noexcept {
  i32 n = text.size();
  while (n > 0 && ascii::is_space(text[n - 1])) --n;
  return text.sub(0, n);
}

// Headers whose whole value is a secret: cookies, the error-report key,
// bearer-style tokens carried in headers of their own.
bool is_whole_value_secret(string_const_ref name) noexcept {
  static constexpr string_const_ref kNames[] = {"Cookie", "Set-Cookie", "Set-Cookie2", "X-Sentry-Auth",
                                                "X-Api-Key", "X-Auth-Token"};
  for (string_const_ref secret : kNames) {
    if (string::equals_nocase(name, secret)) return true;
  }
  // Catches names such as "X-Csrf-Token"; a bare "Token" lacks the hyphen and does not match.
  return ends_with_nocase(name, "-Token");
}

template <class Output>
void append_text(Output& out, string_const_ref text) {
  // The branch is chosen at compile time, because the byte array takes `u8` pointers where the
  // string takes the text itself.
  if constexpr (std::is_same_v<Output, string>) {
    out.append(text);
  } else {
    out.append(reinterpret_cast<const u8*>(text.data()), text.size());
  }
}

template <class Output>
void write_pair(const header& pair, Output& out, string_const_ref separator) {
  append_text(out, pair.name);
  append_text(out, ": ");
  append_text(out, pair.value);
  // The separator follows the last pair too, and an empty list writes nothing; the blank line that
  // ends a header block is left to the caller.
  append_text(out, separator);
}

template <class Output>
void write_list(const header_list& list, Output& out, string_const_ref separator) {
  for (const header& pair : list) write_pair(pair, out, separator);
}

}  // namespace

// Returns the list's size, not a negative index, when nothing matches. Repeated headers are walked
// by passing the last hit plus one: with matches at 1 and 3 in a list of 5, the starts 0, 2 and 4
// give 1, 3 and 5.
i32 find_header(const header_list& list, string_const_ref name, i32 start) noexcept {
  if (start < 0) start = 0;
  for (i32 i = start; i < list.size(); ++i) {
    if (string::equals_nocase(list[i].name, name)) return i;
  }
  return list.size();
}

// Keeps an existing header of the same name, as repeated fields like "Set-Cookie" need.
void add_header(header_list& list, const header& pair) { list.push_back(pair); }

void set_header(header_list& list, string_const_ref name, string_const_ref value) {
  const i32 found = find_header(list, name);
  if (found < list.size()) {
    // Only the first match changes, keeping its position and the spelling of its name; later
    // duplicates stay as they are.
    list[found].value = value;
  } else {
    list.push_back(header{string(name), string(value)});
  }
}

void merge_headers(header_list& destination, const header_list& source) {
  // A name that occurs twice in `source` ends up with its last value, since the second pass
  // overwrites the first.
  for (const header& pair : source) set_header(destination, pair.name, pair.value);
}

void write_headers(const header_list& list, array<u8>& output, string_const_ref separator) {
  write_list(list, output, separator);
}

void write_headers(const header_list& list, string& output, string_const_ref separator) {
  write_list(list, output, separator);
}

bool is_secret_header_name(string_const_ref name) noexcept {
  // Trailing blanks are cut so that "Authorization " is still recognised as secret.
  const string_const_ref trimmed = trim_end(name);
  return ends_with_nocase(trimmed, "Authorization") || is_whole_value_secret(trimmed);
}

void write_headers_for_log(const header_list& list, string& output, string_const_ref separator) {
  for (const header& pair : list) {
    const string_const_ref name = trim_end(pair.name);
    if (!is_secret_header_name(name)) {
      write_pair(pair, output, separator);
      continue;
    }
    output.append(pair.name).append(": ");
    if (ends_with_nocase(name, "Authorization")) {
      // Keep the scheme word ("Basic", "Digest", "Bearer"): it tells a
      // reader of the log which method ran without showing the secret.
      string_const_ref value = pair.value;
      i32 start = 0;
      while (start < value.size() && ascii::is_space(value[start])) ++start;
      i32 end = start;
      while (end < value.size() && !ascii::is_space(value[end])) ++end;
      // "Basic abc" is logged as "Basic ********"; an empty or blank value gives the mask alone.
      if (end > start) output.append(value.sub(start, end - start)).append(" ");
    }
    output.append(kMask).append(separator);
  }
}

bool is_token_char(char c) noexcept {
  // tchar: "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." /
  // "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA
  static constexpr auto kTable = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    // One pass fills both cases: for 'c', 99 - 97 + 65 is 67, the index of 'C'.
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  // `char` may be signed, so without the cast a byte from 0x80 up could index before the table.
  // Such bytes are not token characters.
  return kTable[static_cast<unsigned char>(c)];
}

bool is_token(string_const_ref text) noexcept {
  // A token needs at least one character, and the loop alone would accept an empty text.
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

}  // namespace orv::network::http
