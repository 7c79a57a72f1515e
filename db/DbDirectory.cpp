// The directory entry points of the back end: domains (list order, IP
// bindings, domain records), accounts (records by domain and index, alias
// and mailbox lookups, enumeration), the login search and the alias clash
// checks.
//
// The file is divided into:
//  - the schema and its creation on first use;
//  - record images: what a stored row holds and how a record crosses the
//    interface (the password is kept apart, always in its stored form);
//  - lookups shared by the entry points (domains, first alias match);
//  - the login search handles;
//  - the entry points, family by family.
//
// Every change that touches more than one row runs in one write
// transaction (BEGIN IMMEDIATE), so a failure leaves nothing half-written
// and concurrent writers never see each other's partial state. No
// statement or transaction outlives an entry point.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/AccessUnit.h"
#include "core/AccountPasswords.h"
#include "core/AccountRecord.h"
#include "core/DomainUnit.h"
#include "core/MailboxFolders.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/Path.h"
#include "foundation/StringUnit.h"
#include "db/DbStore.h"
#include "tolvane/dbbackend.h"

using namespace dbstore;

namespace {

// Sets the thread's error text; answers false for the caller to pass on.
bool Fail(const std::string& text) {
  SetError(text);
  return false;
}

// The error of the last failed SQLite call, after a context text.
bool FailWith(const std::string& context) {
  const std::string cause = LastError();
  return Fail(cause.empty() ? context : context + ": " + cause);
}

// The longest domain name a 96-byte list entry holds.
constexpr size_t kMaxDomainName = DB_DOMAIN_LIST_ITEM_SIZE - 1;
// Login searches left open are dropped, oldest first, beyond this many.
constexpr size_t kMaxAuthSearches = 1000;

// ---- Schema ------------------------------------------------------------------

// dir_domains: one row per domain; position is its place in the domain list
// (0 = primary, dense), name is lower case, record the 1177-byte domain
// record (NULL until one is stored), account_count the number of accounts
// (their indexes are 0 .. account_count - 1).
// dir_accounts: one row per account; idx is its index in its domain
// (dense), the record image has its password field emptied and the
// password is in `password`, always in the stored form. mailbox (lower
// case, users only), name_text (lower case, a blob for literal matching),
// aliases and has_group are taken from the record for the lookups.
// folder_key is the account's mailbox folder as StoredMailboxFolderKey
// gives it ("" without one; NULL only in a row written before the column
// came, until EnsureFolderKeys fills it), indexed for DBFindFolderClash.
// dir_aliases: one row per lower-case alias item of an account.
// The last statement must stay the last object created: its presence means
// the schema is complete.
constexpr TDialectSql kSchema = {
    "CREATE TABLE IF NOT EXISTS dir_domains ("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE,"
    " position INTEGER NOT NULL UNIQUE,"
    " binding TEXT NOT NULL DEFAULT '',"
    " account_count INTEGER NOT NULL DEFAULT 0,"
    " record BLOB);"
    "CREATE TABLE IF NOT EXISTS dir_accounts ("
    " id INTEGER PRIMARY KEY,"
    " domain_id INTEGER NOT NULL,"
    " idx INTEGER NOT NULL,"
    " type INTEGER NOT NULL,"
    " mailbox TEXT NOT NULL,"
    " name_text BLOB NOT NULL,"
    " aliases TEXT NOT NULL,"
    " has_group INTEGER NOT NULL,"
    " password TEXT NOT NULL,"
    " record BLOB NOT NULL,"
    " folder_key TEXT);"
    "CREATE TABLE IF NOT EXISTS dir_aliases ("
    " account_id INTEGER NOT NULL,"
    " domain_id INTEGER NOT NULL,"
    " item TEXT NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS dir_accounts_by_index ON dir_accounts(domain_id, idx);"
    "CREATE INDEX IF NOT EXISTS dir_accounts_by_mailbox ON dir_accounts(mailbox, type);"
    "CREATE INDEX IF NOT EXISTS dir_accounts_with_groups ON dir_accounts(domain_id, idx) WHERE has_group = 1;"
    "CREATE INDEX IF NOT EXISTS dir_accounts_by_type ON dir_accounts(domain_id, type, idx);"
    "CREATE INDEX IF NOT EXISTS dir_aliases_by_account ON dir_aliases(account_id);"
    "CREATE INDEX IF NOT EXISTS dir_aliases_by_item ON dir_aliases(domain_id, item)",
    // MariaDB: the same tables with columns that keep bytes exactly and
    // compare them byte for byte, as SQLite does; keys within the index
    // length limit.
    "CREATE TABLE IF NOT EXISTS dir_domains ("
    " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    " name VARBINARY(1024) NOT NULL,"
    " position BIGINT NOT NULL,"
    " binding LONGBLOB NOT NULL DEFAULT '',"
    " account_count BIGINT NOT NULL DEFAULT 0,"
    " record LONGBLOB,"
    " UNIQUE KEY dir_domains_name (name),"
    " UNIQUE KEY dir_domains_position (position)) ENGINE=InnoDB;"
    "CREATE TABLE IF NOT EXISTS dir_accounts ("
    " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    " domain_id BIGINT NOT NULL,"
    " idx BIGINT NOT NULL,"
    " type BIGINT NOT NULL,"
    " mailbox VARBINARY(1024) NOT NULL,"
    " name_text LONGBLOB NOT NULL,"
    " aliases LONGBLOB NOT NULL,"
    " has_group BIGINT NOT NULL,"
    " password LONGBLOB NOT NULL,"
    " record LONGBLOB NOT NULL,"
    " folder_key VARBINARY(1024),"
    " UNIQUE KEY dir_accounts_by_index (domain_id, idx),"
    " KEY dir_accounts_by_folder (folder_key),"
    " KEY dir_accounts_by_mailbox (mailbox, type),"
    " KEY dir_accounts_with_groups (domain_id, has_group, idx),"
    " KEY dir_accounts_by_type (domain_id, type, idx)) ENGINE=InnoDB;"
    "CREATE TABLE IF NOT EXISTS dir_aliases ("
    " account_id BIGINT NOT NULL,"
    " domain_id BIGINT NOT NULL,"
    " item VARBINARY(1024) NOT NULL,"
    " KEY dir_aliases_by_account (account_id),"
    " KEY dir_aliases_by_item (domain_id, item)) ENGINE=InnoDB"};

constexpr const char* kLastSchemaObject = "dir_aliases_by_item";

bool SchemaComplete(Conn* db) {
  // On MariaDB each table is made with its indexes in one statement, and
  // the tables a connection has seen are remembered.
  if (DialectOf(db) == Dialect::MySql)
    return TableExists(db, "dir_domains") && TableExists(db, "dir_accounts") && TableExists(db, "dir_aliases");
  Stmt s(db, "SELECT 1 FROM sqlite_master WHERE name = ?");
  s.Bind(1, std::string_view(kLastSchemaObject));
  return s.Step();
}

// Creates the directory tables on first use, when none of them is there.
// A directory that lost some of its tables is damaged: making them again
// empty would answer as if the directory were smaller (and let a taken
// alias be given twice), so the call fails instead. DBCreateTables and
// DBUpdateDB still make what is missing on request.
bool EnsureDirectory(Conn* db) {
  if (SchemaComplete(db)) return true;
  // On a server another host may be making the tables at this moment,
  // holding the write lock until all are there: wait for it, then look again.
  if (DialectOf(db) == Dialect::MySql) {
    Transaction wait(db);
    if (!wait.ok() || !wait.Commit()) return FailWith("cannot look at the directory tables");
    if (SchemaComplete(db)) return true;
  }
  std::string missing;
  bool some = false;
  for (const char* table : {"dir_domains", "dir_accounts", "dir_aliases"}) {
    if (TableExists(db, table))
      some = true;
    else
      missing += std::string(missing.empty() ? "" : ", ") + table;
  }
  if (some && !missing.empty()) return Fail("the directory tables are incomplete (missing: " + missing + ")");
  if (!EnsureSchema(db, kSchema)) return FailWith("cannot create the directory tables");
  return true;
}

bool UpdateFolderKeys(Conn* db, const std::string& where, int64_t id);

// True when the connection was made and has the directory tables (error
// set otherwise).
bool Ready(const Lease& db) { return db && EnsureDirectory(db.handle()) && EnsureFolderKeys(db.handle()); }

// ---- Record images -------------------------------------------------------------

using U = TUserSettings::User;

std::string ToLower(std::string_view s) { return LowerCase(s); }

// Lower-cased, trimmed alias items, empty ones dropped (as ListsIntersect
// reads a list).
std::vector<std::string> AliasItems(const std::string& list) {
  TStringArray items;
  SplitToArray(LowerCase(list), ';', items, true);
  std::vector<std::string> out(items.begin(), items.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool HasGroupItem(const std::vector<std::string>& items) {
  return std::any_of(items.begin(), items.end(), [](const std::string& i) { return !i.empty() && i[0] == '['; });
}

platform::RecordView View(const TDBUserSettings* account) {
  return platform::RecordView(account->bytes, DB_USER_SETTINGS_SIZE);
}

// What one account row holds, taken from a record handed in.
struct TAccountRow {
  uint8_t type = 0;
  std::string mailbox;
  std::string nameText;
  std::string aliases;
  std::vector<std::string> items;
  bool hasGroup = false;
  std::string password;  // stored form; empty for an empty password
  std::string image;     // the record with the password field emptied
  std::string folderKey;
};

// The row of an account of the domain named `domain` (lower case).
bool MakeRow(const TDBUserSettings* account, const std::string& domain, TAccountRow& row) {
  const platform::RecordView rec = View(account);
  row.folderKey = StoredMailboxFolderKey(TAccountRecordView(account->bytes, DB_USER_SETTINGS_SIZE), domain);
  row.type = TUserSettings::kType.Get(rec);
  row.aliases = TUserSettings::kAliases.Get(rec);
  row.items = AliasItems(row.aliases);
  if (row.items.empty()) return Fail("the account has no alias");
  row.hasGroup = HasGroupItem(row.items);
  row.nameText = ToLower(TUserSettings::kNameText.Get(rec));
  row.image.assign(reinterpret_cast<const char*>(account->bytes), DB_USER_SETTINGS_SIZE);
  if (row.type == kAccountUser) {
    row.mailbox = ToLower(U::kMailbox.Get(rec));
    const std::string plain = U::kPassword.Get(rec);
    if (!plain.empty()) row.password = EncipherStoredPassword(plain);
    // The plain password never reaches the database: its field is zeroed
    // whole, so no earlier, longer password survives past the length byte.
    std::memset(row.image.data() + U::kPassword.offset, 0, U::kPassword.Size());
  }
  return true;
}

// Fills a caller's record from a stored image and its stored password.
bool PutRecord(const std::string& image, const std::string& stored, TDBUserSettings* account) {
  if (image.size() != DB_USER_SETTINGS_SIZE) return Fail("a stored account record is damaged (wrong size)");
  if (!account) return true;
  std::memcpy(account->bytes, image.data(), DB_USER_SETTINGS_SIZE);
  if (account->bytes[0] == kAccountUser) {
    std::string plain;
    if (!stored.empty() && !DecipherStoredPassword(stored, plain))
      return Fail("a stored password cannot be read (damaged, or the password key changed)");
    U::kPassword.Set(platform::RecordSpan(account->bytes, DB_USER_SETTINGS_SIZE), plain);
  }
  return true;
}

// Reads columns `first` (record) and `first + 1` (password) of a row.
bool PutRecordFrom(const Stmt& s, int first, TDBUserSettings* account) {
  return PutRecord(s.Blob(first), s.Text(first + 1), account);
}

// ---- Folder keys -------------------------------------------------------------------

// Stores the folder key of every account row the condition keeps (SQL
// after "WHERE 1 = 1" over dir_accounts a; one "?" bound to id when id >= 0),
// computed from its record and its domain's name.
bool UpdateFolderKeys(Conn* db, const std::string& where, int64_t id) {
  std::vector<std::pair<int64_t, std::string>> keys;
  {
    Stmt s(db,
           "SELECT a.id, a.record, d.name FROM dir_accounts a LEFT JOIN dir_domains d ON d.id = a.domain_id"
           " WHERE 1 = 1" + where);
    if (id >= 0) s.Bind(1, id);
    while (s.Step()) {
      std::string image = s.Blob(1);
      image.resize(DB_USER_SETTINGS_SIZE, '\0');
      const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
      keys.emplace_back(s.Int(0), StoredMailboxFolderKey(TAccountRecordView(bytes, DB_USER_SETTINGS_SIZE), s.Text(2)));
    }
    if (s.failed()) return false;
  }
  Stmt u(db, "UPDATE dir_accounts SET folder_key = ? WHERE id = ?");
  for (const auto& [row, key] : keys) {
    u.Reset();
    u.Bind(1, key).Bind(2, row);
    if (!u.Run()) return false;
  }
  return true;
}

constexpr TDialectSql kFolderKeyColumn = {
    "SELECT 1 FROM pragma_table_info('dir_accounts') WHERE name = 'folder_key'",
    "SELECT 1 FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = 'dir_accounts'"
    " AND column_name = 'folder_key'"};

bool HasFolderKeyColumn(Conn* db, bool& failed) {
  Stmt s(db, kFolderKeyColumn);
  const bool has = s.Step();
  failed = s.failed();
  return has;
}

// The candidate keys of a DBFindFolderClash call: what the stored keys are
// compared with. `exact`: the keys and every folder above them that a
// stored key may name; `below`: the half-open ranges of the keys that lie
// below one; `anyBelow`: a key is the mail root itself, which every other
// folder of the mail root lies below.
struct TFolderLookup {
  std::vector<std::string> exact;
  std::vector<std::pair<std::string, std::string>> below;
  bool anyBelow = false;
};

void AddFolderCandidate(const std::string& key, TFolderLookup& lookup) {
  lookup.exact.push_back(key);
  if (key == ".") {
    lookup.anyBelow = true;
    return;
  }
  const bool absolute = key[0] == '\\' || key.find(':') != std::string::npos;
  // The folders above: each prefix that ends before a "\" (an absolute
  // key's leading "\" is its own first component), none of the leading ".."
  // run but its whole (those name folders beside, not above), and the mail
  // root for a relative key that does not climb.
  size_t ups = 0;
  while (key.size() >= ups * 3 + 2 && key.compare(ups * 3, 2, "..") == 0 &&
         (key.size() == ups * 3 + 2 || key[ups * 3 + 2] == '\\'))
    ++ups;
  if (!absolute && ups == 0) lookup.exact.push_back(".");
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '\\' || i == 0) continue;
    if (ups > 0 && i < ups * 3 - 1) continue;
    lookup.exact.push_back(key.substr(0, i));
  }
  if (key[0] == '\\') lookup.exact.push_back("\\");
  // Below: every key that starts with the key and a "\" ("\" itself: any
  // absolute key), as the range [key "\", key "]").
  const std::string stem = key == "\\" ? std::string() : key;
  lookup.below.emplace_back(stem + "\\", stem + "]");
}

// The lookup of keys separated by CR LF (a bare LF too; empty lines
// skipped), every form once.
TFolderLookup ParseFolderKeys(const std::string& text) {
  TFolderLookup lookup;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string key = text.substr(start, end - start);
    if (!key.empty() && key.back() == '\r') key.pop_back();
    if (!key.empty()) AddFolderCandidate(key, lookup);
    start = end + 1;
  }
  std::sort(lookup.exact.begin(), lookup.exact.end());
  lookup.exact.erase(std::unique(lookup.exact.begin(), lookup.exact.end()), lookup.exact.end());
  return lookup;
}

