// The remote-account object TRemoteAccountObject: its metadata
// (IRemoteAccountObject in slot order, one row per member with DISPID,
// parameters, result, remote name and reply kind), the local action of
// every member, and the members whose remote branch is more than one
// forwarded call (New, Open, Save, the TokenHandle put). The property and
// schedule members always work on the local copy.
#include "api/RemoteAccountObject.h"

#include <array>
#include <cstring>
#include <iterator>
#include <memory>

#include "api/AdminObjectHelpers.h"
#include "api/AutomationRegistration.h"
#include "api/RemoteAccountExports.h"
#include "api/ScheduleExports.h"
#include "api/apishared.h"
#include "api/apivariables.h"
#include "core/DomainUnit.h"
#include "core/RemoteAccountUnit.h"
#include "core/TemplateUnit.h"
#include "foundation/StringUnit.h"
#include "platform/CodePage.h"
#include "tolvane/api.h"

namespace {

using platform::MemberInfo;
using platform::MemberKind;
using platform::ReplyKind;
using platform::Variant;
using platform::VarType;
using platform::WideString;

// IRemoteAccountObject in slot order: slot, DISPID, kind, name, parameters,
// result, remote name (nullptr: local only) and the reading of its reply.
constexpr MemberInfo kRemoteAccountObjectMembers[] = {
    {7, 201, MemberKind::Get, "LastErr", {}, I, "LastErr", ReplyKind::Integer},
    {8, 203, M, "New", {}, B, "New", ReplyKind::BoolInt},
    {9, 204, M, "Open", {{"Index", I}}, B, "Open", ReplyKind::BoolInt},
    {10, 205, M, "Save", {}, B, "Save", ReplyKind::BoolInt},
    {11, 206, M, "Delete", {}, B, "Delete", ReplyKind::BoolInt},
    {12, 207, M, "SetProperty", {{"Command", V}, {"Value", V}}, B, nullptr, ReplyKind::Local},
    {13, 208, M, "GetProperty", {{"Command", V}}, V, nullptr, ReplyKind::Local},
    {14, 209, M, "DeleteIndex", {{"Index", I}}, B, "DeleteIndex", ReplyKind::BoolInt},
    {15, 210, M, "Count", {}, I, "Count", ReplyKind::Integer},
    {16, 211, M, "GetSchedule", {{"Command", V}}, V, nullptr, ReplyKind::Local},
    {17, 212, M, "SetSchedule", {{"Command", V}, {"Schedule", V}}, B, nullptr, ReplyKind::Local},
    {18, 213, MemberKind::Get, "TokenHandle", {}, I, nullptr, ReplyKind::Local},
    {19, 213, MemberKind::Put, "TokenHandle", {{"Value", I}}, N, nullptr, ReplyKind::Local},
    {20, 202, M, "ApplyTemplate", {{"Name", S}}, B, "ApplyTemplate", ReplyKind::BoolBool},
    {21, 214, M, "GetProperties", {{"Mask", S}}, S, nullptr, ReplyKind::Local},
};
static_assert(platform::CheckMembers(kRemoteAccountObjectMembers));
static_assert(std::size(kRemoteAccountObjectMembers) == 15);

constexpr const char* kRemoteAccountProgId = "TolvaneServer.RemoteAccountObject";
constexpr const char* kScheduleProgId = "TolvaneServer.ScheduleObject";
constexpr const char* kRemoteAccountRecordProperty = "RA_Backup";

// ---- The object ---------------------------------------------------------------------

class TRemoteAccountObject final : public TAdminObject {
public:
  TRemoteAccountObject() : TAdminObject(kIRemoteAccountObjectInfo, kRemoteAccountProgId) { Reset(); }

  // Record zeroed, new, no index; the token, the remote handle and the
  // last result stay.
  void Reset() {
    record_.fill(0);
    isNew_ = true;
    index_ = -1;
  }

  // The index is kept and the copy is no longer new even when the load
  // failed: Save then writes at that index.
  bool OpenLocal(int32_t index) {
    SetLastResult(LoadRA(index, record_.data(), kRemoteAccountRecordSize));
    isNew_ = false;
    index_ = index;
    return LastResult() >= 0;
  }

  bool SaveLocal() {
    const TRARecordSpan rec(record_);
    // A copy without a domain belongs to the primary domain.
    if (TRASettings::kDomain.Get(rec).empty()) TRASettings::kDomain.Set(rec, GetDomainNameByIndex(0));
    // A copy without side files gets a new base in its domain's folder of
    // the configuration folder (<domain>\remote.<item>.<hex>.dat, the file
    // created at once); when none can be made the field stays empty.
    if (TRASettings::kSideFileBase.Get(rec).empty()) {
      std::string resolved;
      EnsureRemoteAccountBase(rec, resolved);
    }
    if (isNew_) {
      int32_t written = -1;
      SetLastResult(AddRemoteAccountRecord(record_.data(), kRemoteAccountRecordSize, written));
      // The index the append wrote, not the count afterwards: another
      // writer's append may have followed ours.
      if (LastResult() >= 0) index_ = written;
      // Cleared either way: a second Save of a refused copy goes to
      // SaveRA at the kept index.
      isNew_ = false;
    } else {
      SetLastResult(SaveRA(index_, record_.data(), kRemoteAccountRecordSize));
    }
    return LastResult() >= 0;
  }

