/*
 * Checks that `archive` opens zip files, extracts entries to a sink or a folder, and refuses bad
 * input at the right moment. Many tests get their bytes from build_zip, which can make the central
 * directory contradict the local headers, and pass them to an archive through memory_source, whose
 * counters show whether a refusal came before any data was read. The extract helper gathers an
 * entry in a string_sink and returns the text next to the result, so output written before a
 * failure stays visible. Two tests compare with what Python or unzip extracts, so those tools must
 * be installed.
 */
#include "orv_zip.h"
#include "orv_word_access.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orv_test_files.h"
#include "orv_test_support.h"

namespace orv::zip {
namespace {

using testing_support::file_content;
using testing_support::path_of;
using testing_support::read_test_data;
using testing_support::run_command;
using testing_support::shell_quote;
using testing_support::std_text;
using testing_support::temp_folder;

// An archive in memory that counts what is read from it.
class memory_source final : public seekable, public deserializer {
 public:
  explicit memory_source(std::string bytes) : bytes_(std::move(bytes)) {}
  // The return type is qualified because inside the class the bare name `seekable` means this
  // function, not the base class.
  orv::seekable* seekable() override { return this; }
  u64 read(array_ref<u8> buffer) override {
    ++reads;
    // Clamped at both ends: with 10 bytes, position 8 and a buffer of 4, n is min(4, 2) = 2. After
    // a seek beyond the end n is 0, so such a seek fails at the read and not at the seek.
    const i64 n = std::min<i64>(buffer.size(), std::max<i64>(0, static_cast<i64>(bytes_.size()) - position_));
    if (n > 0) std::copy_n(bytes_.data() + position_, n, reinterpret_cast<char*>(buffer.data()));
    position_ += n;
    bytes_read += n;
    return static_cast<u64>(n);
  }
  u64 remaining() override { return static_cast<u64>(std::max<i64>(0, static_cast<i64>(bytes_.size()) - position_)); }
  i64 seek_set(i64 position) override { return position_ = position; }
  i64 seek_cur(i64 offset) override { return position_ += offset; }
  i64 seek_end(i64 offset) override { return position_ = static_cast<i64>(bytes_.size()) + offset; }

  int reads = 0;
  i64 bytes_read = 0;

 private:
  std::string bytes_;
  i64 position_ = 0;
};

// Collects what it is given, with room for `room` bytes.
class string_sink final : public serializer {
 public:
  explicit string_sink(u64 room = unlimited) : room_(room) {}
  orv::seekable* seekable() override { return nullptr; }
  // Takes all bytes even beyond `room`. The limit shows only in remaining(), so a test with too
  // little room passes only if the archive asks for the room itself.
  u64 write(array_const_ref<u8> bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
    return static_cast<u64>(bytes.size());
  }
  // The min keeps the unsigned subtraction from wrapping once more than `room` bytes were written.
  u64 remaining() override { return room_ - std::min<u64>(room_, text.size()); }
  std::string text;