// 1 when an account other than (skipId, skipIndex) has a stored key the
// lookup meets, 0 when none, -1 on failure (error set). One indexed
// statement over the accounts alone (a join would let the planner walk a
// domain's accounts instead): the keys and the folders above them looked
// up exactly, each range below a key scanned; at most the skipped account
// and one other are read.
int32_t FolderClashIn(Conn* db, const TFolderLookup& lookup, int64_t skipId, int64_t skipIndex) {
  if (lookup.exact.empty()) return 0;
  std::string sql = "SELECT a.domain_id, a.idx FROM dir_accounts a WHERE a.folder_key IN (";
  for (size_t i = 0; i < lookup.exact.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  for (size_t i = 0; i < lookup.below.size(); ++i) sql += " OR (a.folder_key >= ? AND a.folder_key < ?)";
  if (lookup.anyBelow) sql += " OR a.folder_key > ''";
  sql += " LIMIT 2";
  Stmt s(db, sql, lookup.exact.size() + lookup.below.size() <= 64);
  int n = 0;
  for (const std::string& key : lookup.exact) s.Bind(++n, key);
  for (const auto& [from, to] : lookup.below) {
    s.Bind(++n, from);
    s.Bind(++n, to);
  }
  while (s.Step())
    if (!(s.Int(0) == skipId && s.Int(1) == skipIndex)) return 1;
  if (s.failed()) return int32_t(FailWith("cannot look up the mailbox folders"));
  return 0;
}


struct TDomainRow {
  int64_t id = 0;
  int64_t position = 0;
  int64_t count = 0;
  std::string name;
  std::string binding;
};

// The domain by name (any case); nullopt when unknown or on failure (error
// set either way; `failed` tells which).
std::optional<TDomainRow> FindDomain(Conn* db, const std::string& name, bool* failed = nullptr) {
  if (failed) *failed = false;
  Stmt s(db, "SELECT id, position, account_count, name, binding FROM dir_domains WHERE name = ?");
  s.Bind(1, ToLower(name));
  if (s.Step()) return TDomainRow{s.Int(0), s.Int(1), s.Int(2), s.Text(3), s.Text(4)};
  if (s.failed()) {
    if (failed) *failed = true;
    FailWith("cannot read the domain list");
  } else {
    Fail("unknown domain \"" + name + "\"");
  }
  return std::nullopt;
}

// Splits "alias@domain" at its last "@"; false without one.
bool SplitAddress(const std::string& address, std::string& alias, std::string& domain) {
  const size_t at = address.rfind('@');
  if (at == std::string::npos) return false;
  alias = address.substr(0, at);
  domain = address.substr(at + 1);
  return true;
}

// The index of the first account of the domain whose alias list shares an
// item with `aliases`, group items of the account allowed: the lowest
// index holding one of the items, unless an account before it with group
// items matches through a group. -1 when none; -2 on failure.
int32_t FirstMatch(Conn* db, int64_t domainId, const std::string& aliases) {
  const std::vector<std::string> wanted = AliasItems(aliases);
  if (wanted.empty()) return -1;
  int64_t best = -1;
  {
    Stmt s(db,
           "SELECT min(a.idx) FROM dir_aliases x JOIN dir_accounts a ON a.id = x.account_id"
           " WHERE x.domain_id = ? AND x.item = ?");
    for (const std::string& item : wanted) {
      s.Reset();
      s.Bind(1, domainId).Bind(2, item);
      if (s.Step()) {
        if (!s.IsNull(0) && (best < 0 || s.Int(0) < best)) best = s.Int(0);
      } else if (s.failed()) {
        FailWith("cannot look up an alias");
        return -2;
      }
    }
  }
  Stmt g(db, "SELECT idx, aliases FROM dir_accounts WHERE domain_id = ? AND has_group = 1 AND idx < ? ORDER BY idx");
  g.Bind(1, domainId).Bind(2, best < 0 ? int64_t(INT32_MAX) : best);
  while (g.Step())
    if (ListsIntersect(aliases, g.Text(1), true)) return int32_t(g.Int(0));
  if (g.failed()) {
    FailWith("cannot look up an alias");
    return -2;
  }
  return int32_t(best);
}

// The ids of the user accounts of the domain whose alias list shares an
// item with `alias` (group items of the account allowed), by index.
bool AliasCandidates(Conn* db, int64_t domainId, const std::string& alias, std::vector<int64_t>& ids) {
  std::map<int64_t, int64_t> byIndex;
  {
    Stmt s(db,
           "SELECT a.idx, a.id FROM dir_aliases x JOIN dir_accounts a ON a.id = x.account_id"
           " WHERE x.domain_id = ? AND x.item = ? AND a.type = 0");
    for (const std::string& item : AliasItems(alias)) {
      s.Reset();
      s.Bind(1, domainId).Bind(2, item);
      while (s.Step()) byIndex[s.Int(0)] = s.Int(1);
      if (s.failed()) return FailWith("cannot look up an alias");
    }
  }
  Stmt g(db, "SELECT idx, id, aliases, type FROM dir_accounts WHERE domain_id = ? AND has_group = 1 ORDER BY idx");
  g.Bind(1, domainId);
  while (g.Step())
    if (g.Int(3) == kAccountUser && ListsIntersect(alias, g.Text(2), true)) byIndex[g.Int(0)] = g.Int(1);
  if (g.failed()) return FailWith("cannot look up an alias");
  for (const auto& [index, id] : byIndex) ids.push_back(id);
  return true;
}

// Inserts the alias items of account `id`.
bool InsertAliasItems(Conn* db, int64_t id, int64_t domainId, const std::vector<std::string>& items) {
  Stmt s(db, "INSERT INTO dir_aliases(account_id, domain_id, item) VALUES(?, ?, ?)");
  for (const std::string& item : items) {
    s.Reset();
    s.Bind(1, id).Bind(2, domainId).Bind(3, item);
    if (!s.Run()) return false;
  }
  return true;
}

// Closes the gap a removed row at `from` left in a dense numbering: every
// number above it moves down by one. Done in two steps through negative
// numbers, so the unique index never sees two rows with one number.
bool CloseGap(Conn* db, const char* table, const char* column, const char* scope, int64_t scopeId, int64_t from) {
  const std::string where = scope ? std::string(" AND ") + scope + " = ?" : std::string();
  const std::string c = column;
  Stmt neg(db, "UPDATE " + std::string(table) + " SET " + c + " = -" + c + " WHERE " + c + " > ?" + where);
  neg.Bind(1, from);
  if (scope) neg.Bind(2, scopeId);
  if (!neg.Run()) return false;
  Stmt pos(db, "UPDATE " + std::string(table) + " SET " + c + " = -" + c + " - 1 WHERE " + c + " < 0" + where);
  if (scope) pos.Bind(1, scopeId);
  return pos.Run();
}

// ---- The query matcher -------------------------------------------------------------

std::atomic<TDBQueryMatcher> gMatcher{nullptr};

// ---- Login searches ----------------------------------------------------------------

struct TAuthSearch {
  std::vector<int64_t> ids;  // account ids, in the order they are yielded
  size_t next = 0;
  uint64_t age = 0;
};

platform::Mutex gAuthMu;
std::map<int32_t, TAuthSearch> gAuthSearches;
std::map<uint64_t, int32_t> gAuthByAge;
int32_t gNextAuthHandle = 1;
uint64_t gAuthAge = 0;

int32_t OpenAuthSearch(std::vector<int64_t> ids) {
  std::lock_guard<platform::Mutex> g(gAuthMu);
  int32_t handle = gNextAuthHandle;
  while (gAuthSearches.count(handle)) handle = handle == INT32_MAX ? 1 : handle + 1;
  gNextAuthHandle = handle == INT32_MAX ? 1 : handle + 1;
  const uint64_t age = ++gAuthAge;
  gAuthSearches[handle] = TAuthSearch{std::move(ids), 0, age};
  gAuthByAge[age] = handle;
  // A search nobody ended must not pin memory for ever.
  while (gAuthSearches.size() > kMaxAuthSearches) {
    auto oldest = gAuthByAge.begin();
    gAuthSearches.erase(oldest->second);
    gAuthByAge.erase(oldest);
  }
  return handle;
}

// The next account id of search `handle` (restarting when first); false at
// the end or for an unknown handle.
bool NextAuthCandidate(int32_t handle, bool first, int64_t& id, bool& known) {
  std::lock_guard<platform::Mutex> g(gAuthMu);
  auto it = gAuthSearches.find(handle);
  known = it != gAuthSearches.end();
  if (!known) return false;
  if (first) it->second.next = 0;
  if (it->second.next >= it->second.ids.size()) return false;
  id = it->second.ids[it->second.next++];
  return true;
}

bool CloseAuthSearch(int32_t handle) {
  std::lock_guard<platform::Mutex> g(gAuthMu);
  auto it = gAuthSearches.find(handle);
  if (it == gAuthSearches.end()) return false;
  gAuthByAge.erase(it->second.age);
  gAuthSearches.erase(it);
  return true;
}

// ---- Enumerator --------------------------------------------------------------------

// The back end's own state in the enumerator's file-state area: a mark that
// DBInitUsers opened it, whether it walks every domain, and (then) the list
// position of the domain of the record last read (-1 before the first).
constexpr size_t kStateMark = DBENUM_FILE_STATE;
constexpr size_t kStateAll = DBENUM_FILE_STATE + 4;
constexpr size_t kStateDomainPos = DBENUM_FILE_STATE + 8;
constexpr int32_t kEnumMark = 0x4E454244;
static_assert(kStateDomainPos + 4 <= DBENUM_FILE_STATE + DBENUM_FILE_STATE_SIZE);

int32_t GetInt(const TAccountEnum* e, size_t offset) {
  int32_t v = 0;
  std::memcpy(&v, e->bytes + offset, sizeof v);
  return v;
}
void PutInt(TAccountEnum* e, size_t offset, int32_t v) { std::memcpy(e->bytes + offset, &v, sizeof v); }

constexpr platform::ShortStringField kEnumDomain{DBENUM_DOMAIN, DBENUM_DOMAIN_CAPACITY};
constexpr platform::ShortStringField kEnumQuery{DBENUM_QUERY, DBENUM_QUERY_CAPACITY};

platform::RecordSpan EnumSpan(TAccountEnum* e) { return platform::RecordSpan(e->bytes, DB_ACCOUNT_ENUM_SIZE); }

// The account type an enumeration's query text asks for when it is exactly
// "U_Type = n" (any case, blanks allowed), so that rows of other types need
// not be read at all; -1 for any other text. The list types 1 and 6 are left
// to the matcher: a list server is stored as type 1 and queried as 6.
int32_t TypeOfQuery(const std::string& query) {
  std::string q = Trim(query);
  if (q.size() < 7 || ToLower(q.substr(0, 6)) != "u_type") return -1;
  q = Trim(q.substr(6));
  if (q.empty() || q[0] != '=') return -1;
  q = Trim(q.substr(1));
  if (q.empty() || q.size() > 3 || q.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int32_t type = std::stoi(q);
  return type > 255 || type == kAccountList || type == kAccountListServer ? -1 : type;
}

// A connection opened on first need: reads served from the read-ahead
// need none.
class LazyDb {
public:
  Conn* get() {
    if (!tried_) {
      tried_ = true;
      lease_ = OpenCurrent();
      if (lease_ && !Ready(lease_)) lease_ = Lease();
    }
    return lease_ ? lease_.handle() : nullptr;
  }

private:
  Lease lease_;
  bool tried_ = false;
};

// Rows read ahead for open enumerations, so that a walk does not pay a read
// transaction per record. Only stored images and stored passwords are kept
// (never a plain password), no transaction stays open, and the table is
// bounded: an enumeration that is abandoned just loses its entry.
struct TAheadRow {
  std::string record;
  std::string password;
  std::string domain;
  int32_t domainPos = -1;
  int32_t idx = 0;
};
struct TReadAhead {
  std::deque<TAheadRow> rows;
  int32_t position = -1;   // the enumerator's position the front row follows
  int32_t domainPos = -1;  // and its domain position
  uint64_t used = 0;
};
constexpr size_t kAheadRows = 64;
constexpr size_t kAheadEnumerations = 64;
constexpr size_t kStateAheadId = DBENUM_FILE_STATE + 12;
static_assert(kStateAheadId + 8 <= DBENUM_FILE_STATE + DBENUM_FILE_STATE_SIZE);
platform::Mutex gAheadMu;
std::unordered_map<uint64_t, TReadAhead> gAhead;
uint64_t gAheadClock = 0;
std::atomic<uint64_t> gNextAheadId{1};

uint64_t AheadId(const TAccountEnum* e) {
  uint64_t id = 0;
  std::memcpy(&id, e->bytes + kStateAheadId, sizeof id);
  return id;
}

void DropAhead(const TAccountEnum* e) {
  if (const uint64_t id = AheadId(e)) {
    std::lock_guard<platform::Mutex> g(gAheadMu);
    gAhead.erase(id);
  }
}

// Reads up to kAheadRows rows that follow the enumerator's place (of the
// query's type when TypeOfQuery gives one): in its domain below the count
// it was opened with, or, walking every domain, on through the following
// domains in list order. False with none (`failed` tells a failure).
bool FetchAhead(Conn* db, TAccountEnum* e, std::deque<TAheadRow>& rows, bool& failed) {
  const int32_t position = GetInt(e, DBENUM_POSITION);
  const int32_t type = TypeOfQuery(kEnumQuery.Get(EnumSpan(e)));
  const std::string typed = type >= 0 ? " AND a.type = ?" : "";
  const std::string limit = " ORDER BY a.idx LIMIT " + std::to_string(kAheadRows);
  if (e->bytes[kStateAll] == 0) {
    Stmt s(db,
           "SELECT a.record, a.password, a.idx FROM dir_accounts a JOIN dir_domains d ON d.id = a.domain_id"
           " WHERE d.name = ? AND a.idx > ? AND a.idx < ?" + typed + limit);
    s.Bind(1, ToLower(kEnumDomain.Get(EnumSpan(e)))).Bind(2, int64_t(position));
    s.Bind(3, int64_t(GetInt(e, DBENUM_RECORD_COUNT)));
    if (type >= 0) s.Bind(4, int64_t(type));
    while (s.Step()) rows.push_back(TAheadRow{s.Blob(0), s.Text(1), std::string(), -1, int32_t(s.Int(2))});
    failed = s.failed();
    if (failed) return FailWith("cannot read the next account");
    return !rows.empty();
  }
  int32_t domainPos = GetInt(e, kStateDomainPos);
  int64_t after = int64_t(position);
  Stmt s(db,
         "SELECT a.record, a.password, d.name, d.position, a.idx FROM dir_accounts a"
         " JOIN dir_domains d ON d.id = a.domain_id WHERE d.position = ? AND a.idx > ?" + typed + limit);
  Stmt next(db, "SELECT position FROM dir_domains WHERE position > ? AND account_count > 0 ORDER BY position LIMIT 1");
  while (rows.size() < kAheadRows) {
    s.Reset();
    s.Bind(1, int64_t(domainPos)).Bind(2, after);
    if (type >= 0) s.Bind(3, int64_t(type));
    while (s.Step())
      rows.push_back(TAheadRow{s.Blob(0), s.Text(1), s.Text(2), int32_t(s.Int(3)), int32_t(s.Int(4))});
    if (s.failed()) {
      failed = true;
      return FailWith("cannot read the next account");
    }
    if (!rows.empty()) break;  // the rest of this domain is read; the next call goes on
    next.Reset();
    next.Bind(1, int64_t(domainPos));
    if (!next.Step()) {
      failed = next.failed();
      if (failed) return FailWith("cannot read the domain list");
      break;
    }
    domainPos = int32_t(next.Int(0));
    after = -1;
  }
  return !rows.empty();
}

// Reads the next record of an open enumeration into it (of the query's
// type when TypeOfQuery gives one, else regardless of the query). False at
// the end or on failure (`failed` tells which).
bool ReadNextRecord(LazyDb& db, TAccountEnum* e, bool& failed) {
  failed = false;
  auto* record = reinterpret_cast<TDBUserSettings*>(e->bytes + DBENUM_RECORD);
  const bool all = e->bytes[kStateAll] != 0;
  const int32_t position = GetInt(e, DBENUM_POSITION);
  const int32_t domainPos = all ? GetInt(e, kStateDomainPos) : -1;
  uint64_t id = AheadId(e);
  if (id == 0) {
    id = gNextAheadId.fetch_add(1);
    std::memcpy(e->bytes + kStateAheadId, &id, sizeof id);
  }
  TAheadRow row;
  bool have = false;
  {
    std::lock_guard<platform::Mutex> g(gAheadMu);
    auto it = gAhead.find(id);
    if (it != gAhead.end() && !it->second.rows.empty() && it->second.position == position &&
        it->second.domainPos == domainPos) {
      row = std::move(it->second.rows.front());
      it->second.rows.pop_front();
      it->second.position = row.idx;
      it->second.domainPos = row.domainPos;
      it->second.used = ++gAheadClock;
      have = true;
    }
  }
  if (!have) {
    if (!all && position + 1 >= GetInt(e, DBENUM_RECORD_COUNT)) return false;
    Conn* h = db.get();
    if (!h) {
      failed = true;
      return false;
    }
    std::deque<TAheadRow> rows;
    if (!FetchAhead(h, e, rows, failed)) {
      if (!failed && !all) PutInt(e, DBENUM_POSITION, GetInt(e, DBENUM_RECORD_COUNT) - 1);
      return false;
    }
    row = std::move(rows.front());
    rows.pop_front();
    std::lock_guard<platform::Mutex> g(gAheadMu);
    if (gAhead.size() >= kAheadEnumerations && !gAhead.count(id)) {
      auto oldest = gAhead.begin();
      for (auto it = gAhead.begin(); it != gAhead.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
      gAhead.erase(oldest);
    }
    gAhead[id] = TReadAhead{std::move(rows), row.idx, row.domainPos, ++gAheadClock};
  }
  if (!PutRecord(row.record, row.password, record)) {
    failed = true;
    return false;
  }
  if (all) {
    kEnumDomain.Set(EnumSpan(e), row.domain);
    PutInt(e, kStateDomainPos, row.domainPos);
  }
  PutInt(e, DBENUM_POSITION, row.idx);
  return true;
}

// Reads the next record the query matcher keeps; true when one was read.
bool NextMatching(LazyDb& db, TAccountEnum* e, bool& failed) {
  const TDBQueryMatcher matcher = gMatcher.load();
  const bool query = e->bytes[DBENUM_QUERY] != 0;
  while (ReadNextRecord(db, e, failed)) {
    if (!query || !matcher || matcher(e)) return true;
  }
  return false;
}

// Stores an account (DBSaveUsers); with keys, only when no other account's
// folder meets them (DBFindFolderClash): 2 then, with nothing written.
int32_t SaveUser(const char* domain, const TDBUserSettings* account, int32_t* index, const char* keys) {
  ClearError();
  if (!account || !index) return Fail("no record or index given");
  TAccountRow row;
  if (!MakeRow(account, ToLower(Arg(domain)), row)) return 0;
  Lease db = OpenCurrent();
  if (!Ready(db)) return 0;
  Conn* h = db.handle();
  // The index of an append is taken inside the write transaction, so two
  // concurrent appends never get the same one.
  Transaction t(h);
  if (!t.ok()) return FailWith("cannot store the account");
  auto d = FindDomain(h, Arg(domain));
  if (!d) return 0;
  const int64_t wanted = *index;
  int64_t stored = wanted;
  // The folder check and the write share the transaction, whose write lock
  // keeps every other writer (thread, process or host) out between them.
  if (keys) {
    const bool append = wanted == -1 || wanted == d->count;
    const int32_t clash = FolderClashIn(h, ParseFolderKeys(keys), d->id, append ? -1 : wanted);
    if (clash < 0) return 0;
    if (clash == 1) {
      Fail("the mailbox folder is another account's");
      return 2;
    }
  }
  if (wanted == -1 || wanted == d->count) {
    stored = d->count;
    Stmt ins(
        h,
        "INSERT INTO dir_accounts(domain_id, idx, type, mailbox, name_text, aliases, has_group, password, record,"
        " folder_key) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    ins.Bind(1, d->id).Bind(2, stored).Bind(3, int64_t(row.type)).Bind(4, row.mailbox);
    ins.BindBlob(5, row.nameText.data(), row.nameText.size()).Bind(6, row.aliases);
    ins.Bind(7, int64_t(row.hasGroup)).Bind(8, row.password).BindBlob(9, row.image.data(), row.image.size());
    ins.Bind(10, row.folderKey);
    if (!ins.Run()) return FailWith("cannot store the account");
    const int64_t id = LastInsertId(h);
    Stmt count(h, "UPDATE dir_domains SET account_count = account_count + 1 WHERE id = ?");
    count.Bind(1, d->id);
    if (!count.Run() || !InsertAliasItems(h, id, d->id, row.items)) return FailWith("cannot store the account");
  } else if (wanted >= 0 && wanted < d->count) {
    Stmt find(h, "SELECT id FROM dir_accounts WHERE domain_id = ? AND idx = ?");
    find.Bind(1, d->id).Bind(2, wanted);
    if (!find.Step()) return FailWith("cannot store the account: index " + std::to_string(wanted) + " is missing");
    const int64_t id = find.Int(0);
    find.Reset();
    Stmt upd(h,
             "UPDATE dir_accounts SET type = ?, mailbox = ?, name_text = ?, aliases = ?, has_group = ?,"
             " password = ?, record = ?, folder_key = ? WHERE id = ?");
    upd.Bind(1, int64_t(row.type)).Bind(2, row.mailbox).BindBlob(3, row.nameText.data(), row.nameText.size());
    upd.Bind(4, row.aliases).Bind(5, int64_t(row.hasGroup)).Bind(6, row.password);
    upd.BindBlob(7, row.image.data(), row.image.size()).Bind(8, row.folderKey).Bind(9, id);
    Stmt drop(h, "DELETE FROM dir_aliases WHERE account_id = ?");
    drop.Bind(1, id);
    if (!upd.Run() || !drop.Run() || !InsertAliasItems(h, id, d->id, row.items))
      return FailWith("cannot store the account");
  } else {
    return Fail("account index " + std::to_string(wanted) + " is out of range (the domain has " +
                std::to_string(d->count) + ")");
  }
  if (!t.Commit()) return FailWith("cannot store the account");
  *index = int32_t(stored);
  return 1;
}

}  // namespace

const TDialectSql& dbstore::DirectorySchema() { return kSchema; }

bool dbstore::EnsureFolderKeys(Conn* db) {
  const bool server = DialectOf(db) == Dialect::MySql;
  if (server) {
    if (FolderKeysEpochOf(db) == SchemaEpochOf(db)) return true;
  } else {
    Stmt s(db, "SELECT 1 FROM sqlite_master WHERE name = 'dir_accounts_by_folder'");
    if (s.Step()) return true;
    if (s.failed()) return FailWith("cannot look at the directory tables");
  }
  bool failed = false;
  // A server cannot add a column inside a transaction: the column and its
  // index come first (another host may add them at the same time), then
  // the keys are filled in one transaction. A row left without a key is
  // filled by the next connection that looks.
  if (server && !HasFolderKeyColumn(db, failed)) {
    if (failed) return FailWith("cannot look at the directory tables");
    if (!Exec(db,
              "ALTER TABLE dir_accounts ADD COLUMN IF NOT EXISTS folder_key VARBINARY(1024),"
              " ADD KEY IF NOT EXISTS dir_accounts_by_folder (folder_key)"))
      return FailWith("cannot add the folder keys to the directory");
  }
  const uint64_t epoch = SchemaEpochOf(db);
  Transaction t(db);
  if (!t.ok()) return FailWith("cannot add the folder keys to the directory");
  if (!server) {
    // Looked at again inside the transaction: another process may have
    // added the column meanwhile.
    const bool has = HasFolderKeyColumn(db, failed);
    if (failed || (!has && !Exec(db, "ALTER TABLE dir_accounts ADD COLUMN folder_key TEXT")))
      return FailWith("cannot add the folder keys to the directory");
  }
  if (!UpdateFolderKeys(db, " AND a.folder_key IS NULL", -1) ||
      (!server && !Exec(db, "CREATE INDEX IF NOT EXISTS dir_accounts_by_folder ON dir_accounts(folder_key)")) ||
      !t.Commit())
    return FailWith("cannot add the folder keys to the directory");
  if (server) FolderKeysEpochOf(db) = epoch;
  return true;
}

extern "C" {

// ---- Tables ------------------------------------------------------------------------

int32_t DBCreateTables(void) {
  return Guard(0, [&] {
    ClearError();
    Lease db = OpenCurrent();
    if (!db) return 0;
    return EnsureSchema(db.handle(), kSchema) && EnsureFolderKeys(db.handle())
               ? 1
               : int32_t(FailWith("cannot create the directory tables"));
  });
}

int32_t DBDropTables(void) {
  return Guard(0, [&] {
    ClearError();
    Lease db = OpenCurrent();
    if (!db) return 0;
    Transaction t(db.handle());
    if (!t.ok() || !Exec(db.handle(), "DROP TABLE IF EXISTS dir_aliases") ||
        !Exec(db.handle(), "DROP TABLE IF EXISTS dir_accounts") ||
        !Exec(db.handle(), "DROP TABLE IF EXISTS dir_domains") || !t.Commit())
      return int32_t(FailWith("cannot drop the directory tables"));
    return 1;
  });
}

int32_t DBUpdateDB(void) {
  return Guard(0, [&] {
    ClearError();
    Lease db = OpenCurrent();
    if (!db) return 0;
    return EnsureSchema(db.handle(), kSchema) && EnsureFolderKeys(db.handle())
               ? 1
               : int32_t(FailWith("cannot bring the directory tables up to date"));
  });
}

// ---- Accounts ----------------------------------------------------------------------

int32_t DBGetUsers(const char* domain, TDBUserSettings* account, int32_t index) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    Stmt s(db.handle(),
           "SELECT d.account_count, a.record, a.password FROM dir_domains d"
           " LEFT JOIN dir_accounts a ON a.domain_id = d.id AND a.idx = ? WHERE d.name = ?");
    s.Bind(1, int64_t(index)).Bind(2, ToLower(Arg(domain)));
    if (!s.Step()) {
      if (s.failed()) return FailWith("cannot read the accounts");
      return Fail("unknown domain \"" + Arg(domain) + "\"");
    }
    const int32_t count = int32_t(s.Int(0));
    if (account && !s.IsNull(1) && !PutRecordFrom(s, 1, account)) return 0;
    return count;
  });
}

int32_t DBGetUsersReal(const char* domain, TDBUserSettings* account, int32_t index) {
  return Guard(-1, [&]() -> int32_t {
    ClearError();
    Lease db = OpenCurrent();
    if (!Ready(db)) return -1;
    Stmt s(db.handle(),
           "SELECT d.account_count, a.record, a.password FROM dir_domains d"
           " LEFT JOIN dir_accounts a ON a.domain_id = d.id AND a.idx = ? WHERE d.name = ?");
    s.Bind(1, int64_t(index)).Bind(2, ToLower(Arg(domain)));
    if (!s.Step()) {
      if (s.failed())
        FailWith("cannot read the accounts");
      else
        Fail("unknown domain \"" + Arg(domain) + "\"");
      return -1;
    }
    const int32_t count = int32_t(s.Int(0));
    if (account && !s.IsNull(1) && !PutRecordFrom(s, 1, account)) return -1;
    return count;
  });
}

int32_t DBGetUsersIndex(const char* domain, const char* aliases) {
  return Guard(-1, [&]() -> int32_t {
    ClearError();
    Lease db = OpenCurrent();
    if (!Ready(db)) return -1;
    auto d = FindDomain(db.handle(), Arg(domain));
    if (!d) return -1;
    const int32_t i = FirstMatch(db.handle(), d->id, Arg(aliases));
    return i < 0 ? -1 : i;
  });
}

int32_t DBGetTotalUsers(void) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    Stmt s(db.handle(), "SELECT coalesce(sum(account_count), 0) FROM dir_domains");
    if (!s.Step()) return FailWith("cannot count the accounts");
    return int32_t(std::min<int64_t>(s.Int(0), INT32_MAX));
  });
}

