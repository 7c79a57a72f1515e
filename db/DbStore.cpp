/*
 * Turns a connection text into a pooled SQLite or MariaDB connection and runs prepared statements
 * and transactions on it. ParseConnection fills a TConnection, OpenDatabase takes an idle
 * connection with the same key or connects anew, and the Lease returns it to the pool through
 * GiveBack. A Stmt borrows an engine statement from its connection's cache and puts it back on
 * destruction, so Stmt and Transaction objects must end before the Lease they run on. The base
 * folder, the current connection text and the pool are shared by all threads behind two mutexes,
 * while the last error belongs to one thread.
 */
#include "db/DbStore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "db/DbEngine.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

namespace dbstore {

namespace {

thread_local std::string tLastError;

// Guards the two strings below. The getters return copies, so no caller holds a reference that a
// later setter could change under it.
platform::Mutex gConfigMu;
std::string gBaseFolder;
std::string gCurrentConnection;

std::atomic<int> gBusyTimeoutMs{5000};

// Idle connections kept per file.
constexpr size_t kMaxIdlePerFile = 20;

// Cuts the text at the first bar, skips index semicolons and trims spaces and tabs. For
// "a.db;;;;7|x", index 0 gives "a.db" and index 4 gives "7". A missing field and a blank one both
// come back empty, so callers cannot tell them apart.
std::string Field(std::string_view text, int index) {
  const size_t bar = text.find('|');
  if (bar != std::string_view::npos) text = text.substr(0, bar);
  for (int i = 0; i < index; ++i) {
    const size_t semi = text.find(';');
    if (semi == std::string_view::npos) return {};
    text.remove_prefix(semi + 1);
  }
  const size_t semi = text.find(';');
  std::string field(text.substr(0, semi));
  const size_t first = field.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = field.find_last_not_of(" \t");
  return field.substr(first, last - first + 1);
}

std::string Slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace

// ---- Errors ----------------------------------------------------------------

void SetError(std::string text) { tLastError = std::move(text); }
void ClearError() { tLastError.clear(); }
std::string LastError() { return tLastError; }

// ---- Configuration ---------------------------------------------------------

void SetBaseFolder(const std::string& folder) {
  std::lock_guard<platform::Mutex> g(gConfigMu);
  gBaseFolder = Slashes(folder);
}

std::string BaseFolder() {
  std::lock_guard<platform::Mutex> g(gConfigMu);
  return gBaseFolder;
}

void SetCurrentConnection(const std::string& text) {
  std::lock_guard<platform::Mutex> g(gConfigMu);
  gCurrentConnection = text;
}

std::string CurrentConnection() {
  std::lock_guard<platform::Mutex> g(gConfigMu);
  return gCurrentConnection;
}

namespace {

// Fields 0-3 of a dialect-3 text: the database, user, password and server
// ("host", "host:port", "[v6 address]:port", or a socket path).
TConnection ParseServerConnection(std::string_view text) {
  TConnection c;
  c.dialect = Dialect::MySql;
  c.database = Field(text, 0);
  c.user = Field(text, 1);
  c.password = Field(text, 2);
  const std::string server = Field(text, 3);
  if (c.database.empty()) {
    c.error = "the connection names no database";
    return c;
  }
  // The port is read through c_str() further down, where a zero byte would hide whatever follows
  // it.
  for (const std::string* s : std::initializer_list<const std::string*>{&c.database, &c.user, &c.password, &server}) {
    if (s->find('\0') != std::string::npos) {
      c.error = "the connection text holds a zero byte";
      return c;
    }
  }
  if (!server.empty() && server[0] == '/') {
    c.socket = server;
    return c;
  }
  std::string port;
  // Brackets keep the colons of a v6 address apart from the one before the port: "[::1]:3307" has
  // its closing bracket at 4, so the host is "::1" and the port text starts at 6.
  if (!server.empty() && server[0] == '[') {
    const size_t close = server.find(']');
    if (close == std::string::npos || (close + 1 < server.size() && server[close + 1] != ':')) {
      c.error = "the database server \"" + server + "\" is not host, host:port or a socket path";
      return c;
    }
    c.host = server.substr(1, close - 1);
    if (close + 1 < server.size()) port = server.substr(close + 2);
  } else if (std::count(server.begin(), server.end(), ':') == 1) {
    c.host = server.substr(0, server.find(':'));
    port = server.substr(server.find(':') + 1);
  } else {
    // Reached with no colon or with several. An unbracketed v6 address such as "::1" is therefore
    // taken whole as the host, with no port.
    c.host = server;
  }
  // The second test catches "host:", where the colon is the last character and the port text is
  // empty; without it the missing number would pass unnoticed.
  if (!port.empty() || server.find(':') == server.size() - 1) {
    char* end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    // strtol accepts a sign and stops at the first non-digit, so "+3306" and "3306x" need their
    // own tests. A number too large for long comes back as LONG_MAX and fails the range test.
    if (port.empty() || *end != '\0' || n < 1 || n > 65535 || port[0] == '-' || port[0] == '+') {
      c.error = "the database server's port \"" + port + "\" is not a number from 1 to 65535";
      return c;
    }
    c.port = unsigned(n);
  }
  return c;
}

}  // namespace

TConnection ParseConnection(std::string_view text) {
  TConnection c;
  const std::string dialect = Field(text, 4);
  // Decided before the SQLite rules, because field 0 is a database name here and must not have its
  // backslashes changed or the base folder put in front.
  if (dialect == "3") return ParseServerConnection(text);
  if (!dialect.empty() && dialect != "7") {
    c.error = "unsupported database dialect " + dialect + " (7, SQLite, and 3, MariaDB, are available)";
    return c;
  }
  std::string file = Slashes(Field(text, 0));
  if (file.empty()) {
    c.error = "the connection names no database file";
    return c;
  }
  if (file.find('\0') != std::string::npos) {
    c.error = "the database file name holds a zero byte";
    return c;
  }
  // With the base folder "/srv/app", the field "data\a.db" becomes "/srv/app/data/a.db". The pool
  // key is built from this full path.
  if (file[0] != '/') {
    std::string base = BaseFolder();
    if (base.empty()) {
      c.error = "no installation folder for the relative database file " + file;
      return c;
    }
    if (base.back() != '/') base += '/';
    file = base + file;
  }
  c.file = file;
  return c;
}

// The password is part of the key, so a text with a different password cannot pick up a connection
// that was opened with another one. For the same reason the key must not appear in messages; Shown
// is for those.
std::string TConnection::Key() const {
  if (dialect == Dialect::Sqlite) return file;
  return "3;" + database + ";" + user + ";" + host + ";" + std::to_string(port) + ";" + socket + ";" + password;
}

std::string TConnection::Shown() const {
  if (dialect == Dialect::Sqlite) return file;
  return database + " on " + (socket.empty() ? host + ":" + std::to_string(port) : socket);
}

// ---- Connections -------------------------------------------------------------

std::unique_ptr<EngineStmt> Conn::TakeCached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end() || it->second.empty()) return nullptr;
  // The statement leaves the cache while in use, so a second Stmt of the same text gets one of its
  // own and cannot disturb this one's rows. The emptied entry stays in the map and still counts as
  // a text.
  std::unique_ptr<EngineStmt> stmt = std::move(it->second.back());
  it->second.pop_back();
  return stmt;
}

