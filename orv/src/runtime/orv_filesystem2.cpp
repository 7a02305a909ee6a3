/*
 * Wraps the platform layer's file-system calls for UTF-16 paths and turns their errors into small
 * result codes. The path text is converted first, so one that cannot be converted takes the same
 * route as a missing entry. Most operations then log the error as a Debug incident and classify it
 * into their own code set. Folder creation, listing and clearing build on these steps, and
 * clearing calls itself for nested folders. Whole-file reads and writes use the handle functions
 * of the file namespace instead, catching their exceptions and answering with a bool.
 */
#include "orv_filesystem2.h"

#include <errno.h>
#include <utility>

#include "orv_exception.h"
#include "orv_filesystem2_file.h"
#include "orv_filesystem2_platform.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_time.h"
#include "orv_win_error.h"

namespace orv::filesystem2 {
namespace {

using platform::failure;

// A failed file-system call with one path: the Debug incident.
void log_failure(const char* call_text, wstring_const_ref path, int error) {
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message(call_text)
        .set_wide_text_attribute("Path", path)
        .set_error_attribute("System Error", hidden::system_error(error));
  }
}

// The same for the two paths of a copy or move.
void log_failure(const char* call_text, wstring_const_ref from, wstring_const_ref to, bool overwrite, int error) {
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message(call_text)
        .set_wide_text_attribute("Existing Path", from)
        .set_wide_text_attribute("New Path", to)
        .set_attribute("Overwrite", overwrite ? "Yes" : "No")
        .set_error_attribute("System Error", hidden::system_error(error));
  }
}

// Runs a call taking one system path; texts that name nothing here fail as
// missing entries.
template <class Call>
bool with_path(wstring_const_ref path, int& error, Call call) {
  string system_path;
  if (!hidden::system_path(path, system_path)) {
    error = ENOENT;
    return false;
  }
  return call(system_path.c_str());
}

u32 copy_move_code(int error) {
  switch (platform::classify(error)) {
    case failure::not_found:
      return copy_result::not_found;
    case failure::already_exists:
      return copy_result::target_exists;
    case failure::access_denied:
      return copy_result::access_denied;
    case failure::sharing_violation:
      return copy_result::sharing_violation;
    default:
      return copy_result::other_error;
  }
}

u32 two_path_call(wstring_const_ref from, wstring_const_ref to, bool overwrite, const char* call_text, bool is_move) {
  string system_from;
  string system_to;
  // Starting at ENOENT lets a text that fails conversion end as not_found: && stops at the first
  // bad path, neither platform call runs, and the preset error is what gets logged and classified.
  int error = ENOENT;
  bool done = false;
  if (hidden::system_path(from, system_from) && hidden::system_path(to, system_to)) {
    done = is_move ? platform::move(system_from.c_str(), system_to.c_str(), overwrite, error)
                   : platform::copy(system_from.c_str(), system_to.c_str(), overwrite, error);
  }
  if (done) return copy_result::success;
  log_failure(call_text, from, to, overwrite, error);
  return copy_move_code(error);
}

// One folder; `error` tells why it failed.
u32 create_one_folder(wstring_const_ref path, int& error) {
  if (with_path(path, error, [&](const char* p) { return platform::create_folder(p, error); })) {
    return create_folder_result::success;
  }
  log_failure("CreateDirectory()", path, error);
  switch (platform::classify(error)) {
    case failure::not_found:
      return create_folder_result::not_found;
    case failure::already_exists:
      return create_folder_result::already_exists;
    case failure::access_denied:
      return create_folder_result::access_denied;
    default:
      return create_folder_result::other_error;
  }
}

// Creates the folders named by the root and the first 1 .. `count`
// components.
void create_levels(const path& folders, u32 count, u32* code) {
  if (code != nullptr) *code = create_folders_result::success;
  // Counting starts at 1 because level 0 would be the root alone. For a/b/c with `count` 3 the
  // calls are a, a/b and a/b/c, parents first, since a folder can only be made inside an existing
  // one. An existing level still leaves a Debug incident, as create_one_folder() logs before it
  // classifies.
  for (u32 level = 1; level <= count; ++level) {
    wstring text;
    folders.format(text, level);
    int error = 0;
    const u32 result = create_one_folder(text, error);
    // An existing folder is fine.
    if (result == create_folder_result::success || result == create_folder_result::already_exists) continue;
    // The throw has to come first: past this point `code` is dereferenced. A not_found from a
    // level has no value of its own in this set and becomes other_error.
    if (code == nullptr) win::throw_platform_exception(static_cast<u32>(error), ORV_HERE, "CreateDirectory()", false);
    *code = result == create_folder_result::access_denied ? create_folders_result::access_denied
                                                          : create_folders_result::other_error;
    return;
  }
}

