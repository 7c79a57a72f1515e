// The MariaDB engine of the back end: a database on a server that several
// hosts share, reached through the client library's prepared statements.
//
// Sessions are set up to read SQL as the SQLite texts are written: double
// quotes name identifiers, "||" joins texts, a backslash is an ordinary
// character, and a value that does not fit is an error, never cut. The
// connection's character set is binary, so texts cross as bytes. Each
// statement sees what was committed before it ran (READ COMMITTED), and
// writers of one database are serialised by a named server lock, as
// SQLite's single writer is: a renumbering never interleaves with another.
//
// SQL texts are written once, in SQLite's form; before a text is prepared
// here its "?N" parameters become "?" (values are still bound by N) and
// FOLD(x), which stands for x with ASCII letters lower-cased, is expanded.
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db/DbEngine.h"

namespace dbstore {

namespace {

// ---- Network time-outs -----------------------------------------------------

std::atomic<unsigned> gNetTimeoutS{30};

// Raised by every statement of this process that drops or renames tables:
// the tables a connection remembers as present are read again.
std::atomic<uint64_t> gSchemaEpoch{0};

// True for a text that may remove a table.
bool DropsTables(std::string_view sql) {
  while (!sql.empty() && (sql[0] == ' ' || sql[0] == '\t' || sql[0] == '\r' || sql[0] == '\n')) sql.remove_prefix(1);
  for (const char* word : {"DROP", "RENAME", "ALTER"})
    if (sql.size() >= std::strlen(word) && strncasecmp(sql.data(), word, std::strlen(word)) == 0) return true;
  return false;
}

// ---- SQL texts ------------------------------------------------------------------

bool IsWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// x with the ASCII capitals replaced by their small letters, byte for byte.
std::string FoldExpression(const std::string& x) {
  std::string out;
  for (char c = 'A'; c <= 'Z'; ++c) out += "REPLACE(";
  out += x;
  for (char c = 'A'; c <= 'Z'; ++c) {
    out += ",'";
    out += c;
    out += "','";
    out += char(c - 'A' + 'a');
    out += "')";
  }
  return out;
}

// Translates a text written for SQLite (see the top of the file). order
// receives, for each "?" of the result, the index its value is bound by.
// False when a FOLD( has no closing parenthesis.
bool Translate(std::string_view sql, std::string& out, std::vector<int>& order) {
  int highest = 0;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      const size_t end = sql.find(c, i + 1);
      const size_t stop = end == std::string_view::npos ? sql.size() : end + 1;
      out.append(sql.substr(i, stop - i));
      i = stop;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const size_t end = sql.find('\n', i);
      const size_t stop = end == std::string_view::npos ? sql.size() : end;
      out.append(sql.substr(i, stop - i));
      i = stop;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      const size_t stop = end == std::string_view::npos ? sql.size() : end + 2;
      out.append(sql.substr(i, stop - i));
      i = stop;
    } else if (c == '?') {
      size_t j = i + 1;
      int n = 0;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9' && n < 100000) n = n * 10 + (sql[j++] - '0');
      if (j == i + 1) n = highest + 1;
      highest = std::max(highest, n);
      order.push_back(n);
      out += '?';
      i = j;
    } else if ((c == 'F' || c == 'f') && sql.size() - i >= 5 && (i == 0 || !IsWordChar(sql[i - 1])) &&
               strncasecmp(sql.data() + i, "FOLD(", 5) == 0) {
      int depth = 1;
      size_t j = i + 5;
      for (; j < sql.size() && depth > 0; ++j) {
        if (sql[j] == '(') ++depth;
        if (sql[j] == ')') --depth;
      }
      if (depth != 0) return false;
      std::string inner;
      if (!Translate(sql.substr(i + 5, j - 1 - (i + 5)), inner, order)) return false;
      out += FoldExpression(inner);
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return true;
}

// Errors after which the connection is gone.
bool LostConnection(unsigned code) {
  return code == 2006 || code == 2013 || code == 2055 || code == 1927 || code == 4031;
}

class MariaConn;

// ---- Statements -----------------------------------------------------------------

struct TCell {
  enum Kind { Null, Integer, Real, Bytes } kind = Null;
  int64_t i = 0;
  double d = 0;
  std::string s;
};

class MariaStmt final : public EngineStmt {
public:
  MariaStmt(MariaConn* conn, MYSQL_STMT* stmt, std::vector<int> order, unsigned columns,
            std::vector<enum_field_types> types, std::vector<std::string> names)
      : conn_(conn),
        stmt_(stmt),
        order_(std::move(order)),
        columns_(columns),
        types_(std::move(types)),
        names_(std::move(names)) {}
  ~MariaStmt() override { mysql_stmt_close(stmt_); }
  bool dropsTables = false;