void Conn::KeepCached(const std::string& sql, std::unique_ptr<EngineStmt> stmt) {
  // Statements kept per connection, by SQL text; beyond the limits a
  // statement is simply dropped.
  constexpr size_t kMaxCachedTexts = 96;
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    // Nothing is evicted here: once 96 texts are known, a new one is prepared again on each use,
    // while the known ones go on being cached.
    if (cache_.size() >= kMaxCachedTexts) return;
    it = cache_.emplace(sql, std::vector<std::unique_ptr<EngineStmt>>()).first;
  }
  // Several statements of one text come back when Stmt objects of that text overlapped; up to four
  // are kept.
  if (it->second.size() < 4) it->second.push_back(std::move(stmt));
}

namespace {

// Guards gIdle and gGeneration together, so that a connection is never filed under a generation
// that has just ended.
platform::Mutex gPoolMu;
std::map<std::string, std::vector<std::unique_ptr<Conn>>> gIdle;
uint64_t gGeneration = 1;

// Keeps a connection for reuse, or lets it close when it is not reusable, is from an older
// generation or finds 20 idle ones already there. It is filed under its own key(), which has to
// equal TConnection::Key() for OpenDatabase to find it again. A null pointer, as a moved-from
// Lease holds, is ignored.
void GiveBack(std::unique_ptr<Conn> db) {
  if (!db || !db->Reusable()) return;
  std::lock_guard<platform::Mutex> g(gPoolMu);
  auto& idle = gIdle[db->key()];
  if (db->generation() == gGeneration && idle.size() < kMaxIdlePerFile) idle.push_back(std::move(db));
}

std::unique_ptr<Conn> Connect(const TConnection& c, uint64_t generation, std::string& error) {
  if (c.dialect == Dialect::MySql) return ConnectMaria(c, generation, error);
  return ConnectSqlite(c, generation, gBusyTimeoutMs.load(), error);
}

}  // namespace

