// The engines under the back end's store layer (DbStore.h): one connection
// and one prepared statement per engine behind the same small interface.
// Only DbStore.cpp and the engine files include this; the entry points see
// Conn as an opaque handle.
//
// SQLite (DbSqlite.cpp) keeps the directory in a local file; MariaDB
// (DbMaria.cpp) on a database server several hosts share.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/DbStore.h"

struct sqlite3;

namespace dbstore {

// A statement of one engine. Bind indexes are 1-based and name the "?N"
// (or the N-th "?") of the SQL text as written for SQLite.
class EngineStmt {
public:
  virtual ~EngineStmt() = default;
  virtual void BindText(int index, std::string_view text) = 0;
  virtual void BindInt(int index, int64_t value) = 0;
  virtual void BindReal(int index, double value) = 0;
  virtual void BindBlob(int index, const void* data, size_t size) = 0;
  virtual void BindNull(int index) = 0;
  // 1 a row is ready, 0 done, -1 failed (error set).
  virtual int Step() = 0;
  // Back to the start with every binding cleared.
  virtual void Reset() = 0;
  virtual int64_t Int(int column) const = 0;
  virtual double Real(int column) const = 0;
  virtual std::string Bytes(int column) const = 0;
  virtual bool IsNull(int column) const = 0;
  virtual int ParameterCount() const = 0;
  virtual std::vector<std::string> ColumnNames() const = 0;
};

// One open connection of an engine. Used by one caller at a time.
class Conn {
public:
  Conn(std::string key, uint64_t generation) : key_(std::move(key)), generation_(generation) {}
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  virtual Dialect dialect() const = 0;
  // A statement for the SQL text; null with the error set.
  virtual std::unique_ptr<EngineStmt> Prepare(std::string_view sql) = 0;
  // Runs one statement without values or rows.
  virtual bool Exec(std::string_view sql) = 0;
  // Rows changed and the id made by the last statement that ran.
  virtual int64_t Changes() = 0;
  virtual int64_t LastInsertId() = 0;
  // A write transaction: serialised against every other writer of the
  // database, so renumbering never interleaves.
  virtual bool Begin() = 0;
  virtual bool Commit() = 0;
  virtual void Rollback() = 0;
  virtual bool TableExists(std::string_view name) = 0;
  virtual bool SetSchemaVersion(int version) = 0;
  // False when the connection may not go back to the pool (left inside a
  // transaction, or broken).
  virtual bool Reusable() = 0;
  // True when the connection still answers (a pooled one is checked
  // before it is lent again).
  virtual bool Alive() { return true; }

  // Raised whenever a statement of this process may have changed the
  // tables of a server database (0 for an engine that does not track it).
  virtual uint64_t SchemaEpoch() const { return 0; }
  // The SchemaEpoch at which this connection last found the account folder
  // keys complete (a server connection need not look again before it changes).
  uint64_t folderKeysEpoch = UINT64_MAX;

  const std::string& key() const { return key_; }
  uint64_t generation() const { return generation_; }

  // Prepared statements kept by SQL text for the next Stmt of that text.
  std::unique_ptr<EngineStmt> TakeCached(const std::string& sql);
  void KeepCached(const std::string& sql, std::unique_ptr<EngineStmt> stmt);
  // Drops every kept statement (before the engine handle closes).
  void DropCached() { cache_.clear(); }

private:
  std::string key_;
  uint64_t generation_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<EngineStmt>>> cache_;
};

// Opens a connection of the engine the parsed text names; null with error
// set (the error never holds the password).
std::unique_ptr<Conn> ConnectSqlite(const TConnection& c, uint64_t generation, int busyTimeoutMs, std::string& error);
std::unique_ptr<Conn> ConnectMaria(const TConnection& c, uint64_t generation, std::string& error);

}  // namespace dbstore
