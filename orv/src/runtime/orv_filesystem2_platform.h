// orv_filesystem2_platform.h: the system calls behind the file layer
// (orv_filesystem2_file.h, orv_filesystem2.h), implemented by the platform
// layer (linux/orv_filesystem2_platform.cpp). Internal to the file layer.
//
// Every call takes NUL-terminated UTF-8 paths, reports failure by its result
// and an errno value in `error`, and neither logs nor throws: the portable
// layer maps the errors onto its codes, logs and throws.
// Sharing: opens record {file identity, access, sharing} in a process-wide
// table, and a new open whose access another open does not share, or which
// does not share the access of another open, fails with EWOULDBLOCK (a
// sharing violation), as the platform the modes come from decides between
// opens. Each open also takes an advisory flock (exclusive when it shares
// nothing, shared otherwise), which never refuses what the table allows but
// keeps other processes that honour flock away. No open shares deletion:
// removing or moving (over) a file this program holds open fails with
// EWOULDBLOCK too.
// Thread: thread-safe (the table has its own lock).
#pragma once

#include "orv_array_ref.h"
#include "orv_error.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::filesystem2::platform {

// What a failed call means to the file layer.
enum class failure : u8 {
  not_found,          // the entry or a folder on its way is missing
  access_denied,      // no permission, a read-only file system, a folder where a file was meant
  sharing_violation,  // an open of this program stands in the way
  already_exists,
  not_empty,
  other,
};
failure classify(int error) noexcept;

// The open mode bits: creation in bits 0-1, then read, write, share read,
// share write. Returns the descriptor, or -1.
int open_file(const char* path, u32 mode, int& error) noexcept;
// Closes and forgets the descriptor; false when the system reported a
// failure (the descriptor is gone either way).
[[nodiscard]] bool close_file(int fd, int& error) noexcept;

// Reads until n bytes or the end; the count, or -1.
i64 read(int fd, u8* buffer, u32 n, int& error) noexcept;
// Writes all n bytes (retrying short writes); the count, or -1.
i64 write(int fd, const u8* bytes, u32 n, int& error) noexcept;
// whence: 0 start, 1 current, 2 end. The new position, or -1.
i64 seek(int fd, i64 offset, int whence, int& error) noexcept;
[[nodiscard]] bool size(int fd, u64& bytes, int& error) noexcept;
// The file ends at the current position.
[[nodiscard]] bool set_end(int fd, int& error) noexcept;
[[nodiscard]] bool flush(int fd, int& error) noexcept;

// Copies the content, the permission bits and the modification time.
[[nodiscard]] bool copy(const char* from, const char* to, bool overwrite, int& error) noexcept;
// Renames, replacing an existing target when asked; across file systems a
// file is copied and synced, then the source removed. The folders involved
// are synced afterwards, so a completed move survives a crash.
[[nodiscard]] bool move(const char* from, const char* to, bool replace, int& error) noexcept;
[[nodiscard]] bool create_folder(const char* path, int& error) noexcept;
[[nodiscard]] bool remove_file(const char* path, int& error) noexcept;
[[nodiscard]] bool remove_folder(const char* path, int& error) noexcept;

// Reads a folder's entries in the system's order, "." and ".." included.
// A symbolic link is listed as itself: a file entry of size 0, whatever it
// points to, so that nothing walking the list follows it.
class folder_reader : noncopyable {
 public:
  struct entry {
    bool is_folder = false;
    u64 size = 0;
    const char* name = nullptr;  // valid until the next call
  };

  folder_reader() = default;
  ~folder_reader();

  [[nodiscard]] bool open(const char* path, int& error) noexcept;
  // True with the next entry; false at the end (error 0) or on failure.
  [[nodiscard]] bool next(entry& out, int& error) noexcept;

 private:
  void* stream_ = nullptr;  // the DIR
};

// kind_file or kind_folder (following links), or false.
[[nodiscard]] bool kind_of(const char* path, u32& kind, int& error) noexcept;
[[nodiscard]] bool modification_time(const char* path, i64& unix_microseconds, int& error) noexcept;
// Sets the modification time alone; `opened` tells whether the file was
// found (the failure then lies in setting the time).
[[nodiscard]] bool set_modification_time(const char* path, i64 unix_microseconds, bool& opened, int& error) noexcept;

namespace hidden {

// Test hook simulating a crash: from the `count`-th of the following calls
// that change the file system (open, write, set_end, flush, close, copy,
// move, create, remove) on, every such call fails with EIO without doing
// anything, as if the machine had stopped there; 0 disarms.
void fail_changes_from(i32 count) noexcept;

}  // namespace hidden
}  // namespace orv::filesystem2::platform

// Portable helpers shared by the file layer's modules
// (orv_filesystem2_file.cpp).
namespace orv::filesystem2::hidden {

// The UTF-8 text handed to the system; false for a text that names nothing
// on this platform (a NUL inside, a drive or server root), to be treated as
// a missing entry (ENOENT).
[[nodiscard]] bool system_path(wstring_const_ref native_text, string& out);
// An errno value as an error value of the "POSIX" domain, whose text is
// "POSIX(2): 0x00000002; No such file or directory".
error_value system_error(int error);

// The modification time of a file by its native text, logged as
// last_modified() logs it (orv_filesystem2.cpp).
i64 last_modified_of(wstring_const_ref native_text);

}  // namespace orv::filesystem2::hidden
