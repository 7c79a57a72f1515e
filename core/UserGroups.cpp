// User groups: member files, group references and the service access
// policy.
//
// The file is divided into:
//  - settings and file helpers: configuration values by id, loading a
//    member file as lines within its size limit;
//  - references and the member file of a group account;
//  - the scanner (test and collect modes) with the path of groups being
//    scanned that cuts cycles, and the questions built on it;
//  - the account enumerations: all users as members, the groups holding an
//    address;
//  - rewriting member files: one group, every group;
//  - the service access policy and its table.
#include "core/UserGroups.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DirectoryStorage.h"
#include "core/GroupwareSync.h"
#include "core/SettingsFields.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "foundation/MimeUnit.h"
#include "platform/FileSystem.h"

namespace {

// The lock that guards rewrites of member files.
constexpr uint8_t kMemberFileLock = 2;

// Collecting may read this many member files per call at most: references
// that fan out again and again (a group listed twice by each of a chain of
// groups) would otherwise read without end.
constexpr int kMaxScannedFiles = 4096;

// ---------------------------------------------------------------------------
// Settings and files

enum class TLoad { Loaded, Missing, Unreadable };

// The lines of a member file (LF or CR LF). A file larger than
// kMaxMemberFileSize, a folder or a failed read is Unreadable.
TLoad LoadMemberLines(const std::string& fileName, TStringArray& lines) {
  lines.clear();
  platform::File file;
  const int error = file.Open(fileName, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting);
  if (error == ENOENT) return TLoad::Missing;
  if (error) return TLoad::Unreadable;
  int64_t size = 0;
  if (file.Size(size) || size < 0 || size > kMaxMemberFileSize) return TLoad::Unreadable;
  std::string data(size_t(size), '\0');
  size_t got = 0;
  if (size > 0 && file.Read(data.data(), data.size(), got)) return TLoad::Unreadable;
  data.resize(got);
  lines = SplitTextLines(data);
  return TLoad::Loaded;
}

// The key a member file is known by on the scan path: its Linux path, with
// the case-insensitive lookup applied, so two spellings of one file meet.
std::string MemberFileKey(const std::string& fileName) {
  std::string linuxPath;
  if (platform::ResolveName(fileName, false, linuxPath) == 0) return linuxPath;
  return fileName;
}

std::string FirstAlias(TAccountRecordView account) { return FirstItem(TUserSettings::kAliases.Get(account)); }

// A member (lower-cased) matched against a lower-case mask; members too long
// to be an address never match.
bool MemberMatches(const std::string& member, const std::string& mask) {
  return member.size() <= kMaxMemberLength && WildcardMatch(LowerCase(member), mask);
}

// The member of a line: its field 0, or the address in it when it holds
// "<" (a display name may precede the address).
std::string MemberOfLine(const std::string& line) {
  std::string member = GetFieldByIndex(line, 0, ';');
  if (member.find('<') != std::string::npos) member = ExtractEmailAddress(member, true);
  return member;
}

// A rewritten member file re-synchronises the group's groupware mirror.
void SyncGroupwareGroupWhenAvailable(const std::string& domain, const TUserSettings& group) {
  SyncGroupwareGroup(domain, group.bytes, false);
}

// ---------------------------------------------------------------------------
// The scanner

// One top-level scan: the member files on the current path (a file met again
// there is a cycle), and what has been read so far.
struct TScanState {
  std::vector<std::string> path;
  std::vector<std::string> visited;  // test mode: files already answered
  int filesRead = 0;
};

// A domain reference "[name]": in test mode whether name is the address's
// domain; collecting, the users of that domain.
bool DomainReference(const std::string& name, TStringList* list, bool test, const std::string& addressDomain,
                     const std::string& suffix) {
  if (test) return name == addressDomain;
  ListAllUsersAsMembers(name, list, 0, suffix);
  return true;
}

// The scanner. No value: the reference leads to a member file already being
// scanned on this path (or past the depth or read limits), and the line that
// named it is skipped, as a line naming its own group is.
std::optional<bool> Scan(const std::string& reference, TStringList* list, const std::string& address, bool isFile,
                         bool recurse, std::string* option, uint32_t flags, const std::string& suffix,
                         TScanState& state) {
  const bool test = !address.empty();
  bool result = !test;
  const bool wildcard = address.find('*') != std::string::npos;
  const std::string addressDomain = test ? GetEmailDomain(address) : std::string();

  // 1-2: the member file.
  std::string fileName;
  if (isFile) {
    fileName = reference;
  } else {
    TUserSettings account;
    fileName = ResolveGroupMemberFile(reference, account);
    if (fileName.empty()) {
      if (!reference.empty())
        return DomainReference(StripGroupBrackets(reference), list, test, addressDomain, suffix);
      return result;
    }
    if (TUserSettings::kType.Get(account.bytes) == kAccountGroup) flags |= kScanIsGroupFile;
  }
  if (fileName.empty()) return result;

  const std::string key = MemberFileKey(fileName);
  if (std::find(state.path.begin(), state.path.end(), key) != state.path.end()) return std::nullopt;
  if (std::find(state.visited.begin(), state.visited.end(), key) != state.visited.end()) return std::nullopt;
  if (int(state.path.size()) >= kMaxGroupDepth || state.filesRead >= kMaxScannedFiles) return std::nullopt;
  ++state.filesRead;
  TStringArray lines;
  if (LoadMemberLines(fileName, lines) != TLoad::Loaded) return result;

  state.path.push_back(key);
  struct TPathGuard {
    TScanState& state;
    ~TPathGuard() { state.path.pop_back(); }
  } guard{state};

  // 3: line by line. "[name]" without "@" is a domain reference; "[x@y]"
  // another group, followed when recursing (unless it is this group); any
  // other member is compared (test) or added (collect). Member matching
  // folds case: addresses are compared lower-cased.
  const std::string ownName = StripGroupBrackets(reference);
  for (const std::string& raw : lines) {
    const std::string line = StripLineComments(raw);
    if (line.empty()) continue;
    const std::string member = MemberOfLine(line);
    const std::string lineOption = GetFieldByIndex(line, 1, ';', true);
    const std::string passSuffix = suffix.empty() ? lineOption : suffix;

    if (IsGroupReference(member)) {
      const std::string inner = StripGroupBrackets(member);
      if (inner.find('@') == std::string::npos) {
        result = DomainReference(inner, list, test, addressDomain, passSuffix);
      } else if (SameText(inner, ownName)) {
        continue;  // the group names itself
      } else if (!wildcard && recurse) {
        const std::optional<bool> nested = Scan(member, list, address, false, true, nullptr,
                                                flags & ~kScanIsGroupFile, passSuffix, state);
        if (!nested) continue;  // a group already being scanned
        result = *nested;
      } else {
        result = MemberMatches(inner, address);
      }
    } else if (test) {
      result = wildcard ? MemberMatches(member, address) : LowerCase(member) == address;
    } else {
      const bool memberOnly =
          (flags & (kScanGroupMemberOnly | kScanIsGroupFile)) == (kScanGroupMemberOnly | kScanIsGroupFile);
      std::string entry = (memberOnly || !suffix.empty()) ? GetFieldByIndex(line, 0, ';') : line;
      if (!suffix.empty()) entry += ";" + suffix;
      if (list) list->Add(std::move(entry));
    }

    if (test && result) {
      if (option) *option = passSuffix;
      break;
    }
  }
  if (test && !result) state.visited.push_back(key);
  return result;
}

// One enumeration of a domain's accounts, closed however it is left.
class TAccountEnumeration {
public:
  TAccountEnumeration(const std::string& domain, const std::string& query, bool backEndFlag)
      : open_(BeginAccountEnum(domain, enum_, query, 0, backEndFlag)) {}
  ~TAccountEnumeration() {
    if (open_) EndAccountEnum(enum_);
  }
  TAccountEnumeration(const TAccountEnumeration&) = delete;
  TAccountEnumeration& operator=(const TAccountEnumeration&) = delete;

