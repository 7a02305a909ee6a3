// orv_ascii.h: ASCII character classes and case folding.
// Protocol text (headers, URIs, numbers, markup) is classified by its ASCII
// meaning alone, never by the C locale: these functions take any character
// type (char, char16_t, u8, u32 code points) and treat every value outside
// ASCII as belonging to no class and having no case. <cctype> is not used
// anywhere for this.
// Thread: pure functions.
#pragma once

#include "orv_types.h"

namespace orv::ascii {

namespace hidden {

// The value of a character as an unsigned number (a signed char above 0x7F
// becomes a large value, outside every class).
template <class C>
constexpr u32 value(C c) noexcept {
  return static_cast<u32>(c);
}

}  // namespace hidden

template <class C>
constexpr bool is_digit(C c) noexcept {
  return hidden::value(c) - u32{'0'} < 10;
}
template <class C>
constexpr bool is_upper(C c) noexcept {
  return hidden::value(c) - u32{'A'} < 26;
}
template <class C>
constexpr bool is_lower(C c) noexcept {
  return hidden::value(c) - u32{'a'} < 26;
}
template <class C>
constexpr bool is_alpha(C c) noexcept {
  return is_upper(c) || is_lower(c);
}
template <class C>
constexpr bool is_alnum(C c) noexcept {
  return is_digit(c) || is_alpha(c);
}
template <class C>
constexpr bool is_hex_digit(C c) noexcept {
  return is_digit(c) || hidden::value(c) - u32{'a'} < 6 || hidden::value(c) - u32{'A'} < 6;
}

// 0-15 for a hexadecimal digit (either case), -1 for anything else.
template <class C>
constexpr i32 hex_value(C c) noexcept {
  const u32 v = hidden::value(c);
  if (v - u32{'0'} < 10) return static_cast<i32>(v - u32{'0'});
  if (v - u32{'a'} < 6) return static_cast<i32>(v - u32{'a'} + 10);
  if (v - u32{'A'} < 6) return static_cast<i32>(v - u32{'A'} + 10);
  return -1;
}

// White space as the C locale knows it: space, tab, LF, VT, FF, CR.
template <class C>
constexpr bool is_space(C c) noexcept {
  return hidden::value(c) == u32{' '} || hidden::value(c) - u32{'\t'} < 5;
}

// Space or tab (RFC 5234 appendix B.1 "WSP").
template <class C>
constexpr bool is_blank(C c) noexcept {
  return hidden::value(c) == u32{' '} || hidden::value(c) == u32{'\t'};
}

// The white space of markup and data formats: space, tab, LF and CR (XML
// 1.0 section 2.3 "S"; JSON, RFC 8259 section 2 "ws").
template <class C>
constexpr bool is_markup_space(C c) noexcept {
  const u32 v = hidden::value(c);
  return v == u32{' '} || v == u32{'\t'} || v == u32{'\n'} || v == u32{'\r'};
}

// 'A'-'Z' to 'a'-'z' and back; every other value unchanged.
template <class C>
constexpr C to_lower(C c) noexcept {
  return is_upper(c) ? static_cast<C>(hidden::value(c) + (u32{'a'} - u32{'A'})) : c;
}
template <class C>
constexpr C to_upper(C c) noexcept {
  return is_lower(c) ? static_cast<C>(hidden::value(c) - (u32{'a'} - u32{'A'})) : c;
}

}  // namespace orv::ascii
