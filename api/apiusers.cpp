// The account exports: counting, listing, loading, saving, adding and
// deleting the accounts of a domain, the password policy check, and the
// enumeration of a domain's accounts with an optional query.
//
// A "domain" argument names a domain of the list (a literal or a mapped host
// name finds its domain); the store is then asked with the list's name.
// Enumerations are handed out as integer keys of a handle table.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/apishared.h"
#include "api/apiusers.h"
#include "api/apiusersquery.h"
#include "core/AccessUnit.h"
#include "core/AccountAuth.h"
#include "core/AccountPasswords.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/MailboxFolders.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Mutex.h"

namespace {

using U = TUserSettings::User;

constexpr int32_t kApiBadPassword = -6;  // the password policy refuses the password
constexpr size_t kMaxArgument = 255;

std::string Argument(const char* text) {
  if (!text) return {};
  return std::string(text, strnlen(text, kMaxArgument));
}

std::string CutTo(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// The checks every account export starts with: initialised (-5), then a
// domain of the list (-1), whose name in the list goes to name. 0 when both
// pass.
int32_t OpenDomain(const char* domain, std::string& name) {
  if (!LibraryInitialised()) return kApiNotInitialised;
  const int32_t index = FindDomainIndexByName(domain);
  name = index < 0 ? std::string() : GetDomainNameByIndex(index);
  return name.empty() ? kApiFailed : 0;
}

std::string Aliases(TAccountRecordView rec) { return TUserSettings::kAliases.Get(rec); }

// The password checks shared by SaveUser and AddUser: a password that could
// not be stored and read back (-6), the policy (-6), a forward-to list
// naming the account itself (-8).
int32_t CheckPasswordAndForwarding(TAccountRecordView rec, const std::string& domain) {
  const std::string password = U::kPassword.Get(rec);
  if (!StoredPasswordFits(password, PasswordEncryptionOn())) return kApiBadPassword;
  if (PasswordPolicyEnforced() && !PasswordMeetsPolicy(password, U::kMailbox.Get(rec), Aliases(rec)))
    return kApiBadPassword;
  if (!IsForwardingSafe(rec, domain)) return kApiInvalidName;
  return 0;
}

void NormalizeMailboxPath(TAccountRecordSpan rec) {
  U::kMailboxPath.Set(rec, CutTo(NormalizeDirPath(U::kMailboxPath.Get(rec), true, false), 127));
}

// ---- Enumerations ----------------------------------------------------------

// An enumeration handed out. Its mutex keeps one call at a time on it: a
// Done on another thread waits for a Next in progress, and a Next after the
// Done finds it ended.
struct TUserEnum {
  platform::Mutex mu;
  TAccountEnum e;
  bool ended = false;
};

platform::Mutex gEnumMu;
std::unordered_map<int32_t, std::shared_ptr<TUserEnum>> gEnums;
int32_t gNextHandle = 1;

std::shared_ptr<TUserEnum> EnumOf(int32_t handle) {
  std::lock_guard<platform::Mutex> g(gEnumMu);
  auto it = gEnums.find(handle);
  return it == gEnums.end() ? nullptr : it->second;
}

}  // namespace

extern "C" int32_t GetUserCount(const char* domain) {
  return ExportGuard(kApiFailed, [&] {
    std::string name;
    if (int32_t r = OpenDomain(domain, name)) return r;
    TUserSettings scratch;
    return ReadAccountByIndex(name, scratch.bytes, 0);
  });
}

extern "C" int32_t GetUserList(const char* domain, void* buf, int32_t* len) {
  return ExportGuard(kApiFailed, [&] {
    std::string name;
    if (int32_t r = OpenDomain(domain, name)) return r;
    if (!len) return kApiOutOfRange;
    std::string text;
    auto e = std::make_unique<TAccountEnum>();
    if (BeginAccountEnum(name, *e, "", 0, false)) {
      while (!NextAccountEnum(*e)) {
        text += GetFieldByIndex(Aliases(AccountEnumRecord(*e)), 0, ';');
        text += '\0';
      }
      EndAccountEnum(*e);
    }
    text += '\0';
    const int64_t needed = int64_t(text.size());
    if (*len < needed) {
      if (needed > INT32_MAX) return kApiFailed;
      *len = int32_t(needed);
      return kApiOutOfRange;
    }
    return WriteBufferZeroFilled(text, buf, *len);
  });
}

extern "C" int32_t GetUserIndex(const char* domain, const char* alias) {
  return ExportGuard(kApiFailed, [&] {
    std::string name;
    if (int32_t r = OpenDomain(domain, name)) return r;
    const int32_t index = IndexOfAccount(name, Argument(alias));
    return index < 0 ? kApiFailed : index;
  });
}

extern "C" int32_t LoadUser(const char* domain, int32_t index, void* rec, int32_t len) {
  return ExportGuard(kApiFailed, [&] {
    std::string name;
    if (int32_t r = OpenDomain(domain, name)) return r;
    if (len < kUserRecordSize || !rec) return kApiOutOfRange;
    TUserSettings record;
    if (ReadAccountByIndex(name, record.bytes, index) <= 0 || index < 0 || Aliases(record.bytes).empty())
      return kApiFailed;
    if (TUserSettings::kType.Get(record.bytes) == kAccountList && TUserSettings::List::kListServer.Get(record.bytes))
      TUserSettings::kType.Set(record.bytes, kAccountListServer);
    std::memcpy(rec, record.bytes.data(), kUserSettingsSize);
    return kUserRecordSize;
  });
}

extern "C" int32_t SaveUser(const char* domain, int32_t index, const void* rec, int32_t len) {
  return ExportGuard(kApiFailed, [&] {
    std::string name;
    if (int32_t r = OpenDomain(domain, name)) return r;
    if (len <= kUserRecordSize - 1 || !rec) return kApiOutOfRange;
    TUserSettings record;
    std::memcpy(record.bytes.data(), rec, kUserSettingsSize);
    const bool user = TUserSettings::kType.Get(record.bytes) == kAccountUser;
    // Lock 0, the mailbox folder claim and the domain's users.cfg lock from
    // the checks to the write: a concurrent save or add of the same alias,
    // in this process or another, sees this one's result, and so does every
    // add or move of a folder in any domain.
    TGlobalLockGuard configLock(0);
    TMailboxFolderClaim claim;
    if (!claim.ok()) return kApiFailed;
    TUsersFileLock usersLock(name, true);
    if (!usersLock.ok()) return kApiFailed;
    TUserSettings old;
    ReadAccountByIndex(name, old.bytes, index);
    const std::string oldAliases = Aliases(old.bytes);
    std::string newAliases = Aliases(record.bytes);
    // 1. Aliases new to the account must be free.
    if (user && LowerCase(oldAliases) != LowerCase(newAliases) && !newAliases.empty()) {
      std::string list = Trim(newAliases);
      if (!list.empty() && list.back() != ';') {
        if (list.size() >= 255) list.pop_back();
        list += ';';
      }
      TStringArray items;
      SplitToArray(list, ';', items, false);
      std::string fresh;
      for (const std::string& item : items)
        if (!item.empty() && !ListsIntersect(item, oldAliases, true)) fresh += item + ";";
      if (!fresh.empty() && !IsAliasAvailable(name, fresh)) return kApiNameInUse;
    }
    // 2. A user's mailbox name defaults to the first alias.
    if (user && U::kMailbox.Get(record.bytes).empty())
      U::kMailbox.Set(record.bytes, CutTo(GetFieldByIndex(newAliases, 0, ';'), 127));
    // 3. Names.
    if (!IsValidAccountName(newAliases, true) || Trim(newAliases).empty() ||
        (user && !IsValidAccountName(U::kMailbox.Get(record.bytes), false)) || LeavesItsFolder(record.bytes))
      return kApiInvalidName;
    if (user) {
      // 4. A changed mailbox login must stay unambiguous.
      if ((U::kMailbox.Get(record.bytes) != U::kMailbox.Get(old.bytes) ||
           U::kPassword.Get(record.bytes) != U::kPassword.Get(old.bytes)) &&
          IsMailboxLoginTaken(U::kMailbox.Get(record.bytes), U::kPassword.Get(record.bytes), oldAliases, name))
        return kApiNameInUse;
      // 5. Path form, password and forwarding.
      NormalizeMailboxPath(record.bytes);
      if (int32_t r = CheckPasswordAndForwarding(record.bytes, name)) return r;
    }
    // 6. The mailbox folder as the save leaves it (a renamed user's default
    // folder moves) belongs to no other account, unless it stays the same:
    // checked under the claim in the write.
    int32_t at = index;
    bool folderTaken = false;
    if (SaveAccountFolderFree(name, record.bytes, at, folderTaken)) return 0;
    return folderTaken ? kApiNameInUse : kApiFailed;
  });
}

extern "C" int32_t AddUser(const char* domain, const void* rec, int32_t len) {
  return ExportGuard(kApiFailed, [&] {
    std::string name;
    if (int32_t r = OpenDomain(domain, name)) return r;
    if (len < kUserRecordSize || !rec) return kApiOutOfRange;
    TUserSettings record;
    std::memcpy(record.bytes.data(), rec, kUserSettingsSize);
    const uint8_t type = TUserSettings::kType.Get(record.bytes);
    const std::string aliases = Aliases(record.bytes);
    // Lock 0, the mailbox folder claim and the domain's users.cfg lock from
    // the availability check to the write: two adds of one alias, in one
    // process or two, give one index and one -7, and so do two adds of
    // folders that clash, in any domains.
    TGlobalLockGuard configLock(0);
    TMailboxFolderClaim claim;
    if (!claim.ok()) return kApiFailed;
    TUsersFileLock usersLock(name, true);
    if (!usersLock.ok()) return kApiFailed;
    if (!IsAliasAvailable(name, aliases)) return kApiNameInUse;
    if (Trim(aliases).empty() || !IsValidAccountName(aliases, true) || LeavesItsFolder(record.bytes))
      return kApiInvalidName;
    if (type == kAccountUser) {
      if (U::kMailbox.Get(record.bytes).empty())
        U::kMailbox.Set(record.bytes, CutTo(GetFieldByIndex(aliases, 0, ';'), 127));
      if (!IsValidAccountName(U::kMailbox.Get(record.bytes), false) ||
          IsMailboxLoginTaken(U::kMailbox.Get(record.bytes), U::kPassword.Get(record.bytes), aliases, name))
        return kApiInvalidName;
      if (Trim(U::kMailboxPath.Get(record.bytes)).empty())
        U::kMailboxPath.Set(record.bytes, CutTo(MakeDefaultMailboxPath(name, aliases, GetDomainMailboxRoot(name)), 127));
      NormalizeMailboxPath(record.bytes);
      if (LeavesItsFolder(record.bytes)) return kApiInvalidName;
      if (int32_t r = CheckPasswordAndForwarding(record.bytes, name)) return r;
    }
    if (type == kAccountListServer) TUserSettings::List::kListServer.Set(record.bytes, true);
    // The mailbox folder as made, sanitised and normalised, may be no other
    // account's, nor the domain's: checked under the claim in the write (in
    // the database again in the write's transaction, against every host).
    int32_t index = -1;
    bool folderTaken = false;
    if (SaveAccountFolderFree(name, record.bytes, index, folderTaken)) return index;
    return folderTaken ? kApiNameInUse : kApiFailed;
  });
}

extern "C" int32_t DeleteUser(const char* domain, int32_t index) {
  return ExportGuard(kApiFailed, [&] {
    std::string name;
    if (int32_t r = OpenDomain(domain, name)) return r;
    return DeleteAccountRecord(name, index) ? 0 : kApiFailed;
  });
}

extern "C" int32_t AuthenticateUser(const char* user, const char* password, const char* ip, int32_t* domainIndex,
                                    void* rec, int32_t len) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (len < kUserRecordSize || !rec) return kApiOutOfRange;
    TUserSettings account;
    std::string domain;
    std::string peer = Argument(ip);
    if (peer.size() > 255) peer.resize(255);
    if (!AuthenticateAccount(kAuthPlain, Argument(user), Argument(password), "", account, domain, peer, false, false,
                             true))
      return kApiFailed;
    std::memcpy(rec, account.bytes.data(), kUserSettingsSize);
    if (domainIndex) *domainIndex = FindDomainIndexByName(domain.c_str());
    return kUserRecordSize;
  });
}

