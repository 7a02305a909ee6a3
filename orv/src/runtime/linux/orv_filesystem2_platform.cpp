// The file layer's system calls on Linux, in place of the wide-character
// file API: open/read/write/lseek/fstat/ftruncate/fsync for handles,
// rename/mkdir/unlink/rmdir/readdir/utimensat for the file system, and an
// open table with advisory flocks for the sharing modes.
#include "orv_filesystem2_platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "orv_array.h"
#include "orv_filesystem2.h"
#include "orv_string.h"

namespace orv::filesystem2::platform {
namespace {

// ---------------------------------------------------------------------------
// The simulated crash of the tests

std::atomic<i32> g_fail_from{0};
std::atomic<i32> g_changes{0};

// Counts one change; true (with EIO) when the simulated machine has stopped.
bool crashed(int& error) noexcept {
  const i32 from = g_fail_from.load(std::memory_order_relaxed);
  if (from == 0) return false;
  if (g_changes.fetch_add(1, std::memory_order_relaxed) + 1 < from) return false;
  error = EIO;
  return true;
}

// ---------------------------------------------------------------------------
// The open table

constexpr u32 kRead = 1;
constexpr u32 kWrite = 2;

struct open_record {
  int fd;
  dev_t device;
  ino_t inode;
  u32 access;
  u32 share;
};

class open_table {
 public:
  std::mutex lock;  // guards records
  array<open_record> records;

  // Whether an open {access, share} of the file may join the opens already
  // recorded: each side's access must be shared by the other.
  bool admits(dev_t device, ino_t inode, u32 access, u32 share) const {
    for (const open_record& r : records) {
      if (r.device != device || r.inode != inode) continue;
      if ((access & ~r.share) != 0 || (r.access & ~share) != 0) return false;
    }
    return true;
  }
  bool holds(dev_t device, ino_t inode) const {
    for (const open_record& r : records) {
      if (r.device == device && r.inode == inode) return true;
    }
    return false;
  }
  void forget(int fd) {
    for (i32 i = 0; i < records.size(); ++i) {
      if (records[i].fd == fd) {
        records.erase(i, 1);
        return;
      }
    }
  }
};

// Never destroyed: handles may still close while static objects go.
open_table& table() {
  static open_table* const opened = new open_table();
  return *opened;
}

// Fails with EWOULDBLOCK when this program holds the entry open: no open
// shares deletion or renaming.
bool check_not_open(const char* path, int& error) {
  struct stat info;
  if (::lstat(path, &info) != 0) return true;  // the call itself reports it
  std::lock_guard<std::mutex> held(table().lock);
  if (!table().holds(info.st_dev, info.st_ino)) return true;
  error = EWOULDBLOCK;
  return false;
}

// The folder holding `path` ("." for a bare name, "/" below the root).
string parent_of(const char* path) {
  string text(path);
  i32 slash = text.rfind('/');
  while (slash > 0 && slash == text.size() - 1) {  // "a/b/" names b
    text.resize(slash);
    slash = text.rfind('/');
  }
  if (slash == not_found) return string(".");
  if (slash == 0) return string("/");
  text.resize(slash);
  return text;
}

// Makes the folder's entries durable (the rename or removal in it).
bool sync_folder(const char* folder, int& error) {
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  const bool synced = ::fsync(fd) == 0;
  if (!synced) error = errno;
  ::close(fd);
  return synced;
}

bool copy_content(int from, int to, int& error) {
  // copy_file_range moves the data inside the kernel (or shares extents);
  // file systems that refuse it get a plain read/write loop.
  for (;;) {
    const ssize_t moved = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (moved > 0) continue;
    if (moved == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      error = errno;
      return false;
    }
    break;
  }
  u8 buffer[64 * 1024];
  for (;;) {
    const i64 got = read(from, buffer, sizeof buffer, error);
    if (got < 0) return false;
    if (got == 0) return true;
    if (write(to, buffer, static_cast<u32>(got), error) < 0) return false;
  }
}

}  // namespace

failure classify(int error) noexcept {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return failure::not_found;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return failure::access_denied;
    case EWOULDBLOCK:
    case EBUSY:
    case ETXTBSY:
      return failure::sharing_violation;
    case EEXIST:
      return failure::already_exists;
    case ENOTEMPTY:
      return failure::not_empty;
    default:
      return failure::other;
  }
}

