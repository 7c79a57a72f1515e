// The domain store: the domain list with its lookups and IP bindings, the
// domain records with their cache and checks, and the add, rename and
// delete operations.
//
// Lock order: global lock 0, then global lock 4, then the database pool;
// the unit's own list lock (gListMu) is innermost and is never held across a
// call out of this unit (files, back end, settings, other units).
#include "core/DomainUnit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/AccessUnit.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/DirectoryStorage.h"
#include "core/FolderSizeUnit.h"
#include "core/PipeUnit.h"
#include "core/RemoteAccountUnit.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "core/UserGroups.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/ObjectCollection.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

namespace {

using platform::BoolField;
using platform::ByteField;
using platform::Int32Field;
using platform::ShortStringField;

// ---- Settings fields this unit reads

constexpr BoolField kDomainLiteralsOn{155};
constexpr ByteField kListWidthMarker{7001};  // 0: entries of an older, 32-byte form
constexpr Int32Field kDomainCountField{7020};
constexpr size_t kLegacyNameTable = 7024;   // 100 names of 128 bytes
constexpr size_t kLegacyNameSize = 128;
constexpr int32_t kLegacyNameCount = 100;
// InitDomainCache copies this into the cache's limit. A later change of the setting takes effect
// only when InitDomainCache runs again.
constexpr Int32Field kCacheLimit{26975};
static_assert(platform::AllFitIn<kServerSettingsSize, kDomainLiteralsOn, kSettingsGroupwareSwitch, kSettingsMailDir,
                                 kSettingsStorageMode, kListWidthMarker, kDomainCountField, kSettingsGroupwareLogin,
                                 kSettingsGroupwarePassword, kSettingsCachesOff, kCacheLimit>);
static_assert(kLegacyNameTable + kLegacyNameSize * kLegacyNameCount <= kServerSettingsSize);

// The old list inside settings.cfg.
constexpr int64_t kLegacyListOffset = 20344;
// ScrambleRecord works by position, so a read that starts inside settings.cfg has to say where it
// is in the 16-byte cycle: 20344 = 1271 * 16 + 8.
constexpr size_t kLegacyListPhase = kLegacyListOffset % 16;  // 8
constexpr size_t kLegacyEntrySize = 32;

// remote.cfg: the domain field of its records (RemoteAccountUnit.h).
constexpr ShortStringField kRemoteDomain = TRASettings::kDomain;

// Storage mode 2 cache entries stay valid this long after their last use.
constexpr int64_t kDatabaseCacheAgeMicros = 30 * 1000000LL;

// Longest chain of subdomains.dat mappings followed.
constexpr size_t kMaxMappingDepth = 32;
// Internal answer of a lookup that ran into a circle of mappings.
constexpr int32_t kLookupCycle = -2;

// ---- Small helpers

int32_t CountField() { return std::max<int32_t>(0, ServerSettings().Get(kDomainCountField)); }
// The count lives in the settings record, apart from gList.items, and the two may differ: entries
// can be allocated ahead of use. Code that walks the list takes the smaller of both.
void SetCountField(int32_t n) { ServerSettings().Set(kDomainCountField, n); }

// <config><name>\ for a name that can be a folder name; empty otherwise.
std::string ConfigFolderOf(const std::string& name) {
  // An unusable name gives an empty path and not the bare config directory. Callers test for empty
  // before they write or delete below the folder.
  if (!IsSafeDomainFolderName(name)) return {};
  return GetConfigDir() + name + "\\";
}

// ---- The list

struct TListState {
  // May be longer than the count field says, since AppendDomainToList can reserve entries. The
  // reserved ones have empty names.
  std::vector<TDomainListItem> items;                // the allocated entries
  // Positions are stored plus one and taken back by IndexLookup, so entry 0 is held as 1.
  std::unordered_map<std::string, int32_t> index;    // lower-case name -> index + 1
  bool indexCreated = false;
  bool loaded = false;
};

// Shared for readers, exclusive for changes. The functions here that take it also call one
// another, so a caller must release it before calling the next one; only the helpers ending in
// Locked expect it to be held.
platform::SharedMutex gListMu;
TListState gList;
// Once known, the answer is kept until ResetPrimaryDomainBindingFlag puts -1 back.
std::atomic<int> gPrimaryBinding{-1};  // -1 unknown, else 0 or 1

// The length byte decides where the name ends, so the bytes behind it, the flag in byte 95
// included, are not part of the result.
std::string ItemName(const TDomainListItem& item) { return TDomainListItem::kName.Get(item.bytes); }

// Stores a name (cut to 95) in the name area without touching byte 95
// unless the name reaches it.
void SetItemName(TDomainListItem& item, const std::string& name) {
  // Byte 0 is the length and the name starts at byte 1. For a 10-letter name bytes 11 to 94 are
  // cleared and byte 95, the binding flag, stays. A 94-letter name leaves nothing to clear, and
  // one of 95 letters puts its last letter into byte 95.
  const size_t n = std::min<size_t>(name.size(), TDomainListItem::kName.capacity);
  item.bytes[0] = uint8_t(n);
  if (n) std::memcpy(item.bytes.data() + 1, name.data(), n);
  if (n + 1 < kDomainListItemSize - 1)
    std::memset(item.bytes.data() + 1 + n, 0, kDomainListItemSize - 1 - (n + 1));
}

// The flag byte is the name's last character when the name is 95 long.
bool ItemHasRoomForFlag(const TDomainListItem& item) {
  // Both the reader and the writer of the flag ask this first. Without it the last letter of a
  // 95-letter name would be read as a set flag, or be overwritten by one.
  return item.bytes[0] < TDomainListItem::kName.capacity;
}

// Caller holds gListMu exclusively.
void IndexRemoveLocked(const std::string& key) { gList.index.erase(key); }
// Empty names are left out, so reserved entries cannot be found. If a name occurs twice, the entry
// added last wins.
void IndexAddLocked(const std::string& key, int32_t index) {
  if (!key.empty()) gList.index[key] = index + 1;
}

// Index of the exact (case-folded) name; -1. created tells whether the
// index exists at all.
int32_t IndexLookup(const std::string& name, bool& created) {
  const std::string key = LowerCase(name);
  std::shared_lock<platform::SharedMutex> l(gListMu);
  // Read under the same lock as the search, so the caller can tell "no index yet" from "not in the
  // index". FindIndexInternal gives up at once in the first case and tries literals and mappings
  // in the second.
  created = gList.indexCreated;
  if (!created) return -1;
  auto it = gList.index.find(key);
  return it == gList.index.end() ? -1 : it->second - 1;
}

// Takes the list lock itself, so it must not be called with gListMu held.
int32_t AllocatedCount() {
  std::shared_lock<platform::SharedMutex> l(gListMu);
  return int32_t(gList.items.size());
}

// Used entries that are also allocated.
int32_t UsableCount() { return std::min(DomainCount(), AllocatedCount()); }

// Declared ahead because this function and LookupSubdomainInternal call each other. The trail
// passes through both, so the circle check covers the whole chain of mappings and not just one
// step.
int32_t FindIndexInternal(const std::string& name, std::vector<std::string>& trail);

// Takes the first line of subdomains.dat whose pattern matches. With "*.example.com=example.com"
// the name mail.example.com becomes example.com and the index of that domain is returned. -1 means
// no mapping applied, and name then keeps its value.
int32_t LookupSubdomainInternal(std::string& name, std::vector<std::string>& trail) {
  // The trail holds one name for each mapping already followed, so the 33rd step is refused even
  // when no name has come up twice.
  if (trail.size() >= kMaxMappingDepth) return kLookupCycle;
  for (const std::string& seen : trail)
    if (seen == name) return kLookupCycle;
  trail.push_back(name);
  std::string text;
  // The file is read again at every step, so an edit takes effect without a reload.
  if (!TryLoadFileToString(GetConfigDir() + "subdomains.dat", text)) return -1;
  for (const std::string& raw : SplitTextLines(text)) {
    const std::string line = LowerCase(StripLineComments(raw));
    if (line.empty() || line.find('=') == std::string::npos) continue;
    const std::string pattern = GetFieldByIndex(line, 0, '=');
    const std::string mapped = GetFieldByIndex(line, 1, '=');
    if (!WildcardMatch(name, pattern)) continue;
    // A name mapped to itself ends the search as unknown, and later lines are not tried. Such a
    // line above a wildcard therefore keeps that one name out of the wildcard.
    if (mapped == name) return -1;
    int32_t r = FindIndexInternal(mapped, trail);
    // Passed up before name is changed, so a circle does not leave a half-resolved name behind.
    if (r == kLookupCycle) return kLookupCycle;
    // Only the direct target is handed back, as deeper steps work on copies. With a=b and b=c,
    // name becomes b while the returned index is that of c.
    name = mapped;
    return r < 0 ? 0 : r;  // not strict: an unknown mapped domain is the primary one
  }
  return -1;
}

// Tries the cheapest source first: the index, then address literals if the setting allows them,
// then the mapping file. A listed domain is therefore never overridden by a wildcard mapping. May
// return kLookupCycle, which the public callers turn into -1.
int32_t FindIndexInternal(const std::string& name, std::vector<std::string>& trail) {
  if (name.empty()) return -1;
  bool created = false;
  int32_t r = IndexLookup(name, created);
  if (!created) return -1;
  if (r >= 0) return r;
  if (ServerSettings().Get(kDomainLiteralsOn) && name.find('[') != std::string::npos) {
    // ResolveDomainLiteral rewrites its argument, even when it finds nothing. The copy keeps the
    // original text for the mapping step below.
    std::string copy = name;
    r = ResolveDomainLiteral(copy);
  }
  if (r < 0 && SubdomainFileExists()) {
    std::string copy = name;
    r = LookupSubdomainInternal(copy, trail);
  }
  return r;
}

// ---- Records and the cache

}  // namespace