  void BindText(int index, std::string_view text) override {
    TCell& p = Param(index);
    p.kind = TCell::Bytes;
    p.s.assign(text);
  }
  void BindInt(int index, int64_t value) override {
    TCell& p = Param(index);
    p.kind = TCell::Integer;
    p.i = value;
  }
  void BindReal(int index, double value) override {
    TCell& p = Param(index);
    p.kind = TCell::Real;
    p.d = value;
  }
  void BindBlob(int index, const void* data, size_t size) override {
    BindText(index, std::string_view(static_cast<const char*>(data), size));
  }
  void BindNull(int index) override { Param(index).kind = TCell::Null; }
  int Step() override;
  void Reset() override {
    if (executed_) mysql_stmt_free_result(stmt_);
    executed_ = false;
    params_.clear();
    row_.clear();
  }
  int64_t Int(int column) const override {
    const TCell* c = Cell(column);
    if (!c) return 0;
    switch (c->kind) {
      case TCell::Integer:
        return c->i;
      case TCell::Real:
        return int64_t(c->d);
      case TCell::Bytes:
        return std::strtoll(c->s.c_str(), nullptr, 10);
      default:
        return 0;
    }
  }
  double Real(int column) const override {
    const TCell* c = Cell(column);
    if (!c) return 0;
    switch (c->kind) {
      case TCell::Integer:
        return double(c->i);
      case TCell::Real:
        return c->d;
      case TCell::Bytes:
        return std::strtod(c->s.c_str(), nullptr);
      default:
        return 0;
    }
  }
  std::string Bytes(int column) const override {
    const TCell* c = Cell(column);
    if (!c) return {};
    switch (c->kind) {
      case TCell::Integer:
        return std::to_string(c->i);
      case TCell::Real: {
        char text[40];
        std::snprintf(text, sizeof text, "%.15g", c->d);
        return text;
      }
      case TCell::Bytes:
        return c->s;
      default:
        return {};
    }
  }
  bool IsNull(int column) const override {
    const TCell* c = Cell(column);
    return !c || c->kind == TCell::Null;
  }
  int ParameterCount() const override {
    return order_.empty() ? 0 : *std::max_element(order_.begin(), order_.end());
  }
  std::vector<std::string> ColumnNames() const override { return names_; }

private:
  TCell& Param(int index) {
    if (index < 1) index = 1;
    if (size_t(index) > params_.size()) params_.resize(size_t(index));
    return params_[size_t(index - 1)];
  }
  const TCell* Cell(int column) const {
    return column >= 0 && size_t(column) < row_.size() ? &row_[size_t(column)] : nullptr;
  }
  bool Execute();
  int Fetch();
  int Fail();

  MariaConn* conn_;
  MYSQL_STMT* stmt_;
  std::vector<int> order_;
  unsigned columns_;
  std::vector<enum_field_types> types_;
  std::vector<std::string> names_;
  std::vector<TCell> params_;
  std::vector<TCell> row_;
  bool executed_ = false;
};

// ---- Connections ----------------------------------------------------------------

class MariaConn final : public Conn {
public:
  MariaConn(std::string key, uint64_t generation, MYSQL* handle, std::string lockName)
      : Conn(std::move(key), generation), handle_(handle), lockName_(std::move(lockName)) {}
  ~MariaConn() override {
    DropCached();
    mysql_close(handle_);
  }
  MYSQL* handle() const { return handle_; }
  Dialect dialect() const override { return Dialect::MySql; }

