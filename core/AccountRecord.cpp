// The account record's descriptor table and the routines on one record or
// on account names: sub-addresses, login forms, alias lists, name
// characters, display names, the forwarding self-loop test, mailbox
// folders and their containment in the mail root, the defaults of a new
// record, the password as shown and password expiry.
#include "core/AccountRecord.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/AccessUnit.h"
#include "core/AccountPasswords.h"
#include "core/AccountSideFiles.h"
#include "core/CommonRoutines.h"
#include "core/DirectoryStorage.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"

namespace {

using S = TUserSettings;
using U = TUserSettings::User;
using E = TUserSettings::Executable;
using L = TUserSettings::List;
using N = TUserSettings::Notification;
using R = TUserSettings::Route;
using C = TUserSettings::Catalog;
using FieldKind = TAccountFieldKind;

// ---- Settings read here (settings record offsets)

constexpr platform::ByteField kSubAddressSeparator{24186};
constexpr platform::BoolField kHideAllPasswords{20848};
constexpr platform::BoolField kShowAdminPasswords{20849};
constexpr platform::Int32Field kPasswordExpiryDays{20852};

// ---- The descriptor table

constexpr TAccountFieldRow Row(const char* area, const char* name, platform::ByteField f) {
  return {area, name, FieldKind::Byte, f.offset, f.Size(), 0};
}
constexpr TAccountFieldRow Row(const char* area, const char* name, platform::UInt16Field f) {
  return {area, name, FieldKind::Word, f.offset, f.Size(), 0};
}
constexpr TAccountFieldRow Row(const char* area, const char* name, platform::Int32Field f) {
  return {area, name, FieldKind::Int32, f.offset, f.Size(), 0};
}
constexpr TAccountFieldRow Row(const char* area, const char* name, platform::DoubleField f) {
  return {area, name, FieldKind::Double, f.offset, f.Size(), 0};
}
constexpr TAccountFieldRow Row(const char* area, const char* name, platform::BoolField f) {
  return {area, name, FieldKind::Bool, f.offset, f.Size(), 0};
}
constexpr TAccountFieldRow Row(const char* area, const char* name, platform::FlagField f) {
  return {area, name, FieldKind::Flag, f.offset, f.Size(), f.bit};
}
constexpr TAccountFieldRow Row(const char* area, const char* name, platform::ShortStringField f) {
  return {area, name, FieldKind::String, f.offset, f.Size(), f.capacity};
}
constexpr TAccountFieldRow Row(const char* area, const char* name, platform::BytesField f) {
  return {area, name, FieldKind::Bytes, f.offset, f.Size(), 0};
}

// One row per descriptor, named as declared.
#define ACCOUNT_FIELD(area, Scope, field) Row(area, #field, Scope::field)

constexpr TAccountFieldRow kFieldRows[] = {
    ACCOUNT_FIELD("common", S, kType),
    ACCOUNT_FIELD("common", S, kUnused1),
    ACCOUNT_FIELD("common", S, kRulesNumber),
    ACCOUNT_FIELD("common", S, kNameText),
    ACCOUNT_FIELD("common", S, kFlags),
    ACCOUNT_FIELD("common", S, kFlagAntivirus),
    ACCOUNT_FIELD("common", S, kFlagExcludedKind8),
    ACCOUNT_FIELD("common", S, kFlagAntispamOff),
    ACCOUNT_FIELD("common", S, kFlagExcludedKind10),
    ACCOUNT_FIELD("common", S, kFlagChallengeOff),
    ACCOUNT_FIELD("common", S, kAliases),

    ACCOUNT_FIELD("user", U, kMailbox),
    ACCOUNT_FIELD("user", U, kState),
    ACCOUNT_FIELD("user", U, kExpires),
    ACCOUNT_FIELD("user", U, kUnused646),
    ACCOUNT_FIELD("user", U, kExpiryDate),
    ACCOUNT_FIELD("user", U, kEnvelopeToHeader),
    ACCOUNT_FIELD("user", U, kUnused657),
    ACCOUNT_FIELD("user", U, kSwitch658),
    ACCOUNT_FIELD("user", U, kUnused659),
    ACCOUNT_FIELD("user", U, kNumber660),
    ACCOUNT_FIELD("user", U, kInactivityDays),
    ACCOUNT_FIELD("user", U, kAuthMode),
    ACCOUNT_FIELD("user", U, kMailboxType),
    ACCOUNT_FIELD("user", U, kSharedMailbox),
    ACCOUNT_FIELD("user", U, kUnused758),
    ACCOUNT_FIELD("user", U, kMaxMessageSize),
    ACCOUNT_FIELD("user", U, kTrainsSpamIndex),
    ACCOUNT_FIELD("user", U, kHideFromAllUsers),
    ACCOUNT_FIELD("user", U, kSpamPurge),
    ACCOUNT_FIELD("user", U, kNumber767),
    ACCOUNT_FIELD("user", U, kUnused768),
    ACCOUNT_FIELD("user", U, kStoreWithEnvelope),
    ACCOUNT_FIELD("user", U, kSwitch770),
    ACCOUNT_FIELD("user", U, kNoMailboxStore),
    ACCOUNT_FIELD("user", U, kPassword),
    ACCOUNT_FIELD("user", U, kExternalAuth),
    ACCOUNT_FIELD("user", U, kUnused1017),
    ACCOUNT_FIELD("user", U, kSendLimitHigh),
    ACCOUNT_FIELD("user", U, kUnused1020),
    ACCOUNT_FIELD("user", U, kDomainAdmin),
    ACCOUNT_FIELD("user", U, kUnused1023),
    ACCOUNT_FIELD("user", U, kSendLimitLow),
    ACCOUNT_FIELD("user", U, kSendLimit2),
    ACCOUNT_FIELD("user", U, kMailboxPath),
    ACCOUNT_FIELD("user", U, kNotifyAddresses),
    ACCOUNT_FIELD("user", U, kServerAdmin),
    ACCOUNT_FIELD("user", U, kQuotaOn),
    ACCOUNT_FIELD("user", U, kUnused1286),
    ACCOUNT_FIELD("user", U, kQuota),
    ACCOUNT_FIELD("user", U, kResponderOwnAliases),
    ACCOUNT_FIELD("user", U, kResponder),
    ACCOUNT_FIELD("user", U, kServiceFlags),
    ACCOUNT_FIELD("user", U, kFlag1294),
    ACCOUNT_FIELD("user", U, kDenyKind0),
    ACCOUNT_FIELD("user", U, kDenyPopImap),
    ACCOUNT_FIELD("user", U, kExcludedKind3),
    ACCOUNT_FIELD("user", U, kDenyKind4),
    ACCOUNT_FIELD("user", U, kAntispamOff),
    ACCOUNT_FIELD("user", U, kExcludedGroupware),
    ACCOUNT_FIELD("user", U, kChallengeOff),
    ACCOUNT_FIELD("user", U, kRedirect),
    ACCOUNT_FIELD("user", U, kForwardTo),
    ACCOUNT_FIELD("user", U, kResponderText),
    ACCOUNT_FIELD("user", U, kText1680),
    ACCOUNT_FIELD("user", U, kUnused1744),
    ACCOUNT_FIELD("user", U, kCopyTo),
    ACCOUNT_FIELD("user", U, kSentCopyTo),
    ACCOUNT_FIELD("user", U, kText2064),
    ACCOUNT_FIELD("user", U, kSwitch2320),
    ACCOUNT_FIELD("user", U, kUnused2321),
    ACCOUNT_FIELD("user", U, kNumber2324),
    ACCOUNT_FIELD("user", U, kSwitch2328),
    ACCOUNT_FIELD("user", U, kUnused2329),
    ACCOUNT_FIELD("user", U, kNumber2332),
    ACCOUNT_FIELD("user", U, kText2336),
    ACCOUNT_FIELD("user", U, kRedirectAddress),
    ACCOUNT_FIELD("user", U, kUnused2720),

    ACCOUNT_FIELD("executable", E, kProgram),
    ACCOUNT_FIELD("executable", E, kArguments),
    ACCOUNT_FIELD("executable", E, kForwardTo),
    ACCOUNT_FIELD("executable", E, kRunKind),
    ACCOUNT_FIELD("executable", E, kSubjectTrigger),
    ACCOUNT_FIELD("executable", E, kUnused1541),

    ACCOUNT_FIELD("list", L, kModerator),
    ACCOUNT_FIELD("list", L, kCopyToModerator),
    ACCOUNT_FIELD("list", L, kDigest),
    ACCOUNT_FIELD("list", L, kMemberFile),
    ACCOUNT_FIELD("list", L, kListServer),
    ACCOUNT_FIELD("list", L, kSenderReceivesOwn),
    ACCOUNT_FIELD("list", L, kPaths),
    ACCOUNT_FIELD("list", L, kMemberSource),
    ACCOUNT_FIELD("list", L, kHeaderFile),
    ACCOUNT_FIELD("list", L, kFooterFile),
    ACCOUNT_FIELD("list", L, kModerated),
    ACCOUNT_FIELD("list", L, kModerationPassword),
    ACCOUNT_FIELD("list", L, kSwitch1930),
    ACCOUNT_FIELD("list", L, kLimitSize),
    ACCOUNT_FIELD("list", L, kMaxSize),
    ACCOUNT_FIELD("list", L, kFixedSenderMode),
    ACCOUNT_FIELD("list", L, kFixedSender),
    ACCOUNT_FIELD("list", L, kHelpFiles),
    ACCOUNT_FIELD("list", L, kMembersOnly),
    ACCOUNT_FIELD("list", L, kOriginalSenderHeader),
    ACCOUNT_FIELD("list", L, kSwapSenderHeaders),
    ACCOUNT_FIELD("list", L, kSubjectAndHeaders),
    ACCOUNT_FIELD("list", L, kFreeSubscribe),
    ACCOUNT_FIELD("list", L, kFreeUnsubscribe),
    ACCOUNT_FIELD("list", L, kFreeLists),
    ACCOUNT_FIELD("list", L, kFreeWhich),
    ACCOUNT_FIELD("list", L, kFreeRecipients),
    ACCOUNT_FIELD("list", L, kCommandInSubject),
    ACCOUNT_FIELD("list", L, kEnvelopeSender),
    ACCOUNT_FIELD("list", L, kPersonalCopies),
    ACCOUNT_FIELD("list", L, kHoldMessages),
    ACCOUNT_FIELD("list", L, kFlags2461),
    ACCOUNT_FIELD("list", L, kOption2461A),
    ACCOUNT_FIELD("list", L, kOption2461B),
    ACCOUNT_FIELD("list", L, kRemoveDeadMembers),
    ACCOUNT_FIELD("list", L, kDefaultMemberFlags),
    ACCOUNT_FIELD("list", L, kMembersPerMinute),
    ACCOUNT_FIELD("list", L, kListServerFlags),
    ACCOUNT_FIELD("list", L, kMemberVariables),
    ACCOUNT_FIELD("list", L, kRefuseBlacklist),
    ACCOUNT_FIELD("list", L, kRefuseWhitelist),
    ACCOUNT_FIELD("list", L, kRefuseVacation),
    ACCOUNT_FIELD("list", L, kGroupFlags),
    ACCOUNT_FIELD("list", L, kGroupwareMirror),
    ACCOUNT_FIELD("list", L, kSyncContacts),
    ACCOUNT_FIELD("list", L, kStoreInMailbox),
    ACCOUNT_FIELD("list", L, kCharacter),
    ACCOUNT_FIELD("list", L, kMaxMembers),
    ACCOUNT_FIELD("list", L, kUnused2475),

    ACCOUNT_FIELD("notification", N, kTarget),
    ACCOUNT_FIELD("notification", N, kShortForm),
    ACCOUNT_FIELD("notification", N, kUnused773),
    ACCOUNT_FIELD("notification", N, kBodyChars),
    ACCOUNT_FIELD("notification", N, kIncludeTo),
    ACCOUNT_FIELD("notification", N, kIncludeFrom),
    ACCOUNT_FIELD("notification", N, kIncludeSubject),
    ACCOUNT_FIELD("notification", N, kIncludeBody),
    ACCOUNT_FIELD("notification", N, kIncludeDate),
    ACCOUNT_FIELD("notification", N, kConditionMode),
    ACCOUNT_FIELD("notification", N, kNotifyWhenTrue),
    ACCOUNT_FIELD("notification", N, kCondition),
    ACCOUNT_FIELD("notification", N, kUnused1044),
    ACCOUNT_FIELD("notification", N, kForwardTo),
    ACCOUNT_FIELD("notification", N, kUnused1301),
    ACCOUNT_FIELD("notification", N, kSenderMode),
    ACCOUNT_FIELD("notification", N, kMaxParts),
    ACCOUNT_FIELD("notification", N, kFilterFile),
    ACCOUNT_FIELD("notification", N, kSubject),
    ACCOUNT_FIELD("notification", N, kBodyPrefix),
    ACCOUNT_FIELD("notification", N, kContentFile),
    ACCOUNT_FIELD("notification", N, kFrom),
    ACCOUNT_FIELD("notification", N, kInstantMessage),
    ACCOUNT_FIELD("notification", N, kUnused2585),

    ACCOUNT_FIELD("route", R, kMode),
    ACCOUNT_FIELD("route", R, kTarget),
    ACCOUNT_FIELD("route", R, kFilterFile),
    ACCOUNT_FIELD("route", R, kConditionMode),
    ACCOUNT_FIELD("route", R, kExternalFilter),
    ACCOUNT_FIELD("route", R, kKeepRecipients),
    ACCOUNT_FIELD("route", R, kCopyTo),
    ACCOUNT_FIELD("route", R, kExternalFilterKind),
    ACCOUNT_FIELD("route", R, kUnused1544),

    ACCOUNT_FIELD("catalog", C, kDefinitionFile),
    ACCOUNT_FIELD("catalog", C, kSenderMode),
    ACCOUNT_FIELD("catalog", C, kAllowGet),
    ACCOUNT_FIELD("catalog", C, kAllowDir),
    ACCOUNT_FIELD("catalog", C, kCommandInSubject),
    ACCOUNT_FIELD("catalog", C, kPassword),
    ACCOUNT_FIELD("catalog", C, kAllowSendTo),
    ACCOUNT_FIELD("catalog", C, kUnused905),
};

#undef ACCOUNT_FIELD

// ---- Small text helpers

// The text before the first ";", untrimmed.
std::string FirstUntrimmedItem(const std::string& list) {
  const size_t sep = list.find(';');
  return sep == std::string::npos ? list : list.substr(0, sep);
}

// The components of a path in system form: "/" and "\" separate, empty
// components and "." vanish, ".." removes the one before. False when ".."
// would climb above the start.
bool PathComponents(const std::string& path, std::vector<std::string>& parts) {
  parts.clear();
  std::string part;
  auto flush = [&]() {
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
    return true;
  };
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!flush()) return false;
    } else {
      part += c;
    }
  }
  return flush();
}

