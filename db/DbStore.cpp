#include "db/DbStore.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/FileSystem.h"

namespace dbstore {

namespace {

thread_local std::string tLastError;

std::mutex gConfigMu;
std::string gBaseFolder;
std::string gCurrentConnection;

std::atomic<int> gBusyTimeoutMs{5000};

// Idle connections kept per file.
constexpr size_t kMaxIdlePerFile = 20;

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
  std::lock_guard<std::mutex> g(gConfigMu);
  gBaseFolder = Slashes(folder);
}

std::string BaseFolder() {
  std::lock_guard<std::mutex> g(gConfigMu);
  return gBaseFolder;
}

void SetCurrentConnection(const std::string& text) {
  std::lock_guard<std::mutex> g(gConfigMu);
  gCurrentConnection = text;
}

std::string CurrentConnection() {
  std::lock_guard<std::mutex> g(gConfigMu);
  return gCurrentConnection;
}

TConnection ParseConnection(std::string_view text) {
  TConnection c;
  const std::string dialect = Field(text, 4);
  if (!dialect.empty() && dialect != "7") {
    c.error = "unsupported database dialect " + dialect + " (only 7, SQLite, is available)";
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

// ---- Connections -------------------------------------------------------------

namespace {

// Prepared statements kept per connection, by SQL text. A connection is
// used by one caller at a time; the mutex guards the map itself.
constexpr size_t kMaxCachedTexts = 96;
std::mutex gStmtMu;
std::unordered_map<sqlite3*, std::unordered_map<std::string, std::vector<sqlite3_stmt*>>> gStmtCache;

sqlite3_stmt* TakeCached(sqlite3* db, const std::string& sql) {
  std::lock_guard<std::mutex> g(gStmtMu);
  auto c = gStmtCache.find(db);
  if (c == gStmtCache.end()) return nullptr;
  auto it = c->second.find(sql);
  if (it == c->second.end() || it->second.empty()) return nullptr;
  sqlite3_stmt* stmt = it->second.back();
  it->second.pop_back();
  return stmt;
}

// Keeps a reset statement for its connection; false when the cache is
// full (the caller finalizes it).
bool KeepCached(sqlite3* db, const std::string& sql, sqlite3_stmt* stmt) {
  std::lock_guard<std::mutex> g(gStmtMu);
  auto& texts = gStmtCache[db];
  auto it = texts.find(sql);
  if (it == texts.end()) {
    if (texts.size() >= kMaxCachedTexts) return false;
    it = texts.emplace(sql, std::vector<sqlite3_stmt*>()).first;
  }
  if (it->second.size() >= 4) return false;
  it->second.push_back(stmt);
  return true;
}

// Finalizes every statement kept for a connection that is closing.
void DropCached(sqlite3* db) {
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> texts;
  {
    std::lock_guard<std::mutex> g(gStmtMu);
    auto c = gStmtCache.find(db);
    if (c == gStmtCache.end()) return;
    texts.swap(c->second);
    gStmtCache.erase(c);
  }
  for (auto& [sql, stmts] : texts)
    for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
}

}  // namespace

class Db {
public:
  Db(std::string file, sqlite3* handle, uint64_t generation)
      : file(std::move(file)), handle(handle), generation(generation) {}
  ~Db() {
    if (!handle) return;
    DropCached(handle);
    sqlite3_close_v2(handle);
  }
  std::string file;
  sqlite3* handle;
  uint64_t generation;
};

namespace {

std::mutex gPoolMu;
std::map<std::string, std::vector<std::unique_ptr<Db>>> gIdle;
uint64_t gGeneration = 1;

void GiveBack(std::unique_ptr<Db> db) {
  if (!db) return;
  // A connection left inside a transaction (a failed commit) is not reused.
  if (!sqlite3_get_autocommit(db->handle)) return;
  std::lock_guard<std::mutex> g(gPoolMu);
  auto& idle = gIdle[db->file];
  if (db->generation == gGeneration && idle.size() < kMaxIdlePerFile) idle.push_back(std::move(db));
}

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
bool SetWalMode(sqlite3* handle) {
  const int timeoutMs = gBusyTimeoutMs.load();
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

std::unique_ptr<Db> Connect(const std::string& file, uint64_t generation, std::string& error) {
  if (!PrepareFile(file, error)) return nullptr;
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto db = std::make_unique<Db>(file, handle, generation);
  if (rc != SQLITE_OK) {
    error = "cannot open the database " + file + ": " + (handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_busy_timeout(handle, gBusyTimeoutMs.load());
  sqlite3_extended_result_codes(handle, 1);
  // The file must be a database: reading its schema fails for anything else.
  // (No memory map: switching it on while other connections open a new
  // file gave them "database is locked" at once.)
  if (!SetWalMode(handle) || !Exec(handle, "PRAGMA synchronous=FULL") ||
      !Exec(handle, "SELECT count(*) FROM sqlite_master")) {
    error = "cannot use the database " + file + ": " + LastError();
    return nullptr;
  }
  return db;
}

}  // namespace

Lease::Lease() = default;
Lease::Lease(std::unique_ptr<Db> db) : db_(std::move(db)) {}
Lease::Lease(Lease&& other) noexcept : db_(std::move(other.db_)) {}
Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    GiveBack(std::move(db_));
    db_ = std::move(other.db_);
  }
  return *this;
}
Lease::~Lease() { GiveBack(std::move(db_)); }
sqlite3* Lease::handle() const { return db_ ? db_->handle : nullptr; }

Lease OpenDatabase(const TConnection& connection) {
  if (!connection.error.empty()) {
    SetError(connection.error);
    return Lease();
  }
  uint64_t generation;
  {
    std::lock_guard<std::mutex> g(gPoolMu);
    generation = gGeneration;
    auto it = gIdle.find(connection.file);
    if (it != gIdle.end() && !it->second.empty()) {
      std::unique_ptr<Db> db = std::move(it->second.back());
      it->second.pop_back();
      return Lease(std::move(db));
    }
  }
  std::string error;
  std::unique_ptr<Db> db = Connect(connection.file, generation, error);
  if (!db) {
    SetError(error);
    return Lease();
  }
  return Lease(std::move(db));
}

Lease OpenCurrent() { return OpenDatabase(ParseConnection(CurrentConnection())); }

void CloseAllConnections() {
  std::map<std::string, std::vector<std::unique_ptr<Db>>> closing;
  {
    std::lock_guard<std::mutex> g(gPoolMu);
    closing.swap(gIdle);
    ++gGeneration;
  }
}

bool ReadBusyTimeoutSetting() {
  int timeoutMs = 5000;
  if (const char* value = std::getenv("TOLVANE_DB_BUSY_TIMEOUT_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && ms >= 0 && ms <= 60000) timeoutMs = int(ms);
  }
  return gBusyTimeoutMs.exchange(timeoutMs) != timeoutMs;
}

namespace {
// The library may stay mapped across an unload (its thread-local texts keep
// it), so the load-time read alone would not see a later setting.
[[maybe_unused]] const bool gBusyTimeoutReadAtLoad = [] {
  ReadBusyTimeoutSetting();
  return true;
}();
}  // namespace

// ---- Statements --------------------------------------------------------------

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db), sql_(sql) {
  if (db) stmt_ = TakeCached(db, sql_);
  if (stmt_) return;
  if (!db || sqlite3_prepare_v3(db, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
                 SQLITE_OK) {
    SetError(db ? sqlite3_errmsg(db) : "no database");
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    failed_ = true;
  }
}

Stmt::~Stmt() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (!KeepCached(db_, sql_, stmt_)) sqlite3_finalize(stmt_);
}

Stmt& Stmt::Bind(int index, std::string_view text) {
  if (stmt_) sqlite3_bind_text(stmt_, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::Bind(int index, int64_t value) {
  if (stmt_) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}
Stmt& Stmt::Bind(int index, double value) {
  if (stmt_) sqlite3_bind_double(stmt_, index, value);
  return *this;
}
Stmt& Stmt::BindBlob(int index, const void* data, size_t size) {
  if (stmt_) sqlite3_bind_blob(stmt_, index, data, int(size), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::BindNull(int index) {
  if (stmt_) sqlite3_bind_null(stmt_, index);
  return *this;
}

bool Stmt::Step() {
  if (!stmt_ || failed_) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    failed_ = true;
    SetError(sqlite3_errmsg(db_));
  }
  return false;
}

bool Stmt::Run() {
  while (Step()) {
  }
  return !failed_;
}

void Stmt::Reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  failed_ = false;
}

int64_t Stmt::Int(int column) const { return stmt_ ? sqlite3_column_int64(stmt_, column) : 0; }
double Stmt::Real(int column) const { return stmt_ ? sqlite3_column_double(stmt_, column) : 0; }
std::string Stmt::Text(int column) const {
  if (!stmt_) return {};
  const auto* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), size_t(n)) : std::string();
}
std::string Stmt::Blob(int column) const {
  if (!stmt_) return {};
  const void* p = sqlite3_column_blob(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(static_cast<const char*>(p), size_t(n)) : std::string();
}
bool Stmt::IsNull(int column) const { return !stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

bool Exec(sqlite3* db, std::string_view sql) {
  Stmt s(db, sql);
  return s.ok() && s.Run();
}

bool EnsureSchema(sqlite3* db, std::string_view statements) {
  Transaction t(db);
  if (!t.ok()) return false;
  while (!statements.empty()) {
    const size_t semi = statements.find(';');
    std::string_view one = statements.substr(0, semi);
    statements = semi == std::string_view::npos ? std::string_view() : statements.substr(semi + 1);
    if (one.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
    if (!Exec(db, one)) return false;
  }
  if (!Exec(db, "PRAGMA user_version=" + std::to_string(kSchemaVersion))) return false;
  return t.Commit();
}

Transaction::Transaction(sqlite3* db) : db_(db) { begun_ = Exec(db_, "BEGIN IMMEDIATE"); }
Transaction::~Transaction() {
  if (begun_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}
bool Transaction::Commit() {
  if (!begun_ || done_) return false;
  done_ = Exec(db_, "COMMIT");
  return done_;
}

// ---- Texts ---------------------------------------------------------------------

void PutText(char* buf, int32_t cap, std::string_view text) {
  if (!buf || cap <= 0) return;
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
  if (!parsed.error.empty()) return false;
  platform::FileInfo info;
  const int e = platform::GetFileInfo(platform::LinuxPath(parsed.file), info);
  return e == ENOENT || e == ENOTDIR;
}

bool TableExists(sqlite3* db, std::string_view name) {
  Stmt s(db, "SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name = ?1");
  s.Bind(1, name);
  return s.Step();
}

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
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

std::string QuoteIdentifier(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace dbstore
