// The list, query and migration entry points of the back end.
//
// Database lists (DBEmailFile, DBRemoveEmailList): the six ";"-separated
// parameters are
//   0 the database file, as field 0 of a connection text (relative to the
//     installation folder, "\" accepted); empty for the current connection
//   1 user, 2 password: accepted and never used or shown
//   3 the table (or view), 4 its address column, 5 its flags column (may be
//     empty: no flags)
// and the rest is a condition that selects the list's rows: "column=value"
// items separated by ",", all of which must hold ("" for every row). Names
// are checked as identifiers and quoted; values are bound; no SQL text is
// taken from either.
//
// DBProcessQuery runs exactly one statement of the caller's SQL.
//
// DBMigrateDatabase copies a whole database file, numbered as the tables
// of the server object: 0 directory, 1 logs, 3 challenge data.
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/MimeUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "db/DbStore.h"
#include "tolvane/dbbackend.h"

using namespace dbstore;

namespace {

// ---- Database lists --------------------------------------------------------------

struct TListSource {
  std::string connection;  // "file;user;password" or "" for the current one
  std::string table, addressColumn, flagsColumn;
  std::vector<std::pair<std::string, std::string>> conditions;  // column, value
};

std::string Trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> items;
  while (true) {
    const size_t at = text.find(separator);
    items.push_back(Trimmed(text.substr(0, at)));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return items;
}

bool CheckName(const std::string& name, const char* what) {
  if (IsIdentifier(name)) return true;
  SetError(std::string("the list's ") + what + " \"" + name +
           "\" is not a plain name (letters, digits and \"_\", not starting with a digit)");
  return false;
}

bool ParseListSource(const std::string& parameters, const std::string& rest, TListSource& out) {
  std::vector<std::string> p = Split(parameters, ';');
  p.resize(std::max<size_t>(p.size(), 6));
  if (!p[0].empty()) out.connection = p[0] + ";" + p[1] + ";" + p[2];
  out.table = p[3];
  out.addressColumn = p[4];
  out.flagsColumn = p[5];
  if (!CheckName(out.table, "table") || !CheckName(out.addressColumn, "address column")) return false;
  if (!out.flagsColumn.empty() && !CheckName(out.flagsColumn, "flags column")) return false;
  for (const std::string& item : Split(rest, ',')) {
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    const std::string column = eq == std::string::npos ? item : Trimmed(item.substr(0, eq));
    if (eq == std::string::npos || !IsIdentifier(column)) {
      SetError("the list condition \"" + item + "\" is not of the form column=value");
      return false;
    }
    out.conditions.emplace_back(column, Trimmed(item.substr(eq + 1)));
  }
  return true;
}

// " WHERE a = ?n AND ..." for the conditions, numbered from firstIndex.
std::string ConditionSql(const TListSource& src, int firstIndex, bool hasWhere) {
  std::string sql;
  for (size_t i = 0; i < src.conditions.size(); ++i) {
    sql += (hasWhere || i) ? " AND " : " WHERE ";
    sql += QuoteIdentifier(src.conditions[i].first) + " = ?" + std::to_string(firstIndex + int(i));
  }
  return sql;
}

void BindConditions(Stmt& s, const TListSource& src, int firstIndex) {
  for (size_t i = 0; i < src.conditions.size(); ++i) s.Bind(firstIndex + int(i), src.conditions[i].second);
}

// The column names of a table or view, as the database spells them.
bool ColumnNames(Conn* db, const std::string& table, std::vector<std::string>& names) {
  Stmt s(db, "SELECT * FROM " + QuoteIdentifier(table) + " LIMIT 0", false);
  if (!s.ok()) {
    SetError("cannot read the list table: " + LastError());
    return false;
  }
  names = s.ColumnNames();
  return true;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Every column the list names exists in its table. (SQLite would read a
// quoted name that is no column as a text value, so the check is made here.)
bool CheckColumns(Conn* db, const TListSource& src, std::vector<std::string>& columns) {
  if (!ColumnNames(db, src.table, columns)) return false;
  std::vector<std::string> wanted = {src.addressColumn};
  if (!src.flagsColumn.empty()) wanted.push_back(src.flagsColumn);
  for (const auto& c : src.conditions) wanted.push_back(c.first);
  for (const std::string& name : wanted) {
    bool found = false;
    for (const std::string& column : columns) found = found || EqualsIgnoreCase(name, column);
    if (!found) {
      SetError("the list table " + src.table + " has no column " + name);
      return false;
    }
  }
  return true;
}



// A field of a member line may not hold the line's separators.
bool FitsMemberField(const std::string& s) { return s.find_first_of(";\r\n") == std::string::npos; }

// The flags field: a whole non-negative number, else nothing (the list's
// default flags apply).
std::string FlagsText(const std::string& value) {
  const std::string t = Trimmed(value);
  if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return {};
  return t;
}

// ---- Queries -------------------------------------------------------------------

// What a caller's statement may do: no other database files, no settings
// of the shared connection, no transaction left open.
// denied is set when the statement asked for any of these.
int AuthorizeQuery(void* denied, int action, const char*, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_PRAGMA:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      *static_cast<bool*>(denied) = true;
      return SQLITE_DENY;
    default:
      return SQLITE_OK;
  }
}

// The truth of a condition's answer given as text: a number by that
// number, any other text when it is neither empty nor "false" (ASCII case
// ignored).
bool TextIsTrue(const std::string& value) {
  const std::string text = Trimmed(value);
  if (text.empty() || EqualsIgnoreCase(text, "false")) return false;
  char* end = nullptr;
  errno = 0;
  const double number = std::strtod(text.c_str(), &end);
  if (end && *end == '\0' && errno == 0) return number != 0.0;
  return true;
}

// The truth of a condition's answer (first column of the first row): NULL
// is false; a number is true when not 0; a text that reads wholly as a
// number by that number, any other text when it is neither empty nor
// "false" (ASCII case ignored); a blob when not empty.
bool AnswerIsTrue(sqlite3_stmt* stmt) {
  switch (sqlite3_column_type(stmt, 0)) {
    case SQLITE_NULL:
      return false;
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, 0) != 0;
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, 0) != 0.0;
    case SQLITE_BLOB:
      return sqlite3_column_bytes(stmt, 0) > 0;
    default: {
      const auto* p = sqlite3_column_text(stmt, 0);
      return TextIsTrue(p ? std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(stmt, 0)))
                          : std::string());
    }
  }
}

