// IMAP folder unit.
//
// The file is divided into:
//  - the tables (rights levels, flag names);
//  - the stamp cache that keeps each parsed file while it is unchanged;
//  - sharedimap.dat: parsing, lookup by mailbox name, the writer;
//  - acl.dat: parsing and the rights of a user;
//  - resolving a shared name to its folder;
//  - mailbox helpers and modified UTF-7.
#include "core/IMAPFolderUnit.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/AccountSideFiles.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/NeighbourHooks.h"
#include "core/UserGroups.h"
#include "foundation/Base64.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

namespace {

constexpr uint8_t kSmallFilesLock = 3;

// ===========================================================================
// Tables

constexpr std::array<std::string_view, 5> kRightsLevels = {
    "lrs",            // 0
    "lrswipkxte",     // 1
    "lrswipkcdexta",  // 2
    "lrsipk",         // 3
    "lrswipk",        // 4
};

struct TFlagName {
  std::string_view name;  // lower case
  uint32_t bit;
};

constexpr std::array<TFlagName, 18> kFlagNames = {{
    {"\\recent", 1},
    {"\\seen", 2},
    {"\\answered", 4},
    {"\\flagged", 8},
    {"\\draft", 16},
    {"\\deleted", 32},
    {"$mdnsent", 64},
    {"$forwarded", 128},
    {"nonjunk", 512},
    {"junk", 1024},
    {"$mdnrequired", 2048},
    {"$redirected", 4096},
    {"$label1", 8192},
    {"$label2", 16384},
    {"$label3", 32768},
    {"$label4", 65536},
    {"$label5", 131072},
    {"$label6", 262144},
}};

// ===========================================================================
// Stamp cache: one parsed form per file name, kept while the file's
// modification time (to the nanosecond), size and inode stay the same.

struct TFileStamp {
  int64_t mtimeSec = 0;
  int32_t mtimeNsec = 0;
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const TFileStamp&) const = default;
};

// The stamp of name; with noFollow that of the entry itself, and a link
// has none.
bool StampOf(const std::string& name, TFileStamp& stamp, bool noFollow) {
  platform::FileInfo info;
  if ((noFollow ? platform::GetEntryInfo(name, false, info) : platform::GetFileInfo(name, false, info)) != 0 ||
      info.isDir || (noFollow && info.isLink))
    return false;
  stamp = {info.mtimeSec, info.mtimeNsec, info.size, info.device, info.inode};
  return true;
}

// Entries beyond this many are dropped all at once (one per owner's
// acl.dat; a server has far fewer shared owners).
constexpr size_t kMaxCachedFiles = 1024;

template <typename T>
class TStampCache {
public:
  // sideFile: the files lie in mailbox folders, which their accounts may
  // write: read by LoadSideFile, a link in a file's place is never
  // followed and reads as no file.
  explicit TStampCache(bool sideFile = false) : sideFile_(sideFile) {}

  // The parsed form of the file, read and parsed again when its stamp has
  // changed; null when it is missing, a folder, too large or unreadable.
  std::shared_ptr<const T> Get(const std::string& name) {
    TFileStamp before;
    if (name.empty() || !StampOf(name, before, sideFile_)) {
      Forget(name);
      return nullptr;
    }
    {
      std::lock_guard<platform::Mutex> g(mu_);
      const auto it = entries_.find(name);
      if (it != entries_.end() && it->second.stamp == before) return it->second.parsed;
    }
    if (before.size > kMaxSharedFileSize) return nullptr;
    std::string content;
    if (!(sideFile_ ? LoadSideFile(name, content) : TryLoadFileToString(name, content))) return nullptr;
    auto parsed = std::make_shared<const T>(content);
    // Kept only when nothing changed while it was read; otherwise the next
    // call reads it again.
    TFileStamp after;
    if (StampOf(name, after, sideFile_) && after == before) {
      std::lock_guard<platform::Mutex> g(mu_);
      if (entries_.size() >= kMaxCachedFiles) entries_.clear();
      entries_[name] = {before, parsed};
    }
    return parsed;
  }
  void Forget(const std::string& name) {
    std::lock_guard<platform::Mutex> g(mu_);
    entries_.erase(name);
  }
  void Clear() {
    std::lock_guard<platform::Mutex> g(mu_);
    entries_.clear();
  }

private:
  struct TEntry {
    TFileStamp stamp;
    std::shared_ptr<const T> parsed;
  };
  const bool sideFile_;
  platform::Mutex mu_;
  std::unordered_map<std::string, TEntry> entries_;
};