// An empty name, which DomainFileOf gives for an unusable domain name, yields a default stamp
// without asking the file system.
TDomainFileStamp DomainFileStampOf(const std::string& fileName) {
  return fileName.empty() ? TDomainFileStamp{} : platform::GetFileStamp(fileName, false);
}

namespace {

std::string DomainFileOf(const std::string& name) {
  std::string folder = ConfigFolderOf(name);
  return folder.empty() ? folder : folder + "domain.cfg";
}

// One entry of the record cache.
class TDomainCacheObject : public TExpireObject {
public:
  // Holds the record in plain form, already unscrambled, so a hit is a simple copy.
  std::array<uint8_t, kDomainSettingsSize> record{};
  TDomainFileStamp file;  // domain.cfg when stored; empty in storage mode 2
};

// Guarded by global lock 4.
std::unique_ptr<TExpireHashObjectCollection> gDomainCache;

// Touch restarts the age that CacheStep measures in storage mode 2, so a replaced record counts as
// new.
void FillDomainCacheEntry(TDomainCacheObject& entry, TDomainRecordView record, const TDomainFileStamp& file) {
  std::memcpy(entry.record.data(), record.data(), kDomainSettingsSize);
  entry.file = file;
  entry.Touch();
}

// The lookup-or-store step with the file identity taken by the caller
// (before it read the file, so a change in between shows as a miss later).
bool CacheStep(const std::string& name, TDomainRecordSpan record, bool lookup, const TDomainFileStamp* stored) {
  const bool database = StorageModeIsDatabase();
  const std::string key = LowerCase(name);
  TDomainFileStamp current;
  // The stamp is taken before lock 4, which keeps file system access out of the cache lock. In
  // storage mode 2 there is no file to compare and age decides instead.
  if (!database) current = stored ? *stored : DomainFileStampOf(DomainFileOf(key));
  try {
    TGlobalLockGuard cacheLock(4);
    // The cache exists only after InitDomainCache has run with caching on. Until then each lookup
    // is a miss and each store does nothing.
    if (!gDomainCache) return false;
    auto* entry = dynamic_cast<TDomainCacheObject*>(gDomainCache->Get(key));
    if (entry) {
      if (lookup) {
        // In storage mode 2 an entry is good for 30 seconds after its last use, unless the
        // collection calls it expired first. In the other modes it is good as long as domain.cfg
        // exists and has the stamp it had when stored, however old the entry is.
        const bool valid = database
                               ? platform::MonotonicMicros() - entry->MonotonicStamp() < kDatabaseCacheAgeMicros &&
                                     !gDomainCache->IsExpired(*entry)
                               : entry->file.exists && entry->file == current;
        if (valid) {
          std::memcpy(record.data(), entry->record.data(), kDomainSettingsSize);
          // Each hit starts the 30 seconds anew, so a record read steadily can stay cached for
          // much longer than that.
          entry->Touch();
          return true;
        }
        // Remove only takes the entry out of the collection; the object belongs to the caller
        // afterwards and must be deleted here.
        delete gDomainCache->Remove(key);
        return false;
      }
      FillDomainCacheEntry(*entry, record, database ? TDomainFileStamp{} : current);
      return true;
    }
    if (lookup) return false;
    auto fresh = std::make_unique<TDomainCacheObject>();
    FillDomainCacheEntry(*fresh, record, database ? TDomainFileStamp{} : current);
    gDomainCache->Add(key, fresh.get());
    // The collection owns the entry once Add has returned. Releasing earlier would leak it if Add
    // threw.
    fresh.release();
    return true;
  } catch (...) {
    // Trouble in the cache counts as a miss, and the caller goes on to read the record from its
    // real source.
    return false;
  }
}

}  // namespace

// ===========================================================================
// Names

bool IsValidDomainName(const std::string& name) {
  // Checks characters only, and an empty name passes. Bytes from 127 up are accepted, which lets
  // UTF-8 names through. Brackets are allowed for address literals, while underscores, spaces and
  // colons are not.
  for (unsigned char c : name) {
    if (c >= 127) continue;
    const char u = AsciiUpperChar(char(c));
    const bool ok = u == '-' || u == '.' || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || u == '[' || u == ']';
    if (!ok) return false;
  }
  return true;
}