// The native text of a folder for listing: the current folder when empty.
wstring folder_text(const path& folder) {
  wstring text = folder.to_wstring();
  if (text.empty()) text = u".";
  return text;
}

u64 filetime_or_zero(i64 unix_microseconds) {
  // The result is only used in log texts, so a time the conversion rejects is shown as 0 instead
  // of letting the exception escape from a query or update.
  try {
    return time::unix_micro_to_filetime(time::unix_micro_timestamp(unix_microseconds));
  } catch (const exception&) {
    return 0;
  }
}

const char kFullTimeForm[] = "            FILETIME: %{}\nUnix Micro Timestamp: %{}";

}  // namespace

namespace hidden {

i64 last_modified_of(wstring_const_ref text) {
  int error = 0;
  i64 micro = 0;
  const bool known =
      with_path(text, error, [&](const char* p) { return platform::modification_time(p, micro, error); });
  // Callers rely on 0 meaning unknown, so whatever a failed query left in `micro` is cleared.
  if (!known) micro = 0;
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::filesystem2::last_modified");
    if (!known) log.append_message("\nFailed to obtain file last modified time.");
    log.set_wide_text_attribute("Path", text);
    if (!known) log.set_error_attribute("System Error", hidden::system_error(error));
    log.set_string_attribute("Last Modified Time", format(kFullTimeForm, filetime_or_zero(micro), micro));
  }
  return micro;
}

}  // namespace hidden

u32 copy(wstring_const_ref from, wstring_const_ref to, bool overwrite) {
  return two_path_call(from, to, overwrite, "CopyFile()", false);
}

u32 move(wstring_const_ref from, wstring_const_ref to, u32 overwrite) {
  // Only the exact value 1 replaces a target; 0, 2 or any other number is treated as no overwrite.
  return two_path_call(from, to, overwrite == 1, "MoveFileEx()", true);
}

u32 create_folder(wstring_const_ref path) {
  int error = 0;
  return create_one_folder(path, error);
}

void create_folders(const path& folders, u32* code) {
  create_levels(folders, static_cast<u32>(folders.components().size()), code);
}

void create_parent_folders(const path& file, u32* code) {
  const i32 count = file.components().size();
  // With one component or none there is no parent to create. Leaving here also keeps an empty path
  // from turning count - 1 into 0xFFFFFFFF levels. For a/b/file.txt the count is 3, so levels 1
  // and 2 are created.
  if (count < 2) {
    if (code != nullptr) *code = create_folders_result::success;
    return;
  }
  create_levels(file, static_cast<u32>(count - 1), code);
}

u32 remove_file(wstring_const_ref path) {
  int error = 0;
  if (with_path(path, error, [&](const char* p) { return platform::remove_file(p, error); })) {
    return remove_file_result::success;
  }
  log_failure("DeleteFile()", path, error);
  switch (platform::classify(error)) {
    case failure::not_found:
      return remove_file_result::not_found;
    case failure::access_denied:
      return remove_file_result::access_denied;
    case failure::sharing_violation:
      return remove_file_result::sharing_violation;
    default:
      return remove_file_result::other_error;
  }
}

u32 remove_folder(wstring_const_ref path) {
  int error = 0;
  if (with_path(path, error, [&](const char* p) { return platform::remove_folder(p, error); })) {
    return remove_folder_result::success;
  }
  log_failure("RemoveDirectory()", path, error);
  switch (platform::classify(error)) {
    case failure::not_found:
      return remove_folder_result::not_found;
    case failure::not_empty:
      return remove_folder_result::not_empty;
    case failure::access_denied:
      return remove_folder_result::access_denied;
    case failure::sharing_violation:
      return remove_folder_result::sharing_violation;
    default:
      return remove_folder_result::other_error;
  }
}

u32 query_kind(wstring_const_ref path) {
  int error = 0;
  u32 kind = kind_unknown;
  if (with_path(path, error, [&](const char* p) { return platform::kind_of(p, kind, error); })) return kind;
  return platform::classify(error) == failure::not_found ? kind_not_found : kind_unknown;
}

i64 last_modified(const path& file) {
  return hidden::last_modified_of(file.to_wstring());
}

