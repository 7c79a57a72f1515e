// The account store. Divided into: settings and small helpers, the record
// file (reading, stored passwords), the per-domain lookup index, the account
// cache, lookups, enumeration, clash checks and searches, and the writers.
#include "core/AccountUnit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/AccessUnit.h"
#include "core/AccountPasswords.h"
#include "core/AccountSideFiles.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DatabaseBackEnd.h"
#include "core/DirectoryStorage.h"
#include "core/DomainUnit.h"
#include "core/GroupwareSync.h"
#include "core/LDAPUnit.h"
#include "core/MailboxFolders.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "core/UserGroups.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/ObjectCollection.h"
#include "foundation/StringUnit.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

namespace {

using platform::BoolField;
using platform::Int32Field;
using U = TUserSettings::User;

// ---- Settings and small helpers ------------------------------------------

constexpr Int32Field kCacheCapacity{26971};  // entries
constexpr Int32Field kCacheMemory{233};      // megabytes
constexpr BoolField kSearchAllDomains{1580};
constexpr BoolField kWelcomeMessage{1473};
constexpr BoolField kLDAPMirrorOn{207};

// Modes of the challenge data update: rename, delete.
constexpr int32_t kChallengeRename = 0;
constexpr int32_t kChallengeDelete = 1;

// Bytes one cache entry stands for when the capacity comes from memory.
constexpr int64_t kCacheEntryBytes = 11392;

constexpr size_t kRecordSize = kUserSettingsSize;

std::string Aliases(TAccountRecordView account) { return TUserSettings::kAliases.Get(account); }
uint8_t TypeOf(TAccountRecordView account) { return TUserSettings::kType.Get(account); }

TDBUserSettings* AsDB(TAccountRecordSpan account) { return reinterpret_cast<TDBUserSettings*>(account.data()); }

// A short string written without touching the bytes past its new length
// (they are the record's own and kept as they are).
void SetKeepingRest(const platform::ShortStringField& field, TAccountRecordSpan account, const std::string& value) {
  const size_t n = std::min(value.size(), field.capacity);
  account[field.offset] = uint8_t(n);
  if (n) std::memcpy(account.data() + field.offset + 1, value.data(), n);
}

// Deciphers a user record's stored password in place.
void DecryptPassword(TAccountRecordSpan account) {
  if (TypeOf(account) != kAccountUser) return;
  std::string password = U::kPassword.Get(account);
  if (!IsStoredPasswordForm(password)) return;
  CryptStoredPassword(password, false);
  SetKeepingRest(U::kPassword, account, password);
}

// ---- The record file ------------------------------------------------------

// Work counted for tests (AccountStoreWorkForTest).
std::atomic<int64_t> gRecordsRead{0};
std::atomic<int64_t> gFolderKeysMade{0};

// What identifies the content of users.cfg without reading it.
struct TUsersFileStamp {
  bool exists = false;
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int32_t mtimeNsec = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  platform::TDosDateTime dosTime = 0;
  bool operator==(const TUsersFileStamp&) const = default;
};

TUsersFileStamp UsersFileStampOf(const std::string& fileName) {
  TUsersFileStamp s;
  platform::FileInfo info;
  if (fileName.empty() || platform::GetFileInfo(fileName, false, info) != 0 || info.isDir) return s;
  s.exists = true;
  s.size = info.size;
  s.mtimeSec = info.mtimeSec;
  s.mtimeNsec = info.mtimeNsec;
  s.device = info.device;
  s.inode = info.inode;
  s.dosTime = info.dosTime;
  return s;
}

// The open users.cfg of a domain, read-only.
class TUsersFile {
public:
  explicit TUsersFile(const std::string& domain) {
    const std::string name = UsersFileOf(domain);
    if (name.empty() ||
        file_.Open(name, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0)
      return;
    int64_t size = 0;
    if (file_.Size(size) != 0) {
      file_.Close();
      return;
    }
    count_ = int32_t(std::min<int64_t>(size / int64_t(kRecordSize), INT32_MAX));
  }
  bool IsOpen() const { return file_.IsOpen(); }
  int32_t Count() const { return count_; }

  // Reads and unscrambles record index (password left as stored); false
  // past the end or on a read error.
  bool Read(int32_t index, TAccountRecordSpan account) {
    if (!file_.IsOpen() || index < 0 || index >= count_) return false;
    if (file_.Seek(int64_t(index) * int64_t(kRecordSize)) != 0) return false;
    return ReadNext(account);
  }
  // Reads up to wanted whole records from the file's position into buffer
  // (wanted x the record size bytes), each unscrambled; the number read.
  // Fewer than wanted at the end of the file or on a read error.
  int32_t ReadRun(uint8_t* buffer, int32_t wanted) {
    size_t got = 0;
    if (wanted <= 0 || file_.Read(buffer, size_t(wanted) * kRecordSize, got) != 0) return 0;
    const int32_t whole = int32_t(got / kRecordSize);
    gRecordsRead.fetch_add(whole, std::memory_order_relaxed);
    for (int32_t i = 0; i < whole; ++i) ScrambleRecord(buffer + size_t(i) * kRecordSize, kRecordSize, 0);
    return whole;
  }
  // Reads the record at the file's position.
  bool ReadNext(TAccountRecordSpan account) {
    size_t got = 0;
    gRecordsRead.fetch_add(1, std::memory_order_relaxed);
    if (file_.Read(account.data(), kRecordSize, got) != 0 || got != kRecordSize) return false;
    ScrambleRecord(account.data(), kRecordSize, 0);
    return true;
  }

private:
  platform::File file_;
  int32_t count_ = 0;
};

// Calls fn(index, record) for every record of the domain's users.cfg, in
// order, until fn answers true; the record handed over is unscrambled with
// its password as stored. False when users.cfg cannot be opened.
template <typename Fn>
bool ScanUsersFile(const std::string& domain, Fn&& fn) {
  TUsersFile file(domain);
  if (!file.IsOpen()) return false;
  TUserSettings record;
  for (int32_t i = 0; i < file.Count(); ++i) {
    if (!file.ReadNext(record.bytes)) break;  // a damaged tail ends the scan
    if (fn(i, TAccountRecordSpan(record.bytes))) break;
  }
  return true;
}

// ---- The per-domain lookup index -------------------------------------------

// Lower-cased, trimmed alias items (empty ones dropped), as ListsIntersect
// compares them.
std::vector<std::string> AliasItems(const std::string& list) {
  TStringArray items;
  SplitToArray(LowerCase(list), ';', items, true);
  return std::vector<std::string>(items.begin(), items.end());
}

bool HasGroupItem(const std::vector<std::string>& items) {
  return std::any_of(items.begin(), items.end(), [](const std::string& i) { return !i.empty() && i[0] == '['; });
}

void InsertSorted(std::vector<int32_t>& v, int32_t i) { v.insert(std::lower_bound(v.begin(), v.end(), i), i); }
void EraseSorted(std::vector<int32_t>& v, int32_t i) {
  auto it = std::lower_bound(v.begin(), v.end(), i);
  if (it != v.end() && *it == i) v.erase(it);
}

// The mailbox folder keys of one domain's records, made for one mail root.
// A key is MailboxFolderKey's components joined by "\" (only an absolute
// key's first component is a "\" itself): the folders below a key are then
// the keys that begin with it and a "\", which sort next to each other.
struct TFolderIndex {
  std::string mailRoot;
  // Folder key -> the records whose folder it is, ascending.
  std::map<std::string, std::vector<int32_t>> records;
  // The key of each record ("" without a folder).
  std::vector<std::string> keyOf;
};

std::string FolderIndexKey(const std::vector<std::string>& parts) {
  std::string key;
  for (const std::string& part : parts) {
    if (!key.empty()) key += '\\';
    key += part;
  }
  return key;
}

// The key of the folder made from a record's mailbox field
// (AccountMailboxFieldOf) below the current mail root.
std::string MakeFolderIndexKey(const std::string& field) {
  gFolderKeysMade.fetch_add(1, std::memory_order_relaxed);
  const std::string folder = GetMailboxPath(field, false, "");
  // A stored folder above the top names nothing to compare: unfiled, logged.
  if (MailboxFolderClimbsAboveTheTop(folder)) {
    LogMailboxFolderAboveTheTop(folder);
    return {};
  }
  return FolderIndexKey(MailboxFolderKey(folder));
}

void FileFolderKey(TFolderIndex& folders, int32_t i, std::string key) {
  if (size_t(i) >= folders.keyOf.size()) folders.keyOf.resize(size_t(i) + 1);
  if (!key.empty()) InsertSorted(folders.records[key], i);
  folders.keyOf[size_t(i)] = std::move(key);
}

void UnfileFolderKey(TFolderIndex& folders, int32_t i) {
  if (size_t(i) >= folders.keyOf.size()) return;
  auto it = folders.records.find(folders.keyOf[size_t(i)]);
  if (it != folders.records.end()) {
    EraseSorted(it->second, i);
    if (it->second.empty()) folders.records.erase(it);
  }
  folders.keyOf[size_t(i)].clear();
}

// The alias items and mailbox names of one domain's records.
struct TDomainIndex {
  TUsersFileStamp stamp;
  int32_t count = 0;
  // Alias item -> the records holding it, ascending.
  std::unordered_map<std::string, std::vector<int32_t>> aliases;
  // Lower-cased mailbox name of user records -> those records, ascending.
  std::unordered_map<std::string, std::vector<int32_t>> mailboxes;
  // Records whose alias list holds a group item, ascending, with that list.
  std::map<int32_t, std::string> groupItems;
  // Group and list records, ascending, with their type.
  std::map<int32_t, uint8_t> groupsAndLists;
  // What each record contributed, to take it out again on a rewrite.
  std::vector<std::vector<std::string>> itemsOf;
  std::vector<std::string> mailboxOf;
  // The path each record's mailbox folder is made from (AccountMailboxFieldOf).
  std::vector<std::string> folderFieldOf;
  // The folder keys, made from folderFieldOf on the first folder check and
  // again when the mail root changed; null until then. Read and replaced
  // under gIndexMu only.
  std::shared_ptr<TFolderIndex> folders;
};

// Enters record i; folderField is its AccountMailboxFieldOf, made by the
// caller before it takes gIndexMu (it may look at the domain list).
void IndexRecord(TDomainIndex& index, int32_t i, TAccountRecordView record, std::string folderField) {
  if (size_t(i) >= index.itemsOf.size()) {
    index.itemsOf.resize(size_t(i) + 1);
    index.mailboxOf.resize(size_t(i) + 1);
    index.folderFieldOf.resize(size_t(i) + 1);
  }
  const std::string list = Aliases(record);
  std::vector<std::string> items = AliasItems(list);
  for (const std::string& item : items) {
    auto& v = index.aliases[item];
    if (!std::binary_search(v.begin(), v.end(), i)) InsertSorted(v, i);
  }
  if (HasGroupItem(items)) index.groupItems[i] = list;
  const uint8_t type = TypeOf(record);
  if (type == kAccountGroup || type == kAccountList) index.groupsAndLists[i] = type;
  std::string mailbox;
  if (TypeOf(record) == kAccountUser) {
    mailbox = LowerCase(U::kMailbox.Get(record));
    InsertSorted(index.mailboxes[mailbox], i);
  }
  index.itemsOf[size_t(i)] = std::move(items);
  index.mailboxOf[size_t(i)] = std::move(mailbox);
  index.folderFieldOf[size_t(i)] = std::move(folderField);
  index.count = std::max(index.count, i + 1);
}

void UnindexRecord(TDomainIndex& index, int32_t i) {
  if (size_t(i) >= index.itemsOf.size()) return;
  for (const std::string& item : index.itemsOf[size_t(i)]) {
    auto it = index.aliases.find(item);
    if (it == index.aliases.end()) continue;
    EraseSorted(it->second, i);
    if (it->second.empty()) index.aliases.erase(it);
  }
  index.groupItems.erase(i);
  index.groupsAndLists.erase(i);
  auto m = index.mailboxes.find(index.mailboxOf[size_t(i)]);
  if (m != index.mailboxes.end()) {
    EraseSorted(m->second, i);
    if (m->second.empty()) index.mailboxes.erase(m);
  }
  index.itemsOf[size_t(i)].clear();
  index.mailboxOf[size_t(i)].clear();
  index.folderFieldOf[size_t(i)].clear();
}

// The indexes by lower-cased domain name. gIndexMu is a leaf: nothing is
// called while it is held but the index's own work and file reads.
platform::Mutex gIndexMu;
std::unordered_map<std::string, std::shared_ptr<TDomainIndex>> gIndexes;

std::shared_ptr<TDomainIndex> BuildIndex(const std::string& domain, const TUsersFileStamp& stamp) {
  auto index = std::make_shared<TDomainIndex>();
  index->stamp = stamp;
  TUsersFile file(domain);
  if (!file.IsOpen()) return index;
  // Read in runs of records: one system call for many.
  constexpr int32_t kRun = 64;
  std::vector<uint8_t> run(size_t(kRun) * kRecordSize);
  for (int32_t i = 0; i < file.Count();) {
    const int32_t wanted = std::min(kRun, file.Count() - i);
    const int32_t got = file.ReadRun(run.data(), wanted);
    for (int32_t k = 0; k < got; ++k) {
      const TAccountRecordView record(run.data() + size_t(k) * kRecordSize, kRecordSize);
      IndexRecord(*index, i + k, record, AccountMailboxFieldOf(record, domain));
    }
    if (got < wanted) break;  // a damaged tail: what was read stands
    i += got;
  }
  return index;
}

// The current index of the domain's users.cfg, built anew when the file
// changed since (time, size or inode). Null without users.cfg.
std::shared_ptr<const TDomainIndex> DomainIndex(const std::string& domain) {
  const std::string name = UsersFileOf(domain);
  if (name.empty()) return nullptr;
  const TUsersFileStamp stamp = UsersFileStampOf(name);
  if (!stamp.exists) return nullptr;
  const std::string key = LowerCase(domain);
  {
    std::lock_guard<platform::Mutex> g(gIndexMu);
    auto it = gIndexes.find(key);
    if (it != gIndexes.end() && it->second->stamp == stamp) return it->second;
  }
  std::shared_ptr<TDomainIndex> built = BuildIndex(domain, stamp);
  std::lock_guard<platform::Mutex> g(gIndexMu);
  gIndexes[key] = built;
  return built;
}

// After this process wrote record i of the domain (the caller holds global
// lock 0): the index follows the write when it was current before it, and
// is dropped otherwise.
void IndexAfterWrite(const std::string& domain, const TUsersFileStamp& before, int32_t i, TAccountRecordView record) {
  const TUsersFileStamp after = UsersFileStampOf(UsersFileOf(domain));
  const std::string key = LowerCase(domain);
  // The record's folder key, made before gIndexMu is taken (it reads the
  // settings); the mail root is read first, so a key made after a change
  // of it is never taken for the old root's.
  const std::string root = ::MailRoot();
  const std::string folderField = AccountMailboxFieldOf(record, domain);
  std::string folderKey = MakeFolderIndexKey(folderField);
  std::lock_guard<platform::Mutex> g(gIndexMu);
  auto it = gIndexes.find(key);
  if (it == gIndexes.end()) return;
  if (!(it->second->stamp == before) || !after.exists) {
    gIndexes.erase(it);
    return;
  }
  // Readers take their reference under gIndexMu, which is held here: when
  // the table's is the only one, nobody reads the index and it changes in
  // place; otherwise a reader keeps the old one and a changed copy replaces
  // it.
  if (it->second.use_count() != 1) it->second = std::make_shared<TDomainIndex>(*it->second);
  TDomainIndex& index = *it->second;
  UnindexRecord(index, i);
  IndexRecord(index, i, record, folderField);
  index.stamp = after;
  if (!index.folders) return;
  if (index.folders->mailRoot != root) {
    index.folders.reset();
    return;
  }
  // The same rule for the folder keys: a check in progress keeps its copy.
  if (index.folders.use_count() != 1) index.folders = std::make_shared<TFolderIndex>(*index.folders);
  UnfileFolderKey(*index.folders, i);
  FileFolderKey(*index.folders, i, std::move(folderKey));
}

// The folder keys of the domain's current index for the current mail root,
// made from the index's fields when it has none for that root yet.
std::shared_ptr<const TFolderIndex> FolderIndexOf(const std::string& domain,
                                                  const std::shared_ptr<const TDomainIndex>& index) {
  const std::string root = ::MailRoot();
  const std::string key = LowerCase(domain);
  {
    std::lock_guard<platform::Mutex> g(gIndexMu);
    if (index->folders && index->folders->mailRoot == root) return index->folders;
  }
  // The fields of an index a reader holds never change (a write copies it),
  // so the keys are made without the lock.
  auto built = std::make_shared<TFolderIndex>();
  built->mailRoot = root;
  for (size_t i = 0; i < index->folderFieldOf.size(); ++i)
    FileFolderKey(*built, int32_t(i), MakeFolderIndexKey(index->folderFieldOf[i]));
  std::lock_guard<platform::Mutex> g(gIndexMu);
  auto it = gIndexes.find(key);
  if (it != gIndexes.end() && it->second == index) it->second->folders = built;
  return built;
}

void DropIndex(const std::string& domain) {
  std::lock_guard<platform::Mutex> g(gIndexMu);
  gIndexes.erase(LowerCase(domain));
}

// The first record of the index whose alias list shares an item with
// aliases, as a scan from the first record finds it: the lowest record
// holding one of the items, unless a record before it with group items
// matches through a group. -1 when none.
int32_t FirstMatch(const TDomainIndex& index, const std::string& aliases) {
  const std::vector<std::string> wanted = AliasItems(aliases);
  if (wanted.empty()) return -1;
  int32_t best = -1;
  for (const std::string& item : wanted) {
    auto it = index.aliases.find(item);
    if (it != index.aliases.end() && !it->second.empty() && (best < 0 || it->second.front() < best))
      best = it->second.front();
  }
  for (const auto& [i, list] : index.groupItems) {
    if (best >= 0 && i >= best) break;
    if (ListsIntersect(aliases, list, true)) return i;
  }
  return best;
}

// ---- The account cache -------------------------------------------------------

class TAccountCacheObject;

// The cache's entries by what a login may give of them, so that a login
// looks at the entries it could name instead of walking the whole cache:
// lower-cased mailbox names of users, alias items (lower case), and the
// entries whose alias list holds a group item. Each map is ordered by the
// entries' insertion number. Guarded by global lock 4, like the cache;
// entries take themselves out when they change or are freed.
using TCacheEntrySet = std::map<uint64_t, TAccountCacheObject*>;
std::unordered_map<std::string, TCacheEntrySet> gCacheByMailbox;
std::unordered_map<std::string, TCacheEntrySet> gCacheByAlias;
TCacheEntrySet gCacheWithGroups;
uint64_t gCacheSequence = 0;

class TAccountCacheObject : public TExpireObject {
public:
  ~TAccountCacheObject() override { Unlist(); }
  std::string aliasKey;
  std::string domainKey;
  TUsersFileStamp file;  // users.cfg when stored; empty in storage mode 2
  TUserSettings record;

