// The schedule and statistics objects: their member tables (slot, DISPID,
// parameters, result, remote name and reply kind) and local actions.
//
// Divided as: the member tables; shared conversions; the schedule object;
// the statistics object and its dispatch.
#include "api/ScheduleObject.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "api/AdminObjectHelpers.h"
#include "api/AutomationRegistration.h"
#include "api/apishared.h"
#include "api/apivariables.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/SessionHistory.h"
#include "foundation/StringUnit.h"
#include "platform/CodePage.h"
#include "platform/Mutex.h"
#include "tolvane/api.h"

using platform::Variant;
using platform::WideString;

namespace {

using platform::MemberInfo;
using platform::MemberKind;
using platform::ReplyKind;

// IScheduleObject in slot order; no member has a remote branch.
constexpr MemberInfo kScheduleMembers[] = {
    {7, 201, MemberKind::Get, "LastErr", {}, I, nullptr, ReplyKind::Local},
    {8, 203, M, "Add", {}, B, nullptr, ReplyKind::Local},
    {9, 204, M, "Delete", {{"Index", I}}, B, nullptr, ReplyKind::Local},
    {10, 205, M, "Select", {{"Index", I}}, B, nullptr, ReplyKind::Local},
    {11, 207, M, "GetProperty", {{"Command", V}}, V, nullptr, ReplyKind::Local},
    {12, 208, M, "SetProperty", {{"Command", V}, {"Value", V}}, B, nullptr, ReplyKind::Local},
    {13, 206, MemberKind::Get, "Count", {}, I, nullptr, ReplyKind::Local},
    {14, 206, MemberKind::Put, "Count", {{"Value", I}}, N, nullptr, ReplyKind::Local},
    {15, 202, MemberKind::Get, "Data", {}, I, nullptr, ReplyKind::Local},
    {16, 209, M, "GetProperties", {{"Mask", S}}, S, nullptr, ReplyKind::Local},
};
static_assert(platform::CheckMembers(kScheduleMembers));
// The table and the switch in TScheduleObject::InvokeMember go together: a row whose slot has no
// case there ends in DISP_E_MEMBERNOTFOUND. Count has one DISPID, 206, for its getter in slot 13
// and its setter in slot 14, so dispatch must go by slot.
static_assert(std::size(kScheduleMembers) == 10);

// IStatisticsObject in slot order. Bound, every member with a remote name
// is forwarded with its arguments; Boolean replies are numbers, non-zero
// true.
constexpr MemberInfo kStatisticsMembers[] = {
    {7, 201, M, "IsRunning", {{"Service", S}}, B, "IsRunning", ReplyKind::BoolBool},
    {8, 202, M, "Reset", {{"Service", S}}, B, "Reset", ReplyKind::BoolBool},
    {9, 203, M, "Poll", {{"Service", S}}, B, "Poll", ReplyKind::BoolBool},
    {10, 204, M, "GetProperty", {{"Command", V}}, V, "GetProperty", ReplyKind::Text},
    {11, 205, M, "Start", {{"Service", S}}, B, "Start", ReplyKind::BoolBool},
    {12, 206, M, "Stop", {{"Service", S}}, B, "Stop", ReplyKind::BoolBool},
    {13, 207, M, "GetSessions", {{"Service", S}, {"History", B}}, S, "GetSessions", ReplyKind::Text},
    {14, 208, MemberKind::Get, "TokenHandle", {}, I, nullptr, ReplyKind::Local},
    {15, 208, MemberKind::Put, "TokenHandle", {{"Value", I}}, N, nullptr, ReplyKind::Local},
    {16, 209, M, "GetProperties", {{"Mask", S}}, S, nullptr, ReplyKind::Local},
};
static_assert(platform::CheckMembers(kStatisticsMembers));
// Slots 14 to 16 carry no remote name, so they reach the local switch even on a bound object;
// GetProperties then decides for each property where to read it.
static_assert(std::size(kStatisticsMembers) == 10);

constexpr int32_t kStatisticsBytes = int32_t(kServiceStatisticsSize);
// The methods below pass whole TSchedule arrays to and from ScheduleValue, which works only while
// both sizes agree.
static_assert(kScheduleSize == platform::kScheduleValueSize);
static_assert(kServiceStatisticsSize == kServiceStatisticsRecordSize);
// The buffer of a schedule or statistics read; no retry with a larger one.
constexpr int32_t kReadBufferBytes = 255;
// Signed, so that it compares with the int32_t arguments: valid indexes are 0 to 6, valid counts 0
// to 7.
constexpr int32_t kMaxEntries = int32_t(kScheduleItemCount);

// Configuration identifiers that narrow IsRunning.
constexpr int32_t kIMDisabledId = 213;      // IM counts only while its byte is 0
constexpr int32_t kGroupWareModeId = 185;   // GroupWare counts unless its byte is 1
constexpr int32_t kLDAPEnabledId = 109;
constexpr int32_t kFTPEnabledId = 422;
constexpr int32_t kSIPEnabledId = 383;

// The entry count of a schedule value (header word 0).
int32_t EntryCount(const TSchedule& value) { return int32_t(kScheduleHeaderWord.Get(value)); }
// Writes only the first two bytes, so the schedule switch in byte 2 and the items survive a change
// of count.
void SetEntryCount(TSchedule& value, int32_t count) { kScheduleHeaderWord.Set(value, uint16_t(count)); }

}  // namespace