int32_t DBGetLocalUser(const char* address, TDBUserSettings* account) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    std::string alias, domain;
    if (!SplitAddress(Arg(address), alias, domain)) return Fail("not an address: \"" + Arg(address) + "\"");
    if (!account) return Fail("no record buffer given");
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    auto d = FindDomain(db.handle(), domain);
    if (!d) return 0;
    const int32_t i = FirstMatch(db.handle(), d->id, alias);
    if (i < 0) return i == -1 ? Fail("no account \"" + Arg(address) + "\"") : false;
    Stmt s(db.handle(), "SELECT record, password FROM dir_accounts WHERE domain_id = ? AND idx = ?");
    s.Bind(1, d->id).Bind(2, int64_t(i));
    if (!s.Step()) return FailWith("cannot read the account");
    return PutRecordFrom(s, 0, account) ? 1 : 0;
  });
}

int32_t DBFindUserString(const char* text, TDBUserSettings* account, char* domainBuf, int32_t domainCap) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    if (!account) return Fail("no record buffer given");
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    // instr on blobs compares bytes: "%" and "_" are plain characters.
    const std::string wanted = ToLower(Arg(text));
    Stmt s(db.handle(),
           "SELECT a.record, a.password, d.name FROM dir_accounts a JOIN dir_domains d ON d.id = a.domain_id"
           " WHERE instr(a.name_text, ?) > 0 ORDER BY d.position, a.idx LIMIT 1");
    s.BindBlob(1, wanted.data(), wanted.size());
    if (!s.Step()) return s.failed() ? FailWith("cannot search the accounts") : false;
    if (!PutRecordFrom(s, 0, account)) return 0;
    PutText(domainBuf, domainCap, s.Text(2));
    return 1;
  });
}

