// The SQLite layer of the database back end (db.so): connection texts,
// database files with their settings, pooled connections, prepared
// statements, transactions, and the last error of each thread.
//
// A connection text is ";"-separated fields before any "|": field 0 the
// database file (relative to the installation folder unless absolute; "\"
// reads as "/"), fields 1-3 (user, password, host) are not used and never
// shown, field 4 the dialect: 7 (SQLite) or empty. Every database file is
// opened in WAL mode with synchronous=FULL, a busy time-out for other
// processes, and mode 0600 (its -wal and -shm files too).
//
// Connections are pooled per file: a caller takes one for the length of a
// call and gives it back; CloseAllConnections closes the idle ones at once
// and the busy ones when they come back. A connection is never shared by
// two threads at a time.
#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace dbstore {

// ---- Errors --------------------------------------------------------------

// The calling thread's last error; empty when the last call succeeded.
void SetError(std::string text);
void ClearError();
std::string LastError();

// ---- Configuration -------------------------------------------------------

// The installation folder relative database files are found in (system or
// Linux form; a missing trailing separator is fine).
void SetBaseFolder(const std::string& folder);
std::string BaseFolder();

// The current (directory) connection text, as DBSetConnection gave it.
void SetCurrentConnection(const std::string& text);
std::string CurrentConnection();

// A parsed connection text: the database file as a Linux path, or the
// reason it cannot be used (error not empty).
struct TConnection {
  std::string file;
  std::string error;
};
TConnection ParseConnection(std::string_view text);

// The schema version this back end writes into every database file it
// creates tables in (PRAGMA user_version).
constexpr int kSchemaVersion = 1;

// ---- Connections ---------------------------------------------------------

class Db;

// A connection taken from the pool of its file, given back on destruction.
class Lease {
public:
  Lease();
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();
  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* handle() const;

private:
  friend Lease OpenDatabase(const TConnection& connection);
  explicit Lease(std::unique_ptr<Db> db);
  std::unique_ptr<Db> db_;
};

// A connection to the connection's file: the file is created (0600) with
// its settings when missing. An empty lease on failure, with the error set.
Lease OpenDatabase(const TConnection& connection);
// OpenDatabase of the current connection text.
Lease OpenCurrent();
// OpenDatabase of a caller's connection text.
inline Lease OpenText(std::string_view text) { return OpenDatabase(ParseConnection(text)); }
// Closes every idle connection; busy ones close when given back.
void CloseAllConnections();

// Milliseconds a statement waits for another connection's lock: 5000, or
// TOLVANE_DB_BUSY_TIMEOUT_MS (0..60000, a test hook) as read at load and
// again by every DBLoadConfig. True when the wait changed: connections
// opened before keep theirs.
bool ReadBusyTimeoutSetting();

// ---- Statements ----------------------------------------------------------

// A prepared statement; bind values by 1-based position, then Step.
// Statements are prepared once per connection and SQL text and kept with
// the connection (reset, bindings cleared) for the next Stmt of that text.
class Stmt {
public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return stmt_ != nullptr; }

  Stmt& Bind(int index, std::string_view text);
  Stmt& Bind(int index, int64_t value);
  Stmt& Bind(int index, double value);
  Stmt& BindBlob(int index, const void* data, size_t size);
  Stmt& BindNull(int index);

  // A row is ready (true), or the statement is done or failed (false;
  // failed() tells which, with the error set).
  bool Step();
  bool failed() const { return failed_; }
  // Runs a statement that yields no rows: true when done.
  bool Run();
  void Reset();

  int64_t Int(int column) const;
  double Real(int column) const;
  std::string Text(int column) const;
  std::string Blob(int column) const;
  bool IsNull(int column) const;

private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;  // the key of the statement cache
  bool failed_ = false;
};

// Runs SQL without values (schema statements): true when done.
bool Exec(sqlite3* db, std::string_view sql);
// Runs schema statements (";"-separated, each "CREATE ... IF NOT EXISTS")
// in one transaction and sets user_version to kSchemaVersion: true when
// done.
bool EnsureSchema(sqlite3* db, std::string_view statements);

// BEGIN IMMEDIATE on construction; rolled back on destruction unless
// Commit succeeded.
class Transaction {
public:
  explicit Transaction(sqlite3* db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool ok() const { return begun_; }
  bool Commit();

private:
  sqlite3* db_;
  bool begun_ = false;
  bool done_ = false;
};

// ---- Texts ---------------------------------------------------------------

// Writes text into a caller buffer (at most cap - 1 bytes and a zero;
// nothing for a null buffer or cap <= 0).
void PutText(char* buf, int32_t cap, std::string_view text);
// A caller's text, "" for null.
inline std::string Arg(const char* s) { return s ? std::string(s) : std::string(); }


// ---- Helpers of the entry points ------------------------------------------

// Runs an entry point's body and answers failure when it throws: no
// exception leaves the library (the thread's error names the cause).
template <typename R, typename Fn>
R GuardEntry(R failure, Fn&& fn) {
  try {
    return R(fn());
  } catch (const std::exception& e) {
    SetError(std::string("unexpected failure: ") + e.what());
  } catch (...) {
    SetError("unexpected failure");
  }
  return failure;
}

// GuardEntry for the entry points that answer an int32_t.
template <typename Fn>
int32_t Guard(int32_t failure, Fn&& fn) {
  return GuardEntry<int32_t>(failure, std::forward<Fn>(fn));
}

// OpenText of a caller's connection text; an empty text means the current
// connection.
Lease OpenNamed(std::string_view text);
// True when the connection (empty: the current one) names a database file
// that does not exist, or lies in a folder that does not. False when it
// exists or the text cannot be used (opening it then says why).
bool DatabaseFileMissing(std::string_view text);
// True when the database holds a table (or view) of that name.
bool TableExists(sqlite3* db, std::string_view name);
// A file name the caller gave (system or Linux form) as a Linux path:
// "\" reads as "/", a relative name lies in the installation folder. Empty
// with error set when it cannot be used.
std::string ResolveFileName(std::string_view name, std::string& error);
// A list result: a copy of text allocated for the caller, who gives it back
// to ReleaseList (DBFreeList). Null when memory runs out.
char* NewList(std::string_view text);
void ReleaseList(char* list);
// An SQL identifier this back end accepts from callers:
// [A-Za-z_][A-Za-z0-9_]*, at most 128 bytes.
bool IsIdentifier(std::string_view name);
// The identifier in double quotes (only for names IsIdentifier accepts).
std::string QuoteIdentifier(std::string_view name);

}  // namespace dbstore
