#include "orv_json_text.h"

#include <algorithm>
#include <cmath>

#include "orv_ascii.h"
#include "orv_convert.h"
#include "orv_float_digits.h"
#include "orv_unicode.h"

namespace orv::json {

// ---------------------------------------------------------------------------
// Reading

namespace {

// One character through the string's inline fast path.
inline void append_char(string& out, char c) {
  out.append(string_const_ref(&c, 1));
}

// A recursive-descent reader over the text. `index_` counts the code points
// before `at_`, which is what callers see as the position.
class reader {
 public:
  explicit reader(string_const_ref text) noexcept : at_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const noexcept { return at_ == end_; }
  char peek() const noexcept { return *at_; }
  u32 position() const noexcept { return index_; }

  void skip_white() noexcept {
    while (at_ != end_ && ascii::is_markup_space(*at_)) ++at_, ++index_;
  }

  // The "[" of an array is the current character.
  bool read_array(array& target, i32 depth);
  // The "{" of an object is the current character.
  bool read_object(dict& target, i32 depth);
  // Whatever value starts here: "[", "{" or a scalar.
  bool read_value(object& target, i32 depth);

 private:
  bool read_scalar(object& target);
  bool read_string(string& out);
  bool read_number(object& target);
  bool read_word(object& target);
  bool read_unit_escape(u32& unit);
  // The code point at at_ and its length in bytes (at least 1); invalid
  // UTF-8, surrogates and values beyond U+10FFFF read as U+FFFD.
  u32 next_code_point(i32& length) const noexcept;

  // Moves the members read since `first` into the object: sorted by key,
  // the last of equal keys kept (also after a failure, so that what was
  // read stays).
  void store_members(dict& target, i32 first);