// The first word of an SQL text after blanks and comments, upper-cased.
std::string FirstKeyword(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
      ++i;
    } else if (text.compare(i, 2, "--") == 0) {
      const size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.compare(i, 2, "/*") == 0) {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z')))
    word += char(text[i++] & ~0x20);
  return word;
}

// True when text holds only blanks and SQL comments.
bool OnlyComments(sqlite3* db, const char* text) {
  if (!text) return true;
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n' || *text == ';') ++text;
  if (!*text) return true;
  sqlite3_stmt* next = nullptr;
  const int rc = sqlite3_prepare_v2(db, text, -1, &next, nullptr);
  const bool empty = rc == SQLITE_OK && next == nullptr;
  if (next) sqlite3_finalize(next);
  return empty;
}

// Keeps an authorizer on a connection for the length of a scope only (the
// connection goes back to the pool afterwards).
class AuthorizerScope {
public:
  AuthorizerScope(sqlite3* db, bool* denied) : db_(db) { sqlite3_set_authorizer(db_, AuthorizeQuery, denied); }
  ~AuthorizerScope() { sqlite3_set_authorizer(db_, nullptr, nullptr); }
  AuthorizerScope(const AuthorizerScope&) = delete;
  AuthorizerScope& operator=(const AuthorizerScope&) = delete;

private:
  sqlite3* db_;
};