  // Enters the record's mailbox name and alias items in the login maps.
  void List() {
    Unlist();
    seq_ = ++gCacheSequence;
    hasMailbox_ = TypeOf(record.bytes) == kAccountUser;
    if (hasMailbox_) {
      mailbox_ = LowerCase(U::kMailbox.Get(record.bytes));
      gCacheByMailbox[mailbox_][seq_] = this;
    }
    items_ = AliasItems(Aliases(record.bytes));
    for (const std::string& item : items_) gCacheByAlias[item][seq_] = this;
    if (HasGroupItem(items_)) gCacheWithGroups[seq_] = this;
  }
  void Unlist() {
    if (!seq_) return;
    auto drop = [this](std::unordered_map<std::string, TCacheEntrySet>& map, const std::string& key) {
      auto it = map.find(key);
      if (it == map.end()) return;
      it->second.erase(seq_);
      if (it->second.empty()) map.erase(it);
    };
    if (hasMailbox_) drop(gCacheByMailbox, mailbox_);
    for (const std::string& item : items_) drop(gCacheByAlias, item);
    gCacheWithGroups.erase(seq_);
    seq_ = 0;
  }

private:
  uint64_t seq_ = 0;
  bool hasMailbox_ = false;
  std::string mailbox_;
  std::vector<std::string> items_;
};

// Guarded by global lock 4. Declared after the login maps, so that it is
// destroyed (freeing its entries, which leave the maps) before them.
std::unique_ptr<TExpireHashObjectCollection> gAccountCache;
// Set once the cache is made: until then a lookup looks at no file.
std::atomic<bool> gAccountCacheMade{false};

std::string CacheKey(const std::string& alias, const std::string& domain) {
  return CutTo(alias, 127) + "@" + CutTo(domain, 127);
}

// ---- Lookups -----------------------------------------------------------------

// The record of alias in the domain: the cache, then the index and the
// record it names. The password comes out deciphered.
bool FindInDomain(const std::string& alias, const std::string& domain, TAccountRecordSpan account, bool useCache) {
  const std::string aliasKey = LowerCase(alias);
  const std::string domainKey = LowerCase(domain);
  if (useCache && AccountCacheLookupOrStore(aliasKey, domainKey, account, true)) return true;
  auto index = DomainIndex(domain);
  if (!index) return false;
  const int32_t i = FirstMatch(*index, alias);
  if (i < 0) return false;
  TUsersFile file(domain);
  if (!file.Read(i, account)) return false;
  DecryptPassword(account);
  if (useCache) AccountCacheLookupOrStore(aliasKey, domainKey, account, false);
  return true;
}

bool FindAccountByAddressImpl(const std::string& address, TAccountRecordSpan account, bool followDomainRules,
                              std::string* domainOut, bool unknownUserForward) {
  std::string alias, domain;
  SplitAddressAliasDomain(address, alias, domain, false);
  if (domainOut) *domainOut = domain;
  ResolveDomainName(domain);
  if (alias.empty() || !IsLocalDomain(domain)) return false;
  StripSubAddress(alias, nullptr, false);
  const bool cache = !CachesOff();
  bool found = false;
  if (!StorageModeIsDatabase()) {
    found = FindInDomain(alias, domain, account, cache);
    if (!found && ServerSettings().Get(kSearchAllDomains)) {
      TDomainSettings own;
      if (LoadDomainByName(domain, own.bytes) && TDomainSettings::kDomainType.Get(own.bytes) == 0) {
        const int32_t count = DomainCount();
        for (int32_t d = 0; d < count && !found; ++d) found = FindInDomain(alias, GetDomainNameByIndex(d), account, false);
      }
    }
  } else {
    const std::string aliasKey = LowerCase(alias);
    const std::string domainKey = LowerCase(domain);
    found = cache && AccountCacheLookupOrStore(aliasKey, domainKey, account, true);
    if (!found && UseDatabase()) {
      const std::string key = alias + "@" + domain;
      found = InDatabasePool([&] { return CallDBGetLocalUser(key.c_str(), AsDB(account)); }) != 0;
      if (found && cache) AccountCacheLookupOrStore(aliasKey, domainKey, account, false);
    }
  }
  if (found || !(followDomainRules || unknownUserForward)) return found;

  TDomainSettings record;
  if (!LoadDomainByName(domain, record.bytes)) return false;
  const uint8_t type = TDomainSettings::kDomainType.Get(record.bytes);
  if (type != 0 && type != 2) return false;
  if (NeighbourHooks().IsDomainRedirectedUser(record.bytes.data(), alias)) {
    const std::string target = Trim(TDomainSettings::kRedirectAddress.Get(record.bytes));
    if (!target.empty() && target.find(';') == std::string::npos &&
        FindAccountByAddressImpl(target, account, false, nullptr, false)) {
      if (domainOut) *domainOut = GetEmailDomain(target);
      return true;
    }
  }
  if (type == 0) {
    if (unknownUserForward && TDomainSettings::kUnknownAction.Get(record.bytes) == 1) {
      const std::string forward = FirstItem(TDomainSettings::kForwardAddress.Get(record.bytes));
      if (!forward.empty()) return FindAccountByAddressImpl(forward, account, false, nullptr, false);
    }
    return false;
  }
  if (!followDomainRules) return false;
  const std::string target = Trim(TDomainSettings::kDomainValue.Get(record.bytes));
  if (target.empty()) return false;
  if (domainOut) *domainOut = target;
  return FindAccountByAddressImpl(Trim(alias) + "@" + target, account, false, nullptr, unknownUserForward);
}

// ---- Enumeration ---------------------------------------------------------------

// The files of file-mode enumerations, by the key kept in the enumerator's
// file state (the enumerator is the library's own, never a caller's). A
// reader holds its entry by a shared pointer, so an end of the enumeration
// on another thread never frees the file under it; the entry's mutex keeps
// the seek and read of one enumeration together.
//
// At most kMaxOpenEnumFiles entries keep their file open: unfinished
// enumerations (a caller may abandon any number) must not use up the
// process's descriptors. The least recently used gives its file up and
// opens users.cfg again by the domain's name on its next read.
struct TEnumFile {
  platform::Mutex mu;
  std::string domain;
  std::unique_ptr<TUsersFile> file;  // null while given up
  uint64_t lastUse = 0;              // under gEnumMu
};

constexpr size_t kMaxOpenEnumFiles = 64;

platform::Mutex gEnumMu;
std::unordered_map<int32_t, std::shared_ptr<TEnumFile>> gEnumFiles;
int32_t gNextEnumKey = 1;
uint64_t gEnumUseClock = 0;

constexpr size_t kEnumFileKey = DBENUM_FILE_STATE;

int32_t EnumInt(const TAccountEnum& e, size_t offset) {
  int32_t v = 0;
  std::memcpy(&v, e.bytes + offset, sizeof v);
  return v;
}
void SetEnumInt(TAccountEnum& e, size_t offset, int32_t v) { std::memcpy(e.bytes + offset, &v, sizeof v); }

std::atomic<TAccountEnumFilter> gEnumFilter{nullptr};

// Makes room for one more open enumeration file: past the cap, the least
// recently used other entries give their files up. Called with gEnumMu held
// (the file pointers change only under it).
void MakeRoomForEnumFile(const TEnumFile* keep) {
  std::vector<TEnumFile*> open;
  for (const auto& [key, entry] : gEnumFiles)
    if (entry->file && entry.get() != keep) open.push_back(entry.get());
  if (open.size() < kMaxOpenEnumFiles) return;
  std::sort(open.begin(), open.end(), [](const TEnumFile* a, const TEnumFile* b) { return a->lastUse < b->lastUse; });
  size_t excess = open.size() - kMaxOpenEnumFiles + 1;
  for (TEnumFile* entry : open) {
    if (excess == 0) break;
    // A reader holds an entry's mutex with gEnumMu released: a busy entry
    // is passed over.
    std::unique_lock<platform::Mutex> idle(entry->mu, std::try_to_lock);
    if (!idle.owns_lock()) continue;
    entry->file.reset();
    --excess;
  }
}

// Reads the next record of a file enumeration; false at the end.
bool ReadEnumRecord(TAccountEnum& e) {
  std::shared_ptr<TEnumFile> entry;
  {
    std::lock_guard<platform::Mutex> g(gEnumMu);
    auto it = gEnumFiles.find(EnumInt(e, kEnumFileKey));
    if (it != gEnumFiles.end()) {
      entry = it->second;
      entry->lastUse = ++gEnumUseClock;
    }
  }
  const int32_t position = EnumInt(e, DBENUM_POSITION);
  if (!entry || position + 1 >= EnumInt(e, DBENUM_RECORD_COUNT)) return false;
  std::unique_lock<platform::Mutex> reading(entry->mu);
  if (!entry->file) {
    // Given up for the cap: opened again (outside gEnumMu, a file open may
    // wait on the disk), then counted.
    reading.unlock();
    auto reopened = std::make_unique<TUsersFile>(entry->domain);
    if (!reopened->IsOpen()) return false;
    std::lock_guard<platform::Mutex> g(gEnumMu);
    MakeRoomForEnumFile(entry.get());
    reading.lock();
    if (!entry->file) entry->file = std::move(reopened);
  }
  TAccountRecordSpan record = AccountEnumRecord(e);
  if (!entry->file->Read(position + 1, record)) return false;
  reading.unlock();
  DecryptPassword(record);
  SetEnumInt(e, DBENUM_POSITION, position + 1);
  return true;
}

bool HasQuery(const TAccountEnum& e) { return e.bytes[DBENUM_QUERY] != 0; }

// Every user record of the domain through an enumeration with the query
// "U_Type = 0"; fn(record) answers true to stop.
template <typename Fn>
void ForEachUser(const std::string& domain, bool backEndFlag, Fn&& fn) {
  auto e = std::make_unique<TAccountEnum>();
  if (!BeginAccountEnum(domain, *e, "U_Type = 0", 0, backEndFlag)) return;
  while (!NextAccountEnum(*e)) {
    TAccountRecordSpan record = AccountEnumRecord(*e);
    if (TypeOf(record) == kAccountUser && fn(TAccountRecordView(record))) break;
  }
  EndAccountEnum(*e);
}

// ---- Writers -------------------------------------------------------------------

// Writes the stored form of record at index of an open users.cfg.
int WriteRecordAt(platform::File& file, int32_t index, TAccountRecordView account) {
  TUserSettings copy;
  std::memcpy(copy.bytes.data(), account.data(), kRecordSize);
  if (TypeOf(copy.bytes) == kAccountUser && PasswordEncryptionOn()) {
    std::string password = U::kPassword.Get(copy.bytes);
    CryptStoredPassword(password, true);
    SetKeepingRest(U::kPassword, copy.bytes, password);
  }
  ScrambleRecord(copy.bytes.data(), kRecordSize, 0);
  if (int e = file.Seek(int64_t(index) * int64_t(kRecordSize))) return e;
  if (int e = file.Write(copy.bytes.data(), kRecordSize)) return e;
  return file.Sync();
}

// The type-specific file of a record, resolved against the configuration
// folder; empty when the record has none.
std::string TypeSpecificFile(TAccountRecordView account) {
  std::string field;
  switch (TypeOf(account)) {
    case kAccountNotification: field = platform::ShortStringField{1304, 255}.Get(account); break;
    case kAccountRoute: field = platform::ShortStringField{773, 255}.Get(account); break;
    case kAccountCatalog: field = platform::ShortStringField{516, 255}.Get(account); break;
    default: return {};
  }
  field = Trim(field);
  std::string path;
  if (!field.empty()) ResolveConfigPath(field, "", path, false);
  return path;
}

// The member file of a group or list (the first item of its field),
// resolved against the configuration folder; empty for other records.
std::string MemberFileOf(TAccountRecordView account) {
  const uint8_t type = TypeOf(account);
  if (type != kAccountGroup && type != kAccountList) return {};
  const std::string memberFile = Trim(GetFieldByIndex(TUserSettings::List::kMemberFile.Get(account), 0, ';'));
  std::string path;
  if (!memberFile.empty()) ResolveConfigPath(memberFile, "", path, false);
  return path;
}

// Files of the configuration the store and the services keep for
// themselves: never an account's own file, whatever a record names.
bool IsStoreFileName(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  const std::string name = LowerCase(cut == std::string::npos ? path : path.substr(cut + 1));
  static const char* const kStoreFiles[] = {
      "path.dat",     "bind.dat",     "archivedomains.dat", "iplogin.dat",  "ldapbypass.dat", "sharedimap.dat",
      "template.dat", "filter.dat",   "webserver.dat",      "spam.dat",     "popsmtp.dat",    "messages.dat",
      "acl.dat",      "flagsext.dat", "responder.dat",      "useraccess.dat"};
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".cfg") == 0) return true;  // users.cfg, domains.cfg, ...
  if (name == kMailboxFolderClaimFileName) return true;  // a lock file removed under its holder would lock nothing
  return std::any_of(std::begin(kStoreFiles), std::end(kStoreFiles), [&](const char* f) { return name == f; });
}

