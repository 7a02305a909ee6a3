#include "orv_sqlite_confidential_vfs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orv_test_files.h"
#include "orv_test_support.h"

namespace orv::sqlite {
namespace {

using testing_support::file_content;
using testing_support::put_file;
using testing_support::run_command;
using testing_support::shell_quote;
using testing_support::temp_folder;

const std::string decryptor = ORV_TESTDATA_DIR "/../orv/tests/data/scripts/decrypt_confidential_database.py";

// A VFS registered under its name for the life of the object.
class registered_vfs {
 public:
  registered_vfs(const char* password, const char* name) {
    const confidential_vfs::created made = confidential_vfs::create(password, name);
    vfs_ = made.vfs;
    EXPECT_NE(vfs_, nullptr);
    EXPECT_EQ(sqlite3_vfs_register(vfs_, 0), SQLITE_OK);
  }
  ~registered_vfs() {
    sqlite3_vfs_unregister(vfs_);
    confidential_vfs::destroy(vfs_);
  }
  registered_vfs(const registered_vfs&) = delete;
  registered_vfs& operator=(const registered_vfs&) = delete;

  sqlite3_vfs* get() const { return vfs_; }
  const char* name() const { return vfs_->zName; }

 private:
  sqlite3_vfs* vfs_;
};

// One SQLite connection through a named VFS.
class connection {
 public:
  connection(const std::string& path, const char* vfs_name) {
    open_result = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs_name);
  }
  ~connection() { sqlite3_close(db_); }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Runs statements; returns the rows as "a|b" lines.
  std::string run(const std::string& sql) {
    std::string rows;
    char* failure = nullptr;
    const int rc = sqlite3_exec(
        db_, sql.c_str(),
        [](void* out, int columns, char** values, char**) {
          auto& text = *static_cast<std::string*>(out);
          for (int i = 0; i < columns; ++i) text += (i > 0 ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
          text += "\n";
          return 0;
        },
        &rows, &failure);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (failure ? failure : "");
    sqlite3_free(failure);
    return rows;
  }

  int open_result;

 private:
  sqlite3* db_ = nullptr;
};

// A file opened directly through a VFS's xOpen, bypassing the pager.
class raw_file {
 public:
  raw_file(sqlite3_vfs* vfs, const std::string& path)
      : path_(path), storage_(static_cast<std::size_t>(vfs->szOsFile) / 8 + 1) {
    open_result = vfs->xOpen(vfs, path_.c_str(), file(),
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB, nullptr);
  }
  ~raw_file() {
    if (file()->pMethods != nullptr) file()->pMethods->xClose(file());
  }
  raw_file(const raw_file&) = delete;
  raw_file& operator=(const raw_file&) = delete;

  sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(storage_.data()); }
  const sqlite3_io_methods& methods() { return *file()->pMethods; }

  int write(const std::string& bytes, i64 offset) {
    return methods().xWrite(file(), bytes.data(), static_cast<int>(bytes.size()), offset);
  }
  int read(std::string& bytes, int amount, i64 offset) {
    bytes.assign(static_cast<std::size_t>(amount), '\x55');
    return methods().xRead(file(), bytes.data(), amount, offset);
  }
  i64 size() {
    sqlite3_int64 n = -1;
    EXPECT_EQ(methods().xFileSize(file(), &n), SQLITE_OK);
    return n;
  }

  int open_result;

 private:
  std::string path_;
  std::vector<u64> storage_;
};

class ConfidentialVfs : public testing::Test {
 protected:
  std::string stored(const std::string& name) { return file_content(folder_.at(name)); }

