// The domain store.
//
// The domain list: the process-wide, ordered list of the hosted domains
// (96-byte TDomainListItem entries, index 0 the primary domain) with its
// case-insensitive name index, its file domains.cfg and the older layouts a
// load converts, the name lookups (domain literals, the host-name mappings
// of subdomains.dat) and the per-domain IP binding (<config><domain>\bind.dat).
//
// The domain records: one 1177-byte TDomainSettings per domain in
// <config><domain>\domain.cfg (scrambled) or the database back end, the
// expiring record cache, the checks other units ask of a domain (enabled,
// not expired, under its disk quota), and adding, renaming and deleting a
// domain with its files and folders.
//
// Locks: loading, freeing, re-indexing, appending and removing take global
// lock 0; the record cache is guarded by global lock 4; back-end calls run
// inside the database pool. Lookups take no global lock: they read the list
// under the unit's own reader lock, which is never held across a call out of
// the unit, so a lookup never sees a freed or half-grown array.
//
// Domain names that build paths (<config><name>, <mail><name>) must be one
// folder name: IsSafeDomainFolderName. Every routine here that builds such a
// path refuses (false, empty) a name that is not.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/NeighbourHooks.h"
#include "platform/FileSystem.h"
#include "platform/Record.h"

// ---------------------------------------------------------------------------
// Records

constexpr size_t kDomainListItemSize = 96;

// One entry of the domain list and of domains.cfg: the lower-case name as a
// short string of up to 95 characters; its last byte (offset 95) doubles as
// the IP-binding flag (non-zero: the domain has an IP binding).
struct TDomainListItem {
  std::array<uint8_t, kDomainListItemSize> bytes{};

  static constexpr platform::ShortStringField kName{0, 95};
  static constexpr platform::ByteField kBindFlag{95};
};
static_assert(sizeof(TDomainListItem) == kDomainListItemSize);
static_assert(platform::AllFitIn<kDomainListItemSize, TDomainListItem::kName, TDomainListItem::kBindFlag>);
static_assert(platform::EndOf(TDomainListItem::kName) == kDomainListItemSize &&
              TDomainListItem::kBindFlag.offset == kDomainListItemSize - 1);

// The settings of one domain, 1177 bytes, little-endian, packed. The
// comment after each field gives its domain setting identifier.
struct TDomainSettings {
  std::array<uint8_t, kDomainSettingsSize> bytes{};

