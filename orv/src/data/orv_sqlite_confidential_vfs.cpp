/*
 * Wraps an existing SQLite VFS so that the files opened through it are stored encrypted. create()
 * copies the base VFS's record and replaces its xOpen; that open places this code's file object in
 * front of the base's own and hands SQLite the method table that encrypts, decrypts and shifts
 * offsets. A stored file is a 512-byte header followed by 512-byte XTS blocks, so SQLite's byte 0
 * lies at stored byte 512. The header carries a random data key sealed under keys derived from the
 * password. An existing file gets its ciphers from the header at open, an empty one at its first
 * write.
 */
#include "orv_sqlite_confidential_vfs.h"

#include <sqlite3.h>

#include <cstring>
#include <new>

#include "orv_hash_crc32.h"
#include "orv_key_derivation_function_pbkdf2.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"
#include "orv_string.h"
#include "orv_word_access.h"
#include "orv_xts.h"

namespace orv::sqlite {
namespace {

using block_cipher_mode_of_operation::xts;

// The unit of encryption: a change to one byte means that the whole 512-byte block is encrypted
// and stored again.
constexpr i32 block_size = 512;
constexpr i32 header_size = 512;
constexpr i32 salt_size = 64;
constexpr i32 key_size = 64;  // XTS-AES-256: key 1 || key 2
// Bytes 0-63 hold the salt and stay in the clear, because it is needed to derive the keys that
// unseal the rest.
constexpr i32 sealed_offset = 64;
constexpr i32 sealed_size = header_size - sealed_offset;  // 448
constexpr i32 magic_offset = 64;
constexpr char magic[] = "SqliteConfidential";
constexpr i32 magic_size = sizeof(magic) - 1;
// Follows the 18 characters of the magic directly: 64 + 18 = 82. The terminating zero is not
// stored.
constexpr i32 version_offset = 82;
constexpr u16 version = 1;
constexpr i32 data_key_offset = 256;
// The last four header bytes, 508-511. They are sealed too, but the checksum does not cover
// itself.
constexpr i32 crc_offset = 508;
// Not recorded in the header, so another count would derive other keys and existing files would no
// longer open.
constexpr i32 kdf_iterations = 1000;

// Device properties that no longer hold once blocks are shifted by the
// header: a page write touches two device sectors, and a sector holds parts
// of two pages.
constexpr int unsafe_characteristics = SQLITE_IOCAP_POWERSAFE_OVERWRITE | SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_ATOMIC512 |
                                       SQLITE_IOCAP_ATOMIC1K | SQLITE_IOCAP_ATOMIC2K | SQLITE_IOCAP_ATOMIC4K |
                                       SQLITE_IOCAP_ATOMIC8K | SQLITE_IOCAP_ATOMIC16K | SQLITE_IOCAP_ATOMIC32K |
                                       SQLITE_IOCAP_ATOMIC64K | SQLITE_IOCAP_BATCH_ATOMIC;

// The application data of the VFS record.
struct vfs_data {
  // The wrapped VFS, not owned. Its record must stay valid as long as this one is used.
  sqlite3_vfs* base;
  sqlite3_vfs* self;
  // Points into the record's own allocation. Files need it at open and again when a first write
  // creates their header.
  const char* password;
  i32 password_length;
  const char* name;
  i32 record_size;  // bytes of the whole allocation
};

// XTS runs a different key schedule in each direction, so a file keeps one context for reading and
// one for writing, both set from the same data key.
struct ciphers {
  xts encrypting;
  xts decrypting;
};

// SQLite's file object for this VFS; the base VFS's file object follows it in
// the same allocation.
struct file_state {
  sqlite3_file methods;  // first: SQLite reads pMethods through it
  sqlite3_file* base;
  const vfs_data* data;
  ciphers* keyed;  // null while the file has no header
  ciphers contexts;
  // Scratch space for one stored block when a read or write does not cover it fully. It can hold
  // plain content between calls and is wiped on close.
  u8 block[block_size];
};
// The base file object starts right after the state: keep it 8-aligned.
static_assert(sizeof(file_state) % 8 == 0);

// The cast holds because the sqlite3_file is the first member of the state.
file_state* state_of(sqlite3_file* file) noexcept {
  return reinterpret_cast<file_state*>(file);
}

using orv::hidden::load_be32;
using orv::hidden::store_be16;
using orv::hidden::store_be32;

// The tweak of stored block n: eight zero bytes, then n big-endian.
void block_tweak(u8 (&tweak)[16], i64 block_number) noexcept {
  // Block 258 (stored offset 132096) gives fourteen zero bytes, then 1, 2. The byte order is part
  // of the stored format. Block 0 is the header, so content starts with tweak 1.
  std::memset(tweak, 0, 8);
  const u64 n = static_cast<u64>(block_number);
  for (int i = 0; i < 8; ++i) tweak[8 + i] = static_cast<u8>(n >> (56 - 8 * i));
}

// Covers the 444 plain bytes 64-507. It must therefore run before sealing when a header is written
// and after unsealing when one is read.
u32 header_crc(const u8* header) noexcept {
  return hash::crc32::of(array_const_ref<u8>(header + sealed_offset, crc_offset - sealed_offset));
}

// The key pair that seals header bytes 64-511.
void derive_header_keys(const vfs_data& data, const u8* salt, u8 (&keys)[key_size]) {
  // The result depends on the password and salt alone, so opening a file derives the same 64 bytes
  // that sealed its header.
  key_derivation_function::pbkdf2 kdf(
      array_const_ref<u8>(reinterpret_cast<const u8*>(data.password), data.password_length),
      array_const_ref<u8>(salt, salt_size), kdf_iterations);
  kdf.generate(array_ref<u8>(keys));
}

void set_up_ciphers(file_state& file, const u8* data_key) {
  const array_const_ref<u8> key(data_key, key_size);
  file.contexts.encrypting.set_encryption_key(block_size, key);
  file.contexts.decrypting.set_decryption_key(block_size, key);
  // Set last, so that a throw while keying leaves the file marked as having no ciphers. The
  // pointer leads into the same object, which must stay where it is.
  file.keyed = &file.contexts;
}

void clear_ciphers(file_state& file) noexcept {
  file.contexts.encrypting.clear();
  file.contexts.decrypting.clear();
  file.keyed = nullptr;
}

// Checks a stored header; on success sets up the file's ciphers.
bool open_header(file_state& file, u8 (&header)[header_size]) noexcept {
  u8 keys[key_size];
  xts sealing;
  bool valid = false;
  try {
    derive_header_keys(*file.data, header, keys);
    sealing.set_decryption_key(sealed_size, array_const_ref<u8>(keys));
    const u8 zero_tweak[16] = {};
    // The 448 sealed bytes are one XTS unit with tweak zero, unlike the 512-byte content blocks.
    // They are decrypted in place, so the caller's copy of the header is changed.
    sealing.decrypt(array_ref<u8>(header + sealed_offset, sealed_size), array_const_ref<u8>(zero_tweak));
    // A wrong password unseals to noise and fails here just as a damaged header does; the caller
    // cannot tell the two apart.
    valid = header_crc(header) == load_be32(header + crc_offset) &&
            std::memcmp(header + magic_offset, magic, magic_size) == 0 && header[version_offset] == 0 &&
            header[version_offset + 1] == version;
    if (valid) set_up_ciphers(file, header + data_key_offset);
  } catch (...) {
    valid = false;
  }
  sealing.clear();
  hidden::wipe(keys, sizeof keys);
  // The buffer now holds the plain data key, so it is wiped whether or not the header was valid.
  hidden::wipe(header, sizeof header);
  return valid;
}

// Writes the header of a new file and keys it.
int create_header(file_state& file) noexcept {
  // One draw for both secrets: bytes 0-63 become the data key, bytes 64-127 the salt.
  u8 random[key_size + salt_size];
  u8 header[header_size] = {};
  u8 keys[key_size];
  xts sealing;
  int rc = SQLITE_OK;
  try {
    random::fill(array_ref<u8>(random));
    const u8* data_key = random;
    const u8* salt = random + key_size;
    std::memcpy(header, salt, salt_size);
    std::memcpy(header + magic_offset, magic, magic_size);
    store_be16(header + version_offset, version);
    std::memcpy(header + data_key_offset, data_key, key_size);
    // Computed once all the other fields are in place and before they are encrypted; unset bytes
    // count as zeros.
    store_be32(header + crc_offset, header_crc(header));

    derive_header_keys(*file.data, salt, keys);
    sealing.set_encryption_key(sealed_size, array_const_ref<u8>(keys));
    const u8 zero_tweak[16] = {};
    sealing.encrypt(array_ref<u8>(header + sealed_offset, sealed_size), array_const_ref<u8>(zero_tweak));

    rc = file.base->pMethods->xWrite(file.base, header, header_size, 0);
    // The file counts as keyed only when the header is stored. After a failure the next write
    // starts again with a new key and salt.
    if (rc == SQLITE_OK) set_up_ciphers(file, data_key);
  } catch (...) {
    // Exceptions must not pass through SQLite's C code, so they become an error code here.
    rc = SQLITE_IOERR_WRITE;
  }
  sealing.clear();
  hidden::wipe(keys, sizeof keys);
  hidden::wipe(random, sizeof random);
  hidden::wipe(header, sizeof header);
  return rc;
}

// Decrypts (encrypts) the stored block at `stored_offset` held at `data`.
void decrypt_block(file_state& file, u8* data, i64 stored_offset) noexcept {
  u8 tweak[16];
  // The tweak comes from the position in the stored file, header included: offset 1024 is block 2.
  // Content moved to another offset must be encrypted anew.
  block_tweak(tweak, stored_offset / block_size);
  file.keyed->decrypting.decrypt(array_ref<u8>(data, block_size), array_const_ref<u8>(tweak));
}
void decrypt_block(file_state& file, i64 stored_offset) noexcept {
  decrypt_block(file, file.block, stored_offset);
}

void encrypt_block(file_state& file, u8* data, i64 stored_offset) noexcept {
  u8 tweak[16];
  block_tweak(tweak, stored_offset / block_size);
  file.keyed->encrypting.encrypt(array_ref<u8>(data, block_size), array_const_ref<u8>(tweak));
}
void encrypt_block(file_state& file, i64 stored_offset) noexcept {
  encrypt_block(file, file.block, stored_offset);
}

// Whole blocks move to and from the base file several at a time.
constexpr i32 blocks_per_transfer = 16;

// Loads the plain content of the stored block at `stored_offset` into the
// block buffer before part of it is rewritten; a block that does not exist
// yet reads as zeros.
int load_block_for_update(file_state& file, i64 stored_offset) noexcept {
  // XTS cannot change part of a block, so the old content is needed before new bytes are merged
  // in.
  const int rc = file.base->pMethods->xRead(file.base, file.block, block_size, stored_offset);
  if (rc == SQLITE_OK) {
    decrypt_block(file, stored_offset);
    return SQLITE_OK;
  }
  if (rc == SQLITE_IOERR_SHORT_READ) {
    std::memset(file.block, 0, block_size);
    return SQLITE_OK;
  }
  // Reported as a write error, since the read is a step of SQLite's write.
  return SQLITE_IOERR_WRITE;
}

int confidential_close(sqlite3_file* file) {
  file_state& state = *state_of(file);
  const int rc = state.base->pMethods->xClose(state.base);
  // The ciphers are kept when the base close fails; the scratch block is wiped in either case.
  if (rc == SQLITE_OK && state.keyed != nullptr) clear_ciphers(state);
  hidden::wipe(state.block, sizeof state.block);
  return rc;
}

int confidential_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  file_state& state = *state_of(file);
  if (amount <= 0) return SQLITE_OK;
  u8* out = static_cast<u8*>(buffer);
  if (state.keyed == nullptr) {
    std::memset(out, 0, static_cast<std::size_t>(amount));
    // SQLite requires the unread part of the buffer to be zeroed with this code, and takes such a
    // read of a new database as an empty file.
    return SQLITE_IOERR_SHORT_READ;
  }
  // Example: 1000 bytes at offset 500 start at stored byte 1012. The first round takes the last 12
  // bytes of block 1, the second all of block 2 directly, the third 476 bytes of block 3.
  i64 position = offset + header_size;
  i64 remaining = amount;
  bool whole_blocks_at_once = true;
  while (remaining > 0) {
    const i64 within = position % block_size;
    const i64 start = position - within;
    if (within == 0 && remaining >= block_size && whole_blocks_at_once) {
      // The whole blocks straight into the caller's buffer, decrypted there.
      const i64 whole = remaining / block_size * block_size;
      // A failed read may leave encrypted bytes in the caller's buffer. The block-by-block path
      // overwrites them with plain content or zeros.
      if (state.base->pMethods->xRead(state.base, out, static_cast<int>(whole), start) == SQLITE_OK) {
        for (i64 done = 0; done < whole; done += block_size) decrypt_block(state, out + done, start + done);
        out += whole;
        position += whole;
        remaining -= whole;
        continue;
      }
      whole_blocks_at_once = false;  // block by block, for the exact failure
    }
    const int rc = state.base->pMethods->xRead(state.base, state.block, block_size, start);
    if (rc != SQLITE_OK) {
      // What is not filled yet reads as zeros (the whole buffer when the
      // first block fails); a read beyond the end thus gives a short read.
      std::memset(out, 0, static_cast<std::size_t>(remaining));
      return rc;
    }
    decrypt_block(state, start);
    const i64 n = remaining < block_size - within ? remaining : block_size - within;
    std::memcpy(out, state.block + within, static_cast<std::size_t>(n));
    out += n;
    position += n;
    remaining -= n;
  }
  return SQLITE_OK;
}

int confidential_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  file_state& state = *state_of(file);
  if (state.keyed == nullptr) {
    // The header goes to the file before the first content block, because that block is encrypted
    // with the key it stores.
    const int rc = create_header(state);
    if (rc != SQLITE_OK) return rc;
  }
  const u8* in = static_cast<const u8*>(data);
  i64 position = offset + header_size;
  i64 remaining = amount;
  while (remaining > 0) {
    const i64 within = position % block_size;
    const i64 start = position - within;
    if (within == 0 && remaining >= block_size) {
      // Whole blocks need no reading: encrypted in a batch, written at once.
      u8 batch[blocks_per_transfer * block_size];
      // At most 16 blocks, 8192 bytes, per round: a 4096-byte page takes one base write, a
      // 65536-byte page eight.
      const i64 blocks = remaining / block_size < blocks_per_transfer ? remaining / block_size : blocks_per_transfer;
      const i64 bytes = blocks * block_size;
      // SQLite's buffer is const and remains in use as its page content, so encryption works on a
      // copy.
      std::memcpy(batch, in, static_cast<std::size_t>(bytes));
      for (i64 done = 0; done < bytes; done += block_size) encrypt_block(state, batch + done, start + done);
      const int rc = state.base->pMethods->xWrite(state.base, batch, static_cast<int>(bytes), start);
      if (rc != SQLITE_OK) return rc;
      in += bytes;
      position += bytes;
      remaining -= bytes;
      continue;
    }
    const i64 n = remaining < block_size - within ? remaining : block_size - within;
    if (n < block_size) {
      const int rc = load_block_for_update(state, start);
      if (rc != SQLITE_OK) return rc;
    }
    std::memcpy(state.block + within, in, static_cast<std::size_t>(n));
    // Encrypts the scratch block in place: afterwards it holds stored bytes, and the next partial
    // access loads it again.
    encrypt_block(state, start);
    const int rc = state.base->pMethods->xWrite(state.base, state.block, block_size, start);
    if (rc != SQLITE_OK) return rc;
    in += n;
    position += n;
    remaining -= n;
  }
  return SQLITE_OK;
}

