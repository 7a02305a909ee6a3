// orv_sqlite_confidential_vfs.h: an SQLite file layer (VFS) that stores
// every file it opens (database, rollback journal, temporary files)
// encrypted, over another VFS chosen by name.
//
// Stored file: a 512-byte header, then the file as SQLite sees it in 512-byte
// blocks, block n (n >= 1) holding plain bytes [512 (n - 1), 512 n) as one
// XTS-AES-256 data unit under the file's random 64-byte data key, tweak = 8
// zero bytes and n as a big-endian 64-bit number. Header (numbers
// big-endian): 0-63 random salt (clear); 64-81 "SqliteConfidential"; 82-83
// version 1; 256-319 the data key (XTS key 1 || key 2); 508-511 CRC-32 of
// bytes 64-507; other bytes zero. Bytes 64-511 are stored as one 448-byte
// XTS unit with the all-zero tweak under PBKDF2-HMAC-SHA-512(password, salt,
// 1000 iterations, 64 bytes). SQLite sees the stored size minus 512.
//
// Differences from the base file beyond the encryption:
// - the device characteristics never claim power-safe overwrite or atomic
//   writes: the header shifts every block by 512 bytes, so one SQLite page
//   straddles device sectors and a torn write may damage its neighbour;
// - truncation keeps whole stored blocks (a size that is not a multiple of
//   512 is rounded up), so no stored block is ever partial.
//
// The I/O methods are version 1 (no shared memory, no memory mapping): a
// write-ahead log works only in exclusive locking mode.
//
// Owns: the VFS record (one sqlite3_malloc block holding a copy of the base
//   VFS record, the password and the name), wiped and freed by destroy().
// Thread: create() and destroy() are the owner's; the record is read-only
//   after creation and may serve any number of connections on any threads.
//   SQLite serialises the use of each file; each file has its own buffers.
// Errors: SQLite result codes. A non-empty file whose header cannot be read
//   or verified (wrong password, damage, foreign file) fails to open with
//   SQLITE_CANTOPEN; reads from an empty file or beyond the end give
//   SQLITE_IOERR_SHORT_READ with zeros; a partial block that cannot be read
//   before rewriting gives SQLITE_IOERR_WRITE; other base results pass on.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

struct sqlite3_vfs;

namespace orv::sqlite {

class confidential_vfs {
 public:
  struct created {
    sqlite3_vfs* vfs = nullptr;  // null: base VFS not found, or no memory
    i32 size = 0;                // bytes of the record's allocation
  };

  // Builds a VFS named `name` over the VFS named `base_name` (empty: the
  // default VFS) that encrypts with `password`. The caller registers it with
  // sqlite3_vfs_register(vfs, 0) and later unregisters it before destroy().
  [[nodiscard]] static created create(string_const_ref password, string_const_ref name,
                                      string_const_ref base_name = {});
  // Zero-fills the record (the password with it) and frees it. Null: nothing.
  static void destroy(sqlite3_vfs* vfs) noexcept;
};

}  // namespace orv::sqlite