// True when a record of any domain names the file at the Linux path file
// (the same file on disk) as its type-specific or member file.
bool NamedByAnyRecord(const std::string& file) {
  const platform::LinuxPath target{file};
  const int32_t domains = DomainCount();
  for (int32_t d = 0; d < domains; ++d) {
    auto e = std::make_unique<TAccountEnum>();
    if (!BeginAccountEnum(GetDomainNameByIndex(d), *e, "", 0, false)) continue;
    bool named = false;
    while (!named && !NextAccountEnum(*e)) {
      TAccountRecordView record = AccountEnumRecord(*e);
      for (const std::string& own : {TypeSpecificFile(record), MemberFileOf(record)}) {
        std::string path;
        if (!own.empty() && platform::ResolveName(own, false, path) == 0 &&
            platform::SameEntry(target, platform::LinuxPath{path}))
          named = true;
      }
    }
    EndAccountEnum(*e);
    if (named) return true;
  }
  return false;
}

// Deletes a file a deleted record named as its own, only when it is the
// record's alone: inside the configuration folder, not a file the store or
// the services keep, and named by no remaining record of any domain.
// Anything else is left where it is.
void DeleteOwnFile(const std::string& file) {
  if (file.empty() || IsStoreFileName(file)) return;
  std::string config, target;
  if (platform::ResolveName(GetConfigDir(), false, config) != 0 || platform::ResolveName(file, false, target) != 0)
    return;
  if (config.empty() || config.back() != '/') config += '/';
  // Containment on the resolved paths, with "." and ".." taken out.
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= target.size()) {
    size_t next = target.find('/', pos);
    if (next == std::string::npos) next = target.size();
    std::string part = target.substr(pos, next - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string normal;
  for (const std::string& p : parts) normal += "/" + p;
  if (normal.size() <= config.size() || normal.compare(0, config.size(), config) != 0) return;
  if (IsStoreFileName(normal) || NamedByAnyRecord(normal)) return;
  platform::DeleteFile(platform::LinuxPath(normal));
}

// The follow-ups of a user's save, in their order; a failure of one never
// changes the save's result.
void SaveFollowUps(const std::string& domain, TAccountRecordView account, const TUserSettings* stored, bool isNew,
                   bool aliasChanged, bool layoutChanged, const std::string& oldAddress,
                   const std::string& newAddress) {
  TNeighbourHooks& hooks = NeighbourHooks();
  const std::string path = U::kMailboxPath.Get(account);
  const std::string folder = GetMailboxPath(path, false, "");
  try {
    if (isNew && ServerSettings().Get(kWelcomeMessage) && !U::kRedirect.Get(account))
      hooks.PlaceWelcomeMessage(GetConfigDir() + "messages.dat", domain, account.data());
  } catch (...) {
  }
  if (!folder.empty()) DeleteFileByName(folder + kResponderStateFileName, false);
  // An inactivity limit is measured from active.dat: a new limit starts it.
  const std::string sideFolder = AccountSideFolder(account);
  if (U::kInactivityDays.Get(account) != 0 && !sideFolder.empty() &&
      !FileExistsByName(sideFolder + kActivityFileName, false))
    TouchActivityFile(sideFolder + kActivityFileName, true);
  try {
    if (layoutChanged && stored) {
      // The layout changes between type 0 (POP3) and any other (IMAP): to
      // the POP3 layout when the new type is 0. A first pass only looks for
      // messages in every folder; a second converts them when there are any.
      const bool toPOP3 = U::kMailboxType.Get(account) == 0;
      if (hooks.ConvertMailboxMessages(path, toPOP3, true, true)) hooks.ConvertMailboxMessages(path, toPOP3, false, true);
    }
    if (aliasChanged) hooks.UpdateUserChallengeData(oldAddress, newAddress, kChallengeRename);
  } catch (...) {
  }
  if (ServerSettings().Get(kSettingsPasswordExpiryOn) && stored &&
      U::kPassword.Get(account) != U::kPassword.Get(stored->bytes))
    CheckPasswordExpiry(account, false);
}

}  // namespace