int confidential_truncate(sqlite3_file* file, sqlite3_int64 size) {
  file_state& state = *state_of(file);
  // Whole blocks only: a cut through a block would leave a stored block that
  // can no longer be decrypted.
  const i64 blocks = (size + block_size - 1) / block_size;
  // A size of 1000 keeps two blocks and cuts the stored file at 512 + 1024 = 1536 bytes.
  return state.base->pMethods->xTruncate(state.base, header_size + blocks * block_size);
}

int confidential_sync(sqlite3_file* file, int flags) {
  // Writes reach the base file before they return, so there is nothing buffered here to flush
  // first.
  sqlite3_file* base = state_of(file)->base;
  return base->pMethods->xSync(base, flags);
}

int confidential_file_size(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* base = state_of(file)->base;
  sqlite3_int64 stored = 0;
  const int rc = base->pMethods->xFileSize(base, &stored);
  // A new file without a header has 0 stored bytes and reports 0, not a negative size. Content
  // counts in whole blocks: after a first write of 100 bytes, 1024 are stored and 512 reported.
  if (rc == SQLITE_OK) *size = (stored > header_size ? stored : header_size) - header_size;
  return rc;
}

int confidential_lock(sqlite3_file* file, int level) {
  // Locks are kept by the base file alone; no lock state is held here.
  sqlite3_file* base = state_of(file)->base;
  return base->pMethods->xLock(base, level);
}

