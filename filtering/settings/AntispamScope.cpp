// Antispam scope per recipient and the instant-messaging roster test, with
// their entries in the core's hook table.
#include "filtering/settings/AntispamScope.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/DomainUnit.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "core/UserGroups.h"
#include "filtering/settings/AntispamSettings.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"

namespace {

// Decides whether antispam covers an address by working out one switch for the domain and one for
// the account, then letting the configured scope mode pick between them, compare them or ask an
// address list instead. The per-recipient form takes its addresses from a message context and puts
// each through the same decision. The roster test stands apart and only reads a file in the
// account's mailbox folder. Nothing is cached here, so each call sees the settings snapshot,
// configuration and records of that moment.
constexpr int32_t kScopeSettingId = 188;
constexpr int32_t kScopeListId = 413;
constexpr size_t kRosterLineLimit = 255;

// An account of the user type keeps its switch in a field of its own; the other account types
// share a different flag, so the type has to be read first.
bool AccountAntispamOn(TAccountRecordView account) {
  using S = TUserSettings;
  using U = TUserSettings::User;
  // Both switches are stored inverted: a set bit means off.
  if (S::kType.Get(account) == kAccountUser) return !U::kAntispamOff.Get(account);
  return !S::kFlagAntispamOff.Get(account);
}

bool ScopeDecision(const std::string& address, const uint8_t* given) {
  const auto settings = GetAntispamSettings();
  std::string domain = GetEmailDomain(address);
  // An address with no domain part is judged by the server's first domain.
  if (domain.empty()) domain = GetDomainNameByIndex(0);

  std::array<uint8_t, kUserSettingsSize> scratch{};
  const uint8_t* account = given;
  // A record handed in by the caller wins over the lookup. The found record lives in scratch,
  // which must stay in scope as long as account points into it.
  if (!account && FindAccountByAddress(address, TAccountRecordSpan(scratch), true)) account = scratch.data();

  std::array<uint8_t, kDomainSettingsSize> domainRecord{};
  const bool domainOn = LoadDomainByName(domain, TDomainRecordSpan(domainRecord))
                            ? TDomainSettings::kAntispam.Get(platform::RecordView(domainRecord))
                            : settings->Integer(kOutgoingRules) == 0;
  const bool accountOn = account ? AccountAntispamOn(TAccountRecordView(account, kUserSettingsSize))
                                 : !settings->Flag(kSpamBypassNonUsers);

  // Clearing bit 0 leaves the mode: a setting of 5 gives 4, so the domain's switch alone decides.
  switch (int32_t(ConfigNumber(kScopeSettingId)) & ~1) {
    case kAntispamScopeAccountAndDomain: return accountOn == domainOn;
    case kAntispamScopeAddressList: return IsAddressInList(address, ConfigText(kScopeListId));
    case kAntispamScopeDomain: return domainOn;
    case kAntispamScopeAccount: return accountOn;
    default: return false;
  }
}

void InstallAntispamScopeHooks(TNeighbourHooks& hooks) {
  hooks.IsAntispamEnabledForUser = IsAntispamEnabledForUser;
  hooks.IsSenderInIMRoster = IsSenderInIMRoster;
}

const bool kAntispamScopeHooksInstalled = AddNeighbourHooksInstaller(InstallAntispamScopeHooks);

}  // namespace

bool IsAntispamEnabledForUser(const std::string& address, const uint8_t* account) {
  try {
    return ScopeDecision(address, account);
  } catch (...) {
    return false;
  }
}

bool IsAntispamEnabledForRecipients(const uint8_t* context, const uint8_t* account, bool any, bool currentRcpt) {
  if (!context) return false;
  using L = TSMTPConnectionLayout;
  const platform::RecordView c(context, kSMTPConnectionSize);
  const std::string list = NeighbourHooks().GetContextRecipients(context);
  if (!any) {
    const std::string address = currentRcpt ? L::kCurrentRcptAddress.Get(c)
                                            : GetFieldByIndex(list, L::kCurrentRecipient.Get(c), ';');
    return IsAntispamEnabledForUser(address, account);
  }
  TStringArray items;
  SplitToArray(list, ';', items);
  // The first recipient that wants antispam settles the answer, and later ones are not looked up.
  for (const std::string& item : items)
    if (IsAntispamEnabledForUser(Trim(item), account)) return true;
  return false;
}

bool IsSenderInIMRoster(const uint8_t* account, const std::string& sender) {
  if (!account) return false;
  const std::string folder = GetAccountMailboxFolder(TAccountRecordView(account, kUserSettingsSize), "");
  if (folder.empty()) return false;
  std::vector<std::string> lines;
  if (!TryLoadFileLines(folder + "~im\\roster.dat", lines)) return false;
  const std::string wanted = LowerCase(ExtractEmailAddress(sender, true));
  for (const std::string& line : lines) {
    // The line is cut before the field is taken, so an address running past the limit is compared
    // in its shortened form.
    const std::string cut = line.substr(0, kRosterLineLimit);
    if (Trim(GetFieldByIndex(cut, 0, ';')) == wanted) return true;
  }
  return false;
}