  temp_folder folder_;
  registered_vfs vfs_{"correct horse", "orv-confidential-test"};
};

TEST_F(ConfidentialVfs, DatabaseReadsBackAndDecryptsIndependently) {
  const std::string db = folder_.at("history.db");
  {
    connection c(db, vfs_.name());
    ASSERT_EQ(c.open_result, SQLITE_OK);
    c.run(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);"
        "CREATE INDEX t_body ON t(body);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO t SELECT i, 'visible-marker-' || i || printf('%.*c', i, 'x') FROM n;");
  }
  const std::string bytes = stored("history.db");
  EXPECT_EQ(bytes.size() % 512, 0u);
  EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(bytes.find("visible-marker"), std::string::npos);
  {
    connection c(db, vfs_.name());
    ASSERT_EQ(c.open_result, SQLITE_OK);
    EXPECT_EQ(c.run("SELECT count(*), max(length(body)) FROM t; PRAGMA integrity_check;"), "300|318\nok\n");
  }

  const std::string plain = folder_.at("plain.db");
  const auto decrypted = run_command("python3 " + shell_quote(decryptor) + " 'correct horse' " + shell_quote(db) + " " +
                                     shell_quote(plain));
  ASSERT_EQ(decrypted.exit_code, 0) << decrypted.output;
  EXPECT_EQ(file_content(plain).compare(0, 16, std::string("SQLite format 3\0", 16)), 0);
  const auto checked =
      run_command("sqlite3 " + shell_quote(plain) + " 'PRAGMA integrity_check; SELECT body FROM t WHERE id = 2;'");
  EXPECT_EQ(checked.exit_code, 0);
  EXPECT_EQ(checked.output, "ok\nvisible-marker-2xx\n");
}

TEST_F(ConfidentialVfs, WrongPasswordFailsCleanly) {
  const std::string db = folder_.at("history.db");
  {
    connection c(db, vfs_.name());
    c.run("CREATE TABLE t(x); INSERT INTO t VALUES (42);");
  }
  const std::string before = stored("history.db");
  {
    registered_vfs other("Correct horse", "orv-confidential-test-other");
    connection c(db, other.name());
    EXPECT_EQ(c.open_result, SQLITE_CANTOPEN);
  }
  EXPECT_EQ(stored("history.db"), before);
  const auto decrypted = run_command("python3 " + shell_quote(decryptor) + " 'Correct horse' " + shell_quote(db) + " " +
                                     shell_quote(folder_.at("plain.db")));
  EXPECT_EQ(decrypted.exit_code, 2) << decrypted.output;

  connection c(db, vfs_.name());
  ASSERT_EQ(c.open_result, SQLITE_OK);
  EXPECT_EQ(c.run("SELECT x FROM t;"), "42\n");
}