  static constexpr platform::ShortStringField kFreeText{0, 56};          // 0
  static constexpr platform::Int32Field kDiskQuota{57};                  // 11, KB, 0 none
  static constexpr platform::ByteField kFlags{61};                       // bits below
  static constexpr platform::FlagField kFlagKind11{61, 0};               // 10
  static constexpr platform::FlagField kFlagKind8{61, 1};                // 34
  static constexpr platform::FlagField kFlagKind10{61, 2};               // 41
  static constexpr platform::UInt16Field kNumber62{62};                  // 9
  static constexpr platform::ByteField kDomainType{64};                  // 1
  static constexpr platform::ShortStringField kDomainValue{65, 62};      // 3
  static constexpr platform::ShortStringField kRedirectUsers{128, 255};  // 4
  static constexpr platform::ShortStringField kRedirectAddress{384, 255};  // 5
  static constexpr platform::ByteField kUnknownAction{640};              // 6
  static constexpr platform::ShortStringField kForwardAddress{641, 233};  // 7
  static constexpr platform::ByteField kNumber875{875};                  // 33
  static constexpr platform::BoolField kFlagKind3{876};                  // 19
  static constexpr platform::BoolField kFlagKind5{877};                  // 18
  static constexpr platform::BoolField kChallenge{878};                  // 20
  static constexpr platform::BoolField kAntispam{879};                   // 17
  static constexpr platform::BoolField kDisabled{880};                   // 16
  static constexpr platform::Int32Field kUserQuota{881};                 // 12, KB
  static constexpr platform::Int32Field kNumber885{885};                 // 13
  static constexpr platform::Int32Field kNumber889{889};                 // 14
  static constexpr platform::Int32Field kMaxMessageSize{893};            // 15, KB
  static constexpr platform::BoolField kSwitch897{897};                  // 8
  static constexpr platform::BoolField kExpires{898};                    // 21
  static constexpr platform::DoubleField kExpiryDate{899};               // 22, day count
  static constexpr platform::BoolField kSwitch907{907};                  // 23
  static constexpr platform::Int32Field kNumber908{908};                 // 24
  static constexpr platform::BoolField kSwitch912{912};                  // 25
  static constexpr platform::ShortStringField kText913{913, 127};        // 35
  static constexpr platform::ShortStringField kMailboxRoot{1041, 127};   // 36
  static constexpr platform::Int32Field kNumber1169{1169};               // 40
  static constexpr platform::Int32Field kNumber1173{1173};               // 39
};
static_assert(sizeof(TDomainSettings) == kDomainSettingsSize);
static_assert(platform::Contiguous<TDomainSettings::kFreeText, TDomainSettings::kDiskQuota, TDomainSettings::kFlags,
                                   TDomainSettings::kNumber62, TDomainSettings::kDomainType,
                                   TDomainSettings::kDomainValue, TDomainSettings::kRedirectUsers,
                                   TDomainSettings::kRedirectAddress, TDomainSettings::kUnknownAction,
                                   TDomainSettings::kForwardAddress, TDomainSettings::kNumber875,
                                   TDomainSettings::kFlagKind3, TDomainSettings::kFlagKind5,
                                   TDomainSettings::kChallenge, TDomainSettings::kAntispam,
                                   TDomainSettings::kDisabled, TDomainSettings::kUserQuota,
                                   TDomainSettings::kNumber885, TDomainSettings::kNumber889,
                                   TDomainSettings::kMaxMessageSize, TDomainSettings::kSwitch897,
                                   TDomainSettings::kExpires, TDomainSettings::kExpiryDate,
                                   TDomainSettings::kSwitch907, TDomainSettings::kNumber908,
                                   TDomainSettings::kSwitch912, TDomainSettings::kText913,
                                   TDomainSettings::kMailboxRoot, TDomainSettings::kNumber1169,
                                   TDomainSettings::kNumber1173>());
static_assert(platform::EndOf(TDomainSettings::kNumber1173) == kDomainSettingsSize);
static_assert(platform::AllFitIn<kDomainSettingsSize, TDomainSettings::kFlagKind11, TDomainSettings::kFlagKind8,
                                 TDomainSettings::kFlagKind10>);
static_assert(TDomainSettings::kFreeText.offset == 0 && TDomainSettings::kDiskQuota.offset == 57 &&
              TDomainSettings::kFlags.offset == 61 && TDomainSettings::kNumber62.offset == 62 &&
              TDomainSettings::kDomainType.offset == 64 && TDomainSettings::kDomainValue.offset == 65 &&
              TDomainSettings::kRedirectUsers.offset == 128 && TDomainSettings::kRedirectAddress.offset == 384 &&
              TDomainSettings::kUnknownAction.offset == 640 && TDomainSettings::kForwardAddress.offset == 641 &&
              TDomainSettings::kNumber875.offset == 875 && TDomainSettings::kFlagKind3.offset == 876 &&
              TDomainSettings::kFlagKind5.offset == 877 && TDomainSettings::kChallenge.offset == 878 &&
              TDomainSettings::kAntispam.offset == 879 && TDomainSettings::kDisabled.offset == 880 &&
              TDomainSettings::kUserQuota.offset == 881 && TDomainSettings::kNumber885.offset == 885 &&
              TDomainSettings::kNumber889.offset == 889 && TDomainSettings::kMaxMessageSize.offset == 893 &&
              TDomainSettings::kSwitch897.offset == 897 && TDomainSettings::kExpires.offset == 898 &&
              TDomainSettings::kExpiryDate.offset == 899 && TDomainSettings::kSwitch907.offset == 907 &&
              TDomainSettings::kNumber908.offset == 908 && TDomainSettings::kSwitch912.offset == 912 &&
              TDomainSettings::kText913.offset == 913 && TDomainSettings::kMailboxRoot.offset == 1041 &&
              TDomainSettings::kNumber1169.offset == 1169 && TDomainSettings::kNumber1173.offset == 1173);