// A caller's statement may run this long (milliseconds) before it is
// stopped; the environment variable TOLVANE_DB_QUERY_LIMIT_MS shortens it
// for tests.
constexpr int64_t kQueryLimitMs = 10000;

int64_t QueryLimitMs() {
  const char* text = std::getenv("TOLVANE_DB_QUERY_LIMIT_MS");
  if (!text || !*text) return kQueryLimitMs;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end && *end == '\0' && value > 0 ? std::min<int64_t>(value, kQueryLimitMs) : kQueryLimitMs;
}

// Stops a statement that runs past its deadline, for the length of a scope.
class QueryDeadline {
public:
  QueryDeadline(sqlite3* db, int64_t limitMs) : db_(db), deadline_(platform::MonotonicMs() + limitMs) {
    sqlite3_progress_handler(db_, 10000, &QueryDeadline::Check, this);
  }
  ~QueryDeadline() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  QueryDeadline(const QueryDeadline&) = delete;
  QueryDeadline& operator=(const QueryDeadline&) = delete;
  bool expired() const { return expired_; }

private:
  static int Check(void* self) {
    auto* d = static_cast<QueryDeadline*>(self);
    if (platform::MonotonicMs() < d->deadline_) return 0;
    d->expired_ = true;
    return 1;
  }
  sqlite3* db_;
  int64_t deadline_;
  bool expired_ = false;
};

class StatementHolder {
public:
  ~StatementHolder() {
    if (stmt) sqlite3_finalize(stmt);
  }
  sqlite3_stmt* stmt = nullptr;
};

// ---- Migration -------------------------------------------------------------------

// Appends progress lines to a log file, with the local time in front.
class ProgressLog {
public:
  bool Open(const std::string& name) {
    if (Trimmed(name).empty()) return true;
    std::string error;
    const std::string path = ResolveFileName(name, error);
    if (path.empty()) {
      SetError("cannot use the migration log file: " + error);
      return false;
    }
    // Lines go after what the file holds already.
    int64_t size = 0;
    int e = file_.Open(platform::LinuxPath(path), platform::FileAccess::Write, platform::FileCreate::OpenOrCreate,
                       true);
    if (!e) e = file_.Size(size);
    if (!e) e = file_.Seek(size);
    if (e) {
      file_.Close();
      SetError("cannot open the migration log file " + path + ": " + platform::FileErrorText(e));
      return false;
    }
    return true;
  }
  void Line(const std::string& text) {
    if (!file_.IsOpen()) return;
    const platform::DateParts t = platform::DecodeDateTime(platform::NowLocal());
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    const std::string line = stamp + text + "\r\n";
    // A log line that cannot be written does not stop the copy.
    file_.Write(line.data(), line.size());
  }

private:
  platform::File file_;
};

const char* FamilyName(int32_t index) {
  switch (index) {
    case 0:
      return "directory";
    case 1:
      return "logs";
    case 3:
      return "challenge data";
    default:
      return nullptr;
  }
}

// The table a source of that family must hold (none checked for the
// directory, whose tables are many).
const char* FamilyTable(int32_t index) {
  switch (index) {
    case 1:
      return "log_lines";
    case 3:
      return "challenge";
    default:
      return nullptr;
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  return platform::SameEntry(platform::LinuxPath(a), platform::LinuxPath(b));
}

bool CopyDatabase(sqlite3* source, sqlite3* target, ProgressLog& log) {
  sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
  if (!backup) {
    SetError(std::string("cannot start the copy: ") + sqlite3_errmsg(target));
    return false;
  }
  int pagesPerStep = 64;
  int busyRetries = 0;
  int rc;
  while (true) {
    rc = sqlite3_backup_step(backup, pagesPerStep);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      // Another process holds a lock: wait a little, up to about 5 s.
      if (++busyRetries > 100) break;
      sqlite3_sleep(50);
      continue;
    }
    if (rc != SQLITE_OK && rc != SQLITE_DONE) break;
    const int total = sqlite3_backup_pagecount(backup);
    const int left = sqlite3_backup_remaining(backup);
    log.Line("copied " + std::to_string(total - left) + " of " + std::to_string(total) + " pages");
    if (rc == SQLITE_DONE) break;
    // About ten progress lines for any size.
    pagesPerStep = std::max(64, total / 10);
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    SetError(std::string("the copy failed: ") + (rc == SQLITE_BUSY || rc == SQLITE_LOCKED
                                                     ? "a database stayed locked"
                                                     : sqlite3_errstr(rc)));
    return false;
  }
  return true;
}