// ---- The schedule object ------------------------------------------------------------

const platform::InterfaceInfo kIScheduleObjectInfo{"IScheduleObject", kIScheduleObjectIid, nullptr,
                                                   kScheduleMembers};

// Under COM's free threading, calls can arrive on several threads at once, so the methods guard
// the object's fields with mutex_.
const platform::ClassInfo kScheduleObjectClassInfo{
    kScheduleObjectClsid, "ScheduleObject", "Schedule Object", kScheduleObjectProgId, "1.0", kTolvaneServerLibId,
    "Free"};

platform::AutoObject* CreateScheduleObject() { return new TScheduleObject(); }

// The value sits behind a shared pointer that is also given to the handle registry; the Data
// member hands out the resulting handle. The methods therefore read value_ anew on each call and
// keep no copy of it in the object.
TScheduleObject::TScheduleObject()
    : platform::AutoObject(kIScheduleObjectInfo), value_(std::make_shared<platform::ScheduleValue>()) {
  // An exception from the initialisation must not leave the constructor, or no object could be
  // created where the library cannot start.
  try {
    EnsureInit();  // not checked: the value works without an installation
  } catch (...) {
  }
  handle_ = platform::AddScheduleHandle(value_);
  // Throwing here means the destructor does not run, so RemoveHandle is not called for a handle
  // that was never given out.
  if (handle_ == 0) throw platform::AutomationError(platform::E_OUTOFMEMORY, "No schedule handle left");
  Reset();
}

TScheduleObject::~TScheduleObject() { platform::RemoveHandle(platform::HandleKind::ScheduleValue, handle_); }

// All bytes become zero, which means no entries, the switch at 0 and seven blank items. lastErr_
// is not touched.
void TScheduleObject::Reset() {
  std::lock_guard<platform::Mutex> g(mutex_);
  selected_ = 0;
  value_->Write(platform::ScheduleValue::Bytes{});
}

TSchedule TScheduleObject::Value() const { return value_->Read(); }

// GetProperty and SetProperty store the raw result of their call, and a successful read leaves a
// byte count there. Only negative results are errors: -3 is reported as -3, while 4 is reported as
// 0.
int32_t TScheduleObject::LastErr() const {
  std::lock_guard<platform::Mutex> g(mutex_);
  return lastErr_ < 0 ? lastErr_ : 0;
}

int32_t TScheduleObject::Selected() const {
  std::lock_guard<platform::Mutex> g(mutex_);
  return selected_;
}

// The count lives only in the value's header, and it is handed out as stored, without a limit of
// seven.
int32_t TScheduleObject::Count() const { return EntryCount(value_->Read()); }

void TScheduleObject::SetCount(int32_t count) {
  // A count outside 0 to 7 is ignored without an error, and the value stays as it was.
  if (count < 0 || count > kMaxEntries) return;
  std::lock_guard<platform::Mutex> g(mutex_);
  TSchedule value = value_->Read();
  // Items are neither cleared nor filled. Going from 5 to 2 and back to 5 brings entries 2 to 4
  // back with their old bytes.
  SetEntryCount(value, count);
  value_->Write(value);
}

