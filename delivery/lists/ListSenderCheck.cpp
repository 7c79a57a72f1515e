// The sender check of members-only mailing lists: by account for the
// user-account sources, by member file for the file and database sources.
#include "delivery/lists/ListSenderCheck.h"

#include <exception>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DatabaseBackEnd.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "core/UserGroups.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/lists/ListMembers.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

namespace {

using LS = TUserSettings::List;
using US = TUserSettings::User;
using CL = TSMTPConnectionLayout;

constexpr int32_t kSenderCheckTempFolder = 22;
// Member lines are read up to this many bytes; the rest of a line is dropped.
constexpr size_t kSenderCheckLineLimit = 255;
// Member flag bit: the member may post.
constexpr int32_t kSenderCheckPostBit = 2;

// Member sources (byte 1288).
constexpr uint8_t kSourceListDomainUsers = 1;
constexpr uint8_t kSourceAllUsers = 2;
constexpr uint8_t kSourceDomainAdmins = 3;
constexpr uint8_t kSourceServerAdmins = 4;
constexpr uint8_t kSourceDatabase = 5;

// Whether one member (bare) lets sender (bare, lower-cased) match.
bool SenderMatchesMember(const std::string& member, const std::string& sender) {
  if (member.empty()) return false;
  if (IsGroupReference(member)) return IsGroupMember(sender, member, true);
  if (member.find('*') != std::string::npos) return WildcardMatch(sender, LowerCase(member));
  return LowerCase(member) == sender;
}

// Reads a file line by line (LF or CR LF), each cut to the line limit,
// until visit answers true. False when the file cannot be opened or read.
template <typename Visit>
bool ForEachMemberLine(const std::string& fileName, Visit visit, bool& stopped) {
  stopped = false;
  platform::File file;
  if (file.Open(fileName, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0)
    return false;
  std::string line;
  bool cut = false;  // the rest of an overlong line is being skipped
  char buffer[16384];
  for (;;) {
    size_t got = 0;
    if (file.Read(buffer, sizeof buffer, got) != 0) return false;
    for (size_t i = 0; i < got; ++i) {
      const char ch = buffer[i];
      if (ch == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (visit(line)) {
          stopped = true;
          return true;
        }
        line.clear();
        cut = false;
      } else if (!cut) {
        if (line.size() < kSenderCheckLineLimit) {
          line += ch;
        } else if (ch != '\r') {
          cut = true;
        }
      }
    }
    if (got < sizeof buffer) break;
  }
  if (!line.empty() || cut) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    stopped = visit(line);
  }
  return true;
}

// Sources 1 to 4: the sender must be a local account of the right kind.
bool CheckSenderByAccount(const TSMTPConnection& context, uint8_t source, const std::string& listAddress) {
  const std::string sender = ExtractEmailAddress(context.Get(CL::kSender), true);
  if (sender.empty()) return false;
  TUserSettings account;
  if (!FindAccountByAddress(sender, account.bytes, true)) return false;
  switch (source) {
    case kSourceListDomainUsers:
      return GetEmailDomain(sender) == GetEmailDomain(listAddress);
    case kSourceAllUsers:
      return true;
    case kSourceDomainAdmins:
      return US::kDomainAdmin.Get(account.bytes);
    default:
      return US::kServerAdmin.Get(account.bytes);
  }
}

// Source 5: the database members exported into a temporary member file of
// our own (created with O_EXCL, so no other file is ever overwritten),
// checked, then deleted whatever the answer.
bool CheckSenderByDatabase(const TSMTPConnection& context, TAccountRecordView list) {
  const std::string sender = ListSenderAddress(context);
  if (sender.empty()) return false;
  if (!LoadDatabaseLibrary() || !EnsureDatabaseLayer(false)) return false;
  const std::string temp = ConfigText(kSenderCheckTempFolder);
  // Without a temporary folder the name would be relative to the current
  // folder: nothing is exported then.
  if (temp.empty()) return false;
  std::string exportFile;
  {
    platform::File created;
    if (!CreateFileWithUniqueName(temp, ".tmp", created, exportFile)) return false;
  }
  bool allowed = false;
  try {
    const std::string sourceText = LS::kMemberFile.Get(list);
    std::string parameters;
    std::string rest;
    SplitListDatabaseSource(GetFieldByIndex(sourceText, 0, ';') + ";" + GetFieldByIndex(sourceText, 2, ';'),
                                   parameters, rest);
    int32_t exported = 0;
    {
      TPoolGuard pool(5);
      exported = CallDBEmailFile(parameters.c_str(), rest.c_str(), exportFile.c_str(), nullptr);
    }
    if (exported != 0) allowed = CheckListMemberFileSender(exportFile, sender, list);
  } catch (const std::exception&) {
    allowed = false;
  }
  DeleteFileByName(exportFile, false);
  return allowed;
}

}  // namespace

std::string ListSenderAddress(const TSMTPConnection& context) {
  std::string sender = context.Get(CL::kSender);
  if (context.Get(CL::kSenderAccountLoaded)) {
    const TAccountRecordView account(context.bytes.data() + CL::kSenderAccount.offset, kUserSettingsSize);
    const std::string alias = GetFieldByIndex(TUserSettings::kAliases.Get(account), 0, ';');
    const std::string domain = GetEmailDomain(ExtractEmailAddress(sender, true));
    if (!alias.empty() && !domain.empty()) sender = alias + "@" + domain;
  }
  const TNeighbourHooks& hooks = NeighbourHooks();
  const std::string bare = ExtractEmailAddress(sender, true);
  if (!bare.empty() && hooks.IsSRSAddress(bare)) sender = hooks.ReverseSRSAddress(bare);
  return LowerCase(ExtractEmailAddress(sender, true));
}

bool CheckListMemberFileSender(const std::string& fileName, const std::string& sender, TAccountRecordView list) {
  if (sender.empty() || fileName.empty()) return false;
  const bool group = TUserSettings::kType.Get(list) == kAccountGroup;
  const uint8_t defaultFlags = LS::kDefaultMemberFlags.Get(list);
  bool found = false;
  const bool read = ForEachMemberLine(
      fileName,
      [&](const std::string& line) {
        std::string member = line;
        std::string flags;
        ParseListMemberLine(member, flags, true);
        if (!SenderMatchesMember(member, sender)) return false;
        // A matching line without the posting bit does not end the search:
        // a later line (a pattern, a group) may still allow the sender.
        return group || TestListMemberFlag(flags, kSenderCheckPostBit, defaultFlags);
      },
      found);
  return read && found;
}

bool CheckListSender(const TSMTPConnection& context, TAccountRecordView list, const std::string& listAddress) {
  try {
    const uint8_t source = LS::kMemberSource.Get(list);
    if (source >= kSourceListDomainUsers && source <= kSourceServerAdmins)
      return CheckSenderByAccount(context, source, listAddress);
    if (source == kSourceDatabase) return CheckSenderByDatabase(context, list);
    std::string memberFile;
    ResolveConfigPath(GetFieldByIndex(LS::kMemberFile.Get(list), 0, ';'), "", memberFile, false);
    return CheckListMemberFileSender(memberFile, ListSenderAddress(context), list);
  } catch (const std::exception&) {
    return false;
  }
}
