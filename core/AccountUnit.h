// The account store: the accounts of every domain as 2848-byte records
// (core/AccountRecord.h) in the domain's users.cfg, or in the database back
// end in storage mode 2 (settings offset 3633). Lookups by address and
// alias with the domain's fallbacks, reads by record number, the
// enumerator, the clash checks, the account cache, and the two writers
// (save, delete).
//
// users.cfg is <config><domain>\users.cfg: no header, records one after the
// other, each scrambled (ScrambleRecord, phase 0); record N is the account's
// index. A user record's password may be in stored form on disk; every read
// here hands it out deciphered.
//
// Lookups do not scan the file per call: each domain keeps an index of its
// alias items and lower-cased mailbox names, valid while users.cfg keeps its
// modification time (full resolution), size and inode, and updated by this
// process's own writes. It answers as a scan from the first record would.
//
// Locks: writers hold global lock 0 while users.cfg is open (a save also
// the mailbox folder claim, core/MailboxFolders.h, before the users.cfg
// lock); the account cache is guarded by global lock 4; back-end calls run
// inside the database pool. Readers take no global lock.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "tolvane/dbbackend.h"

// ---------------------------------------------------------------------------
// Files

constexpr const char* kUsersFileName = "users.cfg";

// <config><domain>\users.cfg, or empty for a domain name that cannot be a
// folder name.
std::string UsersFileOf(const std::string& domain);

// The lock of a domain's users.cfg across processes, held while the object
// lives: every change of the file (add, save, delete, rename) holds it from
// its checks to its write, so that a change made by another process in
// between is seen. An exclusive lock on the file itself (platform::LockFile,
// so a stuck holder fails the change after its time-out); the file replaced
// whole while this waited is opened again. Nested locks of one domain in
// one thread share the outer one. create makes a missing users.cfg (mode
// 0600) and its folder; without it a missing file is nothing to lock and
// ok() holds. Nothing is locked in database storage.
class TUsersFileLock {
public:
  TUsersFileLock(const std::string& domain, bool create);
  ~TUsersFileLock();
  TUsersFileLock(const TUsersFileLock&) = delete;
  TUsersFileLock& operator=(const TUsersFileLock&) = delete;
  bool ok() const { return ok_; }

private:
  std::string key_;
  bool ok_ = false;
  bool held_ = false;
};

// A domain (lower case) whose users.cfg lock this thread holds, or "" when
// it holds none: the mailbox folder claim ranks before these locks.
std::string UsersFileLockHeldByThread();

// ---------------------------------------------------------------------------
// Lookups

// The account of an address: the alias (sub-address removed) in the
// address's domain (literals and sub-domain hosts resolved), then, when
// nothing was found and followDomainRules or unknownUserForward is set, the
// domain's redirect list, unknown-user forward and alias-domain rules.
// domainOut receives the address's domain at once, and the target's domain
// when a rule moved the lookup there. False when nothing was found (account
// is then unspecified).
bool FindAccountByAddress(const std::string& address, TAccountRecordSpan account, bool followDomainRules,
                          std::string* domainOut = nullptr, bool unknownUserForward = false);
// FindAccountByAddress with the domain rules, into a scratch record.
bool IsLocalAccount(const std::string& address);

// The number of records of the domain (0 without users.cfg); the record at
// index is read into account when there is one (account unchanged
// otherwise). Storage mode 2: the back end's DBGetUsers.
int32_t ReadAccountByIndex(const std::string& domain, TAccountRecordSpan account, int32_t index);
// As ReadAccountByIndex; storage mode 2 reads the database itself
// (DBGetUsersReal) and answers -1 when it is unavailable.
int32_t ReadAccountByIndexReal(const std::string& domain, TAccountRecordSpan account, int32_t index);
// The record number of the first record whose alias list shares an item
// with aliases (group items of the record allowed); -1 when none.
int32_t IndexOfAccount(const std::string& domain, const std::string& aliases);