bool IsSafeDomainFolderName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 is given so that the zero byte belongs to the set; without it the string would
  // end after the colon.
  return name.find_first_of(std::string("\\/:\0", 4)) == std::string::npos;
}

// Stricter than the test for folder names, which existing domains must pass too: a new name may
// not contain two dots in a row anywhere, so "a..b" is refused here although it could be a folder
// name.
bool IsAcceptableNewDomainName(const std::string& name) {
  return !name.empty() && IsValidDomainName(name) && IsSafeDomainFolderName(name) &&
         name.find("..") == std::string::npos;
}

// Returns the index of the listed domain that already uses the folder this name would get, in the
// config or the mail directory, or -1. A folder that exists but belongs to no entry also gives -1.
// Pass the domain's own index as except when it is being renamed, or it would find itself.
int32_t DomainOwningFolderOf(const std::string& name, int32_t except) {
  if (!IsSafeDomainFolderName(name)) return -1;
  for (const std::string& base : {GetConfigDir(), MailRoot()}) {
    if (base.empty()) continue;
    const std::string folder = NormalizeDirPath(base, true, false);
    std::string target;
    platform::FileInfo info;
    // Nothing can own a folder that is missing or is not a directory, so the walk over the entries
    // is spared for this base.
    if (platform::ResolveName(folder + name, false, target) != 0 ||
        platform::GetFileInfo(platform::LinuxPath(target), info) != 0 || !info.isDir)
      continue;
    // The folder exists: compare it with every other entry's folder. Names
    // of older installations may differ from their folders beyond ASCII
    // case, so the folders themselves are compared, not the names.
    const int32_t count = DomainCount();
    // Resolves a path for each entry, so the cost grows with the list. It runs only after the
    // folder has been found to exist.
    for (int32_t i = 0; i < count; ++i) {
      if (i == except) continue;
      const std::string entry = GetDomainNameByIndex(i);
      std::string other;
      if (IsSafeDomainFolderName(entry) && platform::ResolveName(folder + entry, false, other) == 0 &&
          platform::SameEntry(platform::LinuxPath(target), platform::LinuxPath(other)))
        return i;
    }
  }
  return -1;
}

// ===========================================================================
// The domain list

bool LoadDomainList() {
  // The functions called below take lock 0 again, so it must be re-entrant for the thread that
  // holds it.
  TGlobalLockGuard configLock(0);
  {
    std::unique_lock<platform::SharedMutex> l(gListMu);
    // Set before anything is loaded, because RebuildDomainIndex does nothing while it is false.
    // The block ends the list lock before the calls below, which take it themselves.
    gList.indexCreated = true;
  }
  bool result = false;
  try {
    // A database that reports no domains is treated like no database, and the list then comes from
    // the files.
    if (UseDatabase() && LoadDomainListFromDB() > 0) {
      result = true;
    } else {
      FreeDomainList();
      const std::string configDir = GetConfigDir();
      const std::string listFile = configDir + "domains.cfg";
      // domains.cfg wins when it exists. Otherwise the list is looked for inside settings.cfg,
      // from kLegacyListOffset on.
      const bool fromListFile = FileExistsByName(listFile, false);
      platform::File file;
      if (file.Open(fromListFile ? listFile : configDir + "settings.cfg", false, platform::FileAccess::Read,
                    platform::FileCreate::OpenExisting) == 0) {
        // True means a source could be opened, not that all entries could be read.
        result = true;
        try {
          int64_t size = 0;
          file.Size(size);
          int32_t count = CountField();
          int64_t remaining = size;
          if (fromListFile) {
            // With no stored count the file size supplies it: 960 bytes at 96 per entry make 10
            // domains. Only domains.cfg allows this, as settings.cfg holds other data as well.
            if (count == 0) {
              // Held to the limit of the count field, as a load of the
              // settings record holds a stored count.
              count = int32_t(std::min<int64_t>(size / int64_t(kDomainListItemSize), kMaxDomainCount));
              SetCountField(count);
            }
          } else {
            // A settings.cfg that ends before the offset would give a negative length; it is held
            // at 0 and the entries stay blank.
            remaining = std::max<int64_t>(0, size - kLegacyListOffset);
            if (remaining > 0 && file.Seek(kLegacyListOffset) != 0) remaining = 0;
          }
          // Zero-filled, so entries that the file is too short to supply become empty names and
          // not random bytes.
          std::vector<uint8_t> bytes(size_t(count) * kDomainListItemSize);
          const size_t want = size_t(std::min<int64_t>(remaining, int64_t(bytes.size())));
          size_t got = 0;
          if (want) file.Read(bytes.data(), want, got);
          // Only the list inside settings.cfg is stored scrambled; domains.cfg is plain. Just the
          // bytes really read are treated, which leaves the zero tail as it is.
          if (!fromListFile) ScrambleRecord(bytes.data(), got, kLegacyListPhase);
          std::vector<TDomainListItem> items(static_cast<size_t>(count));
          for (size_t i = 0; i < items.size(); ++i)
            std::memcpy(items[i].bytes.data(), bytes.data() + i * kDomainListItemSize, kDomainListItemSize);
          // The new list is built completely before the lock is taken, so readers see either the
          // old list or the new one.
          std::unique_lock<platform::SharedMutex> l(gListMu);
          gList.items = std::move(items);
        } catch (...) {
          // A read error leaves a shorter or empty list.
        }
        file.Close();
      }
      // Runs even when no file could be opened, because the names may still be in the table of the
      // settings record. A list from the database needs no conversion and skips this.
      MigrateDomainList();
    }
  } catch (...) {
  }
  // Needed on every path, after an exception too: the entries have been replaced and the old index
  // would point to wrong positions.
  RebuildDomainIndex();
  std::unique_lock<platform::SharedMutex> l(gListMu);
  // Set even if nothing was found. It tells GetDomainListImage that an empty list is the outcome
  // of a load.
  gList.loaded = true;
  return result;
}

int32_t LoadDomainListFromDB() {
  TGlobalLockGuard configLock(0);
  const int32_t n = InDatabasePool([] { return CallDBGetDomainCount(); });
  // Leaves the present list and count alone when there are no rows, so LoadDomainList can fall
  // back to the files.
  if (n <= 0) return 0;
  std::vector<TDBDomainListItem> buffer(static_cast<size_t>(n));
  // Rows that the fetch does not fill stay zero and so become entries with an empty name.
  std::memset(buffer.data(), 0, buffer.size() * sizeof(TDBDomainListItem));
  InDatabasePool([&] { return CallDBGetDomains(buffer.data(), n); });
  std::vector<TDomainListItem> items(static_cast<size_t>(n));
  for (size_t i = 0; i < items.size(); ++i) std::memcpy(items[i].bytes.data(), buffer[i].bytes, kDomainListItemSize);
  {
    std::unique_lock<platform::SharedMutex> l(gListMu);
    gList.items = std::move(items);
  }
  SetCountField(n);
  return n;
}

