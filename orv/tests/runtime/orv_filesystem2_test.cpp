#include "orv_filesystem2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "orv_filesystem2_file.h"
#include "orv_filesystem2_platform.h"
#include "orv_message_loop.h"
#include "orv_test_files.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"
#include "orv_win_error.h"

namespace orv::filesystem2 {
namespace {

using testing_support::exists;
using testing_support::file_content;
using testing_support::native_text;
using testing_support::path_of;
using testing_support::put_file;
using testing_support::std_text;

using testing_support::utf8;

std::set<std::string> names_in(const std::string& folder) {
  u32 code = 99;
  std::set<std::string> names;
  for (const folder::entry& e : folder::list(path_of(folder), {}, &code)) names.insert(utf8(e.name));
  EXPECT_EQ(code, list_result::success);
  return names;
}

array_const_ref<u8> bytes_of(const char* text) {
  return array_const_ref<u8>(reinterpret_cast<const u8*>(text), static_cast<i32>(std::char_traits<char>::length(text)));
}

class FileSystem : public testing::Test {
 protected:
  std::string at(const std::string& name) const { return folder_.at(name); }
  wstring native(const std::string& name) const { return folder_.native(name); }
  void make_folder(const std::string& name) { ASSERT_EQ(::mkdir(at(name).c_str(), 0755), 0) << name; }

