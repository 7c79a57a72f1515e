// The domain object TDomainObject: its metadata (IDomainObject in slot order,
// one row per member with DISPID, parameters, result, remote name and reply
// kind), the local action of every member, and the members whose remote
// branch is more than one forwarded call (Open, New, Save, the property
// members, the account objects, the TokenHandle put).
//
// Divided as: the member table; small conversions; the object's state and
// Reset; open, new, save and delete; the accounts; properties; binding; the
// dispatch by slot.
#include "api/DomainObject.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <mutex>

#include "api/AdminObjectHelpers.h"
#include "api/AutomationRegistration.h"
#include "api/apishared.h"
#include "api/apivariables.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/TemplateUnit.h"
#include "foundation/StringUnit.h"
#include "platform/CodePage.h"
#include "platform/Mutex.h"
#include "tolvane/api.h"

namespace {

using platform::MemberInfo;
using platform::MemberKind;
using platform::ReplyKind;
using platform::Variant;
using platform::WideString;

// IDomainObject in slot order: slot, DISPID, kind, name, parameters, result,
// remote name (nullptr: local only) and the reading of its reply.
constexpr MemberInfo kDomainObjectMembers[] = {
    {7, 201, MemberKind::Get, "LastErr", {}, I, "LastErr", ReplyKind::Integer},
    {8, 202, MemberKind::Get, "Name", {}, S, "Name", ReplyKind::Text},
    {9, 202, MemberKind::Put, "Name", {{"Value", S}}, N, "Name", ReplyKind::None},
    {10, 203, MemberKind::Get, "IPAddress", {}, S, "IPAddress", ReplyKind::Text},
    {11, 203, MemberKind::Put, "IPAddress", {{"Value", S}}, N, "IPAddress", ReplyKind::None},
    {12, 204, M, "Open", {{"Domain", S}}, B, "Open", ReplyKind::BoolInt},
    {13, 205, M, "Save", {}, B, "Save", ReplyKind::BoolInt},
    {14, 206, M, "New", {{"Domain", S}}, B, "New", ReplyKind::BoolInt},
    {15, 207, M, "GetAccountCount", {}, I, "GetAccountCount", ReplyKind::Integer},
    {16, 208, M, "GetAccountList", {}, S, "GetAccountList", ReplyKind::Text},
    {17, 209, M, "GetAccount", {{"Index", I}}, S, "GetAccount", ReplyKind::Text},
    {18, 210, M, "DeleteAccount", {{"Email", S}}, B, "DeleteAccount", ReplyKind::BoolInt},
    {19, 211, M, "Delete", {}, B, "Delete", ReplyKind::BoolInt},
    {20, 212, M, "GetProperty", {{"Command", V}}, V, "GetProperty", ReplyKind::Text},
    {21, 213, M, "SetProperty", {{"Command", V}, {"Value", V}}, B, "SetProperty", ReplyKind::BoolBool},
    {22, 214, M, "OpenAccount", {{"Email", S}}, V, nullptr, ReplyKind::Local},
    {23, 215, M, "NewAccount", {{"Email", S}}, V, nullptr, ReplyKind::Local},
    {24, 216, M, "GetAccountIndexByAlias", {{"Email", S}}, I, "GetAccountIndexByAlias", ReplyKind::Integer},
    {25, 218, MemberKind::Get, "TokenHandle", {}, I, nullptr, ReplyKind::Local},
    {26, 218, MemberKind::Put, "TokenHandle", {{"Value", I}}, N, nullptr, ReplyKind::Local},
    {27, 217, M, "ApplyTemplate", {{"Name", S}}, B, "ApplyTemplate", ReplyKind::BoolBool},
    {28, 219, M, "DeleteAccountID", {{"ID", I}}, B, "DeleteAccountID", ReplyKind::BoolInt},
    {29, 220, M, "GetProperties", {{"Mask", S}}, S, nullptr, ReplyKind::Local},
};
static_assert(platform::CheckMembers(kDomainObjectMembers));
static_assert(std::size(kDomainObjectMembers) == 23);

constexpr const char* kDomainProgId = "TolvaneServer.DomainObject";
constexpr const char* kAccountProgId = "TolvaneServer.AccountObject";
constexpr const char* kDomainRecordProperty = "D_Backup";
constexpr int32_t kDomainObjectKind = 1;  // IsServerSideVariable's domain object
// The redirected users a new domain starts with (domain setting 4).
constexpr const char* kDefaultRedirectUsers = "postmaster;admin;administrator;supervisor;hostmaster;webmaster;abuse";
// The list read's room per account: a first alias of up to 255 characters
// and its NUL.
constexpr int64_t kListBytesPerAccount = 256;

// The test hook run before the account list read (SetAccountListReadHookForTest).
platform::Mutex g_accountListHookMutex;
std::function<void()> g_accountListHook;

// ---- The object ---------------------------------------------------------------------

class TDomainObject final : public TAdminObject {
public:
  TDomainObject() : TAdminObject(kIDomainObjectInfo, kDomainProgId) {
    Reset();
    NewLocal("");
  }