// ---- Copies between engines ------------------------------------------------------

// A table of a family and its columns, each with the kind its values are
// read and bound as: i integer, r real, t text, b bytes.
struct TCopyTable {
  const char* name;
  const char* columns;
  const char* kinds;
  const char* order;
};

constexpr TCopyTable kDirectoryTables[] = {
    {"dir_domains", "id, name, position, binding, account_count, record", "ititib", "id"},
    {"dir_accounts", "id, domain_id, idx, type, mailbox, name_text, aliases, has_group, password, record, folder_key",
     "iiiitbtitbt", "id"},
    {"dir_aliases", "account_id, domain_id, item", "iit", "account_id, item"},
};
constexpr TCopyTable kLogTables[] = {
    {"log_lines", "id, kind, level, tag, source, thread, logged, line", "iiittttt", "id"},
    {"greylist", "\"key\", value, stamp", "ttr", "\"key\""},
};
constexpr TCopyTable kChallengeTables[] = {
    {"challenge", "sender, recipient, domain, state, folder, sender_ip, code, subject, created", "ttttttttr",
     "rowid"},
};

// Copies one table's rows into the same table at the target.
bool CopyRows(Conn* from, Conn* to, const TCopyTable& table, ProgressLog& log) {
  const std::string kinds = table.kinds;
  std::string marks;
  for (size_t i = 0; i < kinds.size(); ++i) marks += i ? ", ?" : "?";
  Stmt read(from, std::string("SELECT ") + table.columns + " FROM " + table.name + " ORDER BY " + table.order);
  Stmt write(to, std::string("INSERT INTO ") + table.name + " (" + table.columns + ") VALUES (" + marks + ")");
  if (!read.ok() || !write.ok()) return false;
  int64_t rows = 0;
  while (read.Step()) {
    write.Reset();
    for (size_t i = 0; i < kinds.size(); ++i) {
      const int c = int(i);
      if (read.IsNull(c))
        write.BindNull(c + 1);
      else if (kinds[i] == 'i')
        write.Bind(c + 1, read.Int(c));
      else if (kinds[i] == 'r')
        write.Bind(c + 1, read.Real(c));
      else if (kinds[i] == 'b') {
        const std::string bytes = read.Blob(c);
        write.BindBlob(c + 1, bytes.data(), bytes.size());
      } else
        write.Bind(c + 1, read.Text(c));
    }
    if (!write.Run()) return false;
    ++rows;
  }
  if (read.failed()) return false;
  log.Line("copied " + std::to_string(rows) + " rows of " + table.name);
  return true;
}

// Copies a family's tables into the target in one transaction: the
// target's tables of the family are made when missing and emptied first,
// so a failure leaves the target as it was.
bool CopyFamily(Conn* from, Conn* to, int32_t index, ProgressLog& log) {
  std::vector<std::pair<const TCopyTable*, const TDialectSql*>> tables;
  if (index == 0)
    for (const TCopyTable& t : kDirectoryTables) tables.emplace_back(&t, &DirectorySchema());
  if (index == 1) {
    tables.emplace_back(&kLogTables[0], &LogSchema());
    tables.emplace_back(&kLogTables[1], &GreylistSchema());
  }
  if (index == 3) tables.emplace_back(&kChallengeTables[0], &ChallengeSchema());
  // Tables the source lacks are not made at the target (a log database
  // without greylisting stays without it).
  std::vector<std::pair<const TCopyTable*, const TDialectSql*>> present;
  for (const auto& t : tables)
    if (TableExists(from, t.first->name)) present.push_back(t);
  for (const auto& t : present)
    if (!TableExists(to, t.first->name) && !EnsureSchema(to, *t.second)) return false;
  // Directories written before the account folder keys get them first.
  if (index == 0 && !present.empty() && (!EnsureFolderKeys(from) || !EnsureFolderKeys(to))) return false;
  Transaction tx(to);
  if (!tx.ok()) return false;
  for (const auto& t : present)
    if (!Exec(to, std::string("DELETE FROM ") + t.first->name)) return false;
  for (const auto& t : present)
    if (!CopyRows(from, to, *t.first, log)) return false;
  if (!tx.Commit()) return false;
  return true;
}

}  // namespace

