// orv_filesystem2.h: the file system: copying, moving, folders, listing,
// recursive clearing, kinds and modification times of entries, and
// whole-file reads, writes and replacements.
//
// Every save of user data goes through write_file_replacing(): the bytes go
// to "<target>.temp", which is synced and then renamed over the target, and
// the folder is synced, so after a crash the target holds either its old or
// its complete new content (a ".temp" file may be left beside it).
//
// Result codes (u32, each operation its own set; 0 is success):
//   copy, move       1 other, 2 not found, 3 target exists, 4 access denied,
//                    5 sharing violation
//   create_folder    1 other, 2 not found, 3 exists, 4 access denied
//   create_folders   1 other, 2 access denied on some level
//   remove_file      1 other, 2 not found, 3 access denied, 4 sharing violation
//   remove_folder    1 other, 2 not found, 3 not empty, 4 access denied,
//                    5 sharing violation
//   folder::list     1 other, 2 folder not found, 3 access denied
// Every failing system call is logged as a Debug incident named after the
// call ("CopyFile()", "MoveFileEx()", "CreateDirectory()", "DeleteFile()",
// "RemoveDirectory()", "FindFirstFile()", "FindNextFile()") with the paths
// and the field "System Error".
// Recursive clearing never follows a symbolic link: a link is listed as a
// file entry and removed as such, so nothing outside the folder is touched.
// Native texts are those of orv_filesystem2_file.h.
// Thread: any thread; no shared state.
// Errors: the code forms never throw for platform failures; the forms
//   without a code throw `orv::win::platform_exception`; the whole-file
//   operations never throw for platform failures.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_callback.h"
#include "orv_path.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::filesystem2 {

// Result codes. They are plain u32 values, not an error domain; each
// operation has its own set, derived from the system error of the failing
// call.
// copy() and move().
struct copy_result {
  enum code : u32 {
    success = 0,
    other_error = 1,
    not_found = 2,
    target_exists = 3,
    access_denied = 4,
    sharing_violation = 5,
  };
};
// create_folder().
struct create_folder_result {
  enum code : u32 { success = 0, other_error = 1, not_found = 2, already_exists = 3, access_denied = 4 };
};
// create_folders() and create_parent_folders().
struct create_folders_result {
  enum code : u32 { success = 0, other_error = 1, access_denied = 2 };
};
// remove_file().
struct remove_file_result {
  enum code : u32 { success = 0, other_error = 1, not_found = 2, access_denied = 3, sharing_violation = 4 };
};
// remove_folder().
struct remove_folder_result {
  enum code : u32 {
    success = 0,
    other_error = 1,
    not_found = 2,
    not_empty = 3,
    access_denied = 4,
    sharing_violation = 5,
  };
};
// folder::list().
struct list_result {
  enum code : u32 { success = 0, other_error = 1, not_found = 2, access_denied = 3 };
};

// What query_kind() finds at a path.
enum entry_kind : u32 {
  kind_unknown = 0,    // an error other than a missing entry
  kind_not_found = 1,  // the entry or a folder on its way is missing
  kind_file = 2,
  kind_folder = 3,  // links are followed
};

// `overwrite`: replace an existing target.
[[nodiscard]] u32 copy(wstring_const_ref from, wstring_const_ref to, bool overwrite);
// `overwrite` 1: replace an existing target. Write-through: the folders are
// synced before it returns; across file systems a file is copied.
[[nodiscard]] u32 move(wstring_const_ref from, wstring_const_ref to, u32 overwrite);
[[nodiscard]] u32 create_folder(wstring_const_ref path);
// Creates every missing folder of the path, its last component included
// (the root never); existing folders are fine. Without `code` a failure
// throws "CreateDirectory()".
void create_folders(const path& folders, u32* code = nullptr);
// The same for every component but the last.
void create_parent_folders(const path& file, u32* code = nullptr);
[[nodiscard]] u32 remove_file(wstring_const_ref path);
// The folder must be empty.
[[nodiscard]] u32 remove_folder(wstring_const_ref path);

// An `entry_kind`.
u32 query_kind(wstring_const_ref path);

// Unix microseconds of the last modification; 0 when unknown.
i64 last_modified(const path& file);
[[nodiscard]] bool set_last_modified(const path& file, i64 unix_microseconds);
[[nodiscard]] bool set_last_modified(const path& file, int unix_seconds);

namespace folder {

struct entry {
  static constexpr u32 file_kind = 1;
  static constexpr u32 folder_kind = 2;

  u32 kind = file_kind;
  wstring name;  // the entry's own name
  u64 size = 0;  // 0 for folders and links
};

// The answer of a clearing callback for one entry.
enum remove_entry_action : u32 {
  keep = 0,                // file or folder stays (a folder is not looked into)
  remove = 1,              // a file is deleted; a folder is cleared without asking, then removed
  descend = 2,             // a folder: ask for everything inside, keep the folder
  descend_then_remove = 3  // a folder: ask for everything inside, then remove it if it is empty
};
// Actions 2 and 3 for a file, and larger actions, count as failures.

using filter = callback<bool(const entry&)>;
using remove_callback = callback<remove_entry_action(const path&, const entry&)>;

// The folder's entries in the system's order, "." and ".." included; a
// filter answering false leaves an entry out. Without `code` a failure
// throws "FindFirstFile()/FindNextFile()"; with it, the entries read before
// the failure are kept.
array<entry> list(const path& folder, const filter& keep_entry = {}, u32* code = nullptr);

// Clears the folder as the callback decides per entry (no callback: remove
// everything); the folder itself stays. Returns the number of failures.
// A path with neither root nor components is one failure; a missing folder
// none.
[[nodiscard]] i32 remove_entries(const path& folder, const remove_callback& decide = {});

}  // namespace folder

// Removes everything inside the folder; the folder stays.
[[nodiscard]] i32 remove_all(const path& folder);

// The whole file, read in one go; false (and an empty output) when it
// cannot be opened or read whole, or holds 0x7FFFFFFF bytes or more.
[[nodiscard]] bool read_file(wstring_const_ref path, array<u8>& bytes);
[[nodiscard]] bool read_file(wstring_const_ref path, string& text);
// Creates or truncates the file and writes the bytes, synced.
[[nodiscard]] bool write_file(wstring_const_ref path, array_const_ref<u8> bytes);
// See the file comment: old or complete new content, never a mixture.
[[nodiscard]] bool write_file_replacing(wstring_const_ref path, array_const_ref<u8> bytes);

}  // namespace orv::filesystem2