  bool DeleteLocal() {
    SetLastResult(DeleteRA(index_));
    Reset();
    return LastResult() >= 0;
  }

  Variant GetPropertyValue(const Variant& command) {
    const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(command), TAPIValueType::None);
    std::string bytes;
    const int32_t got = GetSettingWithRetry(r.identifier, TSettingTable::RemoteAccount, record_.data(),
                                            kRemoteAccountRecordSize, nullptr, bytes);
    SetLastResult(got);
    if (got < 0) return Variant();
    return SettingBufferToVariant(bytes, r.kind);
  }

  bool SetPropertyValue(const Variant& command, const Variant& value) {
    const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(command), ValueTypeOf(value));
    const std::string bytes = VariantToSettingBuffer(value, r.kind);
    int32_t length = 0;
    if (!ApiLength(bytes.size(), length)) throw platform::AutomationError(platform::E_INVALIDARG, "Value too long");
    SetLastResult(SetRASetting(record_.data(), kRemoteAccountRecordSize, r.identifier, bytes.data(), length));
    return LastResult() >= 0;
  }

  // A schedule object holding the setting's 284-byte value; Empty when the
  // setting is no schedule or the object holds no value.
  Variant GetScheduleValue(const Variant& command) {
    Variant object = CreateAutomationObject(kScheduleProgId);
    const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(command), TAPIValueType::None);
    platform::ScheduleValue::Bytes bytes{};
    int32_t length = kScheduleBytes;
    const int32_t got = GetRASetting(record_.data(), kRemoteAccountRecordSize, r.identifier, bytes.data(), &length);
    const std::shared_ptr<platform::ScheduleValue> value = ScheduleValueOf(object.objectValue());
    if (got != kScheduleBytes || !value) return Variant();
    value->Write(bytes);
    return object;
  }

  // Writes the value of a schedule object of this library; false for
  // anything else (errors after the name's resolution are swallowed).
  bool SetScheduleValue(const Variant& command, const Variant& schedule) {
    const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(command), TAPIValueType::None);
    try {
      if (schedule.type() != VarType::Object) return false;
      const std::shared_ptr<platform::ScheduleValue> value = ScheduleValueOf(schedule.objectValue());
      if (!value) return false;
      const platform::ScheduleValue::Bytes bytes = value->Read();
      return SetRASetting(record_.data(), kRemoteAccountRecordSize, r.identifier, bytes.data(), kScheduleBytes) >= 0;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool ApplyTemplateLocal(const std::string& name) {
    return ApplyRemoteAccountTemplate(name, std::span<uint8_t, kTemplateRemoteRecordSize>(record_), "", false);
  }

  // The pull after a remote New or Open (whatever the member answered).
  void PullRecord() {
    const Variant args[] = {Variant::Utf8(kRemoteAccountRecordProperty)};
    const Variant text = AnsiToVariant(CallRemote("GetProperty", args));
    SetPropertyValue(Variant::Utf8(kRemoteAccountRecordProperty), text);
  }
  // The push before a remote Save.
  void PushRecord() {
    const Variant text = GetPropertyValue(Variant::Utf8(kRemoteAccountRecordProperty));
    const Variant args[] = {Variant::Utf8(kRemoteAccountRecordProperty), text};
    CallRemote("SetProperty", args);
  }

  std::array<uint8_t, kRemoteAccountSize> record_{};
  bool isNew_ = true;
  int32_t index_ = -1;

protected:
  ~TRemoteAccountObject() override = default;
  void InvokeMember(const MemberInfo& member, std::span<Variant> args, Variant& result) override;
};

// ---- Members ----------------------------------------------------------------------------

using RemoteAccountObjectHandler = void (*)(TRemoteAccountObject&, std::span<Variant>, Variant&);

void MemberLastErr(TRemoteAccountObject& self, std::span<Variant>, Variant& result) {
  result = Variant::Int(self.LastErr());
}

// Bound: the remote member answers and the remote record is pulled.
void MemberNew(TRemoteAccountObject& self, std::span<Variant>, Variant& result) {
  if (self.IsBound()) {
    result = ConvertRemoteReply(self.CallRemote("New", {}), ReplyKind::BoolInt);
    self.PullRecord();
    return;
  }
  self.Reset();
  self.SetLastResult(0);
  result = Variant::Bool(true);
}

void MemberOpen(TRemoteAccountObject& self, std::span<Variant> a, Variant& result) {
  if (self.IsBound()) {
    const Variant args[] = {a[0]};
    result = ConvertRemoteReply(self.CallRemote("Open", args), ReplyKind::BoolInt);
    self.PullRecord();
    return;
  }
  result = Variant::Bool(self.OpenLocal(a[0].intValue()));
}

void MemberSave(TRemoteAccountObject& self, std::span<Variant>, Variant& result) {
  if (self.IsBound()) {
    self.PushRecord();
    result = ConvertRemoteReply(self.CallRemote("Save", {}), ReplyKind::BoolInt);
    return;
  }
  result = Variant::Bool(self.SaveLocal());
}

