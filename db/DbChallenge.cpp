// The challenge-response entry points of the back end, and DBFreeList.
//
// One row per (sender, recipient) pair in the table challenge of the
// challenge database (the connection text each call passes; empty means the
// current connection). Senders and recipients are addresses: they are
// compared ignoring ASCII case, as every comparison of the system's data.
// The recipient's domain is kept in a column of its own so that domain
// deletes and renames use an index. Folder ids are compared exactly.
//
// Reads, removals and renames on a database without the table (or without
// the file) answer as on an empty one and create nothing; adds and sets
// create the file and the table first. A row's "created" stamp is the local
// time it was registered, as a day count since 1899-12-30.

#include <cmath>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "db/DbStore.h"
#include "tolvane/dbbackend.h"

using namespace dbstore;

namespace {

constexpr const char* kTable = "challenge";
constexpr TDialectSql kChallengeSchema = {
    "CREATE TABLE IF NOT EXISTS challenge ("
    " sender TEXT NOT NULL COLLATE NOCASE,"
    " recipient TEXT NOT NULL COLLATE NOCASE,"
    " domain TEXT NOT NULL COLLATE NOCASE,"
    " state TEXT NOT NULL,"
    " folder TEXT NOT NULL,"
    " sender_ip TEXT NOT NULL,"
    " code TEXT NOT NULL,"
    " subject TEXT NOT NULL,"
    " created REAL NOT NULL,"
    " PRIMARY KEY (sender, recipient));"
    "CREATE INDEX IF NOT EXISTS challenge_recipient ON challenge(recipient);"
    "CREATE INDEX IF NOT EXISTS challenge_domain ON challenge(domain);"
    "CREATE INDEX IF NOT EXISTS challenge_folder ON challenge(folder);"
    "CREATE INDEX IF NOT EXISTS challenge_created ON challenge(created)",
    // MariaDB: the addresses' ASCII-folded copies (FOLD, expanded by the
    // MariaDB engine) stand for SQLite's NOCASE comparisons; rowid keeps
    // the order rows were stored in.
    "CREATE TABLE IF NOT EXISTS challenge ("
    " rowid BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    " sender VARBINARY(1000) NOT NULL,"
    " recipient VARBINARY(1000) NOT NULL,"
    " domain VARBINARY(1000) NOT NULL,"
    " state LONGBLOB NOT NULL,"
    " folder VARBINARY(1000) NOT NULL,"
    " sender_ip LONGBLOB NOT NULL,"
    " code LONGBLOB NOT NULL,"
    " subject LONGBLOB NOT NULL,"
    " created DOUBLE NOT NULL,"
    " sender_fold VARBINARY(1000) AS (FOLD(sender)) STORED,"
    " recipient_fold VARBINARY(1000) AS (FOLD(recipient)) STORED,"
    " domain_fold VARBINARY(1000) AS (FOLD(domain)) STORED,"
    " UNIQUE KEY challenge_pair (sender_fold, recipient_fold),"
    " KEY challenge_recipient (recipient_fold),"
    " KEY challenge_domain (domain_fold),"
    " KEY challenge_folder (folder),"
    " KEY challenge_created (created)) ENGINE=InnoDB"};

// The domain part of an address: after the last "@", "" when there is none.
std::string DomainOf(const std::string& address) {
  const size_t at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

// Looks for the challenge table at db (created when create is set): exists
// tells whether it is there. False on failure.
bool FindTable(Conn* db, bool create, bool& exists) {
  exists = TableExists(db, kTable);
  if (!exists && create) {
    if (!EnsureSchema(db, kChallengeSchema)) return false;
    exists = true;
  }
  return true;
}

// Without its file there is nothing to find, remove or rename.
bool NoDatabaseFile(const char* connection) { return DatabaseFileMissing(Arg(connection)); }

bool Require(const std::string& value, const char* what) {
  if (!value.empty()) return true;
  SetError(std::string("no ") + what + " given");
  return false;
}

// Runs one changing statement inside its own transaction.
bool RunChange(Conn* db, Stmt& s) {
  Transaction t(db);
  return t.ok() && s.ok() && s.Run() && t.Commit();
}

// Collects the first column of every row as list lines; the line count, or
// -1 when the statement failed.
int32_t CollectLines(Stmt& s, int columns, std::string& text) {
  int32_t count = 0;
  while (s.Step()) {
    for (int c = 0; c < columns; ++c) {
      if (c) text += ';';
      text += s.Text(c);
    }
    text += "\r\n";
    ++count;
  }
  return s.failed() ? -1 : count;
}

// Hands a list text to the caller: the count, or -1 (list stays NULL).
int32_t GiveList(char** list, const std::string& text, int32_t count) {
  if (count < 0) return -1;
  *list = NewList(text);
  if (!*list) {
    SetError("out of memory for the list");
    return -1;
  }
  return count;
}

}  // namespace

const TDialectSql& dbstore::ChallengeSchema() { return kChallengeSchema; }

extern "C" {

int32_t DBChallengeCreateTables(const char* connection) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    Lease db = OpenNamed(Arg(connection));
    return db && EnsureSchema(db.handle(), kChallengeSchema) ? 1 : 0;
  });
}