 private:
  u64 room_;
};

// Returns the collected text on failure too; callers must look at `ok` to know whether the entry
// was good.
std::string extract(archive& a, const entry& e, bool& ok, u64 room = serializer::unlimited) {
  string_sink sink(room);
  ok = a.extract(e, sink);
  return sink.text;
}

// ---------------------------------------------------------------------------
// Archives built here byte by byte, for the cases no archiver writes.

void put16(std::string& s, u32 v) {
  // Zip fields are little-endian, whatever the host's byte order. Only the low 16 bits of v are
  // kept.
  u8 field[2];
  orv::hidden::store_le16(field, static_cast<u16>(v));
  s.append(reinterpret_cast<const char*>(field), 2);
}
void put32(std::string& s, u32 v) {
  u8 field[4];
  orv::hidden::store_le32(field, v);
  s.append(reinterpret_cast<const char*>(field), 4);
}

struct member {
  std::string name;
  std::string data;
  u16 method = 8;
  // Central directory overrides, applied after the true values.
  i64 compressed_size = -1;
  // 64 bits wide so that a full 32-bit value such as 0xffffffff can be claimed while -1 still
  // means "keep the true value".
  i64 uncompressed_size = -1;
  i64 crc = -1;
};

// The window bits of -15 ask zlib for DEFLATE data without a header or checksum, the form a zip
// entry holds. The buffer is sized from deflateBound, so one call with Z_FINISH has room for the
// whole stream.
std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct end_fields {
  u16 disk = 0;
  u16 directory_disk = 0;
  i32 entries_on_disk = -1;  // -1: the member count
  std::string comment;
};

// Writes each member's local header and data into `file` while collecting the matching central
// directory records in `directory`, then appends that directory and the end record. The overrides
// in `member` reach the directory only; local headers keep the true sizes and CRC. Offsets are
// taken from file.size() and so include `lead`.
std::string build_zip(const std::vector<member>& members, const end_fields& end = {}, const std::string& lead = "") {
  std::string file = lead;
  std::string directory;
  for (const member& m : members) {
    // Method 8 is the only one compressed here; data of any other method is written as it is.
    const std::string stored = m.method == 8 ? raw_deflate(m.data) : m.data;
    const u32 crc =
        static_cast<u32>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    const u32 offset = static_cast<u32>(file.size());
    put32(file, 0x04034b50);
    put16(file, 20);
    put16(file, 0);
    put16(file, m.method);
    put32(file, 0);
    put32(file, crc);
    put32(file, static_cast<u32>(stored.size()));
    put32(file, static_cast<u32>(m.data.size()));
    put16(file, static_cast<u32>(m.name.size()));
    // The local extra field has 4 bytes, the directory's has 3. A reader must therefore find the
    // data from the local header's lengths: for the name "a" at offset 0 it starts at 30 + 1 + 4 =
    // 35, while the directory's length would give 34.
    put16(file, 4);
    file += m.name + "XXXX" + stored;

    put32(directory, 0x02014b50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, m.method);
    put32(directory, 0);
    put32(directory, m.crc >= 0 ? static_cast<u32>(m.crc) : crc);
    put32(directory, m.compressed_size >= 0 ? static_cast<u32>(m.compressed_size) : static_cast<u32>(stored.size()));
    put32(directory,
          m.uncompressed_size >= 0 ? static_cast<u32>(m.uncompressed_size) : static_cast<u32>(m.data.size()));
    put16(directory, static_cast<u32>(m.name.size()));
    put16(directory, 3);
    // A two-byte entry comment, "cc", follows the extra field. A reader that skips it wrongly
    // loses its place before the next record.
    put16(directory, 2);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, offset);
    directory += m.name + "EEE" + "cc";
  }
  const u32 directory_offset = static_cast<u32>(file.size());
  file += directory;
  put32(file, 0x06054b50);
  put16(file, end.disk);
  put16(file, end.directory_disk);
  // This count can be overridden while the total in the next field stays true, which gives an
  // archive whose two counts differ.
  put16(file, static_cast<u32>(end.entries_on_disk >= 0 ? end.entries_on_disk : static_cast<i32>(members.size())));
  put16(file, static_cast<u32>(members.size()));
  put32(file, static_cast<u32>(directory.size()));
  put32(file, directory_offset);
  put16(file, static_cast<u32>(end.comment.size()));
  file += end.comment;
  return file;
}

// ---------------------------------------------------------------------------

// The committed archives (tools/gen_zip_archives.sh) extract to the
// same bytes as Python's zipfile and Info-ZIP's unzip give.
TEST(ZipArchive, FixturesExtractLikePythonAndUnzip) {
  temp_folder folder;
  const std::string fixtures = ORV_TESTDATA_DIR "/zip/";
  const auto python =
      run_command("python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' " +
                  shell_quote(fixtures + "python-zipfile.zip") + " " + shell_quote(folder.at("python")));
  ASSERT_EQ(python.exit_code, 0) << python.output;
  const auto unzip = run_command("unzip -q -P secret " + shell_quote(fixtures + "zip-password.zip") + " -d " +
                                 shell_quote(folder.at("unzip")));
  ASSERT_EQ(unzip.exit_code, 0) << unzip.output;

  struct fixture {
    const char* file;
    const char* reference;
    int files;
  };
  for (const fixture& f : {fixture{"python-zipfile.zip", "python", 6}, fixture{"zip-password.zip", "unzip", 5}}) {
    SCOPED_TRACE(f.file);
    archive a;
    ASSERT_TRUE(a.open(path_of(fixtures + f.file)));
    if (std::string(f.reference) == "unzip") a.password() = "secret";
    int files = 0;
    for (const entry* e : a.entries()) {
      const std::string name = std_text(e->name);
      SCOPED_TRACE(name);
      EXPECT_TRUE(is_safe_name(e->name));
      bool ok = false;
      const std::string data = extract(a, *e, ok);
      EXPECT_TRUE(ok);
      // A name ending in a slash is a folder entry: it extracts to nothing, has no reference file
      // to compare with, and is left out of the count.
      if (name.back() == '/') {
        EXPECT_EQ(data, "");
        continue;
      }
      ++files;
      EXPECT_EQ(data, file_content(folder.at(f.reference) + "/" + name));
    }
    EXPECT_EQ(files, f.files);
  }
}

TEST(ZipArchive, WrongOrMissingPasswordFails) {
  memory_source source(read_test_data("zip/zip-password.zip"));
  archive a;
  ASSERT_TRUE(a.open(source));
  const entry* text = nullptr;
  for (const entry* e : a.entries()) {
    if (std_text(e->name) == "theme/text.txt") text = e;
  }
  ASSERT_NE(text, nullptr);
  ASSERT_TRUE(text->is_encrypted());
  bool ok = true;
  const int reads_before = source.reads;
  extract(a, *text, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(source.reads, reads_before);  // refused before reading

  // The password differs in one letter's case only. The same archive object then succeeds with the
  // right one, so a failed attempt must leave nothing behind that spoils the next.
  a.password() = "Secret";
  extract(a, *text, ok);
  EXPECT_FALSE(ok);
  a.password() = "secret";
  EXPECT_EQ(extract(a, *text, ok).size(), 150000u);
  EXPECT_TRUE(ok);
}

TEST(ZipArchive, StoredAndDeflatedEntriesWithPlainEndRecord) {
  // The second entry has 70003 bytes, more than two 32 KiB DEFLATE windows, so it cannot be
  // decoded within a single window.
  memory_source source(build_zip({{"a.txt", "stored text", 0}, {"b/c.txt", std::string(70000, 'q') + "end", 8}}));
  archive a;
  ASSERT_TRUE(a.open(source));
  ASSERT_EQ(a.entries().size(), 2);
  ASSERT_NE(a.end(), nullptr);
  EXPECT_EQ(a.end()->total_entries, 2);
  EXPECT_EQ(std_text(a.entries()[1]->name), "b/c.txt");
  EXPECT_EQ(std_text(a.entries()[1]->comment), "cc");
  bool ok = false;
  EXPECT_EQ(extract(a, *a.entries()[0], ok), "stored text");
  EXPECT_TRUE(ok);
  EXPECT_EQ(extract(a, *a.entries()[1], ok), std::string(70000, 'q') + "end");
  EXPECT_TRUE(ok);

  a.close();
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(a.entries().size(), 0);
}

TEST(ZipArchive, OpenRules) {
  const std::vector<member> two = {{"a", "1", 0}, {"b", "2", 8}};
  struct open_case {
    const char* what;
    std::string bytes;
    bool opens;
    int entries;
  };
  end_fields other_disk;
  other_disk.disk = 1;
  end_fields other_directory_disk;
  other_directory_disk.directory_disk = 1;
  end_fields counts_differ;
  counts_differ.entries_on_disk = 1;
  // A comment that holds an end signature: the later one is taken, here an
  // empty directory.
  end_fields signature_in_comment;
  signature_in_comment.comment = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  const std::string empty_directory = build_zip({});
  // The directory offset points at the end record itself.
  std::string misplaced = build_zip(two);
  // The end record has 22 bytes as there is no comment, and its directory offset field lies 16
  // bytes in, after the signature, four 16-bit fields and the directory size.
  const u32 end_at = static_cast<u32>(misplaced.size() - 22);
  orv::hidden::store_le32(reinterpret_cast<u8*>(misplaced.data()) + end_at + 16, end_at);
  const open_case cases[] = {
      {"plain", build_zip(two), true, 2},
      {"disk 1", build_zip(two, other_disk), false, 0},
      {"directory on disk 1", build_zip(two, other_directory_disk), false, 0},
      {"entry counts differ", build_zip(two, counts_differ), false, 0},
      {"signature in the comment", build_zip(two, signature_in_comment), true, 0},
      {"end record at offset 0", empty_directory, false, 0},
      {"empty directory after other bytes", build_zip({}, {}, "lead"), true, 0},
      {"three bytes", "PK\x05", false, 0},
      {"no end record", std::string(100, 'x'), false, 0},
      {"wrong directory signature", misplaced, false, 0},
  };
  // is_open() must agree with what open() returned, and a refused archive must show no entries.
  for (const open_case& c : cases) {
    SCOPED_TRACE(c.what);
    memory_source source(c.bytes);
    archive a;
    EXPECT_EQ(a.open(source), c.opens);
    EXPECT_EQ(a.is_open(), c.opens);
    EXPECT_EQ(a.entries().size(), c.entries);
  }
}

TEST(ZipArchive, ExtractionRefusesBeforeReadingData) {
  member implode{"i", "x", 0};
  member unknown{"u", "x", 0};
  member too_big{"t", std::string(100, 'x'), 8};
  std::vector<member> members = {implode, unknown, too_big};
  std::string bytes = build_zip(members);
  // Patch the central directory methods to 12 (bzip2) and 14 (LZMA).
  const std::size_t first = bytes.find(std::string("PK\x01\x02", 4));
  // The method lies 10 bytes into a directory record: 4 for the signature, 4 for two versions, 2
  // for flags. Setting the low byte is enough, because the members were written with method 0 and
  // the high byte is already zero.
  bytes[first + 10] = 12;
  const std::size_t second = bytes.find(std::string("PK\x01\x02", 4), first + 1);
  bytes[second + 10] = 14;
  memory_source source(bytes);
  archive a;
  ASSERT_TRUE(a.open(source));
  // Counted after open(), which has to read the directory. The later comparison shows that the
  // refusals do not even fetch a local header, so they rest on the directory's method and size
  // alone.
  const int reads = source.reads;
  bool ok = true;
  extract(a, *a.entries()[0], ok);
  EXPECT_FALSE(ok);
  extract(a, *a.entries()[1], ok);
  EXPECT_FALSE(ok);
  extract(a, *a.entries()[2], ok, 99);  // the sink has room for 99 bytes only
  EXPECT_FALSE(ok);
  EXPECT_EQ(source.reads, reads);
  // Room for exactly the uncompressed size is enough; 99 bytes were one too few.
  EXPECT_EQ(extract(a, *a.entries()[2], ok, 100), std::string(100, 'x'));
  EXPECT_TRUE(ok);
}

// A compressed size claimed beyond the file is refused before any buffer of
// that size is allocated or read.
TEST(ZipArchive, CompressedSizeMustFitInTheFile) {
  // The large claims lie on both sides of the signed 32-bit limit. The claim of 200 is smaller
  // than the file, which has 135 bytes of local header and data, 52 of directory and 22 of end
  // record, 209 in all. It still cannot fit, since the data starts at 35 and would end at 235.
  for (const i64 claimed : {i64{0x7ff00000}, i64{0x80000000}, i64{0xffffffff}, i64{200}}) {
    SCOPED_TRACE(claimed);
    memory_source source(build_zip({{"a", std::string(100, 'y'), 0, claimed}}));
    archive a;
    ASSERT_TRUE(a.open(source));
    const i64 read_before = source.bytes_read;
    bool ok = true;
    extract(a, *a.entries()[0], ok);
    EXPECT_FALSE(ok);
    EXPECT_LT(source.bytes_read - read_before, 64);  // the local header only
  }
}

TEST(ZipArchive, CrcMismatchIsReportedAfterTheDataWasWritten) {
  // The two -1 keep the true sizes. Only the directory's CRC is wrong, the local header's is
  // right, so the failure shows that the directory's value decides.
  memory_source source(build_zip({{"a", "payload", 8, -1, -1, 0x12345678}}));
  archive a;
  ASSERT_TRUE(a.open(source));
  bool ok = true;
  EXPECT_EQ(extract(a, *a.entries()[0], ok), "payload");
  EXPECT_FALSE(ok);
}

TEST(ZipArchive, SourceMustSeek) {
  class forward_only final : public deserializer {
   public:
    orv::seekable* seekable() override { return nullptr; }
    u64 read(array_ref<u8>) override { return 0; }
    u64 remaining() override { return 0; }
  } source;
  archive a;
  EXPECT_FALSE(a.open(source));
  EXPECT_FALSE(a.open(path_of("/no/such/archive.zip")));
}

// A theme package: the folder holding "meta.json" is extracted into files.
TEST(ZipArchive, ExtractsAFolderIntoFiles) {
  temp_folder folder;
  const auto python =
      run_command("python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' " +
                  shell_quote(ORV_TESTDATA_DIR "/zip/python-zipfile.zip") + " " + shell_quote(folder.at("python")));
  ASSERT_EQ(python.exit_code, 0) << python.output;
  archive a;
  ASSERT_TRUE(a.open(path_of(ORV_TESTDATA_DIR "/zip/python-zipfile.zip")));
  // The prefix is cut from the names: "theme/meta.json" must land in the target folder as
  // "meta.json", not below a second "theme".
  ASSERT_TRUE(a.extract_to_folder("theme/", path_of(folder.at("theme"))));
  for (const char* name : {"meta.json", "text.txt", "images/logo.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(file_content(folder.at("theme/") + name), file_content(folder.at("python/theme/") + name));
  }
  EXPECT_FALSE(testing_support::exists(folder.at("theme/level1.txt")));
}

// Names from outside never reach outside the target folder: one unsafe name
// refuses the whole extraction before anything is created.
TEST(ZipArchive, UnsafeNamesRefuseTheFolderExtractionBeforeAnythingIsWritten) {
  // Each name starts with the requested prefix, so it is selected for extraction. Cutting the
  // prefix can itself create the danger: "theme//etc/x" becomes "/etc/x" and "theme/C:x" becomes
  // "C:x". From "out/theme", the first name would climb to "escaped.txt" in the temporary folder,
  // which is checked below.
  const std::string unsafe[] = {"theme/../../escaped.txt", "theme/a\\..\\b", "theme//etc/x", "theme/C:x"};
  for (const std::string& name : unsafe) {
    SCOPED_TRACE(name);
    temp_folder folder;
    // The bad name stands between two good ones. Checking names one at a time while extracting
    // would already have created "out" for meta.json.
    memory_source source(build_zip({{"theme/meta.json", "{}", 8}, {name, "evil", 0}, {"theme/z.txt", "z", 0}}));
    archive a;
    ASSERT_TRUE(a.open(source));
    EXPECT_FALSE(a.extract_to_folder("theme/", path_of(folder.at("out/theme"))));
    EXPECT_FALSE(testing_support::exists(folder.at("out")));
    EXPECT_FALSE(testing_support::exists(folder.at("escaped.txt")));
  }
}

TEST(ZipArchive, FailedFileExtractionLeavesNoFile) {
  temp_folder folder;
  memory_source source(build_zip({{"ok.txt", "fine", 8}, {"bad.txt", "payload", 8, -1, -1, 0x12345678}}));
  archive a;
  ASSERT_TRUE(a.open(source));
  EXPECT_FALSE(a.extract_to_folder("", path_of(folder.at("out"))));
  // There is no rollback: files finished before the failure stay, and only the file of the failing
  // entry is removed.
  EXPECT_EQ(file_content(folder.at("out/ok.txt")), "fine");
  EXPECT_FALSE(testing_support::exists(folder.at("out/bad.txt")));
}

TEST(ZipArchive, SafeNames) {
  struct name_case {
    std::string name;
    bool safe;
  };
  // Two dots are refused only as a whole path component, even where the path would stay inside, as
  // in "a/.."; within a longer component such as "a..b" they are allowed. Backslashes and drive
  // colons are refused on every platform, as they could act as path syntax on Windows.
  const name_case cases[] = {
      {"theme/meta.json", true},
      {"theme/images/", true},
      {"a..b/..c/d..", true},
      {"./x", true},
      {"", false},
      {"/etc/passwd", false},
      {"../x", false},
      {"a/../../x", false},
      {"a/..", false},
      {"..", false},
      {"C:/x", false},
      {"c:x", false},
      {"a\\b", false},
      {"..\\x", false},
      {std::string("a\0b", 3), false},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is passed explicitly so that the zero byte in "a\0b" reaches the check; a plain C
    // string would end at the harmless "a".
    EXPECT_EQ(is_safe_name(string_const_ref(c.name.data(), static_cast<i32>(c.name.size()))), c.safe);
  }
}

}  // namespace
}  // namespace orv::zip