int32_t DBSaveUsers(const char* domain, const TDBUserSettings* account, int32_t* index) {
  return Guard(0, [&]() -> int32_t { return SaveUser(domain, account, index, nullptr); });
}

int32_t DBSaveUsersFolderFree(const char* domain, const TDBUserSettings* account, int32_t* index, const char* keys) {
  return Guard(0, [&]() -> int32_t { return SaveUser(domain, account, index, keys); });
}

int32_t DBDeleteUsers(const char* domain, int32_t index) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    Conn* h = db.handle();
    Transaction t(h);
    if (!t.ok()) return FailWith("cannot delete the account");
    auto d = FindDomain(h, Arg(domain));
    if (!d) return 0;
    if (index < 0 || index >= d->count)
      return Fail("account index " + std::to_string(index) + " is out of range (the domain has " +
                  std::to_string(d->count) + ")");
    Stmt find(h, "SELECT id FROM dir_accounts WHERE domain_id = ? AND idx = ?");
    find.Bind(1, d->id).Bind(2, int64_t(index));
    if (!find.Step()) return FailWith("cannot delete the account: index " + std::to_string(index) + " is missing");
    const int64_t id = find.Int(0);
    find.Reset();
    Stmt items(h, "DELETE FROM dir_aliases WHERE account_id = ?");
    items.Bind(1, id);
    Stmt row(h, "DELETE FROM dir_accounts WHERE id = ?");
    row.Bind(1, id);
    Stmt count(h, "UPDATE dir_domains SET account_count = account_count - 1 WHERE id = ?");
    count.Bind(1, d->id);
    if (!items.Run() || !row.Run() || !CloseGap(h, "dir_accounts", "idx", "domain_id", d->id, index) || !count.Run() ||
        !t.Commit())
      return FailWith("cannot delete the account");
    return 1;
  });
}

