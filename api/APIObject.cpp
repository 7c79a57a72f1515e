// The server object TAPIObject: its metadata (IAPIObject in slot order, one
// row per member with DISPID, parameters, result, remote name and reply
// kind), the local action of every member, and the members whose remote
// branch is more than one forwarded call (Done, Save, the property members,
// the TokenHandle put).
//
// Divided as: the member table; small conversions; the configuration and
// life-cycle members; properties and schedules; domains; services and the
// database back end; the tools (statistics, migration, names, service calls,
// files, the SyncML cipher); the object and its dispatch by slot.
#include "api/APIObject.h"

#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>

#include "api/AdminObjectHelpers.h"
#include "api/AutomationRegistration.h"
#include "api/ScheduleExports.h"
#include "api/UpgradeTasks.h"
#include "api/apishared.h"
#include "api/apivariables.h"
#include "core/AddressUnit.h"
#include "core/CalendarUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DatabaseBackEnd.h"
#include "core/DomainUnit.h"
#include "core/NeighbourHooks.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "foundation/Base64.h"
#include "foundation/FileUnit.h"
#include "foundation/MD5.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/PunycodeUnit.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "platform/CodePage.h"
#include "platform/Digest.h"
#include "platform/Mutex.h"
#include "tolvane/api.h"

