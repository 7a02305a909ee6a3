// orv_sdp_text.h: the small text rules every SDP module shares: prefixes,
// white space, the word split of attribute values, and the one way model
// texts enter written SDP.
// Thread: pure functions.
// Errors: only growth of the output can throw.
#pragma once

#include <initializer_list>

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_ascii.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::sdp::detail {

// The text begins with the prefix (exact bytes).
inline bool starts_with(string_const_ref text, string_const_ref prefix) noexcept {
  return text.size() >= prefix.size() && text.sub(0, prefix.size()) == prefix;
}

// The text without its leading white space (C isspace in the "C" locale:
// space, tab, LF, VT, FF, CR).
inline string_const_ref skip_space(string_const_ref text) noexcept {
  i32 at = 0;
  while (at < text.size() && ascii::is_space(text[at])) ++at;
  return text.sub(at);
}

// The value of an attribute line: what follows the name and its colon
// (`name_length` bytes), leading white space skipped.
inline string_const_ref value_after(string_const_ref line, i32 name_length) noexcept {
  return skip_space(line.sub(name_length));
}

// The index of the first occurrence of the byte, or not_found.
inline i32 find_byte(string_const_ref text, char c, i32 from = 0) noexcept {
  for (i32 i = from; i < text.size(); ++i) {
    if (text[i] == c) return i;
  }
  return not_found;
}

// Splits at every single space; each word is trimmed of white space at both
// ends; empty words are kept (two spaces in a row give one, an empty text
// gives one). Words are appended to `out`.
void split_words(array<string>& out, string_const_ref text);
void split_words(array<string_const_ref>& out, string_const_ref text);

// Reads the words of a text one at a time, with the split of split_words()
// and no allocation.
class word_reader {
 public:
  explicit word_reader(string_const_ref text) noexcept : rest_(text) {}

  // The next word; false once every word was read.
  bool next(string_const_ref& word) noexcept {
    if (done_) return false;
    const i32 space = find_byte(rest_, ' ');
    if (space == not_found) {
      word = trim(rest_);
      done_ = true;
    } else {
      word = trim(rest_.sub(0, space));
      rest_ = rest_.sub(space + 1);
    }
    return true;
  }

 private:
  string_const_ref rest_;
  bool done_ = false;
};

// Appends a model text to written SDP, cut at its first CR, LF or NUL: a
// text from a peer, a setting or a display name can never start a line of
// its own when the document is read again.
void append_field(string& out, string_const_ref text);
// The fields separated by single spaces, each cut as by append_field().
void append_fields(string& out, std::initializer_list<string_const_ref> fields);
void append_fields(string& out, array_const_ref<string> fields);
// The part of the text that append_field() writes.
string_const_ref writable_part(string_const_ref text) noexcept;
// Whether append_field() writes anything of the text: every "when not
// empty" rule of the writers asks this, so a field that is cut to nothing
// is left out like an empty one.
inline bool has_text(string_const_ref text) noexcept {
  return !writable_part(text).empty();
}

}  // namespace orv::sdp::detail
