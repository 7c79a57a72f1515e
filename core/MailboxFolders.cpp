// Mailbox folders kept apart: the comparison key of a folder, the folder an
// account's record gives it, and the check over every account.
#include "core/MailboxFolders.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/AccountUnit.h"
#include "core/CommonRoutines.h"
#include "core/DatabaseBackEnd.h"
#include "core/DirectoryStorage.h"
#include "core/DomainUnit.h"
#include "core/TextHelpers.h"
#include "foundation/FileUnit.h"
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
// folder that equals own or lies above or below it. The file store answers
// from its index; a back end's accounts are enumerated.
bool DomainHasClash(const std::string& domain, int32_t skip, const std::vector<std::string>& own) {
  if (!StorageModeIsDatabase()) return FileStoreFolderClash(domain, skip, own);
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

// A key's components joined as the database keeps them: an absolute key's
// leading "\\" stands alone, an empty relative key (the mail root) is ".".
std::string JoinFolderKey(const std::vector<std::string>& parts) {
  if (parts.empty()) return ".";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && !(i == 1 && parts[0] == "\\")) out += '\\';
    out += parts[i];
  }
  return out;
}

// A folder's upper-cased components, split at "\" or "/", "." dropped and
// ".." taking back the component before it. Without keepUps an absolute
// folder starts with a "\" component and a ".." with nothing left to take
// back is dropped; with it (relative folders) such a ".." is kept as a
// leading ".." component.
std::vector<std::string> SplitFolderKey(const std::string& folder, bool keepUps) {
  std::vector<std::string> parts;
  size_t top = 0;
  if (!keepUps && !folder.empty() && (folder[0] == '\\' || folder[0] == '/')) {
    parts.push_back("\\");
    top = 1;
  }
  std::string part;
  auto take = [&] {
    if (part == "..") {
      if (parts.size() > top) {
        parts.pop_back();
      } else if (keepUps) {
        parts.push_back("..");
        ++top;
      }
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

// MailboxFolderKey of a relative folder, with each ".." that has nothing
// left to take back kept as a leading ".." component.
std::vector<std::string> RelativeFolderKey(const std::string& folder) { return SplitFolderKey(folder, true); }

// The clash check of a database back end that offers it: 1 clash, 0 none,
// -1 when it failed, -2 when the back end has no such check.
int32_t DatabaseFolderClash(const std::string& domain, int32_t index, const std::string& folder,
                            const std::vector<std::string>& own) {
  if (!UseDatabase()) return -2;
  TDatabaseCallGuard guard;
  const PFN_DBFindFolderClash find = guard.Table().DBFindFolderClash;
  if (!find) return -2;
  std::string keys;
  for (const std::string& key : StoredFolderKeyCandidates(folder, own, MailboxFolderKey(::MailRoot())))
    keys += (keys.empty() ? "" : "\r\n") + key;
  const int32_t answer = find(keys.c_str(), domain.c_str(), index);
  return answer == 0 || answer == 1 ? answer : -1;
}

}  // namespace

std::vector<std::string> MailboxFolderKey(const std::string& folder) {
  if (Trim(folder).empty()) return {};
  return SplitFolderKey(folder, false);
}

std::string AccountMailboxFieldOf(TAccountRecordView account, const std::string& domain) {
  if (TUserSettings::kType.Get(account) != kAccountUser && FirstItem(TUserSettings::kAliases.Get(account)).empty())
    return {};
  return GetAccountMailboxField(account, "postmaster@" + domain);
}

std::string AccountMailboxFolderOf(TAccountRecordView account, const std::string& domain) {
  return GetMailboxPath(AccountMailboxFieldOf(account, domain), false, "");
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
    const int32_t found = DatabaseFolderClash(domain, index, AccountMailboxFolderOf(account, domain), own);
    if (found != -2) return found == 0;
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

std::string StoredMailboxFolderKey(TAccountRecordView account, const std::string& domain) {
  std::string path;
  if (TUserSettings::kType.Get(account) == kAccountUser) {
    path = U::kMailboxPath.Get(account);
  } else {
    const std::string aliases = TUserSettings::kAliases.Get(account);
    if (FirstItem(aliases).empty()) return {};
    path = LowerCase(domain) + "\\" + aliases.substr(0, aliases.find(';')) + "\\";
  }
  if (Trim(path).empty()) return {};
  return JoinFolderKey(IsAbsolutePath(path) ? MailboxFolderKey(path) : RelativeFolderKey(path));
}

std::vector<std::string> StoredFolderKeyCandidates(const std::string& folder, const std::vector<std::string>& own,
                                                   const std::vector<std::string>& root) {
  std::vector<std::string> keys;
  if (own.empty()) return keys;
  if (IsAbsolutePath(folder)) keys.push_back(JoinFolderKey(own));
  const bool ownRooted = own[0] == "\\";
  const bool rootRooted = !root.empty() && root[0] == "\\";
  const size_t top = rootRooted ? 1 : 0;
  const size_t depth = root.size() - top;
  if (ownRooted == rootRooted) {
    for (size_t up = 0; up <= depth; ++up) {
      const size_t base = root.size() - up;
      if (own.size() < base || !std::equal(root.begin(), root.begin() + base, own.begin())) continue;
      std::vector<std::string> parts(up, "..");
      parts.insert(parts.end(), own.begin() + base, own.end());
      keys.push_back(JoinFolderKey(parts));
    }
  }
  keys.push_back(JoinFolderKey(std::vector<std::string>(depth + 1, "..")));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}