namespace {

using platform::MemberInfo;
using platform::MemberKind;
using platform::ReplyKind;

// IAPIObject in slot order: slot, DISPID, kind, name, parameters, result,
// remote name (nullptr: local only) and the reading of its reply.
constexpr MemberInfo kAPIObjectMembers[] = {
    {7, 201, M, "Done", {}, N, "Done", ReplyKind::None},
    {8, 202, M, "Init", {{"Path", S}}, B, "Init", ReplyKind::BoolInt},
    {9, 203, M, "UpdateConfiguration", {}, N, "UpdateConfiguration", ReplyKind::None},
    {10, 204, M, "ReloadServices", {}, N, "ReloadServices", ReplyKind::None},
    {11, 205, M, "BackupConfig", {{"Path", S}}, B, "BackupConfig", ReplyKind::BoolInt},
    {12, 206, M, "RestoreConfig", {{"Path", S}, {"Password", S}}, B, "RestoreConfig", ReplyKind::BoolInt},
    {13, 207, M, "SpamIndexNow", {{"Email", S}}, B, "SpamIndexNow", ReplyKind::BoolInt},
    // Bound, the count comes from the remote server.
    {14, 208, M, "GetDomainCount", {}, I, "GetDomainCount", ReplyKind::Integer},
    {15, 209, M, "Save", {}, B, "Save", ReplyKind::BoolInt},
    {16, 210, M, "DeleteDomain", {{"Domain", S}}, B, "DeleteDomain", ReplyKind::BoolInt},
    {17, 211, M, "RenameDomain", {{"OldDomain", S}, {"NewDomain", S}}, B, "RenameDomain", ReplyKind::BoolInt},
    {18, 212, M, "SetProperty", {{"Command", V}, {"Value", V}}, B, "SetProperty", ReplyKind::BoolBool},
    {19, 217, MemberKind::Get, "LastErr", {}, I, "LastErr", ReplyKind::Integer},
    {20, 213, M, "GetDomainList", {}, S, "GetDomainList", ReplyKind::Text},
    {21, 214, M, "GetDomain", {{"Index", I}}, S, "GetDomain", ReplyKind::Text},
    {22, 215, M, "OpenDomain", {{"Domain", S}}, V, nullptr, ReplyKind::Local},
    {23, 216, M, "NewDomain", {{"Domain", S}}, V, nullptr, ReplyKind::Local},
    {24, 218, M, "GetProperty", {{"Command", V}}, V, "GetProperty", ReplyKind::Text},
    {25, 219, M, "GetDomainIndex", {{"Domain", S}}, I, "GetDomainIndex", ReplyKind::Integer},
    {26, 220, M, "GetSchedule", {{"Command", V}}, V, nullptr, ReplyKind::Local},
    {27, 221, M, "SetSchedule", {{"Command", V}, {"Schedule", V}}, B, nullptr, ReplyKind::Local},
    {28, 222, M, "GetUserStatistics", {{"From", S}, {"To_", S}, {"Filter", S}}, S, "GetUserStatistics",
     ReplyKind::Text},
    {29, 223, M, "GetUserStatisticsDays", {{"From", S}, {"To_", S}, {"Filter", S}}, S, "GetUserStatisticsDays",
     ReplyKind::Text},
    {30, 224, M, "CreateTables", {{"Service", I}, {"Connection", S}}, B, "CreateTables", ReplyKind::BoolInt},
    {31, 225, M, "DropTables", {{"Service", I}}, B, "DropTables", ReplyKind::BoolInt},
    {32, 231, M, "AntiVirusUpdate", {}, N, "AntiVirusUpdate", ReplyKind::None},
    {33, 232, M, "AntiSpamUpdate", {}, N, "AntiSpamUpdate", ReplyKind::None},
    {34, 233, M, "SpamCompactDB", {}, N, "SpamCompactDB", ReplyKind::None},
    {35, 234, M, "ConnectNow", {}, N, "ConnectNow", ReplyKind::None},
    {36, 235, M, "RemoteServerWatchdogNow", {}, N, "RemoteServerWatchdogNow", ReplyKind::None},
    {37, 236, M, "TaskEventNow", {{"Index", I}}, N, "TaskEventNow", ReplyKind::None},
    {38, 237, M, "RemoteAccountNow", {{"Index", I}}, N, "RemoteAccountNow", ReplyKind::None},
    {39, 238, M, "FTPSyncNow", {{"Item", I}}, N, "FTPSyncNow", ReplyKind::None},
    {40, 239, M, "ETRNNow", {{"Index", I}}, N, "ETRNNow", ReplyKind::None},
    {41, 240, M, "CheckDBConnection", {{"Connection", S}}, B, "CheckDBConnection", ReplyKind::BoolInt},
    {42, 241, M, "CheckDNSServer", {{"DNS", S}}, B, "CheckDNS", ReplyKind::BoolInt},
    {43, 242, M, "Migration_MigrateMessages",
     {{"Single", B}, {"User", S}, {"Pass", S}, {"Domain", S}, {"BulkBuffer", S}}, B, "Migration_MigrateMessages",
     ReplyKind::BoolInt},
    {44, 243, M, "Migration_MigrateMessagesAccounts", {{"Single", B}, {"User", S}, {"Pass", S}, {"BulkBuffer", S}},
     B, "Migration_MigrateMessagesAccounts", ReplyKind::BoolInt},
    {45, 244, M, "Migration_Finish", {}, I, "Migration_Finish", ReplyKind::Integer},
    {46, 245, M, "ProcessUpgradeTasks", {{"PreviousVersion", S}}, B, "ProcessUpgradeTasks", ReplyKind::BoolInt},
    {47, 246, M, "IDNToUTF8", {{"IDN", S}}, S, "IDNToUTF8", ReplyKind::Text},
    {48, 247, M, "UTF8ToIDN", {{"UTF8", S}}, S, "UTF8ToIDN", ReplyKind::Text},
    {49, 248, M, "GetLocalIPs", {}, S, "GetLocalIPs", ReplyKind::Text},
    {50, 249, MemberKind::Get, "TokenHandle", {}, I, nullptr, ReplyKind::Local},
    {51, 249, MemberKind::Put, "TokenHandle", {{"Value", I}}, N, nullptr, ReplyKind::Local},
    {52, 250, M, "LocateString", {{"Str", S}}, S, nullptr, ReplyKind::Local},
    {53, 251, M, "QuarantineAuthorize", {{"Folder", S}}, B, "QuarantineAuthorize", ReplyKind::BoolBool},
    {54, 252, M, "QuarantineDelete", {{"Owner", S}, {"Sender", S}, {"Folder", S}}, B, "QuarantineDelete",
     ReplyKind::BoolBool},
    {55, 253, M, "QuarantineList", {{"Owner", S}, {"Flags", S}, {"Count", I}, {"Offset", I}}, S, "QuarantineList",
     ReplyKind::Text},
    {56, 226, M, "SIPReferCall", {{"Owner", S}, {"Number", S}}, B, "SIPReferCall", ReplyKind::BoolBool},
    {57, 227, M, "GLList", {{"Email", S}, {"Flags", S}, {"Count", I}, {"Offset", I}}, S, "GLList", ReplyKind::Text},
    {58, 228, M, "QuarantineAdd", {{"Recipient", S}, {"Email", S}, {"State", S}}, B, "QuarantineAdd",
     ReplyKind::BoolBool},
    {59, 229, M, "QuarantineSet", {{"Recipient", S}, {"Email", S}, {"State", S}}, B, "QuarantineSet",
     ReplyKind::BoolBool},
    {60, 230, M, "GLSet", {{"Value", S}, {"Email", S}, {"Status", S}}, B, "GLSet", ReplyKind::BoolBool},
    {61, 254, M, "GLAdd", {{"Value", S}, {"Email", S}, {"Status", S}}, B, "GLAdd", ReplyKind::BoolBool},
    {62, 255, M, "GLDelete", {{"Value", S}, {"Email", S}, {"Status", S}}, B, "GLDelete", ReplyKind::BoolBool},
    {63, 256, M, "GetFolderList", {{"Folder", S}, {"Rec", B}}, S, "GetFolderList", ReplyKind::Text},
    {64, 257, M, "DeleteFiles", {{"Folder", S}, {"Files", S}, {"Rec", B}, {"Older", I}}, B, "DeleteFiles",
     ReplyKind::BoolBool},
    {65, 258, M, "PostServiceMessage", {{"Service", I}, {"Msg", I}, {"WParam", I}, {"LParam", I}}, N,
     "PostServiceMessage", ReplyKind::None},
    {66, 259, M, "MakePrimaryDomain", {{"Domain", S}}, B, "MakePrimaryDomain", ReplyKind::BoolBool},
    {67, 260, M, "MigrateDatabase", {{"SourceDSN", S}, {"DestDSN", S}, {"LogFile", S}, {"DBIndex", I}}, B,
     "MigrateDatabase", ReplyKind::BoolBool},
    {68, 261, M, "ConvertStorage", {{"ToDB", B}}, B, "ConvertStorage", ReplyKind::BoolBool},
    {69, 262, M, "GetFileList", {{"Folder", S}, {"Rec", B}}, S, "GetFileList", ReplyKind::Text},
    {70, 263, M, "GetMessageContent", {{"FileName", S}, {"Type_", S}, {"MaxSize", I}, {"MaxLines", I}}, S,
     "GetMessageContent", ReplyKind::Text},
    {71, 264, M, "Base64FileEncode", {{"Source", S}, {"Dest", S}}, B, "Base64FileEncode", ReplyKind::BoolBool},
    {72, 265, M, "SMSHTTP", {{"HTTP", S}, {"BypassAuth", B, true, "False"}}, B, "SMSHTTP", ReplyKind::BoolBool},
    {73, 266, M, "SyncMLPush", {{"Param1", S}, {"Param2", S}, {"Param3", S}, {"Param4", S}}, S, "SyncMLPush",
     ReplyKind::Text},
    {74, 267, M, "CryptData", {{"Alg", S}, {"Key", S}, {"Data", S}, {"Encode", B}}, S, nullptr, ReplyKind::Local},
    {75, 268, M, "GetProperties", {{"Mask", S}}, S, nullptr, ReplyKind::Local},
};
// Both checks run while compiling, so a row that breaks CheckMembers or a lost row stops the build
// instead of failing at a call.
static_assert(platform::CheckMembers(kAPIObjectMembers));
// Slots 7 to 75 without a gap make 75 - 7 + 1 = 69 rows. InvokeMember turns a slot into an array
// index by subtracting 7, so a gap or an extra row would shift each member after it.
static_assert(std::size(kAPIObjectMembers) == 69);

using platform::Variant;
using platform::WideString;

// Passed with a setting's identifier when a bound object must choose between the remote server and
// its own process for that setting.
constexpr int32_t kServerObjectKind = 2;  // IsServerSideVariable's server object

// Setting identifiers of the database members.
constexpr int32_t kDirectoryConnectionId = 97;  // 255 characters
// Both identifiers are used from two sides: CreateTables writes the connection under them, while
// DropTables and ConvertStorage read it back through ApiConfigText.
constexpr int32_t kLogConnectionId = 107;       // 125 characters

// Messages of the service triggers (the service numbers: core/ServicesFuncUnit.h).
constexpr int32_t kMessageCommand = 1280;
// Unlike kMessageCommand, whose WParam selects the action, this message and the next name the
// action themselves.
constexpr int32_t kMessageConnectNow = 1290;
constexpr int32_t kMessageSpamCompact = 1440;
// This value and the next are not messages of their own. They travel as the WParam of
// kMessageCommand to the groupware service, which answers 1 on success.
constexpr int32_t kGroupWareCreateTables = 3841;
constexpr int32_t kGroupWareDropTables = 3842;

// ---- Small conversions ------------------------------------------------------------

// The Boolean of a service's reply text: its number's low 8 bits not zero.
bool ReplyFlag(const std::string& reply) { return (TextToInteger(reply) & 0xFF) != 0; }

// ---- Configuration and life cycle ----------------------------------------------------

void MemberDone(TAPIObject& self, std::span<Variant>, Variant&) {
  // InvokeMember calls this handler whether the object is bound or not, because its slot has
  // ownRemoteBranch set. The choice between remote and local therefore has to be made here.
  if (self.IsBound()) {
    self.CallRemote("Done", {});
    // The remote server finished; the local back end is not needed either.
    if (DatabaseLibraryLoaded()) UnloadDatabaseLibrary();
    // Returning here keeps the local Done from running: on a bound object the call is meant for
    // the remote server, not for this process.
    return;
  }
  // The handlers are free functions, so the unqualified name finds the API's own Done and not a
  // method of the object. It reports nothing, hence the fixed 0 below.
  Done();
  self.SetLastResult(0);
}

void MemberInit(TAPIObject& self, std::span<Variant> a, Variant& result) {
  // The text is held in a named string because the pointer given to Init must stay valid for the
  // whole call. An empty path becomes a null pointer, so Init sees "no path given" and not a path
  // of length zero.
  const std::string path = Ansi(a[0]);
  const int32_t r = Init(path.empty() ? nullptr : path.c_str());
  // The raw code is kept on the object, while the caller receives just the yes or no that Success
  // makes of it. The other handlers that store r follow the same pattern.
  self.SetLastResult(r);
  result = Success(r);
}

void MemberUpdateConfiguration(TAPIObject& self, std::span<Variant>, Variant&) {
  UpdateConfiguration();
  self.SetLastResult(0);
}

void MemberReloadServices(TAPIObject& self, std::span<Variant>, Variant&) {
  ReloadServices();
  self.SetLastResult(0);
}

void MemberBackupConfig(TAPIObject& self, std::span<Variant> a, Variant& result) {
  const int32_t r = BackupConfig(Ansi(a[0]).c_str());
  // The code is stored before it is reduced to a Boolean, since the Boolean alone would lose the
  // reason for a failure.
  self.SetLastResult(r);
  result = Success(r);
}

void MemberRestoreConfig(TAPIObject& self, std::span<Variant> a, Variant& result) {
  // The two temporary strings live until the end of the full expression, so both pointers are
  // valid during the call.
  const int32_t r = RestoreConfig(Ansi(a[0]).c_str(), Ansi(a[1]).c_str());
  self.SetLastResult(r);
  result = Success(r);
}

void MemberSpamIndexNow(TAPIObject& self, std::span<Variant> a, Variant& result) {
  const std::string email = Ansi(a[0]);
  // As in MemberInit, an empty argument is passed as a null pointer and not as an empty string.
  const int32_t r = SpamIndexNow(email.empty() ? nullptr : email.c_str());
  self.SetLastResult(r);
  result = Success(r);
}

// Bound: the local copy of the settings record goes to the remote server,
// whose Save gives the result. Local: SaveConfig's result, kept.
void MemberSave(TAPIObject& self, std::span<Variant>, Variant& result) {
  if (self.IsBound()) {
    // LocalGetProperty is used instead of GetPropertyValue because the latter asks the remote
    // server, on a bound object, for settings that IsServerSideVariable accepts. Here the copy in
    // this process is wanted. The read also overwrites the last result.
    const Variant record = self.LocalGetProperty(Variant::Utf8("C_Backup"));
    const Variant push[] = {Variant::Utf8("C_Backup"), record};
    // The push has to come before the remote Save, otherwise that Save would store the settings
    // without the local changes. The reply to the push is dropped; the member's result rests on
    // Save alone.
    self.CallRemote("SetProperty", push);
    // The reply kind repeats the one in the member's table row. A handler that calls the remote
    // server itself goes past the row, so the two must be kept equal by hand.
    result = ConvertRemoteReply(self.CallRemote("Save", {}), platform::ReplyKind::BoolInt);
    return;
  }
  const int32_t r = SaveConfig();
  self.SetLastResult(r);
  result = Success(r);
}

// The row has a remote name, yet the slot is marked ownRemoteBranch. A bound object therefore runs
// this handler too and does not forward the member as it stands.
void MemberLastErr(TAPIObject& self, std::span<Variant>, Variant& result) { result = Variant::Int(self.LastErr()); }

void MemberLocateString(TAPIObject&, std::span<Variant> a, Variant& result) {
  result = Wide(LocateAPIConstLines(Ansi(a[0])));
}

// ---- Properties and schedules ---------------------------------------------------------

Variant GetPropertyValue(TAPIObject& self, const Variant& command) {
  // Resolution turns the caller's command into an identifier and a value kind, and raises for a
  // command it cannot resolve. A read has no value whose type could help, hence None. This step
  // comes before the remote test because the test needs the identifier.
  const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(command), TAPIValueType::None);
  // Both conditions are needed: a bound object still reads from its own process the settings that
  // are not server side, and an unbound object reads all of them there.
  if (self.IsBound() && IsServerSideVariable(r.identifier, kServerObjectKind)) {
    // The command is sent as the caller gave it and not as the resolved identifier, so the remote
    // server resolves it again by its own table.
    const Variant args[] = {command};
    return AnsiToVariant(self.CallRemote("GetProperty", args));
  }
  std::string bytes;
  // A negative value means failure and gives an Empty variant, with the code kept as the last
  // result. Otherwise the bytes are turned into a variant by the kind found during resolution.
  const int32_t got = GetSettingWithRetry(r.identifier, TSettingTable::Config, nullptr, 0, nullptr, bytes);
  self.SetLastResult(got);
  if (got < 0) return Variant();
  return SettingBufferToVariant(bytes, r.kind);
}