int open_file(const char* path, u32 mode, int& error) noexcept {
  if (crashed(error)) return -1;
  const u32 creation = mode & 3;
  const u32 access = ((mode & 4) != 0 ? kRead : 0) | ((mode & 8) != 0 ? kWrite : 0);
  const u32 share = ((mode & 16) != 0 ? kRead : 0) | ((mode & 32) != 0 ? kWrite : 0);
  // Truncation waits for the sharing check (a refused open must not empty
  // the file), and needs a writable descriptor even for a reading open.
  const bool truncate = creation == 1;
  const bool reads = (access & kRead) != 0;
  const bool writes = (access & kWrite) != 0 || truncate;
  int flags = O_CLOEXEC | (reads && writes ? O_RDWR : (writes ? O_WRONLY : O_RDONLY));
  if (creation == 0) flags |= O_CREAT | O_EXCL;
  if (creation == 1 || creation == 3) flags |= O_CREAT;
  int fd;
  do {
    fd = ::open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    // A folder is no file: the platform the modes come from denies it.
    error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    return -1;
  }
  std::lock_guard<std::mutex> held(table().lock);
  bool admitted = table().admits(info.st_dev, info.st_ino, access, share);
  if (admitted && access != 0) {
    // Exclusive when sharing nothing; such a lock only ever conflicts where
    // the table refuses too, and keeps other processes that flock away.
    admitted = ::flock(fd, (share == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
  }
  if (!admitted) {
    ::close(fd);
    error = EWOULDBLOCK;
    return -1;
  }
  if (truncate && info.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  table().records.push_back(open_record{fd, info.st_dev, info.st_ino, access, share});
  return fd;
}

bool close_file(int fd, int& error) noexcept {
  const bool stopped = crashed(error);
  std::lock_guard<std::mutex> held(table().lock);
  table().forget(fd);
  // Linux releases the descriptor even when close reports a failure (EINTR
  // included), so it is never retried.
  if (::close(fd) != 0 && !stopped) {
    error = errno;
    return false;
  }
  return !stopped;
}

i64 read(int fd, u8* buffer, u32 n, int& error) noexcept {
  u32 done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, buffer + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<u32>(got);
  }
  return done;
}

i64 write(int fd, const u8* bytes, u32 n, int& error) noexcept {
  if (crashed(error)) return -1;
  u32 done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd, bytes + done, n - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return -1;
    }
    if (put == 0) {
      error = EIO;
      return -1;
    }
    done += static_cast<u32>(put);
  }
  return done;
}

i64 seek(int fd, i64 offset, int whence, int& error) noexcept {
  const int origin = whence == 0 ? SEEK_SET : (whence == 1 ? SEEK_CUR : SEEK_END);
  const off_t at = ::lseek(fd, offset, origin);
  if (at < 0) error = errno;
  return at;
}

bool size(int fd, u64& bytes, int& error) noexcept {
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    error = errno;
    return false;
  }
  bytes = static_cast<u64>(info.st_size);
  return true;
}

bool set_end(int fd, int& error) noexcept {
  if (crashed(error)) return false;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || ::ftruncate(fd, at) != 0) {
    error = errno;
    return false;
  }
  return true;
}

bool flush(int fd, int& error) noexcept {
  if (crashed(error)) return false;
  if (::fsync(fd) != 0) {
    error = errno;
    return false;
  }
  return true;
}

bool copy(const char* from, const char* to, bool overwrite, int& error) noexcept {
  // The platform's copy opens the source for shared reading and the target
  // exclusively, so a copy onto the source itself is a sharing violation
  // instead of a truncated source.
  const int source = open_file(from, 2 | 4 | 16, error);
  if (source < 0) return false;
  const int target = open_file(to, (overwrite ? 1u : 0u) | 8, error);
  bool done = target >= 0;
  if (done) done = copy_content(source, target, error);
  struct stat info;
  if (done && ::fstat(source, &info) == 0) {
    // The copy keeps the source's permissions and modification time.
    const struct timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
    if (::fchmod(target, info.st_mode & 07777) != 0 || ::futimens(target, times) != 0) {
      error = errno;
      done = false;
    }
  }
  int ignored = 0;
  if (target >= 0 && !close_file(target, done ? error : ignored)) done = false;
  // The source was only read: a failed close loses nothing.
  static_cast<void>(close_file(source, ignored));
  return done;
}

