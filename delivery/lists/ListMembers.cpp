// List member files and member sources. The file is divided into:
//  - member flags and member lines;
//  - removal files: appending dead members, applying them to the member
//    file or the database list;
//  - member sources: the database source text, loading the member list;
//  - the membership test.
#include "delivery/lists/ListMembers.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DatabaseBackEnd.h"
#include "core/StructureUnit.h"
#include "core/UserGroups.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/lists/ListRemoval.h"
#include "foundation/AddressSyntax.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "platform/FileSystem.h"

namespace {

constexpr size_t kMaxRemovalFileName = 131;
constexpr size_t kMaxDatabaseParameters = 255;
constexpr uint8_t kMemberFileLock = 2;

std::string CutMemberLine(const std::string& line) {
  return line.size() > kMaxListMemberLine ? line.substr(0, kMaxListMemberLine) : line;
}

// The bare, lower-cased address of a member line (its first 255 bytes).
// Whether the database back end can be called: loaded and handed its
// connection and installation folder (a load alone would skip the latter).
bool DatabaseBackEndReady() { return EnsureDatabaseLayer(false); }

// Whether a member line (its first kMaxListMemberLine bytes) may match an
// address it does not hold: a line holding "[" (a group reference), or one
// whose member (field 0, or the text between its last "<" and the next ">")
// holds no "@" (a group name). Any other line matches only an address it
// holds, ignoring case.
bool MemberLineMayNameGroup(std::string_view line) {
  line = line.substr(0, kMaxListMemberLine);
  if (line.find('[') != std::string_view::npos) return true;
  std::string_view member = line.substr(0, line.find(';'));
  const size_t lt = member.rfind('<');
  if (lt != std::string_view::npos) {
    const size_t gt = member.find('>', lt + 1);
    if (gt == std::string_view::npos) return true;
    member = member.substr(lt + 1, gt - lt - 1);
  }
  return member.find('@') == std::string_view::npos;
}

std::atomic<uint64_t> gMemberLinesParsed{0};

std::string MemberKey(const std::string& line) {
  std::string member = CutMemberLine(line);
  std::string flags;
  ParseListMemberLine(member, flags, true);
  return LowerCase(member);
}

}  // namespace

// ---------------------------------------------------------------------------
// Member flags and member lines

int32_t EffectiveDefaultMemberFlags(uint8_t defaultFlags) { return defaultFlags == 0 ? 3 : defaultFlags; }

int32_t ParseListMemberFlags(const std::string& flagsText, uint8_t defaultFlags) {
  const int32_t flags = int32_t(TextToInteger(Trim(flagsText)));
  return flags != 0 ? flags : EffectiveDefaultMemberFlags(defaultFlags);
}

std::string FormatListMemberFlags(int32_t flags, uint8_t defaultFlags) {
  return flags == EffectiveDefaultMemberFlags(defaultFlags) ? std::string() : std::to_string(flags);
}

bool TestListMemberFlag(const std::string& flagsText, int32_t bit, uint8_t defaultFlags) {
  return (bit & ParseListMemberFlags(flagsText, defaultFlags)) != 0;
}

void ParseListMemberLine(std::string& line, std::string& flagsText, bool extractAddress) {
  flagsText = GetFieldByIndex(line, 1, ';');
  line = GetFieldByIndex(line, 0, ';');
  if (extractAddress) line = ExtractEmailAddress(line, true);
}

// ---------------------------------------------------------------------------
// Changing member and removal files

TListFileLock::TListFileLock(const std::string& name, bool create) : guard_(kMemberFileLock), name_(name) {
  if (name.empty()) return;
  bool madeFolder = false;
  // Each pass opens the file its name gives now: a file replaced whole or
  // deleted while this waited for the lock is a stale open. The bound only
  // ends the wait for a file that is replaced without end.
  for (int pass = 0; pass < 100; ++pass) {
    platform::File file;
    int err = file.Open(name, false, platform::FileAccess::ReadWrite,
                        create ? platform::FileCreate::OpenOrCreate : platform::FileCreate::OpenExisting);
    if (err == ENOENT && create && !madeFolder) {
      madeFolder = true;
      if (!ForceDirectoriesByName(FolderPartOf(name), false)) return;
      continue;
    }
    if (err == ENOENT && !create) {
      missing_ = true;
      return;
    }
    if (err != 0 || platform::LockFile(file, true) != 0) return;
    if (!platform::IsSameFile(file, name, false)) continue;
    file_ = std::move(file);
    held_ = true;
    return;
  }
}

