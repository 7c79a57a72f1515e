// The log and greylisting entry points of the back end.
//
// Log lines: one row per DBDoLog in the table log_lines of the log database
// (the connection text the caller passes; empty means the current
// connection). DBCreateLogTables and DBDropLogTables work at the current
// connection; DBDoLog creates the table on first use.
//
// Greylisting: one row per key in the table greylist at the connection
// given, created by the first DBGLSet; reads and deletes on a database
// without it, or without the file, find nothing and create nothing. Keys are
// compared ignoring ASCII case (they carry addresses); each row carries the
// local time of its last DBGLSet as a day count since 1899-12-30.

#include <cmath>
#include <string>

#include "platform/DateTime.h"
#include "db/DbStore.h"
#include "tolvane/dbbackend.h"

using namespace dbstore;

namespace {

constexpr const char* kLogTable = "log_lines";
constexpr TDialectSql kLogSchema = {
    "CREATE TABLE IF NOT EXISTS log_lines ("
    " id INTEGER PRIMARY KEY,"
    " kind INTEGER NOT NULL,"
    " level INTEGER NOT NULL,"
    " tag TEXT NOT NULL,"
    " source TEXT NOT NULL,"
    " thread TEXT NOT NULL,"
    " logged TEXT NOT NULL,"
    " line TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS log_lines_logged ON log_lines(logged)",
    "CREATE TABLE IF NOT EXISTS log_lines ("
    " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    " kind BIGINT NOT NULL,"
    " level BIGINT NOT NULL,"
    " tag LONGBLOB NOT NULL,"
    " source LONGBLOB NOT NULL,"
    " thread LONGBLOB NOT NULL,"
    " logged VARBINARY(255) NOT NULL,"
    " line LONGBLOB NOT NULL,"
    " KEY log_lines_logged (logged)) ENGINE=InnoDB"};

constexpr const char* kGreylistTable = "greylist";
// MariaDB has no ASCII-only case-insensitive comparison: the key's
// ASCII-folded copy (FOLD, expanded by the MariaDB engine) is the unique
// key there.
constexpr TDialectSql kGreylistSchema = {
    "CREATE TABLE IF NOT EXISTS greylist ("
    " key TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
    " value TEXT NOT NULL,"
    " stamp REAL NOT NULL);"
    "CREATE INDEX IF NOT EXISTS greylist_stamp ON greylist(stamp)",
    "CREATE TABLE IF NOT EXISTS greylist ("
    " \"key\" VARBINARY(1024) NOT NULL,"
    " key_fold VARBINARY(1024) AS (FOLD(\"key\")) STORED,"
    " value LONGBLOB NOT NULL,"
    " stamp DOUBLE NOT NULL,"
    " UNIQUE KEY greylist_key (key_fold),"
    " KEY greylist_stamp (stamp)) ENGINE=InnoDB"};

// Log kinds the server knows (0..24).
constexpr int32_t kLogKindCount = 25;

// The tables of one family exist at db: created when missing.
bool HaveTables(Conn* db, const char* table, const TDialectSql& schema) {
  return TableExists(db, table) || EnsureSchema(db, schema);
}

bool InsertLogLine(Conn* db, int32_t kind, int32_t level, const char* tag, const char* source,
                   const char* threadId, const char* timeText, const char* text) {
  Stmt s(db,
         "INSERT INTO log_lines (kind, level, tag, source, thread, logged, line)"
         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  s.Bind(1, int64_t(kind))
      .Bind(2, int64_t(level))
      .Bind(3, Arg(tag))
      .Bind(4, Arg(source))
      .Bind(5, Arg(threadId))
      .Bind(6, Arg(timeText))
      .Bind(7, Arg(text));
  return s.ok() && s.Run();
}

// Every greylist entry as list lines; false on failure.
bool ReadGreylist(const char* connection, std::string& text, int32_t& count) {
  Lease db = OpenNamed(Arg(connection));
  if (!db) return false;
  if (!TableExists(db.handle(), kGreylistTable)) return true;
  Stmt s(db.handle(), TDialectSql{"SELECT \"key\", value FROM greylist ORDER BY \"key\"",
                                  "SELECT \"key\", value FROM greylist ORDER BY key_fold"});
  while (s.Step()) {
    text += s.Text(0) + ";" + s.Text(1) + "\r\n";
    ++count;
  }
  return !s.failed();
}

}  // namespace

const TDialectSql& dbstore::LogSchema() { return kLogSchema; }
const TDialectSql& dbstore::GreylistSchema() { return kGreylistSchema; }

extern "C" {

int32_t DBCreateLogTables(void) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    Lease db = OpenCurrent();
    return db && EnsureSchema(db.handle(), kLogSchema) ? 1 : 0;
  });
}

