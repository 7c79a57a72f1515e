// Mailbox folders kept apart: the comparison key of a folder, the folder an
// account's record gives it, and the check over every account.
#include "core/MailboxFolders.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/AccountUnit.h"
#include "core/CommonRoutines.h"
#include "core/DirectoryStorage.h"
#include "core/DomainUnit.h"
#include "core/TextHelpers.h"
#include "foundation/StringUnit.h"

namespace {

using U = TUserSettings::User;

// True when inner is outer or lies below it.
bool IsSameOrBelow(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// The folders no account may have or lie above: the mail root and each
// domain's folders.
std::vector<std::vector<std::string>> ReservedFolderKeys() {
  std::vector<std::vector<std::string>> keys{MailboxFolderKey(::MailRoot())};
  const int32_t count = DomainCount();
  for (int32_t d = 0; d < count; ++d) {
    const std::string name = GetDomainNameByIndex(d);
    if (name.empty()) continue;
    keys.push_back(MailboxFolderKey(GetMailboxPath(name + "\\", false, "")));
    const std::string root = GetDomainMailboxRoot(name);
    if (!Trim(root).empty()) keys.push_back(MailboxFolderKey(GetMailboxPath(root, false, "")));
  }
  return keys;
}

// True when an account of the domain other than the one at skip has a
// folder that equals own or lies above or below it.
bool DomainHasClash(const std::string& domain, int32_t skip, const std::vector<std::string>& own) {
  auto e = std::make_unique<TAccountEnum>();
  if (!BeginAccountEnum(domain, *e, "", 0, false)) return false;
  bool clash = false;
  while (!clash && !NextAccountEnum(*e)) {
    int32_t position = -1;
    std::memcpy(&position, e->bytes + DBENUM_POSITION, sizeof position);
    if (position == skip) continue;
    const std::vector<std::string> other = MailboxFolderKey(AccountMailboxFolderOf(AccountEnumRecord(*e), domain));
    clash = !other.empty() && (IsSameOrBelow(own, other) || IsSameOrBelow(other, own));
  }
  EndAccountEnum(*e);
  return clash;
}

}  // namespace

std::vector<std::string> MailboxFolderKey(const std::string& folder) {
  std::vector<std::string> parts;
  if (Trim(folder).empty()) return parts;
  if (folder[0] == '\\' || folder[0] == '/') parts.push_back("\\");
  const size_t top = parts.size();
  std::string part;
  auto take = [&] {
    if (part == "..") {
      if (parts.size() > top) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(UpperCase(part));
    }
    part.clear();
  };
  for (char c : folder) {
    if (c == '\\' || c == '/')
      take();
    else
      part += c;
  }
  take();
  return parts;
}

std::string AccountMailboxFolderOf(TAccountRecordView account, const std::string& domain) {
  if (TUserSettings::kType.Get(account) != kAccountUser && FirstItem(TUserSettings::kAliases.Get(account)).empty())
    return {};
  return GetAccountMailboxFolder(account, "postmaster@" + domain);
}

std::string MailboxPathOnSave(const std::string& domain, TAccountRecordView account, const TUserSettings* stored) {
  std::string path = U::kMailboxPath.Get(account);
  if (TUserSettings::kType.Get(account) != kAccountUser) return path;
  const std::string aliases = TUserSettings::kAliases.Get(account);
  const auto defaultPath = [&] {
    return CutTo(MakeDefaultMailboxPath(domain, aliases, GetDomainMailboxRoot(domain)), 127);
  };
  if (Trim(path).empty()) path = defaultPath();
  if (stored && FirstItem(TUserSettings::kAliases.Get(stored->bytes)) != FirstItem(aliases) &&
      U::kMailboxPath.Get(stored->bytes) == path)
    path = defaultPath();
  return path;
}

bool IsMailboxFolderFree(const std::string& domain, int32_t index, TAccountRecordView account) {
  try {
    const std::vector<std::string> own = MailboxFolderKey(AccountMailboxFolderOf(account, domain));
    if (own.empty()) return true;
    for (const std::vector<std::string>& reserved : ReservedFolderKeys())
      if (!reserved.empty() && IsSameOrBelow(reserved, own)) return false;
    const int32_t count = DomainCount();
    for (int32_t d = 0; d < count; ++d) {
      const std::string name = GetDomainNameByIndex(d);
      if (!name.empty() && DomainHasClash(name, SameText(name, domain) ? index : -1, own)) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}