bool TListFileLock::Read(std::string& content) {
  content.clear();
  if (!held_ || file_.Seek(0) != 0) return false;
  int64_t size = 0;
  if (file_.Size(size) != 0) return false;
  // The whole file in one read; one byte more shows that it has ended.
  size_t want = size_t(size) + 1;
  for (;;) {
    const size_t had = content.size();
    content.resize(had + want);
    size_t got = 0;
    const int e = file_.Read(content.data() + had, want, got);
    content.resize(had + got);
    if (e != 0) return false;
    if (got < want) return true;
    want = 65536;
  }
}

bool TListFileLock::Replace(const std::string& data) {
  return held_ && platform::ReplaceFile(name_, false, data) == 0;
}

bool TListFileLock::Delete() { return held_ && platform::DeleteFile(name_, false) == 0; }

// ---------------------------------------------------------------------------
// Removal files

std::string ListRemovalFileName(const std::string& memberFile) {
  std::string name = memberFile + ".rem";
  if (name.size() > kMaxRemovalFileName) name.resize(kMaxRemovalFileName);
  return name;
}

std::string GetListDeadAddressesPath(const std::string& domain, const std::string& aliasList) {
  return ServerSettings().Get(kSettingsMailDir) + domain + "\\" + GetFieldByIndex(aliasList, 0, ';') +
         "\\deadaddresses";
}

bool AddListRemovalAddresses(TSMTPConnection& context, const std::string& address) {
  const std::string listFile = context.Get(TSMTPConnectionLayout::kListFile);
  if (listFile.empty()) return false;
  std::vector<std::string> addresses;
  if (!address.empty()) {
    addresses.push_back(address);
  } else {
    TStringArray items;
    SplitToArray(context.recipients, ';', items, true);
    addresses = std::move(items);
  }
  std::string data;
  for (const std::string& item : addresses) {
    // One address a line: text that is not one address could add lines
    // that remove other members.
    const std::string bare = ExtractEmailAddress(item, true);
    if (IsSingleAddress(bare)) data += bare + "\r\n";
  }
  if (data.empty()) return true;
  try {
    // The file and its folder are made when missing; the addresses are
    // added under the file's lock, so none is lost to a removal applied by
    // another process meanwhile.
    TListFileLock lock(ListRemovalFileName(listFile), true);
    std::string content;
    if (lock.Held() && lock.Read(content)) {
      if (!content.empty() && content.back() != '\n') content += "\r\n";
      lock.Replace(content + data);
    }
  } catch (...) {
  }
  return true;
}

