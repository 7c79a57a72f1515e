// The store layer of the database back end (db.so): connection texts,
// pooled connections of either engine, prepared statements, transactions,
// and the last error of each thread.
//
// A connection text is ";"-separated fields before any "|"; field 4 is the
// dialect. Dialect 7 (SQLite) or empty: field 0 the database file
// (relative to the installation folder unless absolute; "\" reads as "/"),
// fields 1-3 are not used and never shown. Every database file is opened
// in WAL mode with synchronous=FULL, a busy time-out for other processes,
// and mode 0600 (its -wal and -shm files too).
//
// Connections are pooled per database: a caller takes one for the length
// of a call and gives it back; CloseAllConnections closes the idle ones at
// once and the busy ones when they come back. A connection is never shared
// by two threads at a time.
#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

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

// Dialect 3 (MariaDB): field 0 the database name, 1 the user, 2 the
// password (never shown or put in an error text), 3 the server: "host",
// "host:port", "[address]:port" or a Unix socket path ("/...").
//
// The SQL dialects the back end speaks (field 4 of a connection text).
enum class Dialect { MySql = 3, Sqlite = 7 };

// A parsed connection text, or the reason it cannot be used (error not
// empty). SQLite: the database file as a Linux path. MariaDB: the database
// name, user, password and server (host and port, or a socket path).
struct TConnection {
  Dialect dialect = Dialect::Sqlite;
  std::string file;
  std::string database, user, password, host, socket;
  unsigned port = 0;
  std::string error;
  // The pool key: the file, or the server, user and database.
  std::string Key() const;
  // The database as it may be shown: the file, or "database on host"
  // (never the password).
  std::string Shown() const;
};
TConnection ParseConnection(std::string_view text);

// The schema version this back end writes into every database file it
// creates tables in (PRAGMA user_version).
constexpr int kSchemaVersion = 1;

// ---- Connections ---------------------------------------------------------

class Conn;
// What an SQL text may name for each engine (schema statements and the
// texts that differ between the dialects).
struct TDialectSql {
  const char* sqlite;
  const char* mysql;
};

// A connection taken from the pool of its database, given back on
// destruction.
class Lease {
public:
  Lease();
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();
  explicit operator bool() const { return db_ != nullptr; }
  Conn* handle() const { return db_.get(); }

private:
  friend Lease OpenDatabase(const TConnection& connection);
  explicit Lease(std::unique_ptr<Conn> db);
  std::unique_ptr<Conn> db_;
};

// A connection to the connection's database: an SQLite file is created
// (0600) with its settings when missing. An empty lease on failure, with the error set.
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
int BusyTimeoutMs();
// Seconds a MariaDB connection waits to connect, and for each read and
// write of the server: 30, or TOLVANE_DB_NET_TIMEOUT_S (1..3600, a test
// hook), read like the busy time-out. True when it changed.
bool ReadNetTimeoutSetting();

// ---- Statements ----------------------------------------------------------

// A prepared statement; bind values by 1-based position, then Step.
// Statements are prepared once per connection and SQL text and kept with
// the connection (reset, bindings cleared) for the next Stmt of that text.
class EngineStmt;
class Stmt {
public:
  // cache false: a one-off text (a caller's query) that is not kept.
  Stmt(Conn* db, std::string_view sql, bool cache = true);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  Stmt(Conn* db, const TDialectSql& sql);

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
  // The number of values the statement takes (the highest "?N").
  int ParameterCount() const;
  // The names of the columns the statement yields.
  std::vector<std::string> ColumnNames() const;

private:
  Conn* db_ = nullptr;
  std::unique_ptr<EngineStmt> stmt_;
  std::string sql_;  // the key of the statement cache
  bool cache_ = true;
  bool failed_ = false;
};

// The dialect of a connection, and the text of a pair for it.
Dialect DialectOf(Conn* db);
const char* SqlFor(Conn* db, const TDialectSql& sql);
// Rows changed and the id made by the connection's last statement.
int64_t Changes(Conn* db);
int64_t LastInsertId(Conn* db);
// A server connection's count of table changes made by this process (0 for
// SQLite), and the count at which it last found the account folder keys
// complete.
uint64_t SchemaEpochOf(Conn* db);
uint64_t& FolderKeysEpochOf(Conn* db);
// The SQLite handle of an SQLite connection; null for another engine.
sqlite3* SqliteHandle(Conn* db);

// Runs SQL without values (schema statements): true when done.
bool Exec(Conn* db, std::string_view sql);
// Runs the dialect's schema statements (";"-separated, each "CREATE ...
// IF NOT EXISTS") in one transaction (SQLite; MariaDB commits each) and
// records kSchemaVersion: true when done.
bool EnsureSchema(Conn* db, const TDialectSql& statements);

// A write transaction on construction (SQLite: BEGIN IMMEDIATE; MariaDB: a
// named lock of the database, then a transaction); rolled back on
// destruction unless Commit succeeded.
class Transaction {
public:
  explicit Transaction(Conn* db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool ok() const { return begun_; }
  bool Commit();

private:
  Conn* db_;
  bool begun_ = false;
  bool done_ = false;
};

// The schemas of the table families, for copies between databases.
const TDialectSql& DirectorySchema();
const TDialectSql& LogSchema();
const TDialectSql& GreylistSchema();
const TDialectSql& ChallengeSchema();
// Gives an existing directory the account folder keys when it lacks them
// (the column, its index, a key for every row): true when they are there.
bool EnsureFolderKeys(Conn* db);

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
bool TableExists(Conn* db, std::string_view name);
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
// The identifier in double quotes (only for names IsIdentifier accepts;
// MariaDB sessions read double quotes as identifier quotes).
std::string QuoteIdentifier(std::string_view name);

}  // namespace dbstore