// The new entry keeps whatever bytes its place holds.
void TScheduleObject::Add() {
  // The lock spans the read, the change and the write; otherwise two calls at once could both
  // start from the same bytes and one change would be lost.
  std::lock_guard<platform::Mutex> g(mutex_);
  TSchedule value = value_->Read();
  const int32_t count = EntryCount(value);
  // A full schedule stays as it is, and so does the selection.
  if (count >= kMaxEntries) return;
  SetEntryCount(value, count + 1);
  value_->Write(value);
  // Indexes count from 0, so the old count is the new entry's index: with 2 entries, the new one
  // is index 2 and the count becomes 3. The next SetProperty then works on it.
  selected_ = count;
}

void TScheduleObject::Delete(int32_t index) {
  if (index < 0 || index >= kMaxEntries) return;
  std::lock_guard<platform::Mutex> g(mutex_);
  // The selection goes back to the first entry even when the schedule turns out to be empty and
  // nothing is removed.
  selected_ = 0;
  TSchedule value = value_->Read();
  const int32_t count = EntryCount(value);
  if (count == 0) return;
  // A value copied in from elsewhere may claim more than seven entries: the
  // move never reaches past the seventh.
  const int32_t last = std::min(count, kMaxEntries);
  // Closes the gap by moving each later item one place down, lowest first, so that no item is
  // overwritten before it has moved. With 4 entries and index 1, item 2 goes to place 1 and item 3
  // to place 2; place 3 keeps its old bytes beyond the new count of 3.
  for (int32_t i = index + 1; i < last; ++i)
    std::memmove(value.data() + kScheduleItemsOffset + size_t(i - 1) * kScheduleItemSize,
                 value.data() + kScheduleItemsOffset + size_t(i) * kScheduleItemSize, kScheduleItemSize);
  SetEntryCount(value, count - 1);
  value_->Write(value);
}

void TScheduleObject::Select(int32_t index) {
  // The limit is the seven places, not the current count, so a place that is not in use yet can be
  // selected too.
  if (index < 0 || index >= kMaxEntries) return;
  std::lock_guard<platform::Mutex> g(mutex_);
  selected_ = index;
}

Variant TScheduleObject::GetProperty(const Variant& command) {
  // Resolving comes before the lock and before lastErr_ is set, so a name that raises here leaves
  // the last error unchanged.
  const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(command), TAPIValueType::None);
  std::lock_guard<platform::Mutex> g(mutex_);
  const TSchedule value = value_->Read();
  std::string buffer(size_t(kReadBufferBytes), '\0');
  int32_t length = kReadBufferBytes;
  const int32_t got = GetScheduleSetting(value.data(), kScheduleBytes, selected_, r.identifier, buffer.data(), &length);
  lastErr_ = got;
  // A failed read gives an empty Variant; the reason can then be read through LastErr.
  if (got < 0) return Variant();
  // A result of zero or more is the number of bytes read. The buffer is cut to it so that the
  // conversion does not see the zero padding, and the minimum keeps resize from growing it past
  // 255.
  buffer.resize(std::min(size_t(got), buffer.size()));
  return SettingBufferToVariant(buffer, r.kind);
}

bool TScheduleObject::SetProperty(const Variant& command, const Variant& newValue) {
  // The type of the new value takes part in the lookup, and the kind that comes back decides how
  // the value is turned into bytes.
  const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(command), ValueTypeOf(newValue));
  const std::string bytes = VariantToSettingBuffer(newValue, r.kind);
  int32_t length = 0;
  if (!ApiLength(bytes.size(), length)) throw platform::AutomationError(platform::E_INVALIDARG, "Value too long");
  std::lock_guard<platform::Mutex> g(mutex_);
  TSchedule value = value_->Read();
  const int32_t set = SetScheduleSetting(value.data(), kScheduleBytes, selected_, r.identifier, bytes.data(), length);
  // SetScheduleSetting works on a copy, so a refused setting leaves the shared value exactly as it
  // was.
  if (set >= 0) value_->Write(value);
  lastErr_ = set;
  return set >= 0;
}

