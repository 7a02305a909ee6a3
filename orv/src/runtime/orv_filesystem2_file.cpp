/*
 * Opens, reads, writes, seeks and closes files over platform descriptors. Each open passes through
 * open_logged(), which checks the mode, converts the path with system_path() and yields both a
 * FILE-OPEN code and the raw error; the public forms differ in whether they throw, fill a code or
 * return handle and code together. On an open handle, reading, writing, seeking, sizing and
 * flushing throw on failure, while close() and size_of() answer with a code.
 */
#include "orv_filesystem2_file.h"

#include <errno.h>

#include "orv_filesystem2_platform.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_string.h"
#include "orv_win_error.h"

namespace orv::filesystem2 {

namespace hidden {

bool system_path(wstring_const_ref native_text, string& out) {
  out.resize(0);
  for (const char16_t c : native_text) {
    // The result is passed on as a C string, where an embedded NUL would cut the name short and
    // reach a different file.
    if (c == u'\0') return false;
  }
  const i32 n = native_text.size();
  const auto is_separator = [](char16_t c) { return c == u'/' || c == u'\\'; };
  // "C:", "C:/..." and "//server/..." are roots of another platform.
  if (n >= 2 && native_text[1] == u':' && (n == 2 || is_separator(native_text[2]))) return false;
  // One leading separator is an ordinary root, two are rejected: /data passes, //server/x does
  // not. Likewise C:/x is refused, but C:x passes as a plain name because no separator follows the
  // colon. An empty text passes these checks and gives an empty path.
  if (n >= 2 && is_separator(native_text[0]) && is_separator(native_text[1])) return false;
  out.append_utf16(native_text);
  return true;
}

error_value system_error(int error) {
  return error_value{error, &posix::error::domain()};
}

}  // namespace hidden

namespace file {
namespace {

constexpr u32 kValidModeBits = 0x3F;

u32 open_code_of(int error) {
  switch (platform::classify(error)) {
    case platform::failure::not_found:
      return open_result_base::not_found;
    case platform::failure::access_denied:
      return open_result_base::access_denied;
    case platform::failure::sharing_violation:
      return open_result_base::sharing_violation;
    case platform::failure::already_exists:
      return open_result_base::already_exists;
    default:
      return open_result_base::general_error;
  }
}

// The open both forms share: a FILE-OPEN code and, on failure, the error.
handle open_logged(wstring_const_ref path, u32 mode, u32& code, int& error) {
  // Bits outside the mask are reported alone: mode 0x41 fails with 0x40 in the message. This is a
  // caller's mistake, so it is logged as a bug and no open is tried.
  if ((mode & ~kValidModeBits) != 0) {
    if (auto log = incident::bug(ORV_HERE)) {
      log.recorded()->message.append_format("Cannot open file. Unknown mode value: %{#08x}.", mode & ~kValidModeBits);
      log.set_wide_text_attribute("Path", path);
    }
    code = open_result_base::invalid_mode;
    error = EINVAL;
    return handle();
  }
  string system_path;
  int fd = -1;
  // Left in place when system_path() rejects the text, so such a path reports not_found like a
  // missing file.
  error = ENOENT;
  if (filesystem2::hidden::system_path(path, system_path)) fd = platform::open_file(system_path.c_str(), mode, error);
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("CreateFile()").set_wide_text_attribute("Path", path);
    if (fd >= 0) {
      log.set_int_attribute("Handle", fd);
    } else {
      log.set_error_attribute("System Error", filesystem2::hidden::system_error(error));
    }
  }
  code = fd >= 0 ? open_result_base::success : open_code_of(error);
  return handle(fd);
}

[[noreturn]] void fail(int error, const char* call_text) {
  win::throw_platform_exception(static_cast<u32>(error), ORV_HERE, call_text, true);
}

}  // namespace

bool hidden::wrapper::close(value_type fd) noexcept {
  int error = 0;
  return platform::close_file(fd, error);
}

namespace {

constexpr code_text_row kOpenTexts[] = {
    {open_result_base::success, "Success"},
    {open_result_base::general_error, "General Error"},
    {open_result_base::invalid_mode, "Invalid Mode"},
    {open_result_base::not_found, "Not Found"},
    {open_result_base::already_exists, "Already Exists"},
    {open_result_base::access_denied, "Access Denied"},
    {open_result_base::sharing_violation, "Sharing Violation"},
};
// Constant-initialised and never destroyed: it outlives every user.
constinit orv::hidden::immortal<open_result_base::_domain> g_open_domain{"FILE-OPEN", kOpenTexts};

}  // namespace

const error_domain& open_result_base::domain() noexcept {
  return g_open_domain.value;
}

string_const_ref open_result_base::code_text(u32 code) noexcept {
  // The lookup takes an i32; larger codes would turn negative in the cast, so they get the
  // fallback text directly.
  return code <= 0x7FFFFFFFu ? find_code_text(kOpenTexts, static_cast<i32>(code), "!!!") : string_const_ref("!!!");
}

handle open(wstring_const_ref path, u32 mode) {
  u32 code = 0;
  int error = 0;
  handle opened = open_logged(path, mode, code, error);
  // Tested before the general case, since a wrong mode is a caller's error and would otherwise be
  // thrown as a platform error with EINVAL.
  if (code == open_result_base::invalid_mode) throw_general_exception("Precondition violation.", ORV_HERE);
  if (code != open_result_base::success)
    win::throw_platform_exception(static_cast<u32>(error), ORV_HERE, "CreateFile()", false);
  return opened;
}

handle open(wstring_const_ref path, u32 mode, u32& code) {
  int error = 0;
  return open_logged(path, mode, code, error);
}

open_result try_open(wstring_const_ref path, u32 mode) {
  open_result result;
  result.result = open(path, mode, result.code);
  return result;
}

u64 read(const handle& file, u8* buffer, u32 n) {
  int error = 0;
  const i64 got = platform::read(file.get(), buffer, n, error);
  // Only a negative count throws. Fewer than n bytes, as at the end of the file, is a normal
  // return, so callers that need all of them compare the count, as read_whole() does.
  if (got < 0) fail(error, "::ReadFile(_h, buf, size, &bytesRead, nullptr)");
  return static_cast<u64>(got);
}

u64 write(const handle& file, const u8* bytes, u32 n) {
  int error = 0;
  const i64 put = platform::write(file.get(), bytes, n, error);
  if (put < 0) fail(error, "::WriteFile(_h, buf, size, &bytesWritten, 0)");
  return static_cast<u64>(put);
}

i64 seek_set(const handle& file, i64 position) {
  int error = 0;
  // The third argument is the origin: 0 the start, 1 the current position, 2 the end, as in the
  // two functions below.
  const i64 at = platform::seek(file.get(), position, 0, error);
  if (at < 0) fail(error, "::SetFilePointerEx(_h, li, &li, 0)");
  return at;
}

i64 seek_cur(const handle& file, i64 offset) {
  int error = 0;
  const i64 at = platform::seek(file.get(), offset, 1, error);
  if (at < 0) fail(error, "::SetFilePointerEx(_h, li, &li, 1)");
  return at;
}

i64 seek_end(const handle& file, i64 offset) {
  int error = 0;
  const i64 at = platform::seek(file.get(), offset, 2, error);
  if (at < 0) fail(error, "::SetFilePointerEx(_h, li, &li, 2)");
  return at;
}

i64 tell(const handle& file) {
  // Moving by 0 from the current position changes nothing and returns where it is.
  return seek_cur(file, 0);
}

u64 size(const handle& file) {
  int error = 0;
  u64 bytes = 0;
  if (!platform::size(file.get(), bytes, error)) fail(error, "::GetFileInformationByHandle(_h, &file_info)");
  return bytes;
}

void set_end(const handle& file) {
  int error = 0;
  if (!platform::set_end(file.get(), error)) fail(error, "::SetEndOfFile(_h)");
}

void flush(const handle& file) {
  int error = 0;
  if (!platform::flush(file.get(), error)) fail(error, "::FlushFileBuffers(_h)");
}

u32 close(handle& file) noexcept {
  // Ownership is given up before the close, so the handle holds nothing even if closing fails, and
  // a second close() returns failed without touching a descriptor number that may be reused.
  const int fd = file.release();
  if (fd == hidden::wrapper::invalid) return close_result::failed;
  return hidden::wrapper::close(fd) ? close_result::success : close_result::failed;
}

basic_open_result<u64> size_of(wstring_const_ref path) {
  basic_open_result<u64> result;
  u32 code = 0;
  handle opened = open(path, open_existing | read_access | share_read | share_write, code);
  switch (code) {
    case open_result_base::success:
      break;
    case open_result_base::not_found:
      result.code = size_result::not_found;
      return result;
    case open_result_base::access_denied:
      result.code = size_result::access_denied;
      return result;
    case open_result_base::sharing_violation:
      result.code = size_result::sharing_violation;
      return result;
    default:
      result.code = size_result::other_error;
      return result;
  }
  int error = 0;
  // platform::size() is called directly because size() would throw; here the failure has to become
  // a code.
  result.code = platform::size(opened.get(), result.result, error) ? size_result::success : size_result::other_error;
  return result;
}

}  // namespace file
}  // namespace orv::filesystem2