extern "C" {

int32_t DBEmailFile(const char* parameters, const char* rest, const char* fileName, const char* variableNames) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    TListSource src;
    if (!ParseListSource(Arg(parameters), Arg(rest), src)) return 0;
    std::string error;
    const std::string target = ResolveFileName(Arg(fileName), error);
    if (target.empty()) {
      SetError("cannot use the member file name: " + error);
      return 0;
    }
    Lease db = OpenNamed(src.connection);
    if (!db) return 0;
    std::vector<std::string> columns;
    if (!CheckColumns(db.handle(), src, columns)) return 0;
    // Personalisation variables: those naming a column of the table; the
    // others stay out of the lines (the message keeps their placeholders).
    std::vector<std::pair<std::string, std::string>> variables;  // name given, column
    for (const std::string& name : Split(Arg(variableNames), ';')) {
      if (!IsIdentifier(name)) continue;
      for (const std::string& column : columns)
        if (EqualsIgnoreCase(name, column)) variables.emplace_back(name, column);
    }
    std::string sql = "SELECT " + QuoteIdentifier(src.addressColumn);
    sql += ", " + (src.flagsColumn.empty() ? std::string("NULL") : QuoteIdentifier(src.flagsColumn));
    for (const auto& v : variables) sql += ", " + QuoteIdentifier(v.second);
    sql += " FROM " + QuoteIdentifier(src.table) + ConditionSql(src, 1, false);
    sql += " ORDER BY " + QuoteIdentifier(src.addressColumn);
    Stmt s(db.handle(), sql, false);
    if (!s.ok()) {
      SetError("cannot read the list: " + LastError());
      return 0;
    }
    BindConditions(s, src, 1);
    std::string text;
    while (s.Step()) {
      const std::string address = Trimmed(s.Text(0));
      // A value that would break the line format is not a member address.
      if (address.empty() || !FitsMemberField(address)) continue;
      const std::string flags = FlagsText(s.Text(1));
      std::string vars;
      for (size_t i = 0; i < variables.size(); ++i) {
        if (i) vars += '&';
        vars += variables[i].first + "=" + UrlEncodeText(s.Text(int(2 + i)));
      }
      std::string line = address;
      if (!flags.empty() || !vars.empty()) line += ";" + flags;
      if (!vars.empty()) line += ";" + vars;
      text += line + "\r\n";
    }
    if (s.failed()) {
      SetError("cannot read the list: " + LastError());
      return 0;
    }
    const int rc = platform::ReplaceFile(target, true, text);
    if (rc != 0) {
      SetError("cannot write the member file " + target + ": " + platform::FileErrorText(rc));
      return 0;
    }
    return 1;
  });
}