  message_loop loop_;
  testing_support::incident_log incidents_;
  testing_support::temp_folder folder_;
};

TEST_F(FileSystem, CreateFoldersMakesWhatIsMissing) {
  make_folder("a");
  u32 code = 99;
  create_folders(path_of(at("a/b/c")), &code);
  EXPECT_EQ(code, create_folders_result::success);
  EXPECT_EQ(query_kind(native("a/b/c")), kind_folder);
  create_folders(path_of(at("a/b/c")), &code);  // again: no change
  EXPECT_EQ(code, create_folders_result::success);
  create_folders(path_of(at("a/b/c")));  // the throwing form is quiet too

  create_parent_folders(path_of(at("p/q/file.txt")), &code);
  EXPECT_EQ(code, create_folders_result::success);
  EXPECT_EQ(query_kind(native("p/q")), kind_folder);
  EXPECT_EQ(query_kind(native("p/q/file.txt")), kind_not_found);

  // A file in the way: the level below it cannot be made.
  put_file(at("blocker"), "");
  create_folders(path_of(at("blocker/x")), &code);
  EXPECT_EQ(code, create_folders_result::other_error);
  EXPECT_THROW(create_folders(path_of(at("blocker/x"))), win::platform_exception);

  EXPECT_EQ(create_folder(native("a")), create_folder_result::already_exists);
  EXPECT_EQ(create_folder(native("missing/x")), create_folder_result::not_found);
}

TEST_F(FileSystem, ListingGivesEntriesWithKindsAndSizes) {
  make_folder("empty");
  EXPECT_EQ(names_in(at("empty")), (std::set<std::string>{".", ".."}));

  make_folder("full");
  make_folder("full/sub");
  put_file(at("full/five"), "12345");
  put_file(at("full/.hidden"), "");
  u32 code = 99;
  const array<folder::entry> all = folder::list(path_of(at("full")), {}, &code);
  EXPECT_EQ(code, list_result::success);
  std::vector<std::string> seen;
  for (const folder::entry& e : all) {
    const std::string name = utf8(e.name);
    seen.push_back(name);
    if (name == "five") {
      EXPECT_EQ(e.kind, folder::entry::file_kind);
      EXPECT_EQ(e.size, 5u);
    }
    if (name == "sub") {
      EXPECT_EQ(e.kind, folder::entry::folder_kind);
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{".", "..", ".hidden", "five", "sub"}));

  const array<folder::entry> visible = folder::list(
      path_of(at("full")), [](const folder::entry& e) { return e.name.empty() || e.name[0] != u'.'; }, &code);
  EXPECT_EQ(visible.size(), 2);

  const array<folder::entry> none = folder::list(path_of(at("missing")), {}, &code);
  EXPECT_EQ(code, list_result::not_found);
  EXPECT_TRUE(none.empty());
  EXPECT_THROW(folder::list(path_of(at("missing"))), win::platform_exception);
}

TEST_F(FileSystem, RemoveAllEmptiesTheFolderAndKeepsIt) {
  make_folder("data");
  make_folder("data/sub");
  make_folder("data/sub/deeper");
  put_file(at("data/one"), "1");
  put_file(at("data/sub/two"), "2");
  put_file(at("data/sub/deeper/three"), "3");
  EXPECT_EQ(remove_all(path_of(at("data"))), 0);
  EXPECT_EQ(names_in(at("data")), (std::set<std::string>{".", ".."}));
  EXPECT_EQ(remove_all(path_of(at("missing"))), 0);
  EXPECT_EQ(remove_all(path()), 1);  // neither root nor components
}

// Folders answered 3 are looked into and removed when they end up empty;
// files answered 0 stay and keep their folders.
TEST_F(FileSystem, RemoveEntriesFollowsTheCallback) {
  make_folder("data");
  make_folder("data/emptied");
  make_folder("data/kept");
  put_file(at("data/emptied/a"), "");
  put_file(at("data/kept/keep-me"), "");
  put_file(at("data/kept/b"), "");
  put_file(at("data/keep-top"), "");
  put_file(at("data/c"), "");
  std::vector<std::string> asked;
  const i32 failures = folder::remove_entries(path_of(at("data")), [&](const path& p, const folder::entry& e) {
    asked.push_back(utf8(p.to_wstring()));
    if (e.kind == folder::entry::folder_kind) return folder::descend_then_remove;
    return utf8(e.name).rfind("keep", 0) == 0 ? folder::keep : folder::remove;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(names_in(at("data")), (std::set<std::string>{".", "..", "kept", "keep-top"}));
  EXPECT_EQ(names_in(at("data/kept")), (std::set<std::string>{".", "..", "keep-me"}));
  EXPECT_NE(std::find(asked.begin(), asked.end(), at("data/kept/b")), asked.end());

  // Answers a file cannot take count as failures.
  put_file(at("data/d"), "");
  EXPECT_EQ(folder::remove_entries(path_of(at("data")),
                                   [](const path&, const folder::entry& e) {
                                     return utf8(e.name) == "d" ? folder::descend : folder::keep;
                                   }),
            1);
}

// Clearing a folder that holds links to a folder and to a file outside it
// removes the links and leaves their targets alone.
TEST_F(FileSystem, RecursiveRemovalNeverFollowsSymbolicLinks) {
  make_folder("outside");
  put_file(at("outside/precious"), "keep");
  make_folder("data");
  make_folder("data/sub");
  ASSERT_EQ(::symlink(at("outside").c_str(), at("data/link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink(at("outside/precious").c_str(), at("data/sub/link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink(at("nowhere").c_str(), at("data/dangling").c_str()), 0);

  u32 code = 0;
  for (const folder::entry& e : folder::list(path_of(at("data")), {}, &code)) {
    if (utf8(e.name) == "link-to-folder") {
      EXPECT_EQ(e.kind, folder::entry::file_kind);
    }
  }
  EXPECT_EQ(remove_all(path_of(at("data"))), 0);
  EXPECT_EQ(names_in(at("data")), (std::set<std::string>{".", ".."}));
  EXPECT_EQ(file_content(at("outside/precious")), "keep");
  EXPECT_EQ(names_in(at("outside")), (std::set<std::string>{".", "..", "precious"}));
}

TEST_F(FileSystem, KindsOfEntries) {
  put_file(at("file"), "");
  make_folder("folder");
  ASSERT_EQ(::symlink(at("folder").c_str(), at("link").c_str()), 0);
  struct kind_case {
    wstring text;
    u32 kind;
  };
  const kind_case kCases[] = {
      {native("file"), kind_file},
      {native("folder"), kind_folder},
      {native("link"), kind_folder},
      {native("missing"), kind_not_found},
      {native("file/below"), kind_not_found},
      {wstring(u"C:/Windows"), kind_not_found},
  };
  for (const kind_case& c : kCases) {
    SCOPED_TRACE(utf8(c.text));
    EXPECT_EQ(query_kind(c.text), c.kind);
  }
}

TEST_F(FileSystem, ModificationTimesInMicroseconds) {
  put_file(at("dated"), "");
  ASSERT_TRUE(set_last_modified(path_of(at("dated")), 1700000000));
  EXPECT_EQ(last_modified(path_of(at("dated"))), 1700000000000000LL);
  ASSERT_TRUE(set_last_modified(path_of(at("dated")), static_cast<i64>(1234567890123456)));
  EXPECT_EQ(last_modified(path_of(at("dated"))), 1234567890123456LL);

  EXPECT_FALSE(set_last_modified(path_of(at("missing")), 1700000000));
  EXPECT_EQ(last_modified(path_of(at("missing"))), 0);
  incidents_.deliver();
  const auto failed = incidents_.with_message("orv::filesystem2::set_last_modified\nFailed to open the file.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(testing_support::incident_log::attribute(*failed[0], "Desired Last Modified Time"),
            "Unix Micro Timestamp: 1700000000000000");
  const auto read_ok = incidents_.with_message("orv::filesystem2::last_modified");
  ASSERT_FALSE(read_ok.empty());
  EXPECT_EQ(testing_support::incident_log::attribute(*read_ok[0], "Last Modified Time"),
            "            FILETIME: 133444736000000000\nUnix Micro Timestamp: 1700000000000000");
}

TEST_F(FileSystem, CopyKeepsContentPermissionsAndTime) {
  put_file(at("source"), "data");
  ASSERT_EQ(::chmod(at("source").c_str(), 0640), 0);
  ASSERT_TRUE(set_last_modified(path_of(at("source")), 1600000000));
  EXPECT_EQ(copy(native("source"), native("copy"), false), copy_result::success);
  EXPECT_EQ(file_content(at("copy")), "data");
  struct stat info;
  ASSERT_EQ(::stat(at("copy").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(last_modified(path_of(at("copy"))), 1600000000LL * 1000000);

  put_file(at("target"), "old");
  EXPECT_EQ(copy(native("source"), native("target"), false), copy_result::target_exists);
  EXPECT_EQ(file_content(at("target")), "old");
  EXPECT_EQ(copy(native("source"), native("target"), true), copy_result::success);
  EXPECT_EQ(file_content(at("target")), "data");
  EXPECT_EQ(copy(native("missing"), native("other"), true), copy_result::not_found);
  // Onto itself: refused, and the source keeps its content.
  EXPECT_EQ(copy(native("source"), native("source"), true), copy_result::sharing_violation);
  EXPECT_EQ(file_content(at("source")), "data");

  incidents_.deliver();
  const auto failed = incidents_.with_message("CopyFile()");
  ASSERT_EQ(failed.size(), 3u);
  const incident::entry& exists_failure = *failed[0];
  EXPECT_EQ(testing_support::incident_log::attribute(exists_failure, "Existing Path"), at("source"));
  EXPECT_EQ(testing_support::incident_log::attribute(exists_failure, "New Path"), at("target"));
  EXPECT_EQ(testing_support::incident_log::attribute(exists_failure, "Overwrite"), "No");
  EXPECT_EQ(testing_support::incident_log::attribute(exists_failure, "System Error"),
            "POSIX(17): 0x00000011; File exists");
}

TEST_F(FileSystem, MovingAcrossFolders) {
  make_folder("from");
  make_folder("to");
  put_file(at("from/file"), "moved");
  EXPECT_EQ(move(native("from/file"), native("to/file"), 0), copy_result::success);
  EXPECT_EQ(names_in(at("from")), (std::set<std::string>{".", ".."}));
  EXPECT_EQ(file_content(at("to/file")), "moved");

  put_file(at("from/other"), "new");
  EXPECT_EQ(move(native("from/other"), native("to/file"), 0), copy_result::target_exists);  // no overwrite
  EXPECT_EQ(file_content(at("to/file")), "moved");
  EXPECT_EQ(move(native("from/other"), native("to/file"), 1), copy_result::success);
  EXPECT_EQ(file_content(at("to/file")), "new");

  EXPECT_EQ(move(native("to"), native("from/to"), 0), copy_result::success);  // a folder moves with its content
  EXPECT_EQ(file_content(at("from/to/file")), "new");
  EXPECT_EQ(move(native("missing"), native("x"), 1), copy_result::not_found);
}

// A move onto another file system copies the file, then removes the source.
TEST_F(FileSystem, MovingOntoAnotherFileSystem) {
  struct stat here;
  struct stat shm;
  ORV_REQUIRE(::stat(folder_.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev,
              "a second file system (/dev/shm) beside the temporary folder");
  const std::string other = "/dev/shm/orv-move-" + std::to_string(::getpid());
  put_file(at("travelling"), "across");
  EXPECT_EQ(move(native("travelling"), native_text(other), 0), copy_result::success);
  EXPECT_FALSE(exists(at("travelling")));
  EXPECT_EQ(file_content(other), "across");
  ::unlink(other.c_str());
}

// No open of this program shares deletion: what is open cannot be removed
// or moved, as on the platform the sharing modes come from.
TEST_F(FileSystem, OpenFilesCannotBeRemovedOrMoved) {
  put_file(at("busy"), "x");
  u32 code = 0;
  file::handle held = file::open(native("busy"), 22, code);
  EXPECT_EQ(remove_file(native("busy")), remove_file_result::sharing_violation);
  EXPECT_EQ(move(native("busy"), native("elsewhere"), 1), copy_result::sharing_violation);
  put_file(at("replacement"), "y");
  EXPECT_EQ(move(native("replacement"), native("busy"), 1), copy_result::sharing_violation);
  EXPECT_EQ(file::close(held), file::close_result::success);
  EXPECT_EQ(remove_file(native("busy")), remove_file_result::success);
}

TEST_F(FileSystem, RemovingFilesAndFolders) {
  EXPECT_EQ(remove_file(native("missing")), remove_file_result::not_found);
  make_folder("folder");
  EXPECT_EQ(remove_file(native("folder")), remove_file_result::access_denied);  // a folder is no file
  put_file(at("folder/inside"), "");
  EXPECT_EQ(remove_folder(native("folder")), remove_folder_result::not_empty);  // not empty
  EXPECT_EQ(remove_file(native("folder/inside")), remove_file_result::success);
  EXPECT_EQ(remove_folder(native("folder")), remove_folder_result::success);
  EXPECT_EQ(remove_folder(native("folder")), remove_folder_result::not_found);
}

// Paths the process may not touch. Root passes permission checks, so as
// root the cases use a file system that refuses even root.
TEST_F(FileSystem, ErrorCodesForForbiddenPaths) {
  std::string forbidden_folder;
  std::string forbidden_file;
  if (testing_support::running_as_root()) {
    forbidden_folder = "/sys";
    forbidden_file = "/proc/version";  // cannot be removed, even by root
    struct stat info;
    ORV_REQUIRE(::stat("/sys/kernel", &info) == 0 && ::access("/proc/version", F_OK) == 0 &&
                    ::mkdir("/sys/orv-probe", 0755) != 0 && (errno == EACCES || errno == EPERM),
                "a /sys that refuses root (running as root, no other path is forbidden)");
  } else {
    make_folder("locked");
    put_file(at("locked/file"), "x");
    ASSERT_EQ(::chmod(at("locked").c_str(), 0555), 0);
    forbidden_folder = at("locked");
    forbidden_file = at("locked/file");
  }
  u32 code = 0;
  EXPECT_FALSE(
      file::open(native_text(forbidden_folder + "/new"), file::create_new | file::write_access, code).is_valid());
  EXPECT_EQ(code, file::open_result::access_denied);
  EXPECT_EQ(create_folder(native_text(forbidden_folder + "/new")), create_folder_result::access_denied);
  create_folders(path_of(forbidden_folder + "/new/deeper"), &code);
  EXPECT_EQ(code, create_folders_result::access_denied);
  EXPECT_EQ(remove_file(native_text(forbidden_file)), remove_file_result::access_denied);
  put_file(at("source"), "x");
  EXPECT_EQ(copy(native("source"), native_text(forbidden_folder + "/copy"), false), copy_result::access_denied);
  EXPECT_FALSE(write_file(native_text(forbidden_folder + "/written"), bytes_of("x")));
}

TEST(FileSystemErrors, SystemErrorsMapOntoFailureKinds) {
  using platform::failure;
  struct errno_case {
    int error;
    failure kind;
  };
  constexpr errno_case kCases[] = {
      {ENOENT, failure::not_found},
      {ENOTDIR, failure::not_found},
      {EACCES, failure::access_denied},
      {EPERM, failure::access_denied},
      {EROFS, failure::access_denied},
      {EISDIR, failure::access_denied},
      {EEXIST, failure::already_exists},
      {ENOTEMPTY, failure::not_empty},
      {EWOULDBLOCK, failure::sharing_violation},
      {EBUSY, failure::sharing_violation},
      {ETXTBSY, failure::sharing_violation},
      {ENAMETOOLONG, failure::other},
      {EIO, failure::other},
      {ENOSPC, failure::other},
  };
  for (const errno_case& c : kCases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(platform::classify(c.error), c.kind);
  }
}

TEST_F(FileSystem, ErrorCodesForMissingPaths) {
  u32 code = 0;
  EXPECT_FALSE(file::open(native("no/such/file"), file::open_existing | file::read_access, code).is_valid());
  EXPECT_EQ(code, file::open_result::not_found);
  EXPECT_EQ(create_folder(native("no/such")), create_folder_result::not_found);
  EXPECT_EQ(remove_file(native("no/such")), remove_file_result::not_found);
  EXPECT_EQ(remove_folder(native("no/such")), remove_folder_result::not_found);
  EXPECT_EQ(copy(native("no/such"), native("x"), true), copy_result::not_found);
  EXPECT_EQ(move(native("no/such"), native("x"), 1), copy_result::not_found);
  folder::list(path_of(at("no/such")), {}, &code);
  EXPECT_EQ(code, list_result::not_found);
  EXPECT_EQ(query_kind(native("no/such")), kind_not_found);
}

// ---------------------------------------------------------------------------
// Whole files

TEST_F(FileSystem, ReadAndWriteWholeFiles) {
  EXPECT_TRUE(write_file(native("whole"), bytes_of("content")));
  array<u8> bytes;
  EXPECT_TRUE(read_file(native("whole"), bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "content");
  EXPECT_TRUE(write_file(native("whole"), bytes_of("x")));  // truncates
  string text("held text");
  EXPECT_TRUE(read_file(native("whole"), text));
  EXPECT_EQ(std_text(text), "x");

  EXPECT_TRUE(write_file(native("empty"), array_const_ref<u8>()));
  EXPECT_TRUE(read_file(native("empty"), text));
  EXPECT_TRUE(text.empty());

  text = "held text";
  EXPECT_FALSE(read_file(native("missing"), text));
  EXPECT_TRUE(text.empty());
  bytes.push_back(1);
  EXPECT_FALSE(read_file(native("missing"), bytes));
  EXPECT_TRUE(bytes.empty());
}

TEST_F(FileSystem, ReplacingLeavesNoTemporaryFile) {
  put_file(at("settings.xml"), "old");
  EXPECT_TRUE(write_file_replacing(native("settings.xml"), bytes_of("new")));
  EXPECT_EQ(file_content(at("settings.xml")), "new");
  EXPECT_FALSE(exists(at("settings.xml.temp")));
  EXPECT_TRUE(write_file_replacing(native("fresh.xml"), bytes_of("first")));
  EXPECT_EQ(file_content(at("fresh.xml")), "first");
}

// The machine stops at the first, second, ... change to the file system a
// replacement makes; after each stop the target holds its complete old
// content. Once nothing stops it, the new content is there whole.
TEST_F(FileSystem, ReplacingSurvivesACrashAtEveryStep) {
  const std::string old_content(100000, 'o');
  const std::string new_content(150000, 'n');
  put_file(at("settings.xml"), old_content);
  const array_const_ref<u8> replacement(reinterpret_cast<const u8*>(new_content.data()),
                                        static_cast<i32>(new_content.size()));
  int crashes = 0;
  for (i32 stop_at = 1;; ++stop_at) {
    SCOPED_TRACE(stop_at);
    ASSERT_LT(stop_at, 50) << "the replacement never completes";
    platform::hidden::fail_changes_from(stop_at);
    const bool replaced = write_file_replacing(native("settings.xml"), replacement);
    platform::hidden::fail_changes_from(0);
    if (replaced) break;
    ++crashes;
    EXPECT_EQ(file_content(at("settings.xml")), old_content);
  }
  EXPECT_GE(crashes, 4);  // open, write, set_end, sync, close, rename
  EXPECT_EQ(file_content(at("settings.xml")), new_content);
}

}  // namespace
}  // namespace orv::filesystem2
