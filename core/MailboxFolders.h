// Mailbox folders kept apart. No two accounts of the installation share a
// mailbox folder, and no account's folder is the mail root, a domain's
// folder, or a folder above or below another account's folder: such an
// account would read another's mail, or every mailbox of a domain.
//
// Folders are compared as the file layer will make them: the full path
// (GetMailboxPath puts the mail root before a relative one), "/" as "\",
// empty and "." components dropped, ".." taking back the component before
// it, and ASCII A-Z folded, since the file layer finds an existing folder
// whatever the case of those letters. A default folder is compared as
// MakeDefaultMailboxPath makes it, once the characters a file name cannot
// hold are dropped.
//
// In the file store each domain's folders are looked up in the account
// store's index of users.cfg (FileStoreFolderClash), which follows every
// change of the file: a check reads no account record. The domains compared
// are those of the domain list and every folder of the configuration folder
// that holds a users.cfg or a domain.cfg, so a domain another process added
// or renamed since this one loaded its list is compared too. In storage
// mode 2 the accounts are read through the back end's enumeration, domain by
// domain, unless the back end offers DBFindFolderClash, which answers from
// an index of the folder keys it keeps per account (StoredMailboxFolderKey).
//
// A check and the write that gives the folder out are one step against
// every other add or move of any domain: the writer holds the folder claim
// (TMailboxFolderClaim) from the check to the write and checks through
// IsClaimedMailboxFolderFree. Account adds and folder moves do both inside
// SaveAccountFolderFree (core/AccountUnit.h); in storage mode 2 its write
// checks the folder again in the back end's transaction.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/AccountRecord.h"

// True when a ".." of the folder has no component before it to take back:
// the folder climbs above the top of the file system (or of the start of a
// relative folder) and names no folder that can be compared. Such a stored
// folder clashes with no other.
bool MailboxFolderClimbsAboveTheTop(const std::string& folder);
// Logs such a stored folder (which names the account and its folder) in
// the error log, so the administrator can mend it.
void LogMailboxFolderAboveTheTop(const std::string& which);

// The components of a folder as they are compared (upper case); an
// absolute folder's list starts with "\". Empty for an empty folder.
std::vector<std::string> MailboxFolderKey(const std::string& folder);

// The mailbox folder of an account of domain: a user's mailbox path through
// GetMailboxPath; any other type's mail root + domain + "\" + first alias +
// "\" (GetAccountMailboxFolder). Empty for a user without a mailbox path and
// for another type without a first alias.
std::string AccountMailboxFolderOf(TAccountRecordView account, const std::string& domain);

// The path AccountMailboxFolderOf hands to GetMailboxPath (empty when the
// account has no folder); it needs no settings, so the account store keeps
// it per record and makes the folder again when the mail root changes.
std::string AccountMailboxFieldOf(TAccountRecordView account, const std::string& domain);

// The mailbox path field SaveAccount stores for a record saved in domain:
// a user's empty field becomes the default path of its aliases
// (MakeDefaultMailboxPath below the domain's mailbox root, cut to 127), and
// so does a field left as stored's when the first alias changed (the folder
// then moves there). stored is the record at the save's index, null for a
// new account. Other account types keep their field.
std::string MailboxPathOnSave(const std::string& domain, TAccountRecordView account, const TUserSettings* stored);

// True when the account's folder (AccountMailboxFolderOf of the record as it
// will be stored in domain) keeps the rule above: it is neither the mail
// root nor a domain's folder (mail root + name, and the domain's mailbox
// root when set) nor above one, and no other account's folder equals it or
// lies above or below it. The record at index of domain is the account
// itself and is not compared (-1 for a new account). An account without a
// folder keeps the rule; a domain whose accounts cannot be listed has none
// (as for IsAliasAvailable). A stored folder that climbs above the top of
// the file system ("\..\x", or more ".." than the mail root is deep) cannot
// be compared: it clashes with nothing and is logged (kind 12); the account's
// own folder may not climb so. False when the check itself fails.
bool IsMailboxFolderFree(const std::string& domain, int32_t index, TAccountRecordView account);

