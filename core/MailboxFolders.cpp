// Mailbox folders kept apart: the comparison key of a folder, the folder an
// account's record gives it, and the check over every account.
#include "core/MailboxFolders.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DatabaseBackEnd.h"
#include "core/DirectoryStorage.h"
#include "core/DomainUnit.h"
#include "core/TextHelpers.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/OwnStateFolder.h"

namespace {

using U = TUserSettings::User;

// True when inner is outer or lies below it.
bool IsSameOrBelow(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// The domains whose folders a check compares: the domain list and, in the
// file store, every folder of the configuration folder that holds a
// users.cfg or a domain.cfg, each once (ASCII case folded). A domain another
// process added or renamed since this process loaded its list is so
// compared by what that process wrote; the listing costs one read of the
// configuration folder, and a folder of the list is not looked at again.
std::vector<std::string> ComparedDomains() {
  std::vector<std::string> names;
  std::set<std::string> seen;
  const int32_t count = DomainCount();
  for (int32_t d = 0; d < count; ++d) {
    const std::string name = GetDomainNameByIndex(d);
    if (!name.empty() && seen.insert(LowerCase(name)).second) names.push_back(name);
  }
  if (StorageModeIsDatabase()) return names;
  const std::string config = GetConfigDir();
  std::vector<platform::DirEntry> entries;
  if (config.empty() || platform::ListDir(config, false, entries) != 0) return names;
  for (const platform::DirEntry& entry : entries) {
    if (!entry.info.isDir || !IsSafeDomainFolderName(entry.name) || seen.count(LowerCase(entry.name))) continue;
    const std::string folder = config + entry.name + "\\";
    platform::FileInfo info;
    if (platform::GetFileInfo(folder + kUsersFileName, false, info) != 0 &&
        platform::GetFileInfo(folder + "domain.cfg", false, info) != 0)
      continue;
    seen.insert(LowerCase(entry.name));
    names.push_back(entry.name);
  }
  return names;
}

// The folders no account may have or lie above: the mail root and each
// domain's folders.
std::vector<std::vector<std::string>> ReservedFolderKeys(const std::vector<std::string>& domains) {
  std::vector<std::vector<std::string>> keys{MailboxFolderKey(::MailRoot())};
  for (const std::string& name : domains) {
    keys.push_back(MailboxFolderKey(GetMailboxPath(name + "\\", false, "")));
    const std::string root = GetDomainMailboxRoot(name);
    if (!Trim(root).empty()) keys.push_back(MailboxFolderKey(GetMailboxPath(root, false, "")));
  }
  return keys;
}

// True when an account of the domain other than the one at skip has a
// folder that equals own or lies above or below it. A folder that climbs
// above the top clashes with nothing (it is logged). The file store answers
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
    const std::string folder = AccountMailboxFolderOf(AccountEnumRecord(*e), domain);
    if (MailboxFolderClimbsAboveTheTop(folder)) {
      const std::string alias = FirstItem(TUserSettings::kAliases.Get(AccountEnumRecord(*e)));
      LogMailboxFolderAboveTheTop(alias + "@" + domain + " " + folder);
      continue;
    }
    const std::vector<std::string> other = MailboxFolderKey(folder);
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

// Calls take with each component of folder between the "\" and "/"
// separators (empty ones included), the last one too.
template <typename F>
void ForEachFolderPart(const std::string& folder, F take) {
  std::string part;
  for (char c : folder) {
    if (c == '\\' || c == '/') {
      take(part);
      part.clear();
    } else {
      part += c;
    }
  }
  take(part);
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
  ForEachFolderPart(folder, [&](const std::string& part) {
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
  });
  return parts;
}

// MailboxFolderKey of a relative folder, with each ".." that has nothing
// left to take back kept as a leading ".." component.
std::vector<std::string> RelativeFolderKey(const std::string& folder) { return SplitFolderKey(folder, true); }

// The stored keys of a folder, separated by CR LF.
std::string JoinedCandidates(const std::string& folder, const std::vector<std::string>& own,
                             const std::vector<std::string>& root) {
  std::string keys;
  for (const std::string& key : StoredFolderKeyCandidates(folder, own, root))
    keys += (keys.empty() ? "" : "\r\n") + key;
  return keys;
}

// The clash check of a database back end that offers it: 1 clash, 0 none,
// -1 when it failed, -2 when the back end has no such check.
int32_t DatabaseFolderClash(const std::string& domain, int32_t index, const std::string& folder,
                            const std::vector<std::string>& own) {
  if (!UseDatabase()) return -2;
  TDatabaseCallGuard guard;
  const PFN_DBFindFolderClash find = guard.Table().DBFindFolderClash;
  if (!find) return -2;
  const std::vector<std::string> root = MailboxFolderKey(::MailRoot());
  const std::string keys = JoinedCandidates(folder, own, root);
  const int32_t answer = find(keys.c_str(), domain.c_str(), index);
  // Stored keys that climb above the top lie below a run of ".." one longer
  // than the mail root is deep; they clash with nothing, but are logged.
  const size_t depth = root.size() - (!root.empty() && root[0] == "\\" ? 1 : 0);
  if (find(JoinFolderKey(std::vector<std::string>(depth + 1, "..")).c_str(), nullptr, -1) == 1)
    LogMailboxFolderAboveTheTop("an account stored in the database");
  return answer == 0 || answer == 1 ? answer : -1;
}

}  // namespace

// True when a ".." of the folder has no component before it to take back:
// the folder climbs above the top of the file system (or of the start of a
// relative folder) and names no folder that can be compared.
bool MailboxFolderClimbsAboveTheTop(const std::string& folder) {
  size_t depth = 0;
  bool climbs = false;
  ForEachFolderPart(folder, [&](const std::string& part) {
    if (part == "..") {
      if (depth == 0) climbs = true;
      else --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  });
  return climbs;
}

// Logs a stored account's mailbox folder that climbs above the top (which
// names the account and its folder): it clashes with no other, so it blocks
// no add, but the administrator should mend it.
void LogMailboxFolderAboveTheTop(const std::string& which) {
  try {
    LogSystemErrorText("IsMailboxFolderFree", which, true, 0,
                       "the mailbox folder climbs above the top of the file system; it is compared with no other");
  } catch (...) {
  }
}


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
    const std::string folder = AccountMailboxFolderOf(account, domain);
    const std::vector<std::string> own = MailboxFolderKey(folder);
    if (own.empty()) return true;
    // A folder that climbs above the top could not be compared once stored.
    if (MailboxFolderClimbsAboveTheTop(folder)) return false;
    const std::vector<std::string> domains = ComparedDomains();
    for (const std::vector<std::string>& reserved : ReservedFolderKeys(domains))
      if (!reserved.empty() && IsSameOrBelow(reserved, own)) return false;
    const int32_t found = DatabaseFolderClash(domain, index, folder, own);
    if (found != -2) return found == 0;
    for (const std::string& name : domains)
      if (DomainHasClash(name, SameText(name, domain) ? index : -1, own)) return false;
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
  if (!IsAbsolutePath(path)) return JoinFolderKey(RelativeFolderKey(path));
  // An absolute folder that climbs above the top has no key: it clashes with
  // nothing.
  return MailboxFolderClimbsAboveTheTop(path) ? std::string() : JoinFolderKey(MailboxFolderKey(path));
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
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::string MailboxFolderClashKeys(const std::string& domain, TAccountRecordView account) {
  const std::string folder = AccountMailboxFolderOf(account, domain);
  return JoinedCandidates(folder, MailboxFolderKey(folder), MailboxFolderKey(::MailRoot()));
}

// ---- The claim of mailbox folders

namespace {

// The claim this thread holds: its depth and the locked open of the file.
struct THeldFolderClaim {
  int depth = 0;
  platform::File file;
};
thread_local THeldFolderClaim tFolderClaim;

}  // namespace

TMailboxFolderClaim::TConfigLock::TConfigLock() { EnterGlobalLock(0); }
TMailboxFolderClaim::TConfigLock::~TConfigLock() { LeaveGlobalLock(0); }

TMailboxFolderClaim::TMailboxFolderClaim() {
  if (tFolderClaim.depth > 0) {
    ++tFolderClaim.depth;
    ok_ = held_ = true;
    return;
  }
  if (StorageModeIsDatabase()) {
    ok_ = true;
    return;
  }
  const std::string usersLock = UsersFileLockHeldByThread();
  if (!usersLock.empty())
    ReportLockOrderViolation("claiming mailbox folders while holding the users.cfg lock of " + usersLock);
  const std::string config = GetConfigDir();
  if (config.empty()) return;
  const std::string name = config + kMailboxFolderClaimFileName;
  // Each pass opens the file as its name gives it now: one replaced whole
  // while this waited is a stale open, whose lock excludes nobody.
  // Only a lock file of this account that no one else may write (never
  // through a link) is taken; any other is left alone and the claim fails.
  for (int pass = 0; pass < 100; ++pass) {
    platform::File file;
    int e = file.OpenNoFollow(name, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenOrCreate, true);
    if (e == ENOENT) {
      ForceDirectoriesByName(config, false);
      e = file.OpenNoFollow(name, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenOrCreate, true);
    }
    if (e != 0) return;
    platform::OwnStateFile own = platform::OwnStateFile::None();
    if (platform::OwnStateFile::Adopt(file, own) != 0) {
      WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM", name + " is left alone: it is not this account's own file.");
      return;
    }
    if (platform::LockFile(own.Handle(), true) != 0) return;
    if (!platform::IsSameFile(own.Handle(), name, false)) continue;
    tFolderClaim.depth = 1;
    tFolderClaim.file = std::move(own.Handle());
    ok_ = held_ = true;
    return;
  }
}

TMailboxFolderClaim::~TMailboxFolderClaim() {
  if (held_ && --tFolderClaim.depth == 0) tFolderClaim.file.Close();  // closing unlocks
}

bool IsClaimedMailboxFolderFree(const TMailboxFolderClaim& claim, const std::string& domain, int32_t index,
                                TAccountRecordView account) {
  return claim.ok() && IsMailboxFolderFree(domain, index, account);
}

bool IsClaimedDomainMailFolderFree(const TMailboxFolderClaim& claim, const std::string& newName) {
  TUserSettings folder;
  TUserSettings::kType.Set(folder.bytes, kAccountUser);
  TUserSettings::kAliases.Set(folder.bytes, newName);
  U::kMailboxPath.Set(folder.bytes, CutTo(newName + "\\", 127));
  return !Trim(newName).empty() && IsClaimedMailboxFolderFree(claim, newName, -1, folder.bytes);
}