// Frees the entries only. The count field and the index keep their values, so the caller has to
// set the one and rebuild the other.
void FreeDomainList() {
  TGlobalLockGuard configLock(0);
  std::unique_lock<platform::SharedMutex> l(gListMu);
  gList.items.clear();
  gList.items.shrink_to_fit();
}

// Also folds the stored names to lower case, because lookups search with folded keys. SetItemName
// keeps the binding flag while doing so. Must run after any step that shifts entries.
void RebuildDomainIndex() {
  TGlobalLockGuard configLock(0);
  std::unique_lock<platform::SharedMutex> l(gListMu);
  if (!gList.indexCreated) return;
  gList.index.clear();
  for (size_t i = 0; i < gList.items.size(); ++i) {
    const std::string name = LowerCase(ItemName(gList.items[i]));
    SetItemName(gList.items[i], name);
    IndexAddLocked(name, int32_t(i));
  }
}

void MigrateDomainList() {
  // Two independent conversions follow, and the width marker set at the end keeps the second from
  // running twice. Widening entries that are already 96 bytes wide would destroy them.
  TGlobalLockGuard configLock(0);
  bool fromNameTable = false;
  try {
    // 1: names only in the settings record's table of 100 x 128 bytes.
    int32_t count = CountField();
    // A count without a first name means that the entries do not hold the names. Either the old
    // table has them or the count is void.
    if (count != 0 && GetDomainNameByIndex(0).empty()) {
      count = std::min(count, kLegacyNameCount);
      // A copy of the settings is read, because the appends below change the live record through
      // the count field while the names are still being taken.
      const TServerSettingsImage settings = ServerSettings().Snapshot();
      const platform::RecordView rec(settings);
      if (!Trim(ShortStringField{kLegacyNameTable, 127}.Get(rec)).empty()) {
        // AppendDomainToList writes at the position given by the count, so it must be 0 before the
        // first name goes in. Blank table names do not raise the count, and gaps close up.
        SetCountField(0);
        FreeDomainList();
        for (int32_t k = 0; k < count; ++k)
          AppendDomainToList(ShortStringField{kLegacyNameTable + size_t(k) * kLegacyNameSize, 127}.Get(rec), 1);
        fromNameTable = true;
      } else {
        SetCountField(0);
      }
    }
    // 2: 32-byte entries widened to 96 (the other bytes, the IP-binding
    // flag included, zero). The names just taken from the table are already
    // 96 bytes wide.
    if (ServerSettings().Get(kListWidthMarker) == 0 && !fromNameTable) {
      const int32_t n = CountField();
      std::unique_lock<platform::SharedMutex> l(gListMu);
      const size_t entries = std::min<size_t>(size_t(n), gList.items.size());
      // The widening needs a separate copy. Old entries 0, 1 and 2 lie at bytes 0, 32 and 64, all
      // inside the first 96-byte item, so clearing item 0 in place would wipe the next two before
      // they were moved.
      std::vector<uint8_t> flat(entries * kDomainListItemSize);
      for (size_t k = 0; k < entries; ++k)
        std::memcpy(flat.data() + k * kDomainListItemSize, gList.items[k].bytes.data(), kDomainListItemSize);
      for (size_t k = 0; k < entries; ++k) {
        gList.items[k].bytes.fill(0);
        std::memcpy(gList.items[k].bytes.data(), flat.data() + k * kLegacyEntrySize, kLegacyEntrySize);
      }
    }
  } catch (...) {
  }
  // Set whatever happened above, an exception included, so each list is converted at most once.
  ServerSettings().Set(kListWidthMarker, uint8_t(1));
}

int32_t DomainCount() { return CountField(); }

std::string GetDomainNameByIndex(int32_t index) {
  std::shared_lock<platform::SharedMutex> l(gListMu);
  // The bound is the allocated size and not the count, so a reserved entry gives an empty name,
  // just as an index out of range does.
  if (index < 0 || size_t(index) >= gList.items.size()) return {};
  return ItemName(gList.items[size_t(index)]);
}

// Writes the name behind the last used entry. With growBy above 1 it also reserves room: 5 domains
// and growBy 10 make 15 entries, and the following appends with growBy 1 fill them without another
// resize.
bool AppendDomainToList(const std::string& name, int32_t growBy) {
  TGlobalLockGuard configLock(0);
  const int32_t count = CountField();
  const std::string lower = CutTo(LowerCase(name), TDomainListItem::kName.capacity);
  std::unique_lock<platform::SharedMutex> l(gListMu);
  if (size_t(count) >= gList.items.size() || growBy > 1) {
    const size_t keep = std::min<size_t>(size_t(count), gList.items.size());
    // Cutting back to the used entries first makes the entries added by the next line blank,
    // whatever was left behind the count.
    gList.items.resize(keep);
    gList.items.resize(size_t(count) + size_t(std::max(growBy, 1)));
  }
  // An empty name only reserves room; nothing is counted or indexed.
  if (lower.empty()) return true;
  SetItemName(gList.items[size_t(count)], lower);
  IndexAddLocked(lower, count);
  // The settings are another unit and must not be called under gListMu. Raising the count last
  // also means that it never covers an entry without its name.
  l.unlock();
  SetCountField(count + 1);
  return true;
}

// Changes the name and its index key, while the flag byte stays with the position. keepOldKey is
// for a swap, where the old name's key already points to another entry; see
// PromoteDomainToPrimary.
bool SetDomainNameAtIndex(int32_t index, const std::string& name, bool keepOldKey) {
  const std::string lower = CutTo(LowerCase(name), TDomainListItem::kName.capacity);
  std::unique_lock<platform::SharedMutex> l(gListMu);
  if (index < 0 || size_t(index) >= gList.items.size()) return false;
  TDomainListItem& item = gList.items[size_t(index)];
  if (!keepOldKey) IndexRemoveLocked(ItemName(item));
  SetItemName(item, lower);
  IndexAddLocked(lower, index);
  return true;
}

int32_t FindDomainIndex(const std::string& name) {
  try {
    std::vector<std::string> trail;
    const int32_t r = FindIndexInternal(name, trail);
    // Turns the internal answer for a circle of mappings (-2) into the usual -1.
    return r < 0 ? -1 : r;
  } catch (...) {
    return -1;
  }
}

// Without strict an unknown name gives 0, the primary domain. Callers that must tell the two apart
// have to pass strict.
int32_t IndexOfDomain(const std::string& name, bool strict) {
  const int32_t r = FindDomainIndex(LowerCase(name));
  if (r >= 0) return r;
  return strict ? -1 : 0;
}

bool IsLocalDomain(const std::string& nameOrAddress) {
  std::string name = nameOrAddress;
  // An address is cut down to its domain. Text that contains a colon is looked up whole, even with
  // an @ in it.
  if (name.find('@') != std::string::npos && name.find(':') == std::string::npos) name = GetEmailDomain(name);
  return FindDomainIndex(name) >= 0;
}

