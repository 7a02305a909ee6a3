// orv_path.h: the library's file-system path, a plain value.
//
// A path is a root and a list of components, parsed from 16-bit text in
// which both "\" and "/" separate names. The root is one of four forms,
// always stored with backslashes:
//   ""            relative path
//   "\"           the root of the current drive (on Linux: "/")
//   "C:\"         a drive root (three characters)
//   "\\server\"   a network server; its share is the first component
// Components are kept as parsed: "." and ".." stay, doubled separators give
// empty components, letter case is kept, nothing is resolved against the
// current folder and nothing touches the file system.
// The native text is the root followed by the components joined with the
// native separator, "/" on Linux (so "\" becomes "/" and C:\a\b prints as
// C:/a/b); the 8-bit form is in the system's code page, UTF-8 here. The file layer refuses drive and server
// roots on Linux (see root_kind()).
// Names are checked by is_valid() against the Windows rules (1 to 259
// characters, no controls, none of <>:"/\|?*, no leading or trailing white
// space). A valid name may still be too long for a Linux file system, whose
// limit is 255 UTF-8 bytes per name; the file layer reports that.
// Thread: a plain value without shared state; thread-compatible.
// Errors: only growth of the strings and arrays can throw.
#pragma once

#include <utility>

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::filesystem2 {

class path {
 public:
  // The separator of native text.
  static constexpr char16_t native_separator = u'/';

  enum class root_kind : u8 {
    relative,       // ""
    current_drive,  // "\"
    drive,          // a character, ":" and "\"
    server,         // "\\", a server name and "\"
    other,          // none of these (only an invalid root reads so)
  };

  path() = default;
  path(const path& other) = default;
  path(path&& other) noexcept = default;
  path& operator=(const path& other) = default;
  path& operator=(path&& other) noexcept = default;
  ~path() = default;

  // Replaces `out` with the root and components of `text`; always true.
  static bool parse(path& out, wstring_const_ref text);

  const wstring& root() const noexcept { return root_; }
  array_const_ref<wstring> components() const noexcept { return components_.ref(); }
  root_kind kind() const noexcept { return kind_of_root(root_); }
  static root_kind kind_of_root(wstring_const_ref root) noexcept;

  // A root of a known form (a drive root needs a letter, a server root a
  // valid server name), at least one component when there is no root, every
  // component "." or ".." or a valid name, and, below a root, no ".." that
  // climbs above it. Relative paths may begin with "..".
  bool is_valid() const;
  // Both empty, both "\", drive roots of the same letter or server roots of
  // the same server name (letters compared ignoring ASCII case; the server
  // name of `b` must be valid).
  static bool same_root(wstring_const_ref a, wstring_const_ref b);

  // The native text of the whole path.
  wstring to_wstring() const;
  // Appends the root and the first `count` components in native text.
  wstring& format(wstring& out, u32 count) const;
  // The same as UTF-8.
  string& format(string& out, u32 count) const;

  // Appends `name` as one new component, unchecked and unsplit.
  friend path operator/(path&& base, wstring_const_ref name) {
    base.components_.push_back(wstring(name));
    return std::move(base);
  }

 private:
  wstring root_;
  array<wstring> components_;
};

namespace hidden {

// The index of the last "." of a name (a leading dot counts); the name's
// length when it has none or is "." or "..".
i32 find_extension(wstring_const_ref name) noexcept;
// With an extension beginning with ".", replaces everything from the name's
// extension dot on; otherwise adds a "." when the name has none and replaces
// everything after it (a.txt with md gives a.md; a with md gives a.md).
wstring& replace_extension(wstring& name, wstring_const_ref extension);
// The name test of is_valid() and its server-name test.
bool is_valid_name(wstring_const_ref name) noexcept;
bool is_valid_server_name(wstring_const_ref name) noexcept;

}  // namespace hidden
}  // namespace orv::filesystem2