  const char* at_;
  const char* end_;
  u32 index_ = 0;
  // The members of the objects being read, innermost last: an object gets
  // its storage once, in its final size and order.
  orv::array<member> members_;
  orv::array<i32> order_;  // scratch of store_members()
};

// The end of the run of ASCII characters other than the quotation mark, the
// backslash and NUL that starts at p; eight bytes at a time while no byte of
// them is special.
inline const char* skip_plain_ascii(const char* p, const char* end) noexcept {
  constexpr u64 kOnes = 0x0101010101010101ull;
  constexpr u64 kHighs = 0x8080808080808080ull;
  while (end - p >= 8) {
    u64 x = 0;
    __builtin_memcpy(&x, p, sizeof x);
    const u64 quote = x ^ (kOnes * '"');
    const u64 backslash = x ^ (kOnes * '\\');
    // A byte that is zero (in x, quote or backslash) or has its top bit set
    // leaves a top bit in this mask.
    const u64 special = ((x - kOnes) & ~x) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | x;
    if ((special & kHighs) != 0) break;
    p += 8;
  }
  while (p != end) {
    const u8 c = static_cast<u8>(*p);
    if (c == '"' || c == '\\' || c == 0 || c >= 0x80) break;
    ++p;
  }
  return p;
}

// Byte order of keys (unsigned, the shorter first on a common prefix), with
// the usual first-byte difference decided inline.
inline i32 compare_keys(string_const_ref a, string_const_ref b) noexcept {
  if (!a.empty() && !b.empty() && a[0] != b[0]) return static_cast<u8>(a[0]) < static_cast<u8>(b[0]) ? -1 : 1;
  return string_const_ref::compare(a, b);
}

// The three bytes of U+FFFD itself, which a reader may meet as valid input.
inline bool is_replacement_character(const char* at, i32 length) noexcept {
  return length == 3 && static_cast<u8>(at[0]) == 0xEF && static_cast<u8>(at[1]) == 0xBF &&
         static_cast<u8>(at[2]) == 0xBD;
}

u32 reader::next_code_point(i32& length) const noexcept {
  const u8 lead = static_cast<u8>(*at_);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  u32 code_point = 0xFFFD;
  const i32 n = utf8::decode(code_point, string_const_ref(at_, static_cast<i32>(end_ - at_)));
  length = n > 0 ? n : 1;
  if (n == 0 || (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) return 0xFFFD;
  return code_point;
}

bool reader::read_value(object& target, i32 depth) {
  if (at_end()) return false;
  if (*at_ == '[') return read_array(target.as_array(), depth);
  if (*at_ == '{') return read_object(target.as_dict(), depth);
  return read_scalar(target);
}

bool reader::read_array(array& target, i32 depth) {
  if (depth >= max_depth) return false;  // position stays at the bracket
  ++at_, ++index_;
  bool first = true;
  for (;;) {
    skip_white();
    if (at_end()) return false;
    if (*at_ == ']') {
      // Only an empty array ends here: a comma right before "]" fails.
      if (!first) return false;
      ++at_, ++index_;
      return true;
    }
    // Elements separated by white space alone are accepted (no comma).
    for (;;) {
      if (!read_value(target.emplace_back(), depth + 1)) return false;
      first = false;
      skip_white();
      if (at_end()) return false;
      if (*at_ == ',') {
        ++at_, ++index_;
        break;
      }
      if (*at_ == ']') {
        ++at_, ++index_;
        return true;
      }
    }
  }
}

bool reader::read_object(dict& target, i32 depth) {
  if (depth >= max_depth) return false;
  ++at_, ++index_;
  const i32 first = members_.size();
  const auto read_members = [&]() {
    for (;;) {
      skip_white();
      if (at_end()) return false;
      if (*at_ == '}') {  // also right after a comma
        ++at_, ++index_;
        return true;
      }
      if (*at_ != '"') return false;
      // A member counts once its colon has been read; its value stays even
      // when it fails half-way.
      const i32 slot = members_.size();
      if (!read_string(members_.emplace_back().key)) {
        members_.pop_back_n(1);
        return false;
      }
      skip_white();
      if (at_end() || *at_ != ':') {
        members_.pop_back_n(1);
        return false;
      }
      ++at_, ++index_;
      skip_white();
      bool ok = false;
      if (!at_end() && (*at_ == '[' || *at_ == '{')) {
        // Read aside: nested objects add members of their own, which may
        // move this one.
        object value;
        ok = read_value(value, depth + 1);
        members_[slot].value = std::move(value);
      } else {
        ok = !at_end() && read_scalar(members_[slot].value);
      }
      if (!ok) return false;
      skip_white();
      if (at_end()) return false;
      if (*at_ == ',') {
        ++at_, ++index_;
      } else if (*at_ == '}') {
        ++at_, ++index_;
        return true;
      } else {
        return false;
      }
    }
  };
  const bool ok = read_members();
  store_members(target, first);
  return ok;
}

void reader::store_members(dict& target, i32 first) {
  const i32 count = members_.size() - first;
  if (count == 0) return;
  member* const read = members_.begin() + first;
  if (!target.empty()) {
    // Adding to earlier content: each key at its sorted place, the last
    // value of a key winning.
    for (i32 i = 0; i < count; ++i) target.set(read[i].key.ref(), std::move(read[i].value));
    members_.pop_back_n(count);
    return;
  }
  // The order by key, and among equal keys by position; then only the last
  // of each run of equal keys is kept.
  order_.resize(count);
  bool sorted = true;
  for (i32 i = 0; i < count; ++i) {
    order_[i] = i;
    if (i > 0 && compare_keys(read[i - 1].key.ref(), read[i].key.ref()) >= 0) sorted = false;
  }
  if (!sorted) {
    std::sort(order_.begin(), order_.end(), [read](i32 a, i32 b) {
      const i32 order = compare_keys(read[a].key.ref(), read[b].key.ref());
      return order != 0 ? order < 0 : a < b;
    });
  }
  target.reserve(count);
  for (i32 i = 0; i < count; ++i) {
    const i32 at = order_[i];
    if (!sorted && i + 1 < count && read[order_[i + 1]].key.ref() == read[at].key.ref()) continue;
    target.insert(target.size(), std::move(read[at]));
  }
  members_.pop_back_n(count);
}

bool reader::read_scalar(object& target) {
  const char c = *at_;
  if (c == '"') return read_string(target.as_string());
  if (c == '-' || c == '.' || ascii::is_digit(c)) return read_number(target);
  return read_word(target);
}

// true, false and null in any letter case; the character after the word is
// judged by the caller.
bool reader::read_word(object& target) {
  struct word {
    string_literal text;
    kind type;
    bool value;
  };
  static constexpr word kWords[] = {
      {"true", kind::boolean, true}, {"false", kind::boolean, false}, {"null", kind::null, false}};
  const i32 available = static_cast<i32>(end_ - at_);
  for (const word& w : kWords) {
    if (available < w.text.length) continue;
    bool same = true;
    for (i32 i = 0; i < w.text.length && same; ++i) same = ascii::to_lower(at_[i]) == w.text.data[i];
    if (!same) continue;
    if (w.type == kind::boolean) {
      target.as_bool() = w.value;
    } else {
      target.reset();
    }
    at_ += w.text.length;
    index_ += static_cast<u32>(w.text.length);
    return true;
  }
  return false;
}

// RFC 8259 section 6: "-"? int frac? exp?, where this reader also takes
// leading zeros, a fraction without digits before or after the point, and,
// after a fraction, an exponent letter without sign or digits (then
// ignored). Without fraction and exponent the number is a signed 64-bit
// integer.
bool reader::read_number(object& target) {
  const char* start = at_;
  const char* p = at_;
  if (*p == '-') ++p;
  i32 digits = 0;
  bool fraction = false;
  while (p != end_) {
    if (ascii::is_digit(*p)) {
      ++digits;
    } else if (*p == '.' && !fraction) {
      fraction = true;
    } else {
      break;
    }
    ++p;
  }
  if (digits == 0) return false;
  bool exponent = false;
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    const bool sign = q != end_ && (*q == '+' || *q == '-');
    if (sign) ++q;
    const char* const exponent_digits = q;
    while (q != end_ && ascii::is_digit(*q)) ++q;
    if (q != exponent_digits) {
      exponent = true;
      p = q;
    } else if (fraction && !sign) {
      ++p;  // "1.5e": stored texts have this; the letter is read and ignored
    } else {
      return false;
    }
  }
  const string_const_ref run(start, static_cast<i32>(p - start));
  if (!fraction && !exponent && digits <= 18) {
    // At most 18 digits cannot overflow.
    const bool negative = *start == '-';
    i64 value = 0;
    for (const char* d = negative ? start + 1 : start; d != p; ++d) value = value * 10 + (*d - '0');
    target.as_int64() = negative ? -value : value;
  } else if (!fraction && !exponent) {
    i64 value = 0;
    string_const_ref rest;
    if (!parse_int(value, -0x7fffffffffffffff - 1, 0x7fffffffffffffff, run, &rest) || !rest.empty()) return false;
    target.as_int64() = value;
  } else {
    double_read value;
    if (parse_double(value, run) == 0) return false;
    target.as_double() = value.value;
  }
  index_ += static_cast<u32>(run.size());
  at_ = p;
  return true;
}

// Four characters after "\u", each a hexadecimal digit.
bool reader::read_unit_escape(u32& unit) {
  if (end_ - at_ < 4) return false;
  unit = 0;
  for (i32 i = 0; i < 4; ++i) {
    const i32 digit = ascii::hex_value(static_cast<u8>(at_[i]));
    if (digit < 0) return false;
    unit = unit << 4 | static_cast<u32>(digit);
  }
  at_ += 4;
  index_ += 4;
  return true;
}

bool reader::read_string(string& out) {
  ++at_, ++index_;  // the opening quote
  bool reserved = false;
  for (;;) {
    // Runs of plain characters and valid UTF-8 sequences go over in one
    // append; each sequence counts as one character of the position.
    const char* run = at_;
    u32 characters = 0;
    while (at_ != end_) {
      const char* const plain = at_;
      at_ = skip_plain_ascii(at_, end_);
      characters += static_cast<u32>(at_ - plain);
      if (at_ == end_ || static_cast<u8>(*at_) < 0x80) break;
      i32 length = 0;
      if (next_code_point(length) == 0xFFFD && !is_replacement_character(at_, length)) break;
      at_ += length;
      ++characters;
    }
    if (at_ != run) {
      out.append(string_const_ref(run, static_cast<i32>(at_ - run)));
      index_ += characters;
    }
    if (at_end()) return false;
    const char c = *at_;
    if (c == '"') {
      ++at_, ++index_;
      return true;
    }
    if (c == 0) return false;
    if (!reserved) {
      // Escapes only shrink the text: the raw rest up to the closing quote
      // is room enough (bar invalid bytes, which grow to U+FFFD).
      reserved = true;
      const char* p = at_;
      while (p != end_ && *p != '"') p += (*p == '\\' && p + 1 != end_) ? 2 : 1;
      const i64 wanted = static_cast<i64>(out.size()) + (p - at_);
      if (wanted <= string::max_capacity) out.reserve(static_cast<i32>(wanted));
    }
    if (c != '\\') {
      // Not valid UTF-8 (or a surrogate, or beyond U+10FFFF): U+FFFD.
      i32 length = 0;
      (void)next_code_point(length);
      out.append("\xEF\xBF\xBD");
      at_ += length;
      ++index_;
      continue;
    }
    ++at_, ++index_;  // the backslash
    if (at_end()) return false;
    const char escaped = *at_;
    if (escaped == 0) return false;
    if (escaped == 'u') {
      ++at_, ++index_;
      u32 unit = 0;
      if (!read_unit_escape(unit)) return false;
      u32 code_point = unit;
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        // RFC 8259 section 7: a character beyond the BMP is a surrogate pair
        // of escapes; a lone or reversed half is refused.
        if (unit > 0xDBFF) return false;
        if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
        at_ += 2;
        index_ += 2;
        u32 low = 0;
        if (!read_unit_escape(low) || low < 0xDC00 || low > 0xDFFF) return false;
        code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      const utf8::encoded e = utf8::encode(code_point);
      out.append(string_const_ref(reinterpret_cast<const char*>(e.bytes), e.count));
      continue;
    }
    char replacement = 0;
    switch (escaped) {
      case '"':
      case '\\':
      case '/':
        replacement = escaped;
        break;
      case 'b':
        replacement = '\b';
        break;
      case 'f':
        replacement = '\f';
        break;
      case 'n':
        replacement = '\n';
        break;
      case 'r':
        replacement = '\r';
        break;
      case 't':
        replacement = '\t';
        break;
      default:
        break;
    }
    if (replacement != 0) append_char(out, replacement);
    // Any other escaped character is dropped with its backslash.
    i32 length = 1;
    if (static_cast<u8>(escaped) >= 0x80) (void)next_code_point(length);
    at_ += length;
    ++index_;
  }
}

void report(u32* position, u32 value) noexcept {
  if (position != nullptr) *position = value;
}

}  // namespace

bool parse(object& target, string_const_ref text, u32* position) {
  reader in(text);
  in.skip_white();
  const bool ok = !in.at_end() && in.read_value(target, 0) && (in.skip_white(), in.at_end());
  report(position, in.position());
  return ok;
}

bool parse(array& target, string_const_ref text, u32* position) {
  reader in(text);
  const bool ok = !in.at_end() && in.peek() == '[' && in.read_array(target, 0) && (in.skip_white(), in.at_end());
  report(position, in.position());
  return ok;
}

bool parse(dict& target, string_const_ref text, u32* position) {
  reader in(text);
  in.skip_white();
  const bool ok = !in.at_end() && in.peek() == '{' && in.read_object(target, 0) && (in.skip_white(), in.at_end());
  report(position, in.position());
  return ok;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void append_unit_escape(string& out, u32 unit) {
  const char text[6] = {'\\',
                        'u',
                        kHexDigits[(unit >> 12) & 15],
                        kHexDigits[(unit >> 8) & 15],
                        kHexDigits[(unit >> 4) & 15],
                        kHexDigits[unit & 15]};
  out.append(string_const_ref(text, 6));
}

class writer {
 public:
  writer(string& out, string_const_ref unit) noexcept : out_(out), unit_(unit) {}

  void value(const object& v, i32 level);
  void elements(const array& items, i32 level);
  void members(const dict& items, i32 level);

 private:
  void line(i32 level) {
    if (unit_.empty()) return;
    append_char(out_, '\n');
    for (i32 i = 0; i < level; ++i) out_.append(unit_);
  }

  string& out_;
  string_const_ref unit_;
};

void writer::value(const object& v, i32 level) {
  switch (v.type()) {
    case kind::null:
      out_.append("null");
      break;
    case kind::boolean:
      out_.append(v.to_bool() ? "true" : "false");
      break;
    case kind::integer: {
      orv::hidden::decimal_buffer digits;
      digits.append(static_cast<long long>(v.to_int64()));
      out_.append(digits.ref());
      break;
    }
    case kind::floating:
      append_double(out_, v.to_double());
      break;
    case kind::string:
      append_char(out_, '"');
      append_escaped(out_, v.string_or_null()->ref());
      append_char(out_, '"');
      break;
    case kind::array:
      elements(*v.array_or_null(), level);
      break;
    case kind::object:
      members(*v.dict_or_null(), level);
      break;
  }
}

void writer::elements(const array& items, i32 level) {
  append_char(out_, '[');
  for (i32 i = 0; i < items.size(); ++i) {
    if (i > 0) append_char(out_, ',');
    line(level + 1);
    value(items[i], level + 1);
  }
  line(level);
  append_char(out_, ']');
}

void writer::members(const dict& items, i32 level) {
  append_char(out_, '{');
  for (i32 i = 0; i < items.size(); ++i) {
    if (i > 0) append_char(out_, ',');
    line(level + 1);
    const member& m = items.at_index(i);
    append_char(out_, '"');
    append_escaped(out_, m.key.ref());
    out_.append(unit_.empty() ? string_const_ref("\":") : string_const_ref("\" : "));
    value(m.value, level + 1);
  }
  line(level);
  append_char(out_, '}');
}

template <class V, void (writer::*Write)(const V&, i32)>
string format_with(const V& value, string_const_ref unit) {
  string out;
  writer w(out, unit);
  (w.*Write)(value, 0);
  if (!unit.empty()) append_char(out, '\n');
  return out;
}

}  // namespace

namespace {

enum class six_decimals { written, not_exact, unsettled };

// Writes the text "%f" gives (six fraction digits, the nearest with ties to
// even) when it reads back as the value itself, deciding both on integers
// where the value allows it.
six_decimals append_six_decimals(string& out, double value, const orv::hidden::split_double& parts) {
  using u128 = unsigned __int128;
  constexpr u64 kMillion = 1000000;
  const u64 mantissa = orv::hidden::mantissa_of(parts);
  u64 scaled = 0;  // |value| * 10^6, rounded
  if (parts.exponent >= 0) {
    // An integer of 2^52 and more: "%f" writes its exact digits, which read
    // back. Below 2^63 they are at hand.
    if (parts.exponent > 10) return six_decimals::unsettled;
    if (parts.negative) append_char(out, '-');
    orv::hidden::decimal_buffer digits;
    digits.append(static_cast<long long>(mantissa << parts.exponent));
    out.append(digits.ref());
    out.append(".000000");
    return six_decimals::written;
  }
  const i32 shift = -parts.exponent;
  if (mantissa != 0 && shift < 128) {
    const u128 product = static_cast<u128>(mantissa) * kMillion;
    const u128 one = static_cast<u128>(1) << shift;
    const u128 whole = product >> shift;
    if (whole >= (1ull << 53)) return six_decimals::unsettled;
    scaled = static_cast<u64>(whole);
    const u128 rest = product & (one - 1);
    const u128 half = one >> 1;
    if (rest > half || (rest == half && (scaled & 1) != 0)) ++scaled;
  }
  // N and 10^6 are exact doubles, so one division rounds N / 10^6 to the
  // nearest double exactly as reading the text does.
  if (static_cast<double>(scaled) / static_cast<double>(kMillion) != std::fabs(value)) return six_decimals::not_exact;
  if (parts.negative) append_char(out, '-');
  orv::hidden::decimal_buffer digits;
  digits.append(static_cast<long long>(scaled / kMillion));
  out.append(digits.ref());
  char fraction[7] = {'.'};
  u64 rest = scaled % kMillion;
  for (i32 i = 6; i >= 1; --i) {
    fraction[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  out.append(string_const_ref(fraction, 7));
  return six_decimals::written;
}

}  // namespace

void append_double(string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  const orv::hidden::split_double parts = orv::hidden::split(value);
  // Six decimals, as stored texts have always been written, when that text
  // reads back as the same double.
  const six_decimals fixed_text = append_six_decimals(out, value, parts);
  if (fixed_text == six_decimals::written) return;
  if (fixed_text == six_decimals::unsettled) {
    orv::hidden::number_buffer fixed;
    orv::hidden::format_double(fixed, value);
    double_read read_back;
    if (parse_double(read_back, fixed.ref()) == static_cast<i32>(fixed.count) - 1 &&
        __builtin_memcmp(&read_back.value, &value, sizeof value) == 0) {
      out.append(fixed.ref());
      return;
    }
  }
  // Else the shortest digits that read back exactly, laid out as
  // ECMAScript's Number::toString does: positional from 1e-6 up to 1e21,
  // otherwise with an exponent ("1e-7", "1.5e-300").
  char digits[24];
  i32 count = 0;
  i32 point = 0;  // digits before the decimal point
  orv::hidden::digit_run run{0, 0};
  const u64 mantissa = orv::hidden::mantissa_of(parts);
  if (mantissa != 0 &&
      orv::hidden::shortest_digits(mantissa, parts.exponent, orv::hidden::halved_lower_margin(parts), run)) {
    orv::hidden::decimal_buffer text;
    text.append(static_cast<unsigned long long>(run.digits));
    count = text.ref().size();
    __builtin_memcpy(digits, text.ref().data(), static_cast<std::size_t>(count));
    point = run.exponent + count;
  } else {
    const u32 words[2] = {parts.mantissa_high, parts.mantissa_low};
    orv::hidden::dragon4_double generator(words, parts.exponent, orv::hidden::decimal_digit_generator::shortest, 0);
    orv::hidden::decimal_digit d = generator.next();
    point = d.exponent + 1;
    for (; d.digit >= 0 && count < static_cast<i32>(sizeof digits); d = generator.next()) {
      digits[count++] = static_cast<char>('0' + d.digit);
    }
  }
  if (parts.negative) append_char(out, '-');
  const string_const_ref all(digits, count);
  if (point > 0 && point <= 21) {
    if (point >= count) {
      out.append(all);
      out.append('0', point - count);
      out.append(".0");
    } else {
      out.append(all.sub(0, point));
      append_char(out, '.');
      out.append(all.sub(point));
    }
  } else if (point <= 0 && point > -6) {
    out.append("0.");
    out.append('0', -point);
    out.append(all);
  } else {
    out.append(digits[0], 1);
    if (count > 1) {
      append_char(out, '.');
      out.append(all.sub(1));
    }
    append_char(out, 'e');
    orv::hidden::decimal_buffer exponent;
    exponent.append(static_cast<long long>(point - 1));
    out.append(exponent.ref());
  }
}

void append_escaped(string& out, string_const_ref text) {
  const i64 wanted = static_cast<i64>(out.size()) + static_cast<i64>(text.size()) * 9 / 8;
  out.reserve(wanted < string::max_capacity ? static_cast<i32>(wanted) : string::max_capacity);
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* run = p;
    while (p != end) {
      const u8 c = static_cast<u8>(*p);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++p;
    }
    if (p != run) out.append(string_const_ref(run, static_cast<i32>(p - run)));
    if (p == end) break;
    const u8 c = static_cast<u8>(*p);
    if (c >= 0x80) {
      u32 code_point = 0xFFFD;
      const i32 n = utf8::decode(code_point, string_const_ref(p, static_cast<i32>(end - p)));
      p += n > 0 ? n : 1;
      // Surrogates and values beyond Unicode cannot be written as JSON text.
      if (n == 0 || (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) code_point = 0xFFFD;
      if (code_point > 0xFFFF) {
        const u32 v = code_point - 0x10000;
        append_unit_escape(out, 0xD800 | (v >> 10));
        append_unit_escape(out, 0xDC00 | (v & 0x3FF));
      } else {
        const utf8::encoded e = utf8::encode(code_point);
        out.append(string_const_ref(reinterpret_cast<const char*>(e.bytes), e.count));
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        append_unit_escape(out, c);
        break;
    }
  }
}

string escape(string_const_ref text) {
  string out;
  append_escaped(out, text);
  return out;
}

string format(const object& value, string_const_ref unit) {
  return format_with<object, &writer::value>(value, unit);
}

string format(const array& value, string_const_ref unit) {
  return format_with<array, &writer::elements>(value, unit);
}

string format(const dict& value, string_const_ref unit) {
  return format_with<dict, &writer::members>(value, unit);
}

}  // namespace orv::json
