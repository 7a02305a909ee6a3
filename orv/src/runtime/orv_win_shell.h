// orv_win_shell.h: per-user folders, environment references in configured
// paths, and 16-bit text in 8-bit code pages.
//
// - get_known_folder_path() finds a folder by its known-folder id. This
//   platform knows the local application-data folder: $XDG_DATA_HOME when
//   it is an absolute path, else $HOME/.local/share. Other ids, and a
//   missing home, fail with an entry on the caller's error stack.
// - expand_environment_strings() replaces %NAME% references by the values
//   of the environment variables; references to undefined variables stay as
//   written.
// - to_multibyte() converts to a Windows code page: 0 (the system's code
//   page, UTF-8 here) and 65001 give UTF-8, lone surrogates becoming U+FFFD;
//   1250, 1252, 28591, 28592, 850 and 852 use the foundation's tables; the
//   others go through the C library's converters (iconv). Characters a code
//   page lacks become "?".
// Thread: thread-safe (the environment is only read; nothing may change it
//   while other threads run).
// Errors: get_known_folder_path() reports through its result and the
//   optional error stack ("COM" domain, note "SHGetKnownFolderPath()");
//   to_multibyte() throws orv::win::platform_exception for a code page the
//   system cannot convert to; growth of the outputs may throw "Requested
//   capacity too large".
#pragma once

#include "orv_array_ref.h"
#include "orv_error.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_uuid.h"

namespace orv::win {

namespace folder_id {

// FOLDERID_LocalAppData and FOLDERID_System.
inline constexpr uuid local_app_data{0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
inline constexpr uuid system{0x1AC14E77, 0x02E7, 0x4E5D, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}};

}  // namespace folder_id

// Appends the folder's path to `out` and returns true; on failure leaves
// `out` unchanged, adds one entry {the HRESULT, "COM", here,
// "SHGetKnownFolderPath()"} to `errors` when given and returns false.
// `flags` and `token` are accepted for the callers' sake and not used here.
[[nodiscard]] bool get_known_folder_path(wstring& out, const uuid& id, u32 flags, const void* token,
                                         error_stack* errors);

// Appends `input` with every %NAME% of a defined variable replaced by its
// value; returns `out`.
wstring& expand_environment_strings(wstring& out, wstring_const_ref input);

// A new string holding `text` in the code page.
string to_multibyte(wstring_const_ref text, u32 code_page);

namespace platform {

// The platform's layer (linux/orv_win_shell_platform.cpp).
// The value of an environment variable (UTF-8); false when it is not set.
[[nodiscard]] bool environment_value(string_const_ref name, string& value);
// The path of a known folder (UTF-8), or the HRESULT of the failure.
[[nodiscard]] i32 known_folder(const uuid& id, string& path);
// Appends `text` converted to the code page, "?" for characters it lacks;
// 0 on success, else the errno value of the failure (EINVAL: no such code
// page).
[[nodiscard]] i32 convert_with_system(string& out, wstring_const_ref text, u32 code_page);

}  // namespace platform
}  // namespace orv::win