// The folder key of an account as a database back end keeps it, without the
// server's settings: the folder's components as MailboxFolderKey gives them,
// joined by "\". A user's mailbox path field or, for another type with an
// alias, "<domain lower-cased>\<first alias>", both relative to the mail root
// unless absolute (IsAbsolutePath). An absolute key starts with "\" (or holds
// ":"); a relative key keeps the ".." that climb above the mail root as
// leading ".." components, and the mail root itself is ".". "" for an
// account without a folder, and for an absolute folder with a ".." above
// its top (no folder that can be compared).
std::string StoredMailboxFolderKey(TAccountRecordView account, const std::string& domain);

// The stored keys the folder with components `own` (MailboxFolderKey of
// `folder`) may have below a mail root with components `root`: its absolute
// form when the folder is absolute, and its relative form from the mail root
// and from each folder above it ("..\..\X"). A stored key that climbs above
// the top of the file system meets none of them: it clashes with nothing.
std::vector<std::string> StoredFolderKeyCandidates(const std::string& folder, const std::vector<std::string>& own,
                                                   const std::vector<std::string>& root);

// The stored keys (StoredFolderKeyCandidates below the current mail root)
// of the account's folder as stored in domain, separated by CR LF, as a
// database back end's clash check takes them. "" for an account without a
// folder.
std::string MailboxFolderClashKeys(const std::string& domain, TAccountRecordView account);

// ---------------------------------------------------------------------------
// The claim of mailbox folders

// The lock file of the claim, in the configuration folder.
constexpr const char* kMailboxFolderClaimFileName = "mailfolders.lock";

// Held from a folder check to the write that gives the folder out: every
// add or move of a mailbox folder, in any domain, holds it. In the file
// store it is an exclusive lock across processes (flock through
// platform::LockFile, with its 10 s time-out) on <config>mailfolders.lock,
// made 0600 when missing and opened again when the file was replaced while
// this waited; the lock goes with the process that holds it, so a holder
// killed in the middle leaves nothing stuck. In storage mode 2 nothing is
// locked across processes (the back end's transaction keeps folders apart)
// and ok() holds.
//
// Its place in the lock order: it enters global lock 0 first, and is taken
// before any domain's users.cfg lock (TUsersFileLock). A thread that claims
// while it holds a users.cfg lock and no claim yet inverts that order: it
// is reported to the lock order handler (and the claim is still taken).
// Nested claims of one thread share the outer one.
class TMailboxFolderClaim {
public:
  TMailboxFolderClaim();
  ~TMailboxFolderClaim();
  TMailboxFolderClaim(const TMailboxFolderClaim&) = delete;
  TMailboxFolderClaim& operator=(const TMailboxFolderClaim&) = delete;
  // False when the lock could not be taken (its file could not be made, or
  // another holder kept it past the time-out): nothing may be given out.
  bool ok() const { return ok_; }

private:
  // Global lock 0, entered first and left last.
  struct TConfigLock {
    TConfigLock();
    ~TConfigLock();
  } configLock_;
  bool ok_ = false;
  bool held_ = false;
};

// The check of a folder claim: IsMailboxFolderFree, made while claim is
// held, so that its answer holds until the claim ends. False when the claim
// was not taken. Every site that gives an account a mailbox folder or moves
// one checks through it.
bool IsClaimedMailboxFolderFree(const TMailboxFolderClaim& claim, const std::string& domain, int32_t index,
                                TAccountRecordView account);

// The check of a domain rename, made while claim is held: true when the
// mail folder the domain will have under its new name (mail root + newName)
// is no account's folder, lies in none, holds none and is no folder a check
// keeps apart (IsMailboxFolderFree of such a folder). The rename moves the
// domain's mail folder and its accounts' folders there while it holds the
// claim, so no account of another domain is ever given a folder among them.
bool IsClaimedDomainMailFolderFree(const TMailboxFolderClaim& claim, const std::string& newName);