void TScheduleObject::InvokeMember(const platform::MemberInfo& member, std::span<Variant> a, Variant& result) {
  switch (member.slot) {
    case 7: result = Variant::Int(LastErr()); break;
    // Add, Delete and Select return nothing, so their Boolean reply is a fixed false and says
    // nothing about success. Count shows whether an entry was added.
    case 8: Add(); result = Variant::Bool(false); break;
    case 9: Delete(a[0].intValue()); result = Variant::Bool(false); break;
    case 10: Select(a[0].intValue()); result = Variant::Bool(false); break;
    case 11: result = GetProperty(a[0]); break;
    case 12: result = Variant::Bool(SetProperty(a[0], a[1])); break;
    case 13: result = Variant::Int(Count()); break;
    case 14: SetCount(a[0].intValue()); break;
    case 15: result = Variant::Int(handle_); break;
    // Each property is read through GetProperty, so LastErr afterwards reflects the last one read,
    // not the whole list.
    case 16:
      result = Variant::String(PropertyLines(kSchedulePropertyPrefix, platform::WideToAnsi(a[0].stringValue()),
                                             [this](const Variant& name) { return GetProperty(name); }));
      break;
    default: throw platform::AutomationError(platform::DISP_E_MEMBERNOTFOUND, "Member not found");
  }
}

// ---- The statistics object ------------------------------------------------------------

const platform::InterfaceInfo kIStatisticsObjectInfo{"IStatisticsObject", kIStatisticsObjectIid, nullptr,
                                                     kStatisticsMembers};

const platform::ClassInfo kStatisticsObjectClassInfo{kStatisticsObjectClsid, "StatisticsObject",
                                                     "Statistics Object",    kStatisticsObjectProgId,
                                                     "1.0",                  kTolvaneServerLibId,
                                                     "Free"};

platform::AutoObject* CreateStatisticsObject() { return new TStatisticsObject(); }

TStatisticsObject::TStatisticsObject() : TAdminObject(kIStatisticsObjectInfo, kStatisticsObjectProgId) {}

TStatisticsObject::~TStatisticsObject() = default;

// Returns a copy made under the lock, so a caller can work on it while another thread polls.
TServiceStatistics TStatisticsObject::Block() const {
  std::lock_guard<platform::Mutex> g(mutex_);
  return block_;
}

int32_t TStatisticsObject::Service() const {
  std::lock_guard<platform::Mutex> g(mutex_);
  return service_;
}

// Turns the service name into its index and remembers it as the last service used. service_ keeps
// only the low byte, while the caller gets the full number: a result of -1 would be stored as 255
// but returned as -1.
int32_t TStatisticsObject::TakeService(const WideString& name) {
  const int32_t service = ServerServiceNameToIndex(platform::WideToAnsi(name));
  std::lock_guard<platform::Mutex> g(mutex_);
  service_ = uint8_t(service);
  return service;
}

bool TStatisticsObject::Poll(const WideString& name) {
  const int32_t service = TakeService(name);
  // The stored block is cleared before the running check. A poll of a stopped service thus leaves
  // zeros, not the figures of the service polled before.
  TServiceStatistics block{};
  {
    std::lock_guard<platform::Mutex> g(mutex_);
    block_ = block;
  }
  if (!IsServerServiceRunning(service, kServiceStateRunning)) return false;
  // The read fills a local block without holding mutex_, so other calls are not held up by it;
  // until it is done they see the cleared block.
  const bool got = GetServiceStatistics(service, TServiceStatisticsSpan(block), true);
  std::lock_guard<platform::Mutex> g(mutex_);
  block_ = block;
  return got;
}

// The service restarts its counters but keeps its start time (bytes 8-15).
bool TStatisticsObject::ResetCounters(const WideString& name) {
  const int32_t service = TakeService(name);
  if (!IsServerServiceRunning(service, kServiceStateRunning)) return false;
  // Fetches the current block first, so that the start time kept below belongs to this service and
  // not to one polled earlier.
  Poll(name);
  TServiceStatistics block{};
  {
    std::lock_guard<platform::Mutex> g(mutex_);
    const size_t start = kStatisticsStartTime.offset;
    // Copies just the eight bytes of the start time into a block that is otherwise zero.
    std::copy(block_.begin() + ptrdiff_t(start), block_.begin() + ptrdiff_t(start + 8), block.begin() + ptrdiff_t(start));
    // The object's own block is replaced as well, so property reads show the cleared counters
    // without another Poll.
    block_ = block;
  }
  return SetServiceStatistics(service, TServiceStatisticsView(block), true);
}

