/*
 * Serves folder paths, environment references and code page text on top of the `platform`
 * functions, which supply the system's values. Variable names, values and paths cross that border
 * as UTF-8, so 16-bit text is converted on each side of it. Text bound for a code page takes the
 * first route that knows the page: the UTF-8 encoder here, the charset tables, then the system's
 * converter. No state is kept between calls.
 */
#include "orv_win_shell.h"

#include "orv_charset.h"
#include "orv_win_error.h"

namespace orv::win {
namespace {

bool is_high_surrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

bool is_low_surrogate(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// UTF-16 to UTF-8 as the system conversion does it: a surrogate without its
// partner becomes U+FFFD.
void append_utf8(string& out, wstring_const_ref text) {
  // Only an estimate of one and a half bytes per unit; many three-byte characters make the string
  // grow further.
  out.reserve(out.size() + text.size() + text.size() / 2);
  for (i32 i = 0; i < text.size(); ++i) {
    u32 c = text[i];
    // The bounds test precedes the read of the partner, so a high surrogate at the text's end
    // counts as lone.
    if (is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, encoded
      // below as F0 9F 98 80. The extra step of `i` keeps the low half from being seen again as a
      // lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (is_high_surrogate(text[i]) || is_low_surrogate(text[i])) {
      c = 0xFFFD;
    }
    char bytes[4];
    i32 n = 0;
    if (c < 0x80) {
      bytes[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
      bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
      bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
      bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
      bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    out.append(string_const_ref(bytes, n));
  }
}

// The index of the first "%" at or after `from`, or the text's size.
i32 find_percent(wstring_const_ref text, i32 from) {
  while (from < text.size() && text[from] != u'%') ++from;
  return from;
}

// The foundation's own single-byte tables by code page number; 0 when the
// code page has none.
u32 table_for(u32 code_page) {
  switch (code_page) {
    case 1250:
      return charset::windows_1250;
    case 1252:
      return charset::windows_1252;
    case 28591:
      return charset::iso_8859_1;
    case 28592:
      return charset::iso_8859_2;
    case 850:
      return charset::ibm850;
    case 852:
      return charset::ibm852;
    default:
      return charset::none;
  }
}

}  // namespace

bool get_known_folder_path(wstring& out, const uuid& id, u32, const void*, error_stack* errors) {
  string path;
  const i32 result = platform::known_folder(id, path);
  if (result < 0) {
    if (errors != nullptr) errors->add(com::error::domain(), result, ORV_HERE, "SHGetKnownFolderPath()");
    return false;
  }
  out.append_utf8(path);
  return true;
}

wstring& expand_environment_strings(wstring& out, wstring_const_ref input) {
  i32 at = 0;
  while (at < input.size()) {
    const i32 open = find_percent(input, at);
    // With no "%" left, `open` is the size and `close` takes it too, so one test covers a missing
    // opening and a missing closing sign.
    const i32 close = open < input.size() ? find_percent(input, open + 1) : input.size();
    if (close == input.size()) {
      out.append(input.sub(at));  // no complete reference left
      break;
    }
    out.append(input.sub(at, open - at));
    const wstring_const_ref name = input.sub(open + 1, close - open - 1);
    string name_utf8;
    string value;
    name_utf8.append_utf16(name);
    // "%%" has an empty name and stays "%%" without a lookup. A variable set to empty text counts
    // as found, so its reference disappears.
    if (!name.empty() && platform::environment_value(name_utf8, value)) {
      out.append_utf8(value);
    } else {
      out.append(input.sub(open, close - open + 1));  // left as written
    }
    // The closing sign is used up either way: after "%A%" in "%A%B%", the rest "B%" is copied as
    // it stands.
    at = close + 1;
  }
  return out;
}

string to_multibyte(wstring_const_ref text, u32 code_page) {
  string out;
  // Returns before the code page is looked at, so empty text does not throw even for an unknown
  // page.
  if (text.empty()) return out;
  switch (code_page) {
    case 0:  // the system's ANSI code page
    case 1:  // the system's OEM code page
    case 3:  // the thread's ANSI code page
    case 65001:
      append_utf8(out, text);
      return out;
    default:
      break;
  }
  if (const u32 table = table_for(code_page); table != charset::none) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "16-bit text is read as UTF-16LE bytes");
    const string_const_ref bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    charset::convert(out, table, bytes, charset::utf_16le, 0xFFFD);
    return out;
  }
  if (const i32 failure = platform::convert_with_system(out, text, code_page); failure != 0) {
    throw_platform_exception(static_cast<u32>(failure), ORV_HERE,
                             "::WideCharToMultiByte( codePage, 0, wstr.data(), wstr.size(), 0, 0, 0, 0)", true);
  }
  return out;
}

}  // namespace orv::win
