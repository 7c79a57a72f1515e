// List member files and member sources: the member line and its flags, the
// removal file of dead members and its application at the next
// distribution, the loading of a list's members from its source (member
// file, user accounts or the database back end) and the membership test of
// the list server.
//
// Member line: "member[;flags[;variables[;...]]]", the member a bare
// address, "<address>", "name <address>" or a group reference "[x@y]".
// Member files are read as lines of at most kMaxListMemberLine bytes (the
// rest of a longer line is not read); LF or CR LF end a line, CR LF is
// written.
//
// Locks: every change of a member file or a removal file holds global lock
// 2 and an exclusive flock on the file itself (TListFileLock) from its read
// to its write, so a change made meanwhile by another process is never
// lost; a changed file replaces the old one whole (a temporary file renamed
// over it), so a reader, or a process killed half-way, sees the old or the
// new file. Where both are held the member file is locked first. Reading
// member files takes no lock.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

class TSMTPConnection;

constexpr size_t kMaxListMemberLine = 255;

// Member flag bits.
constexpr int32_t kMemberReceives = 1;  // gets list messages
constexpr int32_t kMemberMayPost = 2;   // may post to the list
constexpr int32_t kMemberDigest = 4;    // gets the digest instead

// ---------------------------------------------------------------------------
// Member flags

// The flags a default byte stands for: the byte, or 3 when it is 0.
int32_t EffectiveDefaultMemberFlags(uint8_t defaultFlags);
// ParseListMemberFlags: the trimmed text as an integer (TextToInteger); 0
// (empty, not a number) gives the effective default.
int32_t ParseListMemberFlags(const std::string& flagsText, uint8_t defaultFlags);
// FormatListMemberFlags: the decimal number, or empty when it equals the
// effective default.
std::string FormatListMemberFlags(int32_t flags, uint8_t defaultFlags);
// TestListMemberFlag: whether bit and the parsed flags share a bit.
bool TestListMemberFlag(const std::string& flagsText, int32_t bit, uint8_t defaultFlags);

// ParseListMemberLine: flagsText becomes field 1 (";"-split) trimmed; line
// becomes field 0 trimmed, and with extractAddress its bare address (the
// text between the last "<" and the following ">" when it holds a "<").
void ParseListMemberLine(std::string& line, std::string& flagsText, bool extractAddress);

// ---------------------------------------------------------------------------
// Changing member and removal files

// Holds global lock 2 and the exclusive flock of one list file (a member
// file or a removal file) while it lives. The lock is taken on the file as
// its name gives it now: one replaced or deleted while this waited is opened
// again. With create a missing file is made empty (and its folder); without
// it a missing file is not locked (Missing). Nothing that takes global lock
// 0, 1 or 5 may run while it is held (lock order), nor a delivery.
class TListFileLock {
public:
  TListFileLock(const std::string& name, bool create);
  TListFileLock(const TListFileLock&) = delete;
  TListFileLock& operator=(const TListFileLock&) = delete;

  // The file is locked.
  bool Held() const { return held_; }
  // The file did not exist (only without create).
  bool Missing() const { return missing_; }
  // The whole content; false when it could not be read.
  bool Read(std::string& content);
  // Replaces the file whole with data; false (the file as it was) on failure.
  bool Replace(const std::string& data);
  // Deletes the file while it is locked.
  bool Delete();

private:
  TGlobalLockGuard guard_;
  std::string name_;
  platform::File file_;
  bool held_ = false;
  bool missing_ = false;
};

// ---------------------------------------------------------------------------
// Removal files

// The removal file of a member file: memberFile + ".rem", cut to 131 bytes
// (the name AddListRemovalAddresses appends to).
std::string ListRemovalFileName(const std::string& memberFile);
// GetListDeadAddressesPath: mail root + domain + "\" + the first ";" item
// of aliasList + "\deadaddresses"; a database list's removal file is this +
// ".rem".
std::string GetListDeadAddressesPath(const std::string& domain, const std::string& aliasList);

// AddListRemovalAddresses is declared in delivery/lists/ListRemoval.h.

