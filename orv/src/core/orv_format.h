// orv_format.h: the "%{}" format engine.
//
//   orv::string s = orv::format("%{} rang %{02d} times (%{encode:HEX})", name, 3, bytes);
//   s.append_format("@%{}", address);
//
// A format text holds placeholders "%{" option "}" that are filled, left to
// right, with the arguments; the option may hold balanced braces and may be
// empty, and "%%{" in literal text stands for "%{". Each argument is rendered
// by the appender of its kind, which alone decides what the option means:
// - integers: printf-like options "d", "02d", ".2X", "#08x", "-10d", " 3d"
//   ("x"/"X" hexadecimal, everything else decimal; a negative number prints
//   as "-" and the magnitude, also in hexadecimal);
// - floating-point numbers: "f", "+f", "8.3f", "e", ... with exact digits
//   (shortest round-trip digits when no precision is given);
// - texts: "encode:base64", "encode:base64url", "encode:url", "decode:url",
//   "encode:hex", "encode:HEX"; any other option leaves the text unchanged
//   (never padded or cut);
// - byte arrays: the same names; by default upper-case hex;
// - pointers: "@0x" and 16 upper-case hex digits;
// - other kinds bring their own appender: a function
//     void append_format_argument(orv::string& out, const T& value, orv::string_const_ref option);
//   in T's namespace (found by argument-dependent lookup).
// The engine never fails on its format text: an unclosed "%{" is literal
// text, a placeholder without argument is copied as written, an argument
// without placeholder is appended at the end with its defaults. Only the
// growth of the output can throw ("Requested capacity too large").
// Formatting allocates nothing beyond the growth of the output.
// Thread: reentrant; no shared state.
#pragma once

