/*
 * Fills the placeholders of a format text with rendered arguments and appends the result to a
 * string of 8-bit or 16-bit characters. The engine splits the text into literal, option and rest,
 * unescapes the literal, and lets a function pointer in the argument render the value, then goes
 * on with the rest. The renderers for integers, texts, bytes and floating-point numbers stand
 * further down and read the option themselves, as a printf-like specification or as the name of an
 * encoding. Floating-point digits come from a fast path or an exact generator and are collected in
 * a buffer first, because the padding depends on their length. State is kept in parameters and
 * locals; what calls share is constant tables.
 */
#include "orv_format.h"

#include <cstring>

#include "orv_ascii.h"
#include "orv_base64.h"
#include "orv_float_digits.h"
#include "orv_uri.h"
#include "orv_word_access.h"

namespace orv {
namespace hidden {

// Writes all sixteen digits, leading zeros included, so the text has the same 19 characters for
// every address and null gives sixteen zeros. The shift runs from 60 down to 0, highest digit
// first.
void append_address(basic_string<char>& out, const void* address) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Three prefix characters and sixteen digits fill the array exactly. There is no terminator, so
  // the length must be passed along.
  char text[19] = {'@', '0', 'x'};
  const auto value = reinterpret_cast<std::uintptr_t>(address);
  for (int i = 0; i < 16; ++i) text[3 + i] = kDigits[(static_cast<u64>(value) >> (60 - 4 * i)) & 0xf];
  out.append(string_const_ref(text, 19));
}

}  // namespace hidden

