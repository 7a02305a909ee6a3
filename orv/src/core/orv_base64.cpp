/*
 * Converts bytes to base64 and hexadecimal text and back, appending to buffers the caller owns.
 * The encoders first grow the output to its final length and then write straight into it; the
 * wrapped forms encode into a temporary string and copy that out line by line. The decoders skip
 * white space, stop at the first group they cannot read and return how many characters they used,
 * so a result shorter than the text means that part of it was left. Bytes decoded before the stop
 * stay in the output.
 */
#include "orv_base64.h"

#include <utility>

#include "orv_ascii.h"
#include "orv_check.h"
#include "orv_word_access.h"

namespace orv {
namespace {

constexpr char kAlphabets[2][65] = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
};

// The inverse of each alphabet: 0xFF for characters outside it.
struct decoding_tables {
  u8 values[2][128];
  constexpr decoding_tables() : values() {
    for (int v = 0; v < 2; ++v) {
      // The fill comes first because 0 is a real value (that of 'A') and cannot mark a missing
      // character. '=' also stays 0xFF, so the decoder has to test for padding before it looks a
      // character up.
      for (int c = 0; c < 128; ++c) values[v][c] = 0xFF;
      for (int i = 0; i < 64; ++i) values[v][static_cast<unsigned char>(kAlphabets[v][i])] = static_cast<u8>(i);
    }
  }
};
constexpr decoding_tables kDecoding;

constexpr char kHexDigits[2][17] = {"0123456789ABCDEF", "0123456789abcdef"};

i32 encoded_length(i32 bytes) {
  // Rounds up to whole groups of four characters: 3 bytes give 4, 4 bytes give 8.
  return static_cast<i32>(4 * ((static_cast<i64>(bytes) + 2) / 3));
}

// Writes the base64 text of `bytes` to `out` (exactly encoded_length chars).
template <class C>
void encode_into(C* out, array_const_ref<u8> bytes, base64::variant alphabet) {
  // The mask keeps the row index at 0 or 1 whatever value the enum carries.
  const char* table = kAlphabets[alphabet & 1];
  const u8* in = bytes.data();
  i32 left = bytes.size();
  while (left >= 3) {
    const u32 group = static_cast<u32>(orv::hidden::load_be(in, 3));
    out[0] = static_cast<C>(table[group >> 18]);
    out[1] = static_cast<C>(table[(group >> 12) & 63]);
    out[2] = static_cast<C>(table[(group >> 6) & 63]);
    out[3] = static_cast<C>(table[group & 63]);
    in += 3;
    out += 4;
    left -= 3;
  }
  if (left > 0) {
    // The shift moves the 1 or 2 leftover bytes to the top of the 24-bit group, with zeros below.
    // The single byte 0x4D becomes 0x4D0000, whose first two sextets are 19 and 16, giving "TQ==".
    const u32 group = static_cast<u32>(orv::hidden::load_be(in, left)) << (8 * (3 - left));
    out[0] = static_cast<C>(table[group >> 18]);
    out[1] = static_cast<C>(table[(group >> 12) & 63]);
    out[2] = static_cast<C>(left == 2 ? table[(group >> 6) & 63] : '=');
    out[3] = static_cast<C>('=');
  }
}

template <class C>
void hex_into(C* out, array_const_ref<u8> bytes, hex::letter_case digits) {
  const char* table = kHexDigits[digits & 1];
  for (const u8 b : bytes) {
    *out++ = static_cast<C>(table[b >> 4]);
    *out++ = static_cast<C>(table[b & 15]);
  }
}

// Grows a string by n zero characters and returns where they start.
template <class Text>
typename Text::value_type* grow_by(Text& out, i32 n) {
  const i32 start = out.size();
  // Compares by subtraction, since start + n could overflow before it was checked.
  if (n > Text::max_capacity - start) hidden::throw_capacity_too_large(ORV_HERE);
  out.resize(start + n);
  return out.data() + start;
}

// Writes `text` (E characters) into `out` broken into lines of L characters.
void wrap_into(char* out, string_const_ref text, i32 line_length, string_const_ref separator) {
  i32 countdown = line_length;
  for (const char c : text) {
    // The separator is written only when another character follows a full line, so the text never
    // ends with one.
    if (countdown == 0) {
      for (const char s : separator) *out++ = s;
      countdown = line_length;
    }
    *out++ = c;
    --countdown;
  }
}

template <class Encode>
string& append_wrapped(string& out, i32 length, i32 line_length, string_const_ref separator, Encode encode) {
  throw_if(line_length <= 0, "line_length <= 0", ORV_HERE);
  // Returning here also keeps the count below right: with length 0 and line length 1 it would come
  // out as -1.
  if (length == 0) return out;
  string plain;
  plain.resize(length);
  encode(plain.data());
  // 10 characters in lines of 4 need 9 / 4 = 2 separators, while 8 characters need 7 / 4 = 1. This
  // must match what wrap_into writes, as the output is grown by exactly this total.
  const i64 separators = (static_cast<i64>(length) - 1) / line_length;
  const i64 total = length + separators * separator.size();
  if (total > string::max_capacity) hidden::throw_capacity_too_large(ORV_HERE);
  wrap_into(grow_by(out, static_cast<i32>(total)), plain.ref(), line_length, separator);
  return out;
}

i32 skip_space(string_const_ref text, i32 at) {
  while (at < text.size() && ascii::is_space(text[at])) ++at;
  return at;
}

// The value of a base64 character, or 0xFF.
u8 value_of(char c, base64::variant alphabet) {
  // Plain char may be signed, so the cast keeps characters above 127 from becoming negative
  // indexes.
  const auto u = static_cast<unsigned char>(c);
  return u < 128 ? kDecoding.values[alphabet & 1][u] : 0xFF;
}

// Reads one group of up to four characters per round and hands its bytes to `put` only once the
// group is known to be good. `consumed` moves past a full group and the space after it, so "TWFuT"
// yields three bytes and returns 4. Padding may be missing: "TQ" gives 0x4D and returns 2.
template <class Sink>
i32 decode_base64(string_const_ref text, base64::variant alphabet, Sink put) {
  const i32 n = text.size();
  i32 at = skip_space(text, 0);
  i32 consumed = 0;
  while (at < n) {
    // First character: a final lone character is never consumed.
    if (at == n - 1) return consumed;
    const u8 a = value_of(text[at], alphabet);
    if (a == 0xFF) return consumed;
    at = skip_space(text, at + 1);
    if (at >= n) return consumed;
    const u8 b = value_of(text[at], alphabet);
    if (b == 0xFF) return consumed;
    at = skip_space(text, at + 1);
    if (at >= n) {
      put(static_cast<u8>((a << 2) | (b >> 4)));
      return n;
    }
    if (text[at] == '=') {
      put(static_cast<u8>((a << 2) | (b >> 4)));
      at = skip_space(text, at + 1);
      // The second '=' is optional. Padding ends the decoding, so the result is below n when more
      // text follows.
      if (at < n && text[at] == '=') at = skip_space(text, at + 1);
      return at;
    }
    const u8 c = value_of(text[at], alphabet);
    if (c == 0xFF) return consumed;
    at = skip_space(text, at + 1);
    if (at >= n) {
      put(static_cast<u8>((a << 2) | (b >> 4)));
      put(static_cast<u8>((b << 4) | (c >> 2)));
      return n;
    }
    if (text[at] == '=') {
      put(static_cast<u8>((a << 2) | (b >> 4)));
      put(static_cast<u8>((b << 4) | (c >> 2)));
      return skip_space(text, at + 1);
    }
    const u8 d = value_of(text[at], alphabet);
    if (d == 0xFF) return consumed;
    put(static_cast<u8>((a << 2) | (b >> 4)));
    put(static_cast<u8>((b << 4) | (c >> 2)));
    // The cast drops the bits of c that already went into the previous byte.
    put(static_cast<u8>((c << 6) | d));
    at = skip_space(text, at + 1);
    consumed = at;
  }
  return n;
}

}  // namespace