  std::unique_ptr<EngineStmt> Prepare(std::string_view sql) override {
    std::string text;
    std::vector<int> order;
    if (!Translate(sql, text, order)) {
      SetError("an SQL text has an unclosed FOLD(");
      return nullptr;
    }
    MYSQL_STMT* stmt = mysql_stmt_init(handle_);
    if (!stmt) {
      SetError("out of memory for a statement");
      return nullptr;
    }
    if (mysql_stmt_prepare(stmt, text.data(), text.size()) != 0) {
      Failed(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
      mysql_stmt_close(stmt);
      return nullptr;
    }
    std::vector<enum_field_types> types;
    std::vector<std::string> names;
    const unsigned columns = mysql_stmt_field_count(stmt);
    if (columns > 0) {
      MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
      for (unsigned i = 0; i < columns; ++i) {
        const MYSQL_FIELD* f = meta ? mysql_fetch_field_direct(meta, i) : nullptr;
        types.push_back(f ? f->type : MYSQL_TYPE_BLOB);
        names.emplace_back(f && f->name ? std::string(f->name, f->name_length) : std::string());
      }
      if (meta) mysql_free_result(meta);
    }
    auto made = std::make_unique<MariaStmt>(this, stmt, std::move(order), columns, std::move(types), std::move(names));
    made->dropsTables = DropsTables(text);
    return made;
  }

  bool Exec(std::string_view sql) override {
    std::string text;
    std::vector<int> order;
    if (!Translate(sql, text, order)) {
      SetError("an SQL text has an unclosed FOLD(");
      return false;
    }
    if (DropsTables(text)) ++gSchemaEpoch;
    if (mysql_real_query(handle_, text.data(), text.size()) != 0) return Failed();
    // A statement that yields rows (a check that reads) has them dropped.
    if (MYSQL_RES* rows = mysql_store_result(handle_)) mysql_free_result(rows);
    if (mysql_errno(handle_)) return Failed();
    Ran(int64_t(mysql_affected_rows(handle_)), int64_t(mysql_insert_id(handle_)));
    return true;
  }

  int64_t Changes() override { return changes_; }
  int64_t LastInsertId() override { return insertId_; }

  bool Begin() override {
    // The named lock first: the transaction then reads only what the
    // previous writer committed.
    const double waitS = std::max(0.001, BusyTimeoutMs() / 1000.0);
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", waitS);
    std::string sql = "SELECT GET_LOCK('" + lockName_ + "', " + text + ")";
    if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) return Failed();
    MYSQL_RES* rows = mysql_store_result(handle_);
    if (!rows) return Failed();
    MYSQL_ROW row = mysql_fetch_row(rows);
    const bool locked = row && row[0] && std::strcmp(row[0], "1") == 0;
    mysql_free_result(rows);
    if (!locked) {
      SetError("the database stayed locked by another writer");
      return false;
    }
    locked_ = true;
    if (!Exec("START TRANSACTION")) {
      Release();
      return false;
    }
    inTransaction_ = true;
    return true;
  }
  bool Commit() override {
    const bool done = Exec("COMMIT");
    if (!done && !broken_) mysql_real_query(handle_, "ROLLBACK", 8);
    inTransaction_ = false;
    Release();
    return done;
  }
  void Rollback() override {
    if (!broken_) mysql_real_query(handle_, "ROLLBACK", 8);
    inTransaction_ = false;
    Release();
  }

  bool TableExists(std::string_view name) override {
    const uint64_t epoch = gSchemaEpoch.load();
    if (epoch != tablesEpoch_) {
      tables_.clear();
      tablesEpoch_ = epoch;
    }
    for (const std::string& t : tables_)
      if (t == name) return true;
    auto s = Prepare("SELECT 1 FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?");
    if (!s) return false;
    s->BindText(1, name);
    if (s->Step() != 1) return false;
    tables_.emplace_back(name);
    return true;
  }
  bool SetSchemaVersion(int version) override {
    return Exec("CREATE TABLE IF NOT EXISTS db_schema (id INT NOT NULL PRIMARY KEY, version BIGINT NOT NULL)"
                " ENGINE=InnoDB") &&
           Exec("REPLACE INTO db_schema (id, version) VALUES (1, " + std::to_string(version) + ")");
  }
  bool Reusable() override { return !broken_ && !inTransaction_ && !locked_; }
  uint64_t SchemaEpoch() const override { return gSchemaEpoch.load(); }
  bool InTransaction() const { return inTransaction_; }
  bool Alive() override { return !broken_ && mysql_ping(handle_) == 0; }