using TDomainRecordSpan = std::span<uint8_t, kDomainSettingsSize>;
using TDomainRecordView = std::span<const uint8_t, kDomainSettingsSize>;

// What identifies a file's content without reading it: size, modification
// and creation times to the nanosecond (the platform's file stamp). A
// missing file (or a folder, or an empty name) gives the default stamp. Used
// for domain.cfg and the rule folder's local.cf.
using TDomainFileStamp = platform::FileStamp;
TDomainFileStamp DomainFileStampOf(const std::string& fileName);

// ---------------------------------------------------------------------------
// Names

// The syntax check of a domain name: every byte is 127 or above, or (after
// upper-casing) one of "-", ".", "0"-"9", "A"-"Z", "[", "]". An empty name
// passes; callers test emptiness themselves.
bool IsValidDomainName(const std::string& name);

// True when name can stand for one folder directly below a base folder:
// not empty, not "." or "..", and without "\", "/", ":" or a NUL byte.
bool IsSafeDomainFolderName(const std::string& name);

// The checks a name from outside must pass to become a domain's name (and
// folder): not empty, IsValidDomainName, IsSafeDomainFolderName and no ".."
// anywhere in it.
bool IsAcceptableNewDomainName(const std::string& name);

// The list entry other than except whose configuration or mail folder is
// the existing folder that name leads to (found in any case); -1 when
// there is none. An add or rename to such a name would merge two domains.
int32_t DomainOwningFolderOf(const std::string& name, int32_t except);

// ---------------------------------------------------------------------------
// The domain list

// Loads the list (global lock 0): in storage mode 2 with the back end
// loaded from the back end (when it has any domains), else from domains.cfg
// or, without it, the old list inside settings.cfg; then converts the older
// layouts and rebuilds the name index. True when the list came from the
// back end or a list file could be opened.
bool LoadDomainList();
// Reads the list from the back end (database pool); the number of domains
// read, 0 when it has none (the list is then left as it was).
int32_t LoadDomainListFromDB();
// Frees the entry array (lock 0); the used count is left to the caller.
void FreeDomainList();
// Lower-cases every allocated entry's name in place and fills the name index
// anew (lock 0). A later duplicate replaces an earlier one in the index.
void RebuildDomainIndex();
// Converts the older layouts: names only in the settings record's 100 x
// 128-byte table, and 32-byte entries while settings byte 7001 is 0; then
// sets byte 7001 to 1.
void MigrateDomainList();

// Used entries: the settings record's domain count (offset 7020), 0 when
// negative.
int32_t DomainCount();
// The name at index; empty when the index is not an allocated entry.
std::string GetDomainNameByIndex(int32_t index);
// Appends the lower-cased name (cut to 95) with no duplicate test (lock 0).
// The array grows by growBy entries (at least 1) when it is full or growBy
// is above 1; an empty name only grows it. Always true.
bool AppendDomainToList(const std::string& name, int32_t growBy);
// Replaces the name of an allocated entry (lower-cased, cut to 95) and adds
// it to the index; unless keepOldKey, the entry's old name leaves the index
// first. False when index is not allocated.
bool SetDomainNameAtIndex(int32_t index, const std::string& name, bool keepOldKey);

