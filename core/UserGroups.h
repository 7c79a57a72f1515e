// User groups: the member files of group and mailing-list accounts, the
// group references of the ";"-lists many settings hold, and the per-service
// access policy that grants services by domain flags, account flags or
// membership of a group list.
//
// The file is divided into:
//  - references: "[...]" texts and the member file a reference leads to;
//  - reading member files: the scanner that tests an address or collects
//    members, and the questions built on it (is a member, is in a list,
//    which groups hold an address, all users as members);
//  - changing member files: replacing and removing members in one group or
//    in every group;
//  - the service access policy and its table of service kinds.
//
// Member file: a text file named by the first ";"-item of the account's
// member-file field (offset 774), resolved against the configuration folder
// unless absolute. One member per line, comments stripped, empty lines
// skipped: field 0 (split at ";") is the member, the rest of the line its
// option text. A member holding "<" stands for the address between its last
// "<" and the next ">"; "[x@y]" names another group or list account whose
// member file is read in turn, and "[domain]" stands for every user account
// of that domain.
//
// Limits: a member file larger than kMaxMemberFileSize is treated as one that
// cannot be read (nothing is tested, collected or rewritten); a member longer
// than kMaxMemberLength never matches (it is still collected and kept);
// references are followed at most kMaxGroupDepth levels deep, and a group
// already being scanned on the current path is never entered again, so
// groups that reference each other end.
//
// Locks: member files are read without a lock and rewritten whole (a
// temporary file renamed over the old one) under global lock 2; account
// lookups and enumerations take the locks of the account store.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/AccountRecord.h"
#include "core/DomainUnit.h"
#include "foundation/StringUnit.h"

// ---------------------------------------------------------------------------
// Limits

constexpr int64_t kMaxMemberFileSize = 64 * 1024 * 1024;
constexpr size_t kMaxMemberLength = 1024;
constexpr int kMaxGroupDepth = 64;

// ---------------------------------------------------------------------------
// References

// True when text begins with "[" and ends with "]" (an empty text is none).
bool IsGroupReference(std::string_view text);
// The characters between the first "[" and the first "]" after it (empty
// without such a "]"); text unchanged when it holds no "[".
std::string StripGroupBrackets(std::string_view text);

// The member file of the account a reference ("[x@y]" or a bare address)
// names: found with FindAccountByAddress and its domain rules, a group
// (type 7) or a mailing list (type 1) whose member source (offset 1288) is
// 0. account receives the account found (also when it has no member file);
// domainOut (when given) the domain it was found in. Empty when no such
// account or its member-file field is empty.
std::string ResolveGroupMemberFile(const std::string& reference, TUserSettings& account,
                                   std::string* domainOut = nullptr);

// ---------------------------------------------------------------------------
// Reading member files

// Flags of ScanMemberFile.
// The caller's request: collect only field 0 of a line when the file is a
// group's.
constexpr uint32_t kScanGroupMemberOnly = 1;
// The file belongs to a group account (type 7): set by the scanner when it
// resolves a reference, by the caller when it names a group's file itself.
constexpr uint32_t kScanIsGroupFile = 2;

// Reads the member file of reference (or, with isFile, the file named by
// reference itself). With a non-empty address: tests whether it is a member
// (address lower-cased by the caller; holding "*" it is a wildcard mask that
// plain members and referenced addresses are matched against) and answers
// at the first match; option (when given) then receives suffix, or when
// that is empty the matching line's option text. With an empty address:
// adds the members to list (when given) and answers true unless a line ended
// otherwise. Nested "[x@y]" references are followed when recurse is set and
// the address is no wildcard. A reference that leads to no member file
// stands for the domain it names (see the .cpp for the line rules).
bool ScanMemberFile(const std::string& reference, TStringList* list, const std::string& address, bool isFile,
                    bool recurse, std::string* option, uint32_t flags, const std::string& suffix);

// Whether address (reduced to its bare form, lower-cased) is a member of
// group (a reference or an address); option as for ScanMemberFile.
bool IsGroupMember(const std::string& address, const std::string& group, bool recurse,
                   std::string* option = nullptr);

// Whether address is in the ";"-list (both lower-cased here, the address
// reduced to its bare form):
// an item equal to it, a bare domain or "[domain]" whose users include it,
// or a "[group]" that holds it (recursively).
bool IsAddressInList(const std::string& address, const std::string& list);