// ===========================================================================
// sharedimap.dat

// The lines as readers see them, and for each lower-cased shared name the
// first line holding it.
struct TSharedFolders {
  explicit TSharedFolders(std::string_view content) {
    for (const std::string& raw : SplitTextLines(content)) {
      std::string line = StripLineComments(raw);
      if (line.empty()) continue;
      std::string name = LowerCase(GetFieldByIndex(line, 1, ';'));
      maxNameLength = std::max(maxNameLength, name.size());
      nameLengths.insert(name.size());
      firstByName.emplace(std::move(name), lines.size());
      lines.push_back(std::move(line));
    }
  }
  std::vector<std::string> lines;
  std::unordered_map<std::string, size_t> firstByName;
  std::unordered_set<size_t> nameLengths;
  size_t maxNameLength = 0;
};

TStampCache<TSharedFolders>& SharedFoldersCache() {
  static TStampCache<TSharedFolders> cache;
  return cache;
}

std::string SharedFoldersPath() { return GetConfigDir() + kSharedFoldersFileName; }

// The index of the entry for name, or npos. The entry is the first line
// whose shared name is the whole lower-cased name or the part before one
// of its "\"; so only those parts are looked up, and only at lengths some
// shared name has (their sum is at most the file's size).
size_t FindEntryIndex(const TSharedFolders& table, const std::string& name) {
  const std::string lower = LowerCase(SlashToBackslash(name));
  size_t best = std::string::npos;
  auto consider = [&](size_t length) {
    if (length > table.maxNameLength || !table.nameLengths.count(length)) return;
    const auto it = table.firstByName.find(lower.substr(0, length));
    if (it != table.firstByName.end()) best = std::min(best, it->second);
  };
  for (size_t i = 0; i < lower.size() && i <= table.maxNameLength; ++i)
    if (lower[i] == '\\') consider(i);
  consider(lower.size());
  return best;
}