int confidential_unlock(sqlite3_file* file, int level) {
  sqlite3_file* base = state_of(file)->base;
  return base->pMethods->xUnlock(base, level);
}

int confidential_check_reserved_lock(sqlite3_file* file, int* reserved) {
  sqlite3_file* base = state_of(file)->base;
  return base->pMethods->xCheckReservedLock(base, reserved);
}

int confidential_file_control(sqlite3_file* file, int operation, void* argument) {
  sqlite3_file* base = state_of(file)->base;
  return base->pMethods->xFileControl(base, operation, argument);
}

int confidential_sector_size(sqlite3_file* file) {
  sqlite3_file* base = state_of(file)->base;
  return base->pMethods->xSectorSize(base);
}

int confidential_device_characteristics(sqlite3_file* file) {
  sqlite3_file* base = state_of(file)->base;
  // Clears just the listed promises; the base file's other property bits reach SQLite unchanged.
  return base->pMethods->xDeviceCharacteristics(base) & ~unsafe_characteristics;
}

// Version 1 tells SQLite that the shared-memory and memory-mapping methods, the six null entries,
// do not exist. Mapped pages would show it the encrypted bytes without passing through the read
// method.
const sqlite3_io_methods confidential_methods = {
    1,
    confidential_close,
    confidential_read,
    confidential_write,
    confidential_truncate,
    confidential_sync,
    confidential_file_size,
    confidential_lock,
    confidential_unlock,
    confidential_check_reserved_lock,
    confidential_file_control,
    confidential_sector_size,
    confidential_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int confidential_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  const vfs_data& data = *static_cast<const vfs_data*>(vfs->pAppData);
  file_state& state = *state_of(file);
  // SQLite closes a file whose methods are set even after a failed open. They stay null until
  // success, so each failing path closes the base file itself.
  state.methods.pMethods = nullptr;
  // The room behind the state exists because create() adds the base's szOsFile to the size SQLite
  // allocates.
  state.base = reinterpret_cast<sqlite3_file*>(&state + 1);
  state.base->pMethods = nullptr;
  state.data = &data;
  state.keyed = nullptr;

  sqlite3_vfs* base_vfs = data.base;
  // The base gets its own record, not this one, whose application data it would not understand.
  int rc = base_vfs->xOpen(base_vfs, name, state.base, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite's rule: a file whose methods were set is closed even when its
    // open failed.
    if (state.base->pMethods != nullptr) state.base->pMethods->xClose(state.base);
    return rc;
  }
  sqlite3_int64 size = -1;
  rc = state.base->pMethods->xFileSize(state.base, &size);
  // An empty file is accepted with any password, and nothing is written yet. The first write fixes
  // the password by creating the header.
  if (rc == SQLITE_OK && size == 0) {
    state.methods.pMethods = &confidential_methods;
    return SQLITE_OK;
  }
  u8 header[header_size];
  // If the size could not be read, this read decides. A file of 1 to 511 bytes gives a short read
  // and is refused.
  rc = state.base->pMethods->xRead(state.base, header, header_size, 0);
  if (rc == SQLITE_OK && open_header(state, header)) {
    state.methods.pMethods = &confidential_methods;
    return SQLITE_OK;
  }
  hidden::wipe(header, sizeof header);
  state.base->pMethods->xClose(state.base);
  return SQLITE_CANTOPEN;
}

}  // namespace

