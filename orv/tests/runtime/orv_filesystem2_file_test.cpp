/*
 * Exercises opening files, working on handles and streaming over them, using real files in a
 * temporary folder. A mode combines a creation choice in its two lowest bits with bits for access
 * and sharing; open() either hands out a code or throws, depending on the overload. Opens within
 * the program are checked against each other by their mode bits, while advisory locks cover other
 * processes. Streams work directly on a handle, which they own or only borrow, so they share its
 * file position.
 */
#include "orv_filesystem2_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "orv_filesystem2.h"
#include "orv_message_loop.h"
#include "orv_test_files.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"
#include "orv_win_error.h"

namespace orv::filesystem2::file {
namespace {

using testing_support::exists;
using testing_support::failure_message;
using testing_support::file_content;
using testing_support::put_file;
using testing_support::std_text;

class FileOpen : public testing::Test {
 protected:
  u32 open_code(const std::string& name, u32 mode) {
    // 99 is none of the codes the tests expect, so an open that forgets to set the code is
    // noticed. The handle closes when this helper returns, so a probe leaves nothing behind that
    // could block a later open.
    u32 code = 99;
    handle opened = open(folder_.native(name), mode, code);
    // A valid handle and code 0 must come together; every probe in these tests checks this too.
    EXPECT_EQ(opened.is_valid(), code == 0);
    return code;
  }