  // Record zeroed, name and IP text empty, new, no index; the token, the
  // remote handle and the last result stay.
  void Reset() {
    record_.fill(0);
    name_.clear();
    ipText_.clear();
    isNew_ = true;
    index_ = -1;
  }

  void NewLocal(const std::string& name) {
    Reset();
    TDomainSettings::kRedirectUsers.Set(record_, kDefaultRedirectUsers);
    SetLastResult(0);
    name_ = name;
  }

  bool OpenLocal(const std::string& name) {
    Reset();
    name_ = name;
    isNew_ = false;
    // A domain that does not exist leaves index -1 (Save then answers like
    // SaveDomain(-1)).
    index_ = IndexOfDomain(Cut255(name), true);
    SetLastResult(index_);
    if (index_ >= 0) {
      SetLastResult(LoadDomain(index_, record_.data(), kDomainRecordSize));
      ipText_ = GetDomainIPBinding(index_);
    }
    return LastResult() >= 0;
  }

  bool SaveLocal() {
    if (isNew_) {
      const int32_t added = AddDomain(name_.c_str(), record_.data(), kDomainRecordSize);
      SetLastResult(added);
      if (added >= 0) index_ = IndexOfDomain(Cut255(name_), false);
      // Cleared either way: a second Save of a refused domain goes to
      // SaveDomain at the kept index.
      isNew_ = false;
    } else {
      SetLastResult(SaveDomain(index_, record_.data(), kDomainRecordSize));
    }
    if (LastResult() < 0) return false;
    SetDomainIPBinding(index_, ipText_, false);
    SaveConfigAndNotify(true, false);
    return true;
  }

  // The domain at the kept index is deleted only when its name is the kept
  // name exactly (letter case counts); the copy is reset whatever happened.
  bool DeleteLocal() {
    bool result = true;
    {
      // DeleteDomain saves the settings, which takes lock 5 before lock 0:
      // take them in that order here too.
      TGlobalLockGuard settingsLock(kSettingsLock);
      TGlobalLockGuard listLock(kDomainListLock);
      try {
        if (GetDomainNameByIndex(index_) != name_) result = false;
        if (result) {
          SetLastResult(DeleteDomain(index_));
          result = LastResult() >= 0;
        }
      } catch (...) {
      }
    }
    Reset();
    return result;
  }

  bool DeleteAccountLocal(const std::string& email) {
    bool result = false;
    TGlobalLockGuard listLock(kDomainListLock);
    try {
      std::string alias, domain;
      SplitAccountEmail(email, name_, alias, domain);
      const int32_t index = GetUserIndex(domain.c_str(), alias.c_str());
      SetLastResult(DeleteUser(domain.c_str(), index));
      result = LastResult() >= 0;
    } catch (...) {
    }
    return result;
  }

  bool DeleteAccountIdLocal(int32_t id) {
    bool result = false;
    TGlobalLockGuard listLock(kDomainListLock);
    try {
      SetLastResult(DeleteUser(name_.c_str(), id));
      result = LastResult() >= 0;
    } catch (...) {
    }
    return result;
  }

  std::string GetAccountLocal(int32_t index) {
    TUserSettings scratch;
    SetLastResult(ReadAccountByIndexReal(Cut255(name_), scratch.bytes, index));
    if (LastResult() < 0) return std::string();
    return GetFieldByIndex(TUserSettings::kAliases.Get(scratch.bytes), 0, ';');
  }