void MemberGetProperty(TAPIObject& self, std::span<Variant> a, Variant& result) {
  result = GetPropertyValue(self, a[0]);
}

void MemberSetProperty(TAPIObject& self, std::span<Variant> a, Variant& result) {
  // The type of the new value takes part in the resolution here, unlike in a read. The kind that
  // comes back decides how the value is laid out in the setting's buffer.
  const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(a[0]), ValueTypeOf(a[1]));
  if (self.IsBound() && IsServerSideVariable(r.identifier, kServerObjectKind)) {
    const Variant args[] = {a[0], a[1]};
    // BoolBool must agree with the SetProperty row of the member table, since this call does not
    // go through CallRemoteMember, which is given the row.
    result = ConvertRemoteReply(self.CallRemote("SetProperty", args), platform::ReplyKind::BoolBool);
    return;
  }
  const std::string bytes = VariantToSettingBuffer(a[1], r.kind);
  int32_t length = 0;
  // The setting call takes a 32-bit length. A buffer whose size does not fit raises E_INVALIDARG
  // before anything is written, so no cut value can reach the configuration.
  if (!ApiLength(bytes.size(), length)) throw platform::AutomationError(platform::E_INVALIDARG, "Value too long");
  // The length is given apart from the pointer, so a value with NUL bytes inside it, such as a
  // binary record, is passed whole.
  const int32_t set = SetConfigSetting(r.identifier, bytes.data(), length);
  self.SetLastResult(set);
  result = Success(set);
}

// Every "c_" entry of the property-name table that matches the mask (case
// counts), as "name: value" lines.
void MemberGetProperties(TAPIObject& self, std::span<Variant> a, Variant& result) {
  // Each matching name is read through GetPropertyValue, so on a bound object the lines can mix
  // remote and local values. After the call the last result is the one left by the last property
  // read in this process.
  const auto get = [&](const Variant& name) { return GetPropertyValue(self, name); };
  result = Variant::String(PropertyLines(kServerPropertyPrefix, Ansi(a[0]), get));
}

// A schedule object holding the 284-byte value of the setting; Empty when the
// setting is no schedule (another length) or the object holds no value.
void MemberGetSchedule(TAPIObject&, std::span<Variant> a, Variant& result) {
  // The object is made first but moved into the result as the final step. If the name does not
  // resolve or the value is unsuitable, the local variant lets go of it and the caller sees no
  // half-filled schedule.
  Variant object = CreateAutomationObject(kScheduleObjectProgId);
  const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(a[0]), TAPIValueType::None);
  platform::ScheduleValue::Bytes bytes{};
  // The length goes in as the room in the buffer, so the read cannot write past the array. The
  // value returned is compared below with the exact size, because a setting of another length is
  // not a schedule.
  int32_t length = kScheduleBytes;
  const int32_t got = GetConfigSetting(r.identifier, bytes.data(), &length);
  const std::shared_ptr<platform::ScheduleValue> value = ScheduleValueOf(object.objectValue());
  // Leaving here does not touch the result. The null test covers an object from which
  // ScheduleValueOf could get no schedule value.
  if (got != kScheduleBytes || !value) return;
  value->Write(bytes);
  result = std::move(object);
}

// Writes the value of a schedule object of this library; false for anything
// else (errors after the name's resolution are swallowed).
void MemberSetSchedule(TAPIObject&, std::span<Variant> a, Variant& result) {
  // Set first, so that each early return and each swallowed exception below leaves a plain false.
  result = Variant::Bool(false);
  // This stands outside the try block on purpose of order: a name that cannot be resolved raises
  // to the caller, while a bad value or a failed write only gives false.
  const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(a[0]), TAPIValueType::None);
  try {
    if (a[1].type() != platform::VarType::Object) return;
    const std::shared_ptr<platform::ScheduleValue> value = ScheduleValueOf(a[1].objectValue());
    // An object of another kind has no schedule value, and nothing is written for it.
    if (!value) return;
    const platform::ScheduleValue::Bytes bytes = value->Read();
    // Any result from 0 upwards counts as written. The last result is not changed by this member,
    // so the Boolean is the only report.
    result = Variant::Bool(SetConfigSetting(r.identifier, bytes.data(), kScheduleBytes) >= 0);
  } catch (const platform::AutomationError&) {
  } catch (const std::exception&) {
  }
}

// ---- Domains ------------------------------------------------------------------------------

void MemberGetDomainCount(TAPIObject& self, std::span<Variant>, Variant& result) {
  // The count doubles as the last result. A negative code would reach the caller unchanged,
  // whereas MemberGetDomainList clamps it to 0 before it computes a size.
  const int32_t n = GetDomainCount();
  self.SetLastResult(n);
  result = Variant::Int(n);
}