// ApplyListRemovals: when memberFile + ".rem" exists, holding the locks of
// the member file and the removal file (TListFileLock), takes
// every line of it (bare address, ASCII lower case) out of the member file
// (file mode: lines whose bare address matches are dropped, the others
// written exactly as read; the new file replaces the old one by a rename) or
// out of the database list (databaseMode: DBRemoveEmailList per address
// with the parameters of databaseSource, when the back end loads). The
// removal file is deleted only once that is done: a failed rewrite keeps
// both files as they were. Never throws.
void ApplyListRemovals(const std::string& memberFile, bool databaseMode, const std::string& databaseSource);

// ---------------------------------------------------------------------------
// Member sources

// SplitListDatabaseSource: source is "A;B" (items 0 and 2 of the list's
// member-source field, see ListDatabaseSourceOf); A and B split at ",".
// parameters = A0;A1;A2;B0;B1;B2 cut to 255 bytes, rest = A from its field
// 3 to the end.
void SplitListDatabaseSource(const std::string& source, std::string& parameters, std::string& rest);

// The member file of a list account with a file source (item 0 of the
// member-source field resolved against the configuration folder); empty
// when that item is empty.
std::string ListMemberFileOf(TAccountRecordView account);
// The database source of a list account (source 5): item 0 + ";" + item 2.
std::string ListDatabaseSourceOf(TAccountRecordView account);

// What LoadListMembers reads.
struct TListMemberLoad {
  uint8_t source = 0;         // the list's member source (offset 1288), 0..5
  bool groupAccount = false;  // a group (type 7): only field 0 of each line
  // The member argument: for sources 0 and 5-exports the working member
  // file, which LoadListMembers deletes once read (pass a snapshot copy);
  // for source 5 the database source (item 0 + ";" + item 2).
  std::string memberArgument;
  std::string domain;  // the list's domain (source 1)
  bool personalise = false;
  // The variable names the message uses (collected by the caller); with
  // personalise, personalisation stays on only when there are some.
  std::vector<std::string> variableNames;
};

struct TListMemberResult {
  // Member lines as read, sorted by byte order, exact duplicates dropped.
  std::vector<std::string> members;
  bool personalise = false;
  // Source 5 with personalisation: the names without "%%", each followed by
  // ";", as handed to DBEmailFile (empty when none was handed).
  std::string exportVariableNames;
};

// LoadListMembers: the members of a list from its source. A missing member
// file, or a database list without its back end, gives no members.
TListMemberResult LoadListMembers(const TListMemberLoad& load);

// Finds the lines of a member file that can hold an address: the text of
// the address (ASCII lower case, as LowerCase gives it) is looked for in the
// file's bytes ignoring ASCII case, without a lowered copy of the file.
class TMemberAddressSearch {
public:
  explicit TMemberAddressSearch(std::string_view loweredAddress);
  // The first occurrence in text at or after from; npos when none (and
  // always for an empty address).
  size_t Find(std::string_view text, size_t from) const;

private:
  std::string pattern_;
  size_t shift_[256];
};

// Appends the whole lines of text to out as a member file rewrite writes
// them: each line ended by CR LF (a lone LF gets its CR, a last line
// without a line end gets one), the bytes of the lines as they were. Runs
// of lines already ended by CR LF are copied in one piece.
void AppendMemberFileLines(std::string& out, std::string_view text);

// FindMemberInFile: whether address (reduced to its bare form) is a member
// in file. Every line read counts; an empty member is skipped; a group
// reference, or a member without "@", matches when the address is a member
// of that group (recursive); an address matches ignoring ASCII case.
// Without countAll the search stops at the first match; count gets the lines
// read. A file that cannot be opened (or an empty name) gives false, 0.
bool FindMemberInFile(const std::string& file, const std::string& address, bool countAll, int32_t& count);
// The member lines FindMemberInFile has parsed in full since the process
// started (a line that can neither hold the address nor name a group is only
// counted); for tests of its work.
uint64_t MemberLinesParsed();