  // The next record, or false at the end.
  bool Next() { return open_ && !NextAccountEnum(enum_); }
  TAccountRecordSpan Record() { return AccountEnumRecord(enum_); }
  // The domain the enumerator names for its current record.
  std::string Domain() const {
    return platform::ShortStringField{DBENUM_DOMAIN, DBENUM_DOMAIN_CAPACITY}.Get(
        platform::RecordView(enum_.bytes, sizeof enum_.bytes));
  }

private:
  TAccountEnum enum_{};
  bool open_;
};

// The domains every-domain walks cover: the list in order, or one empty
// name (the back end answers for all domains) when the directory is kept in
// the database and oneCallInDatabase is set.
std::vector<std::string> DomainsToWalk(bool oneCallInDatabase) {
  if (oneCallInDatabase && StorageModeIsDatabase()) return {std::string()};
  std::vector<std::string> names;
  for (int32_t i = 0; i < DomainCount(); ++i) names.push_back(GetDomainNameByIndex(i));
  return names;
}

std::string QueryForType(uint8_t type) { return "U_Type = " + std::to_string(type); }

// Calls fn(record, domain) for the group or list accounts (type kAccountGroup
// or kAccountList) of every domain. In file mode the domain's index knows
// its group and list records, so the others are not read; in storage mode 2
// the back end walks every domain in one enumeration.
void ForEachAccountOfType(uint8_t type, const std::function<void(TAccountRecordView, const std::string&)>& fn) {
  if (!StorageModeIsDatabase()) {
    for (const std::string& name : DomainsToWalk(false))
      ForEachGroupOrList(name, type, [&](TAccountRecordSpan record) {
        fn(record, name);
        return false;
      });
    return;
  }
  for (const std::string& name : DomainsToWalk(true)) {
    TAccountEnumeration accounts(name, QueryForType(type), true);
    while (accounts.Next()) fn(accounts.Record(), name.empty() ? accounts.Domain() : name);
  }
}

}  // namespace