// The local date (no time) of a Unix time.
double LocalDateOf(int64_t unixSeconds) { return std::floor(platform::UnixToLocalDateTime(unixSeconds)); }

}  // namespace

std::span<const TAccountFieldRow> AccountRecordFields() { return kFieldRows; }

bool SetAccountText(platform::RecordSpan rec, const platform::ShortStringField& field, std::string_view value) {
  const platform::BytesField whole{field.offset, field.Size()};
  if (!field.Fits(rec)) return false;
  std::array<uint8_t, 256> saved{};
  const platform::RecordView before = whole.View(rec);
  std::copy(before.begin(), before.end(), saved.begin());
  field.Set(rec, value);
  const size_t kept = 1 + std::min(value.size(), field.capacity);
  const platform::RecordSpan after = whole.Span(rec);
  std::copy(saved.begin() + kept, saved.begin() + whole.Size(), after.begin() + kept);
  return true;
}

// ---------------------------------------------------------------------------
// Names and addresses

char SubAddressSeparator() { return char(ServerSettings().Get(kSubAddressSeparator)); }

bool StripSubAddress(std::string& alias, std::string* tail, bool keepAlias) {
  if (alias.find('"') != std::string::npos) {
    // The quotes enclose the alias; a lone quote leaves nothing.
    alias = alias.size() >= 2 ? alias.substr(1, alias.size() - 2) : std::string();
  }
  const size_t sep = alias.find(SubAddressSeparator());
  if (sep == std::string::npos) return false;
  if (tail) *tail = alias.substr(sep + 1);
  if (!keepAlias) alias = Trim(std::string_view(alias).substr(0, sep));
  return true;
}