// ===========================================================================

std::string UsersFileOf(const std::string& domain) {
  if (!IsSafeDomainFolderName(domain)) return {};
  return GetConfigDir() + domain + "\\" + kUsersFileName;
}

// ---- The cross-process lock of users.cfg ---------------------------------------

namespace {

// The users.cfg locks this thread holds, by lower-cased domain name.
struct THeldUsersLock {
  int depth = 0;
  platform::File file;
};
thread_local std::map<std::string, THeldUsersLock> tUsersLocks;

}  // namespace

TUsersFileLock::TUsersFileLock(const std::string& domain, bool create) {
  if (StorageModeIsDatabase()) {
    ok_ = true;
    return;
  }
  const std::string name = UsersFileOf(domain);
  if (name.empty()) return;
  key_ = LowerCase(domain);
  auto held = tUsersLocks.find(key_);
  if (held != tUsersLocks.end()) {
    ++held->second.depth;
    ok_ = held_ = true;
    return;
  }
  platform::File file;
  // Each pass opens the file as its name gives it now: one replaced whole
  // (a delete renames a new copy over it) while this waited is a stale open.
  for (int pass = 0; pass < 100; ++pass) {
    file = platform::File();
    int e = file.Open(name, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenExisting);
    if (e == ENOENT && !create) {
      ok_ = true;  // nothing to change, nothing to lock
      return;
    }
    if (e == ENOENT) {
      // The folders of the configuration are not listable by others.
      ForceDirectoriesByName(GetConfigDir() + domain, false);
      CloseFolderToOthersByName(GetConfigDir(), false);
      CloseFolderToOthersByName(GetConfigDir() + domain, false);
      e = file.Open(name, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenOrCreate, true);
    }
    if (e != 0 || platform::LockFile(file, true) != 0) return;
    if (!platform::IsSameFile(file, name, false)) continue;
    THeldUsersLock& entry = tUsersLocks[key_];
    entry.depth = 1;
    entry.file = std::move(file);
    ok_ = held_ = true;
    return;
  }
}