int32_t DBInitUsers(const char* domain, TAccountEnum* accountEnum, int32_t position, int32_t skip) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    if (!accountEnum) return Fail("no enumerator given");
    TAccountEnum* e = accountEnum;
    e->bytes[DBENUM_OPEN_FLAG] = 0;
    const std::string name = Arg(domain);
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    int64_t count = 0;
    if (name.empty()) {
      Stmt s(db.handle(), "SELECT coalesce(sum(account_count), 0) FROM dir_domains");
      if (!s.Step()) return FailWith("cannot count the accounts");
      count = s.Int(0);
    } else {
      auto d = FindDomain(db.handle(), name);
      if (!d) return 0;
      count = d->count;
    }
    if (GetInt(e, kStateMark) == kEnumMark) DropAhead(e);
    std::memset(e->bytes + DBENUM_FILE_STATE, 0, DBENUM_FILE_STATE_SIZE);
    PutInt(e, kStateMark, kEnumMark);
    e->bytes[kStateAll] = name.empty() ? 1 : 0;
    PutInt(e, kStateDomainPos, -1);
    PutInt(e, DBENUM_POSITION, position < -1 ? -1 : position);
    PutInt(e, DBENUM_RECORD_COUNT, int32_t(std::min<int64_t>(count, INT32_MAX)));
    kEnumDomain.Set(EnumSpan(e), name);
    e->bytes[DBENUM_OPEN_FLAG] = 1;
    // As with a file: the records to skip are passed over (through the
    // query) only when there are more of them than that.
    if (skip > 0 && count >= int64_t(skip) + 1) {
      LazyDb lazy;
      for (int32_t i = 0; i < skip; ++i) {
        bool failed = false;
        if (!NextMatching(lazy, e, failed)) {
          if (failed) {
            e->bytes[DBENUM_OPEN_FLAG] = 0;
            return 0;
          }
          break;
        }
      }
    }
    return 1;
  });
}