  // Each account's first alias followed by ";", then one NUL character.
  // The buffer holds a 255-character alias per account with the list's
  // closing NUL; a list that grew since the count (-3 with the length it
  // needs) is read once more at that length. An empty domain answers -3.
  std::string GetAccountListLocal() {
    const int32_t count = GetUserCount(name_.c_str());
    {
      std::function<void()> hook;
      {
        std::lock_guard<platform::Mutex> g(g_accountListHookMutex);
        hook = g_accountListHook;
      }
      if (hook) hook();
    }
    int32_t size = 0;
    if (count > 0) size = int32_t(std::min<int64_t>(int64_t(count) * kListBytesPerAccount + 1, INT32_MAX));
    std::string buffer(size_t(size), '\0');
    int32_t length = size;
    int32_t n = GetUserList(name_.c_str(), buffer.data(), &length);
    if (count > 0 && n == kApiOutOfRange && length > size) {
      size = length;
      buffer.assign(size_t(size), '\0');
      n = GetUserList(name_.c_str(), buffer.data(), &length);
    }
    SetLastResult(n);
    if (n <= 0) return std::string();
    buffer.resize(std::min(size_t(n), buffer.size()));
    for (size_t i = 0; i + 1 < buffer.size(); ++i)
      if (buffer[i] == '\0') buffer[i] = ';';
    return buffer;
  }

  int32_t GetAccountIndexByAliasLocal(const std::string& email) {
    std::string domain = LowerCase(GetFieldByIndex(email, 1, '@'));
    const std::string alias = GetFieldByIndex(email, 0, '@');
    if (domain.empty()) domain = name_;
    const int32_t index = GetUserIndex(domain.c_str(), alias.c_str());
    SetLastResult(index);
    return index;
  }

  Variant GetPropertyValue(const Variant& command) {
    const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(command), TAPIValueType::None);
    if (IsBound() && IsServerSideVariable(r.identifier, kDomainObjectKind)) {
      const Variant args[] = {command};
      return AnsiToVariant(CallRemote("GetProperty", args));
    }
    std::string bytes;
    const int32_t got = GetSettingWithRetry(r.identifier, TSettingTable::Domain, record_.data(), kDomainRecordSize,
                                            name_.c_str(), bytes);
    SetLastResult(got);
    if (got < 0) return Variant();
    return SettingBufferToVariant(bytes, r.kind);
  }

  Variant SetPropertyValue(const Variant& command, const Variant& value) {
    const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(command), ValueTypeOf(value));
    if (IsBound() && IsServerSideVariable(r.identifier, kDomainObjectKind)) {
      const Variant args[] = {command, value};
      return ConvertRemoteReply(CallRemote("SetProperty", args), ReplyKind::BoolBool);
    }
    const std::string bytes = VariantToSettingBuffer(value, r.kind);
    int32_t length = 0;
    if (!ApiLength(bytes.size(), length)) throw platform::AutomationError(platform::E_INVALIDARG, "Value too long");
    const int32_t set = SetDomainSetting(record_.data(), kDomainRecordSize, r.identifier, bytes.data(), length,
                                         name_.c_str());
    SetLastResult(set);
    return Success(set);
  }

  bool ApplyTemplateLocal(const std::string& name) {
    return ApplyDomainTemplate(name, std::span<uint8_t, kDomainSettingsSize>(record_), "", false);
  }

  // The pull after a remote New or Open: the remote record replaces the
  // copy's (whatever the member answered).
  void PullRecord() {
    const Variant args[] = {Variant::Utf8(kDomainRecordProperty)};
    const Variant text = AnsiToVariant(CallRemote("GetProperty", args));
    SetPropertyValue(Variant::Utf8(kDomainRecordProperty), text);
  }
  // The push before a remote Save.
  void PushRecord() {
    const Variant text = GetPropertyValue(Variant::Utf8(kDomainRecordProperty));
    const Variant args[] = {Variant::Utf8(kDomainRecordProperty), text};
    CallRemote("SetProperty", args);
  }

  std::string name_;
  std::string ipText_;
  std::array<uint8_t, kDomainSettingsSize> record_{};
  int32_t index_ = -1;
  bool isNew_ = true;

protected:
  ~TDomainObject() override = default;
  void InvokeMember(const MemberInfo& member, std::span<Variant> args, Variant& result) override;
};

// ---- Members ----------------------------------------------------------------------------

using DomainObjectHandler = void (*)(TDomainObject&, std::span<Variant>, Variant&);

void MemberLastErr(TDomainObject& self, std::span<Variant>, Variant& result) { result = Variant::Int(self.LastErr()); }