int32_t DBDropLogTables(void) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    Lease db = OpenCurrent();
    return db && Exec(db.handle(), "DROP TABLE IF EXISTS log_lines") ? 1 : 0;
  });
}

int32_t DBDoLog(const char* connection, int32_t kind, int32_t level, const char* logNameTag, const char* source,
                const char* threadId, const char* timeText, const char* text) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    if (kind < 0 || kind >= kLogKindCount) {
      SetError("unknown log kind " + std::to_string(kind) + " (0 to 24)");
      return 0;
    }
    Lease db = OpenNamed(Arg(connection));
    if (!db || !HaveTables(db.handle(), kLogTable, kLogSchema)) return 0;
    return InsertLogLine(db.handle(), kind, level, logNameTag, source, threadId, timeText, text) ? 1 : 0;
  });
}

// ---- Greylisting -------------------------------------------------------------

int32_t DBGLGet(const char* connection, const char* key, char* valueBuf, int32_t valueCap) {
  return GuardEntry<int32_t>(-1, [&] {
    ClearError();
    PutText(valueBuf, valueCap, "");
    if (DatabaseFileMissing(Arg(connection))) return 0;
    Lease db = OpenNamed(Arg(connection));
    if (!db) return -1;
    // Nothing was ever set here: no table, nothing found (and nothing written).
    if (!TableExists(db.handle(), kGreylistTable)) return 0;
    Stmt s(db.handle(), TDialectSql{"SELECT value FROM greylist WHERE \"key\" = ?1",
                                    "SELECT value FROM greylist WHERE key_fold = FOLD(?1)"});
    s.Bind(1, Arg(key));
    if (s.Step()) {
      PutText(valueBuf, valueCap, s.Text(0));
      return 1;
    }
    return s.failed() ? -1 : 0;
  });
}

int32_t DBGLSet(const char* connection, const char* key, const char* value) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    const std::string k = Arg(key);
    if (k.empty()) {
      SetError("no greylisting key given");
      return 0;
    }
    Lease db = OpenNamed(Arg(connection));
    if (!db || !HaveTables(db.handle(), kGreylistTable, kGreylistSchema)) return 0;
    Stmt s(db.handle(),
           TDialectSql{"INSERT INTO greylist (\"key\", value, stamp) VALUES (?1, ?2, ?3)"
                       " ON CONFLICT(\"key\") DO UPDATE SET value = excluded.value, stamp = excluded.stamp",
                       "INSERT INTO greylist (\"key\", value, stamp) VALUES (?1, ?2, ?3)"
                       " ON DUPLICATE KEY UPDATE value = VALUES(value), stamp = VALUES(stamp)"});
    s.Bind(1, k).Bind(2, Arg(value)).Bind(3, platform::NowLocal());
    return s.ok() && s.Run() ? 1 : 0;
  });
}

int32_t DBGLGetList(const char* connection, char** list) {
  return GuardEntry<int32_t>(-1, [&] {
    ClearError();
    if (!list) {
      SetError("no list pointer given");
      return -1;
    }
    *list = nullptr;
    std::string text;
    int32_t count = 0;
    // Without the file there is nothing listed (and nothing is created).
    if (!DatabaseFileMissing(Arg(connection)) && !ReadGreylist(connection, text, count)) return -1;
    *list = NewList(text);
    if (!*list) {
      SetError("out of memory for the list");
      return -1;
    }
    return count;
  });
}

int32_t DBGLDeleteOld(const char* connection, double olderThan) {
  return GuardEntry<int32_t>(-1, [&] {
    ClearError();
    if (!std::isfinite(olderThan)) {
      SetError("the age limit is not a date");
      return -1;
    }
    if (DatabaseFileMissing(Arg(connection))) return 0;
    Lease db = OpenNamed(Arg(connection));
    if (!db) return -1;
    if (!TableExists(db.handle(), kGreylistTable)) return 0;
    Transaction t(db.handle());
    if (!t.ok()) return -1;
    Stmt s(db.handle(), "DELETE FROM greylist WHERE stamp < ?1");
    s.Bind(1, olderThan);
    if (!s.ok() || !s.Run()) return -1;
    const int changed = Changes(db.handle());
    return t.Commit() ? changed : -1;
  });
}

}  // extern "C"
