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
// change of the file: a check reads no account record. In storage mode 2
// the accounts are read through the back end's enumeration, domain by
// domain, unless the back end offers DBFindFolderClash, which answers from
// an index of the folder keys it keeps per account (StoredMailboxFolderKey).
// Callers that must not race another add or save hold global lock 0 from
// the check to the write; lock 0 is one process's, so in storage mode 2 they
// also store through SaveAccountFolderFree, whose write checks the folder
// again.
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