void MemberGetName(TDomainObject& self, std::span<Variant>, Variant& result) {
  result = Wide(self.name_);
  self.SetLastResult(0);
}
void MemberPutName(TDomainObject& self, std::span<Variant> a, Variant&) {
  self.name_ = Ansi(a[0]);
  self.SetLastResult(0);
}
void MemberGetIPAddress(TDomainObject& self, std::span<Variant>, Variant& result) {
  result = Wide(self.ipText_);
  self.SetLastResult(0);
}
void MemberPutIPAddress(TDomainObject& self, std::span<Variant> a, Variant&) {
  self.ipText_ = Ansi(a[0]);
  self.SetLastResult(0);
}

// Bound: the remote member answers and the remote record is pulled; the
// local name, index and new flag stay.
template <bool Open>
void MemberOpenOrNew(TDomainObject& self, std::span<Variant> a, Variant& result) {
  if (self.IsBound()) {
    const Variant args[] = {a[0]};
    result = ConvertRemoteReply(self.CallRemote(Open ? "Open" : "New", args), ReplyKind::BoolInt);
    self.PullRecord();
    return;
  }
  if constexpr (Open) {
    result = Variant::Bool(self.OpenLocal(Ansi(a[0])));
  } else {
    self.NewLocal(Ansi(a[0]));
    result = Variant::Bool(true);
  }
}

void MemberSave(TDomainObject& self, std::span<Variant>, Variant& result) {
  if (self.IsBound()) {
    self.PushRecord();
    result = ConvertRemoteReply(self.CallRemote("Save", {}), ReplyKind::BoolInt);
    return;
  }
  result = Variant::Bool(self.SaveLocal());
}

void MemberGetAccountCount(TDomainObject& self, std::span<Variant>, Variant& result) {
  const int32_t n = GetUserCount(self.name_.c_str());
  self.SetLastResult(n);
  result = Variant::Int(n);
}

void MemberGetAccountList(TDomainObject& self, std::span<Variant>, Variant& result) {
  result = Wide(self.GetAccountListLocal());
}

void MemberGetAccount(TDomainObject& self, std::span<Variant> a, Variant& result) {
  result = Wide(self.GetAccountLocal(a[0].intValue()));
}

void MemberDeleteAccount(TDomainObject& self, std::span<Variant> a, Variant& result) {
  result = Variant::Bool(self.DeleteAccountLocal(Ansi(a[0])));
}

void MemberDelete(TDomainObject& self, std::span<Variant>, Variant& result) {
  result = Variant::Bool(self.DeleteLocal());
}

void MemberGetProperty(TDomainObject& self, std::span<Variant> a, Variant& result) {
  result = self.GetPropertyValue(a[0]);
}

void MemberSetProperty(TDomainObject& self, std::span<Variant> a, Variant& result) {
  result = self.SetPropertyValue(a[0], a[1]);
}

// An account object (bound to this object's token when this one is bound)
// after its Open or New of alias@domain; its LastErr becomes this object's.
// Empty when Open or New answered false.
void OpenOrNewAccount(TDomainObject& self, const Variant& email, const char* method, Variant& result) {
  std::string alias, domain;
  SplitAccountEmail(Ansi(email), self.name_, alias, domain);
  Variant object = CreateAutomationObject(kAccountProgId);
  platform::IDispatch* account = object.objectValue();
  if (self.IsBound()) Check(platform::PutProperty(account, "TokenHandle", Variant::Int(self.TokenHandle())));
  Variant answer;
  const Variant args[] = {Wide(alias + "@" + domain)};
  Check(platform::InvokeByName(account, method, platform::kInvokeMethod, args, &answer));
  Variant lastErr;
  Check(platform::GetProperty(account, "LastErr", lastErr));
  int32_t last = 0;
  if (platform::VariantToInt32(lastErr, last) == platform::S_OK) self.SetLastResult(last);
  bool done = false;
  if (platform::VariantToBool(answer, done) == platform::S_OK && done) result = std::move(object);
}

void MemberOpenAccount(TDomainObject& self, std::span<Variant> a, Variant& result) {
  OpenOrNewAccount(self, a[0], "Open", result);
}
void MemberNewAccount(TDomainObject& self, std::span<Variant> a, Variant& result) {
  OpenOrNewAccount(self, a[0], "New", result);
}

void MemberGetAccountIndexByAlias(TDomainObject& self, std::span<Variant> a, Variant& result) {
  result = Variant::Int(self.GetAccountIndexByAliasLocal(Ansi(a[0])));
}