namespace hidden::format {
namespace {

// ---------------------------------------------------------------------------
// Scanning the format text

// Finds the first complete placeholder: the literal text before it, its
// option and the rest after its closing brace. Without one, the whole text is
// literal.
template <class C>
bool find_placeholder(array_const_ref<C> text, array_const_ref<C>& literal, array_const_ref<C>& option,
                      array_const_ref<C>& rest) {
  const C* const data = text.data();
  const i32 size = text.size();
  i32 i = 0;
  while (i < size) {
    // Text state: skip to the next percent sign.
    if constexpr (sizeof(C) == 1) {
      const void* hit = std::memchr(data + i, '%', static_cast<std::size_t>(size - i));
      if (hit == nullptr) break;
      i = static_cast<i32>(static_cast<const C*>(hit) - data);
    } else {
      while (i < size && data[i] != u'%') ++i;
      if (i == size) break;
    }
    const i32 percent = i++;
    // After a percent sign only "{" opens a placeholder; anything else (a
    // second "%" too) returns to the text state, so "%%{" never opens one.
    if (i >= size) break;
    // Skipping the character after the percent sign is what makes the escape work: in "%%{" the
    // second percent sign is consumed here, so the brace is met in the text state. In "%%%{}" the
    // third percent sign is found afresh and does open a placeholder.
    if (data[i] != '{') {
      ++i;
      continue;
    }
    const i32 option_start = ++i;
    // Counts the braces opened inside the option, so "%{a{b}c}" yields the option "a{b}c" and does
    // not end at the first closing brace.
    i32 depth = 0;
    for (; i < size; ++i) {
      if (data[i] == '{') {
        ++depth;
      } else if (data[i] == '}') {
        if (depth == 0) {
          literal = array_const_ref<C>(data, percent);
          option = array_const_ref<C>(data + option_start, i - option_start);
          rest = array_const_ref<C>(data + i + 1, size - i - 1);
          return true;
        }
        --depth;
      }
    }
    // The scan has already reached the end, so a later placeholder is not looked for: in "%{a{b}
    // %{}" both closing braces match inner ones and the whole text stays literal.
    break;  // unclosed: literal text
  }
  literal = text;
  option = array_const_ref<C>();
  // The rest becomes empty, so another call with it finds an empty literal and an empty option.
  // Callers depend on this when arguments outnumber placeholders.
  rest = array_const_ref<C>(data + size, 0);
  return false;
}

// Appends literal text with every "%%{" turned into "%{".
template <class C>
void append_literal(basic_string<C>& out, array_const_ref<C> literal) {
  const C* data = literal.data();
  const i32 size = literal.size();
  i32 copied = 0;
  // Copies in runs. For "a%%{b" the match at 1 appends "a", sets the start of the next run to 2
  // and resumes after the brace; the final append adds "%{b".
  for (i32 i = 0; i + 2 < size; ++i) {
    if (data[i] == '%' && data[i + 1] == '%' && data[i + 2] == '{') {
      out.append(array_const_ref<C>(data + copied, i - copied));
      copied = i + 1;  // drop the first percent sign
      i += 2;
    }
  }
  out.append(array_const_ref<C>(data + copied, size - copied));
}

// What is left after the last argument: literal parts unescaped, placeholders
// copied as written.
template <class C>
void append_remainder(basic_string<C>& out, array_const_ref<C> rest) {
  static constexpr C kOpen[] = {'%', '{'};
  static constexpr C kClose[] = {'}'};
  array_const_ref<C> literal;
  array_const_ref<C> option;
  array_const_ref<C> after;
  // Each round continues after a closing brace, so the rest shrinks and the loop ends. An unclosed
  // placeholder falls through to the final literal append.
  while (find_placeholder(rest, literal, option, after)) {
    append_literal(out, literal);
    out.append(array_const_ref<C>(kOpen, 2));
    out.append(option);
    out.append(array_const_ref<C>(kClose, 1));
    rest = after;
  }
  append_literal(out, rest);
}

// Shared by both character widths; the functor passed in picks the argument's 8-bit or 16-bit
// function pointer. The output is appended to, so existing content stays in front.
template <class C, class Append>
void run_engine(basic_string<C>& out, array_const_ref<C> text, const argument* args, i32 count, Append append) {
  // One allocation for a typical result instead of the string's stepwise
  // growth from its in-place buffer.
  const i64 estimate = static_cast<i64>(out.size()) + text.size() + 24 * static_cast<i64>(count);
  // The estimate allows 24 characters per argument: an empty output, a text of 20 and three
  // arguments give 92. It is summed in 64 bits, and one above the maximum is just not reserved,
  // since the real result may still be shorter.
  if (estimate <= basic_string<C>::max_capacity) out.reserve(static_cast<i32>(estimate));
  for (i32 i = 0; i < count; ++i) {
    array_const_ref<C> literal;
    array_const_ref<C> option;
    array_const_ref<C> rest;
    // The return value can be ignored because all three views are set either way. Surplus
    // arguments follow each other at the end: "x" with 1 and 2 gives "x12".
    find_placeholder(text, literal, option, rest);  // without one: all literal, empty option
    append_literal(out, literal);
    append(out, args[i], option);
    text = rest;
  }
  append_remainder(out, text);
}

void append8(string& out, const argument& arg, string_const_ref option) {
  arg.append(out, arg.value, option);
}

// Precondition: the argument's append16 is not null, as the pointer is called without a test.
void append16(wstring& out, const argument& arg, wstring_const_ref option) {
  arg.append16(out, arg.value, option);
}

// ---------------------------------------------------------------------------
// Numeric options

// Reads a decimal number (optionally signed) at `at`; false when none stands
// there or it does not fit in 32 bits.
template <class C>
bool read_number(array_const_ref<C> option, i32& at, i32& value, bool allow_sign) {
  // Works on a local position and writes the position and the value only on success, so a failed
  // read leaves both as they were.
  i32 i = at;
  bool negative = false;
  if (allow_sign && i < option.size() && (option[i] == '-' || option[i] == '+')) {
    negative = option[i] == '-';
    ++i;
  }
  const i32 first_digit = i;
  i64 number = 0;
  while (i < option.size() && ascii::is_digit(option[i])) {
    number = number * 10 + (option[i] - '0');
    // Checked after every digit, so the 64-bit number cannot overflow however long the input is.
    // The limit is one above the largest i32 to let -2147483648 through; without the minus sign
    // that value is rejected further down.
    if (number > 2147483648LL) return false;
    ++i;
  }
  if (i == first_digit) return false;
  if (negative) number = -number;
  if (number > 2147483647LL) return false;
  value = static_cast<i32>(number);
  at = i;
  return true;
}

// Accepts flags, width, "." with precision, a length modifier and one conversion character, in
// that order and each optional. "#08x" sets the alternate and zero flags, width 8 and conversion
// 'x'. Anything left over rejects the whole option.
template <class C>
bool parse(spec& parsed, array_const_ref<C> option) {
  // Parsing goes into a copy, so a rejected option leaves the caller's record complete with its
  // defaults.
  spec result = parsed;
  // The flags start afresh, while width, precision and conversion keep the caller's values unless
  // the option names them. This is how integers and floating-point numbers get different defaults
  // from one parser.
  result.left_justify = result.plus = result.space = result.alternate = result.zero = false;
  i32 i = 0;
  const i32 size = option.size();
  // Flags may come in any order and may repeat. Leading zeros are all taken here as the zero flag,
  // which is why a width starts with 1 to 9.
  for (; i < size; ++i) {
    const C c = option[i];
    if (c == '-') {
      result.left_justify = true;
    } else if (c == '+') {
      result.plus = true;
    } else if (c == ' ') {
      result.space = true;
    } else if (c == '#') {
      result.alternate = true;
    } else if (c == '0') {
      result.zero = true;
    } else {
      break;
    }
  }
  // The first character is known to be a digit, so the read fails only for a width beyond 32 bits.
  if (i < size && option[i] >= '1' && option[i] <= '9' && !read_number(option, i, result.width, false)) return false;
  if (i < size && option[i] == '.') {
    ++i;
    // A point needs a number after it: "8.f" is rejected as a whole. A negative precision is
    // accepted here and mapped to a default by the renderers.
    if (!read_number(option, i, result.precision, true)) return false;
  }
  // A length modifier ("hh", "h", "ll", "l", "j", "z", "t" or "L") has no
  // effect.
  if (i < size) {
    const C c = option[i];
    if (c == 'h' || c == 'l') {
      i += (i + 1 < size && option[i + 1] == c) ? 2 : 1;
    } else if (c == 'j' || c == 'z' || c == 't' || c == 'L') {
      ++i;
    }
  }
  // One remaining character is taken as the conversion, whatever it is; two or more mean this is
  // not a numeric option.
  if (size - i > 1) return false;
  if (size - i == 1) result.conversion = static_cast<char>(option[i] & 0xff);
  parsed = result;
  return true;
}

// ---------------------------------------------------------------------------
// Integers

template <class C>
void append_repeated(basic_string<C>& out, C c, i32 count) {
  // A zero or negative count appends nothing, so callers can pass a computed difference without
  // testing it.
  if (count > 0) out.append(c, count);
}

// The two characters for a value v below 100 start at index 2 * v: 42 is read from index 84.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the digits of a 32-bit value ending before `at`; returns the new
// start.
inline char* write_decimal32(char* at, u32 value) {
  // Works from the right, two digits per division: 12345 writes "45", then "23", then the single
  // "1". Zero writes one "0". The caller must leave room for up to ten characters before the start
  // position.
  while (value >= 100) {
    const u32 pair = (value % 100) * 2;
    value /= 100;
    *--at = kDigitPairs[pair + 1];
    *--at = kDigitPairs[pair];
  }
  if (value >= 10) {
    *--at = kDigitPairs[value * 2 + 1];
    *--at = kDigitPairs[value * 2];
  } else {
    *--at = static_cast<char>('0' + value);
  }
  return at;
}

// Write the digits of a value right-aligned into a 20-character buffer and
// return their count (at least one). Eight digits at a time go through
// 32-bit arithmetic.
i32 decimal_digits(char (&buffer)[20], u64 value) {
  char* at = buffer + sizeof(buffer);
  // Each round writes exactly eight digits, keeping the zeros inside the number: 5000000001 gives
  // "00000001" and leaves 50, which is written in front. The value left after the loop is not zero
  // if the loop ran, so no leading zero appears. The largest u64 has 20 digits and fills the
  // buffer.
  while (value > 0xffffffffu) {
    u32 low = static_cast<u32>(value % 100000000u);
    value /= 100000000u;
    for (i32 i = 0; i < 4; ++i) {
      const u32 pair = (low % 100) * 2;
      low /= 100;
      *--at = kDigitPairs[pair + 1];
      *--at = kDigitPairs[pair];
    }
  }
  at = write_decimal32(at, static_cast<u32>(value));
  return static_cast<i32>(buffer + sizeof(buffer) - at);
}

i32 hex_digits(char (&buffer)[20], u64 value, bool lower) {
  const char* alphabet = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  char* at = buffer + sizeof(buffer);
  // The test comes after the first digit so that zero gives "0". Sixteen digits at most fit the
  // buffer, right-aligned as in decimal_digits.
  do {
    *--at = alphabet[value & 15];
    value >>= 4;
  } while (value != 0);
  return static_cast<i32>(buffer + sizeof(buffer) - at);
}

// Works out all lengths first, then appends the pieces in output order. For 255 with "#08x" there
// are two digits and a two-character prefix, so four zeros pad the width: "0x0000ff".
template <class C>
void append_integer_as(basic_string<C>& out, u64 magnitude, bool negative, array_const_ref<C> option) {
  spec s;
  if (!option.empty()) {
    // The result is ignored on purpose of the defaults: a rejected option leaves the record as
    // constructed, and the number prints as plain decimal.
    parse(s, option);
    // A negative precision means none: the integer default.
    if (s.precision < 0) s.precision = 1;
  }
  char buffer[20];
  const char* digits = buffer + sizeof(buffer);
  i32 count = 0;
  char prefix[2];
  i32 prefix_length = 0;
  // Zero with precision 0 has no digits and no prefix; the sign and the padding are still written.
  if (!(s.precision == 0 && magnitude == 0)) {
    if (s.conversion == 'x' || s.conversion == 'X') {
      count = hex_digits(buffer, magnitude, s.conversion == 'x');
      // The prefix letter follows the case of the conversion. Zero gets the prefix too, so "#x"
      // prints it as "0x0".
      if (s.alternate) {
        prefix[0] = '0';
        prefix[1] = s.conversion;
        prefix_length = 2;
      }
    } else {
      count = decimal_digits(buffer, magnitude);
    }
    digits = buffer + sizeof(buffer) - count;
  }
  const char sign = negative ? '-' : (s.plus ? '+' : (s.space ? ' ' : 0));
  // The precision is a minimum number of digits: ".4d" turns 42 into "0042".
  const i64 precision_zeros = s.precision > count ? static_cast<i64>(s.precision) - count : 0;
  const i64 body = (sign != 0 ? 1 : 0) + prefix_length + count + precision_zeros;
  const i64 padding = s.width > body ? s.width - body : 0;
  // The narrowing casts below rely on this check, because width and precision can each come close
  // to the 32-bit limit.
  if (body + padding > 0x7fffffff) out.reserve(0x7fffffff);  // beyond any string: throws
  if (!s.left_justify && !s.zero) append_repeated(out, static_cast<C>(' '), static_cast<i32>(padding));
  if (sign != 0) out.append(static_cast<C>(sign), 1);
  for (i32 k = 0; k < prefix_length; ++k) out.append(static_cast<C>(prefix[k]), 1);
  // Zero padding comes after the sign and prefix so that they stay in front: -5 with "04d" gives
  // "-005". Left justification overrides the zero flag.
  if (!s.left_justify && s.zero) append_repeated(out, static_cast<C>('0'), static_cast<i32>(padding));
  append_repeated(out, static_cast<C>('0'), static_cast<i32>(precision_zeros));
  if constexpr (sizeof(C) == 1) {
    out.append(string_const_ref(digits, count));
  } else {
    for (i32 k = 0; k < count; ++k) out.append(static_cast<C>(digits[k]), 1);
  }
  if (s.left_justify) append_repeated(out, static_cast<C>(' '), static_cast<i32>(padding));
}

// ---------------------------------------------------------------------------
// Texts and bytes

enum class text_option { none, base64, base64url, url_encode, url_decode, hex, hex_upper };

template <class C>
text_option text_option_of(array_const_ref<C> option) {
  // The shortest name has 10 characters and the longest 16, so other lengths, the empty option
  // among them, skip the table.
  if (option.size() < 10 || option.size() > 16) return text_option::none;
  struct name {
    const char* text;
    text_option value;
  };
  static constexpr name kNames[] = {
      {"encode:base64", text_option::base64},  {"encode:base64url", text_option::base64url},
      {"encode:url", text_option::url_encode}, {"decode:url", text_option::url_decode},
      {"encode:hex", text_option::hex},        {"encode:HEX", text_option::hex_upper},
  };
  for (const name& n : kNames) {
    const i32 length = static_cast<i32>(std::strlen(n.text));
    // Requiring equal lengths keeps "encode:base64" apart from "encode:base64url". The comparison
    // is case-sensitive, since "hex" and "HEX" select different digits.
    if (length != option.size()) continue;
    bool match = true;
    for (i32 k = 0; k < length && match; ++k) match = option[k] == static_cast<C>(n.text[k]);
    if (match) return n.value;
  }
  return text_option::none;
}

// Applies an encoding option to bytes; false for options that leave the
// value unchanged.
bool append_encoded(string& out, array_const_ref<u8> bytes, text_option option) {
  // The same bytes seen as characters, without a copy, for the URI functions.
  const string_const_ref text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (option) {
    case text_option::hex:
      hex::encode_append(out, bytes, hex::lower);
      return true;
    case text_option::hex_upper:
      hex::encode_append(out, bytes, hex::upper);
      return true;
    case text_option::base64:
      base64::encode_append(out, bytes, base64::standard);
      return true;
    case text_option::base64url:
      base64::encode_append(out, bytes, base64::url);
      return true;
    case text_option::url_encode:
      uri::encode_append(out, text, uri::default_unreserved());
      return true;
    case text_option::url_decode:
      uri::decode_append(out, text, uri::default_unreserved());
      return true;
    case text_option::none:
      // Nothing has been appended at this point, so the caller can still write its own default
      // form.
      return false;
  }
  return false;
}

// The encodings that work on the raw bytes of a text (16-bit units as two
// bytes each, low byte first), as opposed to the URL ones that work on its
// UTF-8 form.
bool is_raw_encoding(text_option option) {
  return option == text_option::base64 || option == text_option::base64url || option == text_option::hex ||
         option == text_option::hex_upper;
}

// Fixes the byte order explicitly, so the encoded text does not depend on the machine: the unit
// 0x0041 becomes the bytes 41 00.
array<u8> units_as_bytes(wstring_const_ref text) {
  array<u8> bytes;
  bytes.resize(2 * text.size());
  for (i32 i = 0; i < text.size(); ++i) orv::hidden::store_le16(bytes.data() + 2 * i, text[i]);
  return bytes;
}

// The raw encodings written as 16-bit characters.
void append_encoded16(wstring& out, array_const_ref<u8> bytes, text_option option) {
  switch (option) {
    case text_option::hex:
      hex::encode_append(out, bytes, hex::lower);
      break;
    case text_option::hex_upper:
      hex::encode_append(out, bytes, hex::upper);
      break;
    case text_option::base64:
      base64::encode_append(out, bytes, base64::standard);
      break;
    case text_option::base64url:
      base64::encode_append(out, bytes, base64::url);
      break;
    // URL options append nothing here; callers send them through an 8-bit string instead.
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Floating-point numbers

// Pads a finished number: the sign takes one column of the width; zero
// padding goes between the sign and the digits.
void append_padded(string& out, const spec& s, char sign, string_const_ref body, bool zero_allowed) {
  const i64 used = body.size() + (sign != 0 ? 1 : 0);
  const i64 padding = s.width > used ? s.width - used : 0;
  if (used + padding > 0x7fffffff) out.reserve(0x7fffffff);  // beyond any string: throws
  // Left justification wins over the zero flag, and words such as "inf" forbid zeros altogether.
  // With "08.1f", -1.5 uses four columns and becomes "-00001.5".
  const bool zeros = zero_allowed && s.zero && !s.left_justify;
  if (!s.left_justify && !zeros) append_repeated(out, ' ', static_cast<i32>(padding));
  if (sign != 0) out.append(sign, 1);
  if (zeros) append_repeated(out, '0', static_cast<i32>(padding));
  out.append(body);
  if (s.left_justify) append_repeated(out, ' ', static_cast<i32>(padding));
}

// The text of one number: on the stack while it fits (every shortest
// number and the usual precisions), continued in a string beyond.
class number_text : noncopyable {
 public:
  // The character buffer stays uninitialized; only its first size_ characters may be read.
  number_text() noexcept = default;

  void append(char c, i32 count = 1) {
    if (count <= 0) return;
    // Once the string holds text, everything goes there, even a piece that would fit the buffer;
    // otherwise the order would be lost. Comparing with the remaining room avoids an overflowing
    // sum.
    if (spilled_.empty() && count <= kCapacity - size_) {
      __builtin_memset(chars_ + size_, c, static_cast<std::size_t>(count));
      size_ += count;
      return;
    }
    spill();
    spilled_.append(c, count);
  }
  void append(string_const_ref text) {
    if (spilled_.empty() && text.size() <= kCapacity - size_) {
      __builtin_memcpy(chars_ + size_, text.data(), static_cast<std::size_t>(text.size()));
      size_ += text.size();
      return;
    }
    spill();
    spilled_.append(text);
  }
  // The view points into this object, so it is valid only until the next append or the end of the
  // object.
  string_const_ref ref() const noexcept { return spilled_.empty() ? string_const_ref(chars_, size_) : spilled_.ref(); }

 private:
  // The largest double has 309 integer digits, so fixed text with up to 74 fraction digits fits:
  // 309 + 1 + 74 = 384.
  static constexpr i32 kCapacity = 384;

  void spill() {
    // The buffer is copied over once, at the first piece that does not fit; after that the string
    // is not empty and the copy is skipped.
    if (spilled_.empty() && size_ > 0) spilled_.append(string_const_ref(chars_, size_));
  }

  i32 size_ = 0;
  char chars_[kCapacity];
  string spilled_;
};

// A negative digit means the generator has no more digits. It prints as 0, which fills up a
// requested precision.
void append_digit(number_text& body, i32 digit) {
  body.append(static_cast<char>('0' + (digit < 0 ? 0 : digit)));
}

// The exponent has no minimum width, so 100000 in shortest form is "1.0e5". The plus and space
// flags apply to it as well: "+e" gives "+1.0e+5".
void append_exponent(number_text& body, const spec& s, i32 exponent) {
  body.append(ascii::is_upper(s.conversion) ? 'E' : 'e');
  const char sign = exponent < 0 ? '-' : (s.plus ? '+' : (s.space ? ' ' : 0));
  if (sign != 0) body.append(sign);
  char buffer[20];
  const i32 count = decimal_digits(buffer, static_cast<u64>(exponent < 0 ? -static_cast<i64>(exponent) : exponent));
  body.append(string_const_ref(buffer + sizeof(buffer) - count, count));
}

// The digits of a finite value laid out as fixed or exponent text.
template <class Digits>
void layout(number_text& body, Digits& digits, const spec& s, bool fixed) {
  // The first digit carries the power of ten it stands for, which decides where the point goes.
  decimal_digit d = digits.next();
  if (fixed) {
    const bool cut = s.precision != spec::no_precision;
    const i32 p = s.precision;
    if (d.exponent < 0) {
      body.append("0.");
      // Zeros between the point and the first digit: exponent -3 needs two. A smaller precision
      // caps them, and the loop below then writes no digit.
      const i32 zeros = cut ? (p < -d.exponent - 1 ? p : -d.exponent - 1) : -d.exponent - 1;
      body.append('0', zeros);
    }
    if (cut) {
      // Relies on the generator counting the exponent down even after its digits end. The point is
      // written after the units digit even with precision 0, so 12 prints as "12.".
      while (d.exponent >= -p) {
        append_digit(body, d.digit);
        if (d.exponent == 0) body.append('.');
        d = digits.next();
      }
      return;
    }
    while (d.digit >= 0) {
      append_digit(body, d.digit);
      if (d.exponent == 0) body.append('.');
      d = digits.next();
    }
    // At least one fraction digit: zeros down to exponent -1.
    for (i32 e = d.exponent; e >= -1; --e) {
      // Fills the positions the shortest digits do not reach: for 1200 the digits 1 and 2 leave
      // exponent 1, and three zeros with the point after the second give "1200.0".
      body.append('0');
      if (e == 0) body.append('.');
    }
    return;
  }
  // Kept because the shortest branch below overwrites d, while the exponent is written last.
  const i32 exponent = d.exponent;
  append_digit(body, d.digit);
  body.append('.');
  if (s.precision != spec::no_precision) {
    for (i32 i = 0; i < s.precision; ++i) append_digit(body, digits.next().digit);
  } else {
    i32 written = 0;
    for (d = digits.next(); d.digit >= 0; d = digits.next(), ++written) append_digit(body, d.digit);
    if (written == 0) body.append('0');
  }
  append_exponent(body, s, exponent);
}

// The same layouts over the digits of a fast path: `digits` holds `count`
// digits whose first stands for 10^`first`; further positions are zeros.
void layout(number_text& body, const char* digits, i32 count, i32 first, const spec& s, bool fixed) {
  if (fixed) {
    const bool cut = s.precision != spec::no_precision;
    const i32 p = s.precision;
    if (first < 0) {
      body.append("0.");
      const i32 zeros = -first - 1;
      if (cut) {
        // Only the positions down to 10^-p are written.
        if (p <= zeros) {
          // The first digit lies below the last written position, so the fraction is zeros only.
          body.append('0', p);
          return;
        }
        body.append('0', zeros);
        // Digits beyond the precision are dropped without rounding, so the run must arrive already
        // rounded for it.
        const i32 written = count < p - zeros ? count : p - zeros;
        body.append(string_const_ref(digits, written));
        body.append('0', p - zeros - written);
        return;
      }
      body.append('0', zeros);
      body.append(string_const_ref(digits, count));
      return;
    }
    // first >= 0: the integer part is first + 1 positions.
    const i32 whole = first + 1;
    // The point falls inside or right after the digits: "12345" with its first digit at 10^2 has
    // three whole positions and gives "123.45".
    if (count >= whole) {
      body.append(string_const_ref(digits, whole));
      body.append('.');
      const i32 fraction = count - whole;
      if (cut) {
        const i32 written = fraction < p ? fraction : p;
        body.append(string_const_ref(digits + whole, written));
        body.append('0', p - written);
      } else {
        body.append(string_const_ref(digits + whole, fraction));
        if (fraction == 0) body.append('0');
      }
      return;
    }
    // Fewer digits than whole positions: "12" starting at 10^3 is filled up to "1200" before the
    // point.
    body.append(string_const_ref(digits, count));
    body.append('0', whole - count);
    body.append('.');
    body.append('0', cut ? p : 1);
    return;
  }
  body.append(digits[0]);
  body.append('.');
  if (s.precision != spec::no_precision) {
    // In exponent form a precision reaches this overload only for a zero value, since the fast
    // paths serve shortest and fixed digits. ".3e" then gives "0.000e0".
    const i32 written = count - 1 < s.precision ? count - 1 : s.precision;
    body.append(string_const_ref(digits + 1, written));
    body.append('0', s.precision - written);
  } else if (count > 1) {
    body.append(string_const_ref(digits + 1, count - 1));
  } else {
    body.append('0');
  }
  append_exponent(body, s, first);
}

// Where the digits come from: the fast paths where they can, or always the
// exact generator.
enum class digit_source { fast_paths_first, exact_only };

// `Split` is split_double or split_float, `Generator` the matching dragon4.
template <class Generator, class Split>
void append_floating(string& out, const Split& parts, u64 mantissa, const u32* mantissa_words, string_const_ref option,
                     digit_source source) {
  // The defaults differ from those of integers: exponent form with shortest digits, so 1.5 without
  // an option prints as "1.5e0". A rejected option leaves them in force.
  spec s;
  s.precision = spec::no_precision;
  s.conversion = 'e';
  if (!option.empty()) parse(s, option);
  if (s.precision < 0) s.precision = spec::no_precision;  // a negative precision means none
  const bool upper = ascii::is_upper(s.conversion);
  if (parts.not_a_number || parts.infinite) {
    // The sign of a NaN is not shown; padding is spaces only.
    const char sign = parts.infinite && parts.negative ? '-' : (s.plus ? '+' : (s.space ? ' ' : 0));
    // The plus and space flags still apply, so "+f" prints a NaN as "+nan". The zero flag is
    // ignored.
    append_padded(out, s, sign, parts.not_a_number ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), false);
    return;
  }
  // Every conversion other than 'f' and 'F' gets the exponent form.
  const bool fixed = s.conversion == 'f' || s.conversion == 'F';
  decimal_digit_generator::mode mode = decimal_digit_generator::shortest;
  i32 cut_off = 0;
  if (s.precision != spec::no_precision) {
    mode = fixed ? decimal_digit_generator::absolute : decimal_digit_generator::relative;
    // The cut-off is a decimal position for fixed text but a negated digit count for exponent
    // text: ".3f" gives -3, while ".3e" gives -4 for one digit before the point and three after
    // it.
    cut_off = fixed ? -s.precision : -(s.precision + 1);
  }
  number_text body;
  // The fast paths give dragon4's digits or decline; zero has the single
  // digit 0 in every mode.
  digit_run run{0, 0};
  const bool halved = halved_lower_margin(parts);
  // The order matters: a zero mantissa is settled before a fast path is asked, and run keeps its
  // zeros. Exponent form with a precision goes to the generator for any other value.
  const bool fast =
      source == digit_source::fast_paths_first &&
      (mantissa == 0 ||
       (mode == decimal_digit_generator::shortest && shortest_digits(mantissa, parts.exponent, halved, run)) ||
       (mode == decimal_digit_generator::absolute && fixed_digits(mantissa, parts.exponent, halved, s.precision, run)));
  if (fast) {
    // No digits at all read as the single digit 0 at exponent 0, as a zero
    // value does.
    char buffer[20];
    const i32 count = run.digits == 0 ? 1 : decimal_digits(buffer, run.digits);
    if (run.digits == 0) buffer[sizeof buffer - 1] = '0';
    // The run stands for digits times 10^exponent, while layout wants the power of its first
    // digit: 125 with exponent -2 has three digits, so the first stands at 10^0 and the text is
    // "1.25".
    layout(body, buffer + sizeof buffer - count, count, run.digits == 0 ? 0 : run.exponent + count - 1, s, fixed);
  } else {
    Generator digits(mantissa_words, parts.exponent, mode, cut_off);
    layout(body, digits, s, fixed);
  }
  // The sign comes from the value, not from the digits, so -0.001 with ".2f" prints as "-0.00".
  append_padded(out, s, parts.negative ? '-' : (s.plus ? '+' : (s.space ? ' ' : 0)), body.ref(), true);
}

}  // namespace

void run(string& out, string_const_ref format, const argument* args, i32 count) {
  run_engine(out, format, args, count, append8);
}

void run(wstring& out, wstring_const_ref format, const argument* args, i32 count) {
  run_engine(out, format, args, count, append16);
}

// Unlike run, this does not write what follows the placeholder; the caller appends the text left
// in format after the last step. Without a placeholder the whole text is written before the
// argument and format becomes empty.
void step(string& out, string_const_ref& format, const argument& arg) {
  string_const_ref literal;
  string_const_ref option;
  string_const_ref rest;
  find_placeholder(format, literal, option, rest);
  append_literal(out, literal);
  arg.append(out, arg.value, option);
  // Still a view into the caller's text, which must outlive the sequence of steps.
  format = rest;
}

void step(wstring& out, wstring_const_ref& format, const argument& arg) {
  wstring_const_ref literal;
  wstring_const_ref option;
  wstring_const_ref rest;
  find_placeholder(format, literal, option, rest);
  append_literal(out, literal);
  arg.append16(out, arg.value, option);
  format = rest;
}

// The caller sets the default width, precision and conversion in the record beforehand; the flags
// are cleared on success.
bool parse_spec(spec& parsed, string_const_ref option) {
  return parse(parsed, option);
}

bool parse_spec(spec& parsed, wstring_const_ref option) {
  return parse(parsed, option);
}

// The size parameter has no effect: negative numbers print as a minus sign and magnitude, so the
// width of the type is not needed, even in hexadecimal.
void append_integer(string& out, u64 magnitude, bool negative, i32, string_const_ref option) {
  // A shortcut for single digits that gives the same text as the general path.
  if (option.empty() && !negative && magnitude < 10) {
    out.append(static_cast<char>('0' + magnitude), 1);
    return;
  }
  append_integer_as(out, magnitude, negative, option);
}

void append_integer(wstring& out, u64 magnitude, bool negative, i32, wstring_const_ref option) {
  append_integer_as(out, magnitude, negative, option);
}

void append_text(string& out, string_const_ref text, string_const_ref option) {
  // An unknown option makes append_encoded return false with nothing written, so the text follows
  // unchanged.
  if (option.empty() || !append_encoded(out, bytes_of(text), text_option_of(option))) out.append(text);
}

void append_text(string& out, wstring_const_ref text, string_const_ref option) {
  const text_option chosen = text_option_of(option);
  if (is_raw_encoding(chosen)) {
    append_encoded(out, units_as_bytes(text), chosen);
  } else if (chosen != text_option::none) {
    // URL encoding and decoding work on UTF-8, so the text is converted first; this needs a
    // temporary string.
    string utf8;
    utf8.append_utf16(text);
    append_encoded(out, bytes_of(utf8), chosen);
  } else {
    out.append_utf16(text);
  }
}

void append_text(wstring& out, string_const_ref text, wstring_const_ref option) {
  const text_option chosen = text_option_of(option);
  // The raw encodings see the bytes as they are, so "A" gives "41" in hex here but "4100" when the
  // argument is 16-bit text.
  if (is_raw_encoding(chosen)) {
    append_encoded16(out, bytes_of(text), chosen);
  } else if (chosen != text_option::none) {
    // The URL functions write 8-bit text. It is converted in one piece afterwards, because a
    // decoded character can span several bytes.
    string converted;
    append_encoded(converted, bytes_of(text), chosen);
    out.append_utf8(converted);
  } else {
    out.append_utf8(text);
  }
}

void append_text(wstring& out, wstring_const_ref text, wstring_const_ref option) {
  const text_option chosen = text_option_of(option);
  if (is_raw_encoding(chosen)) {
    append_encoded16(out, units_as_bytes(text), chosen);
  } else if (chosen != text_option::none) {
    string utf8;
    utf8.append_utf16(text);
    // Two temporaries are needed: the UTF-8 form of the input and the 8-bit result, which is
    // converted back at the end.
    string converted;
    append_encoded(converted, bytes_of(utf8), chosen);
    out.append_utf8(converted);
  } else {
    out.append(text);
  }
}

namespace {

void append_double_from(string& out, double value, string_const_ref option, digit_source source) {
  const split_double parts = split(value);
  // The generator takes the mantissa as 32-bit words, high word first, while the fast paths take
  // it as one number. The array lives until the call returns.
  const u32 mantissa[2] = {parts.mantissa_high, parts.mantissa_low};
  append_floating<dragon4_double>(out, parts, mantissa_of(parts), mantissa, option, source);
}

void append_float_from(string& out, float value, string_const_ref option, digit_source source) {
  const split_float parts = split(value);
  // A float's mantissa fits one word, so the field itself serves as the word array.
  append_floating<dragon4_float>(out, parts, parts.mantissa, &parts.mantissa, option, source);
}

}  // namespace

void append_double(string& out, double value, string_const_ref option) {
  append_double_from(out, value, option, digit_source::fast_paths_first);
}

void append_float(string& out, float value, string_const_ref option) {
  append_float_from(out, value, option, digit_source::fast_paths_first);
}

void append_double_exact(string& out, double value, string_const_ref option) {
  append_double_from(out, value, option, digit_source::exact_only);
}

void append_float_exact(string& out, float value, string_const_ref option) {
  append_float_from(out, value, option, digit_source::exact_only);
}

void append_bytes(string& out, array_const_ref<u8> bytes, string_const_ref option) {
  const text_option chosen = text_option_of(option);
  // Without a known encoding name, bytes have no plain form and fall back to upper-case hex: 0A FF
  // gives "0AFF".
  if (!append_encoded(out, bytes, chosen)) hex::encode_append(out, bytes, hex::upper);
}

}  // namespace hidden::format
}  // namespace orv
