// orv_sip_chars.h: the byte classes of the SIP grammars (orv_sip_grammar.txt)
// as one table of bit sets, for the hand-written scanners of the message
// reader, the URI and address fast paths and the printer. The classes are
// those the grammar file names; a test checks each against the grammar
// readers' own byte classes where they coincide.
// Thread: constant data.
#pragma once

#include "orv_types.h"

namespace orv::network::sip::chars {

enum : u16 {
  token = 1 << 0,      // TOKEN-CHAR: ALPHA DIGIT "!%'*+-._`~"
  wsp = 1 << 1,        // WSP: HTAB SP
  alpha = 1 << 2,      // ALPHA
  digit = 1 << 3,      // DIGIT
  hex = 1 << 4,        // HEXDIG
  scheme = 1 << 5,     // a URI scheme after its first letter: ALPHA DIGIT "+-."
  uri = 1 << 6,        // inside "<" ">": UNRESERVED and URI-PUNCT ("%" not included)
  plain_uri = 1 << 7,  // without brackets: the same less "," and ";"
  qdtext = 1 << 8,     // QDTEXT: HTAB SP "!" %x23-5B %x5D-7E %x80-FF
  user = 1 << 9,       // SIP URI user: ALPHA DIGIT "#$%&+,/;=?" and mark
  password = 1 << 10,  // SIP URI password: ALPHA DIGIT "$%&+,=" and mark
  param = 1 << 11,     // SIP URI parameter: ALPHA DIGIT "$%&+/:[]" and mark
  header = 1 << 12,    // SIP URI header: ALPHA DIGIT "$%+/:?[]" and mark
  space = 1 << 13,     // white space of trimming: SP HTAB LF VT FF CR
};

namespace detail {

struct table {
  u16 bits[256];
};

constexpr void add(table& t, const char* set, u16 bit) {
  for (; *set != 0; ++set) t.bits[static_cast<u8>(*set)] |= bit;
}

constexpr table make_table() {
  table t{};
  constexpr const char* mark = "!'()*-._~";
  for (int c = 0; c < 256; ++c) {
    const bool is_alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool is_digit = c >= '0' && c <= '9';
    u16 bits = 0;
    if (is_alpha) bits |= alpha | token | scheme | uri | plain_uri | user | password | param | header;
    if (is_digit) bits |= digit | hex | token | scheme | uri | plain_uri | user | password | param | header;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= hex;
    if (c == '\t' || c == ' ' || c == '!' || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E) || c >= 0x80) {
      bits |= qdtext;
    }
    t.bits[c] = bits;
  }
  add(t, "!%'*+-._`~", token);
  add(t, "\t ", wsp);
  add(t, " \t\n\v\f\r", space);
  add(t, "+-.", scheme);
  add(t, mark, uri | plain_uri | user | password | param | header);
  add(t, "#$&+,/:;=?@[]", uri);
  add(t, "#$&+/:=?@[]", plain_uri);
  add(t, "#$%&+,/;=?", user);
  add(t, "$%&+,=", password);
  add(t, "$%&+/:[]", param);
  add(t, "$%+/:?[]", header);
  return t;
}

inline constexpr table bytes = make_table();

}  // namespace detail

// True when byte `c` is in every class of `classes`.
inline constexpr bool is(char c, u16 classes) noexcept {
  return (detail::bytes.bits[static_cast<u8>(c)] & classes) == classes;
}
// True when byte `c` is in at least one class of `classes`.
inline constexpr bool is_any(char c, u16 classes) noexcept {
  return (detail::bytes.bits[static_cast<u8>(c)] & classes) != 0;
}

}  // namespace orv::network::sip::chars