namespace base64 {

string& encode_append(string& out, array_const_ref<u8> bytes, variant alphabet) {
  if (!bytes.empty()) encode_into(grow_by(out, encoded_length(bytes.size())), bytes, alphabet);
  return out;
}

wstring& encode_append(wstring& out, array_const_ref<u8> bytes, variant alphabet) {
  if (!bytes.empty()) encode_into(grow_by(out, encoded_length(bytes.size())), bytes, alphabet);
  return out;
}

array<u8>& encode_append(array<u8>& out, array_const_ref<u8> bytes, variant alphabet) {
  if (bytes.empty()) return out;
  const i32 start = out.size();
  out.resize(start + encoded_length(bytes.size()));
  encode_into(out.data() + start, bytes, alphabet);
  return out;
}

string& encode_append_wrapped(string& out, array_const_ref<u8> bytes, i32 line_length, string_const_ref separator,
                              variant alphabet) {
  return append_wrapped(out, bytes.empty() ? 0 : encoded_length(bytes.size()), line_length, separator,
                        [&](char* into) { encode_into(into, bytes, alphabet); });
}

stable_string encode_to_stable_string(array_const_ref<u8> bytes, variant alphabet) {
  string text;
  encode_append(text, bytes, alphabet);
  return stable_string(std::move(text));
}

i32 decode_append(array<u8>& out, string_const_ref text, variant alphabet) {
  // An upper bound, as white space and padding yield no bytes; the product is taken in 64 bits
  // because size * 3 can exceed an i32.
  out.reserve_more(static_cast<i32>(static_cast<i64>(text.size()) * 3 / 4));
  return decode_base64(text, alphabet, [&out](u8 b) { out.push_back(b); });
}

i32 decode_append(string& out, string_const_ref text, variant alphabet) {
  out.reserve(out.size() + static_cast<i32>(static_cast<i64>(text.size()) * 3 / 4));
  return decode_base64(text, alphabet, [&out](u8 b) { out.append(static_cast<char>(b), 1); });
}

}  // namespace base64