void MemberDeleteDomain(TAPIObject& self, std::span<Variant> a, Variant& result) {
  {
    // The delete saves the settings, which takes lock 5 before lock 0: take
    // them in that order here too.
    TGlobalLockGuard settingsLock(kSettingsLock);
    // Taking the two locks in the opposite order could deadlock with another thread that is
    // saving. Because the save inside the delete takes them again on this thread, they have to be
    // re-entrant. The guards release in reverse order at the end of the block, before the result
    // is formed.
    TGlobalLockGuard listLock(kDomainListLock);
    try {
      // The name is turned into an index while the list lock is held. Without the lock another
      // thread could change the list between the lookup and the delete, and the index would then
      // point at a different domain.
      const int32_t index = IndexOfDomain(Cut255(Ansi(a[0])), true);
      self.SetLastResult(DeleteDomain(index));
    } catch (const std::exception&) {
    }
  }
  result = Success(self.LastResult());
}

void MemberRenameDomain(TAPIObject& self, std::span<Variant> a, Variant& result) {
  const int32_t r = RenameDomain(Ansi(a[0]).c_str(), Ansi(a[1]).c_str());
  // The code is kept whole for the caller who asks for the last result; the member itself answers
  // just yes or no.
  self.SetLastResult(r);
  result = Success(r);
}

// The names, each followed by ";", then one NUL character. A list that grew
// between the count and the read (-3 with the length it needs) is read once
// more at that length.
platform::Mutex g_domainListHookMutex;
// Read and replaced only under g_domainListHookMutex. When it is empty, as at start,
// MemberGetDomainList skips it.
std::function<void()> g_domainListHook;

void MemberGetDomainList(TAPIObject& self, std::span<Variant>, Variant& result) {
  // A failed count is negative and is treated as 0. The 64-bit type keeps the multiplication below
  // from overflowing for a large count.
  const int64_t count = std::max<int32_t>(GetDomainCount(), 0);
  {
    std::function<void()> hook;
    {
      // The hook is copied under the mutex and called after the mutex is released. It may
      // therefore take its time, or install another hook, without blocking or deadlocking on this
      // lock.
      std::lock_guard<platform::Mutex> g(g_domainListHookMutex);
      hook = g_domainListHook;
    }
    // The place matters: between the count and the read, a test can make the list grow and so
    // force the second read below.
    if (hook) hook();
  }
  // A first guess of 96 bytes a domain plus 2 for the closing NULs: 3 domains give 3 * 96 + 2 =
  // 290 bytes, none gives 2. The cap keeps the value inside the 32-bit length that the call takes.
  int32_t size = int32_t(std::min<int64_t>(count * 96 + 2, INT32_MAX));
  std::string buffer(size_t(size), '\0');
  int32_t length = size;
  int32_t n = GetDomainList(buffer.data(), &length);
  // With 290 bytes offered and a list that needs 400, the call answers -3 and sets length to 400,
  // so the second read gets 400 bytes. The test on length avoids a pointless retry when no larger
  // size was reported. There is no third attempt: a list that grew again ends as a failure with
  // its code kept.
  if (n == kApiOutOfRange && length > size) {
    size = length;
    buffer.assign(size_t(size), '\0');
    n = GetDomainList(buffer.data(), &length);
  }
  self.SetLastResult(n);
  // An error or an empty read leaves the result untouched; the last result tells which of the two
  // it was.
  if (n <= 0) return;
  buffer.resize(size_t(n));
  // The loop stops one short, so the last NUL survives. If the read returned the 13 bytes of
  // a.com, NUL, b.com, NUL, NUL, then positions 5 and 11 become ";" and position 12 stays, giving
  // "a.com;b.com;" and one NUL.
  for (size_t i = 0; i + 1 < buffer.size(); ++i)
    if (buffer[i] == '\0') buffer[i] = ';';
  result = Wide(buffer);
}

void MemberGetDomain(TAPIObject& self, std::span<Variant> a, Variant& result) {
  // The last result is set to 0 after the lookup whatever name came back, so only the text tells
  // what was found.
  result = Wide(GetDomainNameByIndex(a[0].intValue()));
  self.SetLastResult(0);
}

void MemberGetDomainIndex(TAPIObject& self, std::span<Variant> a, Variant& result) {
  // The same lookup as in MemberDeleteDomain. The index is both the result and the last result.
  const int32_t index = IndexOfDomain(Cut255(Ansi(a[0])), true);
  self.SetLastResult(index);
  result = Variant::Int(index);
}

// A domain object (created by its ProgID, bound to this object's token when
// this one is bound) after its Open or New; Empty when that answered false.
void OpenOrNewDomain(TAPIObject& self, const Variant& domain, const char* method, Variant& result) {
  // The domain object is driven by name through its dispatch interface, so this function needs
  // nothing of its class but the ProgID and the member names. The variant must hold the object
  // while d is in use, which is why it is moved away only in the last statement.
  Variant object = CreateAutomationObject(kDomainObjectProgId);
  platform::IDispatch* d = object.objectValue();
  // The token has to be set before Open or New is called. Otherwise the domain object would work
  // on this process while its parent speaks to the remote server.
  if (self.IsBound()) Check(platform::PutProperty(d, "TokenHandle", Variant::Int(self.TokenHandle())));
  Variant answer;
  const Variant args[] = {domain};
  Check(platform::InvokeByName(d, method, platform::kInvokeMethod, args, &answer));
  Variant lastErr;
  // The code is fetched before the answer is looked at, so a failed Open or New also passes its
  // reason on to this object.
  Check(platform::GetProperty(d, "LastErr", lastErr));
  int32_t last = 0;
  // If the value cannot be converted to a 32-bit number, the earlier last result stays.
  if (platform::VariantToInt32(lastErr, last) == platform::S_OK) self.SetLastResult(last);
  bool opened = false;
  // An answer that does not convert to a Boolean counts as false. In that case the domain object
  // is released with the local variant and the result stays as it was.
  if (platform::VariantToBool(answer, opened) == platform::S_OK && opened) result = std::move(object);
}

void MemberOpenDomain(TAPIObject& self, std::span<Variant> a, Variant& result) {
  OpenOrNewDomain(self, a[0], "Open", result);
}
void MemberNewDomain(TAPIObject& self, std::span<Variant> a, Variant& result) {
  OpenOrNewDomain(self, a[0], "New", result);
}

// Found or not, the domain list is saved and the services told.
void MemberMakePrimaryDomain(TAPIObject&, std::span<Variant> a, Variant& result) {
  bool promoted = false;
  const int32_t index = FindDomainIndex(Cut255(Ansi(a[0])));
  // Only an index from 0 upwards is used; a name that was not found leaves promoted false, and
  // that is what the caller gets.
  if (index >= 0) promoted = PromoteDomainToPrimary(index);
  SaveConfigAndNotify(true, true);
  result = Variant::Bool(promoted);
}

// ---- Services -------------------------------------------------------------------------------

template <int32_t Service, int32_t Message, int32_t WParam>
void MemberTrigger(TAPIObject&, std::span<Variant>, Variant&) {
  // Service, message and WParam are template arguments, so each instance is a function of its own
  // that fits the plain pointer in the slot table. The member has no result, and none is set.
  SendServiceMessage(Service, Message, WParam, 0);
}
template <int32_t Service, int32_t WParam>
void MemberTriggerIndex(TAPIObject&, std::span<Variant> a, Variant&) {
  // Here the message is fixed, WParam selects the action and the caller's index travels as LParam.
  // TaskEventNow with index 2, for example, sends kMessageCommand with 5 and 2 to the control
  // service.
  SendServiceMessage(Service, kMessageCommand, WParam, a[0].intValue());
}

void MemberPostServiceMessage(TAPIObject&, std::span<Variant> a, Variant&) {
  // The four numbers go out in the order of the member's parameters: service, message, WParam,
  // LParam.
  SendServiceMessage(a[0].intValue(), a[1].intValue(), a[2].intValue(), a[3].intValue());
}

