/*
 * Answers class questions about one code point by binary search in constant tables of half-open
 * ranges, and cleans UTF-8 text in place. The five class functions differ only in the table they
 * hand to in_table, which needs its ranges in ascending order without overlap. The cleaner takes
 * its notion of a valid sequence from utf8::sequence_length and never lengthens the text.
 */
#include "orv_unicode.h"

namespace orv {
namespace {

struct code_range {
  u32 first;
  u32 end;  // exclusive
};

constexpr code_range kAlphabetic[] = {
#include "orv_unicode_alphabetic.inc"
};
static_assert(sizeof(kAlphabetic) / sizeof(kAlphabetic[0]) == 540);

constexpr code_range kDecimalDigit[] = {{0x30, 0x3A}};

constexpr code_range kIdeographic[] = {
    {0x3006, 0x3008}, {0x3021, 0x302A},   {0x3038, 0x303B},   {0x3400, 0x4DB6},   {0x4E00, 0x9FCD},   {0xF900, 0xFA6E},
    {0xFA70, 0xFADA}, {0x20000, 0x2A6D7}, {0x2A700, 0x2B735}, {0x2B740, 0x2B81E}, {0x2F800, 0x2FA1E},
};

// With exclusive ends the last members are U+2FDE and U+9FAE.
constexpr code_range kCjk[] = {{0x2E80, 0x2FDF}, {0x4E00, 0x9FAF}};

constexpr code_range kWhiteSpace[] = {
    {0x0009, 0x000E}, {0x0020, 0x0021}, {0x0085, 0x0086}, {0x00A0, 0x00A1}, {0x1680, 0x1681}, {0x180E, 0x180F},
    {0x2000, 0x200B}, {0x2028, 0x202A}, {0x202F, 0x2030}, {0x205F, 0x2060}, {0x3000, 0x3001},
};

// Upper-bound search: k = the number of ranges whose first value is not above
// the code point; the code point is in the class when it lies below the end
// of range k - 1.
template <std::size_t N>
bool in_table(const code_range (&table)[N], u32 code_point) noexcept {
  // For U+3007 in kIdeographic the probes hit entries 5, 2 and 1, all too high, then entry 0;
  // first ends at 1 and 0x3007 < 0x3008 gives true.
  std::size_t first = 0;
  std::size_t count = N;
  while (count > 0) {
    const std::size_t half = count / 2;
    if (table[first + half].first <= code_point) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  // A first of 0 means the code point lies below the whole table, so there is no range to look at.
  return first > 0 && code_point < table[first - 1].end;
}

// E2 80 8E, E2 80 8F, E2 80 AA..AE: U+200E, U+200F, U+202A-U+202E.
bool is_direction_mark(const char* p) noexcept {
  // Reads up to three bytes, so the caller must have confirmed a three-byte sequence first.
  if (static_cast<u8>(p[0]) != 0xE2 || static_cast<u8>(p[1]) != 0x80) return false;
  const u8 last = static_cast<u8>(p[2]);
  return last == 0x8E || last == 0x8F || (last >= 0xAA && last <= 0xAE);
}

}  // namespace

namespace utf8 {

string& remove_invalid_and_direction_marks(string& text) noexcept {
  char* data = text.data();
  const i32 size = text.size();
  i32 write = 0;
  i32 read = 0;
  while (read < size) {
    const i32 length = sequence_length(string_const_ref(data + read, size - read));
    if (length == 0) {
      // Only one byte is dropped, so reading resumes at the very next one: in E2 41 the E2 goes
      // and the "A" stays.
      ++read;
      continue;
    }
    if (length == 3 && is_direction_mark(data + read)) {
      read += 3;
      continue;
    }
    if (write != read) {
      // Copying upwards works although the areas may overlap, because write is never ahead of
      // read.
      for (i32 i = 0; i < length; ++i) data[write + i] = data[read + i];
    }
    write += length;
    read += length;
  }
  if (write != size) text.resize(write);
  return text;
}

}  // namespace utf8

namespace unicode {

bool is_alphabetic(u32 code_point) noexcept {
  return in_table(kAlphabetic, code_point);
}
bool is_decimal_digit(u32 code_point) noexcept {
  return in_table(kDecimalDigit, code_point);
}
bool is_ideographic(u32 code_point) noexcept {
  return in_table(kIdeographic, code_point);
}
bool is_cjk(u32 code_point) noexcept {
  return in_table(kCjk, code_point);
}
bool is_white_space(u32 code_point) noexcept {
  return in_table(kWhiteSpace, code_point);
}

}  // namespace unicode
}  // namespace orv