void MemberDelete(TRemoteAccountObject& self, std::span<Variant>, Variant& result) {
  result = Variant::Bool(self.DeleteLocal());
}

void MemberSetProperty(TRemoteAccountObject& self, std::span<Variant> a, Variant& result) {
  result = Variant::Bool(self.SetPropertyValue(a[0], a[1]));
}

void MemberGetProperty(TRemoteAccountObject& self, std::span<Variant> a, Variant& result) {
  result = self.GetPropertyValue(a[0]);
}

// The object's own copy stays as it is.
void MemberDeleteIndex(TRemoteAccountObject& self, std::span<Variant> a, Variant& result) {
  const int32_t r = DeleteRA(a[0].intValue());
  self.SetLastResult(r);
  result = Success(r);
}

void MemberCount(TRemoteAccountObject&, std::span<Variant>, Variant& result) { result = Variant::Int(GetRACount()); }

void MemberGetSchedule(TRemoteAccountObject& self, std::span<Variant> a, Variant& result) {
  result = self.GetScheduleValue(a[0]);
}

void MemberSetSchedule(TRemoteAccountObject& self, std::span<Variant> a, Variant& result) {
  result = Variant::Bool(self.SetScheduleValue(a[0], a[1]));
}

void MemberGetTokenHandle(TRemoteAccountObject& self, std::span<Variant>, Variant& result) {
  result = Variant::Int(self.TokenHandle());
}
void MemberPutTokenHandle(TRemoteAccountObject& self, std::span<Variant> a, Variant&) {
  self.BindToken(a[0].intValue());
}

void MemberApplyTemplate(TRemoteAccountObject& self, std::span<Variant> a, Variant& result) {
  result = Variant::Bool(self.ApplyTemplateLocal(Ansi(a[0])));
}

// Every "ra_" entry of the property-name table that matches the mask (case
// counts), as "name: value" lines.
void MemberGetProperties(TRemoteAccountObject& self, std::span<Variant> a, Variant& result) {
  const auto get = [&](const Variant& name) { return self.GetPropertyValue(name); };
  result = Variant::String(PropertyLines(kRemoteAccountPropertyPrefix, Ansi(a[0]), get));
}

// ---- Dispatch ----------------------------------------------------------------------------------

struct TRemoteAccountObjectSlotAction {
  RemoteAccountObjectHandler handler;
  bool ownRemoteBranch;
};

constexpr TRemoteAccountObjectSlotAction kRemoteAccountObjectSlotActions[] = {
    {MemberLastErr, true},         // 7
    {MemberNew, true},             // 8
    {MemberOpen, true},            // 9
    {MemberSave, true},            // 10
    {MemberDelete, false},         // 11
    {MemberSetProperty, true},     // 12
    {MemberGetProperty, true},     // 13
    {MemberDeleteIndex, false},    // 14
    {MemberCount, false},          // 15
    {MemberGetSchedule, true},     // 16
    {MemberSetSchedule, true},     // 17
    {MemberGetTokenHandle, true},  // 18
    {MemberPutTokenHandle, true},  // 19
    {MemberApplyTemplate, false},  // 20
    {MemberGetProperties, true},   // 21
};
static_assert(std::size(kRemoteAccountObjectSlotActions) == std::size(kRemoteAccountObjectMembers));

constexpr bool RemoteAccountObjectLocalMembersHandled() {
  for (size_t i = 0; i < std::size(kRemoteAccountObjectMembers); ++i)
    if (!kRemoteAccountObjectMembers[i].remoteName && !kRemoteAccountObjectSlotActions[i].ownRemoteBranch) return false;
  return true;
}
static_assert(RemoteAccountObjectLocalMembersHandled());

void TRemoteAccountObject::InvokeMember(const MemberInfo& member, std::span<Variant> args, Variant& result) {
  const size_t index = size_t(member.slot - 7);
  if (index >= std::size(kRemoteAccountObjectSlotActions))
    throw platform::AutomationError(platform::DISP_E_MEMBERNOTFOUND, "");
  const TRemoteAccountObjectSlotAction& action = kRemoteAccountObjectSlotActions[index];
  if (!action.ownRemoteBranch && member.remoteName && IsBound()) {
    result = CallRemoteMember(member, args);
    return;
  }
  action.handler(*this, args, result);
}

}  // namespace

const platform::InterfaceInfo kIRemoteAccountObjectInfo{"IRemoteAccountObject", kIRemoteAccountObjectIid,
                                                        "Dispatch interface for RemoteAccountObject Object",
                                                        kRemoteAccountObjectMembers};

const platform::ClassInfo kRemoteAccountObjectClassInfo{kRemoteAccountObjectClsid,
                                                        "RemoteAccountObject",
                                                        "Remote Account Object",
                                                        kRemoteAccountProgId,
                                                        "1.0",
                                                        kTolvaneServerLibId,
                                                        "Free"};

platform::AutoObject* CreateRemoteAccountObject() { return new TRemoteAccountObject(); }
