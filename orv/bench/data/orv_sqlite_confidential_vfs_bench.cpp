// The encrypting SQLite file layer against the plain default file layer it
// wraps (arg 0: plain "unix" VFS, arg 1: encrypted):
// - 100k inserts of a small row in one transaction into a fresh database;
// - random selects by key from a 100k-row database through a 64-page cache,
//   so that most lookups read pages through the file layer.
// peer: SQLite's own default VFS ("unix") on the same files.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "orv_sqlite_confidential_vfs.h"

namespace {

constexpr int kRows = 100000;

const char* vfs_name(bool encrypted) {
  static sqlite3_vfs* vfs = [] {
    sqlite3_vfs* made = orv::sqlite::confidential_vfs::create("benchmark password", "orv-bench-confidential").vfs;
    sqlite3_vfs_register(made, 0);
    return made;
  }();
  return encrypted ? vfs->zName : nullptr;
}

std::string temporary_path(const char* name) {
  static const std::string folder = [] {
    std::string pattern = "/tmp/orv-bench-XXXXXX";
    return std::string(mkdtemp(pattern.data()));
  }();
  return folder + "/" + name;
}

void remove_database(const std::string& path) {
  unlink(path.c_str());
  unlink((path + "-journal").c_str());
}

sqlite3* open_database(const std::string& path, bool encrypted) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs_name(encrypted));
  return db;
}

// Fills a fresh database with kRows rows; returns the row count read back.
int fill(sqlite3* db) {
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, value INTEGER); BEGIN;", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr);
  for (int i = 1; i <= kRows; ++i) {
    const std::string name = "contact-" + std::to_string(i);
    sqlite3_bind_int(insert, 1, i);
    sqlite3_bind_text(insert, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 3, i * 7);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &count, nullptr);
  sqlite3_step(count);
  const int rows = sqlite3_column_int(count, 0);
  sqlite3_finalize(count);
  return rows;
}

void BM_SqliteInserts(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  state.SetLabel(encrypted ? "encrypted" : "plain");
  const std::string path = temporary_path(encrypted ? "insert-encrypted.db" : "insert-plain.db");
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    remove_database(path);
    state.ResumeTiming();
    sqlite3* db = open_database(path, encrypted);
    const int rows = fill(db);
    sqlite3_close(db);
    if (!checked && rows != kRows) {
      state.SkipWithError("rows missing");
      return;
    }
    checked = true;
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteInserts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SqliteRandomSelects(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  state.SetLabel(encrypted ? "encrypted" : "plain");
  const std::string path = temporary_path(encrypted ? "select-encrypted.db" : "select-plain.db");
  remove_database(path);
  sqlite3* db = open_database(path, encrypted);
  fill(db);
  sqlite3_exec(db, "PRAGMA cache_size = 64;", nullptr, nullptr, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM t WHERE id = ?", -1, &select, nullptr);
  unsigned random = 12345;
  bool checked = false;
  for (auto _ : state) {
    random = random * 1103515245u + 12345u;
    const int id = static_cast<int>((random >> 8) % kRows) + 1;
    sqlite3_bind_int(select, 1, id);
    sqlite3_step(select);
    const int value = sqlite3_column_int(select, 0);
    sqlite3_reset(select);
    if (!checked && value != id * 7) {
      state.SkipWithError("wrong row");
      break;
    }
    checked = true;
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  remove_database(path);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteRandomSelects)->Arg(0)->Arg(1);

}  // namespace
