// orv_zip.h: reading ZIP archives (PKWARE application note; one disk, no
// ZIP64): the central directory is loaded into memory, and single entries,
// stored or deflated, optionally under the traditional PKWARE encryption,
// are extracted into a sink with their CRC-32 checked.
//
// Opening: the end-of-central-directory record is the last "PK\5\6"
// signature in the file (one inside the archive comment is taken for it); a
// signature at offset 0, a multi-disk record, a wrong signature or a short
// read fails. The directory is read entry by entry from its offset; its
// size field plays no part.
// Extraction: sizes, method and CRC come from the central directory (never
// from a data descriptor); the compressed data is read whole into memory
// (at most 2^31 - 1 bytes, and it must lie inside the file) and decoded by
// orv_zip_decoder.h. Output reaches the sink while it is produced, so a CRC
// mismatch (or a wrong password) is reported after data was written.
// Entry names are bytes as stored; is_safe_name() says whether one may
// become a path below a folder, and extract_to_folder() checks every name it
// is going to write before it creates anything.
// Owns: the end record, the entries, the password (wiped when replaced or
//   destroyed) and a file it opened itself; not a byte source it was given.
// Thread: one thread at a time.
// Errors: every failure is a false result without a message (failing file
//   calls included); std::bad_alloc passes through.
#pragma once

#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_path.h"
#include "orv_serializer.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_zip_decoder.h"

namespace orv::zip {

// The end-of-central-directory record (signature 0x06054b50).
struct end_record {
  u16 disk_number = 0;
  u16 directory_disk = 0;
  u16 entries_on_disk = 0;
  u16 total_entries = 0;
  u32 directory_size = 0;
  u32 directory_offset = 0;
  string comment;
};

// A central directory file header (signature 0x02014b50); the extra field
// is not kept.
struct entry {
  u16 version_made_by = 0;
  u16 version_needed = 0;
  u16 flags = 0;  // bit 0: encrypted; the others are not interpreted
  u16 method = 0;
  u16 modification_time = 0;
  u16 modification_date = 0;
  u32 crc32 = 0;
  u32 compressed_size = 0;
  u32 uncompressed_size = 0;
  u16 name_length = 0;
  u16 extra_length = 0;
  u16 comment_length = 0;
  u16 disk_number_start = 0;
  u16 internal_attributes = 0;
  u32 external_attributes = 0;
  u32 local_header_offset = 0;
  string name;
  string comment;

  bool is_encrypted() const noexcept { return (flags & 1) != 0; }
};

// A local file header (signature 0x04034b50); only its length is used.
struct local_header {
  u16 version_needed = 0;
  u16 flags = 0;
  u16 method = 0;
  u16 modification_time = 0;
  u16 modification_date = 0;
  u32 crc32 = 0;
  u32 compressed_size = 0;
  u32 uncompressed_size = 0;
  u16 name_length = 0;
  u16 extra_length = 0;
  string name;
};

// True when an entry name can safely become a path below a folder: not
// empty, no NUL byte, no backslash, not absolute ("/..."), no drive ("C:"
// at the start), and no ".." component. Checked before any path is built
// from a name, since archives come from outside.
[[nodiscard]] bool is_safe_name(string_const_ref name) noexcept;

class archive : noncopyable {
 public:
  archive() = default;
  ~archive();

  // Opens the file for reading and loads its directory; the archive keeps
  // the file open until it is closed. False (file closed) on any failure.
  [[nodiscard]] bool open(const filesystem2::path& file);
  // Loads the directory from a source that can seek (its seekable()); on
  // failure the archive is closed and false returned. The source must
  // outlive the archive's use of it.
  [[nodiscard]] bool open(deserializer& source);
  // Forgets the source (closing a file it opened), the end record and the
  // entries; empties the password.
  void close();

  bool is_open() const noexcept { return source_ != nullptr; }
  const end_record* end() const noexcept { return end_.get(); }
  // The directory, in its order.
  const auto_ptr_array<entry>& entries() const noexcept { return entries_; }
  // Set before extracting encrypted entries.
  string& password() noexcept { return password_; }

  // Writes the entry's data to the sink; true when the data decoded
  // completely, the sink took every byte and the CRC-32 matches. An entry
  // larger than the sink's remaining() fails before anything is read.
  [[nodiscard]] bool extract(const entry& which, serializer& sink);
  // Extracts the entries whose names begin with `prefix` (a folder inside
  // the archive with its "/", or "" for all) into files below `folder`, the
  // rest of each name giving the relative path; names ending in "/" become
  // folders. Every chosen name must pass is_safe_name() (after the prefix
  // is taken off) before anything is created; a name that does not fails
  // the whole call. A file whose extraction fails is removed again; the
  // call then stops and returns false.
  [[nodiscard]] bool extract_to_folder(string_const_ref prefix, const filesystem2::path& folder);

 private:
  [[nodiscard]] bool read_directory();
  [[nodiscard]] bool read_at(i64 position, array_ref<u8> out);
  [[nodiscard]] bool extract_entry(const entry& which, serializer& sink);

  deserializer* source_ = nullptr;
  auto_ptr<deserializer> owned_file_;
  auto_ptr<end_record> end_;
  auto_ptr_array<entry> entries_;
  string password_;
};

}  // namespace orv::zip
