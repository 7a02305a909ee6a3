// orv_filesystem2_file.h: open files: opening by mode bits, the operations
// on an open handle, and the byte streams over a handle.
//
// Modes are a u32 of bit fields (any bit above bit 5 is invalid):
//   bits 0-1  creation: create_new (fails when the file exists),
//             create_always (creates or truncates), open_existing (fails
//             when it is missing), open_always (creates when missing);
//   4 read access, 8 write access, 16 others may read, 32 others may write.
// The library opens whole-file reads with 22, whole-file writes with 9,
// XML writes with 11, tar archives with 12 and 13, size queries with 54.
// The sharing bits decide between the opens of this program exactly as
// between handles of the platform they come from: an open fails with
// "Sharing Violation" when another open does not share its access or when
// it does not share another open's access; other processes are kept away
// only when they honour advisory flocks. No open shares deletion: an open
// file cannot be removed or moved by this program.
//
//   u32 code = 0;
//   orv::filesystem2::file::handle f = file::open(native_text, 22, code);
//   if (code == 0) { u8 buffer[512]; u64 n = file::read(f, buffer, 512); }
//
// Native texts are the 16-bit texts of `orv::filesystem2::path::to_wstring`;
// they reach the system as UTF-8. Texts holding a NUL character, and drive
// or server roots (which name nothing here), are refused as not found.
// Owns: a handle owns its open file and closes it when destroyed; an owning
//   stream owns the handle moved into it.
// Thread: any thread; one thread at a time per handle.
// Errors: the code forms of open() and size_of() never throw for platform
//   failures or a bad mode; the throwing open(), the handle operations and
//   the streams throw `orv::win::platform_exception` with the text of the
//   failing call (see the operations), after a Debug incident. A bad mode
//   is a "Bug" incident.
#pragma once

#include <type_traits>
#include <utility>

#include "orv_array_ref.h"
#include "orv_auto_generic_handle.h"
#include "orv_check.h"
#include "orv_error.h"
#include "orv_serializer.h"
#include "orv_types.h"

namespace orv::filesystem2::file {

namespace hidden {

// A file descriptor; -1 (all bits set) is no file.
struct wrapper {
  using value_type = int;
  static constexpr value_type invalid = -1;
  static bool close(value_type fd) noexcept;
};

}  // namespace hidden

using handle = auto_generic_handle<hidden::wrapper>;

// Creation (bits 0-1), access and sharing bits.
inline constexpr u32 create_new = 0;
inline constexpr u32 create_always = 1;
inline constexpr u32 open_existing = 2;
inline constexpr u32 open_always = 3;
inline constexpr u32 read_access = 4;
inline constexpr u32 write_access = 8;
inline constexpr u32 share_read = 16;
inline constexpr u32 share_write = 32;

// The "FILE-OPEN" codes and domain, shared by every kind of open result.
class open_result_base {
 public:
  enum code_value : u32 {
    success = 0,
    general_error = 1,
    invalid_mode = 2,
    not_found = 3,
    already_exists = 4,
    access_denied = 5,
    sharing_violation = 6,
  };

  using _domain = data_error_domain;
  static const error_domain& domain() noexcept;
  // "Success", "General Error", ... ; "!!!" for unknown codes.
  static string_const_ref code_text(u32 code) noexcept;
};

// A code with the value it came with (the open file, a size).
template <class T>
class basic_open_result : public open_result_base {
 public:
  u32 code = general_error;
  T result{};