// On success name becomes the domain's name. On failure it may still have lost its brackets, so a
// caller that needs the original passes a copy.
int32_t ResolveDomainLiteral(std::string& name) {
  int32_t result = -1;
  // Brackets are removed only if the first closing one is the last character: "[x]" becomes "x",
  // "[x]y" stays as it is. "[]" becomes empty and is refused on the next line.
  if (!name.empty() && name[0] == '[' && name.find(']') == name.size() - 1) name = name.substr(1, name.size() - 2);
  if (name.empty()) return -1;
  // If the primary domain has a binding, addresses are told apart by the domains' bindings.
  // Otherwise any local address belongs to the primary domain.
  if (PrimaryDomainHasIPBinding()) {
    const int32_t index = FindDomainByIP(name);
    if (index >= 0) {
      result = index;
      name = GetDomainNameByIndex(index);
    }
  } else {
    // Semicolons on both ends of the list and of the address make only whole items match, so an
    // address is not found as the beginning of a longer one.
    const std::string local = ";" + GetLocalIPAddresses() + ";";
    if (local.find(";" + name + ";") != std::string::npos) {
      result = 0;
      name = GetDomainNameByIndex(0);
    }
  }
  return result;
}

void ResolveDomainName(std::string& name) {
  if (ServerSettings().Get(kDomainLiteralsOn) && !name.empty() && name[0] == '[') ResolveDomainLiteral(name);
  if (SubdomainFileExists()) {
    const std::string file = DomainFileOf(name);
    // A domain with its own domain.cfg is not mapped, so a wildcard in subdomains.dat cannot take
    // over a real domain. An unusable folder name has no such file and is always mapped.
    if (file.empty() || !FileExistsByName(file, false)) LookupSubdomain(name);
  }
}

int32_t LookupSubdomain(std::string& name) {
  try {
    std::vector<std::string> trail;
    // Works on a copy, so a circle or an exception leaves the caller's name untouched.
    std::string work = name;
    const int32_t r = LookupSubdomainInternal(work, trail);
    if (r == kLookupCycle) return -1;
    name = work;
    return r;
  } catch (...) {
    return -1;
  }
}

bool GetDomainBindFlag(int32_t index) {
  std::shared_lock<platform::SharedMutex> l(gListMu);
  if (index < 0 || size_t(index) >= gList.items.size()) return false;
  const TDomainListItem& item = gList.items[size_t(index)];
  return ItemHasRoomForFlag(item) && TDomainListItem::kBindFlag.Get(item.bytes) != 0;
}

void SetDomainBindFlag(int32_t index, bool value) {
  std::unique_lock<platform::SharedMutex> l(gListMu);
  if (index < 0 || size_t(index) >= gList.items.size()) return;
  TDomainListItem& item = gList.items[size_t(index)];
  // Setting the flag on a 95-letter name does nothing, as the byte belongs to the name.
  if (ItemHasRoomForFlag(item)) TDomainListItem::kBindFlag.Set(item.bytes, value ? 1 : 0);
}

std::string GetDomainIPBinding(int32_t index) {
  // The flag is asked first so that domains without a binding cost no file access. Only the first
  // line of bind.dat counts.
  if (!GetDomainBindFlag(index)) return {};
  const std::string folder = ConfigFolderOf(GetDomainNameByIndex(index));
  if (folder.empty()) return {};
  std::string text;
  if (!TryLoadFileToString(folder + "bind.dat", text)) return {};
  const std::vector<std::string> lines = SplitTextLines(text);
  return lines.empty() ? std::string() : Trim(lines[0]);
}

// Stores the binding in three places: bind.dat, the database and the flag. skipFile leaves out
// only the file. An empty text removes the binding.
bool SetDomainIPBinding(int32_t index, const std::string& text, bool skipFile) {
  std::string name;
  {
    // The name is copied under the lock and the lock is dropped, because the file and database
    // calls below must not run under it.
    std::shared_lock<platform::SharedMutex> l(gListMu);
    if (index < 0 || size_t(index) >= gList.items.size()) return false;
    const TDomainListItem& item = gList.items[size_t(index)];
    // A 95-letter name has no byte for the flag, so a binding would never be seen. Removing one is
    // still allowed.
    if (!text.empty() && !ItemHasRoomForFlag(item)) return false;
    name = ItemName(item);
  }
  if (!skipFile) {
    const std::string folder = ConfigFolderOf(name);
    if (!folder.empty()) {
      if (!text.empty())
        SaveStringToFile(text + "\r\n", folder + "bind.dat");
      else
        DeleteFileByName(folder + "bind.dat", false);
    }
  }
  if (UseDatabase()) {
    try {
      InDatabasePool([&] { return CallDBSetDomainIP(name.c_str(), text.c_str()); });
    } catch (...) {
    }
  }
  // Set last, so that a reader who sees a new flag also finds the file behind it.
  SetDomainBindFlag(index, !text.empty());
  return true;
}

int32_t FindDomainByIP(const std::string& address) {
  const int32_t count = UsableCount();
  // Opens bind.dat for each domain that has the flag until one matches. If two domains share an
  // address, the lower index wins.
  for (int32_t i = 0; i < count; ++i)
    if (ListsIntersect(GetDomainIPBinding(i), address, false)) return i;
  return -1;
}

// Closes the gap by moving later entries down one place. With 4 domains and index 1, entry 2 goes
// to 1 and 3 to 2, then the list is cut to 3. It changes the list only; the domain's data is
// removed by DeleteDomainData.
bool RemoveDomainFromList(int32_t index) {
  TGlobalLockGuard configLock(0);
  const int32_t count = UsableCount();
  if (index < 0 || index >= count) return false;
  try {
    for (int32_t b = index + 1; b < count; ++b) {
      // Read while entry b still has its own name and flag, as both are needed to find its
      // bind.dat.
      const std::string binding = GetDomainIPBinding(b);
      {
        std::unique_lock<platform::SharedMutex> l(gListMu);
        // SetItemName moves the name but leaves the target's flag byte, which still belongs to the
        // previous domain. The SetDomainIPBinding call below brings the flag in line. It takes the
        // list lock itself, hence the block.
        SetItemName(gList.items[size_t(b - 1)], ItemName(gList.items[size_t(b)]));
      }
      SetDomainIPBinding(b - 1, binding, false);
    }
  } catch (...) {
    return false;
  }
  {
    std::unique_lock<platform::SharedMutex> l(gListMu);
    gList.items.resize(size_t(count - 1));
  }
  SetCountField(count - 1);
  // The later domains have new positions and the removed name must go from the index.
  RebuildDomainIndex();
  return true;
}

bool PromoteDomainToPrimary(int32_t index) {
  // All four values are read before the first write, since each write changes what a later read by
  // index would return.
  const std::string primary = GetDomainNameByIndex(0);
  const std::string primaryBinding = GetDomainIPBinding(0);
  const std::string domain = GetDomainNameByIndex(index);
  const std::string domainBinding = GetDomainIPBinding(index);
  // Take a at 0 and c at 2. This call drops key a and points c to 0. Entry 2 still reads c, so the
  // second rename keeps the old key; dropping it would make the new primary domain unfindable. It
  // then adds a at 2. Each binding follows its rename, because its file is located by the name now
  // at that index.
  SetDomainNameAtIndex(0, domain, false);
  SetDomainIPBinding(0, domainBinding, false);
  SetDomainNameAtIndex(index, primary, true);
  SetDomainIPBinding(index, primaryBinding, false);
  if (UseDatabase()) {
    try {
      InDatabasePool([&] { return CallDBMakeDomainPrimary(domain.c_str(), primary.c_str()); });
    } catch (...) {
    }
  }
  return true;
}

