// Groupware sync: the mirror of group accounts in the groupware service.
//
// The file is divided into:
//  - the settings and the member file of a group;
//  - the service conversation of one group (login, owner, group, users,
//    logout) and the shared folder that follows it;
//  - the groups of a member.
#include "core/GroupwareSync.h"

#include "core/AccountUnit.h"
#include "core/CalendarUnit.h"
#include "core/CommandUnit.h"
#include "core/PipeUnit.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "core/UserGroups.h"
#include "foundation/MimeUnit.h"
#include "platform/FileSystem.h"

namespace {

using L = TUserSettings::List;

// Settings fields (StructureUnit.h) with their configuration ids: the
// groupware switch 185, the login 459 and the password 460.
static_assert(platform::AllFitIn<kServerSettingsSize, kSettingsGroupwareSwitch, kSettingsGroupwareLogin,
                                 kSettingsGroupwarePassword>);

// The lines of the group's member file (first ";" item of offset 774,
// resolved against the configuration folder). A missing file, a file that
// cannot be read and one larger than kMaxMemberFileSize give none.
TStringArray LoadGroupMemberLines(TAccountRecordView group) {
  std::string fileName;
  ResolveConfigPath(FirstItem(L::kMemberFile.Get(group)), "", fileName, false);
  if (fileName.empty()) return {};
  platform::File file;
  if (file.Open(fileName, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting)) return {};
  int64_t size = 0;
  if (file.Size(size) || size < 0 || size > kMaxMemberFileSize) return {};
  std::string data(size_t(size), '\0');
  size_t got = 0;
  if (size > 0 && file.Read(data.data(), data.size(), got)) return {};
  data.resize(got);
  return SplitTextLines(data);
}

// The groupware group of owner gets title and members: its id is the
// GRP_ID column of the first record of the owner's group list; the group is
// opened by that id and, when a handle comes back, retitled, emptied and
// filled with one user per member line.
void FillOwnerGroup(const std::string& session, const std::string& owner, const std::string& title,
                    const TStringArray& members, bool syncContacts) {
  namespace sf = service_function;
  std::string reply;
  CallGroupWareServiceFunction(reply, sf::kCreateUser, session, owner);
  std::string groupList;
  CallGroupWareServiceFunction(groupList, sf::kGetGroupList, session, owner);
  THeaderIndexList columns;
  ParseHeaderRecordLines(groupList, columns);
  const TStringArray records = SplitTextLines(groupList);
  if (records.empty()) return;
  const std::string groupId = GetHeaderRecordValue(records[0], "GRP_ID", columns);
  std::string group;
  CallGroupWareServiceFunction(group, sf::kOpenGroup, session, groupId);
  if (group.empty()) return;
  CallGroupWareServiceFunction(reply, sf::kAddGroup, session,
                               "GrpTitle=" + UrlEncodeText(title) + "&" + "GrpShareMode=" + "F" + "&" +
                                   "GrpGlobal=" + "1" + "&",
                               groupId);
  CallGroupWareServiceFunction(reply, sf::kDeleteGroupUsers, group);
  for (const std::string& line : members)
    CallGroupWareServiceFunction(reply, sf::kAddGroupUser, group,
                                 "UsrEmail=" + UrlEncodeText(GetFieldByIndex(line, 0, ';')) + "&" +
                                     "UsrFriend=" + UrlEncodeText(GetFieldByIndex(line, 1, ';')) + "&");
  if (syncContacts) CallGroupWareServiceFunction(reply, sf::kSyncGroupUsersContacts, group);
}

}  // namespace

// ===========================================================================
// One group

bool SyncGroupwareGroup(const std::string& domain, TAccountRecordView group, bool deleteGroup) {
  if (!L::kGroupwareMirror.Get(group)) return false;
  bool loggedIn = false;
  try {
    // 1. and 2.
    const TStringArray members = LoadGroupMemberLines(group);
    const std::string owner = LowerCase(FirstItem(TUserSettings::kAliases.Get(group))) + "@" + domain;
    std::string title = FirstItem(TUserSettings::kNameText.Get(group));
    if (title.empty()) title = owner;

    // 3. The administrator's password goes into the login request and
    // nowhere else.
    if (ServerSettings().Get(kSettingsGroupwareSwitch) != 1) {
      try {
        std::string session;
        CallGroupWareServiceFunction(session, service_function::kLoginUser,
                                     ServerSettings().Get(kSettingsGroupwareLogin),
                                     ServerSettings().Get(kSettingsGroupwarePassword));
        if (!session.empty()) {
          std::string reply;
          if (deleteGroup)
            CallGroupWareServiceFunction(reply, service_function::kDeleteOwner, session, owner);
          else
            FillOwnerGroup(session, owner, title, members, L::kSyncContacts.Get(group));
          CallGroupWareServiceFunction(reply, service_function::kLogoutUser, session);
          loggedIn = true;
        }
      } catch (...) {
      }
    }

    // 4. The shared folder follows the account whether or not the service
    // was reached.
    UpdateSharedFolder(owner, EncodeIMAPMailboxName(Utf8ToWideText(title)), &members, deleteGroup);
  } catch (...) {
  }
  return loggedIn;
}

// ===========================================================================
// The groups of a member

void SyncGroupsOfMember(const std::string& domain, TAccountRecordView account) {
  try {
    const std::string address = FirstItem(TUserSettings::kAliases.Get(account)) + "@" + domain;
    for (const std::string& line : SplitTextLines(ListGroupsOfMember(address, false))) {
      TUserSettings group;
      std::string groupDomain;
      if (!FindAccountByAddress(FirstItem(line), group.bytes, true, &groupDomain, false)) continue;
      // A domain rule may lead the lookup to an account of another type,
      // whose byte 2469 means something else.
      if (TUserSettings::kType.Get(group.bytes) != kAccountGroup) continue;
      SyncGroupwareGroup(groupDomain, group.bytes, false);
    }
  } catch (...) {
  }
}