Lease::Lease() = default;
Lease::Lease(std::unique_ptr<Conn> db) : db_(std::move(db)) {}
Lease::Lease(Lease&& other) noexcept : db_(std::move(other.db_)) {}
Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to the pool first; plain assignment of the pointer
    // would close it instead.
    GiveBack(std::move(db_));
    db_ = std::move(other.db_);
  }
  return *this;
}
Lease::~Lease() { GiveBack(std::move(db_)); }

Lease OpenDatabase(const TConnection& connection) {
  if (!connection.error.empty()) {
    SetError(connection.error);
    return Lease();
  }
  const std::string key = connection.Key();
  uint64_t generation;
  while (true) {
    std::unique_ptr<Conn> db;
    {
      std::lock_guard<platform::Mutex> g(gPoolMu);
      // Read before connecting: if CloseAllConnections runs while Connect is busy, the new
      // connection carries the old number and is closed when given back.
      generation = gGeneration;
      auto it = gIdle.find(key);
      if (it == gIdle.end() || it->second.empty()) break;
      // The most recently returned connection is taken first. Alive is called after the lock is
      // released, so a slow check does not hold up other threads.
      db = std::move(it->second.back());
      it->second.pop_back();
    }
    // A pooled connection the server has dropped meanwhile is closed, and
    // the call goes on with another (or a new one).
    if (db->Alive()) return Lease(std::move(db));
  }
  std::string error;
  std::unique_ptr<Conn> db = Connect(connection, generation, error);
  if (!db) {
    SetError(error);
    return Lease();
  }
  return Lease(std::move(db));
}

Lease OpenCurrent() { return OpenDatabase(ParseConnection(CurrentConnection())); }

void CloseAllConnections() {
  // Declared outside the locked block so that the connections are destroyed, and thus closed,
  // after the mutex is free.
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> closing;
  {
    std::lock_guard<platform::Mutex> g(gPoolMu);
    closing.swap(gIdle);
    // Busy connections are not in gIdle; raising the number is what makes GiveBack drop them
    // later.
    ++gGeneration;
  }
}