bool PrimaryDomainHasIPBinding() {
  int known = gPrimaryBinding.load();
  if (known < 0) {
    known = GetDomainBindFlag(0) ? 1 : 0;
    gPrimaryBinding.store(known);
  }
  return known == 1;
}

// Makes the next PrimaryDomainHasIPBinding read the flag of entry 0 again.
void ResetPrimaryDomainBindingFlag() { gPrimaryBinding.store(-1); }

bool GetDomainListImage(std::string& bytes) {
  bytes.clear();
  const int32_t count = CountField();
  std::shared_lock<platform::SharedMutex> l(gListMu);
  // Lets the caller tell a list that was never loaded from an empty one, so that it does not take
  // an empty image for the real list.
  if (!gList.loaded) return false;
  // Reserved entries are left out. The result has the plain 96-byte layout that LoadDomainList
  // expects in domains.cfg.
  const size_t n = std::min<size_t>(size_t(count), gList.items.size());
  bytes.reserve(n * kDomainListItemSize);
  for (size_t i = 0; i < n; ++i)
    bytes.append(reinterpret_cast<const char*>(gList.items[i].bytes.data()), kDomainListItemSize);
  return true;
}

// Clears entries, index and count together. Until the next load each lookup by name gives -1,
// because the index counts as not created.
void ForgetDomainList() {
  TGlobalLockGuard configLock(0);
  SetDomainListImageForTest("", false);
}

void SetDomainListImageForTest(const std::string& image, bool loaded) {
  // Only whole entries are taken; leftover bytes at the end are ignored.
  const size_t n = image.size() / kDomainListItemSize;
  {
    std::unique_lock<platform::SharedMutex> l(gListMu);
    gList.items.assign(n, TDomainListItem{});
    for (size_t i = 0; i < n; ++i)
      std::memcpy(gList.items[i].bytes.data(), image.data() + i * kDomainListItemSize, kDomainListItemSize);
    gList.loaded = loaded;
    gList.indexCreated = loaded;
    gList.index.clear();
    if (loaded)
      for (size_t i = 0; i < n; ++i) IndexAddLocked(LowerCase(ItemName(gList.items[i])), int32_t(i));
  }
  SetCountField(int32_t(n));
  ResetPrimaryDomainBindingFlag();
}

// ===========================================================================
// Domain records

