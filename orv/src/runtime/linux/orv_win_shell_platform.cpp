// Folders, environment and code pages on Linux: the local application-data
// folder follows the XDG base directory specification ($XDG_DATA_HOME, else
// ~/.local/share), environment values come from getenv, and code pages
// without a table of our own are converted by glibc's iconv.
#include <errno.h>
#include <iconv.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "orv_win_shell.h"

#include "orv_word_access.h"

namespace orv::win::platform {
namespace {

constexpr i32 kFail = static_cast<i32>(0x80004005u);        // E_FAIL
constexpr i32 kInvalidArg = static_cast<i32>(0x80070057u);  // E_INVALIDARG

bool same_id(const uuid& a, const uuid& b) {
  if (a.time_low != b.time_low || a.time_mid != b.time_mid || a.time_hi_and_version != b.time_hi_and_version) {
    return false;
  }
  for (i32 i = 0; i < 8; ++i) {
    if (a.clock_seq_and_node[i] != b.clock_seq_and_node[i]) return false;
  }
  return true;
}

// The home folder: $HOME, else the password database's entry.
bool home_folder(string& path) {
  if (const char* home = getenv("HOME"); home != nullptr && home[0] == '/') {
    path.append(home);
    return true;
  }
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return false;
  }
  path.append(found->pw_dir);
  return true;
}

// The iconv name of a Windows code page.
void iconv_name(char (&name)[32], u32 code_page) {
  const char* fixed = nullptr;
  switch (code_page) {
    case 2:
      fixed = "MACINTOSH";
      break;
    case 20127:
      fixed = "ASCII";
      break;
    case 20866:
      fixed = "KOI8-R";
      break;
    case 21866:
      fixed = "KOI8-U";
      break;
    case 28603:
      fixed = "ISO-8859-13";
      break;
    case 28605:
      fixed = "ISO-8859-15";
      break;
    case 50220:
      fixed = "ISO-2022-JP";
      break;
    case 51932:
      fixed = "EUC-JP";
      break;
    case 51949:
      fixed = "EUC-KR";
      break;
    case 54936:
      fixed = "GB18030";
      break;
    case 65000:
      fixed = "UTF-7";
      break;
    // UTF-16 and UTF-32 are no 8-bit targets.
    case 1200:
    case 1201:
    case 12000:
    case 12001:
      fixed = "";
      break;
    default:
      break;
  }
  if (fixed != nullptr) {
    snprintf(name, sizeof name, "%s", fixed);
  } else if (code_page >= 28593 && code_page <= 28599) {
    snprintf(name, sizeof name, "ISO-8859-%u", code_page - 28590);
  } else {
    snprintf(name, sizeof name, "CP%u", code_page);
  }
}

}  // namespace

bool environment_value(string_const_ref name, string& value) {
  const string terminated(name);
  const char* found = getenv(terminated.c_str());
  if (found == nullptr) return false;
  value.append(found);
  return true;
}

i32 known_folder(const uuid& id, string& path) {
  if (!same_id(id, folder_id::local_app_data)) return kInvalidArg;
  if (const char* data_home = getenv("XDG_DATA_HOME"); data_home != nullptr && data_home[0] == '/') {
    path.append(data_home);
    return 0;
  }
  if (!home_folder(path)) return kFail;
  path.append("/.local/share");
  return 0;
}

i32 convert_with_system(string& out, wstring_const_ref text, u32 code_page) {
  char name[32];
  iconv_name(name, code_page);
  if (name[0] == 0) return EINVAL;
  const iconv_t converter = iconv_open(name, "UTF-16LE");
  if (converter == reinterpret_cast<iconv_t>(-1)) return errno;
  char* in = const_cast<char*>(reinterpret_cast<const char*>(text.data()));
  std::size_t in_left = static_cast<std::size_t>(text.size()) * 2;
  char chunk[512];
  bool finishing = false;
  for (;;) {
    char* chunk_end = chunk;
    std::size_t chunk_left = sizeof chunk;
    // With no input left, one more call writes a stateful encoding's return
    // to its initial state.
    const std::size_t result = finishing ? iconv(converter, nullptr, nullptr, &chunk_end, &chunk_left)
                                         : iconv(converter, &in, &in_left, &chunk_end, &chunk_left);
    const int failure = result == static_cast<std::size_t>(-1) ? errno : 0;
    out.append(string_const_ref(chunk, static_cast<i32>(chunk_end - chunk)));
    if (failure == E2BIG) continue;
    if (failure == EILSEQ || failure == EINVAL) {
      // A character the code page lacks, or a surrogate without its
      // partner: "?" in its place, as the system conversion writes.
      out.append("?");
      if (in_left < 2) break;
      const char16_t unit = orv::hidden::load_le16(reinterpret_cast<const u8*>(in));
      const bool pair = unit >= 0xD800 && unit <= 0xDBFF && in_left >= 4 && static_cast<u8>(in[3]) >= 0xDC &&
                        static_cast<u8>(in[3]) <= 0xDF;
      const std::size_t skipped = pair ? 4 : 2;
      in += skipped;
      in_left -= skipped;
      continue;
    }
    if (failure != 0) {
      iconv_close(converter);
      return failure;
    }
    if (finishing) break;
    finishing = true;
  }
  iconv_close(converter);
  return 0;
}

}  // namespace orv::win::platform