bool ReadBusyTimeoutSetting() {
  int timeoutMs = 5000;
  if (const char* value = std::getenv("TOLVANE_DB_BUSY_TIMEOUT_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(value, &end, 10);
    // The whole value must be a number in range, otherwise 5000 applies: "250" gives 250, while
    // "5s", "70000" and an empty value give 5000.
    if (end != value && *end == '\0' && ms >= 0 && ms <= 60000) timeoutMs = int(ms);
  }
  return gBusyTimeoutMs.exchange(timeoutMs) != timeoutMs;
}

int BusyTimeoutMs() { return gBusyTimeoutMs.load(); }

namespace {
// The library may stay mapped across an unload (its thread-local texts keep
// it), so the load-time read alone would not see a later setting.
[[maybe_unused]] const bool gBusyTimeoutReadAtLoad = [] {
  ReadBusyTimeoutSetting();
  return true;
}();
}  // namespace

// ---- Statements --------------------------------------------------------------

Stmt::Stmt(Conn* db, std::string_view sql, bool cache) : db_(db), sql_(sql), cache_(cache) {
  if (!db) {
    SetError("no database");
    failed_ = true;
    return;
  }
  // A cached statement was reset before it was stored, so it can be bound at once. Only on a miss
  // is the text prepared.
  if (cache) stmt_ = db->TakeCached(sql_);
  if (stmt_) return;
  stmt_ = db->Prepare(sql);
  if (!stmt_) failed_ = true;
}

// A null connection is passed on as it is, and the constructor above reports it.
Stmt::Stmt(Conn* db, const TDialectSql& sql) : Stmt(db, std::string_view(db ? SqlFor(db, sql) : "")) {}

// Statements that are not cached are freed with stmt_. A cached one is reset before it is stored,
// and db_ is used here, so the connection must still exist.
Stmt::~Stmt() {
  if (!stmt_ || !cache_) return;
  stmt_->Reset();
  db_->KeepCached(sql_, std::move(stmt_));
}

// Binding without a statement does nothing, so a chain of Bind calls works after a failed prepare
// and the failure shows at Step.
Stmt& Stmt::Bind(int index, std::string_view text) {
  if (stmt_) stmt_->BindText(index, text);
  return *this;
}
Stmt& Stmt::Bind(int index, int64_t value) {
  if (stmt_) stmt_->BindInt(index, value);
  return *this;
}
Stmt& Stmt::Bind(int index, double value) {
  if (stmt_) stmt_->BindReal(index, value);
  return *this;
}
Stmt& Stmt::BindBlob(int index, const void* data, size_t size) {
  if (stmt_) stmt_->BindBlob(index, data, size);
  return *this;
}
Stmt& Stmt::BindNull(int index) {
  if (stmt_) stmt_->BindNull(index);
  return *this;
}

bool Stmt::Step() {
  if (!stmt_ || failed_) return false;
  const int rc = stmt_->Step();
  // The engine answers 1 for a row and a negative number for a failure; other values mean done.
  // After a failure, Step keeps answering false until Reset.
  if (rc == 1) return true;
  if (rc < 0) failed_ = true;
  return false;
}

bool Stmt::Run() {
  // Any rows the statement yields are stepped over and discarded.
  while (Step()) {
  }
  return !failed_;
}

void Stmt::Reset() {
  // Without a statement the failure stays recorded, since a text that could not be prepared cannot
  // be run again by resetting.
  if (!stmt_) return;
  stmt_->Reset();
  failed_ = false;
}

int64_t Stmt::Int(int column) const { return stmt_ ? stmt_->Int(column) : 0; }
double Stmt::Real(int column) const { return stmt_ ? stmt_->Real(column) : 0; }
std::string Stmt::Text(int column) const { return stmt_ ? stmt_->Bytes(column) : std::string(); }
std::string Stmt::Blob(int column) const { return stmt_ ? stmt_->Bytes(column) : std::string(); }
bool Stmt::IsNull(int column) const { return !stmt_ || stmt_->IsNull(column); }
int Stmt::ParameterCount() const { return stmt_ ? stmt_->ParameterCount() : 0; }
std::vector<std::string> Stmt::ColumnNames() const { return stmt_ ? stmt_->ColumnNames() : std::vector<std::string>(); }

Dialect DialectOf(Conn* db) { return db ? db->dialect() : Dialect::Sqlite; }
const char* SqlFor(Conn* db, const TDialectSql& sql) {
  return DialectOf(db) == Dialect::MySql ? sql.mysql : sql.sqlite;
}
int64_t Changes(Conn* db) { return db ? db->Changes() : 0; }
// Unlike Changes and LastInsertId, this and the next function need a connection that is not null.
uint64_t SchemaEpochOf(Conn* db) { return db->SchemaEpoch(); }
// The reference points into the connection, so it must not be used after the Lease has given it
// back.
uint64_t& FolderKeysEpochOf(Conn* db) { return db->folderKeysEpoch; }
int64_t LastInsertId(Conn* db) { return db ? db->LastInsertId() : 0; }

bool Exec(Conn* db, std::string_view sql) {
  if (!db) {
    SetError("no database");
    return false;
  }
  return db->Exec(sql);
}

// Each early return leaves the transaction uncommitted, and its destructor then rolls back.
bool EnsureSchema(Conn* db, const TDialectSql& schema) {
  std::string_view statements = SqlFor(db, schema);
  Transaction t(db);
  if (!t.ok()) return false;
  while (!statements.empty()) {
    // The split knows nothing of quotes or comments, so a schema text must not hold a semicolon
    // inside a statement.
    const size_t semi = statements.find(';');
    std::string_view one = statements.substr(0, semi);
    statements = semi == std::string_view::npos ? std::string_view() : statements.substr(semi + 1);
    if (one.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
    if (!Exec(db, one)) return false;
  }
  // The version is written before Commit, so a failure to record it also keeps the schema from
  // being committed.
  if (!db->SetSchemaVersion(kSchemaVersion)) return false;
  return t.Commit();
}

Transaction::Transaction(Conn* db) : db_(db) { begun_ = db_ && db_->Begin(); }
Transaction::~Transaction() {
  if (begun_ && !done_) db_->Rollback();
}
bool Transaction::Commit() {
  if (!begun_ || done_) return false;
  // A failed commit leaves done_ false, so the destructor still rolls back. A second Commit after
  // a successful one answers false.
  done_ = db_->Commit();
  return done_;
}

// ---- Texts ---------------------------------------------------------------------

void PutText(char* buf, int32_t cap, std::string_view text) {
  if (!buf || cap <= 0) return;
  // One byte is kept for the zero: with cap 8, a text of 10 bytes is cut to 7. The cut counts
  // bytes and may split a multi-byte character.
  const size_t n = std::min(text.size(), size_t(cap - 1));
  if (n) std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}


// ---- Helpers of the entry points -------------------------------------------------

Lease OpenNamed(std::string_view text) {
  if (text.find_first_not_of(" \t") == std::string_view::npos) return OpenCurrent();
  return OpenText(text);
}

bool DatabaseFileMissing(std::string_view text) {
  const std::string connection =
      text.find_first_not_of(" \t") == std::string_view::npos ? CurrentConnection() : std::string(text);
  const TConnection parsed = ParseConnection(connection);
  if (!parsed.error.empty() || parsed.dialect != Dialect::Sqlite) return false;
  platform::FileInfo info;
  const int e = platform::GetFileInfo(platform::LinuxPath(parsed.file), info);
  // Other errors, such as a denied permission, do not prove the file is missing and answer false.
  return e == ENOENT || e == ENOTDIR;
}

bool TableExists(Conn* db, std::string_view name) { return db && db->TableExists(name); }

std::string ResolveFileName(std::string_view name, std::string& error) {
  std::string file = Slashes(std::string(name));
  if (file.empty()) {
    error = "no file name given";
    return {};
  }
  if (file.find('\0') != std::string::npos) {
    error = "the file name holds a zero byte";
    return {};
  }
  if (file[0] != '/') {
    std::string base = BaseFolder();
    if (base.empty()) {
      error = "no installation folder for the relative file name " + file;
      return {};
    }
    if (base.back() != '/') base += '/';
    file = base + file;
  }
  return file;
}

char* NewList(std::string_view text) {
  // Allocated with malloc because ReleaseList uses free; the two must change together.
  char* list = static_cast<char*>(std::malloc(text.size() + 1));
  if (!list) return nullptr;
  if (!text.empty()) std::memcpy(list, text.data(), text.size());
  list[text.size()] = '\0';
  return list;
}

void ReleaseList(char* list) { std::free(list); }

bool IsIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    // A digit may not come first: "a1" passes and "1a" does not. The plain ASCII ranges keep the
    // answer independent of the locale.
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// A quote inside the name is not doubled, which is why the name must have passed IsIdentifier.
std::string QuoteIdentifier(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace dbstore