// ===========================================================================
// References

bool IsGroupReference(std::string_view text) {
  return !text.empty() && text.front() == '[' && text.back() == ']';
}

std::string StripGroupBrackets(std::string_view text) {
  const size_t open = text.find('[');
  if (open == std::string_view::npos) return std::string(text);
  const size_t close = text.find(']', open + 1);
  if (close == std::string_view::npos) return {};
  return std::string(text.substr(open + 1, close - open - 1));
}

std::string ResolveGroupMemberFile(const std::string& reference, TUserSettings& account, std::string* domainOut) {
  const std::string name = Trim(StripGroupBrackets(reference));
  if (name.empty()) return {};
  std::string domain;
  if (!FindAccountByAddress(name, account.bytes, true, &domain)) {
    account = TUserSettings{};
    return {};
  }
  if (domainOut) *domainOut = domain;
  const uint8_t type = TUserSettings::kType.Get(account.bytes);
  const bool hasFile = type == kAccountGroup ||
                       (type == kAccountList && TUserSettings::List::kMemberSource.Get(account.bytes) == 0);
  if (!hasFile) return {};
  const std::string item = FirstItem(TUserSettings::List::kMemberFile.Get(account.bytes));
  if (item.empty()) return {};
  std::string fileName;
  ResolveConfigPath(item, "", fileName, false);
  return fileName;
}

// ===========================================================================
// Reading member files

bool ScanMemberFile(const std::string& reference, TStringList* list, const std::string& address, bool isFile,
                    bool recurse, std::string* option, uint32_t flags, const std::string& suffix) {
  TScanState state;
  const std::optional<bool> result =
      Scan(reference, list, address, isFile, recurse, option, flags, suffix, state);
  return result.value_or(address.empty());
}

bool IsGroupMember(const std::string& address, const std::string& group, bool recurse, std::string* option) {
  const std::string bare = LowerCase(ExtractEmailAddress(address, true));
  // An empty address would turn the test into a collection.
  if (bare.empty()) return false;
  return ScanMemberFile(group, nullptr, bare, false, recurse, option, 0, "");
}