  // Notes a failure of the connection (or of a statement on it): the
  // error text, and whether the connection is gone. Answers false.
  bool Failed(unsigned code, const char* text) {
    if (LostConnection(code)) broken_ = true;
    SetError(std::string(text && *text ? text : "the database server failed"));
    return false;
  }
  bool Failed() { return Failed(mysql_errno(handle_), mysql_error(handle_)); }
  void Ran(int64_t changes, int64_t insertId) {
    changes_ = changes;
    if (insertId) insertId_ = insertId;
  }

private:
  void Release() {
    if (!locked_) return;
    const std::string sql = "DO RELEASE_LOCK('" + lockName_ + "')";
    if (!broken_ && mysql_real_query(handle_, sql.data(), sql.size()) == 0) locked_ = false;
  }

  MYSQL* handle_;
  std::string lockName_;
  std::vector<std::string> tables_;  // seen present in epoch tablesEpoch_
  uint64_t tablesEpoch_ = 0;
  int64_t changes_ = 0;
  int64_t insertId_ = 0;
  bool broken_ = false;
  bool inTransaction_ = false;
  bool locked_ = false;
};

bool MariaStmt::Execute() {
  const size_t count = mysql_stmt_param_count(stmt_);
  if (count != order_.size()) {
    SetError("the statement's parameters do not match its text");
    return false;
  }
  std::vector<MYSQL_BIND> binds(count);
  std::vector<unsigned long> lengths(count);
  static TCell null;
  for (size_t i = 0; i < count; ++i) {
    const size_t index = size_t(order_[i]);
    const TCell& p = index >= 1 && index <= params_.size() ? params_[index - 1] : null;
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    switch (p.kind) {
      case TCell::Null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case TCell::Integer:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(&p.i);
        break;
      case TCell::Real:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(&p.d);
        break;
      case TCell::Bytes:
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(p.s.data());
        lengths[i] = p.s.size();
        b.buffer_length = p.s.size();
        b.length = &lengths[i];
        break;
    }
  }
  if (count && mysql_stmt_bind_param(stmt_, binds.data()) != 0) return Fail() == 0;
  if (dropsTables) ++gSchemaEpoch;
  // A single statement outside a transaction that lost a deadlock is run
  // again (a transaction's statement fails: the caller rolls back).
  int tries = 0;
  while (mysql_stmt_execute(stmt_) != 0) {
    const unsigned code = mysql_stmt_errno(stmt_);
    if ((code != 1213 && code != 1205) || conn_->InTransaction() || ++tries >= 3) return Fail() == 0;
  }
  conn_->Ran(int64_t(mysql_stmt_affected_rows(stmt_)), int64_t(mysql_stmt_insert_id(stmt_)));
  // Every row is read at once, so statements of one connection can be
  // stepped in turn.
  if (columns_ > 0 && mysql_stmt_store_result(stmt_) != 0) return Fail() == 0;
  executed_ = true;
  return true;
}

int MariaStmt::Fail() {
  conn_->Failed(mysql_stmt_errno(stmt_), mysql_stmt_error(stmt_));
  return -1;
}

int MariaStmt::Fetch() {
  std::vector<MYSQL_BIND> binds(columns_);
  std::vector<unsigned long> lengths(columns_);
  std::vector<my_bool> nulls(columns_);
  std::vector<int64_t> ints(columns_);
  std::vector<double> reals(columns_);
  for (unsigned i = 0; i < columns_; ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    switch (types_[i]) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &reals[i];
        break;
      default:
        // Texts, blobs, decimals and dates: their bytes, read below.
        b.buffer_type = MYSQL_TYPE_BLOB;
        break;
    }
  }
  if (mysql_stmt_bind_result(stmt_, binds.data()) != 0) return Fail();
  const int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) return 0;
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return Fail();
  row_.assign(columns_, TCell());
  for (unsigned i = 0; i < columns_; ++i) {
    TCell& c = row_[i];
    if (nulls[i]) continue;
    if (binds[i].buffer_type == MYSQL_TYPE_LONGLONG) {
      c.kind = TCell::Integer;
      c.i = ints[i];
    } else if (binds[i].buffer_type == MYSQL_TYPE_DOUBLE) {
      c.kind = TCell::Real;
      c.d = reals[i];
    } else {
      c.kind = TCell::Bytes;
      c.s.resize(lengths[i]);
      if (lengths[i] > 0) {
        MYSQL_BIND one;
        std::memset(&one, 0, sizeof one);
        one.buffer_type = MYSQL_TYPE_BLOB;
        one.buffer = c.s.data();
        one.buffer_length = lengths[i];
        unsigned long got = 0;
        one.length = &got;
        if (mysql_stmt_fetch_column(stmt_, &one, i, 0) != 0) return Fail();
      }
    }
  }
  return 1;
}