int32_t DBChallengeDropTables(const char* connection) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    if (NoDatabaseFile(connection)) return 1;
    Lease db = OpenNamed(Arg(connection));
    return db && Exec(db.handle(), "DROP TABLE IF EXISTS challenge") ? 1 : 0;
  });
}

int32_t DBSenderChallenge(const char* connection, const char* sender, const char* recipient, char* stateBuf,
                          int32_t stateCap, char* folderIdBuf, int32_t folderIdCap, const char* account) {
  (void)account;  // the server passes the recipient again; the pair is the key
  return GuardEntry<int32_t>(-1, [&] {
    ClearError();
    PutText(stateBuf, stateCap, "");
    PutText(folderIdBuf, folderIdCap, "");
    const std::string from = Arg(sender), to = Arg(recipient);
    if (!Require(from, "sender") || !Require(to, "recipient")) return -1;
    bool exists = false;
    if (NoDatabaseFile(connection)) return 0;
    Lease db = OpenNamed(Arg(connection));
    if (!db || !FindTable(db.handle(), false, exists)) return -1;
    if (!exists) return 0;
    Stmt s(db.handle(),
           TDialectSql{"SELECT state, folder FROM challenge WHERE sender = ?1 AND recipient = ?2",
                       "SELECT state, folder FROM challenge WHERE sender_fold = FOLD(?1) AND recipient_fold = FOLD(?2)"});
    s.Bind(1, from).Bind(2, to);
    if (!s.Step()) return s.failed() ? -1 : 0;
    PutText(stateBuf, stateCap, s.Text(0));
    PutText(folderIdBuf, folderIdCap, s.Text(1));
    return 1;
  });
}

int32_t DBAddSenderChallenge(const char* connection, const char* sender, const char* recipient, const char* state,
                             const char* folderId, const char* senderIp, const char* code, const char* subject) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    const std::string from = Arg(sender), to = Arg(recipient);
    if (!Require(from, "sender") || !Require(to, "recipient")) return 0;
    bool exists = false;
    Lease db = OpenNamed(Arg(connection));
    if (!db || !FindTable(db.handle(), true, exists)) return 0;
    // A pair registered again starts afresh.
    Stmt s(db.handle(), TDialectSql{"INSERT OR REPLACE INTO challenge"
                                    " (sender, recipient, domain, state, folder, sender_ip, code, subject, created)"
                                    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                                    "REPLACE INTO challenge"
                                    " (sender, recipient, domain, state, folder, sender_ip, code, subject, created)"
                                    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"});
    s.Bind(1, from)
        .Bind(2, to)
        .Bind(3, DomainOf(to))
        .Bind(4, Arg(state))
        .Bind(5, Arg(folderId))
        .Bind(6, Arg(senderIp))
        .Bind(7, Arg(code))
        .Bind(8, Arg(subject))
        .Bind(9, platform::NowLocal());
    return s.ok() && s.Run() ? 1 : 0;
  });
}