void ApplyListRemovals(const std::string& memberFile, bool databaseMode, const std::string& databaseSource) {
  if (memberFile.empty()) return;
  const std::string removalFile = memberFile + ".rem";
  if (!FileExistsByName(removalFile, false)) return;
  try {
    // The member file is locked before its removal file, as every change
    // of both does.
    std::unique_ptr<TListFileLock> memberLock;
    if (!databaseMode) {
      memberLock = std::make_unique<TListFileLock>(memberFile, false);
      if (!memberLock->Held() && !memberLock->Missing()) return;  // kept for the next distribution
    }
    TListFileLock removalLock(removalFile, false);
    std::string text;
    if (!removalLock.Held() || !removalLock.Read(text)) return;
    text = LowerCase(text);
    // The removal set: every line of the file, an empty one included when
    // the text ends in a line end (as the ";"-wrapped text would match it).
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
      const size_t lf = text.find('\n', start);
      std::string item = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
      if (lf != std::string::npos && !item.empty() && item.back() == '\r') item.pop_back();
      items.push_back(std::move(item));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    bool done = true;
    if (Trim(text).empty()) {
      // Nothing to remove.
    } else if (!databaseMode) {
      std::string content;
      if (memberLock->Held()) {
        if (!memberLock->Read(content)) return;
        const std::vector<std::string> lines = SplitTextLines(content);
        const std::unordered_set<std::string> removals(items.begin(), items.end());
        std::string data;
        data.reserve(content.size() + lines.size());
        bool changed = false;
        for (const std::string& line : lines) {
          if (removals.count(MemberKey(line))) {
            changed = true;
            continue;
          }
          data += line;
          data += "\r\n";
        }
        if (changed) done = memberLock->Replace(data);
      }
    } else if (!DatabaseBackEndReady()) {
      done = false;  // kept for a distribution that finds the back end
    } else {
      std::string parameters, rest;
      SplitListDatabaseSource(databaseSource, parameters, rest);
      for (const std::string& item : items) {
        const std::string bare = ExtractEmailAddress(item, true);
        if (bare.empty()) continue;
        try {
          CallDBRemoveEmailList(parameters.c_str(), rest.c_str(), bare.c_str());
        } catch (...) {
        }
      }
    }
    if (done) removalLock.Delete();
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Member sources

void SplitListDatabaseSource(const std::string& source, std::string& parameters, std::string& rest) {
  const std::string a = GetFieldByIndex(source, 0, ';');
  const std::string b = GetFieldByIndex(source, 1, ';');
  rest = GetFieldByIndex(a, 3, ',', true);
  parameters = GetFieldByIndex(a, 0, ',') + ";" + GetFieldByIndex(a, 1, ',') + ";" + GetFieldByIndex(a, 2, ',') +
               ";" + GetFieldByIndex(b, 0, ',') + ";" + GetFieldByIndex(b, 1, ',') + ";" +
               GetFieldByIndex(b, 2, ',');
  if (parameters.size() > kMaxDatabaseParameters) parameters.resize(kMaxDatabaseParameters);
}

std::string ListMemberFileOf(TAccountRecordView account) {
  const platform::RecordView view(account.data(), account.size());
  const std::string item = GetFieldByIndex(TUserSettings::List::kMemberFile.Get(view), 0, ';');
  if (item.empty()) return std::string();
  std::string file;
  ResolveConfigPath(item, "", file, false);
  return file;
}

std::string ListDatabaseSourceOf(TAccountRecordView account) {
  const platform::RecordView view(account.data(), account.size());
  const std::string text = TUserSettings::List::kMemberFile.Get(view);
  return GetFieldByIndex(text, 0, ';') + ";" + GetFieldByIndex(text, 2, ';');
}

TListMemberResult LoadListMembers(const TListMemberLoad& load) {
  TListMemberResult result;
  std::string workingFile = load.memberArgument;
  // Personalisation stays on only when the message names some variables.
  result.personalise = load.personalise && !load.variableNames.empty();

  if (load.source == 5) {
    workingFile.clear();
    if (DatabaseBackEndReady()) {
      workingFile = MakeUniqueFileName(ServerSettings().Get(kSettingsTempDir), ".tmp", false);
      std::string parameters, rest;
      SplitListDatabaseSource(load.memberArgument, parameters, rest);
      if (result.personalise) {
        for (const std::string& name : load.variableNames)
          if (name.find("%%") == std::string::npos) result.exportVariableNames += name + ";";
      }
      if (!workingFile.empty()) {
        UseDatabasePool(true);
        try {
          CallDBEmailFile(parameters.c_str(), rest.c_str(), workingFile.c_str(),
                          result.personalise ? result.exportVariableNames.c_str() : nullptr);
        } catch (...) {
        }
        UseDatabasePool(false);
      }
    }
  }

  TStringList members;
  if (load.source >= 1 && load.source <= 4) {
    ListAllUsersAsMembers(load.domain, &members, int32_t(load.source) - 1, "");
  } else if (!workingFile.empty()) {
    const uint32_t flags = kScanGroupMemberOnly | (load.groupAccount ? kScanIsGroupFile : 0);
    ScanMemberFile(workingFile, &members, "", true, true, nullptr, flags, "");
    DeleteFileByName(workingFile, false);
  }
  std::vector<std::string>& lines = members.Items();
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  result.members = std::move(lines);
  return result;
}

// ---------------------------------------------------------------------------
// The membership test

namespace {

char FoldAscii(char c) { return char(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0)); }

}  // namespace

TMemberAddressSearch::TMemberAddressSearch(std::string_view loweredAddress) : pattern_(loweredAddress) {
  // Horspool's skip table over folded bytes: a byte that is not in the
  // address (but at its end) lets the search skip the address's length.
  const size_t m = pattern_.size();
  for (size_t& s : shift_) s = m == 0 ? 1 : m;
  for (size_t i = 0; i + 1 < m; ++i) {
    const unsigned char c = static_cast<unsigned char>(pattern_[i]);
    shift_[c] = m - 1 - i;
    if (c >= 'a' && c <= 'z') shift_[c - 32] = m - 1 - i;
  }
}

size_t TMemberAddressSearch::Find(std::string_view text, size_t from) const {
  const size_t m = pattern_.size();
  if (m == 0 || from > text.size() || text.size() - from < m) return std::string::npos;
  const char* p = pattern_.data();
  const char* t = text.data();
  const char last = p[m - 1];
  for (size_t at = from; at + m <= text.size();) {
    const char c = t[at + m - 1];
    if (FoldAscii(c) == last) {
      size_t k = m - 1;
      while (k > 0 && FoldAscii(t[at + k - 1]) == p[k - 1]) --k;
      if (k == 0) return at;
    }
    at += shift_[static_cast<unsigned char>(c)];
  }
  return std::string::npos;
}

void AppendMemberFileLines(std::string& out, std::string_view text) {
  size_t copyFrom = 0;
  for (size_t pos = 0;;) {
    const void* hit = pos < text.size() ? std::memchr(text.data() + pos, '\n', text.size() - pos) : nullptr;
    if (!hit) break;
    const size_t lf = size_t(static_cast<const char*>(hit) - text.data());
    if (lf == 0 || text[lf - 1] != '\r') {
      out.append(text.substr(copyFrom, lf - copyFrom));
      out += "\r\n";
      copyFrom = lf + 1;
    }
    pos = lf + 1;
  }
  const size_t lastEnd = text.rfind('\n');
  const size_t tail = lastEnd == std::string_view::npos ? 0 : lastEnd + 1;
  if (tail > copyFrom) out.append(text.substr(copyFrom, tail - copyFrom));
  if (tail < text.size()) {
    // The last line, without its line end: one CR it ends with is dropped.
    std::string_view line = text.substr(std::max(tail, copyFrom));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(line);
    out += "\r\n";
  }
}

bool FindMemberInFile(const std::string& file, const std::string& address, bool countAll, int32_t& count) {
  count = 0;
  std::string content;
  if (file.empty() || !TryLoadFileToString(file, content)) return false;
  const std::string bare = LowerCase(ExtractEmailAddress(address, true));
  // Only a line holding the address (any case) or naming a group can match:
  // the others are counted without being parsed.
  const TMemberAddressSearch search(bare);
  size_t next = search.Find(content, 0);
  bool found = false;
  for (size_t start = 0; start < content.size();) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view raw(content.data() + start, end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const size_t lineStart = start;
    start = end + 1;
    ++count;
    while (next != std::string::npos && next < lineStart) next = search.Find(content, next + 1);
    const bool holdsAddress = bare.empty() || (next != std::string::npos && next < lineStart + raw.size());
    if (!holdsAddress && !MemberLineMayNameGroup(raw)) continue;
    gMemberLinesParsed.fetch_add(1, std::memory_order_relaxed);
    std::string member(raw.substr(0, kMaxListMemberLine));
    std::string flags;
    ParseListMemberLine(member, flags, true);
    if (member.empty()) continue;
    bool match;
    if (IsGroupReference(member))
      match = IsGroupMember(bare, member, true);
    else if (member.find('@') != std::string::npos)
      match = LowerCase(member) == bare;
    else
      match = IsGroupMember(bare, StripGroupBrackets(member), true);
    if (match) {
      found = true;
      if (!countAll) break;
    }
  }
  return found;
}

uint64_t MemberLinesParsed() { return gMemberLinesParsed.load(std::memory_order_relaxed); }