TUsersFileLock::~TUsersFileLock() {
  if (!held_) return;
  auto it = tUsersLocks.find(key_);
  if (it != tUsersLocks.end() && --it->second.depth == 0) tUsersLocks.erase(it);  // closing unlocks
}

std::string UsersFileLockHeldByThread() { return tUsersLocks.empty() ? std::string() : tUsersLocks.begin()->first; }

// ---- Cache -----------------------------------------------------------------------

void InitAccountCache() {
  if (CachesOff()) return;
  int32_t capacity = ServerSettings().Get(kCacheCapacity);
  const uint8_t mode = ServerSettings().Get(kSettingsStorageMode);
  const int32_t megabytes = ServerSettings().Get(kCacheMemory);
  if (mode == 0 && megabytes != 0)
    capacity = int32_t(std::max<int64_t>(capacity, int64_t(megabytes) * 1048576 / kCacheEntryBytes));
  TGlobalLockGuard cacheLock(4);
  if (!gAccountCache) gAccountCache = std::make_unique<TExpireHashObjectCollection>();
  gAccountCacheMade.store(true, std::memory_order_release);
  gAccountCache->limit = capacity;
  gAccountCache->expiry = mode == 2 ? kDatabaseCacheExpiry : 0;
}

bool AccountCacheLookupOrStore(const std::string& alias, const std::string& domain, TAccountRecordSpan account,
                               bool lookup) {
  const bool database = StorageModeIsDatabase();
  const std::string key = CacheKey(alias, domain);
  try {
    if (!gAccountCacheMade.load(std::memory_order_acquire)) return false;
    // users.cfg is looked at before lock 4 is taken, so the lookups of the
    // other threads do not wait for this file system call. A change after
    // the look only makes the entry stale for the next lookup, as a change
    // after the lock would.
    const TUsersFileStamp current = database ? TUsersFileStamp{} : UsersFileStampOf(UsersFileOf(domain));
    TGlobalLockGuard cacheLock(4);
    if (!gAccountCache) return false;
    auto* entry = dynamic_cast<TAccountCacheObject*>(gAccountCache->Get(key));
    if (!entry && lookup) return false;
    if (entry && lookup) {
      const bool valid = database ? !gAccountCache->IsExpired(*entry) : entry->file.exists && entry->file == current;
      if (valid) {
        std::memcpy(account.data(), entry->record.bytes.data(), kRecordSize);
        entry->Touch();
        return true;
      }
      delete gAccountCache->Remove(key);
      return false;
    }
    std::unique_ptr<TAccountCacheObject> fresh;
    if (!entry) {
      fresh = std::make_unique<TAccountCacheObject>();
      entry = fresh.get();
    }
    entry->aliasKey = CutTo(alias, 127);
    entry->domainKey = CutTo(domain, 127);
    entry->file = current;
    std::memcpy(entry->record.bytes.data(), account.data(), kRecordSize);
    entry->List();
    entry->Touch();
    if (fresh) {
      gAccountCache->Add(key, fresh.get());
      fresh.release();
    }
    return true;
  } catch (...) {
    return false;
  }
}

// ---- Logins --------------------------------------------------------------------------

void ForEachLoginCandidate(const std::string& domain, const std::string& key, bool byMailbox,
                           const std::function<bool(int32_t, TAccountRecordSpan)>& fn) {
  auto index = DomainIndex(domain);
  if (!index) return;
  std::vector<int32_t> records;
  if (byMailbox) {
    auto it = index->mailboxes.find(LowerCase(key));
    if (it != index->mailboxes.end()) records = it->second;
  } else {
    for (const std::string& item : AliasItems(key)) {
      auto it = index->aliases.find(item);
      if (it != index->aliases.end()) records.insert(records.end(), it->second.begin(), it->second.end());
    }
    for (const auto& [i, list] : index->groupItems)
      if (ListsIntersect(key, list, true)) records.push_back(i);
    std::sort(records.begin(), records.end());
    records.erase(std::unique(records.begin(), records.end()), records.end());
  }
  if (records.empty()) return;
  TUsersFile file(domain);
  TUserSettings record;
  for (int32_t i : records) {
    if (!file.Read(i, record.bytes) || TypeOf(record.bytes) != kAccountUser) continue;
    DecryptPassword(record.bytes);
    if (fn(i, record.bytes)) return;
  }
}

std::vector<TCachedAccount> CachedLoginCandidates(const std::string& key, bool byMailbox) {
  std::vector<TCachedAccount> out;
  try {
    TGlobalLockGuard cacheLock(4);
    if (!gAccountCache) return out;
    TCacheEntrySet found;
    auto take = [&](const std::unordered_map<std::string, TCacheEntrySet>& map, const std::string& k) {
      auto it = map.find(k);
      if (it != map.end()) found.insert(it->second.begin(), it->second.end());
    };
    if (byMailbox) {
      take(gCacheByMailbox, LowerCase(key));
    } else {
      for (const std::string& item : AliasItems(key)) take(gCacheByAlias, item);
      for (const auto& [seq, entry] : gCacheWithGroups)
        if (ListsIntersect(key, Aliases(entry->record.bytes), true)) found.emplace(seq, entry);
    }
    for (const auto& [seq, entry] : found) {
      if (TypeOf(entry->record.bytes) != kAccountUser) continue;
      out.push_back(TCachedAccount{entry->aliasKey, entry->domainKey, entry->record});
    }
  } catch (...) {
  }
  return out;
}

