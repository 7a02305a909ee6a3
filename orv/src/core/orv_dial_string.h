// orv_dial_string.h: what the user dials, classified.
// Whatever is dialled, pasted or clicked becomes either a phone number made
// only of dialling characters (digits, "*", "#", ",", "+" and ";"), or a URI
// exactly as typed (trimmed, with invalid UTF-8 and direction marks
// removed), or nothing. Anything not clearly a number is a URI, so unusual
// input is dialled as typed rather than rejected; letters are never mapped to
// keypad digits and non-ASCII digits are not folded.
// Thread: a value, thread-compatible.
// Errors: classification cannot fail; only output growth can throw.
#pragma once

#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv {

// A copy of the text keeping, in their order, only the dialling characters:
// the digits and "*", "#", ",", "+", ";" ("+1 (555) 010-99" gives
// "+155501099").
string filter_dial_characters(string_const_ref text);

class dial_string {
 public:
  enum kind_type : u32 { empty = 0, phone_number = 1, uri = 2 };

  dial_string() = default;
  // Classifies and normalises the text, which it takes over.
  explicit dial_string(string&& text);

  kind_type kind() const { return kind_; }
  string_const_ref text() const { return text_.ref(); }

  // Whether the text, as it stands, would be a phone number.
  static bool is_phone_number(string_const_ref text);
  // Keeps the dialling characters, in their order, of the string taken over.
  static string filter_dial_characters(string&& text);

  // For a URI, the scheme before ":" when it is made of scheme characters
  // (letters, digits, "+", "-", "."); otherwise empty.
  string_const_ref scheme() const;
  // For a URI, the text after its scheme and ":" up to the first "@"; for a
  // number, the whole text.
  string_const_ref user_part() const;
  // For a URI with "@", everything after the first "@"; otherwise empty.
  string_const_ref host_part() const;

  // Same kind and text; or, unless both are URIs with hosts, the same user
  // part. Schemes are never compared.
  bool operator==(const dial_string& other) const;

  // The URI to dial: the dial string's own scheme (or `default_scheme`), ":",
  // then the text after its scheme when it names a host, else the user part,
  // "@" and `domain`.
  string to_uri(string_const_ref default_scheme, string_const_ref domain) const;

 private:
  kind_type kind_ = empty;
  string text_;
};

}  // namespace orv