// ---------------------------------------------------------------------------
// Enumeration (TAccountEnum: include/tolvane/dbbackend.h)

// Opens an enumeration of the domain's records; false when users.cfg
// cannot be opened (storage mode 2: DBInitUsers' answer). Every successful
// open must be closed with EndAccountEnum.
bool BeginAccountEnum(const std::string& domain, TAccountEnum& accountEnum, const std::string& query,
                      int32_t skip, bool backEndFlag);
// Reads the next record into the enumerator (offset 0); true at the end
// (nothing read). With a query and an installed filter, records the filter
// refuses are passed over.
bool NextAccountEnum(TAccountEnum& accountEnum);
void EndAccountEnum(TAccountEnum& accountEnum);
// The current record of an enumerator.
TAccountRecordSpan AccountEnumRecord(TAccountEnum& accountEnum);

// The query filter of file-mode enumerations: true keeps the record that
// NextAccountEnum has just read. Installed once by the account queries;
// without it a query text has no effect.
using TAccountEnumFilter = bool (*)(TAccountEnum& accountEnum);
void InstallAccountEnumFilter(TAccountEnumFilter filter);
// The installed filter, or null.
TAccountEnumFilter InstalledAccountEnumFilter();

// ---------------------------------------------------------------------------
// Clash checks and searches

// False when a record of the domain shares an alias item with aliases
// (group items of the record allowed); true for a missing users.cfg.
bool IsAliasAvailable(const std::string& domain, const std::string& aliases);
// True when a login by this mailbox name would be ambiguous: another user
// account with the same mailbox name (ASCII case folded) and exactly the
// same password, in the domains the login could mean (every domain; with an
// IP binding on the domain, those whose binding shares an address with it,
// the domain itself included), not counting the account itself (its
// aliases, in its own domain).
bool IsMailboxLoginTaken(const std::string& mailbox, const std::string& password, const std::string& aliases,
                         const std::string& domain);
// File store: true when a record of the domain other than the one at skip
// has a mailbox folder (MailboxFolderKey of AccountMailboxFolderOf) equal to
// own, above it or below it. Answers from the domain's index, which keeps
// the folder keys of its records for the current mail root; false for a
// missing users.cfg. A failure to make the keys (std::bad_alloc) is thrown.
bool FileStoreFolderClash(const std::string& domain, int32_t skip, const std::vector<std::string>& own);
// The first record, domain by domain, whose lower-cased name and comment
// text holds text (lower-cased); domainOut receives its domain.
bool FindAccountByNameText(const std::string& text, TAccountRecordSpan account, std::string& domainOut);
// The number of user accounts of the domain, or of every domain when domain
// is empty.
int32_t CountUserAccounts(const std::string& domain);

// ---------------------------------------------------------------------------
// Cache

// Sets up the account cache (size limit and age window) from the settings
// record; nothing when caches are off. The settings loader calls it under
// global lock 0.
void InitAccountCache();
// The cache entry of alias@domain (both lower-cased by the caller): with
// lookup, copies a valid entry into account (true) or drops a stale one;
// without, stores account. False when there is no cache.
bool AccountCacheLookupOrStore(const std::string& alias, const std::string& domain, TAccountRecordSpan account,
                               bool lookup);

// ---------------------------------------------------------------------------
// Logins: the candidates authentication tries, found without a scan

// Calls fn(index, record) for the user records of the domain a login could
// name, in record order, passwords deciphered: with byMailbox those whose
// lower-cased mailbox name is key; otherwise those whose alias list shares
// an item with key (group items of the record allowed). fn answering true
// ends the walk. File mode only (the domain's index answers).
void ForEachLoginCandidate(const std::string& domain, const std::string& key, bool byMailbox,
                           const std::function<bool(int32_t index, TAccountRecordSpan record)>& fn);