// The owner address of an entry (field 0 before any "\") and the folder
// after it.
void SplitEntryOwner(const std::string& line, std::string& owner, std::string& folder) {
  const std::string field = SlashToBackslash(GetFieldByIndex(line, 0, ';'));
  const size_t slash = field.find('\\');
  owner = field.substr(0, slash);
  folder = slash == std::string::npos ? std::string() : field.substr(slash + 1);
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// A part of a path that stays where it is put: no component "." or "..".
bool IsPlainSubPath(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// One plain folder name: not empty, ".", "..", and no separator.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/") == std::string_view::npos;
}

// The default mailbox field of an owner address: lower-cased domain (the
// primary domain when it has none), "\", local part, "\". Empty when either
// part is no plain folder name.
std::string DefaultMailboxField(const std::string& owner) {
  std::string local, domain;
  SplitAddressAliasDomain(owner, local, domain, false);
  if (!IsPlainName(local) || !IsPlainName(domain)) return {};
  return LowerCase(domain) + "\\" + local + "\\";
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

platform::Mutex gRecorderMu;
TSharedFolderRecorder gRecorder;

// ===========================================================================
// acl.dat

// The lines as the rights search reads them (commas as ";", "/" as "\",
// lower-cased), with an index: the first line of each principal other
// than "anyone", the "anyone" lines and the group lines, each in file
// order.
struct TACLFile {
  struct TLine {
    std::string text;
    std::string principal;
    bool anyone = false;
  };
  explicit TACLFile(std::string_view content) {
    for (const std::string& raw : SplitTextLines(content)) {
      TLine line;
      line.text = raw;
      for (char& c : line.text) {
        if (c == ',') c = ';';
        else if (c == '/') c = '\\';
        else c = AsciiLowerChar(c);
      }
      line.principal = GetFieldByIndex(line.text, 0, ';');
      line.anyone = line.principal == "anyone";
      const size_t index = lines.size();
      if (line.anyone) {
        anyoneLines.push_back(index);
      } else {
        firstByPrincipal.emplace(line.principal, index);
        if (IsGroupReference(line.principal)) groupLines.push_back(index);
      }
      lines.push_back(std::move(line));
    }
  }
  std::vector<TLine> lines;
  std::unordered_map<std::string, size_t> firstByPrincipal;
  std::vector<size_t> anyoneLines;
  std::vector<size_t> groupLines;
};

TStampCache<TACLFile>& ACLCache() {
  static TStampCache<TACLFile> cache(true);
  return cache;
}

// The text after the first marker in line up to the next ";".
std::string ValueAfter(const std::string& line, size_t markerEnd) {
  const size_t end = line.find(';', markerEnd);
  return line.substr(markerEnd, end == std::string::npos ? std::string::npos : end - markerEnd);
}

struct TRightsState {
  std::string rights;
  bool found = false;
  bool folderMatched = false;
};

// For each position j of text, the length of the longest common prefix of
// text[j..] and pattern (Z-algorithm over pattern, a separator, text).
std::vector<size_t> CommonPrefixLengths(std::string_view pattern, std::string_view text) {
  const size_t n = pattern.size() + 1 + text.size();
  auto at = [&](size_t i) -> int {
    if (i < pattern.size()) return static_cast<unsigned char>(pattern[i]);
    if (i == pattern.size()) return -1;  // matches nothing
    return static_cast<unsigned char>(text[i - pattern.size() - 1]);
  };
  std::vector<size_t> z(n, 0);
  size_t left = 0, right = 0;
  for (size_t i = 1; i < n; ++i) {
    if (i < right) z[i] = std::min(right - i, z[i - left]);
    while (i + z[i] < n && at(z[i]) == at(i + z[i])) ++z[i];
    if (i + z[i] > right) {
      left = i;
      right = i + z[i];
    }
  }
  return std::vector<size_t>(z.begin() + std::ptrdiff_t(pattern.size() + 1), z.end());
}

// The rule of the folder or of its nearest parent: the first ";" + part +
// "=" in the line for the longest part (folder, or folder cut before one of
// its "") that has one. Found in one pass: ";" at p starts the key of part
// length L exactly when text after p shares L characters with folder, "="
// follows them, and L ends a part. Only as much of folder as the line could
// hold is looked at, so a long name costs nothing per line.
bool FindFolderRule(const std::string& line, const std::string& folder, std::string& rights) {
  const std::string_view pattern = std::string_view(folder).substr(0, std::min(folder.size(), line.size() + 1));
  const std::vector<size_t> common = CommonPrefixLengths(pattern, line);
  size_t bestLength = 0, bestAt = std::string::npos;
  for (size_t p = 0; p + 1 < line.size(); ++p) {
    if (line[p] != ';') continue;
    const size_t length = common[p + 1];
    if (p + 1 + length >= line.size() || line[p + 1 + length] != '=') continue;
    if (length != folder.size() && folder[length] != '\\') continue;
    if (bestAt == std::string::npos || length > bestLength) {
      bestLength = length;
      bestAt = p;
    }
  }
  if (bestAt == std::string::npos) return false;
  rights = ValueAfter(line, bestAt + bestLength + 2);
  return true;
}

// One applying line: the folder's own rule (or its nearest parent's), then
// the "*=" rule while nothing better was found.
void ApplyACLLine(const TACLFile::TLine& line, const std::string& folder, TRightsState& s) {
  if (FindFolderRule(line.text, folder, s.rights)) {
    s.folderMatched = true;
    if (!line.anyone) s.found = true;
  }
  if (!s.found && (!s.folderMatched || !line.anyone)) {
    const size_t at = line.text.find("*=");
    if (at != std::string::npos) {
      s.rights = ValueAfter(line.text, at + 2);
      if (!line.anyone) s.found = true;
    }
  }
}

}  // namespace

// ===========================================================================
// Rights and flags

std::string_view RightsOfLevel(int32_t level) {
  const uint32_t low = uint32_t(level) & 0x7F;
  return low < kRightsLevels.size() ? kRightsLevels[low] : std::string_view();
}

uint32_t ParseIMAPFlags(std::string_view text) {
  uint32_t bits = 0;
  const std::string lower = LowerCase(text);
  size_t start = 0;
  while (start < lower.size()) {
    size_t end = lower.find(' ', start);
    if (end == std::string::npos) end = lower.size();
    const std::string_view word = std::string_view(lower).substr(start, end - start);
    for (const TFlagName& f : kFlagNames)
      if (f.name == word) bits |= f.bit;
    start = end + 1;
  }
  return bits;
}

// ===========================================================================
// Shared folders

bool UpdateSharedFolder(const std::string& owner, const std::string& sharedName, const TStringArray* levels,
                        bool remove) {
  {
    TSharedFolderRecorder recorder;
    {
      std::lock_guard<platform::Mutex> g(gRecorderMu);
      recorder = gRecorder;
    }
    if (recorder) recorder(owner, sharedName, levels, remove);
  }
  try {
    if (owner.empty() || sharedName.empty() || HasLineBreak(owner) || HasLineBreak(sharedName)) return false;
    if (levels)
      for (const std::string& line : *levels)
        if (HasLineBreak(line)) return false;
    const std::string field = DefaultMailboxField(owner);
    if (field.empty()) return false;
    const std::string folder = GetMailboxPath(field, false, "");
    if (!IsWithinMailRoot(folder)) return false;

    // 5. (content) From the last member line to the first, then anyone.
    std::string acl;
    if (!remove) {
      if (levels)
        for (auto it = levels->rbegin(); it != levels->rend(); ++it)
          acl += GetFieldByIndex(*it, 0, ';') + "," + sharedName + "=" +
                 std::string(RightsOfLevel(int32_t(TextToInteger(GetFieldByIndex(*it, 1, ';'))))) + "\r\n";
      acl += "anyone," + sharedName + "=\r\n";
    }

    // 1.-3. Read, change and write sharedimap.dat in one step, under lock
    // 3 and an exclusive flock, so no other writer (thread or process)
    // slips in between.
    TGlobalLockGuard lock(kSmallFilesLock);
    const std::string name = SharedFoldersPath();
    for (int round = 0; round < 1000; ++round) {
      platform::File file;
      if (file.Open(name, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenOrCreate) != 0)
        return false;
      if (platform::LockFile(file, true) != 0) return false;
      if (!platform::IsSameFile(file, name, false)) continue;  // replaced while waiting
      int64_t size = 0;
      if (file.Size(size) != 0 || size < 0 || size > kMaxSharedFileSize) return false;
      std::string content(size_t(size), '\0');
      size_t got = 0;
      if (size > 0 && file.Read(content.data(), content.size(), got) != 0) return false;
      content.resize(got);

      std::vector<std::string> lines = SplitTextLines(content);
      for (size_t i = lines.size(); i-- > 0;) {
        std::string entryOwner, entryFolder;
        SplitEntryOwner(StripLineComments(lines[i]), entryOwner, entryFolder);
        if (SameText(entryOwner, owner)) lines.erase(lines.begin() + std::ptrdiff_t(i));
      }
      if (!remove) lines.push_back(owner + ";" + sharedName);
      if (lines.empty()) {
        if (platform::DeleteFile(name, false) != 0) return false;
      } else if (platform::ReplaceFile(name, false, JoinLines(lines)) != 0) {
        return false;
      }
      SharedFoldersCache().Forget(name);

      // 4. and 5. The owner's acl.dat, still under both locks.
      const std::string aclName = folder + kACLFileName;
      ACLCache().Forget(aclName);
      if (remove) {
        const int err = platform::DeleteFile(aclName, false);
        return err == 0 || err == ENOENT || err == ENOTDIR;
      }
      if (!DirExistsByName(folder, false) && !ForceDirectoriesByName(folder, false)) return false;
      // A link planted in the mailbox folder as acl.dat is replaced itself,
      // never written through.
      return platform::ReplaceFileNoFollow(aclName, false, acl) == 0;
    }
  } catch (...) {
  }
  return false;
}

void SetSharedFolderRecorderForTest(TSharedFolderRecorder recorder) {
  std::lock_guard<platform::Mutex> g(gRecorderMu);
  gRecorder = std::move(recorder);
}

void ClearSharedFolderCachesForTest() {
  SharedFoldersCache().Clear();
  ACLCache().Clear();
}

bool FindSharedFolderEntry(const std::string& name, std::string& line) {
  line.clear();
  try {
    const std::shared_ptr<const TSharedFolders> table = SharedFoldersCache().Get(SharedFoldersPath());
    if (!table) return false;
    const size_t index = FindEntryIndex(*table, name);
    if (index == std::string::npos) return false;
    line = table->lines[index];
    return true;
  } catch (...) {
    line.clear();
    return false;
  }
}

bool IsSharedMailbox(const std::string& name) {
  std::string line;
  return FindSharedFolderEntry(name, line);
}

std::string ResolveSharedMailbox(const std::string& name, TUserSettings& owner, std::string& line,
                                 std::string& path) {
  path.clear();
  owner = TUserSettings{};
  try {
    // 1. and 2.
    if (!FindSharedFolderEntry(name, line)) return path;
    const std::string full = SlashToBackslash(name);
    const size_t nameLength = GetFieldByIndex(line, 1, ';').size();
    const std::string subFolder = full.substr(std::min(nameLength, full.size()));
    std::string ownerAddress, ownerFolder;
    SplitEntryOwner(line, ownerAddress, ownerFolder);

    // 3. A user account, else a zero record with the default folder.
    const bool isUser = FindAccountByAddress(ownerAddress, owner.bytes, true) &&
                        TUserSettings::kType.Get(owner.bytes) == kAccountUser;
    if (!isUser) {
      owner = TUserSettings{};
      const std::string field = DefaultMailboxField(ownerAddress);
      if (field.empty()) return path;
      TUserSettings::User::kMailboxPath.Set(owner.bytes, field);
    }

    // 4. The folder inside the owner's mailbox; neither it nor the
    // subfolder may climb out.
    std::string inside = ownerFolder.empty() ? TUserSettings::User::kSharedMailbox.Get(owner.bytes) : ownerFolder;
    if (!IsPlainSubPath(GetFieldByIndex(inside.substr(0, 63), 0, ';')) || !IsPlainSubPath(subFolder)) return path;
    std::string result = GetMailboxPath(TUserSettings::User::kMailboxPath.Get(owner.bytes), true, inside);
    if (result.empty()) return path;

    // 5.
    if (!subFolder.empty()) {
      result += subFolder.substr(1) + "\\";
    } else if (IsWithinMailRoot(result) && !DirExistsByName(result, false)) {
      ForceDirectoriesByName(result, false);
    }
    path = result;
  } catch (...) {
    path.clear();
  }
  return path;
}

std::string GetSharedMailboxPath(const std::string& name, std::string& path) {
  TUserSettings owner;
  std::string line;
  return ResolveSharedMailbox(name, owner, line, path);
}

bool GetSharedMailboxRights(const std::string& name, const std::string& user, std::string& rights) {
  rights.clear();
  try {
    const std::string full = SlashToBackslash(name);
    const std::string first = Trim(std::string_view(full).substr(0, full.find('\\')));
    TUserSettings owner;
    std::string line, path;
    if (ResolveSharedMailbox(first, owner, line, path).empty()) return false;
    const std::string folder = GetMailboxPath(TUserSettings::User::kMailboxPath.Get(owner.bytes), false, "");
    if (folder.empty()) return false;
    return ReadACLRights(folder + kACLFileName, first, user, rights);
  } catch (...) {
    rights.clear();
    return false;
  }
}

bool ReadACLRights(const std::string& fileName, const std::string& folder, const std::string& user,
                   std::string& rights) {
  rights.clear();
  try {
    TGlobalLockGuard lock(kSmallFilesLock);
    const std::shared_ptr<const TACLFile> file = ACLCache().Get(fileName);
    if (!file) return false;
    const std::string lowerFolder = LowerCase(folder);

    // The line that ends the search: the user's first own line, or an
    // earlier group line that holds the user.
    size_t end = std::numeric_limits<size_t>::max();
    if (const auto it = file->firstByPrincipal.find(user); it != file->firstByPrincipal.end()) end = it->second;
    for (size_t index : file->groupLines) {
      if (index >= end) break;
      if (IsGroupMember(user, file->lines[index].principal, true)) {
        end = index;
        break;
      }
    }
    // The "anyone" lines before it, in file order, then that line.
    TRightsState state;
    for (size_t index : file->anyoneLines) {
      if (index >= end) break;
      ApplyACLLine(file->lines[index], lowerFolder, state);
    }
    if (end < file->lines.size()) ApplyACLLine(file->lines[end], lowerFolder, state);
    if (state.folderMatched) state.found = true;
    rights = state.rights;
    return state.found;
  } catch (...) {
    rights.clear();
    return false;
  }
}

// ===========================================================================
// Mailbox helpers

void TouchFlagsExt(const std::string& folder) {
  try {
    // In the mailbox folder, which its account may write: a link in the
    // marker's place is neither followed nor created through.
    platform::File file;
    if (file.OpenNoFollow(folder + kFlagsExtFileName, false, platform::FileAccess::Write,
                          platform::FileCreate::OpenOrCreate) == 0)
      file.SetModifyTime(platform::WallMicros() / 1000000);
  } catch (...) {
  }
}

void BuildMessageFileName(const std::string& name, bool keepName, uint32_t number, std::string& out, bool pop3,
                          bool exactCheck) {
  out = keepName ? name : MakeUniqueFileName(name, "", false, false, exactCheck);
  if (number != 0) out += "-" + FormatHex8(number);
  out += pop3 ? ".tmp" : ".imap";
}

void NormalizeInboxName(std::string& name, bool spamCheck, char separator, bool upper) {
  const char* inbox = upper ? "INBOX" : "inbox";
  if (SameText(name, "inbox")) {
    name = inbox;
  } else if (name.size() > 5 && SameText(std::string_view(name).substr(0, 5), "inbox") &&
             (name[5] == separator || name[5] == '*')) {
    name.replace(0, 5, inbox);
  }
  if (spamCheck) {
    const auto spamName = NeighbourHooks().GetSpamFolderName;
    if (spamName && SameText(name, spamName())) name = "~spam";
  }
}

std::string SlashToBackslash(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

size_t FindClosingParenthesis(std::string_view text) {
  if (text.size() < 2) return 0;
  int64_t depth = 1;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return 0;
}

// ===========================================================================
// Modified UTF-7

std::string EncodeIMAPMailboxName(std::u16string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    const char16_t unit = name[i];
    if (unit < 128) {
      out += unit == u'&' ? std::string("&-") : std::string(1, char(unit));
      ++i;
      continue;
    }
    std::string bytes;
    for (; i < name.size() && name[i] >= 128; ++i) {
      bytes.push_back(char(name[i] >> 8));
      bytes.push_back(char(name[i] & 0xFF));
    }
    std::string encoded = Base64EncodeText(bytes);
    while (!encoded.empty() && encoded.back() == kBase64Pad) encoded.pop_back();
    std::replace(encoded.begin(), encoded.end(), '/', ',');
    out += "&" + encoded + "-";
  }
  return out;
}

std::u16string DecodeIMAPMailboxName(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '&') {
      out.push_back(platform::AnsiCharToUnicode(static_cast<unsigned char>(c)));
      ++i;
      continue;
    }
    const size_t dash = text.find('-', i + 1);
    if (dash == std::string_view::npos) break;  // the rest stays as it is
    if (dash == i + 1) {
      out.push_back(u'&');
    } else {
      std::string encoded(text.substr(i + 1, dash - i - 1));
      std::replace(encoded.begin(), encoded.end(), ',', '/');
      const std::string bytes = Base64DecodeText(encoded);
      if (bytes.size() % 2 == 0)
        for (size_t k = 0; k < bytes.size(); k += 2)
          out.push_back(char16_t((static_cast<unsigned char>(bytes[k]) << 8) | static_cast<unsigned char>(bytes[k + 1])));
    }
    i = dash + 1;
  }
  for (; i < text.size(); ++i) out.push_back(platform::AnsiCharToUnicode(static_cast<unsigned char>(text[i])));
  return out;
}