int32_t DBRemoveEmailList(const char* parameters, const char* rest, const char* address) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    TListSource src;
    if (!ParseListSource(Arg(parameters), Arg(rest), src)) return 0;
    const std::string member = Trimmed(Arg(address));
    if (member.empty()) {
      SetError("no address given");
      return 0;
    }
    Lease db = OpenNamed(src.connection);
    if (!db) return 0;
    std::vector<std::string> columns;
    if (!CheckColumns(db.handle(), src, columns)) return 0;
    // Addresses are compared ignoring ASCII case, as the member files are
    // (on MariaDB as bytes, whatever the column's collation).
    const std::string address = QuoteIdentifier(src.addressColumn);
    const std::string match = DialectOf(db.handle()) == Dialect::MySql
                                  ? "CAST(FOLD(" + address + ") AS BINARY) = CAST(FOLD(?1) AS BINARY)"
                                  : address + " = ?1 COLLATE NOCASE";
    const std::string sql = "DELETE FROM " + QuoteIdentifier(src.table) + " WHERE " + match +
                            ConditionSql(src, 2, true);
    Transaction t(db.handle());
    if (!t.ok()) return 0;
    Stmt s(db.handle(), sql, false);
    if (!s.ok()) {
      SetError("cannot change the list: " + LastError());
      return 0;
    }
    s.Bind(1, member);
    BindConditions(s, src, 2);
    return s.Run() && t.Commit() ? 1 : 0;
  });
}

namespace {

// ---- Queries on a database server ----------------------------------------------

// The end of the first statement of a MariaDB text: its first ";" outside
// quotes and comments, or the text's length.
size_t ServerStatementEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      const size_t end = text.find(c, i + 1);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (c == '#' || (text.compare(i, 2, "--") == 0 && (i + 2 >= text.size() || text[i + 2] <= ' '))) {
      const size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.compare(i, 2, "/*") == 0) {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else if (c == ';') {
      return i;
    } else {
      ++i;
    }
  }
  return text.size();
}

// A MariaDB text after its leading blanks, ";" and comments.
std::string_view SkipServerComments(std::string_view text) {
  while (!text.empty()) {
    const char c = text[0];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == ';') {
      text.remove_prefix(1);
    } else if (c == '#' || text.substr(0, 2) == "--") {
      const size_t end = text.find('\n');
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    } else if (text.substr(0, 2) == "/*") {
      const size_t end = text.find("*/", 2);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    } else {
      break;
    }
  }
  return text;
}

bool ServerOnlyComments(std::string_view text) { return SkipServerComments(text).empty(); }

// Statements a caller's query may not run on a shared server session: they
// would change the pooled session, leave a transaction or lock behind, or
// reach files.
bool ServerStatementDenied(const std::string& keyword) {
  static const char* const kDenied[] = {"USE",      "SET",     "BEGIN",  "START",   "COMMIT",  "ROLLBACK",
                                        "SAVEPOINT", "RELEASE", "LOCK",   "UNLOCK",  "XA",      "HANDLER",
                                        "LOAD",     "PREPARE", "EXECUTE", "DEALLOCATE", "DO",    "SHUTDOWN"};
  for (const char* d : kDenied)
    if (keyword == d) return true;
  return false;
}

// True when a statement's parameters fit the call: none without values, one
// value per parameter with them (error set otherwise).
bool ParametersMatch(int parameters, int32_t count, const char* const* values, bool bindValues) {
  if (!bindValues && parameters > 0) {
    SetError("the query has parameters, and this call binds none");
    return false;
  }
  if (bindValues && (count < 0 || (count > 0 && !values) || parameters != count)) {
    SetError("the query has " + std::to_string(parameters) + " parameters and " + std::to_string(count) +
             " values were given");
    return false;
  }
  return true;
}