bool ConfirmCachedAccount(const TCachedAccount& cached) {
  const bool database = StorageModeIsDatabase();
  const std::string key = CacheKey(cached.aliasKey, cached.domainKey);
  try {
    const TUsersFileStamp current = database ? TUsersFileStamp{} : UsersFileStampOf(UsersFileOf(cached.domainKey));
    TGlobalLockGuard cacheLock(4);
    if (!gAccountCache) return false;
    auto* entry = dynamic_cast<TAccountCacheObject*>(gAccountCache->Get(key));
    if (!entry) return false;
    const bool valid = database ? !gAccountCache->IsExpired(*entry) : entry->file.exists && entry->file == current;
    if (!valid) {
      delete gAccountCache->Remove(key);
      return false;
    }
    entry->Touch();
    return true;
  } catch (...) {
    return false;
  }
}

void ForEachGroupOrList(const std::string& domain, uint8_t type, const std::function<bool(TAccountRecordSpan)>& fn) {
  auto index = DomainIndex(domain);
  if (!index || index->groupsAndLists.empty()) return;
  TUsersFile file(domain);
  TUserSettings record;
  for (const auto& [i, recordType] : index->groupsAndLists) {
    if (recordType != type || !file.Read(i, record.bytes) || TypeOf(record.bytes) != type) continue;
    DecryptPassword(record.bytes);
    if (fn(record.bytes)) return;
  }
}

// ---- Lookups -----------------------------------------------------------------------

bool FindAccountByAddress(const std::string& address, TAccountRecordSpan account, bool followDomainRules,
                          std::string* domainOut, bool unknownUserForward) {
  try {
    return FindAccountByAddressImpl(CutTo(address, 255), account, followDomainRules, domainOut, unknownUserForward);
  } catch (...) {
    return false;
  }
}

bool IsLocalAccount(const std::string& address) {
  TUserSettings scratch;
  return FindAccountByAddress(address, scratch.bytes, true, nullptr, false);
}

int32_t ReadAccountByIndex(const std::string& domain, TAccountRecordSpan account, int32_t index) {
  try {
    if (StorageModeIsDatabase()) {
      if (!UseDatabase()) return 0;
      return InDatabasePool([&] { return CallDBGetUsers(domain.c_str(), AsDB(account), index); });
    }
    TUsersFile file(domain);
    if (!file.IsOpen()) return 0;
    if (file.Read(index, account)) DecryptPassword(account);
    return file.Count();
  } catch (...) {
    return 0;
  }
}

int32_t ReadAccountByIndexReal(const std::string& domain, TAccountRecordSpan account, int32_t index) {
  if (!StorageModeIsDatabase()) return ReadAccountByIndex(domain, account, index);
  try {
    if (!UseDatabase()) return -1;
    return InDatabasePool([&] { return CallDBGetUsersReal(domain.c_str(), AsDB(account), index); });
  } catch (...) {
    return -1;
  }
}

int32_t IndexOfAccount(const std::string& domain, const std::string& aliases) {
  try {
    if (StorageModeIsDatabase()) {
      if (!UseDatabase()) return -1;
      return InDatabasePool([&] { return CallDBGetUsersIndex(domain.c_str(), aliases.c_str()); });
    }
    auto index = DomainIndex(domain);
    return index ? FirstMatch(*index, aliases) : -1;
  } catch (...) {
    return -1;
  }
}

// ---- Enumeration -------------------------------------------------------------------

TAccountRecordSpan AccountEnumRecord(TAccountEnum& accountEnum) {
  return TAccountRecordSpan(accountEnum.bytes + DBENUM_RECORD, kRecordSize);
}

void InstallAccountEnumFilter(TAccountEnumFilter filter) { gEnumFilter = filter; }
TAccountEnumFilter InstalledAccountEnumFilter() { return gEnumFilter; }

bool BeginAccountEnum(const std::string& domain, TAccountEnum& accountEnum, const std::string& query, int32_t skip,
                      bool backEndFlag) {
  std::memset(accountEnum.bytes, 0, sizeof accountEnum.bytes);
  accountEnum.bytes[DBENUM_BACKEND_FLAG] = backEndFlag ? 1 : 0;
  platform::ShortStringField{DBENUM_QUERY, DBENUM_QUERY_CAPACITY}.Set(
      std::span<uint8_t>(accountEnum.bytes, sizeof accountEnum.bytes), query);
  try {
    if (StorageModeIsDatabase()) {
      if (!UseDatabase()) return false;
      return InDatabasePool([&] { return CallDBInitUsers(domain.c_str(), &accountEnum, -1, skip); }) != 0;
    }
    auto entry = std::make_shared<TEnumFile>();
    entry->domain = domain;
    entry->file = std::make_unique<TUsersFile>(domain);
    if (!entry->file->IsOpen()) return false;
    const int32_t count = entry->file->Count();
    int32_t key = 0;
    {
      std::lock_guard<platform::Mutex> g(gEnumMu);
      MakeRoomForEnumFile(nullptr);
      key = gNextEnumKey++;
      if (gNextEnumKey <= 0) gNextEnumKey = 1;
      entry->lastUse = ++gEnumUseClock;
      gEnumFiles[key] = std::move(entry);
    }
    SetEnumInt(accountEnum, kEnumFileKey, key);
    SetEnumInt(accountEnum, DBENUM_POSITION, -1);
    SetEnumInt(accountEnum, DBENUM_RECORD_COUNT, count);
    accountEnum.bytes[DBENUM_OPEN_FLAG] = 1;
    platform::ShortStringField{DBENUM_DOMAIN, DBENUM_DOMAIN_CAPACITY}.Set(
        std::span<uint8_t>(accountEnum.bytes, sizeof accountEnum.bytes), domain);
    if (skip > 0 && count >= skip + 1)
      for (int32_t i = 0; i < skip; ++i)
        if (NextAccountEnum(accountEnum)) break;
    return true;
  } catch (...) {
    return false;
  }
}

bool NextAccountEnum(TAccountEnum& accountEnum) {
  if (!accountEnum.bytes[DBENUM_OPEN_FLAG]) return true;
  try {
    if (StorageModeIsDatabase()) {
      if (!UseDatabase()) return true;
      return InDatabasePool([&] { return CallDBNextUser(&accountEnum); }) != 0;
    }
    const TAccountEnumFilter filter = gEnumFilter.load();
    while (ReadEnumRecord(accountEnum)) {
      if (!HasQuery(accountEnum) || !filter || filter(accountEnum)) return false;
    }
    return true;
  } catch (...) {
    return true;
  }
}

void EndAccountEnum(TAccountEnum& accountEnum) {
  try {
    if (StorageModeIsDatabase()) {
      if (UseDatabase()) InDatabasePool([&] { return CallDBDoneUsers(&accountEnum); });
    } else if (accountEnum.bytes[DBENUM_OPEN_FLAG]) {
      std::shared_ptr<TEnumFile> ended;
      {
        std::lock_guard<platform::Mutex> g(gEnumMu);
        auto it = gEnumFiles.find(EnumInt(accountEnum, kEnumFileKey));
        if (it != gEnumFiles.end()) {
          ended = std::move(it->second);
          gEnumFiles.erase(it);
        }
      }
      // A reader still holding the entry finishes its read; the file closes
      // with the last holder (outside gEnumMu).
    }
  } catch (...) {
  }
  accountEnum.bytes[DBENUM_OPEN_FLAG] = 0;
}

// ---- Clash checks and searches ------------------------------------------------------

bool IsAliasAvailable(const std::string& domain, const std::string& aliases) {
  try {
    if (StorageModeIsDatabase()) {
      if (!UseDatabase()) return true;
      return InDatabasePool([&] { return CallDBCheckNewAlias(domain.c_str(), aliases.c_str()); }) != 0;
    }
    auto index = DomainIndex(domain);
    return !index || FirstMatch(*index, aliases) < 0;
  } catch (...) {
    return true;
  }
}

bool IsMailboxLoginTaken(const std::string& mailbox, const std::string& password, const std::string& aliases,
                         const std::string& domain) {
  if (ServerSettings().Get(kSettingsFullAddressLoginsOnly)) return false;
  try {
    const int32_t own = IndexOfDomain(domain, false);
    const std::string binding = GetDomainIPBinding(own);
    const bool ignoreBindings = ServerSettings().Get(kSettingsIgnoreDomainBindings);
    if (StorageModeIsDatabase()) {
      if (!UseDatabase()) return false;
      const bool restricted = !ignoreBindings && PrimaryDomainHasIPBinding();
      const std::string ownName = GetDomainNameByIndex(own);
      return InDatabasePool([&] {
               return CallDBCheckForMailbox(mailbox.c_str(), password.c_str(), aliases.c_str(), ownName.c_str(),
                                            restricted ? 1 : 0);
             }) != 0;
    }
    const bool restrict = !binding.empty() && !ignoreBindings;
    const std::string wanted = LowerCase(mailbox);
    const int32_t count = DomainCount();
    for (int32_t d = 0; d < count; ++d) {
      // With a binding, only the domains sharing an address with it (the
      // domain itself among them) could be meant.
      if (restrict && d != own && !ListsIntersect(GetDomainIPBinding(d), binding, false)) continue;
      const std::string name = GetDomainNameByIndex(d);
      auto index = DomainIndex(name);
      if (!index) continue;
      auto it = index->mailboxes.find(wanted);
      if (it == index->mailboxes.end()) continue;
      TUsersFile file(name);
      TUserSettings record;
      for (int32_t i : it->second) {
        if (!file.Read(i, record.bytes) || TypeOf(record.bytes) != kAccountUser) continue;
        DecryptPassword(record.bytes);
        if (LowerCase(U::kMailbox.Get(record.bytes)) != wanted || U::kPassword.Get(record.bytes) != password) continue;
        if (d == own && ListsIntersect(Aliases(record.bytes), aliases, false)) continue;  // the account itself
        return true;
      }
    }
  } catch (...) {
  }
  return false;
}