// The ";"-list's items, trimmed, empty ones dropped (an empty list is
// false). An item without "@" that is no reference is taken as "[item]".
// References are scanned (recursively) and their answers or-ed; a plain item
// counts in test mode when it equals address byte for byte and is added to
// members when collecting. Test mode stops at the first true answer.
bool ExpandAddressList(const std::string& list, TStringList* members, const std::string& address);

// Adds the user accounts (type 0, byte 765 clear) as member lines: the
// first alias, "@" and the domain, or "name <address>" when the account has
// a name; then ";" + suffix when suffix is not empty. Mode 0: the accounts
// of domain; any other mode every domain of the list, mode 2 only domain
// administrators (byte 1022), mode 3 only server administrators (byte
// 1284). Always true.
bool ListAllUsersAsMembers(const std::string& domain, TStringList* members, int32_t mode, const std::string& suffix);

// The groups (lists false) or mailing lists with a member file (lists true)
// of every domain whose member file holds address, without recursion: one
// line each, "group address;option text of the matching line", each
// followed by CR LF.
std::string ListGroupsOfMember(const std::string& address, bool lists);

// ---------------------------------------------------------------------------
// Changing member files

// Members are matched as text with ASCII case folded, never as a pattern:
// "*" and "?" are ordinary characters of an address.
//
// In the member file of group, from the last line up: the last line whose
// member (comments stripped, brackets stripped, the address of "name
// <address>") equals field 0 of oldText is removed and, unless removeOnly,
// replaced by a line at the end: newText (a display name is kept),
// bracketed when the old member was, then ";" and the option text (oldText
// after its first ";", else the group's character at offset 2470). Unless
// removeOnly, a file without a match gets one line of newText. An empty
// newText stands for field 0 of oldText (lower-cased); a newText or option
// text holding CR or LF changes nothing. The file is rewritten whole under
// global lock 2, only when it changed; a file that cannot be read is left
// alone. True when a replacement line was written.
bool ReplaceMemberInList(const std::string& oldText, const std::string& group, bool removeOnly,
                         const std::string& newText);
// ReplaceMemberInList(address, group, remove only, "").
void RemoveMemberFromList(const std::string& address, const std::string& group);
// In the member file of group, every member of the domain oldDomain (the
// text after its last "@" equals it; a domain reference "[oldDomain]" is
// none) is removed and, unless removeOnly, replaced by a line at the end:
// its text up to that "@", "@" and newDomain (display name and brackets
// kept), then ";" and the group's character. A file without such a member
// is left alone. Rewritten as by ReplaceMemberInList; true when a
// replacement line was written.
bool ReplaceDomainMembersInList(const std::string& oldDomain, const std::string& group, bool removeOnly,
                                const std::string& newDomain);

// Every group account (not mailing lists) whose member file lists
// oldAddress gets that member replaced by newAddress (ReplaceMemberInList);
// the other groups are left alone.
void RenameMemberEverywhere(const std::string& oldAddress, const std::string& newAddress);
// Every group account whose member file lists address loses that member.
void RemoveMemberEverywhere(const std::string& address);
// Every group account's members of the domain oldDomain move to newDomain
// (ReplaceDomainMembersInList), for a renamed domain.
void RenameDomainMembersEverywhere(const std::string& oldDomain, const std::string& newDomain);
// Every group account loses its members of the domain, for a deleted one.
void RemoveDomainMembersEverywhere(const std::string& domain);

// ---------------------------------------------------------------------------
// Service access policy

// One service kind of the policy: its settings by configuration id, the
// account bit that excludes (or, with bitIncludes, includes) the account,
// and the domain record flag.
struct TServiceAccessRule {
  int32_t kind;
  int32_t modeId;          // the mode setting: bit 0 on = the policy applies
  int32_t groupListId;     // the ";"-list of mode 3
  platform::FlagField accountBit;
  bool bitIncludes;        // kind 11: a set bit grants
  bool (*domainFlag)(TDomainRecordView domain);
  int32_t accountSettingId;  // the account setting id that reports the answer
};

// The kinds 3, 5, 8, 10 and 11.
std::span<const TServiceAccessRule> ServiceAccessRules();

// True when the account may use the service of the given kind in the named
// domain. The kind's mode (bit 0 clear: open to all), mode 9: the account's
// bit alone; mode 1: the domain's flag, the account's bit an exception;
// mode 3: membership of the kind's group list; mode 5: the domain's flag;
// other odd modes, a domain record that cannot be loaded, and other kinds:
// true.
bool CheckServiceAccessPolicy(const TUserSettings& account, const std::string& domain, int32_t kind);