// RunProcessQuery on a MariaDB connection: the same rules in the server's
// terms.
int32_t RunServerQuery(Conn* h, const std::string& text, int32_t mode, int32_t count, const char* const* values,
                       bool bindValues) {
  const size_t end = ServerStatementEnd(text);
  if (text.find("/*!") != std::string::npos || text.find("/*M!") != std::string::npos) {
    SetError("the query may not use executable comments");
    return 0;
  }
  const std::string keyword = FirstKeyword(SkipServerComments(text));
  if (ServerStatementDenied(keyword)) {
    SetError("the query may not use USE, SET, DO, LOAD, PREPARE, lock or transaction statements");
    return 0;
  }
  if (ServerOnlyComments(text)) {
    SetError("the query holds no statement");
    return 0;
  }
  if (end < text.size() && !ServerOnlyComments(std::string_view(text).substr(end))) {
    SetError("the query holds more than one statement; only one is run");
    return 0;
  }
  if (mode == 1 && keyword != "SELECT" && keyword != "WITH" && keyword != "VALUES") {
    SetError("a query condition may only read");
    return 0;
  }
  Stmt s(h, std::string_view(text).substr(0, end), false);
  if (!s.ok()) {
    SetError("the query cannot run: " + LastError());
    return 0;
  }
  if (!ParametersMatch(s.ParameterCount(), count, values, bindValues)) return 0;
  if (bindValues) {
    for (int i = 0; i < count; ++i) {
      if (values[i])
        s.Bind(i + 1, std::string_view(values[i]));
      else
        s.BindNull(i + 1);
    }
  }
  // The server stops the statement at the limit; the session's limit is
  // put back before the connection returns to the pool.
  const int64_t limitMs = QueryLimitMs();
  char limit[32];
  std::snprintf(limit, sizeof limit, "%.3f", double(limitMs) / 1000.0);
  if (!Exec(h, std::string("SET SESSION max_statement_time = ") + limit)) return 0;
  bool row = s.Step();
  if (mode == 0)
    while (row) row = s.Step();
  const bool answer = row && !s.IsNull(0) && TextIsTrue(s.Text(0));
  const std::string error = LastError();
  if (!Exec(h, "SET SESSION max_statement_time = 0")) return 0;
  if (s.failed()) {
    if (error.find("max_statement_time") != std::string::npos)
      SetError("the query ran longer than " + std::to_string(limitMs) + " ms and was stopped");
    else
      SetError("the query failed: " + error);
    return 0;
  }
  if (row) return answer ? 1 : 0;
  // A condition without a row is false; an action that ran is true.
  return mode == 0 ? 1 : 0;
}

// One statement of the caller's SQL at the connection; values (count of
// them, or none when values is null) are bound to its parameters in order.
int32_t RunProcessQuery(const char* connection, const char* sql, int32_t mode, int32_t count,
                        const char* const* values, bool bindValues) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    if (mode != 0 && mode != 1) {
      SetError("unknown query mode " + std::to_string(mode) + " (0 action, 1 condition)");
      return 0;
    }
    const std::string text = Arg(sql);
    Lease db = OpenNamed(Arg(connection));
    if (!db) return 0;
    if (DialectOf(db.handle()) == Dialect::MySql)
      return RunServerQuery(db.handle(), text, mode, count, values, bindValues);
    sqlite3* h = SqliteHandle(db.handle());
    StatementHolder holder;
    const char* tail = nullptr;
    bool denied = false;
    int rc;
    bool single;
    {
      AuthorizerScope scope(h, &denied);
      rc = sqlite3_prepare_v2(h, text.c_str(), int(text.size()), &holder.stmt, &tail);
      single = rc == SQLITE_OK && OnlyComments(h, tail);
    }
    const std::string prepareError = rc == SQLITE_OK ? std::string() : sqlite3_errmsg(h);
    // VACUUM (INTO a file) is refused too: the authorizer is not asked for it.
    if (denied || FirstKeyword(text) == "VACUUM") {
      SetError("the query may not use ATTACH, DETACH, PRAGMA, VACUUM or transaction statements");
      return 0;
    }
    if (rc != SQLITE_OK) {
      SetError("the query cannot run: " + prepareError);
      return 0;
    }
    if (!holder.stmt) {
      SetError("the query holds no statement");
      return 0;
    }
    if (!single) {
      SetError("the query holds more than one statement; only one is run");
      return 0;
    }
    if (!ParametersMatch(sqlite3_bind_parameter_count(holder.stmt), count, values, bindValues)) return 0;
    if (bindValues) {
      for (int i = 0; i < count; ++i) {
        const int bound = values[i] ? sqlite3_bind_text(holder.stmt, i + 1, values[i], -1, SQLITE_TRANSIENT)
                                    : sqlite3_bind_null(holder.stmt, i + 1);
        if (bound != SQLITE_OK) {
          SetError(std::string("a value cannot be bound: ") + sqlite3_errmsg(h));
          return 0;
        }
      }
    }
    if (mode == 1 && !sqlite3_stmt_readonly(holder.stmt)) {
      SetError("a query condition may only read");
      return 0;
    }
    const int64_t limitMs = QueryLimitMs();
    QueryDeadline deadline(h, limitMs);
    int step = sqlite3_step(holder.stmt);
    if (mode == 0)
      while (step == SQLITE_ROW) step = sqlite3_step(holder.stmt);
    if (deadline.expired()) {
      SetError("the query ran longer than " + std::to_string(limitMs) + " ms and was stopped");
      return 0;
    }
    if (step == SQLITE_ROW) return AnswerIsTrue(holder.stmt) ? 1 : 0;
    if (step != SQLITE_DONE) {
      SetError(std::string("the query failed: ") + sqlite3_errmsg(h));
      return 0;
    }
    // A condition without a row is false; an action that ran is true.
    return mode == 0 ? 1 : 0;
  });
}

}  // namespace

