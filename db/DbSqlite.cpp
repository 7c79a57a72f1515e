// The SQLite engine of the back end: a database file in WAL mode with
// synchronous=FULL, a busy time-out for other processes, mode 0600.
#include <sqlite3.h>

#include <cerrno>

#include "db/DbEngine.h"
#include "platform/FileSystem.h"

namespace dbstore {

namespace {

class SqliteStmt final : public EngineStmt {
public:
  SqliteStmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~SqliteStmt() override { sqlite3_finalize(stmt_); }
  void BindText(int index, std::string_view text) override {
    sqlite3_bind_text(stmt_, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
  }
  void BindInt(int index, int64_t value) override { sqlite3_bind_int64(stmt_, index, value); }
  void BindReal(int index, double value) override { sqlite3_bind_double(stmt_, index, value); }
  void BindBlob(int index, const void* data, size_t size) override {
    sqlite3_bind_blob(stmt_, index, data, int(size), SQLITE_TRANSIENT);
  }
  void BindNull(int index) override { sqlite3_bind_null(stmt_, index); }
  int Step() override {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return 1;
    if (rc == SQLITE_DONE) return 0;
    SetError(sqlite3_errmsg(db_));
    return -1;
  }
  void Reset() override {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t Int(int column) const override { return sqlite3_column_int64(stmt_, column); }
  double Real(int column) const override { return sqlite3_column_double(stmt_, column); }
  std::string Bytes(int column) const override {
    // Text and blob columns alike: the bytes as stored.
    const void* p = sqlite3_column_type(stmt_, column) == SQLITE_BLOB
                        ? sqlite3_column_blob(stmt_, column)
                        : static_cast<const void*>(sqlite3_column_text(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(static_cast<const char*>(p), size_t(n)) : std::string();
  }
  bool IsNull(int column) const override { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  int ParameterCount() const override { return sqlite3_bind_parameter_count(stmt_); }
  std::vector<std::string> ColumnNames() const override {
    std::vector<std::string> names;
    for (int i = 0; i < sqlite3_column_count(stmt_); ++i) names.emplace_back(sqlite3_column_name(stmt_, i));
    return names;
  }

private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class SqliteConn final : public Conn {
public:
  SqliteConn(std::string file, sqlite3* handle, uint64_t generation)
      : Conn(file, generation), handle_(handle) {}
  ~SqliteConn() override {
    DropCached();
    sqlite3_close_v2(handle_);
  }
  sqlite3* handle() const { return handle_; }
  Dialect dialect() const override { return Dialect::Sqlite; }
  std::unique_ptr<EngineStmt> Prepare(std::string_view sql) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(handle_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK ||
        !stmt) {
      SetError(sqlite3_errmsg(handle_));
      if (stmt) sqlite3_finalize(stmt);
      return nullptr;
    }
    return std::make_unique<SqliteStmt>(handle_, stmt);
  }
  bool Exec(std::string_view sql) override {
    auto s = Prepare(sql);
    if (!s) return false;
    int rc;
    while ((rc = s->Step()) == 1) {
    }
    return rc == 0;
  }
  int64_t Changes() override { return sqlite3_changes(handle_); }
  int64_t LastInsertId() override { return sqlite3_last_insert_rowid(handle_); }
  bool Begin() override { return Exec("BEGIN IMMEDIATE"); }
  bool Commit() override { return Exec("COMMIT"); }
  void Rollback() override { sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr); }
  bool TableExists(std::string_view name) override {
    auto s = Prepare("SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name = ?1");
    if (!s) return false;
    s->BindText(1, name);
    return s->Step() == 1;
  }
  bool SetSchemaVersion(int version) override { return Exec("PRAGMA user_version=" + std::to_string(version)); }
  // A connection left inside a transaction (a failed commit) is not reused.
  bool Reusable() override { return sqlite3_get_autocommit(handle_) != 0; }

private:
  sqlite3* handle_;
};

// Creates a missing database file with mode 0600 (SQLite gives its -wal and
// -shm files the same mode).
bool PrepareFile(const std::string& file, std::string& error) {
  platform::File f;
  if (const int e = f.Open(platform::LinuxPath(file), platform::FileAccess::ReadWrite,
                           platform::FileCreate::OpenOrCreate, true)) {
    error = "cannot open the database file " + file + ": " + platform::FileErrorText(e);
    return false;
  }
  return true;
}

// Switches a connection to WAL. The switch takes a lock the busy handler
// does not wait for when another connection opens the same new file at that
// moment: such a refusal is retried within the busy time-out.
bool SetWalMode(sqlite3* handle, int timeoutMs) {
  for (int waitedMs = 0;; waitedMs += 10) {
    const int rc = sqlite3_exec(handle, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    const int primary = rc & 0xff;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || waitedMs >= timeoutMs) {
      SetError(sqlite3_errmsg(handle));
      return false;
    }
    sqlite3_sleep(10);
  }
}

}  // namespace

std::unique_ptr<Conn> ConnectSqlite(const TConnection& c, uint64_t generation, int busyTimeoutMs,
                                    std::string& error) {
  const std::string& file = c.file;
  if (!PrepareFile(file, error)) return nullptr;
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto db = std::make_unique<SqliteConn>(file, handle, generation);
  if (rc != SQLITE_OK) {
    error = "cannot open the database " + file + ": " + (handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_busy_timeout(handle, busyTimeoutMs);
  sqlite3_extended_result_codes(handle, 1);
  // The file must be a database: reading its schema fails for anything else.
  // (No memory map: switching it on while other connections open a new
  // file gave them "database is locked" at once.)
  if (!SetWalMode(handle, busyTimeoutMs) || !db->Exec("PRAGMA synchronous=FULL") ||
      !db->Exec("SELECT count(*) FROM sqlite_master")) {
    error = "cannot use the database " + file + ": " + LastError();
    return nullptr;
  }
  return db;
}

sqlite3* SqliteHandle(Conn* db) {
  if (!db || db->dialect() != Dialect::Sqlite) return nullptr;
  return static_cast<SqliteConn*>(db)->handle();
}

}  // namespace dbstore