bool set_last_modified(const path& file, i64 unix_microseconds) {
  const wstring text = file.to_wstring();
  int error = 0;
  // Stays false when the path is rejected before the platform call; it picks the failure message
  // and decides whether the log shows the FILETIME form.
  bool opened = false;
  const bool done = with_path(
      text, error, [&](const char* p) { return platform::set_modification_time(p, unix_microseconds, opened, error); });
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::filesystem2::set_last_modified");
    if (!done) log.append_message(opened ? "\nFailed to set file last modified time." : "\nFailed to open the file.");
    log.set_wide_text_attribute("Path", text);
    if (!done) log.set_error_attribute("System Error", hidden::system_error(error));
    const string desired = opened ? format(kFullTimeForm, filetime_or_zero(unix_microseconds), unix_microseconds)
                                  : format("Unix Micro Timestamp: %{}", unix_microseconds);
    log.set_string_attribute("Desired Last Modified Time", desired);
  }
  return done;
}

bool set_last_modified(const path& file, int unix_seconds) {
  // Widening comes before the multiplication: 2000000000 seconds times 1000000 is
  // 2000000000000000, far beyond a 32-bit int.
  return set_last_modified(file, static_cast<i64>(unix_seconds) * 1000000);
}

// ---------------------------------------------------------------------------
// Folders

array<folder::entry> folder::list(const path& folder, const filter& keep_entry, u32* code) {
  array<entry> entries;
  const wstring text = folder_text(folder);
  platform::folder_reader reader;
  int error = 0;
  if (!with_path(text, error, [&](const char* p) { return reader.open(p, error); })) {
    log_failure("FindFirstFile()", text, error);
    if (code == nullptr) {
      win::throw_platform_exception(static_cast<u32>(error), ORV_HERE, "FindFirstFile()/FindNextFile()", false);
    }
    const failure kind = platform::classify(error);
    *code = kind == failure::not_found       ? list_result::not_found
            : kind == failure::access_denied ? list_result::access_denied
                                             : list_result::other_error;
    return entries;
  }
  platform::folder_reader::entry found;
  // next() answers false both at the end and on a failure; `error` tells them apart after the
  // loop, where nonzero means the listing broke off.
  while (reader.next(found, error)) {
    entry listed;
    listed.kind = found.is_folder ? entry::folder_kind : entry::file_kind;
    listed.name = wstring::from_utf8(found.name);
    listed.size = found.size;
    if (!keep_entry.empty() && !keep_entry(listed)) continue;
    entries.push_back(std::move(listed));
  }
  if (error != 0) {
    log_failure("FindNextFile()", text, error);
    if (code == nullptr) {
      win::throw_platform_exception(static_cast<u32>(error), ORV_HERE, "FindFirstFile()/FindNextFile()", false);
    }
    *code = platform::classify(error) == failure::access_denied ? list_result::access_denied : list_result::other_error;
    return entries;
  }
  if (code != nullptr) *code = list_result::success;
  return entries;
}

i32 folder::remove_entries(const path& folder, const remove_callback& decide) {
  // This has to precede folder_text(), which would turn the empty path into the current folder and
  // have its contents removed.
  if (folder.root().empty() && folder.components().empty()) return 1;
  const wstring text = folder_text(folder);
  // The entries are read first and acted on afterwards, so removals never
  // disturb the reading.
  array<entry> entries;
  platform::folder_reader reader;
  int error = 0;
  if (!with_path(text, error, [&](const char* p) { return reader.open(p, error); })) {
    return platform::classify(error) == failure::not_found ? 0 : 1;
  }
  platform::folder_reader::entry found;
  while (reader.next(found, error)) {
    entry listed;
    listed.kind = found.is_folder ? entry::folder_kind : entry::file_kind;
    listed.name = wstring::from_utf8(found.name);
    listed.size = found.size;
    entries.push_back(std::move(listed));
  }
  // A listing that broke off adds one failure, yet the entries read up to then are still
  // processed.
  i32 failures = error != 0 ? 1 : 0;

  for (const entry& listed : entries) {
    const bool is_folder = listed.kind == entry::folder_kind;
    // Following these would clear the same folder again without end, or climb into its parent.
    if (is_folder && (listed.name == u"." || listed.name == u"..")) continue;
    const path child = path(folder) / listed.name;
    const u32 action = decide.empty() ? remove : static_cast<u32>(decide(child, listed));
    if (action == keep) continue;
    if (!is_folder) {
      // Links are file entries: removing one never touches its target.
      if (action != remove) {
        ++failures;
        continue;
      }
      const u32 removed = remove_file(child.to_wstring());
      if (removed != remove_file_result::success && removed != remove_file_result::not_found) ++failures;
      continue;
    }
    if (action > descend_then_remove) {
      ++failures;
      continue;
    }
    // For `remove` an empty callback goes down, so `decide` is not asked about anything beneath;
    // the other two actions pass it on. Failures add up over levels: one undeletable file inside a
    // folder answered with `remove` counts 1 here and 1 more when remove_folder() then reports
    // not_empty, giving 2. With descend_then_remove the same file gives 1.
    failures += remove_entries(child, action == remove ? remove_callback() : decide);
    if (action == descend) continue;
    // Contents go before the folder because remove_folder() needs it empty. Under
    // descend_then_remove the callback may have kept something inside, so not_empty is accepted;
    // under `remove` it means that clearing failed.
    const u32 removed = remove_folder(child.to_wstring());
    const bool fine = removed == remove_folder_result::success || removed == remove_folder_result::not_found ||
                      (removed == remove_folder_result::not_empty && action == descend_then_remove);
    if (!fine) ++failures;
  }
  return failures;
}