int32_t DBProcessQuery(const char* connection, const char* sql, int32_t mode) {
  return RunProcessQuery(connection, sql, mode, 0, nullptr, false);
}

int32_t DBProcessQueryParams(const char* connection, const char* sql, int32_t mode, int32_t count,
                             const char* const* values) {
  return RunProcessQuery(connection, sql, mode, count, values, true);
}

int32_t DBMigrateDatabase(const char* sourceDsn, const char* destDsn, const char* logFile, int32_t dbIndex) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    const char* family = FamilyName(dbIndex);
    if (!family) {
      SetError("unknown database index " + std::to_string(dbIndex) +
               " (0 directory, 1 logs, 3 challenge data; groupware data is not kept here)");
      return 0;
    }
    // Texts are cut as the server cuts them; only the file fields are ever shown.
    const TConnection source = ParseConnection(Arg(sourceDsn).substr(0, 255));
    const TConnection target = ParseConnection(Arg(destDsn).substr(0, 255));
    if (!source.error.empty()) {
      SetError("the source connection cannot be used: " + source.error);
      return 0;
    }
    if (!target.error.empty()) {
      SetError("the target connection cannot be used: " + target.error);
      return 0;
    }
    const bool files = source.dialect == Dialect::Sqlite && target.dialect == Dialect::Sqlite;
    platform::FileInfo info;
    if (source.dialect == Dialect::Sqlite &&
        (platform::GetFileInfo(platform::LinuxPath(source.file), info) != 0 || info.isDir)) {
      SetError("the source database " + source.file + " does not exist");
      return 0;
    }
    if (source.Key() == target.Key() || (files && SameFile(source.file, target.file))) {
      SetError("the source and target database are the same: " + source.Shown());
      return 0;
    }
    ProgressLog log;
    if (!log.Open(Arg(logFile).substr(0, 255))) return 0;
    log.Line(std::string("migrating the ") + family + " database " + source.Shown() + " to " + target.Shown());
    Lease from = OpenDatabase(source);
    if (!from) {
      log.Line("failed: " + LastError());
      return 0;
    }
    const char* table = FamilyTable(dbIndex);
    if (table && !TableExists(from.handle(), table)) {
      SetError(std::string("the source database ") + source.Shown() + " holds no " + family);
      log.Line("failed: " + LastError());
      return 0;
    }
    Lease to = OpenDatabase(target);
    if (!to) {
      log.Line("failed: " + LastError());
      return 0;
    }
    const bool copied = files ? CopyDatabase(SqliteHandle(from.handle()), SqliteHandle(to.handle()), log)
                              : CopyFamily(from.handle(), to.handle(), dbIndex, log);
    if (!copied) {
      log.Line("failed: " + LastError());
      return 0;
    }
    log.Line("done");
    return 1;
  });
}

}  // extern "C"