#include <concepts>
#include <type_traits>

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv {

namespace hidden::format {

// One argument, erased to its address and the appenders of its kind.
struct argument {
  const void* value;
  void (*append)(string& out, const void* value, string_const_ref option);
  void (*append16)(wstring& out, const void* value, wstring_const_ref option);  // null: no 16-bit form
};

// The engine: consumes `format` up to and including the placeholder of the
// last argument and appends the result; then appends what is left of the
// format text (its placeholders copied as written).
void run(string& out, string_const_ref format, const argument* args, i32 count);
void run(wstring& out, wstring_const_ref format, const argument* args, i32 count);
// One step: the literal text up to the first placeholder and one argument;
// `format` is advanced past that placeholder.
void step(string& out, string_const_ref& format, const argument& arg);
void step(wstring& out, wstring_const_ref& format, const argument& arg);

// The parsed option of a numeric argument.
struct spec {
  static constexpr i32 no_precision = -2147483647 - 1;
  bool left_justify = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  i32 width = 0;
  i32 precision = 1;
  char conversion = 'd';
};
// Fills `parsed` from a numeric option; false (record untouched) when the
// option is not one.
[[nodiscard]] bool parse_spec(spec& parsed, string_const_ref option);
[[nodiscard]] bool parse_spec(spec& parsed, wstring_const_ref option);

// The appenders of the engine's own kinds.
void append_integer(string& out, u64 magnitude, bool negative, i32 size, string_const_ref option);
void append_integer(wstring& out, u64 magnitude, bool negative, i32 size, wstring_const_ref option);
void append_text(string& out, string_const_ref text, string_const_ref option);
void append_text(string& out, wstring_const_ref text, string_const_ref option);
void append_text(wstring& out, string_const_ref text, wstring_const_ref option);
void append_text(wstring& out, wstring_const_ref text, wstring_const_ref option);
void append_bytes(string& out, array_const_ref<u8> bytes, string_const_ref option);
void append_double(string& out, double value, string_const_ref option);
void append_float(string& out, float value, string_const_ref option);
// The same with every digit from the exact generator, bypassing the fast
// paths that append_double and append_float take where they can (tests
// compare the two).
void append_double_exact(string& out, double value, string_const_ref option);
void append_float_exact(string& out, float value, string_const_ref option);

// Arguments of the engine's own kinds: integers (enumerations too),
// floating-point numbers, texts (views, NUL-terminated character pointers and
// anything whose ref() gives a text view: strings, stable strings), byte
// arrays (views and anything whose ref() gives a byte view) and pointers.
template <class T>
inline constexpr bool is_integer_v = std::is_integral_v<T> || std::is_enum_v<T>;

template <class T, class C>
concept text_of = std::is_same_v<T, array_const_ref<C>> || std::is_same_v<T, const C*> || std::is_same_v<T, C*> ||
    requires(const T& value) {
  { value.ref() } -> std::same_as<array_const_ref<C>>;
};

template <class T>
concept bytes_kind = std::is_same_v<T, array_const_ref<u8>> || std::is_same_v<T, array_ref<u8>> ||
    requires(const T& value) {
  { value.ref() } -> std::same_as<array_const_ref<u8>>;
};

template <class C, class T>
array_const_ref<C> text_view(const T& value) {
  if constexpr (requires { value.ref(); }) {
    return value.ref();
  } else {
    return array_const_ref<C>(value);
  }
}

template <class T>
array_const_ref<u8> bytes_view(const T& value) {
  if constexpr (std::is_same_v<T, array_const_ref<u8>> || std::is_same_v<T, array_ref<u8>>) {
    return array_const_ref<u8>(value);
  } else {
    return value.ref();
  }
}

// An integer as the integer appender takes it: magnitude, sign and the size
// of its type (4 also for 8- and 16-bit types).
struct integer_value {
  u64 magnitude;
  bool negative;
  i32 size;
};

template <class T>
struct widened {
  using type = T;
};
template <class T>
requires std::is_enum_v<T>
struct widened<T> {
  using type = std::underlying_type_t<T>;
};

template <class T>
integer_value integer_of(T value) {
  using wide = typename widened<T>::type;
  const auto v = static_cast<wide>(value);
  const i32 size = sizeof(wide) == 8 ? 8 : 4;
  if constexpr (std::is_signed_v<wide>) {
    if (v < 0) return integer_value{0 - static_cast<u64>(static_cast<i64>(v)), true, size};
  }
  return integer_value{static_cast<u64>(v), false, size};
}

template <class T>
void append_value(string& out, const T& value, string_const_ref option) {
  if constexpr (is_integer_v<T>) {
    const integer_value v = integer_of(value);
    append_integer(out, v.magnitude, v.negative, v.size, option);
  } else if constexpr (std::is_same_v<T, double>) {
    append_double(out, value, option);
  } else if constexpr (std::is_same_v<T, float>) {
    append_float(out, value, option);
  } else if constexpr (text_of<T, char>) {
    append_text(out, text_view<char>(value), option);
  } else if constexpr (text_of<T, char16_t>) {
    append_text(out, text_view<char16_t>(value), option);
  } else if constexpr (bytes_kind<T>) {
    append_bytes(out, bytes_view(value), option);
  } else if constexpr (std::is_pointer_v<T>) {
    out.append_address(static_cast<const void*>(value));
  } else {
    append_format_argument(out, value, option);
  }
}

template <class T>
void append_value16(wstring& out, const T& value, wstring_const_ref option) {
  if constexpr (is_integer_v<T>) {
    const integer_value v = integer_of(value);
    append_integer(out, v.magnitude, v.negative, v.size, option);
  } else if constexpr (text_of<T, char>) {
    append_text(out, text_view<char>(value), option);
  } else {
    append_text(out, text_view<char16_t>(value), option);
  }
}

template <class T>
inline constexpr bool has_16bit_form_v = is_integer_v<T> || text_of<T, char> || text_of<T, char16_t>;

// Character arrays (literals, buffers) are passed as NUL-terminated texts.
template <class T>
struct stored {
  using type = T;
};
template <class T>
requires std::is_array_v<T>
struct stored<T> {
  using type = const std::remove_extent_t<T>*;
};
template <class T>
using stored_t = typename stored<T>::type;

template <class T>
argument make_argument(const T& value) {
  using S = stored_t<T>;
  if constexpr (std::is_array_v<T>) {
    static_assert(hidden::is_character_v<std::remove_cv_t<std::remove_extent_t<T>>>, "only character arrays");
  }
  argument arg;
  arg.value = &value;
  if constexpr (std::is_array_v<T>) {
    // The address of the array is the address of its first character.
    arg.append = [](string& out, const void* v, string_const_ref option) {
      append_value<S>(out, static_cast<S>(v), option);
    };
    arg.append16 = [](wstring& out, const void* v, wstring_const_ref option) {
      append_value16<S>(out, static_cast<S>(v), option);
    };
  } else {
    arg.append = [](string& out, const void* v, string_const_ref option) {
      append_value<S>(out, *static_cast<const S*>(v), option);
    };
    if constexpr (has_16bit_form_v<S>) {
      arg.append16 = [](wstring& out, const void* v, wstring_const_ref option) {
        append_value16<S>(out, *static_cast<const S*>(v), option);
      };
    } else {
      arg.append16 = nullptr;
    }
  }
  return arg;
}

}  // namespace hidden::format

// A new string holding the formatted text.
template <class... Args>
string format(string_const_ref format_text, const Args&... args) {
  string out;
  if constexpr (sizeof...(Args) == 0) {
    hidden::format::run(out, format_text, nullptr, 0);
  } else {
    const hidden::format::argument list[] = {hidden::format::make_argument(args)...};
    hidden::format::run(out, format_text, list, static_cast<i32>(sizeof...(Args)));
  }
  return out;
}

template <class... Args>
wstring format(wstring_const_ref format_text, const Args&... args) {
  static_assert((hidden::format::has_16bit_form_v<hidden::format::stored_t<Args>> && ...),
                "only integers and texts format into 16-bit text");
  wstring out;
  if constexpr (sizeof...(Args) == 0) {
    hidden::format::run(out, format_text, nullptr, 0);
  } else {
    const hidden::format::argument list[] = {hidden::format::make_argument(args)...};
    hidden::format::run(out, format_text, list, static_cast<i32>(sizeof...(Args)));
  }
  return out;
}

template <class C>
template <class... Args>
basic_string<C>& basic_string<C>::append_format(view format_text, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    hidden::format::run(*this, format_text, nullptr, 0);
  } else {
    const hidden::format::argument list[] = {hidden::format::make_argument(args)...};
    hidden::format::run(*this, format_text, list, static_cast<i32>(sizeof...(Args)));
  }
  return *this;
}

template <class C>
template <class Arg>
basic_string<C>& basic_string<C>::append_format_step(view& format_text, const Arg& arg) {
  hidden::format::step(*this, format_text, hidden::format::make_argument(arg));
  return *this;
}

}  // namespace orv
