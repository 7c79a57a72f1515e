// IMAP folder unit: the shared folders of the IMAP store, their access
// rights, and the small helpers IMAP-layout mailboxes need (message flag
// bits, the folder change marker, message file names, the INBOX and spam
// folder names, mailbox names in modified UTF-7).
//
// Files:
//  - sharedimap.dat (configuration folder): one shared folder per line,
//    comments stripped and trimmed, empty lines skipped; fields split at
//    ";": 0 the owner address, optionally "\" and a folder inside the
//    owner's mailbox ("/" read as "\"); 1 the shared name; the rest kept.
//  - acl.dat (owner's mailbox folder): one principal per line: principal,
//    ",", folder, "=", rights letters; commas are read as ";" and "/" as
//    "\", so a line may hold several folder=rights parts, and "*=" gives
//    rights on every folder. A principal is an address, "anyone" or a group
//    reference "[group@domain]".
//
// Both files are parsed once and kept while their stamp (modification time
// to the nanosecond, size, inode) is unchanged; every answer is the one a
// fresh read would give. Writers replace both files whole (temporary file
// and rename) under global lock 3 and an exclusive flock of sharedimap.dat.
//
// Locks: UpdateSharedFolder and ReadACLRights take global lock 3; the
// lookups of the owner account take the account store's locks.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/AccountRecord.h"
#include "foundation/StringUnit.h"

constexpr const char* kSharedFoldersFileName = "sharedimap.dat";
constexpr const char* kACLFileName = "acl.dat";
constexpr const char* kFlagsExtFileName = "flagsext.dat";

// Files larger than this are read as missing (and never rewritten).
constexpr int64_t kMaxSharedFileSize = 64 * 1024 * 1024;

// ---------------------------------------------------------------------------
// Rights and flags

// The rights letters of a member's level in a group's shared folder: only
// the lowest 7 bits count; 0 "lrs", 1 "lrswipkxte", 2 "lrswipkcdexta",
// 3 "lrsipk", 4 "lrswipk", any other level none.
std::string_view RightsOfLevel(int32_t level);

// Or of the bit values of the known flag names among the blank-separated
// words of text (names compared without ASCII case; unknown words add
// nothing). Bit 256 has no name.
uint32_t ParseIMAPFlags(std::string_view text);

// ---------------------------------------------------------------------------
// Shared folders

// Records owner's shared folder sharedName in sharedimap.dat and rewrites
// the owner's acl.dat (mail root + domain + "\" + local part + "\acl.dat")
// from levels (lines "user;level", written last to first, then
// "anyone,<name>="; nullptr for none); with remove the owner's lines go
// and acl.dat is deleted. Refused (false, nothing written) for an empty
// owner or name, an owner whose local part or domain is empty, "." or ".."
// or holds "\" or "/", an owner folder outside the mail root, and any text
// holding CR or LF. True when both files were written (or deleted).
bool UpdateSharedFolder(const std::string& owner, const std::string& sharedName, const TStringArray* levels,
                        bool remove);

// The first line of sharedimap.dat (comments stripped, trimmed) whose
// shared name equals name ("/" read as "\", ASCII case folded) or a leading
// part of it followed by "\". False (line empty) when none.
bool FindSharedFolderEntry(const std::string& name, std::string& line);
bool IsSharedMailbox(const std::string& name);

// The folder a shared mailbox name stands for, ending in "\": the owner's
// folder named by the entry (or by the owner's offset 666, else the inbox)
// plus the subfolder that follows the shared name. owner receives the
// owner's record (a zero record with the default mailbox path when the
// owner is no user account) and line the entry. Empty when the name is not
// shared, or when a folder part holds a "." or ".." component. Without a
// subfolder the folder is created when missing, inside the mail root only.
std::string ResolveSharedMailbox(const std::string& name, TUserSettings& owner, std::string& line,
                                 std::string& path);
std::string GetSharedMailboxPath(const std::string& name, std::string& path);

// The rights of user on the shared folder that the first component of name
// names, from the owner's acl.dat. False when the name is not shared or no
// rights were found for user.
bool GetSharedMailboxRights(const std::string& name, const std::string& user, std::string& rights);

// The rights (lower-case letters) of user on folder in the acl.dat file.
// The first line naming user (or a group holding user) decides; "anyone"
// lines before it count too. A rule on a parent folder covers its
// subfolders. True when rights were found for user or any line gave the
// folder itself; rights that only an "anyone" line's "*=" gave come back
// with false. Takes global lock 3.
bool ReadACLRights(const std::string& fileName, const std::string& folder, const std::string& user,
                   std::string& rights);

// Tests: sees every UpdateSharedFolder call before it runs (null: none);
// levels is null when the call passed none.
using TSharedFolderRecorder =
    std::function<void(const std::string& owner, const std::string& sharedName, const TStringArray* levels, bool remove)>;
void SetSharedFolderRecorderForTest(TSharedFolderRecorder recorder);
// Forgets the parsed files (tests, benchmarks).
void ClearSharedFolderCachesForTest();

// ---------------------------------------------------------------------------
// Mailbox helpers

// Sets the last-write time of folder + "flagsext.dat" (folder ends in "\")
// to now, creating the file empty when it is missing; a link in its place
// is neither followed nor replaced.
void TouchFlagsExt(const std::string& folder);

// out := name (keepName) or a new unique name in the folder name
// (MakeUniqueFileName, no extension); then "-" and the number in 8
// upper-case hexadecimal digits when it is not 0; then ".tmp" (POP3 layout)
// or ".imap". exactCheck as for MakeUniqueFileName.
void BuildMessageFileName(const std::string& name, bool keepName, uint32_t number, std::string& out, bool pop3,
                          bool exactCheck = false);

// "inbox" in any case becomes "INBOX" (upper) or "inbox", and so do the
// first five characters of a name that continues with separator or "*".
// With spamCheck, a name equal (ASCII case folded) to the antispam
// settings' IMAP spam folder name becomes "~spam".
void NormalizeInboxName(std::string& name, bool spamCheck, char separator, bool upper);

// text with every "/" turned into "\".
std::string SlashToBackslash(std::string_view text);

// The 1-based position of the ")" that closes the "(" at the start of text
// (parentheses nest; quotes are not special); 0 when none or text is
// shorter than 2.
size_t FindClosingParenthesis(std::string_view text);

// ---------------------------------------------------------------------------
// Modified UTF-7 (mailbox names)

// Code units below 128 stay ("&" becomes "&-"); each run of units of 128
// and above becomes "&", the Base64 of the run as big-endian byte pairs
// without "=" padding and with "," for "/", then "-".
std::string EncodeIMAPMailboxName(std::u16string_view name);

// The way back; text is 8-bit (Windows-1252). "&-" is "&"; "&...-" whose
// Base64 gives an even byte count becomes those code units, an odd count
// nothing; an "&" with no "-" after it ends the decoding (the rest is kept
// as it is).
std::u16string DecodeIMAPMailboxName(std::string_view text);