void MemberCheckDNSServer(TAPIObject&, std::span<Variant>, Variant& result) {
  result = Variant::Bool(TestDNSResolution());
}

// ---- The database back end -----------------------------------------------------------------

// A configuration setting's text (empty when it cannot be read).
std::string ApiConfigText(int32_t id) {
  std::string bytes;
  if (GetSettingWithRetry(id, TSettingTable::Config, nullptr, 0, nullptr, bytes) < 0) return std::string();
  return bytes;
}
void SetConfigText(int32_t id, const std::string& text) {
  // Text whose size does not fit a 32-bit length is not written at all, so the old setting stays
  // instead of a cut one.
  int32_t length = 0;
  if (ApiLength(text.size(), length)) SetConfigSetting(id, text.data(), length);
}

// The back end's current connection text ("" when it has none).
std::string CurrentConnection() {
  // The call is treated as returning the text's length without its NUL. Up to 255 characters fit
  // this first buffer.
  std::string buffer(256, '\0');
  int32_t n = CallDBGetConnection(buffer.data(), int32_t(buffer.size()));
  // A length of 256 or more means the text and its NUL did not fit. For 300 characters the buffer
  // becomes 301 bytes and the text is read again.
  if (n >= int32_t(buffer.size())) {
    buffer.assign(size_t(n) + 1, '\0');
    n = CallDBGetConnection(buffer.data(), int32_t(buffer.size()));
  }
  if (n < 0) return std::string();
  // The length reported by the last call is capped at one less than the buffer. If the connection
  // became longer between the two calls, the string is cut and not stretched past what was read.
  buffer.resize(std::min(size_t(n), buffer.size() - 1));
  return buffer;
}

// The groupware service makes its tables itself (it is told after the
// calendar connection was saved); the back end is not needed.
bool CreateGroupwareTables(const std::string& connection) {
  UnloadDatabaseLibrary();
  // The update callback changes just the connection string and leaves the other calendar settings
  // as it found them.
  UpdateCalendarSettings([&](TCalendarSettings& v) { v.connectionString = Cut255(connection); });
  // Sent before the create command so that the service hears of the new connection first. Its
  // answer is not used.
  SendServiceMessageWithResult(kServiceGroupWare, kMessageCommand, 0, 0);
  // Only the answer 1 counts as success; any other value gives false.
  return SendServiceMessageWithResult(kServiceGroupWare, kMessageCommand, kGroupWareCreateTables, 0) == 1;
}

void MemberCreateTables(TAPIObject&, std::span<Variant> a, Variant& result) {
  // Only the low 8 bits choose the service, so 258 acts as 2, and -1 becomes 255, which matches no
  // branch and ends as false.
  const int32_t service = a[0].intValue() & 0xFF;
  const std::string connection = Ansi(a[1]);
  bool done = false;
  // Groupware is split off before the library is loaded, because its path unloads the library. The
  // switch below therefore needs no case 2 and sees only 0, 1 and 3.
  if (service == 2) {
    done = CreateGroupwareTables(connection);
  } else if (service <= 3 && LoadDatabaseLibrary()) {
    switch (service) {
      case 0:
        // The connection is saved in the configuration before the tables are made, so it stays
        // configured even if the creation fails. It also stays the back end's current connection,
        // unlike in the log case below.
        SetConfigText(kDirectoryConnectionId, connection);
        SaveConfig();
        CallDBSetConnection(connection.c_str());
        done = CallDBCreateTables() != 0;
        break;
      case 1: {
        SetConfigText(kLogConnectionId, connection);
        SaveConfig();
        // The log tables live at another connection than the back end's own. That one is
        // remembered here and put back after the creation, or later directory work would run
        // against the log database.
        const std::string kept = CurrentConnection();
        CallDBSetConnection(connection.c_str());
        done = CallDBCreateLogTables() != 0;
        CallDBSetConnection(kept.c_str());
        break;
      }
      case 3: {
        TNeighbourHooks& hooks = NeighbourHooks();
        // Load, change, save: reading the spam settings first keeps the others from being
        // overwritten with stale values when the whole set is written back.
        hooks.LoadSaveSpamSettings("", false);
        hooks.SetSpamChallengeConnection(connection);
        hooks.LoadSaveSpamSettings("", true);
        // The connection is handed over with the call itself, so the back end's current connection
        // need not be switched and put back.
        done = CallDBChallengeCreateTables(connection.c_str()) != 0;
        break;
      }
    }
  }
  // Still false when the service number is unknown or the library could not be loaded.
  result = Variant::Bool(done);
}

// Drops at the connection of a setting; the back end's own connection is
// put back afterwards.
template <typename Drop>
bool DropAt(int32_t settingId, Drop drop) {
  // The connection must be read before it is replaced on the next line, since it could not be
  // recovered afterwards.
  const std::string kept = CurrentConnection();
  CallDBSetConnection(ApiConfigText(settingId).c_str());
  // The outcome is taken before the old connection is restored, so the restoring call cannot
  // change what the member reports.
  const bool done = drop() != 0;
  CallDBSetConnection(kept.c_str());
  return done;
}

void MemberDropTables(TAPIObject&, std::span<Variant> a, Variant& result) {
  // Reduced to its low 8 bits as in MemberCreateTables, so the same numbers mean the same services
  // in both members.
  const int32_t service = a[0].intValue() & 0xFF;
  bool done = false;
  // Unlike in MemberCreateTables, the groupware case is inside this test too, so it also ends as
  // false when the library does not load.
  if (service <= 3 && LoadDatabaseLibrary()) {
    switch (service) {
      case 0: done = DropAt(kDirectoryConnectionId, [] { return CallDBDropTables(); }); break;
      case 1: done = DropAt(kLogConnectionId, [] { return CallDBDropLogTables(); }); break;
      case 2:
        // The library is let go while the groupware service drops its own tables and is loaded
        // again afterwards, because the switch was entered with it loaded. Only the answer 1 is
        // success.
        LoadCalendarSettings();
        UnloadDatabaseLibrary();
        done = SendServiceMessageWithResult(kServiceGroupWare, kMessageCommand, kGroupWareDropTables, 0) == 1;
        LoadDatabaseLibrary();
        break;
      case 3: {
        TNeighbourHooks& hooks = NeighbourHooks();
        // The connection comes from the spam settings, so they are read first; nothing is written
        // back here.
        hooks.LoadSaveSpamSettings("", false);
        done = CallDBChallengeDropTables(hooks.GetSpamChallengeConnection().c_str()) != 0;
        break;
      }
    }
  }
  result = Variant::Bool(done);
}

void MemberCheckDBConnection(TAPIObject&, std::span<Variant> a, Variant& result) {
  // False stands both for a library that does not load and for a connection that fails the check.
  // The two handlers below start from false in the same way.
  bool ok = false;
  if (LoadDatabaseLibrary()) ok = CallDBCheckConnection(Cut255(Ansi(a[0])).c_str()) != 0;
  result = Variant::Bool(ok);
}

void MemberMigrateDatabase(TAPIObject&, std::span<Variant> a, Variant& result) {
  bool ok = false;
  // The back end returns a number, and any value but 0 becomes true.
  if (LoadDatabaseLibrary())
    ok = CallDBMigrateDatabase(Cut255(Ansi(a[0])).c_str(), Cut255(Ansi(a[1])).c_str(), Cut255(Ansi(a[2])).c_str(),
                               a[3].intValue()) != 0;
  result = Variant::Bool(ok);
}

void MemberConvertStorage(TAPIObject&, std::span<Variant> a, Variant& result) {
  bool ok = false;
  if (LoadDatabaseLibrary()) {
    // The order is needed: the back end first gets the configuration of the installation folder,
    // then the directory connection, and only then converts, so that the conversion works on the
    // configured database. That connection stays set afterwards.
    CallDBLoadConfig(InstallDirText().c_str());
    CallDBSetConnection(ApiConfigText(kDirectoryConnectionId).c_str());
    // Room for a text from the back end, with its size passed along so the call knows the limit.
    // Only the return value reaches the caller.
    char message[256] = {};
    ok = CallDBConvertStorage(a[0].boolValue() ? 1 : 0, message, int32_t(sizeof message)) != 0;
  }
  result = Variant::Bool(ok);
}