bool IsAddressInList(const std::string& address, const std::string& list) {
  const std::string bare = LowerCase(ExtractEmailAddress(address, true));
  if (bare.empty()) return false;
  return ExpandAddressList(LowerCase(list), nullptr, bare);
}

bool ExpandAddressList(const std::string& list, TStringList* members, const std::string& address) {
  TStringArray items;
  SplitToArray(list, ';', items, true);
  if (items.empty()) return false;
  const bool test = !address.empty();
  bool result = false;
  for (std::string& item : items) {
    if (!IsGroupReference(item) && item.find('@') == std::string::npos) item = "[" + item + "]";
    if (IsGroupReference(item)) {
      result = ScanMemberFile(item, members, address, false, true, nullptr, 0, "") || result;
    } else if (test) {
      result = item == address;
    } else if (members) {
      members->Add(item);
    }
    if (test && result) break;
  }
  return result;
}

// ===========================================================================
// Enumerations

bool ListAllUsersAsMembers(const std::string& domain, TStringList* members, int32_t mode, const std::string& suffix) {
  std::vector<std::string> domains;
  if (mode == 0) {
    if (domain.empty()) return true;  // "[]" names no domain
    domains.push_back(domain);
  } else {
    domains = DomainsToWalk(false);
  }
  using U = TUserSettings::User;
  for (const std::string& name : domains) {
    TAccountEnumeration accounts(name, QueryForType(kAccountUser), false);
    while (accounts.Next()) {
      const TAccountRecordSpan record = accounts.Record();
      if (TUserSettings::kType.Get(record) != kAccountUser || U::kHideFromAllUsers.Get(record)) continue;
      if (mode == 2 && !U::kDomainAdmin.Get(record)) continue;
      if (mode == 3 && !U::kServerAdmin.Get(record)) continue;
      std::string line = FirstAlias(record) + "@" + name;
      const std::string displayName = FirstItem(TUserSettings::kNameText.Get(record));
      if (!displayName.empty()) line = displayName + " <" + line + ">";
      if (!suffix.empty()) line += ";" + suffix;
      if (members) members->Add(std::move(line));
    }
  }
  return true;
}

std::string ListGroupsOfMember(const std::string& address, bool lists) {
  const uint8_t type = lists ? kAccountList : kAccountGroup;
  std::string out;
  ForEachAccountOfType(type, [&](TAccountRecordView record, const std::string& domain) {
    if (TUserSettings::kType.Get(record) != type) return;
    if (lists && TUserSettings::List::kMemberSource.Get(record) != 0) return;
    const std::string group = FirstAlias(record) + "@" + domain;
    std::string option;
    if (IsGroupMember(address, group, false, &option)) out += group + ";" + option + "\r\n";
  });
  return out;
}

// ===========================================================================
// Rewriting member files