  // The value of a successful result; throws "Precondition violation"
  // otherwise.
  T& value() {
    throw_if(code != success, "Precondition violation", ORV_HERE);
    return result;
  }
  error_value error() const noexcept { return error_value{static_cast<i32>(code), &domain()}; }
};

using open_result = basic_open_result<handle>;

// Opening. The throwing form throws "CreateFile()"; the code form sets a
// FILE-OPEN code; both log a Debug incident "CreateFile()".
handle open(wstring_const_ref path, u32 mode);
handle open(wstring_const_ref path, u32 mode, u32& code);
[[nodiscard]] open_result try_open(wstring_const_ref path, u32 mode);
// Opens only when the file's modification time differs from
// `last_modified` or that is 0; then `last_modified` becomes the time read.
// Unchanged: an invalid handle and code 0.
handle open_if_modified(wstring_const_ref path, u32 mode, i64& last_modified, u32* code);

// Operations on an open handle (platform failures throw).
// Reads up to n bytes at the position; 0 at the end.
u64 read(const handle& file, u8* buffer, u32 n);
// Writes the n bytes at the position; the count written.
u64 write(const handle& file, const u8* bytes, u32 n);
i64 seek_set(const handle& file, i64 position);
i64 seek_cur(const handle& file, i64 offset);
i64 seek_end(const handle& file, i64 offset);
i64 tell(const handle& file);
u64 size(const handle& file);
// The file ends at the current position.
void set_end(const handle& file);
// Makes the written content durable.
void flush(const handle& file);
// The codes of close().
struct close_result {
  enum code : u32 { success = 0, failed = 1 };
};
// Closes and empties the handle; failed for an empty handle too.
[[nodiscard]] u32 close(handle& file) noexcept;

// The codes of size_of(), mapped from the open codes.
struct size_result {
  enum code : u32 { success = 0, other_error = 1, not_found = 3, access_denied = 4, sharing_violation = 5 };
};
// The size of a file by its text (opened with mode 54), with a
// `size_result` code.
basic_open_result<u64> size_of(wstring_const_ref path);

// ---------------------------------------------------------------------------
// Byte streams over a handle. H is `handle` (the stream owns the handle
// moved into it and closes it) or `handle&` (the stream uses a handle its
// caller keeps open for the stream's life). The position lives in the
// handle: nothing is buffered or cached, so a borrowing stream and the
// handle's owner see the same position.

namespace hidden {

template <class H>
class stream_handle {
 public:
  explicit stream_handle(handle&& owned) noexcept : held_(std::move(owned)) {}
  const handle& get() const noexcept { return held_; }

 private:
  handle held_;
};

template <>
class stream_handle<handle&> {
 public:
  explicit stream_handle(handle& borrowed) noexcept : held_(&borrowed) {}
  const handle& get() const noexcept { return *held_; }

 private:
  handle* held_;
};

}  // namespace hidden

// A source reading the file from its position: remaining() is the size less
// the position, 0 at or beyond the end.
template <class H>
class deserializer_ final : public orv::seekable, public orv::deserializer {
 public:
  template <class Arg>
  explicit deserializer_(Arg&& file) noexcept : file_(std::forward<Arg>(file)) {}

  orv::seekable* seekable() override { return this; }
  u64 read(array_ref<u8> buffer) override {
    return file::read(file_.get(), buffer.data(), static_cast<u32>(buffer.size()));
  }
  u64 remaining() override {
    const u64 bytes = file::size(file_.get());
    const i64 position = file::tell(file_.get());
    return position >= 0 && bytes > static_cast<u64>(position) ? bytes - static_cast<u64>(position) : 0;
  }
  i64 seek_set(i64 position) override { return file::seek_set(file_.get(), position); }
  i64 seek_cur(i64 offset) override { return file::seek_cur(file_.get(), offset); }
  i64 seek_end(i64 offset) override { return file::seek_end(file_.get(), offset); }

 private:
  hidden::stream_handle<H> file_;
};

// A sink writing at the file's position, without a limit.
template <class H>
class serializer_ final : public orv::seekable, public orv::serializer {
 public:
  template <class Arg>
  explicit serializer_(Arg&& file) noexcept : file_(std::forward<Arg>(file)) {}

  orv::seekable* seekable() override { return this; }
  u64 write(array_const_ref<u8> bytes) override {
    return file::write(file_.get(), bytes.data(), static_cast<u32>(bytes.size()));
  }
  i64 seek_set(i64 position) override { return file::seek_set(file_.get(), position); }
  i64 seek_cur(i64 offset) override { return file::seek_cur(file_.get(), offset); }
  i64 seek_end(i64 offset) override { return file::seek_end(file_.get(), offset); }

 private:
  hidden::stream_handle<H> file_;
};

}  // namespace orv::filesystem2::file