namespace hex {

string& encode_append(string& out, array_const_ref<u8> bytes, letter_case digits) {
  if (!bytes.empty()) hex_into(grow_by(out, 2 * bytes.size()), bytes, digits);
  return out;
}

wstring& encode_append(wstring& out, array_const_ref<u8> bytes, letter_case digits) {
  if (!bytes.empty()) hex_into(grow_by(out, 2 * bytes.size()), bytes, digits);
  return out;
}

string& encode_append_wrapped(string& out, array_const_ref<u8> bytes, i32 line_length, string_const_ref separator,
                              letter_case digits) {
  return append_wrapped(out, 2 * bytes.size(), line_length, separator,
                        [&](char* into) { hex_into(into, bytes, digits); });
}

stable_string encode_to_stable_string(array_const_ref<u8> bytes, letter_case digits) {
  string text;
  encode_append(text, bytes, digits);
  return stable_string(std::move(text));
}

i32 decode_append(array<u8>& out, string_const_ref text) {
  const i32 n = text.size();
  out.reserve_more(n / 2);
  i32 at = skip_space(text, 0);
  // Empty or all-space text counts as fully used; otherwise nothing is used until a pair has been
  // decoded.
  i32 consumed = at == n ? n : 0;
  while (at < n) {
    if (at == n - 1) break;  // a lone last digit
    const i32 high = ascii::hex_value(text[at]);
    at = skip_space(text, at + 1);
    if (at >= n) break;
    const i32 low = ascii::hex_value(text[at]);
    // Both digits are checked before the push, so a bad pair adds no byte. For "4D 6" the result
    // is one byte and 3, the position of the lone digit.
    if (high < 0 || low < 0) break;
    out.push_back(static_cast<u8>(high * 16 + low));
    at = skip_space(text, at + 1);
    consumed = at;
  }
  return consumed;
}

}  // namespace hex
}  // namespace orv