namespace {

// The configuration setting as a number (0 when it cannot be read).
int32_t ConfigNumberWithRetry(int32_t id) {
  std::string bytes;
  if (GetSettingWithRetry(id, TSettingTable::Config, nullptr, 0, nullptr, bytes) < 0) return 0;
  return SettingBufferToVariant(bytes, TAPIVariableKind::Integer).intValue();
}
// Only the lowest eight bits count: 256 gives 0 and 257 gives 1.
uint8_t ConfigByte(int32_t id) { return uint8_t(ConfigNumberWithRetry(id) & 0xFF); }

}  // namespace

bool TStatisticsObject::IsRunning(const WideString& name) {
  const int32_t service = TakeService(name);
  const bool running = IsServerServiceRunning(service, kServiceStateRunning);
  if (!running) return false;
  // The settings are read only for a service that is up. A setting that cannot be read counts as
  // 0, so IM and GroupWare are then still reported as running, but LDAP, FTP and SIP are not.
  switch (service) {
    case kServiceIM: return ConfigByte(kIMDisabledId) == 0;
    case kServiceGroupWare: return ConfigByte(kGroupWareModeId) != 1;
    case kServiceLDAP: return ConfigByte(kLDAPEnabledId) != 0;
    case kServiceFTP: return ConfigByte(kFTPEnabledId) != 0;
    case kServiceSIP: return ConfigByte(kSIPEnabledId) != 0;
    default: return true;
  }
}

// Answers whether the request went out.
bool TStatisticsObject::Start(const WideString& name) {
  // Start and Stop change the remembered service but not the statistics block, so property reads
  // go on showing the last polled figures.
  return SetServerServiceRunning(TakeService(name), true, false);
}

// Answers whether the service stopped within the manager's wait (10 s).
bool TStatisticsObject::Stop(const WideString& name) {
  return SetServerServiceRunning(TakeService(name), false, true);
}

WideString TStatisticsObject::GetSessions(const WideString& name, bool history) {
  const int32_t service = TakeService(name);
  return platform::AnsiToWide(SessionsToXML(GetServiceSessions(service, history)));
}

// Reads from the block left by the last Poll or Reset and does not ask the service itself. After a
// poll of a stopped service the start time is 0, so identifier 26 yields the value -1, which is a
// valid result and not a failed read.
Variant TStatisticsObject::LocalGetProperty(const Variant& command) {
  const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(command), TAPIValueType::None);
  const TServiceStatistics block = Block();
  std::string buffer(size_t(kReadBufferBytes), '\0');
  int32_t length = kReadBufferBytes;
  const int32_t got = GetStatisticsSetting(block.data(), kStatisticsBytes, r.identifier, buffer.data(), &length);
  if (got < 0) return Variant();
  buffer.resize(std::min(size_t(got), buffer.size()));
  return SettingBufferToVariant(buffer, r.kind);
}

void TStatisticsObject::InvokeMember(const platform::MemberInfo& member, std::span<Variant> a, Variant& result) {
  // On a bound object, members with a remote name leave here, so the local service_ and block_
  // stay unchanged by them.
  if (member.remoteName && IsBound()) {
    result = CallRemoteMember(member, a);
    return;
  }
  switch (member.slot) {
    case 7: result = Variant::Bool(IsRunning(a[0].stringValue())); break;
    case 8: result = Variant::Bool(ResetCounters(a[0].stringValue())); break;
    case 9: result = Variant::Bool(Poll(a[0].stringValue())); break;
    case 10: result = LocalGetProperty(a[0]); break;
    case 11: result = Variant::Bool(Start(a[0].stringValue())); break;
    case 12: result = Variant::Bool(Stop(a[0].stringValue())); break;
    case 13: result = Variant::String(GetSessions(a[0].stringValue(), a[1].boolValue())); break;
    case 14: result = Variant::Int(TokenHandle()); break;
    case 15: BindToken(a[0].intValue()); break;
    case 16: {
      const std::string mask = platform::WideToAnsi(a[0].stringValue());
      // The choice between remote and local is made for each property. When bound, each one costs
      // a remote GetProperty call whose text reply is turned into a Variant; otherwise it comes
      // from the local block.
      result = Variant::String(PropertyLines(kStatisticsPropertyPrefix, mask, [this](const Variant& name) {
        if (IsBound()) return AnsiToVariant(CallRemote("GetProperty", std::span<const Variant>(&name, 1)));
        return LocalGetProperty(name);
      }));
      break;
    }
    default: throw platform::AutomationError(platform::DISP_E_MEMBERNOTFOUND, "Member not found");
  }
}