int32_t DBNextUser(TAccountEnum* accountEnum) {
  return Guard(1, [&]() -> int32_t {
    ClearError();
    if (!accountEnum || !accountEnum->bytes[DBENUM_OPEN_FLAG]) return 1;
    if (GetInt(accountEnum, kStateMark) != kEnumMark) return !Fail("the enumerator was not opened by DBInitUsers");
    LazyDb db;
    bool failed = false;
    return NextMatching(db, accountEnum, failed) ? 0 : 1;
  });
}

int32_t DBDoneUsers(TAccountEnum* accountEnum) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    if (!accountEnum) return Fail("no enumerator given");
    // No transaction is held between calls: closing drops the rows read
    // ahead and marks the end.
    if (GetInt(accountEnum, kStateMark) == kEnumMark) DropAhead(accountEnum);
    accountEnum->bytes[DBENUM_OPEN_FLAG] = 0;
    return 1;
  });
}

int32_t DBSetQueryMatcher(TDBQueryMatcher matcher) {
  return Guard(0, [&] {
    gMatcher.store(matcher);
    return 1;
  });
}

// ---- Authentication ------------------------------------------------------------------

int32_t DBAuthenticateUser(const char* login, int32_t fullAddress) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    const std::string text = ToLower(Arg(login));
    if (text.empty()) return Fail("no login given");
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    std::vector<int64_t> ids;
    if (fullAddress) {
      std::string alias, domain;
      if (!SplitAddress(text, alias, domain)) return Fail("not a full address: \"" + text + "\"");
      auto d = FindDomain(db.handle(), domain);
      if (!d) return 0;
      if (!AliasCandidates(db.handle(), d->id, alias, ids)) return 0;
    } else {
      // Every domain in list order, then by index: user accounts whose
      // lower-cased mailbox name is the whole login.
      Stmt s(db.handle(),
             "SELECT a.id FROM dir_accounts a JOIN dir_domains d ON d.id = a.domain_id"
             " WHERE a.mailbox = ? AND a.type = 0 ORDER BY d.position, a.idx");
      s.Bind(1, text);
      while (s.Step()) ids.push_back(s.Int(0));
      if (s.failed()) return FailWith("cannot look up the login");
    }
    if (ids.empty()) return 0;
    return OpenAuthSearch(std::move(ids));
  });
}

int32_t DBAuthenticateNext(int32_t handle, int32_t notFirst, TDBUserSettings* account, int32_t* index, char* domainBuf,
                           int32_t domainCap) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    if (!account) return Fail("no record buffer given");
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    bool first = notFirst == 0;
    for (;;) {
      int64_t id = 0;
      bool known = false;
      if (!NextAuthCandidate(handle, first, id, known))
        return known ? false : Fail("unknown login search " + std::to_string(handle));
      first = false;
      Stmt s(db.handle(),
             "SELECT a.record, a.password, a.idx, d.name FROM dir_accounts a JOIN dir_domains d"
             " ON d.id = a.domain_id WHERE a.id = ?");
      s.Bind(1, id);
      if (!s.Step()) {
        if (s.failed()) return FailWith("cannot read a login candidate");
        continue;  // deleted since the search began
      }
      if (!PutRecordFrom(s, 0, account)) return 0;
      if (index) *index = int32_t(s.Int(2));
      PutText(domainBuf, domainCap, s.Text(3));
      return 1;
    }
  });
}

int32_t DBAuthenticateDone(int32_t handle, int32_t, int32_t, const TDBUserSettings*, const char*) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    return CloseAuthSearch(handle) ? 1 : Fail("unknown login search " + std::to_string(handle));
  });
}

// ---- Aliases ---------------------------------------------------------------------------

int32_t DBCheckNewAlias(const char* domain, const char* aliases) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    bool failed = false;
    auto d = FindDomain(db.handle(), Arg(domain), &failed);
    // A domain without accounts holds no alias, as a missing users.cfg.
    if (!d) {
      if (failed) return 0;
      ClearError();
      return 1;
    }
    const int32_t i = FirstMatch(db.handle(), d->id, Arg(aliases));
    return i == -1 ? 1 : 0;
  });
}

int32_t DBCheckForMailbox(const char* mailbox, const char* password, const char* aliases, const char* domain,
                          int32_t restricted) {
  return Guard(1, [&]() -> int32_t {
    ClearError();
    Lease db = OpenCurrent();
    if (!Ready(db)) return 1;
    bool failed = false;
    auto own = FindDomain(db.handle(), Arg(domain), &failed);
    if (failed) return 1;
    ClearError();
    // Only a domain with a binding narrows the search, as in file mode.
    const std::string ownBinding = own ? own->binding : std::string();
    const bool restrict = restricted && !ownBinding.empty();
    const std::string wantedPassword = Arg(password);
    const std::string ownAliases = Arg(aliases);
    Stmt s(db.handle(),
           "SELECT a.password, a.aliases, d.id, d.binding FROM dir_accounts a JOIN dir_domains d"
           " ON d.id = a.domain_id WHERE a.mailbox = ? AND a.type = 0 ORDER BY d.position, a.idx");
    s.Bind(1, ToLower(Arg(mailbox)));
    while (s.Step()) {
      const bool isOwn = own && s.Int(2) == own->id;
      if (restrict && !isOwn && !ListsIntersect(s.Text(3), ownBinding, false)) continue;
      std::string plain;
      const std::string stored = s.Text(0);
      if (!stored.empty() && !DecipherStoredPassword(stored, plain)) continue;
      if (plain != wantedPassword) continue;
      if (isOwn && ListsIntersect(s.Text(1), ownAliases, false)) continue;  // the account itself
      return 1;
    }
    return s.failed() ? int32_t(!FailWith("cannot look up the mailbox name")) : 0;
  });
}

// ---- Domains ---------------------------------------------------------------------------