int MariaStmt::Step() {
  if (!executed_ && !Execute()) return -1;
  if (columns_ == 0) return 0;
  return Fetch();
}

// Reads the network time-out's test hook (seconds, 1..3600).
unsigned ReadNetTimeout() {
  unsigned seconds = 30;
  if (const char* value = std::getenv("TOLVANE_DB_NET_TIMEOUT_S")) {
    char* end = nullptr;
    const long s = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && s >= 1 && s <= 3600) seconds = unsigned(s);
  }
  return seconds;
}

[[maybe_unused]] const bool gNetTimeoutReadAtLoad = [] {
  gNetTimeoutS = ReadNetTimeout();
  return true;
}();

// The name of the lock that serialises the writers of one database (at
// most 64 characters, quoted safely: the name is made of hex digits).
std::string LockName(const TConnection& c) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char ch : c.database) hash = (hash ^ ch) * 1099511628211ull;
  char text[40];
  std::snprintf(text, sizeof text, "tolvane-write-%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace

bool ReadNetTimeoutSetting() {
  const unsigned seconds = ReadNetTimeout();
  return gNetTimeoutS.exchange(seconds) != seconds;
}

std::unique_ptr<Conn> ConnectMaria(const TConnection& c, uint64_t generation, std::string& error) {
  // The client library's own set-up, once per process, before threads use it.
  static const bool libraryReady = mysql_library_init(0, nullptr, nullptr) == 0;
  const std::string where = "cannot connect to the database " + c.Shown();
  if (!libraryReady) {
    error = where + ": the client library did not start";
    return nullptr;
  }
  MYSQL* handle = mysql_init(nullptr);
  if (!handle) {
    error = where + ": out of memory";
    return nullptr;
  }
  auto db = std::make_unique<MariaConn>(c.Key(), generation, handle, LockName(c));
  const unsigned timeout = gNetTimeoutS.load();
  const my_bool no = 0;
  mysql_optionsv(handle, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(handle, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_optionsv(handle, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  mysql_optionsv(handle, MYSQL_OPT_RECONNECT, &no);
  mysql_optionsv(handle, MYSQL_SET_CHARSET_NAME, "binary");
  // No option file is read: the connection text says everything.
  if (c.socket.empty()) {
    const unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(handle, MYSQL_OPT_PROTOCOL, &tcp);
  }
  // Affected rows count the rows a change matched, as SQLite counts them;
  // one statement per call (no multi-statements).
  if (!mysql_real_connect(handle, c.socket.empty() ? c.host.c_str() : nullptr, c.user.c_str(),
                          c.password.c_str(), c.database.c_str(), c.port,
                          c.socket.empty() ? nullptr : c.socket.c_str(), CLIENT_FOUND_ROWS)) {
    error = where + ": " + mysql_error(handle);
    return nullptr;
  }
  const int waitS = std::max(1, (BusyTimeoutMs() + 999) / 1000);
  if (!db->Exec("SET SESSION sql_mode = 'ANSI_QUOTES,PIPES_AS_CONCAT,NO_BACKSLASH_ESCAPES,STRICT_ALL_TABLES,"
                "NO_ENGINE_SUBSTITUTION,ERROR_FOR_DIVISION_BY_ZERO',"
                " tx_isolation = 'READ-COMMITTED', innodb_lock_wait_timeout = " +
                std::to_string(waitS))) {
    error = where + ": " + LastError();
    return nullptr;
  }
  return db;
}

}  // namespace dbstore