bool FileStoreFolderClash(const std::string& domain, int32_t skip, const std::vector<std::string>& own) {
  if (own.empty()) return false;
  auto index = DomainIndex(domain);
  if (!index) return false;
  const std::shared_ptr<const TFolderIndex> folders = FolderIndexOf(domain, index);
  const auto another = [skip](const std::vector<int32_t>& records) {
    return std::any_of(records.begin(), records.end(), [skip](int32_t r) { return r != skip; });
  };
  // The same folder or one above it: own and each of its leading parts.
  std::string key;
  for (const std::string& part : own) {
    if (!key.empty()) key += '\\';
    key += part;
    auto it = folders->records.find(key);
    if (it != folders->records.end() && another(it->second)) return true;
  }
  // A folder below it: the keys that begin with own's and a "\".
  const std::string below = key + '\\';
  for (auto it = folders->records.lower_bound(below);
       it != folders->records.end() && it->first.compare(0, below.size(), below) == 0; ++it)
    if (another(it->second)) return true;
  return false;
}

bool FindAccountByNameText(const std::string& text, TAccountRecordSpan account, std::string& domainOut) {
  const std::string wanted = LowerCase(CutTo(text, 255));
  try {
    if (StorageModeIsDatabase()) {
      if (!UseDatabase()) return false;
      char buffer[256] = {};
      const int32_t found = InDatabasePool(
          [&] { return CallDBFindUserString(wanted.c_str(), AsDB(account), buffer, int32_t(sizeof buffer)); });
      if (found) domainOut = buffer;
      return found != 0;
    }
    const int32_t count = DomainCount();
    for (int32_t d = 0; d < count; ++d) {
      const std::string name = GetDomainNameByIndex(d);
      bool found = false;
      ScanUsersFile(name, [&](int32_t, TAccountRecordSpan record) {
        if (LowerCase(TUserSettings::kNameText.Get(record)).find(wanted) == std::string::npos) return false;
        std::memcpy(account.data(), record.data(), kRecordSize);
        DecryptPassword(account);
        found = true;
        return true;
      });
      if (found) {
        domainOut = name;
        return true;
      }
    }
  } catch (...) {
  }
  return false;
}

int32_t CountUserAccounts(const std::string& domain) {
  int32_t total = 0;
  const std::string wanted = LowerCase(domain);
  const int32_t count = DomainCount();
  for (int32_t d = 0; d < count; ++d) {
    const std::string name = GetDomainNameByIndex(d);
    if (!wanted.empty() && LowerCase(name) != wanted) continue;
    ForEachUser(name, false, [&](TAccountRecordView) {
      ++total;
      return false;
    });
  }
  return total;
}

// ---- Writers -------------------------------------------------------------------------