int32_t DBGetDomain(const char* name, TDBDomainSettings* record) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    if (!record) return Fail("no record buffer given");
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    Stmt s(db.handle(), "SELECT record FROM dir_domains WHERE name = ?");
    s.Bind(1, ToLower(Arg(name)));
    if (!s.Step())
      return s.failed() ? FailWith("cannot read the domain") : Fail("unknown domain \"" + Arg(name) + "\"");
    if (s.IsNull(0)) return Fail("no record is stored for domain \"" + Arg(name) + "\"");
    const std::string bytes = s.Blob(0);
    if (bytes.size() != DB_DOMAIN_SETTINGS_SIZE)
      return Fail("the stored record of domain \"" + Arg(name) + "\" is damaged");
    std::memcpy(record->bytes, bytes.data(), DB_DOMAIN_SETTINGS_SIZE);
    return 1;
  });
}

int32_t DBSetDomain(const char* name, const TDBDomainSettings* record) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    if (!record) return Fail("no record given");
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    // Only a listed domain has a record: DBAddDomain comes first.
    Stmt s(db.handle(), "UPDATE dir_domains SET record = ? WHERE name = ?");
    s.BindBlob(1, record->bytes, DB_DOMAIN_SETTINGS_SIZE).Bind(2, ToLower(Arg(name)));
    if (!s.Run()) return FailWith("cannot store the domain record");
    if (Changes(db.handle()) == 0) return Fail("unknown domain \"" + Arg(name) + "\"");
    return 1;
  });
}

int32_t DBGetDomains(TDBDomainListItem* items, int32_t count) {
  return Guard(-1, [&]() -> int32_t {
    ClearError();
    if (count <= 0) return 0;
    if (!items) {
      Fail("no list buffer given");
      return -1;
    }
    Lease db = OpenCurrent();
    if (!Ready(db)) return -1;
    Stmt s(db.handle(), "SELECT name, binding FROM dir_domains ORDER BY position LIMIT ?");
    s.Bind(1, int64_t(count));
    int32_t filled = 0;
    while (s.Step()) {
      TDBDomainListItem& item = items[filled++];
      std::memset(item.bytes, 0, sizeof item.bytes);
      const std::string name = s.Text(0);
      const size_t n = std::min(name.size(), kMaxDomainName);
      item.bytes[0] = uint8_t(n);
      std::memcpy(item.bytes + 1, name.data(), n);
      if (!s.Text(1).empty()) item.bytes[DB_DOMAIN_LIST_ITEM_SIZE - 1] = 1;
    }
    if (s.failed()) {
      FailWith("cannot read the domain list");
      return -1;
    }
    return filled;
  });
}

int32_t DBGetDomainCount(void) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    Stmt s(db.handle(), "SELECT count(*) FROM dir_domains");
    if (!s.Step()) return FailWith("cannot count the domains");
    return int32_t(s.Int(0));
  });
}

namespace {
bool CheckDomainName(const std::string& name) {
  if (name.empty()) return Fail("no domain name given");
  if (name.size() > kMaxDomainName)
    return Fail("domain name \"" + name + "\" is longer than " + std::to_string(kMaxDomainName) + " bytes");
  return true;
}
}  // namespace

int32_t DBAddDomain(const char* name) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    const std::string key = ToLower(Arg(name));
    if (!CheckDomainName(key)) return 0;
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    Conn* h = db.handle();
    Transaction t(h);
    if (!t.ok()) return FailWith("cannot add the domain");
    bool failed = false;
    if (FindDomain(h, key, &failed)) return Fail("domain \"" + key + "\" already exists");
    if (failed) return 0;
    ClearError();
    Stmt s(h, "INSERT INTO dir_domains(name, position) SELECT ?, count(*) FROM dir_domains");
    s.Bind(1, key);
    if (!s.Run() || !t.Commit()) return FailWith("cannot add the domain");
    return 1;
  });
}

int32_t DBFindFolderClash(const char* keys, const char* skipDomain, int32_t skipIndex) {
  return Guard(-1, [&]() -> int32_t {
    ClearError();
    const TFolderLookup lookup = ParseFolderKeys(Arg(keys));
    if (lookup.exact.empty()) return 0;
    Lease db = OpenCurrent();
    if (!Ready(db)) return -1;
    // The skipped account's domain by id (none when it is not listed).
    int64_t skipId = -1;
    if (skipDomain && skipIndex >= 0) {
      bool failed = false;
      if (auto d = FindDomain(db.handle(), Arg(skipDomain), &failed)) skipId = d->id;
      if (failed) return -1;
      ClearError();
    }
    return FolderClashIn(db.handle(), lookup, skipId, skipIndex);
  });
}

int32_t DBRenameDomain(const char* oldName, const char* newName) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    const std::string to = ToLower(Arg(newName));
    if (!CheckDomainName(to)) return 0;
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    Conn* h = db.handle();
    Transaction t(h);
    if (!t.ok()) return FailWith("cannot rename the domain");
    auto d = FindDomain(h, Arg(oldName));
    if (!d) return 0;
    if (to != d->name) {
      bool failed = false;
      if (FindDomain(h, to, &failed)) return Fail("domain \"" + to + "\" already exists");
      if (failed) return 0;
      ClearError();
    }
    if (to.size() == kMaxDomainName && !d->binding.empty())
      return Fail("domain name \"" + to + "\" leaves no room for its IP binding flag");
    // The accounts refer to the domain by its id and follow it.
    Stmt s(h, "UPDATE dir_domains SET name = ? WHERE id = ?");
    s.Bind(1, to).Bind(2, d->id);
    // The folders of the accounts other than users lie in the domain's folder.
    if (!s.Run() || !UpdateFolderKeys(h, " AND a.type <> 0 AND a.domain_id = ?", d->id) || !t.Commit())
      return FailWith("cannot rename the domain");
    return 1;
  });
}

int32_t DBDeleteDomain(const char* name) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    Conn* h = db.handle();
    Transaction t(h);
    if (!t.ok()) return FailWith("cannot delete the domain");
    auto d = FindDomain(h, Arg(name));
    if (!d) return 0;
    Stmt items(h, "DELETE FROM dir_aliases WHERE domain_id = ?");
    items.Bind(1, d->id);
    Stmt accounts(h, "DELETE FROM dir_accounts WHERE domain_id = ?");
    accounts.Bind(1, d->id);
    Stmt domain(h, "DELETE FROM dir_domains WHERE id = ?");
    domain.Bind(1, d->id);
    if (!items.Run() || !accounts.Run() || !domain.Run() ||
        !CloseGap(h, "dir_domains", "position", nullptr, 0, d->position) || !t.Commit())
      return FailWith("cannot delete the domain");
    return 1;
  });
}

int32_t DBSetDomainIP(const char* name, const char* binding) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    const std::string text = Arg(binding);
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    Conn* h = db.handle();
    Transaction t(h);
    if (!t.ok()) return FailWith("cannot set the IP binding");
    auto d = FindDomain(h, Arg(name));
    if (!d) return 0;
    if (!text.empty() && d->name.size() >= kMaxDomainName)
      return Fail("domain name \"" + d->name + "\" leaves no room for its IP binding flag");
    Stmt s(h, "UPDATE dir_domains SET binding = ? WHERE id = ?");
    s.Bind(1, text).Bind(2, d->id);
    if (!s.Run() || !t.Commit()) return FailWith("cannot set the IP binding");
    return 1;
  });
}

int32_t DBMakeDomainPrimary(const char* newPrimary, const char* oldPrimary) {
  return Guard(0, [&]() -> int32_t {
    ClearError();
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    Conn* h = db.handle();
    Transaction t(h);
    if (!t.ok()) return FailWith("cannot change the primary domain");
    auto a = FindDomain(h, Arg(newPrimary));
    if (!a) return 0;
    auto b = FindDomain(h, Arg(oldPrimary));
    if (!b) return 0;
    if (a->id == b->id) return 1;
    // The two swap places, through a free position (-1).
    Stmt s(h, "UPDATE dir_domains SET position = ? WHERE id = ?");
    for (const auto& [position, id] :
         {std::pair{int64_t(-1), a->id}, std::pair{a->position, b->id}, std::pair{b->position, a->id}}) {
      s.Reset();
      s.Bind(1, position).Bind(2, id);
      if (!s.Run()) return FailWith("cannot change the primary domain");
    }
    if (!t.Commit()) return FailWith("cannot change the primary domain");
    return 1;
  });
}

// ---- Storage conversion -----------------------------------------------------------

}  // extern "C"