i32 remove_all(const path& folder) {
  return folder::remove_entries(folder);
}

// ---------------------------------------------------------------------------
// Whole files

namespace {

// Reads the whole file into `out` (sized by `resize`); false on any
// failure, the output emptied.
template <class Output>
bool read_whole(wstring_const_ref path, Output& out) {
  u32 code = 0;
  file::handle opened = file::open(path, file::open_existing | file::read_access | file::share_read, code);
  bool done = false;
  if (code == 0) {
    try {
      const u64 bytes = file::size(opened);
      // resize() takes an i32, so the size is checked before the cast: 0x7FFFFFFE bytes still
      // pass, 0x7FFFFFFF do not.
      if (bytes <= 0x7FFFFFFE) {
        out.resize(static_cast<i32>(bytes));
        const u32 n = static_cast<u32>(bytes);
        // An empty file succeeds without a read. Otherwise the count must match exactly; a file
        // that shrank after size() gives fewer bytes and fails as a whole.
        done = n == 0 || file::read(opened, reinterpret_cast<u8*>(out.data()), n) == n;
      }
    } catch (const exception&) {
      done = false;
    }
  }
  if (!done) out.resize(0);
  return done;
}

}  // namespace

bool read_file(wstring_const_ref path, array<u8>& bytes) {
  return read_whole(path, bytes);
}

bool read_file(wstring_const_ref path, string& text) {
  return read_whole(path, text);
}

bool write_file(wstring_const_ref path, array_const_ref<u8> bytes) {
  u32 code = 0;
  file::handle opened = file::open(path, file::create_always | file::write_access, code);
  if (code != 0) return false;
  bool done = false;
  try {
    const u32 n = static_cast<u32>(bytes.size());
    done = file::write(opened, bytes.data(), n) == n;
    // flush() has to follow the data and set_end() and precede the close, since
    // write_file_replacing() renames the file only once its bytes are synced.
    if (done) {
      file::set_end(opened);
      file::flush(opened);
    }
  } catch (const exception&) {
    done = false;
  }
  // close() stands on the left of && so that it runs even after a failed write, and a failing
  // close turns a complete write into false.
  return file::close(opened) == file::close_result::success && done;
}

bool write_file_replacing(wstring_const_ref path, array_const_ref<u8> bytes) {
  wstring temporary(path);
  // Appending to the full path keeps the temporary file in the target's folder, so the move is a
  // rename within it: save.dat goes through save.dat.temp.
  temporary.append(u".temp");
  // write_file() syncs the temporary file; the move syncs the folder.
  if (!write_file(temporary, bytes)) return false;
  return move(temporary, path, 1) == copy_result::success;
}

file::handle file::open_if_modified(wstring_const_ref path, u32 mode, i64& last_modified, u32* code) {
  // The time is taken before the open: a change in between gives a newer time on the next call and
  // one extra read, whereas taking it afterwards could hide that change.
  const i64 now = filesystem2::hidden::last_modified_of(path);
  // 0 stands for an unknown time, so two zeros do not count as unchanged and the file is opened.
  if (now == last_modified && last_modified != 0) {
    if (code != nullptr) *code = open_result_base::success;
    // Success with an empty handle is how the caller learns that nothing changed, so it must test
    // the handle before using it.
    return handle();
  }
  u32 opened_code = open_result_base::success;
  handle opened = open(path, mode, opened_code);
  // Kept as it was on failure, so that the next call tries the open again.
  if (opened_code == open_result_base::success) last_modified = now;
  if (code != nullptr) *code = opened_code;
  return opened;
}

}  // namespace orv::filesystem2