namespace {

platform::Mutex gWriteHookMu;
std::function<void()> gBeforeAccountWrite;

void RunBeforeAccountWriteHook() {
  std::function<void()> hook;
  {
    std::lock_guard<platform::Mutex> g(gWriteHookMu);
    hook = gBeforeAccountWrite;
  }
  if (hook) hook();
}

// Readers know users.cfg by its time, size and inode. A rewrite in place
// within one tick of the file system's clock would keep all three, so the
// time of a file written in place is moved past the one it had before.
void MoveWriteTimePast(platform::File& file, const TUsersFileStamp& before) {
  platform::FileInfo now;
  if (!before.exists || file.Info(now) != 0 || now.inode != before.inode || now.device != before.device) return;
  if (now.mtimeSec > before.mtimeSec || (now.mtimeSec == before.mtimeSec && now.mtimeNsec > before.mtimeNsec)) return;
  int64_t sec = before.mtimeSec;
  int32_t nsec = before.mtimeNsec + 1;
  if (nsec >= 1000000000) {
    ++sec;
    nsec = 0;
  }
  file.SetModifyTime(sec, nsec);
}

// SaveAccount, and with folderTaken SaveAccountFolderFree. The one writer
// of an account's mailbox folder: a save that claims a folder (a user's
// default folder, the new default folder of a renamed user, and for
// SaveAccountFolderFree a new account's folder or one other than the stored
// record's) checks it while it holds the mailbox folder claim, and writes
// before it lets the claim go. In the file store the claim (and global
// lock 0 before it) and the domain's users.cfg lock are held from the read
// of the stored record to the write; in storage mode 2 the write checks the
// folder again in the back end's transaction.
bool StoreAccount(const std::string& domain, TAccountRecordSpan account, int32_t& index, const std::string& who,
                  bool* folderTaken) {
  try {
    if (Trim(Aliases(account)).empty()) return false;
    const bool user = TypeOf(account) == kAccountUser;
    bool isNew = index == -1;
    bool aliasChanged = false;
    bool layoutChanged = false;
    bool haveStored = false;
    bool claimsFolder = false;
    std::string oldFirst, moveFrom, moveTo;
    TUserSettings stored;

    // The record as it will be stored, the stored one it replaces, and
    // whether the save claims a folder.
    const auto prepare = [&] {
      if (!isNew && ReadAccountByIndex(domain, stored.bytes, index) > index) {
        haveStored = true;
        oldFirst = GetFieldByIndex(Aliases(stored.bytes), 0, ';');
        aliasChanged = oldFirst != GetFieldByIndex(Aliases(account), 0, ';');
        if (user) layoutChanged = (U::kMailboxType.Get(stored.bytes) == 0) != (U::kMailboxType.Get(account) == 0);
      }
      if (user) {
        // A user without a mailbox path gets the default one; a user renamed
        // without a new path the default path of the new alias, and its
        // mailbox folder moves there (both ends inside the mail root).
        const std::string given = U::kMailboxPath.Get(account);
        const std::string path = MailboxPathOnSave(domain, account, haveStored ? &stored : nullptr);
        if (path != given) {
          if (haveStored && aliasChanged && !Trim(given).empty() && U::kMailboxPath.Get(stored.bytes) == given) {
            moveFrom = GetMailboxPath(given, false, "");
            moveTo = GetMailboxPath(path, false, "");
          }
          U::kMailboxPath.Set(account, path);
          claimsFolder = true;  // no two accounts share a mailbox folder, nor nest in one another
        }
      }
      if (folderTaken && !claimsFolder)
        claimsFolder = !haveStored || MailboxFolderKey(AccountMailboxFolderOf(account, domain)) !=
                                          MailboxFolderKey(AccountMailboxFolderOf(stored.bytes, domain));
    };
    // The claimed folder checked, and a renamed user's folder moved; false
    // when the folder is taken.
    const auto checkAndMove = [&](const TMailboxFolderClaim& claim) {
      if (claimsFolder && !IsClaimedMailboxFolderFree(claim, domain, haveStored ? index : -1, account)) {
        if (folderTaken) *folderTaken = true;
        return false;
      }
      if (!moveFrom.empty() && !moveTo.empty() && moveFrom != moveTo && IsWithinMailRoot(moveFrom) &&
          IsWithinMailRoot(moveTo)) {
        const std::string target = NormalizeDirPath(moveTo, false, false);
        const size_t cut = target.find_last_of("\\/");
        if (cut != std::string::npos) ForceDirectoriesByName(target.substr(0, cut), false);
        MoveFileByName(NormalizeDirPath(moveFrom, false, false), target, false);
      }
      RunBeforeAccountWriteHook();
      return true;
    };

    bool written = false;
    if (!StorageModeIsDatabase()) {
      const std::string name = UsersFileOf(domain);
      if (name.empty()) return false;
      // Global lock 0, the mailbox folder claim, then the domain's users.cfg
      // lock: the folder is checked and written in one step against every
      // other add or move of any domain, in this process or another.
      TMailboxFolderClaim claim;
      if (!claim.ok()) return false;
      TUsersFileLock usersLock(domain, true);
      if (!usersLock.ok()) return false;
      prepare();
      if (!checkAndMove(claim)) return false;
      const TUsersFileStamp before = UsersFileStampOf(name);
      platform::File file;
      if (file.Open(name, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenExisting) != 0) {
        ForceDirectoriesByName(GetConfigDir() + domain, false);
        if (file.Open(name, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenOrCreate, true) != 0)
          return false;
      }
      // It holds the passwords: the owner's alone, in a folder others cannot
      // list (an older file and folder are tightened on the next write).
      platform::RestrictToOwner(file);
      CloseFolderToOthersByName(GetConfigDir() + domain, false);
      int64_t size = 0;
      if (file.Size(size) != 0) return false;
      // Whole records only: a torn tail is written over, never shifts them.
      const int32_t count = int32_t(std::min<int64_t>(size / int64_t(kRecordSize), INT32_MAX));
      if (index == count || isNew) {
        index = count;
        isNew = true;
      }
      if (index < 0 || index > count) return false;
      if (WriteRecordAt(file, index, account) != 0) return false;
      if (isNew && file.Truncate(int64_t(count + 1) * int64_t(kRecordSize)) != 0) return false;
      MoveWriteTimePast(file, before);
      file.Close();
      written = true;
      IndexAfterWrite(domain, before, index, account);
    } else {
      if (!UseDatabase()) return false;
      prepare();
      // Lock 0 only: the back end's write checks a claimed folder again in
      // its transaction, against every host.
      TMailboxFolderClaim claim;
      if (!checkAndMove(claim)) return false;
      const std::string keys = claimsFolder ? MailboxFolderClashKeys(domain, account) : std::string();
      const int32_t answer = InDatabasePool([&] {
        return claimsFolder && DatabaseBackEnd().DBSaveUsersFolderFree
                   ? CallDBSaveUsersFolderFree(domain.c_str(), AsDB(account), &index, keys.c_str())
                   : CallDBSaveUsers(domain.c_str(), AsDB(account), &index);
      });
      if (claimsFolder && answer == 2) {
        if (folderTaken) *folderTaken = true;
        return false;
      }
      written = answer == 1;
      if (written && !isNew && !CachesOff())
        AccountCacheLookupOrStore(LowerCase(FirstItem(Aliases(account))), LowerCase(domain), account, false);
    }
    if (!written) return false;

    const std::string address = GetFieldByIndex(Aliases(account), 0, ';') + "@" + domain;
    try {
      LogAccountChange(who, "", address, isNew);
    } catch (...) {
    }
    if (aliasChanged) RenameMemberEverywhere(oldFirst + "@" + domain, address);
    if (user) SaveFollowUps(domain, account, haveStored ? &stored : nullptr, isNew, aliasChanged, layoutChanged,
                            oldFirst + "@" + domain, address);
    if (TypeOf(account) == kAccountGroup) {
      if (aliasChanged && haveStored) SyncGroupwareGroup(domain, stored.bytes, true);
      SyncGroupwareGroup(domain, account, false);
    }
    if (ServerSettings().Get(kLDAPMirrorOn)) {
      try {
        SyncAccountToLDAP(account, domain, isNew ? kLDAPMirrorAdd : kLDAPMirrorModify,
                          haveStored ? &stored : nullptr);
      } catch (...) {
      }
    }
    if ((isNew || aliasChanged) && ServerSettings().Get(kSettingsGroupwareSwitch) != 1)
      SyncGroupsOfMember(domain, account);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool SaveAccount(const std::string& domain, TAccountRecordSpan account, int32_t& index, const std::string& who) {
  return StoreAccount(domain, account, index, who, nullptr);
}

bool SaveAccountFolderFree(const std::string& domain, TAccountRecordSpan account, int32_t& index, bool& folderTaken,
                           const std::string& who) {
  folderTaken = false;
  return StoreAccount(domain, account, index, who, &folderTaken);
}

void SetBeforeAccountWriteHookForTest(std::function<void()> hook) {
  std::lock_guard<platform::Mutex> g(gWriteHookMu);
  gBeforeAccountWrite = std::move(hook);
}

bool DeleteAccountRecord(const std::string& domain, int32_t index, const std::string& who) {
  if (index < 0) return false;
  TUserSettings deleted;
  bool found = false;
  bool result = false;
  try {
    if (!StorageModeIsDatabase()) {
      const std::string name = UsersFileOf(domain);
      if (name.empty()) return false;
      TGlobalLockGuard configLock(0);
      TUsersFileLock usersLock(domain, false);
      if (!usersLock.ok()) return false;
      platform::File in;
      if (in.Open(name, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return false;
      int64_t size = 0;
      if (in.Size(size) != 0) return false;
      const int64_t count = size / int64_t(kRecordSize);
      if (index >= count) return false;
      // The records are copied as stored (still scrambled), less the one at
      // index; the new file replaces users.cfg in one rename, so users.cfg
      // never goes missing and a failure leaves it whole.
      std::string kept;
      kept.reserve(size_t(count - 1) * kRecordSize);
      std::vector<uint8_t> buffer(kRecordSize);
      for (int64_t i = 0; i < count; ++i) {
        size_t got = 0;
        if (in.Read(buffer.data(), kRecordSize, got) != 0 || got != kRecordSize) return false;
        if (i == index) {
          std::memcpy(deleted.bytes.data(), buffer.data(), kRecordSize);
          ScrambleRecord(deleted.bytes.data(), kRecordSize, 0);
          found = true;
          continue;
        }
        kept.append(reinterpret_cast<const char*>(buffer.data()), kRecordSize);
      }
      in.Close();
      if (!found) return false;
      result = platform::ReplaceFile(name, false, kept, true) == 0;
      DropIndex(domain);
    } else {
      if (!UseDatabase()) return false;
      const int32_t n = InDatabasePool([&] { return CallDBGetUsers(domain.c_str(), AsDB(deleted.bytes), index); });
      found = index < n;
      result = InDatabasePool([&] { return CallDBDeleteUsers(domain.c_str(), index); }) != 0;
    }
  } catch (...) {
    return false;
  }
  if (result && found) {
    // The record's own type-specific file goes with it (once the record is
    // out of the store, so that the check for other records' files does not
    // find it).
    DeleteOwnFile(TypeSpecificFile(deleted.bytes));
    const std::string address = GetFieldByIndex(Aliases(deleted.bytes), 0, ';') + "@" + domain;
    try {
      LogAccountChange(who, "deleted", address, false);
    } catch (...) {
    }
    try {
      if (ServerSettings().Get(kLDAPMirrorOn)) SyncAccountToLDAP(deleted.bytes, domain, kLDAPMirrorDelete);
    } catch (...) {
    }
    RemoveMemberEverywhere(address);
    if (TypeOf(deleted.bytes) == kAccountUser) {
      try {
        NeighbourHooks().UpdateUserChallengeData(address, "", kChallengeDelete);
      } catch (...) {
      }
      try {
        UpdateSharedFolder(address, Aliases(deleted.bytes), nullptr, true);
      } catch (...) {
      }
    }
    if (TypeOf(deleted.bytes) == kAccountGroup) {
      SyncGroupwareGroup(domain, deleted.bytes, true);
      // The group's member file goes with it, when it is the group's own.
      DeleteOwnFile(MemberFileOf(deleted.bytes));
    }
  }
  return result;
}

// ---- Passwords --------------------------------------------------------------------------

bool SetAccountPasswordByAddress(const std::string& address, const std::string& password, TUserSettings* copy) {
  try {
    std::string alias, domain;
    SplitAddressAliasDomain(CutTo(address, 255), alias, domain, false);
    int32_t index = IndexOfAccount(domain, GetFieldByIndex(alias, 0, ';'));
    if (index < 0) return false;
    // The record changed is the one at that index, so the save can never
    // land on another account (a lookup by address may follow the domain's
    // rules to a different one).
    TUserSettings record;
    if (ReadAccountByIndex(domain, record.bytes, index) <= index) return false;
    const std::string value = CutTo(password, 127);
    if (!StoredPasswordFits(value, PasswordEncryptionOn())) return false;
    U::kPassword.Set(record.bytes, value);
    if (PasswordPolicyEnforced() &&
        !PasswordMeetsPolicy(value, U::kMailbox.Get(record.bytes), Aliases(record.bytes)))
      return false;
    if (!SaveAccount(domain, record.bytes, index)) return false;
    if (copy) *copy = record;
    return true;
  } catch (...) {
    return false;
  }
}

TAccountStoreWork AccountStoreWorkForTest() {
  return TAccountStoreWork{gRecordsRead.load(), gFolderKeysMade.load()};
}

void ClearAccountStateForTest() {
  {
    std::lock_guard<platform::Mutex> g(gIndexMu);
    gIndexes.clear();
  }
  TGlobalLockGuard cacheLock(4);
  if (gAccountCache) gAccountCache->FreeAll();
}