namespace {

// One domain of the file store: its list entry, IP binding, record and
// accounts (records unscrambled, passwords plain).
struct TFileDomain {
  std::string name;
  std::string binding;
  std::string record;  // empty when the domain has no domain.cfg
  std::vector<TDBUserSettings> accounts;
};

// The configuration folder of the installation, in the system's form.
std::string ConfigFolder() {
  std::string base = platform::ToSystemPath(BaseFolder());
  if (!base.empty() && base.back() != '\\') base += '\\';
  return base + "config\\";
}

std::string FirstLine(const std::string& text) {
  const size_t end = text.find_first_of("\r\n");
  return Trim(text.substr(0, end));
}

// Reads the directory of the file store: domains.cfg (96-byte entries, the
// binding flag at byte 95), and per domain bind.dat, domain.cfg and
// users.cfg (scrambled records).
bool ReadFileDirectory(std::vector<TFileDomain>& out) {
  const std::string config = ConfigFolder();
  std::string list;
  if (!TryLoadFileToString(config + "domains.cfg", list)) return Fail("cannot read domains.cfg of the installation");
  for (size_t off = 0; off + DB_DOMAIN_LIST_ITEM_SIZE <= list.size(); off += DB_DOMAIN_LIST_ITEM_SIZE) {
    const auto* item = reinterpret_cast<const uint8_t*>(list.data() + off);
    const size_t n = std::min<size_t>(item[0], DB_DOMAIN_LIST_ITEM_SIZE - 1);
    TFileDomain d;
    d.name = ToLower(std::string(reinterpret_cast<const char*>(item + 1), n));
    if (d.name.empty()) continue;
    if (!IsSafeDomainFolderName(d.name)) return Fail("domain \"" + d.name + "\" cannot be a folder name");
    const std::string folder = config + d.name + "\\";
    std::string text;
    if (n < DB_DOMAIN_LIST_ITEM_SIZE - 1 && item[DB_DOMAIN_LIST_ITEM_SIZE - 1] != 0 &&
        TryLoadFileToString(folder + "bind.dat", text))
      d.binding = FirstLine(text);
    if (TryLoadFileToString(folder + "domain.cfg", text) && !text.empty()) {
      text.resize(std::min<size_t>(text.size(), DB_DOMAIN_SETTINGS_SIZE));
      ScrambleRecord(reinterpret_cast<uint8_t*>(text.data()), text.size(), 0);
      text.resize(DB_DOMAIN_SETTINGS_SIZE, '\0');
      d.record = text;
    }
    std::string users;
    if (TryLoadFileToString(folder + "users.cfg", users)) {
      for (size_t r = 0; r + DB_USER_SETTINGS_SIZE <= users.size(); r += DB_USER_SETTINGS_SIZE) {
        TDBUserSettings account;
        std::memcpy(account.bytes, users.data() + r, DB_USER_SETTINGS_SIZE);
        ScrambleRecord(account.bytes, DB_USER_SETTINGS_SIZE, 0);
        const platform::RecordSpan rec(account.bytes, DB_USER_SETTINGS_SIZE);
        if (TUserSettings::kType.Get(rec) == kAccountUser) {
          const std::string field = U::kPassword.Get(rec);
          std::string plain;
          if (IsStoredPasswordForm(field)) {
            if (!DecipherStoredPassword(field, plain))
              return Fail("a stored password of domain \"" + d.name + "\" cannot be read");
            U::kPassword.Set(rec, plain.substr(0, U::kPassword.capacity));
          }
        }
        d.accounts.push_back(account);
      }
    }
    out.push_back(std::move(d));
  }
  return true;
}

// Replaces the database's directory with the file store's, in one
// transaction.
bool FilesToDatabase(Conn* h, const std::vector<TFileDomain>& domains, size_t& accounts) {
  Transaction t(h);
  if (!t.ok()) return FailWith("cannot convert the directory");
  if (!Exec(h, "DELETE FROM dir_aliases") || !Exec(h, "DELETE FROM dir_accounts") ||
      !Exec(h, "DELETE FROM dir_domains"))
    return FailWith("cannot convert the directory");
  Stmt dom(h, "INSERT INTO dir_domains(name, position, binding, account_count, record) VALUES(?, ?, ?, ?, ?)");
  Stmt acc(h,
           "INSERT INTO dir_accounts(domain_id, idx, type, mailbox, name_text, aliases, has_group, password, record,"
           " folder_key) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (size_t i = 0; i < domains.size(); ++i) {
    const TFileDomain& d = domains[i];
    dom.Reset();
    dom.Bind(1, d.name).Bind(2, int64_t(i)).Bind(3, d.binding).Bind(4, int64_t(d.accounts.size()));
    if (d.record.empty()) dom.BindNull(5);
    else dom.BindBlob(5, d.record.data(), d.record.size());
    if (!dom.Run()) return FailWith("cannot convert domain \"" + d.name + "\"");
    const int64_t domainId = LastInsertId(h);
    for (size_t j = 0; j < d.accounts.size(); ++j) {
      TAccountRow row;
      if (!MakeRow(&d.accounts[j], ToLower(d.name), row))
        return Fail("account " + std::to_string(j) + " of domain \"" + d.name + "\" has no alias");
      acc.Reset();
      acc.Bind(1, domainId).Bind(2, int64_t(j)).Bind(3, int64_t(row.type)).Bind(4, row.mailbox);
      acc.BindBlob(5, row.nameText.data(), row.nameText.size()).Bind(6, row.aliases);
      acc.Bind(7, int64_t(row.hasGroup)).Bind(8, row.password).BindBlob(9, row.image.data(), row.image.size());
      acc.Bind(10, row.folderKey);
      if (!acc.Run()) return FailWith("cannot convert domain \"" + d.name + "\"");
      if (!InsertAliasItems(h, LastInsertId(h), domainId, row.items))
        return FailWith("cannot convert domain \"" + d.name + "\"");
      ++accounts;
    }
  }
  return t.Commit() || FailWith("cannot convert the directory");
}

// Writes the database's directory as files: per domain users.cfg (passwords
// in stored form where it fits the field), domain.cfg and bind.dat, then
// domains.cfg. Each file is replaced whole.
bool DatabaseToFiles(Conn* h, size_t& domainCount, size_t& accounts) {
  const std::string config = ConfigFolder();
  std::string list;
  Stmt doms(h, "SELECT id, name, binding, record FROM dir_domains ORDER BY position");
  Stmt acc(h, "SELECT record, password FROM dir_accounts WHERE domain_id = ? ORDER BY idx");
  while (doms.Step()) {
    const int64_t id = doms.Int(0);
    const std::string name = doms.Text(1);
    const std::string binding = doms.Text(2);
    if (!IsSafeDomainFolderName(name)) return Fail("domain \"" + name + "\" cannot be a folder name");
    const std::string folder = config + name + "\\";
    if (!ForceDirectoriesByName(folder, false)) return Fail("cannot make the folder of domain \"" + name + "\"");
    std::string users;
    acc.Reset();
    acc.Bind(1, id);
    while (acc.Step()) {
      TDBUserSettings account;
      if (!PutRecordFrom(acc, 0, &account)) return false;
      const platform::RecordSpan rec(account.bytes, DB_USER_SETTINGS_SIZE);
      if (TUserSettings::kType.Get(rec) == kAccountUser) {
        const std::string plain = U::kPassword.Get(rec);
        if (!plain.empty() && StoredPasswordFits(plain, true)) U::kPassword.Set(rec, EncipherStoredPassword(plain));
      }
      ScrambleRecord(account.bytes, DB_USER_SETTINGS_SIZE, 0);
      users.append(reinterpret_cast<const char*>(account.bytes), DB_USER_SETTINGS_SIZE);
      ++accounts;
    }
    if (acc.failed()) return FailWith("cannot read the accounts of domain \"" + name + "\"");
    if (platform::ReplaceFile(folder + "users.cfg", false, users) != 0)
      return Fail("cannot write users.cfg of domain \"" + name + "\"");
    if (!doms.IsNull(3)) {
      std::string record = doms.Blob(3);
      ScrambleRecord(reinterpret_cast<uint8_t*>(record.data()), record.size(), 0);
      if (platform::ReplaceFile(folder + "domain.cfg", false, record) != 0)
        return Fail("cannot write domain.cfg of domain \"" + name + "\"");
    }
    if (!binding.empty()) {
      if (platform::ReplaceFile(folder + "bind.dat", false, binding + "\r\n") != 0)
        return Fail("cannot write bind.dat of domain \"" + name + "\"");
    } else {
      platform::DeleteFile(folder + "bind.dat", false);
    }
    std::string item(DB_DOMAIN_LIST_ITEM_SIZE, '\0');
    const size_t n = std::min<size_t>(name.size(), DB_DOMAIN_LIST_ITEM_SIZE - 1);
    item[0] = char(n);
    std::memcpy(&item[1], name.data(), n);
    if (!binding.empty() && n < DB_DOMAIN_LIST_ITEM_SIZE - 1) item[DB_DOMAIN_LIST_ITEM_SIZE - 1] = 1;
    list += item;
    ++domainCount;
  }
  if (doms.failed()) return FailWith("cannot read the domain list");
  if (platform::ReplaceFile(config + "domains.cfg", false, list) != 0) return Fail("cannot write domains.cfg");
  return true;
}

}  // namespace

extern "C" {

int32_t DBConvertStorage(int32_t toDatabase, char* messageBuf, int32_t messageCap) {
  const int32_t result = Guard(0, [&]() -> int32_t {
    ClearError();
    if (BaseFolder().empty()) return Fail("no installation folder (DBLoadConfig was not called)");
    Lease db = OpenCurrent();
    if (!Ready(db)) return 0;
    size_t domains = 0, accounts = 0;
    if (toDatabase) {
      std::vector<TFileDomain> files;
      if (!ReadFileDirectory(files) || !FilesToDatabase(db.handle(), files, accounts)) return 0;
      domains = files.size();
    } else if (!DatabaseToFiles(db.handle(), domains, accounts)) {
      return 0;
    }
    PutText(messageBuf, messageCap,
            "Converted " + std::to_string(domains) + " domains and " + std::to_string(accounts) + " accounts " +
                (toDatabase ? "into the database" : "into the files"));
    return 1;
  });
  if (!result) PutText(messageBuf, messageCap, "Conversion failed: " + LastError());
  return result;
}

}  // extern "C"