// ---- Statistics, migration, upgrade ---------------------------------------------------------

Variant StatisticsReport(std::span<Variant> a, bool perDay) {
  // The report builder writes to a file and not to memory, so each call gets a uniquely named
  // temporary file that is read back below. Two calls at the same time do not share a file.
  const std::string file = MakeUniqueFileName(GetTempDirectory(false, false), ".tmp", false);
  // Without a file name there is nowhere to build the report; the caller gets an empty text and no
  // error.
  if (file.empty()) return Wide("");
  std::string text;
  try {
    NeighbourHooks().BuildUserStatisticsReport(Ansi(a[0]), Ansi(a[1]), Ansi(a[2]), file, perDay);
  } catch (...) {
    // The text is dropped here, so the call matters only for what its second argument does with
    // the file, the same as after a report that succeeded. The first exception is then passed on
    // unchanged.
    LoadFileToString(file, true);
    throw;
  }
  text = LoadFileToString(file, true);
  return Wide(text);
}

void MemberGetUserStatistics(TAPIObject&, std::span<Variant> a, Variant& result) {
  result = StatisticsReport(a, false);
}
void MemberGetUserStatisticsDays(TAPIObject&, std::span<Variant> a, Variant& result) {
  result = StatisticsReport(a, true);
}

void MemberMigrateMessages(TAPIObject&, std::span<Variant> a, Variant& result) {
  // The arguments go through in the member's own order. The closing false separates this request
  // from the accounts variant below, which uses the same hook.
  result = Variant::Bool(NeighbourHooks().RequestMessageMigration(a[0].boolValue(), Ansi(a[1]), Ansi(a[2]),
                                                                  Ansi(a[3]), Ansi(a[4]), false));
}
void MemberMigrateMessagesAccounts(TAPIObject&, std::span<Variant> a, Variant& result) {
  // This member has no domain parameter, so an empty text takes that place and BulkBuffer is a[3]
  // here, not a[4]. The closing true marks the accounts variant.
  result = Variant::Bool(
      NeighbourHooks().RequestMessageMigration(a[0].boolValue(), Ansi(a[1]), Ansi(a[2]), "", Ansi(a[3]), true));
}
void MemberMigrationFinish(TAPIObject&, std::span<Variant>, Variant& result) {
  result = Variant::Int(NeighbourHooks().FinishMigration());
}
void MemberProcessUpgradeTasks(TAPIObject&, std::span<Variant> a, Variant& result) {
  result = Variant::Bool(RunUpgradeTasks(Ansi(a[0]), InstallDirText()));
}

// ---- Names and addresses ---------------------------------------------------------------------

// The UTF-8 bytes of the decoded domain, one character per byte.
void MemberIDNToUTF8(TAPIObject&, std::span<Variant> a, Variant& result) {
  // The decoded name is encoded as UTF-8 and each byte then becomes a character. A name with one
  // "ü" therefore comes back one character longer than it reads, since that letter takes two
  // bytes.
  result = Wide(WideTextToUtf8(PunycodeDecodeDomain(Ansi(a[0]))));
}
void MemberUTF8ToIDN(TAPIObject&, std::span<Variant> a, Variant& result) {
  // The reverse of the member above: the argument is taken as bytes and read as UTF-8, so text
  // returned by IDNToUTF8 can be passed in directly.
  result = Wide(PunycodeEncodeDomain(Utf8ToWideText(Ansi(a[0]))));
}
void MemberGetLocalIPs(TAPIObject&, std::span<Variant>, Variant& result) { result = Wide(GetLocalIPAddresses()); }

// ---- Calls to the running services ---------------------------------------------------------

using ServiceCall = bool (*)(std::string&, const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::string&);

// A service request whose reply is a flag; the member's string arguments are
// the parameters in order.
template <ServiceCall Call>
bool RequestFlag(const char* name, std::span<Variant> a) {
  // Places the member has no argument for stay empty: SIPReferCall sends owner, number and two
  // empty texts. The bound of 4 in the loop matches the array.
  std::string p[4];
  for (size_t i = 0; i < a.size() && i < 4; ++i) p[i] = Ansi(a[i]);
  std::string reply;
  // All four parameters are spelled out because default arguments do not apply to a call through a
  // function pointer type.
  Call(reply, name, p[0], p[1], p[2], p[3]);
  // The answer is judged by the reply text, not by the Boolean that the call returns. A reply of
  // "1" gives true, while "256" gives false, because its low 8 bits are zero.
  return ReplyFlag(reply);
}

void MemberQuarantineAuthorize(TAPIObject&, std::span<Variant> a, Variant& result) {
  // The request name is the service's own word and can differ from the member's:
  // QuarantineAuthorize sends AuthorizeFolder and QuarantineAdd sends AddItem. Renaming a member
  // must leave these texts alone.
  result = Variant::Bool(RequestFlag<CallSMTPServiceFunction>("AuthorizeFolder", a));
}
void MemberQuarantineDelete(TAPIObject&, std::span<Variant> a, Variant& result) {
  result = Variant::Bool(RequestFlag<CallSMTPServiceFunction>("Delete", a));
}
void MemberQuarantineAdd(TAPIObject&, std::span<Variant> a, Variant& result) {
  result = Variant::Bool(RequestFlag<CallSMTPServiceFunction>("AddItem", a));
}
void MemberQuarantineSet(TAPIObject&, std::span<Variant> a, Variant& result) {
  result = Variant::Bool(RequestFlag<CallSMTPServiceFunction>("SetItem", a));
}
void MemberGLSet(TAPIObject&, std::span<Variant> a, Variant& result) {
  result = Variant::Bool(RequestFlag<CallSMTPServiceFunction>("GLSet", a));
}
void MemberGLAdd(TAPIObject&, std::span<Variant> a, Variant& result) {
  result = Variant::Bool(RequestFlag<CallSMTPServiceFunction>("GLAdd", a));
}
void MemberGLDelete(TAPIObject&, std::span<Variant> a, Variant& result) {
  result = Variant::Bool(RequestFlag<CallSMTPServiceFunction>("GLDelete", a));
}
void MemberSIPReferCall(TAPIObject&, std::span<Variant> a, Variant& result) {
  // The only one of these flag requests that goes to the IM service; the others go to SMTP. The
  // service is chosen by the template argument.
  result = Variant::Bool(RequestFlag<CallIMServiceFunction>("SIPReferCall", a));
}

// A list request (owner or address, flags, count, offset); the reply is
// UTF-8.
void ListRequest(const char* name, std::span<Variant> a, Variant& result) {
  std::string reply;
  // The request interface carries only texts, so the count and the offset are sent as decimal
  // digits.
  CallSMTPServiceFunction(reply, name, Ansi(a[0]), Ansi(a[1]), std::to_string(a[2].intValue()),
                          std::to_string(a[3].intValue()));
  result = Variant::String(Utf8ToWideText(reply));
}
void MemberQuarantineList(TAPIObject&, std::span<Variant> a, Variant& result) { ListRequest("List", a, result); }
void MemberGLList(TAPIObject&, std::span<Variant> a, Variant& result) { ListRequest("GLList", a, result); }

void MemberSMSHTTP(TAPIObject&, std::span<Variant> a, Variant& result) {
  std::string reply;
  // The flag travels as text, "-1" for true and "0" for false. RequestFlag does not fit here
  // because it would convert the Boolean argument with Ansi like the string ones.
  CallControlServiceFunction(reply, "SMSHTTP", Ansi(a[0]), a[1].boolValue() ? "-1" : "0");
  result = Variant::Bool(ReplyFlag(reply));
}