int32_t DBSetSenderChallenge(const char* connection, const char* sender, const char* recipient,
                             const char* state) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    const std::string from = Arg(sender), to = Arg(recipient);
    if (!Require(from, "sender") || !Require(to, "recipient")) return 0;
    bool exists = false;
    Lease db = OpenNamed(Arg(connection));
    if (!db || !FindTable(db.handle(), true, exists)) return 0;
    // A pair never challenged gets an entry of its own (an administrator
    // deciding on a sender in advance), without a quarantine folder.
    Stmt s(db.handle(), TDialectSql{"INSERT INTO challenge"
                                    " (sender, recipient, domain, state, folder, sender_ip, code, subject, created)"
                                    " VALUES (?1, ?2, ?3, ?4, '', '', '', '', ?5)"
                                    " ON CONFLICT(sender, recipient) DO UPDATE SET state = excluded.state",
                                    "INSERT INTO challenge"
                                    " (sender, recipient, domain, state, folder, sender_ip, code, subject, created)"
                                    " VALUES (?1, ?2, ?3, ?4, '', '', '', '', ?5)"
                                    " ON DUPLICATE KEY UPDATE state = VALUES(state)"});
    s.Bind(1, from).Bind(2, to).Bind(3, DomainOf(to)).Bind(4, Arg(state)).Bind(5, platform::NowLocal());
    return s.ok() && s.Run() ? 1 : 0;
  });
}

int32_t DBGetChallengeFolder(const char* connection, const char* folderId, char* recipientBuf,
                             int32_t recipientCap, char* otherBuf, int32_t otherCap) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    PutText(recipientBuf, recipientCap, "");
    PutText(otherBuf, otherCap, "");
    const std::string folder = Arg(folderId);
    if (!Require(folder, "folder id")) return 0;
    bool exists = false;
    if (NoDatabaseFile(connection)) return 0;
    Lease db = OpenNamed(Arg(connection));
    if (!db || !FindTable(db.handle(), false, exists) || !exists) return 0;
    Stmt s(db.handle(), "SELECT recipient, sender FROM challenge WHERE folder = ?1 ORDER BY rowid LIMIT 1");
    s.Bind(1, folder);
    if (!s.Step()) return 0;
    PutText(recipientBuf, recipientCap, s.Text(0));
    PutText(otherBuf, otherCap, s.Text(1));
    return 1;
  });
}

int32_t DBGetChallengeOlderFolders(const char* connection, double olderThan, char** list) {
  return GuardEntry<int32_t>(-1, [&] {
    ClearError();
    if (!list) {
      SetError("no list pointer given");
      return -1;
    }
    *list = nullptr;
    if (!std::isfinite(olderThan)) {
      SetError("the age limit is not a date");
      return -1;
    }
    bool exists = false;
    if (NoDatabaseFile(connection)) return GiveList(list, "", 0);
    Lease db = OpenNamed(Arg(connection));
    if (!db || !FindTable(db.handle(), false, exists)) return -1;
    std::string text;
    int32_t count = 0;
    if (exists) {
      Stmt s(db.handle(),
             "SELECT DISTINCT folder FROM challenge WHERE created < ?1 AND folder <> '' ORDER BY folder");
      s.Bind(1, olderThan);
      count = CollectLines(s, 1, text);
    }
    return GiveList(list, text, count);
  });
}

int32_t DBDeleteChallengeFolder(const char* connection, const char* folderId) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    const std::string folder = Arg(folderId);
    // An empty id would name every entry set without a folder.
    if (!Require(folder, "folder id")) return 0;
    bool exists = false;
    if (NoDatabaseFile(connection)) return 1;
    Lease db = OpenNamed(Arg(connection));
    if (!db || !FindTable(db.handle(), false, exists)) return 0;
    if (!exists) return 1;
    Stmt s(db.handle(), "DELETE FROM challenge WHERE folder = ?1");
    s.Bind(1, folder);
    return RunChange(db.handle(), s) ? 1 : 0;
  });
}