TEST_F(ConfidentialVfs, PartialWriteOfNewFileWritesHeaderAndOneBlock) {
  const std::string path = folder_.at("f");
  {
    raw_file f(vfs_.get(), path);
    ASSERT_EQ(f.open_result, SQLITE_OK);
    std::string got;
    EXPECT_EQ(f.read(got, 4, 0), SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(got, std::string(4, '\0'));

    ASSERT_EQ(f.write("0123456789", 1000), SQLITE_OK);
    EXPECT_EQ(f.size(), 1024);
    ASSERT_EQ(f.read(got, 512, 512), SQLITE_OK);
    EXPECT_EQ(got, std::string(488, '\0') + "0123456789" + std::string(14, '\0'));
    EXPECT_EQ(f.read(got, 30, 1005), SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(got, "56789" + std::string(25, '\0'));
    EXPECT_EQ(f.read(got, 1024, 512), SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(got, std::string(488, '\0') + "0123456789" + std::string(14 + 512, '\0'));
  }
  // Header plus stored block 2; block 1 was never written.
  EXPECT_EQ(stored("f").size(), 1536u);
  const auto decrypted = run_command("python3 " + shell_quote(decryptor) + " 'correct horse' " + shell_quote(path) +
                                     " " + shell_quote(folder_.at("plain")));
  ASSERT_EQ(decrypted.exit_code, 0) << decrypted.output;
  EXPECT_EQ(file_content(folder_.at("plain")).substr(512),
            std::string(488, '\0') + "0123456789" + std::string(14, '\0'));

  raw_file reopened(vfs_.get(), path);
  ASSERT_EQ(reopened.open_result, SQLITE_OK);
  std::string got;
  ASSERT_EQ(reopened.read(got, 10, 1000), SQLITE_OK);
  EXPECT_EQ(got, "0123456789");
}

// Writes at any offsets and lengths (without holes: a block never written
// has no ciphertext, and SQLite never reads one) read back like a plain
// file, before and after reopening.
TEST_F(ConfidentialVfs, WritesAndReadsMatchAPlainFile) {
  std::mt19937 rng(11);
  std::string model;
  const std::string path = folder_.at("f");
  {
    raw_file f(vfs_.get(), path);
    for (int i = 0; i < 300; ++i) {
      const std::size_t offset = rng() % (std::min<std::size_t>(model.size(), 20000) + 1);
      std::string data(rng() % 9000, '\0');
      for (char& c : data) c = static_cast<char>(rng());
      ASSERT_EQ(f.write(data, static_cast<i64>(offset)), SQLITE_OK);
      if (model.size() < offset + data.size()) model.resize(offset + data.size(), '\0');
      model.replace(offset, data.size(), data);
      if (i % 50 == 0) {
        std::string got;
        const int from = static_cast<int>(rng() % (model.size() + 1));
        const int length = static_cast<int>(model.size()) - from;
        ASSERT_EQ(f.read(got, length, from), SQLITE_OK);
        ASSERT_TRUE(got == model.substr(static_cast<std::size_t>(from))) << "write " << i << " read from " << from;
      }
    }
  }
  raw_file f(vfs_.get(), path);
  // Whatever lies between the model's end and the last stored block reads
  // as the zeros a partial block was filled with.
  EXPECT_EQ(f.size(), static_cast<i64>((model.size() + 511) / 512 * 512));
  std::string got;
  ASSERT_EQ(f.read(got, static_cast<int>(model.size()), 0), SQLITE_OK);
  EXPECT_TRUE(got == model);
}

TEST_F(ConfidentialVfs, HeaderAloneReadsAsEmptyFile) {
  raw_file f(vfs_.get(), folder_.at("f"));
  ASSERT_EQ(f.write("", 0), SQLITE_OK);
  EXPECT_EQ(f.size(), 0);
  EXPECT_EQ(stored("f").size(), 512u);
}

TEST_F(ConfidentialVfs, AnyChangedHeaderByteRefusesTheFile) {
  const std::string path = folder_.at("f");
  {
    raw_file f(vfs_.get(), path);
    ASSERT_EQ(f.write(std::string(600, 'p'), 0), SQLITE_OK);
  }
  const std::string original = stored("f");
  for (const std::size_t offset : {0u, 63u, 64u, 82u, 200u, 256u, 319u, 507u, 508u, 511u}) {
    SCOPED_TRACE(offset);
    std::string damaged = original;
    damaged[offset] = static_cast<char>(damaged[offset] ^ 0x01);
    put_file(path, damaged);
    raw_file f(vfs_.get(), path);
    EXPECT_EQ(f.open_result, SQLITE_CANTOPEN);
    EXPECT_EQ(f.file()->pMethods, nullptr);
  }
  put_file(path, original);
  raw_file f(vfs_.get(), path);
  EXPECT_EQ(f.open_result, SQLITE_OK);
}

TEST_F(ConfidentialVfs, EveryFileHasItsOwnSaltAndDataKey) {
  for (const char* name : {"a", "b"}) {
    raw_file f(vfs_.get(), folder_.at(name));
    ASSERT_EQ(f.write(std::string(1024, 'z'), 0), SQLITE_OK);
  }
  const std::string a = stored("a");
  const std::string b = stored("b");
  ASSERT_EQ(a.size(), 1536u);
  EXPECT_NE(a.substr(0, 64), b.substr(0, 64));
  EXPECT_NE(a.substr(512, 512), b.substr(512, 512));
  // Within one file, equal plain blocks differ by their tweak.
  EXPECT_NE(a.substr(512, 512), a.substr(1024, 512));
}

TEST_F(ConfidentialVfs, TruncationKeepsWholeStoredBlocks) {
  raw_file f(vfs_.get(), folder_.at("f"));
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>('a' + i % 26);
  ASSERT_EQ(f.write(data, 0), SQLITE_OK);

  ASSERT_EQ(f.methods().xTruncate(f.file(), 4096), SQLITE_OK);
  EXPECT_EQ(stored("f").size(), 4608u);

  // A size inside a block keeps that block whole, so the bytes before the
  // cut still read back.
  ASSERT_EQ(f.methods().xTruncate(f.file(), 1000), SQLITE_OK);
  EXPECT_EQ(stored("f").size(), 1536u);
  EXPECT_EQ(f.size(), 1024);
  std::string got;
  ASSERT_EQ(f.read(got, 488, 512), SQLITE_OK);
  EXPECT_EQ(got, data.substr(512, 488));
}

TEST_F(ConfidentialVfs, DeviceNeverClaimsPowerSafeOverwriteOrAtomicWrites) {
  raw_file f(vfs_.get(), folder_.at("f"));
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  raw_file plain(base, folder_.at("g"));
  ASSERT_EQ(plain.open_result, SQLITE_OK);
  const int base_characteristics = plain.methods().xDeviceCharacteristics(plain.file());
  ASSERT_NE(base_characteristics & SQLITE_IOCAP_POWERSAFE_OVERWRITE, 0) << "the base no longer claims it";

  const int ours = f.methods().xDeviceCharacteristics(f.file());
  const int atomic = SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_ATOMIC512 | SQLITE_IOCAP_ATOMIC1K | SQLITE_IOCAP_ATOMIC2K |
                     SQLITE_IOCAP_ATOMIC4K | SQLITE_IOCAP_ATOMIC8K | SQLITE_IOCAP_ATOMIC16K | SQLITE_IOCAP_ATOMIC32K |
                     SQLITE_IOCAP_ATOMIC64K | SQLITE_IOCAP_BATCH_ATOMIC;
  EXPECT_EQ(ours & (SQLITE_IOCAP_POWERSAFE_OVERWRITE | atomic), 0);
  EXPECT_EQ(ours, base_characteristics & ~(SQLITE_IOCAP_POWERSAFE_OVERWRITE | atomic));
}

TEST_F(ConfidentialVfs, UnknownBaseGivesNoVfs) {
  const confidential_vfs::created made = confidential_vfs::create("pw", "x", "no-such-vfs");
  EXPECT_EQ(made.vfs, nullptr);
}

// A writer killed in the middle of a transaction, after its page cache
// spilled into the database file: the next opening rolls the hot journal
// back through the layer, and the database is intact.
TEST_F(ConfidentialVfs, WriterKilledMidTransactionLeavesIntactDatabase) {
  for (const int rows_before_kill : {1, 40, 400}) {
    SCOPED_TRACE(rows_before_kill);
    const std::string db = folder_.at("killed" + std::to_string(rows_before_kill) + ".db");
    {
      connection c(db, vfs_.name());
      ASSERT_EQ(c.open_result, SQLITE_OK);
      c.run(
          "CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
          "INSERT INTO t SELECT i, randomblob(700) FROM n;");
    }
    const std::string committed = file_content(db);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      sqlite3* handle = nullptr;
      sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, vfs_.name());
      sqlite3_exec(handle, "PRAGMA cache_size = 2; BEGIN; UPDATE t SET body = randomblob(900) WHERE id % 3 = 0;",
                   nullptr, nullptr, nullptr);
      for (int i = 0; i < rows_before_kill; ++i) {
        sqlite3_exec(handle, "INSERT INTO t(body) VALUES (randomblob(1500));", nullptr, nullptr, nullptr);
      }
      raise(SIGKILL);
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The kill left a hot journal and pages of the open transaction behind.
    EXPECT_GT(file_content(db + "-journal").size(), 512u);
    EXPECT_NE(file_content(db), committed);

    connection c(db, vfs_.name());
    ASSERT_EQ(c.open_result, SQLITE_OK);
    EXPECT_EQ(c.run("PRAGMA integrity_check; SELECT count(*), sum(length(body)) FROM t;"), "ok\n100|70000\n");
  }
}

}  // namespace
}  // namespace orv::sqlite
