/*
 * Writes and reads ASN.1 elements as tag, length and contents. A writer emits the tag, reserves
 * room for the length, appends the contents and then patches the length in; elements can nest
 * because an inner one moves nothing before its own start. The readers stack up on views:
 * read_element() joins read_tag() and read_length(), read_contents() checks the tag, and the typed
 * readers build on that. They set their outputs and the rest after the checks have passed, so a
 * failed read leaves both as they were. The decode functions take bare contents and produce
 * integers, bit strings, arcs or UTF-8 text.
 */
#include "orv_asn1.h"

#include <utility>

#include "orv_bytes.h"
#include "orv_secret_bytes.h"
#include "orv_unicode.h"
#include "orv_utf.h"

namespace orv::asn1 {

namespace {

// Lets a caller that has no use for the remainder pass null.
void set_rest(input* rest, input value) {
  if (rest != nullptr) *rest = value;
}

void append_code_point(string& out, u32 code_point) {
  utf8::encoded e = utf8::encode(code_point);
  // A count of zero means there is no UTF-8 form for the value, so U+FFFD stands in, even when the
  // value was itself a replacement.
  if (e.count == 0) e = utf8::encode(0xFFFD);
  out.append(string_const_ref(reinterpret_cast<const char*>(e.bytes), e.count));
}

// The PrintableString set. Characters such as '@', '*' and '&' are outside it, so
// decode_printable_string() replaces them.
bool is_printable(u8 c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ' ':
    case '\'':
    case '(':
    case ')':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '?':
      return true;
    default:
      return false;
  }
}

string_const_ref text_of(input bytes) {
  return string_const_ref(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

void write_tag(tag t, array<u8>& out) {
  // The top three bits of the tag are the class and constructed bits, already in the place they
  // have in the identifier octet. With 0x80 as leading bits, number 3 gives 83 and number 31 gives
  // 9F 1F.
  const u8 leading = static_cast<u8>(t >> 24 & 0xE0);
  const u32 number = t & max_tag_number;
  if (number < 31) {
    out.push_back(static_cast<u8>(leading | number));
    return;
  }
  out.push_back(static_cast<u8>(leading | 0x1F));
  bytes::append_base128(out, number);
}

// Reserves two octets, one for the short form or the 0x8k marker and one for a first length octet.
// The result is an offset, not a pointer, because later appends may move the storage.
i32 begin_contents(array<u8>& out) {
  out.append_uint16_be(0);
  return out.size();
}

void finish_length(array<u8>& out, i32 contents_start) {
  const i32 length = out.size() - contents_start;
  u8* const placeholder = out.data() + contents_start - 2;
  // The short form needs one octet, so the contents slide back over the spare one: 00 00 followed
  // by five octets becomes 05 and the same five.
  if (length < 128) {
    placeholder[0] = static_cast<u8>(length);
    __builtin_memmove(placeholder + 1, placeholder + 2, static_cast<std::size_t>(length));
    out.resize(out.size() - 1);
    return;
  }
  // Finds the fewest octets that hold the length. For 300, which is 0x012C, that is two, so the
  // contents move up by one and the header reads 82 01 2C.
  i32 octets = 1;
  while (octets < 4 && (static_cast<u32>(length) >> (8 * octets)) != 0) ++octets;
  const i32 extra = octets - 1;  // the placeholder holds 0x8k and one octet
  if (extra > 0) {
    out.resize(out.size() + extra);
    // The address is taken again because resize() may have moved the storage. The ranges overlap,
    // hence memmove.
    u8* const at = out.data() + contents_start - 2;
    __builtin_memmove(at + 2 + extra, at + 2, static_cast<std::size_t>(length));
  }
  u8* const at = out.data() + contents_start - 2;
  at[0] = static_cast<u8>(0x80 | octets);
  for (i32 i = 0; i < octets; ++i) at[1 + i] = static_cast<u8>(static_cast<u32>(length) >> (8 * (octets - 1 - i)));
}

void write_boolean(array<u8>& out, tag t, bool value) {
  write_tag(t, out);
  const i32 start = begin_contents(out);
  // DER requires FF for true, while read_optional_boolean() takes a nonzero octet as true.
  out.push_back(value ? 0xFF : 0x00);
  finish_length(out, start);
}

void write_integer_contents(array<u8>& out, u32 value) {
  // ASN.1 integers are signed, so the extra zero in front is there for values whose top bit is
  // set. The loop drops a zero only while the next octet would not then read as negative: 127
  // gives 7F, 128 gives 00 80, and 0 keeps a single 00.
  const u8 octets[5] = {0, static_cast<u8>(value >> 24), static_cast<u8>(value >> 16), static_cast<u8>(value >> 8),
                        static_cast<u8>(value)};
  i32 first = 0;
  while (first < 4 && octets[first] == 0 && (octets[first + 1] & 0x80) == 0) ++first;
  out.append(octets + first, 5 - first);
}

void write_integer_contents(array<u8>& out, array_const_ref<u8> unsigned_big_endian) {
  // Leading zeros are dropped because the encoding must be minimal. Empty or all-zero input still
  // needs one contents octet, a single 00.
  i32 first = 0;
  while (first < unsigned_big_endian.size() && unsigned_big_endian[first] == 0) ++first;
  if (first == unsigned_big_endian.size()) {
    out.push_back(0);
    return;
  }
  // Without this zero octet a magnitude such as 80 would read as a negative number.
  if ((unsigned_big_endian[first] & 0x80) != 0) out.push_back(0);
  out.append(unsigned_big_endian.sub(first));
}

void write_oid_contents(array_const_ref<u32> arcs, array<u8>& out) {
  // The first two arcs share one subidentifier, so a shorter list has no encoding and nothing is
  // written. For 1.2.840 the values are 42 and 840, giving 2A 86 48.
  if (arcs.size() < 2) return;
  bytes::append_base128(out, 40 * arcs[0] + arcs[1]);
  for (i32 i = 2; i < arcs.size(); ++i) bytes::append_base128(out, arcs[i]);
}

void write_bit_string_contents(const bit_string& value, array<u8>& out) {
  // A last octet has at most seven unused bits; with a larger count nothing is appended.
  if (value.unused_bits > 7) return;
  out.push_back(static_cast<u8>(value.unused_bits));
  out.append(value.bytes.ref());
}

void write_element(array<u8>& out, tag t, array_const_ref<u8> contents) {
  write_tag(t, out);
  const i32 start = begin_contents(out);
  out.append(contents);
  finish_length(out, start);
}

bool read_tag(tag& out, input in, input* rest) {
  if (in.empty()) return false;
  const u8 first = in[0];
  const tag leading = static_cast<tag>(first & 0xE0) << 24;
  u32 number = first & 0x1F;
  i32 position = 1;
  if (number == 31) {
    // High tag number: base-128 groups; the value must stay within 29 bits.
    number = 0;
    for (;;) {
      if (position >= in.size()) return false;
      // Checked before the shift: a number of at most 22 bits grows to at most 29, so it cannot
      // run into the class and constructed bits above it.
      if (number > 0x3FFFFF) return false;
      const u8 group = in[position++];
      number = number << 7 | (group & 0x7F);
      if ((group & 0x80) == 0) break;
    }
  }
  out = leading | number;
  set_rest(rest, in.sub(position));
  return true;
}

// The view is passed by value and also as the rest, so it advances past the tag on success and
// stays put on failure.
bool read_tag(tag& out, input& in) {
  return read_tag(out, in, &in);
}

bool read_length(i32& out, input in, input* rest) {
  if (in.empty()) return false;
  const u8 first = in[0];
  u32 length = first;
  i32 position = 1;
  // From 0x80 on, the low seven bits count the length octets that follow, so 82 01 2C reads as
  // 300.
  if (first >= 0x80) {
    const i32 octets = first & 0x7F;
    if (octets == 0 || octets > 4 || octets > in.size() - 1) return false;  // indefinite, too long, truncated
    length = 0;
    for (i32 i = 0; i < octets; ++i) length = length << 8 | in[position++];
  }
  // Compared unsigned, so a four-octet length with its top bit set is refused instead of turning
  // negative. After this check the contents lie wholly inside the input, which read_element()
  // relies on when it cuts the view.
  if (length > static_cast<u32>(in.size() - position)) return false;
  out = static_cast<i32>(length);
  set_rest(rest, in.sub(position));
  return true;
}

bool read_length(i32& out, input& in) {
  return read_length(out, in, &in);
}

bool read_element(tag& found, input in, input& contents, input* rest) {
  tag t;
  input after_tag;
  if (!read_tag(t, in, &after_tag)) return false;
  i32 length;
  input after_length;
  if (!read_length(length, after_tag, &after_length)) return false;
  found = t;
  contents = after_length.sub(0, length);
  set_rest(rest, after_length.sub(length));
  return true;
}

bool read_contents(tag expected, input in, input& contents, input* rest) {
  tag t;
  input body;
  input after;
  // Results go to locals first, so an element with another tag leaves the caller's contents and
  // rest untouched.
  if (!read_element(t, in, body, &after) || t != expected) return false;
  contents = body;
  set_rest(rest, after);
  return true;
}

bool read_integer(u32& out, tag expected, input in, input* rest) {
  input contents;
  input after;
  u32 value;
  if (!read_contents(expected, in, contents, &after) || !decode_integer(value, contents)) return false;
  out = value;
  set_rest(rest, after);
  return true;
}

bool read_bytes(buffer<u8>& out, tag expected, input in, input* rest) {
  input contents;
  input after;
  if (!read_contents(expected, in, contents, &after)) return false;
  out.assign(contents);
  set_rest(rest, after);
  return true;
}

bool read_secret_bytes(hidden::secret_bytes& out, tag expected, input in, input* rest) {
  input contents;
  input after;
  if (!read_contents(expected, in, contents, &after)) return false;
  out.assign(contents);
  set_rest(rest, after);
  return true;
}

namespace {

// Absent: the input is empty or the next element carries another tag. A
// malformed identifier is neither present nor absent: the caller fails.
enum class presence { absent, present, malformed };

// Looks at the tag without consuming it. A bad length is not noticed here but by the reader that
// runs next.
presence find(tag expected, input in) {
  if (in.empty()) return presence::absent;
  tag t;
  if (!read_tag(t, in, nullptr)) return presence::malformed;
  return t == expected ? presence::present : presence::absent;
}

// The optional form of a reader: absent leaves everything but `rest` alone.
template <class Reader>
bool read_optional(tag expected, input in, input* rest, Reader read) {
  switch (find(expected, in)) {
    case presence::absent:
      set_rest(rest, in);
      return true;
    case presence::present:
      // Once the tag matches, the element has to parse; a broken one fails and is not taken for
      // absent.
      return read();
    case presence::malformed:
      break;
  }
  return false;
}

}  // namespace

// When the element is absent, out keeps its value, so a caller can store the default there
// beforehand.
bool read_optional_integer(u32& out, tag expected, input in, input* rest) {
  return read_optional(expected, in, rest, [&] { return read_integer(out, expected, in, rest); });
}

bool read_optional_bytes(buffer<u8>& out, tag expected, input in, input* rest) {
  return read_optional(expected, in, rest, [&] { return read_bytes(out, expected, in, rest); });
}

bool read_optional_boolean(bool& out, tag expected, input in, input* rest) {
  return read_optional(expected, in, rest, [&] {
    input contents;
    input after;
    if (!read_contents(expected, in, contents, &after) || contents.size() != 1) return false;
    out = contents[0] != 0;
    set_rest(rest, after);
    return true;
  });
}

// The contents are dropped, but the length is still checked, so a truncated element fails.
bool skip_optional(tag expected, input in, input* rest) {
  return read_optional(expected, in, rest, [&] {
    input contents;
    return read_contents(expected, in, contents, rest);
  });
}

bool decode_integer(u32& out, input contents) {
  // Four octets fill a u32, so a fifth would push bits out. As an example, 01 00 gives 256.
  if (contents.empty() || contents.size() > 4) return false;
  u32 value = 0;
  for (const u8 octet : contents) value = value << 8 | octet;
  out = value;
  return true;
}

bool decode_bit_string(bit_string& out, input contents) {
  // The first octet counts the unused bits and at least one octet of bits must follow it.
  if (contents.size() < 2 || contents[0] >= 8) return false;
  out.unused_bits = contents[0];
  out.bytes.assign(contents.sub(1));
  return true;
}

bool decode_oid(array<u32>& arcs, input contents) {
  // A set top bit announces a further group, so the last octet must have it clear. This way the
  // loop cannot end in the middle of an arc.
  if (contents.empty() || (contents[contents.size() - 1] & 0x80) != 0) return false;
  // Collected aside so that a failure halfway leaves arcs unchanged.
  array<u32> decoded;
  u32 value = 0;
  for (const u8 octet : contents) {
    if (value >= (1u << 25)) return false;  // a further group would pass 32 bits
    value = value << 7 | (octet & 0x7F);
    if ((octet & 0x80) != 0) continue;
    if (decoded.empty()) {
      // X.690 8.19.4: the first subidentifier is 40 * arc0 + arc1.
      const u32 first = value < 40 ? 0 : (value < 80 ? 1 : 2);
      decoded.push_back(first);
      // Under first arcs 0 and 1 the second arc stays below 40, so everything from 80 up belongs
      // to 2. The value 42 gives 1.2, and 1079 gives 2.999.
      decoded.push_back(value - 40 * first);
    } else {
      decoded.push_back(value);
    }
    value = 0;
  }
  arcs = std::move(decoded);
  return true;
}

u32 decode_printable_string(string& out, input contents, u32 replacement) {
  u32 replaced = 0;
  for (const u8 c : contents) {
    if (is_printable(c)) {
      // These characters are ASCII, so the octet is already its own UTF-8 form.
      out.append(static_cast<char>(c), 1);
    } else {
      append_code_point(out, replacement);
      ++replaced;
    }
  }
  return replaced;
}

u32 decode_bmp_string(string& out, input contents, u32 replacement) {
  if (contents.empty()) return 0;
  // Too short for a single code unit: the result is malformed instead of a count, and nothing is
  // appended.
  if (contents.size() < 2) return malformed;
  bool little_endian = false;
  // A byte order mark picks the order and is left out of the text. Without one the contents are
  // read as big-endian, the order ASN.1 gives BMPString.
  if (contents[0] == 0xFF && contents[1] == 0xFE) {
    little_endian = true;
    contents = contents.sub(2);
  } else if (contents[0] == 0xFE && contents[1] == 0xFF) {
    contents = contents.sub(2);
  }
  u32 replaced = 0;
  while (!contents.empty()) {
    u32 code_point = 0;
    const i32 used = little_endian ? utf16::decode_le(code_point, text_of(contents))
                                   : utf16::decode_be(code_point, text_of(contents));
    if (used == 0) {
      append_code_point(out, replacement);
      ++replaced;
      contents = contents.sub(2);  // an unpaired surrogate or a final odd octet
      continue;
    }
    append_code_point(out, code_point);
    contents = contents.sub(used);
  }
  return replaced;
}

u32 decode_universal_string(string& out, input contents, u32 replacement) {
  if (contents.empty()) return 0;
  if (contents.size() < 4) return malformed;
  bool little_endian = false;
  // The same choice as in decode_bmp_string(), with the four-octet form of the mark.
  if (contents[0] == 0xFF && contents[1] == 0xFE && contents[2] == 0 && contents[3] == 0) {
    little_endian = true;
    contents = contents.sub(4);
  } else if (contents[0] == 0 && contents[1] == 0 && contents[2] == 0xFE && contents[3] == 0xFF) {
    contents = contents.sub(4);
  }
  u32 replaced = 0;
  while (!contents.empty()) {
    u32 code_point = 0;
    const i32 used = little_endian ? utf32::decode_le(code_point, text_of(contents))
                                   : utf32::decode_be(code_point, text_of(contents));
    // Values above 21 bits, the most that four UTF-8 octets can carry, are replaced and counted
    // like undecodable ones.
    if (used == 0 || code_point >= 0x200000) {
      append_code_point(out, replacement);
      ++replaced;
      contents = contents.sub(4);
      continue;
    }
    append_code_point(out, code_point);
    contents = contents.sub(used);
  }
  return replaced;
}

u32 decode_7bit_string(string& out, input contents, u32 replacement) {
  return utf::append_utf8_from_restricted_7bit(out, text_of(contents), replacement);
}

void oid_to_text(array_const_ref<u32> arcs, string& out) {
  for (i32 i = 0; i < arcs.size(); ++i) {
    if (i > 0) out.append(".");
    // Ten digits are enough for the largest u32, 4294967295. They are produced lowest first, so
    // 840 is stored as 0, 4, 8 and then appended backwards. The do loop runs at least once, which
    // gives a zero arc its digit.
    char digits[10];
    i32 count = 0;
    u32 value = arcs[i];
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) out.append(digits[--count], 1);
  }
}

}  // namespace orv::asn1