extern "C" int32_t CheckPasswordPolicy(const char* password, const char* mailbox, const char* aliases) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!PasswordPolicyEnforced()) return 1;
    return PasswordMeetsPolicy(Argument(password), Argument(mailbox), Argument(aliases)) ? 1 : 0;
  });
}

// ---- Enumeration --------------------------------------------------------------

extern "C" int32_t APIInitUsersQuery(int32_t* handle, const char* domain, const char* query) {
  return ExportGuard(0, [&] {
    if (!LibraryInitialised() || !handle) return 0;
    *handle = 0;
    auto e = std::make_shared<TUserEnum>();
    std::string text;
    if (query) {
      text = Argument(query);
      InstallUserQueryFilter();
    }
    if (!BeginAccountEnum(Argument(domain), e->e, text, 0, false)) return 0;
    std::lock_guard<platform::Mutex> g(gEnumMu);
    const int32_t key = gNextHandle++;
    if (gNextHandle <= 0) gNextHandle = 1;
    gEnums[key] = std::move(e);
    *handle = key;
    return 1;
  });
}

extern "C" int32_t APIInitUsers(int32_t* handle, const char* domain) {
  return APIInitUsersQuery(handle, domain, nullptr);
}

extern "C" int32_t APINextUser(int32_t handle, void* rec, int32_t len) {
  return ExportGuard(0, [&] {
    if (!LibraryInitialised()) return 0;
    std::shared_ptr<TUserEnum> e = EnumOf(handle);
    if (!e) return 0;
    std::lock_guard<platform::Mutex> one(e->mu);
    if (e->ended || NextAccountEnum(e->e)) return 0;
    if (len < kUserRecordSize || !rec) return 0;  // the record fetched is lost
    TAccountRecordSpan record = AccountEnumRecord(e->e);
    std::memcpy(rec, record.data(), kUserSettingsSize);
    if (TUserSettings::kType.Get(record) == kAccountList && TUserSettings::List::kListServer.Get(record))
      static_cast<uint8_t*>(rec)[0] = kAccountListServer;
    return 1;
  });
}

bool GetUserEnumPosition(int32_t handle, int32_t& index, std::string& domain) {
  std::shared_ptr<TUserEnum> e = EnumOf(handle);
  if (!e) return false;
  std::lock_guard<platform::Mutex> one(e->mu);
  std::memcpy(&index, e->e.bytes + DBENUM_POSITION, sizeof index);
  domain = platform::ShortStringField{DBENUM_DOMAIN, DBENUM_DOMAIN_CAPACITY}.Get(
      platform::RecordView(e->e.bytes, sizeof e->e.bytes));
  return true;
}

extern "C" void APIDoneUsers(int32_t handle) {
  ExportGuard([&] {
    if (!LibraryInitialised()) return;
    std::shared_ptr<TUserEnum> e;
    {
      std::lock_guard<platform::Mutex> g(gEnumMu);
      auto it = gEnums.find(handle);
      if (it == gEnums.end()) return;
      e = std::move(it->second);
      gEnums.erase(it);
    }
    std::lock_guard<platform::Mutex> one(e->mu);
    EndAccountEnum(e->e);
    e->ended = true;
  });
}