confidential_vfs::created confidential_vfs::create(string_const_ref password, string_const_ref name,
                                                   string_const_ref base_name) {
  sqlite3_vfs* base = nullptr;
  if (base_name.empty()) {
    base = sqlite3_vfs_find(nullptr);
  } else {
    // SQLite needs a zero-terminated name, which a string reference need not be.
    const string terminated(base_name);
    base = sqlite3_vfs_find(terminated.c_str());
  }
  if (base == nullptr) return {};

  // One allocation holds the VFS record, its data, the password and the name, in that order. The
  // sum is made in 64 bits, so that it can be checked against the int that sqlite3_malloc takes.
  const i64 size = static_cast<i64>(sizeof(sqlite3_vfs)) + static_cast<i64>(sizeof(vfs_data)) + password.size() + 1 +
                   name.size() + 1;
  if (size > 0x7fffffff) return {};
  void* block = sqlite3_malloc(static_cast<int>(size));
  if (block == nullptr) return {};
  // The zeros also terminate the password and name copies.
  std::memset(block, 0, static_cast<std::size_t>(size));

  auto* record = static_cast<sqlite3_vfs*>(block);
  auto* data = reinterpret_cast<vfs_data*>(record + 1);
  char* password_copy = reinterpret_cast<char*>(data + 1);
  char* name_copy = password_copy + password.size() + 1;
  std::memcpy(password_copy, password.data(), static_cast<std::size_t>(password.size()));
  std::memcpy(name_copy, name.data(), static_cast<std::size_t>(name.size()));

  *record = *base;
  // The copied link belongs to the base's place in SQLite's list of VFSes.
  record->pNext = nullptr;
  // SQLite allocates this many bytes for each file object: the state, then the base's object.
  record->szOsFile = static_cast<int>(sizeof(file_state)) + base->szOsFile;
  record->zName = name_copy;
  record->pAppData = data;
  // The one method replaced. The others, such as deleting or checking for a file, stay the base's,
  // since they do not touch content.
  record->xOpen = confidential_open;
  *data = vfs_data{base, record, password_copy, password.size(), name_copy, static_cast<i32>(size)};
  return {record, static_cast<i32>(size)};
}

void confidential_vfs::destroy(sqlite3_vfs* vfs) noexcept {
  if (vfs == nullptr) return;
  const auto* data = static_cast<const vfs_data*>(vfs->pAppData);
  // The size is read from the record before the wipe erases it, and the wipe covers the password
  // copy. Files opened through this VFS point to this data, so they must be closed first.
  hidden::wipe(vfs, static_cast<std::size_t>(data->record_size));
  sqlite3_free(vfs);
}

}  // namespace orv::sqlite