  // Members are destroyed in reverse order, so the loop outlives the incident log and the folder.
  message_loop loop_;
  testing_support::incident_log incidents_;
  testing_support::temp_folder folder_;
};

TEST_F(FileOpen, CreationModesOnMissingAndExistingFiles) {
  struct creation_case {
    u32 mode;
    bool exists_before;
    u32 code;
    const char* content_after;  // null: no file
  };
  constexpr creation_case kCases[] = {
      {create_new | write_access, false, open_result::success, ""},
      {create_new | write_access, true, open_result::already_exists, "old"},
      {create_always | write_access, false, open_result::success, ""},
      {create_always | write_access, true, open_result::success, ""},  // truncated
      {create_always | read_access, true, open_result::success, ""},   // truncated without write access
      {open_existing | read_access, false, open_result::not_found, nullptr},
      {open_existing | read_access, true, open_result::success, "old"},
      {open_always | write_access, false, open_result::success, ""},
      {open_always | write_access, true, open_result::success, "old"},
      {open_existing, true, open_result::success, "old"},  // no access at all
  };
  int index = 0;
  for (const creation_case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << (c.exists_before ? " on an existing file" : ""));
    // Each case gets a file name of its own, so what one case leaves behind cannot change the
    // next.
    const std::string name = "f" + std::to_string(index++);
    if (c.exists_before) put_file(folder_.at(name), "old");
    EXPECT_EQ(open_code(name, c.mode), c.code);
    if (c.content_after == nullptr) {
      EXPECT_FALSE(exists(folder_.at(name)));
    } else {
      EXPECT_EQ(file_content(folder_.at(name)), c.content_after);
    }
  }
}

TEST_F(FileOpen, InvalidModeIsABugAndOpensNothing) {
  EXPECT_EQ(open_code("new", 64 | create_always | write_access), open_result::invalid_mode);
  EXPECT_FALSE(exists(folder_.at("new")));
  // The overload without a code argument throws for the same mistake, and both calls log a bug.
  EXPECT_EQ(failure_message([&] { open(folder_.native("new"), 0x1C9); }), "Precondition violation.");
  incidents_.deliver();
  const auto bugs = incidents_.with_message("Cannot open file. Unknown mode value: ");
  ASSERT_EQ(bugs.size(), 2u);
  EXPECT_EQ(std_text(bugs[0]->message), "Cannot open file. Unknown mode value: 0x000040.");
  // Only the unknown bits are reported: the valid modes fill the low six bits, so 0x1C9 loses its
  // 9 and leaves 0x1C0.
  EXPECT_EQ(std_text(bugs[1]->message), "Cannot open file. Unknown mode value: 0x0001c0.");
  EXPECT_EQ(bugs[0]->severity, incident::bug_severity);
  EXPECT_EQ(testing_support::incident_log::attribute(*bugs[0], "Path"), folder_.at("new"));
}

TEST_F(FileOpen, FailuresAreCodedOrThrownAndLogged) {
  // A folder is no file: access denied, for root too.
  EXPECT_EQ(open_code("", open_existing | read_access), open_result::access_denied);
  // Names above 255 bytes: a general error.
  EXPECT_EQ(open_code(std::string(256, 'n'), create_always | write_access), open_result::general_error);
  // Texts that name nothing on this platform.
  u32 code = 0;
  EXPECT_FALSE(open(u"C:/file.txt", create_always | write_access, code).is_valid());
  EXPECT_EQ(code, open_result::not_found);
  // The length is passed explicitly, since a terminated text would end at the NUL and name a valid
  // file "x".
  const char16_t with_nul[] = {u'x', u'\0', u'y'};
  EXPECT_FALSE(open(wstring_const_ref(with_nul, 3), create_always | write_access, code).is_valid());
  EXPECT_EQ(code, open_result::not_found);

  try {
    open(folder_.native("missing"), open_existing | read_access);
    ADD_FAILURE() << "no exception";
  } catch (const win::platform_exception& e) {
    EXPECT_EQ(std_text(e.message()), "CreateFile()");
    EXPECT_EQ(e.error().code, ENOENT);
  }
  incidents_.deliver();
  const auto opens = incidents_.with_message("CreateFile()");
  ASSERT_FALSE(opens.empty());
  // The newest entry belongs to the throwing open above; earlier failures in this test may have
  // logged the same message.
  const incident::entry& missing = *opens.back();
  EXPECT_EQ(missing.severity, incident::debug_severity);
  EXPECT_EQ(testing_support::incident_log::attribute(missing, "Path"), folder_.at("missing"));
  // The number in parentheses is the error code, here ENOENT, which is 2 on Linux; the same code
  // follows in hexadecimal.
  EXPECT_EQ(testing_support::incident_log::attribute(missing, "System Error"),
            "POSIX(2): 0x00000002; No such file or directory");
}

// Sharing between the opens of this program follows the mode bits: each
// open's access must be shared by the other.
TEST_F(FileOpen, SharingConflicts) {
  struct sharing_case {
    u32 first;
    u32 second;
    u32 code;
  };
  constexpr u32 kReadWhole = open_existing | read_access | share_read;  // 22
  constexpr u32 kWriteWhole = create_always | write_access;             // 9
  constexpr u32 kSizeQuery = kReadWhole | share_write;                  // 54
  constexpr u32 kSharedWriter = open_existing | write_access | share_read | share_write;
  // The check works in both directions. With kReadWhole first, kSharedWriter shares everything,
  // yet it is refused because the first open does not share writing. kSizeQuery shares writing as
  // well, so the same writer gets in. In the last case the first open has no access that could
  // disturb anyone, but it shares nothing and so still keeps the writer out.
  constexpr sharing_case kCases[] = {
      {kReadWhole, kReadWhole, open_result::success},
      {kReadWhole, kWriteWhole, open_result::sharing_violation},
      {kWriteWhole, kReadWhole, open_result::sharing_violation},
      {kSizeQuery, kReadWhole, open_result::success},
      {kSizeQuery, kWriteWhole, open_result::sharing_violation},  // 9 shares nothing
      {kReadWhole, kSharedWriter, open_result::sharing_violation},
      {kSizeQuery, kSharedWriter, open_result::success},
      {kSharedWriter, kSizeQuery, open_result::success},
      {open_existing, kWriteWhole, open_result::sharing_violation},  // no access, shares nothing
  };
  for (const sharing_case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    // Written anew for each case, because a truncating open in the case before may have emptied
    // it.
    put_file(folder_.at("shared"), "content");
    u32 code = 0;
    // This handle has to stay open while open_code() probes the file, and is closed explicitly
    // further down.
    handle first = open(folder_.native("shared"), c.first, code);
    ASSERT_EQ(code, open_result::success);
    EXPECT_EQ(open_code("shared", c.second), c.code);
    // A refused truncating open leaves the content alone.
    const bool truncated = (c.first & 3) == create_always || (c.code == 0 && (c.second & 3) == create_always);
    // Truncation may only follow a successful sharing check. With 22 and then 9, the second open
    // is refused and "content" remains; with 9 and then 22, the first open has already emptied the
    // file.
    EXPECT_EQ(file_content(folder_.at("shared")), truncated ? "" : "content");
    EXPECT_EQ(close(first), close_result::success);
    EXPECT_EQ(open_code("shared", c.second), open_result::success);  // free once closed
  }
}

// Another process that holds an advisory lock keeps this program's opens
// away until it lets go.
TEST_F(FileOpen, AdvisoryLocksReachOtherProcesses) {
  put_file(folder_.at("locked"), "content");
  // One pipe tells the parent that the child has its lock, the other tells the child to let go. No
  // sleeps are needed to order the two processes.
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  // Built before the fork, so the child does not have to allocate memory for the path.
  const std::string locked = folder_.at("locked");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here.
    const int fd = ::open(locked.c_str(), O_RDONLY);
    // LOCK_NB makes a failed lock return at once; the child then sends 'n' and the parent's
    // assertion ends the test instead of waiting.
    const char held = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(to_parent[1], &held, 1);
    // The child keeps its lock while it blocks in this read. Its exit closes the descriptor, which
    // releases the lock, and _exit skips the exit handlers copied from the parent.
    char go;
    (void)!::read(to_child[0], &go, 1);
    ::_exit(0);
  }
  char held = 0;
  // This read blocks until the child has reported, so the open below cannot run before the lock is
  // taken.
  ASSERT_EQ(::read(to_parent[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');
  EXPECT_EQ(open_code("locked", open_existing | read_access | share_read), open_result::sharing_violation);
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  // The lock is gone for certain only once the child has ended, so the wait has to come before the
  // second open.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(open_code("locked", open_existing | read_access | share_read), open_result::success);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST_F(FileOpen, HandleOperationsAndTheirFailures) {
  u32 code = 0;
  handle f = open(folder_.native("ops"), create_new | read_access | write_access, code);
  ASSERT_EQ(code, open_result::success);
  const u8 bytes[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(write(f, bytes, 10), 10u);
  EXPECT_EQ(size(f), 10u);
  EXPECT_EQ(tell(f), 10);
  // The numbers follow from each other: cutting at 4 leaves "0123", one byte before the end is
  // position 3, and a read of 4 bytes from there returns only the '3'.
  EXPECT_EQ(seek_set(f, 4), 4);
  set_end(f);
  EXPECT_EQ(size(f), 4u);
  EXPECT_EQ(seek_end(f, -1), 3);
  u8 read_back[4] = {};
  EXPECT_EQ(read(f, read_back, 4), 1u);
  EXPECT_EQ(read_back[0], '3');
  EXPECT_EQ(read(f, read_back, 4), 0u);  // at the end
  flush(f);
  try {
    // A position before the start of the file throws and is not clamped to 0.
    seek_set(f, -1);
    ADD_FAILURE() << "no exception";
  } catch (const win::platform_exception& e) {
    EXPECT_EQ(std_text(e.message()), "::SetFilePointerEx(_h, li, &li, 0)");
  }
  EXPECT_EQ(close(f), close_result::success);
  // close() also resets the handle, so a repeated close cannot hit a descriptor number that the
  // system has since given to another file.
  EXPECT_FALSE(f.is_valid());
  EXPECT_EQ(close(f), close_result::failed);  // nothing left to close

  // Access is what the mode granted.
  handle reader = open(folder_.native("ops"), open_existing | read_access | share_read, code);
  try {
    // The handle was opened without write_access, so the write throws; it does not return a count
    // of 0.
    write(reader, bytes, 1);
    ADD_FAILURE() << "no exception";
  } catch (const win::platform_exception& e) {
    EXPECT_EQ(std_text(e.message()), "::WriteFile(_h, buf, size, &bytesWritten, 0)");
  }
}

TEST_F(FileOpen, SizeOfAFileByItsText) {
  put_file(folder_.at("sized"), "12345");
  const basic_open_result<u64> sized = size_of(folder_.native("sized"));
  EXPECT_EQ(sized.code, size_result::success);
  EXPECT_EQ(sized.result, 5u);
  EXPECT_EQ(size_of(folder_.native("missing")).code, size_result::not_found);
  u32 code = 0;
  // `writer` must stay open during the next call. Its mode shares nothing, so even a query for the
  // size is turned away.
  handle writer = open(folder_.native("sized"), create_always | write_access, code);
  EXPECT_EQ(size_of(folder_.native("sized")).code, size_result::sharing_violation);  // held exclusively
}

TEST_F(FileOpen, ResultsAndTheirDomain) {
  open_result missing = try_open(folder_.native("missing"), open_existing | read_access);
  EXPECT_EQ(missing.code, open_result::not_found);
  // value() may be called only on a successful result; code has to be checked first.
  EXPECT_EQ(failure_message([&] { missing.value(); }), "Precondition violation");
  string text;
  // An error carries its domain along with its code, and the domain supplies the name and the
  // text. The 3 in parentheses is the code for "Not Found", the entry at index 3 of the table
  // below.
  format_error_code(*missing.error().domain, text, missing.error().code);
  EXPECT_EQ(std_text(text), "FILE-OPEN(3): Not Found");
  const char* const kTexts[] = {"Success",        "General Error", "Invalid Mode",      "Not Found",
                                "Already Exists", "Access Denied", "Sharing Violation", "!!!"};
  // Codes 0 to 6 have texts; 7 lies past the last one and yields the placeholder.
  for (u32 c = 0; c < 8; ++c) EXPECT_EQ(std_text(open_result::code_text(c)), kTexts[c]);

  open_result made = try_open(folder_.native("made"), create_new | write_access);
  EXPECT_TRUE(made.value().is_valid());
}

TEST_F(FileOpen, OpenIfModifiedOpensOnlyAfterAChange) {
  put_file(folder_.at("hosts"), "one");
  const path hosts = testing_support::path_of(folder_.at("hosts"));
  // Fixed times make the change certain, whatever the resolution of the file system's clock.
  ASSERT_TRUE(set_last_modified(hosts, 1700000000));
  i64 stored = 0;
  u32 code = 99;
  handle first = open_if_modified(folder_.native("hosts"), 22, stored, &code);  // 0 always opens
  EXPECT_TRUE(first.is_valid());
  // The time is given in seconds but stored in microseconds, hence the factor of 1000000.
  EXPECT_EQ(stored, 1700000000LL * 1000000);
  handle unchanged = open_if_modified(folder_.native("hosts"), 22, stored, &code);
  EXPECT_FALSE(unchanged.is_valid());
  // No change is not an error: the handle is invalid although the code says success, so a caller
  // has to look at both.
  EXPECT_EQ(code, open_result::success);
  ASSERT_TRUE(set_last_modified(hosts, 1700000001));
  handle changed = open_if_modified(folder_.native("hosts"), 22, stored, &code);
  // One second later is enough for a new open, which also moves `stored` forward for the next
  // comparison.
  EXPECT_TRUE(changed.is_valid());
  EXPECT_EQ(stored, 1700000001LL * 1000000);
}

// ---------------------------------------------------------------------------
// Streams over a handle

bool descriptor_open(int fd) {
  // F_GETFD changes nothing and fails on a descriptor that is not open.
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST_F(FileOpen, SourcePositionsAndRemainingBytes) {
  put_file(folder_.at("ten"), "0123456789");
  u32 code = 0;
  handle f = open(folder_.native("ten"), 22, code);
  deserializer_<handle&> source(f);
  // The stream is its own seekable, so seeking through either one moves the same position.
  ASSERT_EQ(source.seekable(), static_cast<orv::seekable*>(&source));
  // In ten bytes, position 4 leaves 6; two back from there is 2, and one before the end is 9.
  EXPECT_EQ(source.seek_set(4), 4);
  EXPECT_EQ(source.remaining(), 6u);
  EXPECT_EQ(source.seek_cur(-2), 2);
  EXPECT_EQ(source.seek_end(-1), 9);
  EXPECT_EQ(tell(f), 9);  // the stream moves the handle itself
  u8 buffer[8];
  EXPECT_EQ(source.read(buffer), 1u);
  EXPECT_EQ(buffer[0], '9');
  EXPECT_EQ(source.read(buffer), 0u);
  EXPECT_EQ(source.remaining(), 0u);
  // This puts the position at 110 in a file of 10 bytes, where an unsigned 10 - 110 would wrap to
  // a huge number.
  source.seek_end(100);
  EXPECT_EQ(source.remaining(), 0u);  // beyond the end: 0, not a wrapped count
}

TEST_F(FileOpen, OwningStreamsCloseTheirHandleOnceBorrowingOnesNever) {
  u32 code = 0;
  handle f = open(folder_.native("streamed"), create_always | write_access, code);
  // The number is noted now because `f` gives its descriptor away below and can no longer be asked
  // for it.
  const int fd = f.get();
  {
    serializer_<handle&> borrowing(f);
    EXPECT_EQ(borrowing.write(array_const_ref<u8>(reinterpret_cast<const u8*>("abc"), 3)), 3u);
    // A sink has no end to measure against, so it reports the largest signed 64-bit value.
    EXPECT_EQ(borrowing.remaining(), 0x7FFFFFFFFFFFFFFFull);
  }
  EXPECT_TRUE(descriptor_open(fd));
  {
    serializer_<handle> owning(std::move(f));
    // Moving the handle into the stream leaves `f` empty, so the stream alone closes the
    // descriptor.
    EXPECT_FALSE(f.is_valid());
    EXPECT_EQ(owning.write(array_const_ref<u8>(reinterpret_cast<const u8*>("de"), 2)), 2u);
  }
  EXPECT_FALSE(descriptor_open(fd));
  // The second stream continued at offset 3, where the first had left the shared handle.
  EXPECT_EQ(file_content(folder_.at("streamed")), "abcde");

  // A holder may own a file source.
  handle g = open(folder_.native("streamed"), 22, code);
  const int source_fd = g.get();
  {
    // The source moves into the holder together with its handle, so the descriptor lives exactly
    // as long as the holder.
    deserializer2 holder = deserializer2::from_value(deserializer_<handle>(std::move(g)));
    EXPECT_EQ(holder->remaining(), 5u);
    ASSERT_NE(holder->seekable(), nullptr);
    EXPECT_EQ(holder->seekable()->seek_set(3), 3);
    EXPECT_EQ(holder->remaining(), 2u);
  }
  EXPECT_FALSE(descriptor_open(source_fd));
}

}  // namespace
}  // namespace orv::filesystem2::file