int32_t DBChallengeGetList(const char* connection, const char* recipient, char** list) {
  return GuardEntry<int32_t>(-1, [&] {
    ClearError();
    if (!list) {
      SetError("no list pointer given");
      return -1;
    }
    *list = nullptr;
    bool exists = false;
    if (NoDatabaseFile(connection)) return GiveList(list, "", 0);
    Lease db = OpenNamed(Arg(connection));
    if (!db || !FindTable(db.handle(), false, exists)) return -1;
    std::string text;
    int32_t count = 0;
    if (exists) {
      const std::string to = Arg(recipient);
      const bool server = DialectOf(db.handle()) == Dialect::MySql;
      Stmt s(db.handle(), to.empty() ? (server ? "SELECT sender, recipient, state, folder FROM challenge"
                                                 " ORDER BY recipient_fold, sender_fold"
                                               : "SELECT sender, recipient, state, folder FROM challenge"
                                                 " ORDER BY recipient, sender")
                                     : (server ? "SELECT sender, recipient, state, folder FROM challenge"
                                                 " WHERE recipient_fold = FOLD(?1) ORDER BY sender_fold"
                                               : "SELECT sender, recipient, state, folder FROM challenge"
                                                 " WHERE recipient = ?1 ORDER BY sender"));
      if (!to.empty()) s.Bind(1, to);
      count = CollectLines(s, 4, text);
    }
    return GiveList(list, text, count);
  });
}

int32_t DBChallengeDeleteEmail(const char* connection, const char* sender, const char* recipient) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    const std::string from = Arg(sender), to = Arg(recipient);
    if (!Require(from, "sender") || !Require(to, "recipient")) return 0;
    bool exists = false;
    if (NoDatabaseFile(connection)) return 1;
    Lease db = OpenNamed(Arg(connection));
    if (!db || !FindTable(db.handle(), false, exists)) return 0;
    if (!exists) return 1;
    Stmt s(db.handle(), TDialectSql{"DELETE FROM challenge WHERE sender = ?1 AND recipient = ?2",
                                    "DELETE FROM challenge WHERE sender_fold = FOLD(?1) AND recipient_fold = FOLD(?2)"});
    s.Bind(1, from).Bind(2, to);
    return s.ok() && s.Run() ? 1 : 0;
  });
}

int32_t DBChallengeUpdateUser(const char* connection, const char* oldAddress, const char* newAddress,
                              int32_t mode) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    const std::string from = Arg(oldAddress), to = Arg(newAddress);
    if (mode != 0 && mode != 1) {
      SetError("unknown mode " + std::to_string(mode) + " (0 rename, 1 delete)");
      return 0;
    }
    if (!Require(from, "account address") || (mode == 0 && !Require(to, "new account address"))) return 0;
    bool exists = false;
    if (NoDatabaseFile(connection)) return 1;
    Lease db = OpenNamed(Arg(connection));
    if (!db || !FindTable(db.handle(), false, exists)) return 0;
    if (!exists) return 1;
    if (mode == 1) {
      Stmt s(db.handle(), TDialectSql{"DELETE FROM challenge WHERE recipient = ?1",
                                      "DELETE FROM challenge WHERE recipient_fold = FOLD(?1)"});
      s.Bind(1, from);
      return RunChange(db.handle(), s) ? 1 : 0;
    }
    // An entry already kept under the new address for the same sender gives
    // way to the one that moves.
    if (DialectOf(db.handle()) == Dialect::MySql) {
      // No UPDATE OR REPLACE here: the entries that would clash go first
      // (none when the new address is the old one in another case).
      Transaction t(db.handle());
      if (!t.ok()) return 0;
      Stmt clash(db.handle(),
                 "DELETE FROM challenge WHERE recipient_fold = FOLD(?2) AND recipient_fold <> FOLD(?1)"
                 " AND sender_fold IN (SELECT f FROM (SELECT sender_fold AS f FROM challenge"
                 " WHERE recipient_fold = FOLD(?1)) AS moving)");
      clash.Bind(1, from).Bind(2, to);
      Stmt move(db.handle(), "UPDATE challenge SET recipient = ?2, domain = ?3 WHERE recipient_fold = FOLD(?1)");
      move.Bind(1, from).Bind(2, to).Bind(3, DomainOf(to));
      return clash.Run() && move.Run() && t.Commit() ? 1 : 0;
    }
    Stmt s(db.handle(), "UPDATE OR REPLACE challenge SET recipient = ?2, domain = ?3 WHERE recipient = ?1");
    s.Bind(1, from).Bind(2, to).Bind(3, DomainOf(to));
    return RunChange(db.handle(), s) ? 1 : 0;
  });
}

