/*
 * Splits path text into a root and components, checks them, and joins them again as native text.
 * parse() accepts nearly anything and normalizes only the root's separators; is_valid() judges the
 * result later, using the name rules at the end of the file. Both format() overloads share one
 * template, which converts to the system code page only for 8-bit output.
 */
#include "orv_path.h"

#include <utility>

#include "orv_ascii.h"
#include "orv_unicode.h"
#include "orv_win_shell.h"

namespace orv::filesystem2 {
namespace {

// 8-bit paths are in the system's code page (UTF-8 here).
constexpr u32 kSystemCodePage = 0;

bool is_separator(char16_t c) {
  return c == u'\\' || c == u'/';
}

// Position of the next separator at or after `from`, or the text's size.
i32 next_separator(wstring_const_ref text, i32 from) {
  while (from < text.size() && !is_separator(text[from])) ++from;
  return from;
}

bool is_control(char16_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_white_space(char16_t c) {
  return unicode::is_white_space(c);
}

// Control characters count as barred too, whatever the list holds.
bool contains_any(wstring_const_ref text, const char16_t* barred) {
  for (const char16_t c : text) {
    if (is_control(c)) return true;
    for (const char16_t* b = barred; *b != 0; ++b) {
      if (c == *b) return true;
    }
  }
  return false;
}

// The rules both names share: not empty, no white space at either end, no
// control character, none of the barred characters.
bool passes_name_rules(wstring_const_ref name, const char16_t* barred) {
  // The empty test comes first because the next two index the first and last character.
  return !name.empty() && !is_white_space(name[0]) && !is_white_space(name[name.size() - 1]) &&
         !contains_any(name, barred);
}

// Needs a root of the server kind, whose minimum of 4 characters leaves a name of at least one:
// "\\srv\" has 6, so 3 are taken from position 2.
wstring_const_ref server_of(wstring_const_ref root) {
  return root.sub(2, root.size() - 3);
}

bool is_dot(wstring_const_ref name) {
  return name.size() == 1 && name[0] == u'.';
}

bool is_dot_dot(wstring_const_ref name) {
  return name.size() == 2 && name[0] == u'.' && name[1] == u'.';
}

// Appends the root with its backslashes turned into native separators.
template <class C>
void append_native(basic_string<C>& out, wstring_const_ref text) {
  i32 start = 0;
  // Runs one step past the end so that the text after the last backslash is written too. "\\srv\"
  // gives two empty runs, "srv" and a final empty run, hence "//srv/".
  for (i32 i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != u'\\') continue;
    const wstring_const_ref run = text.sub(start, i - start);
    if constexpr (sizeof(C) == 1) {
      out.append(win::to_multibyte(run, kSystemCodePage));
    } else {
      out.append(run);
    }
    if (i < text.size()) out.append(static_cast<C>(path::native_separator), 1);
    start = i + 1;
  }
}

template <class C>
basic_string<C>& format_native(basic_string<C>& out, const wstring& root, array_const_ref<wstring> components,
                               u32 count) {
  append_native(out, root);
  // Compared as unsigned before the cast, so a huge count is cut to the number of components
  // instead of turning negative.
  const i32 n = count < static_cast<u32>(components.size()) ? static_cast<i32>(count) : components.size();
  for (i32 i = 0; i < n; ++i) {
    // No separator before the first component: a parsed root is empty or already ends in one.
    if (i > 0) out.append(static_cast<C>(path::native_separator), 1);
    if constexpr (sizeof(C) == 1) {
      out.append(win::to_multibyte(components[i], kSystemCodePage));
    } else {
      out.append(components[i]);
    }
  }
  return out;
}

}  // namespace

bool path::parse(path& out, wstring_const_ref text) {
  // Built aside and moved at the end, so a throwing growth leaves `out` as it was and `text` may
  // view a string inside `out`.
  path parsed;
  const i32 n = text.size();
  i32 at = 0;
  if (n >= 2 && text[1] == u':' && (n == 2 || is_separator(text[2]))) {
    // A drive root; the letter is checked by is_valid(). "C:name" falls
    // through and becomes a plain component.
    const char16_t root[] = {text[0], u':', u'\\', 0};
    parsed.root_ = root;
    // "C:" alone gets the root "C:\" as well, but has no separator to skip.
    at = n == 2 ? 2 : 3;
  } else if (n >= 3 && is_separator(text[0]) && is_separator(text[1]) && !is_separator(text[2])) {
    // Exactly two leading separators reach this; with three, "\\\a" gets the root "\" and the
    // components "", "" and "a".
    const i32 end = next_separator(text, 2);
    parsed.root_ = u"\\\\";
    parsed.root_.append(text.sub(2, end - 2)).append(u'\\', 1);
    // "\\srv" without a closing separator still gets the root "\\srv\" and no components.
    at = end < n ? end + 1 : n;
  } else if (n >= 1 && is_separator(text[0])) {
    parsed.root_ = u"\\";
    at = 1;
  }
  // One component per separator-delimited run, empty runs included; a
  // separator at the very end adds none.
  while (at < n) {
    // "a//b/" gives "a", "" and "b"; is_valid() later refuses the empty one.
    const i32 end = next_separator(text, at);
    parsed.components_.push_back(wstring(text.sub(at, end - at)));
    at = end + 1;
  }
  out = std::move(parsed);
  return true;
}

path::root_kind path::kind_of_root(wstring_const_ref root) noexcept {
  const i32 n = root.size();
  if (n == 0) return root_kind::relative;
  if (n == 1 && root[0] == u'\\') return root_kind::current_drive;
  // Any first character passes here, so "1:\" is of the drive kind until is_valid() looks at the
  // letter.
  if (n == 3 && root[1] == u':' && root[2] == u'\\') return root_kind::drive;
  if (n >= 4 && root[0] == u'\\' && root[1] == u'\\' && root[n - 1] == u'\\') return root_kind::server;
  return root_kind::other;
}

bool path::is_valid() const {
  switch (kind()) {
    case root_kind::relative:
      if (components_.empty()) return false;
      break;
    case root_kind::current_drive:
      break;
    case root_kind::drive:
      if (!unicode::is_alphabetic(root_[0])) return false;
      break;
    case root_kind::server:
      if (!hidden::is_valid_server_name(server_of(root_))) return false;
      break;
    case root_kind::other:
      return false;
  }
  for (const wstring& name : components_) {
    if (!is_dot(name) && !is_dot_dot(name) && !hidden::is_valid_name(name)) return false;
  }
  if (root_.empty()) return true;
  // Walking back from the last component, names climbed out of by a later
  // ".." cancel it; a ".." left over climbs above the root.
  i32 depth = 0;
  // "a", ".." ends at 0 and passes; "..", "a" ends at -1, because a name counts only while a later
  // ".." is waiting for it.
  for (i32 i = components_.size(); i-- > 0;) {
    if (is_dot_dot(components_[i])) {
      --depth;
    } else if (!is_dot(components_[i]) && depth < 0) {
      ++depth;
    }
  }
  return depth >= 0;
}

bool path::same_root(wstring_const_ref a, wstring_const_ref b) {
  const root_kind kind = kind_of_root(a);
  if (kind != kind_of_root(b)) return false;
  switch (kind) {
    case root_kind::relative:
    case root_kind::current_drive:
      return true;
    case root_kind::drive:
      return ascii::to_lower(a[0]) == ascii::to_lower(b[0]);
    case root_kind::server:
      // Checking `b` alone is enough to refuse a malformed name, since `a` must then match it
      // apart from case.
      return hidden::is_valid_server_name(server_of(b)) && wstring::equals_nocase(server_of(a), server_of(b));
    case root_kind::other:
      break;
  }
  return false;
}

wstring path::to_wstring() const {
  wstring out;
  format(out, static_cast<u32>(components_.size()));
  return out;
}

wstring& path::format(wstring& out, u32 count) const {
  return format_native(out, root_, components_.ref(), count);
}

string& path::format(string& out, u32 count) const {
  return format_native(out, root_, components_.ref(), count);
}

namespace hidden {

// Searches from the end: "a.tar.gz" gives 5, ".profile" gives 0 and "name." gives 4.
i32 find_extension(wstring_const_ref name) noexcept {
  if (is_dot(name) || is_dot_dot(name)) return name.size();
  for (i32 i = name.size(); i-- > 0;) {
    if (name[i] == u'.') return i;
  }
  return name.size();
}

wstring& replace_extension(wstring& name, wstring_const_ref extension) {
  i32 dot = find_extension(name);
  if (!extension.empty() && extension[0] == u'.') {
    name.resize(dot);
    return name.append(extension);
  }
  // `dot` is still the old length, which is now the index of the added dot, so the resize keeps
  // it. An empty extension therefore leaves "a." from "a.txt".
  if (dot == name.size()) name.append(u'.', 1);
  name.resize(dot + 1);
  return name.append(extension);
}

bool is_valid_name(wstring_const_ref name) noexcept {
  // The length counts 16-bit units, so a character outside the basic plane takes two of the 259.
  return name.size() <= 259 && passes_name_rules(name, u"<>:\"/\\|?*");
}

// Unlike file names, server names have no length limit here; dots are allowed, so "srv.local"
// passes.
bool is_valid_server_name(wstring_const_ref name) noexcept {
  return passes_name_rules(name, u"\"/\\[]:|<>+=;,?");
}

}  // namespace hidden
}  // namespace orv::filesystem2