// The reply is widened as it is (no UTF-8 decoding).
void MemberSyncMLPush(TAPIObject&, std::span<Variant> a, Variant& result) {
  std::string reply;
  CallControlServiceFunction(reply, "SyncMLPush", Ansi(a[0]), Ansi(a[1]), Ansi(a[2]), Ansi(a[3]));
  result = Wide(reply);
}

// ---- Files and messages ----------------------------------------------------------------------

// Entries of a folder (mask 16: folders; 47: files with any attribute bit
// but the folder bit), each followed by CR LF. A failure of the walk keeps
// what was listed.
Variant FolderListing(const std::string& folder, bool recursive, int32_t mask) {
  // Filled by reference and declared outside the try block, so the entries found before an
  // exception are still there for the loop below.
  std::vector<std::string> list;
  try {
    ListFolderFiles(list, folder, recursive, mask);
  } catch (const std::exception&) {
  }
  std::string text;
  // The last entry gets its CR LF too: two entries a and b give "a", CR LF, "b", CR LF. An empty
  // folder gives an empty text, the same as a walk that failed at once.
  for (const std::string& entry : list) {
    text += entry;
    text += "\r\n";
  }
  return Wide(text);
}

void MemberGetFolderList(TAPIObject&, std::span<Variant> a, Variant& result) {
  result = FolderListing(NormalizePathSeparators(Ansi(a[0])), a[1].boolValue(), 16);
}
void MemberGetFileList(TAPIObject&, std::span<Variant> a, Variant& result) {
  // 47 is 32 + 8 + 4 + 2 + 1: the low six attribute bits without 16, the folder bit that the
  // member above asks for.
  result = FolderListing(Ansi(a[0]), a[1].boolValue(), 47);
}

void MemberDeleteFiles(TAPIObject&, std::span<Variant> a, Variant& result) {
  // The arguments are not in the member's order: the recursion flag a[2] comes before the file
  // pattern a[1].
  DeleteOldFiles(Cut255(NormalizePathSeparators(Ansi(a[0]))), a[2].boolValue(), Cut255(Ansi(a[1])),
                 a[3].intValue(), "", "");
  // True means that the call came back without an exception; it does not say that a file was
  // deleted.
  result = Variant::Bool(true);
}

void MemberGetMessageContent(TAPIObject&, std::span<Variant> a, Variant& result) {
  std::string text;
  // The extraction takes its position by reference. It starts at 0, and the value left afterwards
  // is not used, so each call begins anew.
  int64_t cursor = 0;
  // Here too the order differs from the member's: MaxSize, a[2], is passed before Type_, a[1], and
  // MaxLines comes near the end. The text is taken to be UTF-8 when it is decoded below.
  ExtractMessageText(Cut255(Ansi(a[0])), text, a[2].intValue(), cursor, Cut255(Ansi(a[1])), nullptr,
                     a[3].intValue(), true);
  result = Variant::String(Utf8ToWideText(text));
}

void MemberBase64FileEncode(TAPIObject&, std::span<Variant> a, Variant& result) {
  result = Variant::Bool(Base64EncodeFileToFile(Ansi(a[0]), Ansi(a[1]), false));
}

void MemberCryptData(TAPIObject&, std::span<Variant> a, Variant& result) {
  // The wide strings are passed on without Ansi, because CryptSyncMLData narrows them by its own
  // rule that keeps one byte for each character.
  result = Variant::String(CryptSyncMLData(a[0].stringValue(), a[1].stringValue(), a[2].stringValue(),
                                           a[3].boolValue()));
}

// ---- Binding ------------------------------------------------------------------------------------

void MemberGetTokenHandle(TAPIObject& self, std::span<Variant>, Variant& result) {
  result = Variant::Int(self.TokenHandle());
}

// Binding fetches the remote server's whole settings record into the
// process (its result is not checked: a record that does not come whole
// replaces nothing).
void MemberPutTokenHandle(TAPIObject& self, std::span<Variant> a, Variant&) {
  // The record is fetched only when BindToken returns true. The order matters as well, since the
  // fetch goes through the binding that BindToken has just made.
  if (self.BindToken(a[0].intValue())) PullRemoteSettingsRecord(self);
}

// ---- Dispatch ----------------------------------------------------------------------------------

using APIObjectHandler = void (*)(TAPIObject&, std::span<Variant>, Variant&);

// The local action of each slot, and whether the handler makes its own
// remote calls (the others forward the member as it is when bound).
struct TAPIObjectSlotAction {
  // Called with the arguments in the order of the member's row. A handler that has nothing to
  // return leaves the result alone.
  APIObjectHandler handler;
  // True also covers handlers that make no remote call at all, such as MemberLocateString and
  // MemberCryptData; it means "run here even when bound". With false, the handler runs only on an
  // object that is not bound.
  bool ownRemoteBranch;
};

// A row's position is its slot minus 7, and the numbers at the right are only for the reader. Two
// swapped rows would still compile and send calls to the wrong handler, so a new member has to go
// into both tables at the same place.
constexpr TAPIObjectSlotAction kAPIObjectSlotActions[] = {
    {MemberDone, true},                                                    // 7
    {MemberInit, false},                                                   // 8
    {MemberUpdateConfiguration, false},                                    // 9
    {MemberReloadServices, false},                                         // 10
    {MemberBackupConfig, false},                                           // 11
    {MemberRestoreConfig, false},                                          // 12
    {MemberSpamIndexNow, false},                                           // 13
    {MemberGetDomainCount, false},                                         // 14
    {MemberSave, true},                                                    // 15
    {MemberDeleteDomain, false},                                           // 16
    {MemberRenameDomain, false},                                           // 17
    {MemberSetProperty, true},                                             // 18
    {MemberLastErr, true},                                                 // 19
    {MemberGetDomainList, false},                                          // 20
    {MemberGetDomain, false},                                              // 21
    {MemberOpenDomain, true},                                              // 22
    {MemberNewDomain, true},                                               // 23
    {MemberGetProperty, true},                                             // 24
    {MemberGetDomainIndex, false},                                         // 25
    {MemberGetSchedule, true},                                             // 26
    {MemberSetSchedule, true},                                             // 27
    {MemberGetUserStatistics, false},                                      // 28
    {MemberGetUserStatisticsDays, false},                                  // 29
    {MemberCreateTables, false},                                           // 30
    {MemberDropTables, false},                                             // 31
    {MemberTrigger<kServiceControl, kMessageCommand, 3>, false},           // 32 AntiVirusUpdate
    {MemberTrigger<kServiceControl, kMessageCommand, 6>, false},           // 33 AntiSpamUpdate
    {MemberTrigger<kServiceSMTP, kMessageSpamCompact, 3>, false},          // 34 SpamCompactDB
    {MemberTrigger<kServiceControl, kMessageConnectNow, 0>, false},        // 35 ConnectNow
    {MemberTrigger<kServiceControl, kMessageCommand, 4>, false},           // 36 RemoteServerWatchdogNow
    {MemberTriggerIndex<kServiceControl, 5>, false},                       // 37 TaskEventNow
    {MemberTriggerIndex<kServicePOP3, 1>, false},                          // 38 RemoteAccountNow
    {MemberTriggerIndex<kServiceControl, 7>, false},                       // 39 FTPSyncNow
    {MemberTriggerIndex<kServiceSMTP, 1>, false},                          // 40 ETRNNow
    {MemberCheckDBConnection, false},                                      // 41
    {MemberCheckDNSServer, false},                                         // 42
    {MemberMigrateMessages, false},                                        // 43
    {MemberMigrateMessagesAccounts, false},                                // 44
    {MemberMigrationFinish, false},                                        // 45
    {MemberProcessUpgradeTasks, false},                                    // 46
    {MemberIDNToUTF8, false},                                              // 47
    {MemberUTF8ToIDN, false},                                              // 48
    {MemberGetLocalIPs, false},                                            // 49
    {MemberGetTokenHandle, true},                                          // 50
    {MemberPutTokenHandle, true},                                          // 51
    {MemberLocateString, true},                                            // 52
    {MemberQuarantineAuthorize, false},                                    // 53
    {MemberQuarantineDelete, false},                                       // 54
    {MemberQuarantineList, false},                                         // 55
    {MemberSIPReferCall, false},                                           // 56
    {MemberGLList, false},                                                 // 57
    {MemberQuarantineAdd, false},                                          // 58
    {MemberQuarantineSet, false},                                          // 59
    {MemberGLSet, false},                                                  // 60
    {MemberGLAdd, false},                                                  // 61
    {MemberGLDelete, false},                                               // 62
    {MemberGetFolderList, false},                                          // 63
    {MemberDeleteFiles, false},                                            // 64
    {MemberPostServiceMessage, false},                                     // 65
    {MemberMakePrimaryDomain, false},                                      // 66
    {MemberMigrateDatabase, false},                                        // 67
    {MemberConvertStorage, false},                                         // 68
    {MemberGetFileList, false},                                            // 69
    {MemberGetMessageContent, false},                                      // 70
    {MemberBase64FileEncode, false},                                       // 71
    {MemberSMSHTTP, false},                                                // 72
    {MemberSyncMLPush, false},                                             // 73
    {MemberCryptData, true},                                               // 74
    {MemberGetProperties, true},                                           // 75
};
// Catches a member added to just one of the two tables. It compares the counts only, not the
// order.
static_assert(std::size(kAPIObjectSlotActions) == std::size(kAPIObjectMembers));