int32_t DBChallengeDeleteDomain(const char* connection, const char* domain) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    const std::string name = Arg(domain);
    if (!Require(name, "domain")) return 0;
    bool exists = false;
    if (NoDatabaseFile(connection)) return 1;
    Lease db = OpenNamed(Arg(connection));
    if (!db || !FindTable(db.handle(), false, exists)) return 0;
    if (!exists) return 1;
    Stmt s(db.handle(), TDialectSql{"DELETE FROM challenge WHERE domain = ?1",
                                    "DELETE FROM challenge WHERE domain_fold = FOLD(?1)"});
    s.Bind(1, name);
    return RunChange(db.handle(), s) ? 1 : 0;
  });
}

int32_t DBChallengeRenameDomain(const char* connection, const char* oldName, const char* newName) {
  return GuardEntry<int32_t>(0, [&] {
    ClearError();
    const std::string from = Arg(oldName), to = Arg(newName);
    if (!Require(from, "domain") || !Require(to, "new domain name")) return 0;
    bool exists = false;
    if (NoDatabaseFile(connection)) return 1;
    Lease db = OpenNamed(Arg(connection));
    if (!db || !FindTable(db.handle(), false, exists)) return 0;
    if (!exists) return 1;
    Transaction t(db.handle());
    if (!t.ok()) return 0;
    struct Row {
      int64_t id;
      std::string recipient;
      std::string sender;
    };
    std::vector<Row> rows;
    {
      Stmt s(db.handle(), TDialectSql{"SELECT rowid, recipient, sender FROM challenge WHERE domain = ?1",
                                      "SELECT rowid, recipient, sender FROM challenge WHERE domain_fold = FOLD(?1)"});
      s.Bind(1, from);
      while (s.Step()) rows.push_back({s.Int(0), s.Text(1), s.Text(2)});
      if (s.failed()) return 0;
    }
    // MariaDB has no UPDATE OR REPLACE: the entry a moved one would clash
    // with goes first.
    const bool server = DialectOf(db.handle()) == Dialect::MySql;
    Stmt clash(db.handle(), server ? "DELETE FROM challenge WHERE sender_fold = FOLD(?1) AND recipient_fold = FOLD(?2)"
                                     " AND rowid <> ?3"
                                   : "SELECT 1");
    Stmt u(db.handle(), TDialectSql{"UPDATE OR REPLACE challenge SET recipient = ?1, domain = ?2 WHERE rowid = ?3",
                                    "UPDATE challenge SET recipient = ?1, domain = ?2 WHERE rowid = ?3"});
    for (const Row& row : rows) {
      const size_t at = row.recipient.rfind('@');
      const std::string moved = row.recipient.substr(0, at + 1) + to;
      if (server) {
        clash.Reset();
        clash.Bind(1, row.sender).Bind(2, moved).Bind(3, row.id);
        if (!clash.Run()) return 0;
      }
      u.Reset();
      u.Bind(1, moved).Bind(2, to).Bind(3, row.id);
      if (!u.ok() || !u.Run()) return 0;
    }
    return t.Commit() ? 1 : 0;
  });
}

void DBFreeList(char* list) {
  // Releasing cannot fail; nothing to guard beyond the C library's free.
  ReleaseList(list);
}

}  // extern "C"