// Index of a name as given: the name index, then (domain literals enabled,
// "[" in the name) ResolveDomainLiteral, then (subdomains.dat present at the
// last settings load) LookupSubdomain; -1 when none knows it.
int32_t FindDomainIndex(const std::string& name);
// FindDomainIndex of the lower-cased name; when unknown -1 with strict, else
// 0 (the primary domain, on which many callers rely).
int32_t IndexOfDomain(const std::string& name, bool strict);
// True when the name, or for a text with "@" and no ":" its domain part, is
// found by FindDomainIndex.
bool IsLocalDomain(const std::string& nameOrAddress);
// A domain literal ("[" address "]", brackets removed from name): with an
// IP-bound primary domain the first domain bound to the address, else the
// primary domain when the address is one of this machine's. name becomes
// that domain's name; -1 (name without brackets) when none.
int32_t ResolveDomainLiteral(std::string& name);
// Replaces a domain literal (literals enabled) and then a subdomains.dat
// host name (when no domain folder of that name exists) by the name of the
// domain it stands for.
void ResolveDomainName(std::string& name);
// The first subdomains.dat line whose pattern matches name: name becomes the
// mapped domain and the result is IndexOfDomain of it, not strict (a mapped
// domain known only through another mapping is resolved the same way). -1
// when nothing matches, a line maps the name to itself, or the mappings run
// in a circle (name then unchanged).
int32_t LookupSubdomain(std::string& name);

// Byte 95 of the entry; false for an index that is not allocated and for a
// 95-character name (whose last character occupies the byte).
bool GetDomainBindFlag(int32_t index);
// Writes byte 95 (nothing for an index that is not allocated or a
// 95-character name).
void SetDomainBindFlag(int32_t index, bool value);
// The domain's IP list: the first line of <config><name>\bind.dat, trimmed;
// empty when the entry's flag is clear or the file is missing.
std::string GetDomainIPBinding(int32_t index);
// Unless skipFile writes bind.dat (deletes it for an empty text), tells the
// back end in storage mode 2, then sets the entry's flag to (text not
// empty). False, changing nothing, for an index that is not allocated and
// for a non-empty text on a 95-character name (the flag would overwrite its
// last character).
bool SetDomainIPBinding(int32_t index, const std::string& text, bool skipFile);
// Index of the first domain whose IP list shares an item with address; -1.
int32_t FindDomainByIP(const std::string& address);
// Removes a used entry (lock 0); later entries move down one with their
// IP bindings. False for an index outside the list.
bool RemoveDomainFromList(int32_t index);
// Swaps entries 0 and index with their IP bindings (storage mode 2: the back
// end too). The caller saves the settings afterwards. Always true.
bool PromoteDomainToPrimary(int32_t index);

// Entry 0's IP-binding flag, read on first use after each settings load.
bool PrimaryDomainHasIPBinding();
// Forgets the kept flag (every settings load).
void ResetPrimaryDomainBindingFlag();

// The loaded list as domains.cfg holds it: the used entries, count x 96
// bytes, not scrambled. False (bytes empty) while no list has been loaded,
// so that a save does not overwrite domains.cfg with an empty list.
bool GetDomainListImage(std::string& bytes);

// Forgets the list and its index as before the first load (lock 0): no
// entries, nothing for a save to write, the settings record's count 0.
void ForgetDomainList();

// Tests: puts a list in place as if loaded (image: count x 96 bytes; the
// settings record's count follows). An empty image with loaded false
// forgets the list and the index.
void SetDomainListImageForTest(const std::string& image, bool loaded);

// ---------------------------------------------------------------------------
// Domain records

// Zero-fills record, resolves literals and subdomains.dat host names, then
// reads the record from the cache, the back end (storage mode 2) or
// <config><name>\domain.cfg (a short file fills what it holds). True when
// found.
bool LoadDomainByName(const std::string& name, TDomainRecordSpan record);
// LoadDomainByName of the name at index.
bool LoadDomainByIndex(TDomainRecordSpan record, int32_t index);
// Stores the record of the domain at index: the back end in storage mode 2,
// and always <config><name>\domain.cfg (scrambled, replaced whole, folder
// created when missing), then a change-log line by who. Drops the domain's
// cache entry. True when the file was written (or the back end took it).
bool WriteDomainRecord(TDomainRecordView record, int32_t index, bool isNew, const std::string& who);