// Every member without a remote name has its own branch (it never forwards).
constexpr bool APIObjectLocalMembersHandled() {
  // One index walks both tables, which is valid because they have equal length and the same slot
  // order.
  for (size_t i = 0; i < std::size(kAPIObjectMembers); ++i)
    if (!kAPIObjectMembers[i].remoteName && !kAPIObjectSlotActions[i].ownRemoteBranch) return false;
  return true;
}
// Forces the check at compile time. A local member marked false would suggest in the table that it
// is forwarded, though it has no remote name to forward to.
static_assert(APIObjectLocalMembersHandled());

}  // namespace

// Joins the member table to the interface. The table is a constant with static storage, so it
// lives as long as this description that refers to it.
const platform::InterfaceInfo kIAPIObjectInfo{"IAPIObject", kIAPIObjectIid, "Dispatch interface for APIObject Object",
                                              kAPIObjectMembers};

// The ProgID here is the one the constructor gives to the base class, so the registered class and
// the object carry the same name.
const platform::ClassInfo kAPIObjectClassInfo{kAPIObjectClsid,      "APIObject", "API Object ", kAPIObjectProgId,
                                              "1.0",                kTolvaneServerLibId, "Free"};

// An empty function removes the hook. A read already under way has its own copy and may still run
// the old one after this returns.
void SetDomainListReadHookForTest(std::function<void()> hook) {
  std::lock_guard<platform::Mutex> g(g_domainListHookMutex);
  g_domainListHook = std::move(hook);
}

// The object comes from new and is not kept here, so its lifetime is in the hands of the caller.
platform::AutoObject* CreateAPIObject() { return new TAPIObject(); }

// The base class gets the interface description; this class adds only the local actions that
// InvokeMember selects.
TAPIObject::TAPIObject() : TAdminObject(kIAPIObjectInfo, kAPIObjectProgId) {}

TAPIObject::~TAPIObject() = default;

// The local half of GetPropertyValue without the test for a remote server, so it reads this
// process even on a bound object. MemberSave depends on that. A change to how settings are read or
// converted has to be made in both.
Variant TAPIObject::LocalGetProperty(const Variant& command) {
  const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(command), TAPIValueType::None);
  std::string bytes;
  const int32_t got = GetSettingWithRetry(r.identifier, TSettingTable::Config, nullptr, 0, nullptr, bytes);
  SetLastResult(got);
  if (got < 0) return Variant();
  return SettingBufferToVariant(bytes, r.kind);
}

void TAPIObject::InvokeMember(const platform::MemberInfo& member, std::span<Variant> args, Variant& result) {
  // Slot 18 gives index 11, the row of MemberSetProperty. A slot below 7 gives a negative number
  // that turns into a huge one in the unsigned type, so the single upper test below rejects it
  // too.
  const size_t index = size_t(member.slot - 7);
  if (index >= std::size(kAPIObjectSlotActions)) throw platform::AutomationError(platform::DISP_E_MEMBERNOTFOUND, "");
  const TAPIObjectSlotAction& action = kAPIObjectSlotActions[index];
  // A member is forwarded only if its handler does not see to that itself, it has a remote name
  // and the object is bound. GetDomainCount on a bound object thus goes to the remote server, and
  // the same call on an unbound one runs MemberGetDomainCount.
  if (!action.ownRemoteBranch && member.remoteName && IsBound()) {
    result = CallRemoteMember(member, args);
    return;
  }
  // Reached by each member on an unbound object, and on a bound one by those with a branch of
  // their own.
  action.handler(*this, args, result);
}

// ---- The SyncML cipher -------------------------------------------------------------------------

platform::WideString CryptSyncMLData(std::u16string_view alg, std::u16string_view key, std::u16string_view data,
                                     bool encode) {
  // Each failure ends as an empty string: an unknown algorithm, a cipher error or an exception.
  // The caller cannot tell these from a decrypted text that is itself empty.
  try {
    // The comparison is exact, so a name in lower case is refused as well.
    if (alg != u"SYNCML-DES") return WideString();
    // One byte per character, so the padding counts characters.
    auto narrow = [](std::u16string_view wide) {
      // Each place starts as "?" and is overwritten only if the character exists in the ANSI code
      // page. A character without a match thus still takes one byte, and the length stays that of
      // the wide text.
      std::string out(wide.size(), '?');
      for (size_t i = 0; i < wide.size(); ++i) {
        unsigned char c = 0;
        if (platform::UnicodeToAnsiChar(wide[i], c)) out[i] = char(c);
      }
      return out;
    };
    // DES takes a key of 8 bytes, so a key text of any length is hashed and the first 8 bytes of
    // the MD5 result are used. Encoding and decoding share this line and so derive the same key.
    const std::string desKey = MD5OfString(narrow(key), false).substr(0, 8);
    if (encode) {
      std::string plain = narrow(data);
      // The cipher works on blocks of 8 bytes, and each padding byte holds the number of bytes
      // added. A text of 5 bytes gets 3 bytes of value 3; one of 8 bytes gets a full extra block
      // of value 8. There is at least one padding byte, so decoding can read the count from the
      // last one.
      const size_t pad = 8 - plain.size() % 8;
      plain.append(pad, char(pad));
      const std::optional<std::string> cipher = platform::DesEcbEncrypt(desKey, plain);
      if (!cipher) return WideString();
      // The encrypted bytes can have any value, so they are returned as Base64 text, which
      // survives the way through a string.
      return platform::AnsiToWide(Base64EncodeText(*cipher));
    }
    // The steps of the encoding in reverse: Base64 first, then the cipher.
    const std::optional<std::string> plain = platform::DesEcbDecrypt(desKey, Base64DecodeText(narrow(data)));
    if (!plain) return WideString();
    // Widening before the padding is removed does no harm, as the counts 1 to 8 are control
    // characters that keep their value.
    WideString text = platform::AnsiToWide(*plain);
    // At most 8 characters are removed below, so this test keeps the subtraction from going under
    // zero. It also keeps back() away from an empty text.
    if (text.size() >= 8) {
      const size_t pad = text.back() & 0xFF;
      // A text of 16 characters that ends in the value 3 is cut to 13. A last value above 8 cannot
      // be a padding count, and the text is then returned whole.
      if (pad <= 8) text.resize(text.size() - pad);
    }
    return text;
  } catch (const std::exception&) {
    return WideString();
  }
}