bool move(const char* from, const char* to, bool replace, int& error) noexcept {
  if (!check_not_open(from, error) || !check_not_open(to, error)) return false;
  if (crashed(error)) return false;
  int renamed = replace ? ::rename(from, to) : ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  if (renamed != 0 && errno == EINVAL && !replace) {
    // A file system without RENAME_NOREPLACE.
    struct stat info;
    if (::lstat(to, &info) == 0) {
      error = EEXIST;
      return false;
    }
    renamed = ::rename(from, to);
  }
  if (renamed == 0) {
    const string source_folder = parent_of(from);
    const string target_folder = parent_of(to);
    if (!sync_folder(target_folder.c_str(), error)) return false;
    return source_folder == target_folder || sync_folder(source_folder.c_str(), error);
  }
  if (errno != EXDEV) {
    error = errno;
    return false;
  }
  // Another file system: files are copied, made durable, then the source
  // goes; folders cannot move this way.
  struct stat info;
  if (::lstat(from, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = EXDEV;
    return false;
  }
  if (!copy(from, to, replace, error)) return false;
  const int target = ::open(to, O_RDONLY | O_CLOEXEC);
  const bool synced = target >= 0 && ::fsync(target) == 0;
  if (!synced) error = errno;
  if (target >= 0) ::close(target);
  if (!synced || !sync_folder(parent_of(to).c_str(), error)) return false;
  if (::unlink(from) != 0) {
    error = errno;
    return false;
  }
  return sync_folder(parent_of(from).c_str(), error);
}

bool create_folder(const char* path, int& error) noexcept {
  if (crashed(error)) return false;
  if (::mkdir(path, 0777) != 0) {
    error = errno;
    return false;
  }
  return true;
}

bool remove_file(const char* path, int& error) noexcept {
  if (!check_not_open(path, error)) return false;
  if (crashed(error)) return false;
  if (::unlink(path) != 0) {
    error = errno;
    return false;
  }
  return true;
}

bool remove_folder(const char* path, int& error) noexcept {
  if (crashed(error)) return false;
  if (::rmdir(path) != 0) {
    // Some file systems report a folder that is not empty as EEXIST.
    error = errno == EEXIST ? ENOTEMPTY : errno;
    return false;
  }
  return true;
}

folder_reader::~folder_reader() {
  if (stream_ != nullptr) ::closedir(static_cast<DIR*>(stream_));
}

bool folder_reader::open(const char* path, int& error) noexcept {
  DIR* stream = ::opendir(path);
  if (stream == nullptr) {
    error = errno;
    return false;
  }
  stream_ = stream;
  return true;
}

bool folder_reader::next(entry& out, int& error) noexcept {
  DIR* stream = static_cast<DIR*>(stream_);
  errno = 0;
  const dirent* found = ::readdir(stream);
  if (found == nullptr) {
    error = errno;
    return false;
  }
  out.name = found->d_name;
  out.is_folder = false;
  out.size = 0;
  // The entry itself, never what a link points to.
  struct stat info;
  if (::fstatat(::dirfd(stream), found->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    out.is_folder = S_ISDIR(info.st_mode);
    if (S_ISREG(info.st_mode)) out.size = static_cast<u64>(info.st_size);
  } else if (found->d_type == DT_DIR) {
    out.is_folder = true;
  }
  return true;
}

bool kind_of(const char* path, u32& kind, int& error) noexcept {
  struct stat info;
  if (::stat(path, &info) != 0) {
    error = errno;
    return false;
  }
  kind = S_ISDIR(info.st_mode) ? kind_folder : kind_file;
  return true;
}

bool modification_time(const char* path, i64& unix_microseconds, int& error) noexcept {
  struct stat info;
  if (::stat(path, &info) != 0) {
    error = errno;
    return false;
  }
  unix_microseconds = static_cast<i64>(info.st_mtim.tv_sec) * 1000000 + info.st_mtim.tv_nsec / 1000;
  return true;
}

bool set_modification_time(const char* path, i64 unix_microseconds, bool& opened, int& error) noexcept {
  i64 seconds = unix_microseconds / 1000000;
  i64 micro = unix_microseconds % 1000000;
  if (micro < 0) {
    micro += 1000000;
    --seconds;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(micro * 1000)}};
  if (::utimensat(AT_FDCWD, path, times, 0) == 0) {
    opened = true;
    return true;
  }
  error = errno;
  opened = classify(error) != failure::not_found && error != ELOOP && error != ENAMETOOLONG;
  return false;
}

namespace hidden {

void fail_changes_from(i32 count) noexcept {
  g_changes.store(0, std::memory_order_relaxed);
  g_fail_from.store(count, std::memory_order_relaxed);
}

}  // namespace hidden
}  // namespace orv::filesystem2::platform