bool LoadDomainByName(const std::string& name, TDomainRecordSpan record) {
  // Cleared first, so that a missing record reads as zeros and a file shorter than the record
  // leaves the newer fields at zero.
  std::memset(record.data(), 0, record.size());
  try {
    std::string resolved = LowerCase(name);
    // Literals and mapped subdomains are turned into the owning domain first. An alias thus shares
    // that domain's record and cache entry.
    ResolveDomainName(resolved);
    const bool cachesOff = CachesOff();
    if (!cachesOff && CacheStep(resolved, record, true, nullptr)) return true;
    if (UseDatabase()) {
      TDBDomainSettings fromDb;
      std::memset(&fromDb, 0, sizeof fromDb);
      // A domain that the database does not return is still looked for in its domain.cfg.
      if (InDatabasePool([&] { return CallDBGetDomain(resolved.c_str(), &fromDb); })) {
        std::memcpy(record.data(), fromDb.bytes, kDomainSettingsSize);
        return true;
      }
    }
    const std::string fileName = DomainFileOf(resolved);
    if (fileName.empty()) return false;
    const TDomainFileStamp stamp = DomainFileStampOf(fileName);
    platform::File file;
    if (file.Open(fileName, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return false;
    size_t got = 0;
    const int error = file.Read(record.data(), kDomainSettingsSize, got);
    file.Close();
    if (error) {
      // A failed read may have filled part of the record with scrambled bytes, which must not
      // reach the caller.
      std::memset(record.data(), 0, record.size());
      return false;
    }
    ScrambleRecord(record.data(), got, 0);
    if (!cachesOff) CacheStep(resolved, record, false, &stamp);
    return true;
  } catch (...) {
    return false;
  }
}

bool LoadDomainByIndex(TDomainRecordSpan record, int32_t index) {
  return LoadDomainByName(GetDomainNameByIndex(index), record);
}

bool WriteDomainRecord(TDomainRecordView record, int32_t index, bool isNew, const std::string& who) {
  const std::string name = GetDomainNameByIndex(index);
  const std::string folder = ConfigFolderOf(name);
  // Without a usable folder name nothing is written, to the database either.
  if (folder.empty()) return false;
  bool result = false;
  try {
    if (UseDatabase()) {
      TDBDomainSettings toDb;
      std::memcpy(toDb.bytes, record.data(), kDomainSettingsSize);
      // Success means that at least one store took the record. The log entry depends on the file
      // alone.
      result = InDatabasePool([&] { return CallDBSetDomain(name.c_str(), &toDb); }) != 0;
    }
    std::string bytes(reinterpret_cast<const char*>(record.data()), kDomainSettingsSize);
    // A copy is scrambled, so the caller's record stays readable.
    ScrambleRecord(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), 0);
    // Replaced whole (a failed write keeps the old record); the folder is
    // created when missing.
    if (SaveStringToFile(bytes, folder + "domain.cfg")) {
      result = true;
      LogAccountChange(who, "", name, isNew);
    }
  } catch (...) {
  }
  // Dropped after the writes and even if they failed, so the next load goes back to the stored
  // record.
  DropDomainCacheEntry(name);
  return result;
}

bool InitDomainCache() {
  if (CachesOff()) return true;
  const int32_t limit = ServerSettings().Get(kCacheLimit);
  // Expiry matters only in storage mode 2. With files, the stamp comparison in CacheStep finds
  // changes.
  const int32_t expiry = StorageModeIsDatabase() ? kDatabaseCacheExpiry : 0;
  TGlobalLockGuard cacheLock(4);
  // A cache that already exists keeps its entries and only gets the new limits, so this may be
  // called again after a settings change.
  if (!gDomainCache) gDomainCache = std::make_unique<TExpireHashObjectCollection>();
  gDomainCache->limit = limit;
  gDomainCache->expiry = expiry;
  return true;
}

bool DomainCacheLookupOrStore(const std::string& name, TDomainRecordSpan record, bool lookup) {
  // With no stamp passed, the file is looked at during the call. A store through here takes the
  // record to match domain.cfg as it is now.
  return CacheStep(name, record, lookup, nullptr);
}

void DropDomainCacheEntry(const std::string& name) {
  const std::string key = LowerCase(name);
  try {
    TGlobalLockGuard cacheLock(4);
    if (gDomainCache) delete gDomainCache->Remove(key);
  } catch (...) {
  }
}

void ClearDomainCacheForTest() {
  TGlobalLockGuard cacheLock(4);
  if (gDomainCache) gDomainCache->FreeAll();
}

bool IsDomainEnabled(const std::string& name) {
  TDomainSettings domain;
  // An unknown name is judged by the primary domain's record, and a record that cannot be read
  // counts as enabled.
  if (!LoadDomainByIndex(domain.bytes, IndexOfDomain(name, false))) return true;
  return !TDomainSettings::kDisabled.Get(domain.bytes);
}

bool IsDomainUnexpired(const std::string& name) {
  TDomainSettings domain;
  if (!LoadDomainByName(name, domain.bytes)) return true;
  if (!TDomainSettings::kExpires.Get(domain.bytes)) return true;
  const double expiry = TDomainSettings::kExpiryDate.Get(domain.bytes);
  if (expiry == 0) return true;
  const platform::DateParts now = platform::DecodeDateTime(platform::NowLocal());
  platform::TDateTime today = 0;
  // Encodes the date without the time, so the expiry day itself still counts: with expiry on the
  // 10th the domain works through the 10th and is expired on the 11th.
  platform::TryEncodeDate(now.year, now.month, now.day, today);
  return !(today > expiry);
}

// True while the mail folder is below the quota. The limit comes from the record given, else from
// the stored one, and if that is 0 from diskquot.dat.
bool CheckDomainQuota(const std::string& name, const uint8_t* record, int32_t* sizeOut) {
  int32_t quota = 0;
  if (record) {
    quota = TDomainSettings::kDiskQuota.Get(platform::RecordView(record, kDomainSettingsSize));
  } else {
    TDomainSettings domain;
    if (LoadDomainByIndex(domain.bytes, IndexOfDomain(name, false)))
      quota = TDomainSettings::kDiskQuota.Get(domain.bytes);
  }
  if (quota == 0) quota = LookupDomainInteger(GetConfigDir() + "diskquot.dat", name);
  // No limit anywhere: the folder is not scanned and sizeOut is not written, so callers should set
  // it beforehand.
  if (quota == 0) return true;
  int64_t size = 0;
  int64_t count = 0;
  const std::string root = MailRoot();
  if (!root.empty() && IsSafeDomainFolderName(name))
    ScanFolderSize(root + name + "\\", size, count, false, true, true, false);
  // Only the low 32 bits of the byte count are passed out. The comparison below uses the full
  // value.
  if (sizeOut) *sizeOut = int32_t(uint32_t(uint64_t(size)));
  // The quota is in units of 1024 bytes and must not be reached. With quota 1000, 1023999 bytes
  // give 999 and pass, while 1024000 give 1000 and fail.
  return int64_t(quota) > size / 1024;
}

std::string GetDomainMailboxRoot(const std::string& name) {
  TDomainSettings domain;
  if (!LoadDomainByName(name, domain.bytes)) return {};
  return TDomainSettings::kMailboxRoot.Get(domain.bytes);
}

std::string LookupDomainValue(const std::string& fileName, const std::string& name) {
  std::string text;
  if (!TryLoadFileToString(fileName, text)) return {};
  const std::string own = LowerCase(name) + "=";
  for (const std::string& raw : SplitTextLines(text)) {
    // The whole line is folded, so values come back in lower case too.
    const std::string line = LowerCase(StripLineComments(raw));
    // The first fitting line wins and "*=" fits any name, so entries for single domains must stand
    // above it.
    if (line.compare(0, own.size(), own) == 0 || line.compare(0, 2, "*=") == 0)
      return line.substr(line.find('=') + 1);
  }
  return {};
}

int32_t LookupDomainInteger(const std::string& fileName, const std::string& name) {
  return int32_t(TextToInteger(LookupDomainValue(fileName, name)));
}

bool AddDomainStorage(const std::string& name) {
  if (UseDatabase()) {
    try {
      InDatabasePool([&] { return CallDBAddDomain(name.c_str()); });
    } catch (...) {
    }
  }
  return true;
}

bool MoveDomainFolder(const std::string& source, const std::string& target) {
  const std::string from = NormalizeDirPath(source, false, false);
  const std::string to = NormalizeDirPath(target, false, false);
  if (from.empty() || to.empty()) return false;
  // A plain rename is tried first because it is quick and leaves no moment with half a tree.
  if (MoveFileByName(from, to, false)) return true;
  if (!DirExistsByName(from, false)) return false;
  // Another file system, or a folder already there: copy the whole tree,
  // and only when every file arrived delete the source.
  if (!CopyDirTree(from + "\\", to + "\\", "", true, false, false)) return false;
  DeleteDirTree(from, "", true, false);
  return true;
}

std::string ReplaceDomainPathPrefix(const std::string& value, const std::string& oldName, const std::string& newName) {
  // The backslash belongs to the prefix, so only a complete first folder matches. Renaming a.com
  // to b.com turns "a.com\x" into "b.com\x" and leaves "a.com.au\x" alone. Case must match
  // exactly.
  const std::string prefix = oldName + "\\";
  if (oldName.empty() || value.compare(0, prefix.size(), prefix) != 0) return value;
  return newName + value.substr(oldName.size());
}

namespace {

// offset is that of the length byte, so a field takes 1 + capacity bytes.
struct TAccountPathField {
  size_t offset;
  size_t capacity;
  bool twoItems;  // ";"-separated pair, each item rewritten
};

// Path fields of an account record by account type.
constexpr TAccountPathField kUserPaths[] = {{1028, 127, false}};
constexpr TAccountPathField kListPaths[] = {
    {774, 255, false}, {1032, 255, true}, {1289, 255, false}, {1545, 255, false}, {2065, 255, false}};
constexpr TAccountPathField kNotificationPaths[] = {{1304, 255, false}, {2072, 255, false}};
constexpr TAccountPathField kRoutePaths[] = {{1030, 255, false}, {773, 255, false}};
constexpr TAccountPathField kCatalogPaths[] = {{516, 255, false}};

template <size_t N>
constexpr bool PathFieldsFit(const TAccountPathField (&fields)[N]) {
  for (const TAccountPathField& f : fields)
    if (f.offset + 1 + f.capacity > kUserSettingsSize) return false;
  return true;
}
// The offsets are plain numbers; this stops the build if a field would reach beyond the account
// record.
static_assert(PathFieldsFit(kUserPaths) && PathFieldsFit(kListPaths) && PathFieldsFit(kNotificationPaths) &&
              PathFieldsFit(kRoutePaths) && PathFieldsFit(kCatalogPaths));

// Other types get an empty span, and their records pass through unchanged.
std::span<const TAccountPathField> PathFieldsOfType(uint8_t type) {
  switch (type) {
    case 0: return kUserPaths;
    case 1:
    case 6:
    case 7: return kListPaths;
    case 3: return kNotificationPaths;
    case 4: return kRoutePaths;
    case 5: return kCatalogPaths;
    default: return {};
  }
}

}  // namespace

bool RewriteAccountDomainPaths(std::span<uint8_t> account, const std::string& oldName, const std::string& newName) {
  // The build check covers offsets up to kUserSettingsSize only, so a shorter span must not be
  // touched.
  if (account.size() < kUserSettingsSize) return false;
  bool changed = false;
  for (const TAccountPathField& f : PathFieldsOfType(account[0])) {
    const ShortStringField field{f.offset, f.capacity};
    const std::string value = field.Get(account);
    std::string rewritten;
    if (f.twoItems) {
      const size_t sep = value.find(';');
      const std::string first = value.substr(0, sep);
      const std::string second = sep == std::string::npos ? std::string() : value.substr(sep + 1);
      const std::string a = ReplaceDomainPathPrefix(first, oldName, newName);
      const std::string b = ReplaceDomainPathPrefix(second, oldName, newName);
      // The pair is joined again only if an item changed; otherwise the text is kept exactly. A
      // changed single item gains a separator: "a.com\x" becomes "b.com\x;".
      rewritten = (a == first && b == second) ? value : a + ";" + b;
    } else {
      rewritten = ReplaceDomainPathPrefix(value, oldName, newName);
    }
    if (rewritten != value) {
      field.Set(account, CutTo(rewritten, f.capacity));
      changed = true;
    }
  }
  return changed;
}

namespace {

// The remote accounts of the old domain get the new one (byte-for-byte
// comparison); the file is replaced whole.
void RenameRemoteAccountDomain(const std::string& oldName, const std::string& newName) {
  const std::string fileName = RemoteAccountFileName();
  std::string bytes;
  if (!TryLoadFileToString(fileName, bytes)) return;
  bool changed = false;
  // Walks whole records only; a shorter rest at the end is written back as it was.
  for (size_t at = 0; at + kRemoteAccountSize <= bytes.size(); at += kRemoteAccountSize) {
    TRASettings account;
    std::memcpy(account.bytes.data(), bytes.data() + at, kRemoteAccountSize);
    ScrambleRecord(account.bytes.data(), account.bytes.size(), 0);
    if (kRemoteDomain.Get(account.bytes) != oldName) continue;
    kRemoteDomain.Set(account.bytes, CutTo(newName, kRemoteDomain.capacity));
    // The same call scrambles and unscrambles. Each record starts at phase 0, whatever its place
    // in the file.
    ScrambleRecord(account.bytes.data(), account.bytes.size(), 0);
    std::memcpy(bytes.data() + at, account.bytes.data(), kRemoteAccountSize);
    changed = true;
  }
  if (changed) platform::ReplaceFile(fileName, false, bytes, true);
}

}  // namespace

// The steps depend on their order: the index is looked up while the list still has the old name,
// and the account paths are rewritten under the new name once the list and folders have it. An
// unknown old name would resolve to index 0, so the caller must pass a listed domain.
bool RenameDomainData(const std::string& oldName, const std::string& newName) {
  // Tells only about the database steps. Folder moves, account paths, remote accounts and
  // groupware do not change it.
  bool result = true;
  // 1-2.
  const int32_t index = IndexOfDomain(oldName, false);
  RenameDomainMembersEverywhere(oldName, newName);
  // 3.
  if (UseDatabase()) {
    try {
      result = InDatabasePool([&] { return CallDBRenameDomain(oldName.c_str(), newName.c_str()); }) != 0;
    } catch (...) {
      result = false;
    }
  }
  // 4.
  SetDomainNameAtIndex(index, newName, false);
  // 5-6: the folders; failures are not reported.
  if (IsSafeDomainFolderName(oldName) && IsSafeDomainFolderName(newName)) {
    MoveDomainFolder(GetConfigDir() + oldName, GetConfigDir() + newName);
    const std::string mail = MailRoot();
    if (!mail.empty()) MoveDomainFolder(mail + oldName, mail + newName);
  }
  // 7-9.
  RewriteDomainAccountPaths(newName, oldName, newName);
  try {
    RenameRemoteAccountDomain(oldName, newName);
  } catch (...) {
  }
  NotifyGroupwareDomainRename(oldName, newName);
  // 10.
  if (DatabaseLibraryLoaded()) {
    try {
      const std::string connection = CutTo(NeighbourHooks().GetSpamChallengeConnection(), 255);
      result = InDatabasePool([&] {
                 return CallDBChallengeRenameDomain(connection.c_str(), oldName.c_str(), newName.c_str());
               }) != 0;
    } catch (...) {
      result = false;
    }
  }
  return result;
}

void NotifyGroupwareDomainRename(const std::string& oldName, const std::string& newName) {
  // A switch value of 1 means that no groupware call is made.
  if (ServerSettings().Get(kSettingsGroupwareSwitch) == 1) return;
  try {
    std::string session;
    CallGroupWareServiceFunction(session, service_function::kLoginUser, ServerSettings().Get(kSettingsGroupwareLogin),
                                 ServerSettings().Get(kSettingsGroupwarePassword));
    // No session means that the login did not succeed, and the rename needs one. Failures here are
    // swallowed so that the rest of the domain rename goes on.
    if (session.empty()) return;
    std::string reply;
    CallGroupWareServiceFunction(reply, service_function::kRenameDomain, session, oldName, newName);
    CallGroupWareServiceFunction(reply, service_function::kLogoutUser, session);
  } catch (...) {
  }
}

bool DeleteDomainData(int32_t index, const std::string& who) {
  // The name is taken once at the start, and all later steps go by it. The list entry itself
  // stays, so RemoveDomainFromList has to come after this call, while the index still fits.
  const std::string name = GetDomainNameByIndex(index);
  if (!name.empty()) RemoveDomainMembersEverywhere(name);
  LogAccountChange(who, "deleted", name, false);
  if (UseDatabase()) {
    try {
      InDatabasePool([&] { return CallDBDeleteDomain(name.c_str()); });
    } catch (...) {
    }
  }
  const std::string folder = ConfigFolderOf(name);
  // The empty path of an unusable name must never get here, as it would not name the domain's own
  // folder.
  if (!folder.empty()) DeleteDirTree(folder, "", true, false);
  try {
    NeighbourHooks().DeleteDomainChallengeData(name);
  } catch (...) {
  }
  // Dropped last, so a record that was loaded again while the deletion ran goes too.
  DropDomainCacheEntry(name);
  return true;
}

// ===========================================================================
// Accounts of a renamed domain

void RewriteDomainAccountPaths(const std::string& domain, const std::string& oldName, const std::string& newName) {
  TUserSettings account;
  // ReadAccountByIndex returns the number of accounts, which sets the loop's bound.
  const int32_t count = ReadAccountByIndex(domain, account.bytes, 0);
  for (int32_t i = 0; i < count; ++i) {
    // The number is checked again on each read; if accounts have gone in the meantime, position i
    // may no longer exist and the loop ends.
    if (ReadAccountByIndex(domain, account.bytes, i) <= i) break;
    if (!RewriteAccountDomainPaths(account.bytes, oldName, newName)) continue;
    // A copy, so that whatever SaveAccount does with its index argument leaves the loop counter
    // alone.
    int32_t index = i;
    SaveAccount(domain, account.bytes, index);
  }
}