std::string NormalizeLoginAddress(const std::string& login) {
  std::string s = login;
  auto replaceAll = [&](char from) {
    for (char& c : s)
      if (c == from) c = '@';
  };
  if (s.find('@') == std::string::npos) {
    replaceAll('%');
    if (s.find('@') == std::string::npos) {
      replaceAll('&');
      replaceAll('/');
    }
  }
  return s;
}

bool IsNumericAlias(const std::string& alias) {
  for (char c : alias)
    if (!((c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+' || c == '-')) return false;
  return true;
}

void SplitAliasesAndNumbers(const std::string& aliases, std::string& names, std::string& numbers) {
  names.clear();
  numbers.clear();
  auto append = [](std::string& list, const std::string& item) {
    if (!list.empty()) list += ';';
    list += item;
  };
  size_t start = 0;
  bool first = true;
  while (true) {
    const size_t sep = aliases.find(';', start);
    const std::string item = aliases.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (first) {
      names = item;
      first = false;
    } else if (!item.empty()) {
      // An empty item (a trailing ";") is no alias and no number.
      append(IsNumericAlias(item) ? numbers : names, item);
    }
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
}

std::string JoinAliasesAndNumbers(const std::string& names, const std::string& numbers) {
  if (names.empty()) return numbers;
  if (numbers.empty()) return names;
  return names + ";" + numbers;
}

bool IsValidAccountName(const std::string& name, bool isList) {
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c > 127) return false;
    if (!isList && (c == ';' || c == '[' || c == ']')) return false;
    if (isList && c == '@') return false;
    const unsigned char u = static_cast<unsigned char>(AsciiUpperChar(ch));
    if (u < 32 || u > 126) return false;
    switch (u) {
      case ' ': case '"': case '(': case ')': case ',': case ':': case '<': case '>': case '\\':
        return false;
      default:
        break;
    }
  }
  return true;
}

void SplitDisplayName(TAccountRecordView account, std::string& surname, std::string& givenName) {
  surname.clear();
  givenName.clear();
  const std::string name = Trim(FirstUntrimmedItem(S::kNameText.Get(account)));
  if (name.empty()) {
    surname = FirstUntrimmedItem(S::kAliases.Get(account));
    return;
  }
  const size_t blank = name.find(' ');
  if (blank == std::string::npos) {
    surname = name;
    return;
  }
  givenName = name.substr(0, blank);
  surname = TrimLeft(std::string_view(name).substr(blank));
}

bool IsForwardingSafe(TAccountRecordView account, const std::string& domain) {
  // Only these types have a forward-to list; the bytes at 1296 mean
  // something else for the others.
  std::string forward;
  switch (S::kType.Get(account)) {
    case kAccountUser: forward = U::kForwardTo.Get(account); break;
    case kAccountExecutable: forward = E::kForwardTo.Get(account); break;
    case kAccountNotification: forward = N::kForwardTo.Get(account); break;
    default: return true;
  }
  if (Trim(forward).empty()) return true;
  const std::string list = LowerCase(forward);
  const std::string aliases = LowerCase(S::kAliases.Get(account));
  if (ListsIntersect(list, aliases, false)) return false;
  const std::string at = "@" + LowerCase(domain);
  std::string addresses;
  size_t start = 0;
  while (start <= aliases.size()) {
    const size_t sep = aliases.find(';', start);
    const std::string alias = Trim(aliases.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (!alias.empty()) addresses += alias + at + ";";
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return !ListsIntersect(list, addresses, false);
}

// ---------------------------------------------------------------------------
// Mailbox folders

std::string GetMailboxPath(const std::string& pathField, bool inbox, const std::string& subFolder) {
  // An empty field would name the mail root itself.
  if (Trim(pathField).empty()) return std::string();
  std::string field = NormalizeDirPath(pathField, true, true);
  while (field.size() >= 2 && field[field.size() - 2] == '\\') field.pop_back();
  std::string path = IsAbsolutePath(field) ? field : NormalizeDirPath(MailRoot(), true, true) + field;
  const std::string item = FirstUntrimmedItem(subFolder.substr(0, 63));
  if (!item.empty()) path += item + "\\";
  else if (inbox) path += "inbox\\";
  return path;
}

std::string GetAccountMailboxField(TAccountRecordView account, const std::string& address) {
  if (S::kType.Get(account) == kAccountUser) return U::kMailboxPath.Get(account);
  std::string alias, domain;
  SplitAddressAliasDomain(address, alias, domain, false);
  const std::string first = FirstUntrimmedItem(S::kAliases.Get(account));
  return LowerCase(domain) + "\\" + first + "\\";
}

std::string GetAccountMailboxFolder(TAccountRecordView account, const std::string& address) {
  return GetMailboxPath(GetAccountMailboxField(account, address), false, "");
}

bool IsWithinMailRoot(const std::string& folder) {
  const std::string root = MailRoot();
  if (Trim(folder).empty() || Trim(root).empty()) return false;
  // Both must be absolute the same way for a comparison by components.
  if (IsAbsolutePath(root) != IsAbsolutePath(folder)) return false;
  std::vector<std::string> rootParts, parts;
  if (!PathComponents(root, rootParts) || !PathComponents(folder, parts)) return false;
  if (parts.size() <= rootParts.size()) return false;
  for (size_t i = 0; i < rootParts.size(); ++i)
    if (!SameText(rootParts[i], parts[i])) return false;
  return true;
}

std::string GetSafeAccountFolder(TAccountRecordView account, const std::string& address) {
  const std::string folder = GetAccountMailboxFolder(account, address);
  if (folder.empty()) return folder;
  if (S::kType.Get(account) == kAccountUser) {
    // An absolute mailbox path is the administrator's choice; a relative
    // one must stay below the mail root.
    const std::string field = NormalizeDirPath(U::kMailboxPath.Get(account), true, true);
    if (IsAbsolutePath(field)) return folder;
  }
  return IsWithinMailRoot(folder) ? folder : std::string();
}

// ---------------------------------------------------------------------------
// Defaults, passwords, expiry

void ApplyAccountTypeDefaults(TAccountRecordSpan account) {
  switch (S::kType.Get(account)) {
    case kAccountUser:
      U::kMailboxType.Set(account, 1);
      S::kRulesNumber.Set(account, 1);
      if (U::kPassword.Get(account).empty()) SetAccountText(account, U::kPassword, GenerateRandomPassword());
      U::kNumber767.Set(account, 1);
      break;
    case kAccountList:
      L::kSenderReceivesOwn.Set(account, true);
      L::kPersonalCopies.Set(account, true);
      L::kEnvelopeSender.Set(account, 2);
      break;
    case kAccountNotification:
      N::kBodyChars.Set(account, 128);
      N::kIncludeBody.Set(account, true);
      N::kIncludeSubject.Set(account, true);
      N::kNotifyWhenTrue.Set(account, true);
      N::kSenderMode.Set(account, 2);
      break;
    case kAccountRoute:
      R::kConditionMode.Set(account, 2);
      break;
    case kAccountCatalog:
      C::kSenderMode.Set(account, 2);
      C::kAllowGet.Set(account, true);
      C::kAllowDir.Set(account, true);
      C::kAllowSendTo.Set(account, true);
      C::kCommandInSubject.Set(account, true);
      break;
    case kAccountListServer:
      L::kListServer.Set(account, true);
      for (platform::BoolField f : {L::kCommandInSubject, L::kFreeSubscribe, L::kFreeUnsubscribe, L::kFreeLists,
                                    L::kFreeWhich, L::kFreeRecipients})
        f.Set(account, true);
      L::kEnvelopeSender.Set(account, 2);
      L::kMemberSource.Set(account, 1);
      L::kListServerFlags.Set(account, 6);
      break;
    case kAccountGroup:
      L::kSenderReceivesOwn.Set(account, true);
      L::kEnvelopeSender.Set(account, 2);
      break;
    default:
      break;
  }
}

std::string GetAccountPasswordForDisplay(TAccountRecordView account) {
  if (S::kType.Get(account) != kAccountUser) return std::string();
  const bool admin = U::kServerAdmin.Get(account) || U::kDomainAdmin.Get(account);
  if (ServerSettings().Get(kHideAllPasswords) || (admin && !ServerSettings().Get(kShowAdminPasswords)))
    return "*";
  return U::kPassword.Get(account);
}

bool CheckPasswordExpiry(TAccountRecordView account, bool check, int32_t* daysLeft) {
  if (!ServerSettings().Get(kSettingsPasswordExpiryOn)) return false;
  const int32_t days = ServerSettings().Get(kPasswordExpiryDays);
  if (days <= 0) return false;
  const std::string folder = GetMailboxPath(U::kMailboxPath.Get(account), false, "");
  if (S::kType.Get(account) != kAccountUser || folder.empty()) return false;
  const std::string stamp = folder + kPasswordChangeFileName;
  if (!check) {
    // A new empty file: its last-write time is the change.
    SaveSideFile(stamp, "");
    return true;
  }
  // A link in the mailbox folder is never followed, not even for a time.
  double reference = 0;
  platform::FileInfo info;
  if (platform::GetEntryInfo(stamp, false, info) == 0 && !info.isDir && !info.isLink) {
    reference = LocalDateOf(info.mtimeSec);
  } else {
    std::vector<platform::DirEntry> entries;
    if (platform::FindFiles(folder + "*.*", false, entries) != 0) return false;
    const platform::DirEntry* first = nullptr;
    for (const platform::DirEntry& e : entries)
      if (!e.info.isDir && !e.info.isLink) {
        first = &e;
        break;
      }
    if (!first) return false;
    reference = LocalDateOf(first->info.mtimeSec);
  }
  const double today = std::floor(platform::NowLocal());
  const double end = reference + days;
  if (daysLeft) *daysLeft = int32_t(std::clamp(end - today, -2147483648.0, 2147483647.0));
  return today > end;
}

// ---------------------------------------------------------------------------
// Names that leave their folder

namespace {

// True when a path component of text (split at "/" and "\") is "." or "..".
bool HasDotComponent(const std::string& text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("/\\", start);
    if (end == std::string::npos) end = text.size();
    const std::string part = Trim(text.substr(start, end - start));
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool LeavesItsFolder(TAccountRecordView rec) {
  TStringArray items;
  SplitToArray(TUserSettings::kAliases.Get(rec), ';', items, true);
  for (const std::string& item : items)
    if (HasDotComponent(item)) return true;
  if (TUserSettings::kType.Get(rec) != kAccountUser) return false;
  if (HasDotComponent(U::kMailbox.Get(rec))) return true;
  const std::string path = Trim(U::kMailboxPath.Get(rec));
  if (path.find(':') != std::string::npos) return true;
  return !path.empty() && !IsAbsolutePath(path) && HasDotComponent(path);
}
