// The file operations of the ZRTP cache on Linux: a private (0600) file
// replaced atomically, so the retained secrets are never readable by other
// users and never half written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Rtp_ZrtpCache.h"

namespace Rtp::Bridge::Zrtp::Platform {

namespace {

orv::string folderOf(const orv::string& path) {
  for (orv::i32 i = path.size() - 1; i >= 0; --i) {
    if (path.data()[i] == '/') return i == 0 ? orv::string("/") : orv::string(orv::string_const_ref(path.data(), i));
  }
  return orv::string(".");
}

bool writeAll(int fd, const orv::u8* bytes, orv::i32 count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, static_cast<std::size_t>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    count -= static_cast<orv::i32>(n);
  }
  return true;
}

}  // namespace

int readWholeFile(const orv::string& path, orv::array<orv::u8>& bytes) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int result = 0;
  orv::u8 block[4096];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    if (n == 0) break;
    bytes.append(block, static_cast<orv::i32>(n));
  }
  ::close(fd);
  return result;
}

int replaceFilePrivately(const orv::string& path, orv::array_const_ref<orv::u8> bytes) {
  const orv::string folder = folderOf(path);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  orv::string temporary = path;
  temporary.append(".temp");
  // O_EXCL after removing a leftover: the file is ours and born 0600.
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int result = 0;
  if (::fchmod(fd, 0600) != 0 || !writeAll(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) result = errno;
  if (::close(fd) != 0 && result == 0) result = errno;
  if (result == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) result = errno;
  if (result != 0) {
    ::unlink(temporary.c_str());
    return result;
  }
  // The rename itself must survive a crash.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    if (::fsync(dir) != 0) result = errno;
    ::close(dir);
  }
  return result;
}

int renameFile(const orv::string& from, const orv::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace Rtp::Bridge::Zrtp::Platform