namespace {

// What a rewrite of a member file looks for, and what it writes instead.
struct TMemberEdit {
  bool byDomain = false;        // every member of the domain `wanted`, else the member `wanted`
  std::string wanted;
  bool removeOnly = false;
  std::string replacement;      // the new member; with byDomain the new domain
  std::string option;           // option text of a new line; empty: the group's character
  bool addWhenMissing = false;  // a file without a match gets the replacement
};

// Members are compared as text with ASCII case folded: "*" and "?" are
// ordinary characters of an address. A member too long to be an address
// never matches.
bool SameMember(const std::string& member, const std::string& wanted) {
  return member.size() <= kMaxMemberLength && SameText(member, wanted);
}

// A member of the domain: the text after its last "@" is the domain's name.
bool MemberOfDomain(const std::string& member, const std::string& domain) {
  const size_t at = member.rfind('@');
  return member.size() <= kMaxMemberLength && at != std::string::npos &&
         SameText(std::string_view(member).substr(at + 1), domain);
}

// The rewrite of ReplaceMemberInList and ReplaceDomainMembersInList. One
// member changes on its last line only; a domain's members each change.
bool EditMemberFile(const std::string& group, const TMemberEdit& edit) {
  // 1.
  TUserSettings account;
  std::string groupDomain;
  const std::string fileName = ResolveGroupMemberFile(group, account, &groupDomain);
  if (fileName.empty()) return false;

  // 2. A line break would write two lines where one member was meant.
  if (edit.replacement.find_first_of("\r\n") != std::string::npos ||
      edit.option.find_first_of("\r\n") != std::string::npos)
    return false;
  const std::string option =
      edit.option.empty() ? Trim(std::string(1, char(TUserSettings::List::kCharacter.Get(account.bytes))))
                          : edit.option;
  auto makeLine = [&](std::string text, bool bracketed) {
    if (bracketed) text = "[" + text + "]";
    return text + ";" + option;
  };

  bool added = false;
  bool written = false;
  {
    TGlobalLockGuard lock(kMemberFileLock);
    // 3. A file that exists but cannot be read is left as it is.
    TStringArray lines;
    if (LoadMemberLines(fileName, lines) == TLoad::Unreadable) return false;

    // 4. From the last line up.
    TStringArray appended;
    bool removed = false;
    bool lastBracketed = false;
    for (size_t i = lines.size(); i-- > 0;) {
      std::string member = GetFieldByIndex(StripLineComments(lines[i]), 0, ';');
      const bool bracketed = member.find('[') != std::string::npos;
      lastBracketed = bracketed;
      std::string displayName;
      if (bracketed) {
        member = StripGroupBrackets(member);
      } else if (const size_t lt = member.rfind('<'); lt != std::string::npos) {
        displayName = member.substr(0, lt);
        member = ExtractEmailAddress(member, true);
      }
      if (member.empty() || edit.wanted.empty()) continue;
      if (!(edit.byDomain ? MemberOfDomain(member, edit.wanted) : SameMember(member, edit.wanted))) continue;
      lines.erase(lines.begin() + std::ptrdiff_t(i));
      removed = true;
      if (!edit.removeOnly) {
        std::string text =
            edit.byDomain ? member.substr(0, member.rfind('@')) + "@" + edit.replacement : edit.replacement;
        if (!displayName.empty()) text = displayName + "<" + text + ">";
        appended.push_back(makeLine(std::move(text), bracketed));
        added = true;
      }
      if (!edit.byDomain) break;
    }

    // 5. No match: the replacement is added as a new member when asked.
    if (edit.addWhenMissing && !added && !edit.replacement.empty()) {
      appended.push_back(makeLine(edit.replacement, lastBracketed));
      added = true;
    }

    // 6. Replaced whole: a failed write leaves the old file.
    if (removed || !appended.empty()) {
      std::string data;
      for (const std::string& line : lines) data += line + "\r\n";
      for (const std::string& line : appended) data += line + "\r\n";
      written = platform::ReplaceFile(fileName, false, data) == 0;
    }
  }
  if (written) SyncGroupwareGroupWhenAvailable(groupDomain, account);
  return added && written;
}

// The addresses of every group account (not mailing lists), gathered before
// any member file is rewritten.
std::vector<std::string> AllGroups() {
  std::vector<std::string> groups;
  ForEachAccountOfType(kAccountGroup, [&](TAccountRecordView record, const std::string& domain) {
    if (TUserSettings::kType.Get(record) == kAccountGroup) groups.push_back(FirstAlias(record) + "@" + domain);
  });
  return groups;
}

// The edit applied to every group; one group that cannot be rewritten does
// not stop the others.
void EditEveryGroup(const TMemberEdit& edit) {
  for (const std::string& group : AllGroups()) {
    try {
      EditMemberFile(group, edit);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

bool ReplaceMemberInList(const std::string& oldText, const std::string& group, bool removeOnly,
                         const std::string& newText) {
  TMemberEdit edit;
  edit.wanted = LowerCase(GetFieldByIndex(oldText, 0, ';'));
  const size_t semicolon = oldText.find(';');
  edit.option = semicolon == std::string::npos ? std::string() : oldText.substr(semicolon + 1);
  edit.removeOnly = removeOnly;
  edit.replacement = newText.empty() ? edit.wanted : newText;
  edit.addWhenMissing = !removeOnly;
  return EditMemberFile(group, edit);
}

void RemoveMemberFromList(const std::string& address, const std::string& group) {
  ReplaceMemberInList(address, group, true, "");
}

bool ReplaceDomainMembersInList(const std::string& oldDomain, const std::string& group, bool removeOnly,
                                const std::string& newDomain) {
  TMemberEdit edit;
  edit.byDomain = true;
  edit.wanted = oldDomain;
  edit.removeOnly = removeOnly;
  edit.replacement = newDomain;
  return EditMemberFile(group, edit);
}

void RenameMemberEverywhere(const std::string& oldAddress, const std::string& newAddress) {
  TMemberEdit edit;
  edit.wanted = oldAddress;
  edit.replacement = newAddress;
  EditEveryGroup(edit);
}

void RemoveMemberEverywhere(const std::string& address) {
  TMemberEdit edit;
  edit.wanted = address;
  edit.removeOnly = true;
  EditEveryGroup(edit);
}

void RenameDomainMembersEverywhere(const std::string& oldDomain, const std::string& newDomain) {
  TMemberEdit edit;
  edit.byDomain = true;
  edit.wanted = oldDomain;
  edit.replacement = newDomain;
  EditEveryGroup(edit);
}

void RemoveDomainMembersEverywhere(const std::string& domain) {
  TMemberEdit edit;
  edit.byDomain = true;
  edit.wanted = domain;
  edit.removeOnly = true;
  EditEveryGroup(edit);
}

// ===========================================================================
// Service access policy

namespace {

using D = TDomainSettings;
using U = TUserSettings::User;

constexpr TServiceAccessRule kServiceAccessRules[] = {
    {3, 237, 418, U::kExcludedKind3, false, [](TDomainRecordView d) { return D::kFlagKind3.Get(d); }, 545},
    {5, 238, 416, U::kExcludedGroupware, false, [](TDomainRecordView d) { return D::kFlagKind5.Get(d); }, 546},
    {8, 398, 417, TUserSettings::kFlagExcludedKind8, false, [](TDomainRecordView d) { return D::kFlagKind8.Get(d); },
     261},
    {10, 493, 495, TUserSettings::kFlagExcludedKind10, false,
     [](TDomainRecordView d) { return D::kFlagKind10.Get(d); }, 547},
    {11, 231, 415, TUserSettings::kFlagAntivirus, true, [](TDomainRecordView d) { return D::kFlagKind11.Get(d); },
     544},
};

}  // namespace

std::span<const TServiceAccessRule> ServiceAccessRules() { return kServiceAccessRules; }

bool CheckServiceAccessPolicy(const TUserSettings& account, const std::string& domain, int32_t kind) {
  const auto rule = std::find_if(std::begin(kServiceAccessRules), std::end(kServiceAccessRules),
                                 [kind](const TServiceAccessRule& r) { return r.kind == kind; });
  if (rule == std::end(kServiceAccessRules)) return true;
  // 1.
  const int64_t mode = ConfigNumber(rule->modeId);
  if ((mode & 1) == 0) return true;
  // 2-3.
  const bool bit = rule->accountBit.Get(account.bytes);
  const bool allowed = rule->bitIncludes ? bit : !bit;
  if ((mode & ~int64_t(1)) == 8) return allowed;
  // 4.
  TDomainSettings record;
  if (!LoadDomainByIndex(record.bytes, IndexOfDomain(domain, false))) return true;
  const bool domainFlag = rule->domainFlag(record.bytes);
  switch (mode) {
    case 1:
      return domainFlag == allowed;  // the domain's choice, the account bit an exception
    case 3:
      return IsAddressInList(FirstAlias(account.bytes) + "@" + domain, ConfigText(rule->groupListId));
    case 5:
      return domainFlag;
    default:
      return true;
  }
}