void MemberGetTokenHandle(TDomainObject& self, std::span<Variant>, Variant& result) {
  result = Variant::Int(self.TokenHandle());
}
void MemberPutTokenHandle(TDomainObject& self, std::span<Variant> a, Variant&) { self.BindToken(a[0].intValue()); }

void MemberApplyTemplate(TDomainObject& self, std::span<Variant> a, Variant& result) {
  result = Variant::Bool(self.ApplyTemplateLocal(Ansi(a[0])));
}

void MemberDeleteAccountID(TDomainObject& self, std::span<Variant> a, Variant& result) {
  result = Variant::Bool(self.DeleteAccountIdLocal(a[0].intValue()));
}

// Every "d_" entry of the property-name table that matches the mask (case
// counts), as "name: value" lines.
void MemberGetProperties(TDomainObject& self, std::span<Variant> a, Variant& result) {
  const auto get = [&](const Variant& name) { return self.GetPropertyValue(name); };
  result = Variant::String(PropertyLines(kDomainPropertyPrefix, Ansi(a[0]), get));
}

// ---- Dispatch ----------------------------------------------------------------------------------

// The local action of each slot, and whether the handler makes its own
// remote calls (the others forward the member as it is when bound).
struct TDomainObjectSlotAction {
  DomainObjectHandler handler;
  bool ownRemoteBranch;
};

constexpr TDomainObjectSlotAction kDomainObjectSlotActions[] = {
    {MemberLastErr, true},                 // 7
    {MemberGetName, false},                // 8
    {MemberPutName, false},                // 9
    {MemberGetIPAddress, false},           // 10
    {MemberPutIPAddress, false},           // 11
    {MemberOpenOrNew<true>, true},         // 12 Open
    {MemberSave, true},                    // 13
    {MemberOpenOrNew<false>, true},        // 14 New
    {MemberGetAccountCount, false},        // 15
    {MemberGetAccountList, false},         // 16
    {MemberGetAccount, false},             // 17
    {MemberDeleteAccount, false},          // 18
    {MemberDelete, false},                 // 19
    {MemberGetProperty, true},             // 20
    {MemberSetProperty, true},             // 21
    {MemberOpenAccount, true},             // 22
    {MemberNewAccount, true},              // 23
    {MemberGetAccountIndexByAlias, false},  // 24
    {MemberGetTokenHandle, true},          // 25
    {MemberPutTokenHandle, true},          // 26
    {MemberApplyTemplate, false},          // 27
    {MemberDeleteAccountID, false},        // 28
    {MemberGetProperties, true},           // 29
};
static_assert(std::size(kDomainObjectSlotActions) == std::size(kDomainObjectMembers));

constexpr bool DomainObjectLocalMembersHandled() {
  for (size_t i = 0; i < std::size(kDomainObjectMembers); ++i)
    if (!kDomainObjectMembers[i].remoteName && !kDomainObjectSlotActions[i].ownRemoteBranch) return false;
  return true;
}
static_assert(DomainObjectLocalMembersHandled());

void TDomainObject::InvokeMember(const MemberInfo& member, std::span<Variant> args, Variant& result) {
  const size_t index = size_t(member.slot - 7);
  if (index >= std::size(kDomainObjectSlotActions))
    throw platform::AutomationError(platform::DISP_E_MEMBERNOTFOUND, "");
  const TDomainObjectSlotAction& action = kDomainObjectSlotActions[index];
  if (!action.ownRemoteBranch && member.remoteName && IsBound()) {
    result = CallRemoteMember(member, args);
    return;
  }
  action.handler(*this, args, result);
}

}  // namespace

const platform::InterfaceInfo kIDomainObjectInfo{"IDomainObject", kIDomainObjectIid,
                                                 "Dispatch interface for DomainObject Object", kDomainObjectMembers};

const platform::ClassInfo kDomainObjectClassInfo{kDomainObjectClsid, "DomainObject",      "Domain Object", kDomainProgId,
                                                 "1.0",              kTolvaneServerLibId, "Free"};

platform::AutoObject* CreateDomainObject() { return new TDomainObject(); }

void SetAccountListReadHookForTest(std::function<void()> hook) {
  std::lock_guard<platform::Mutex> g(g_accountListHookMutex);
  g_accountListHook = std::move(hook);
}
