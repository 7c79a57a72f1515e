// Groupware sync: mirrors group accounts into the groupware service. A group
// whose record asks for it (bit 0 of the group flags, offset 2469) has an
// owner in the groupware service (its lower-cased first alias and domain)
// holding one group whose title is the account's name and whose users are
// the lines of the account's member file; the same members are handed to
// the group's IMAP shared folder.
//
// The service is reached through the groupware named requests (PipeUnit.h),
// one connection per request, logged in as the groupware administrator of
// the settings record (offsets 26710 and 26838). The administrator's
// password travels in the login request only; nothing here logs. Nothing is
// sent when groupware is switched off (settings offset 162 = 1). Failures
// of the service are swallowed: the account store that calls these
// routines goes on whatever the service answers.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "core/AccountRecord.h"
#include "core/IMAPFolderUnit.h"
#include "foundation/StringUnit.h"

// Mirrors group (an account of domain) into the groupware service: with
// deleteGroup its groupware owner is deleted, else the owner is created when
// missing and its group given the account's title and member lines (member
// address and display name of each line, the contacts synchronised when bit
// 1 of offset 2469 is set). Then the group's IMAP shared folder is updated
// (or removed) in any case. Does nothing for a group without bit 0 of offset
// 2469. True when the groupware login succeeded.
bool SyncGroupwareGroup(const std::string& domain, TAccountRecordView group, bool deleteGroup);

// Mirrors again every group (any domain) whose member file lists account (an
// account of domain, by its first alias): each group is found by its address
// with the domain rules and synchronised as by SyncGroupwareGroup.
void SyncGroupsOfMember(const std::string& domain, TAccountRecordView account);