// A copy of one account cache entry.
struct TCachedAccount {
  std::string aliasKey;   // lower case
  std::string domainKey;  // lower case
  TUserSettings record;
};
// Copies of the cached accounts a login could name (the rule of
// ForEachLoginCandidate, in any domain), in the order they were cached.
// None without a cache.
std::vector<TCachedAccount> CachedLoginCandidates(const std::string& key, bool byMailbox);
// For a cached account that passed a login: true, with the entry's stamp
// renewed, while the entry is current (file mode: users.cfg unchanged since
// it was stored; storage mode 2: within its age window). A stale entry is
// removed and freed (false); so is an entry no longer cached.
bool ConfirmCachedAccount(const TCachedAccount& cached);

// Calls fn(record) for each record of the domain whose type is group or
// list (kAccountGroup, kAccountList) and equals type, in record order;
// fn answering true ends the walk. File mode only (the domain's index
// answers).
void ForEachGroupOrList(const std::string& domain, uint8_t type, const std::function<bool(TAccountRecordSpan)>& fn);

// ---------------------------------------------------------------------------
// Writers

// Writes the account at index of the domain: -1 (or the record count)
// appends, and index receives the place written. Nothing is written (false)
// for an empty alias list or an index past the end. A user without a
// mailbox path gets the default one, and a user renamed without a new path
// the default path of the new alias (its folder moves there): such a folder
// is checked (IsClaimedMailboxFolderFree) under the mailbox folder claim,
// and nothing is written when it is taken. The password is stored
// enciphered when encryption is on. who names the actor in the change log.
// In the file store the save holds global lock 0, the mailbox folder claim
// and the domain's users.cfg lock, in that order, from its read of the
// stored record to its write: a caller that holds a users.cfg lock takes
// the claim before it.
bool SaveAccount(const std::string& domain, TAccountRecordSpan account, int32_t& index, const std::string& who = "");
// SaveAccount for every add of an account and every save that may move its
// mailbox folder: the one routine through which a folder is given out. A
// save that claims a folder (a new account, a folder other than the stored
// record's, the default folders of SaveAccount) checks it under the mailbox
// folder claim (TMailboxFolderClaim), against every account of every
// domain, and writes before the claim ends; in storage mode 2 the back end
// checks it again inside the write that stores it (DBSaveUsersFolderFree),
// so a folder another host took since is never given twice. When the
// folder is taken nothing is written and folderTaken is set. A save that
// leaves the folder where it was is not checked again.
bool SaveAccountFolderFree(const std::string& domain, TAccountRecordSpan account, int32_t& index, bool& folderTaken,
                           const std::string& who = "");
// Called just before an account is written, after its folder check (in the
// file store while the save holds its locks and the folder claim), for
// tests that act as another process or host between a check and its write.
// Null removes it.
void SetBeforeAccountWriteHookForTest(std::function<void()> hook);
// Removes the record at index; the records after it move up one place, byte
// for byte. Deletes the record's type-specific file (inside the
// configuration folder only).
bool DeleteAccountRecord(const std::string& domain, int32_t index, const std::string& who = "");

// ---------------------------------------------------------------------------
// Passwords

// Sets the password of the account an address names and saves it: the
// record at the index its first alias has in its domain is changed and
// written back there. False when there is no such account, the policy
// (when enforced) refuses the password, it could not be stored and read
// back, or the save failed. On success the saved record goes to copy when
// given.
bool SetAccountPasswordByAddress(const std::string& address, const std::string& password,
                                 TUserSettings* copy = nullptr);

// ---------------------------------------------------------------------------
// Tests

// Forgets every domain index and the cache's entries.
void ClearAccountStateForTest();
// The work the file store has done in this process, for tests that count
// it: records read from a users.cfg, and folder keys the indexes made.
struct TAccountStoreWork {
  int64_t recordsRead = 0;
  int64_t folderKeysMade = 0;
};
TAccountStoreWork AccountStoreWorkForTest();
