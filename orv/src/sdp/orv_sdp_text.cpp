/*
 * Splits attribute values into words and appends model texts to written SDP, with writable_part()
 * as the single place that decides where a text is cut.
 */
#include "orv_sdp_text.h"

namespace orv::sdp::detail {

void split_words(array<string>& out, string_const_ref text) {
  split(out, text, " ", not_found, split_mode::trim_white_space);
}

void split_words(array<string_const_ref>& out, string_const_ref text) {
  split(out, text, " ", not_found, split_mode::trim_white_space);
}

string_const_ref writable_part(string_const_ref text) noexcept {
  // The result is a view into the same bytes: "a\r\nb" gives "a".
  const char* const data = text.data();
  const i32 size = text.size();
  for (i32 i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == '\r' || c == '\n' || c == '\0') return text.sub(0, i);
  }
  return text;
}

void append_field(string& out, string_const_ref text) {
  out.append(writable_part(text));
}

void append_fields(string& out, std::initializer_list<string_const_ref> fields) {
  bool first = true;
  for (const string_const_ref field : fields) {
    if (!first) out.append(" ");
    first = false;
    append_field(out, field);
  }
}

void append_fields(string& out, array_const_ref<string> fields) {
  // The separator is written even around an empty field, so positions survive: "IN", "" and "x"
  // become "IN", two spaces, "x", which split_words() reads as three words.
  for (i32 i = 0; i < fields.size(); ++i) {
    if (i > 0) out.append(" ");
    append_field(out, fields[i]);
  }
}

}  // namespace orv::sdp::detail