// Creates the record cache unless caches are off (settings 26966) and sets
// its count limit (settings 26975) and expiry (none in file mode; storage
// mode 2 entries live 30 s from their last use). Always true.
bool InitDomainCache();
// Under lock 4. lookup: copies a valid cached record into record (a hit
// extends the entry's life) and answers true; an invalid entry is dropped.
// Valid means: storage mode 2, used within the last 30 s (monotonic clock);
// file mode, domain.cfg has the same modification time (to the nanosecond),
// size and creation time as when the copy was stored. Store: records the
// copy (with the file's current identity). False without a cache.
bool DomainCacheLookupOrStore(const std::string& name, TDomainRecordSpan record, bool lookup);
// Drops the cached copy of a domain (lock 4).
void DropDomainCacheEntry(const std::string& name);
// Tests: empties the record cache (lock 4).
void ClearDomainCacheForTest();

// False when the record of IndexOfDomain(name, not strict) says disabled;
// true when it cannot be read.
bool IsDomainEnabled(const std::string& name);
// False when the domain's record has the expiry flag and a non-zero expiry
// date before today (local time, injectable clock): a domain works on its
// expiry day. True when the record cannot be read.
bool IsDomainUnexpired(const std::string& name);
// True while the domain's mail folder (<mail><name>\, message files, with
// subfolders, through the folder size cache) is below its disk quota in KB:
// the record's (given, or loaded), else the diskquot.dat value; no quota
// is always true. Within quota while quota > size / 1024. sizeOut (when
// given and a quota applies) receives the low 32 bits of the size in bytes.
bool CheckDomainQuota(const std::string& name, const uint8_t* record, int32_t* sizeOut);
// The mailbox root of the domain's record (offset 1041); empty when the
// record cannot be read.
std::string GetDomainMailboxRoot(const std::string& name);
// The value of the first line of a "name=value" file (comments stripped,
// lower-cased) that begins with the lower-cased name and "=", or with "*=";
// empty when none or the file is missing.
std::string LookupDomainValue(const std::string& fileName, const std::string& name);
// That value as an integer (0 when none).
int32_t LookupDomainInteger(const std::string& fileName, const std::string& name);

// Back-end part of adding a domain: DBAddDomain in storage mode 2 (its
// answer is not used). Always true.
bool AddDomainStorage(const std::string& name);
// Renames a domain everywhere: member lists, the back end, the list entry,
// the configuration and mail folders (moved, across file systems by copying
// then deleting), the accounts' path fields, remote.cfg, the groupware
// service and the challenge-response store. The caller holds lock 0. False
// only when a back-end call failed.
bool RenameDomainData(const std::string& oldName, const std::string& newName);
// Unless groupware is switched off: "LoginUser", then with a session
// "RenameDomain" and "LogoutUser" on the groupware service.
void NotifyGroupwareDomainRename(const std::string& oldName, const std::string& newName);
// Removes everything of the domain at index but its mail folder and its list
// entry: member lists, the back end, the configuration folder (links are
// removed, never followed) and the challenge data; logs the deletion. The
// caller holds lock 0. Always true.
bool DeleteDomainData(int32_t index, const std::string& who);

// Moves a folder to a new name: a rename, or across file systems (or onto
// an existing folder) a copy of the tree followed by deleting the source.
// True when the folder is at its new name afterwards.
bool MoveDomainFolder(const std::string& source, const std::string& target);

// A value that begins with oldName + "\" gets newName in its place (byte for
// byte); otherwise it comes back unchanged.
std::string ReplaceDomainPathPrefix(const std::string& value, const std::string& oldName,
                                    const std::string& newName);
// Rewrites the path fields of one account record (by its type, byte 0) that
// begin with the old domain folder; each value is cut to its field. True
// when the record changed.
bool RewriteAccountDomainPaths(std::span<uint8_t> account, const std::string& oldName,
                               const std::string& newName);

// ---------------------------------------------------------------------------
// Accounts of a renamed domain (member lists: RenameDomainMembersEverywhere
// and RemoveDomainMembersEverywhere of core/UserGroups.h).

// Every account of the domain whose path fields RewriteAccountDomainPaths
// changes is saved at its index.
void RewriteDomainAccountPaths(const std::string& domain, const std::string& oldName,
                               const std::string& newName);
