// The configuration exports: GetConfigSetting and SetConfigSetting over the
// settings field table and the computed identifiers, SaveConfig, the
// service notifications, the antispam index request, the configuration
// archive and the mailbox conversion.
//
// Every read and write of the settings record goes through ServerSettings(),
// so a get never sees a field half written by a concurrent set or a record
// half reloaded by a concurrent Init.
#include <array>
#include <cstring>
#include <vector>

#include "api/ScheduleExports.h"
#include "api/apishared.h"
#include "api/apivariables.h"
#include "core/AccountRecord.h"
#include "core/BackupUnit.h"
#include "core/CalendarUnit.h"
#include "tolvane/api.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/NeighbourHooks.h"
#include "core/PipeUnit.h"
#include "core/SettingsFields.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "platform/Process.h"
#include "platform/Record.h"

namespace {

// Fields that computed identifiers touch.
constexpr platform::ByteField kLogKindSwitch3629{3629};
constexpr platform::ByteField kLogKindSwitch3900{3900};
constexpr platform::ByteField kSeparatorChar{24186};
constexpr platform::Int32Field kSwitch29787{29787};
static_assert(platform::AllFitIn<kServerSettingsSize, kLogKindSwitch3629, kLogKindSwitch3900, kSeparatorChar,
                                 kSwitch29787>);

// Records filled by the neighbour services.
constexpr platform::DoubleField kMigrationDate1{24};
constexpr platform::DoubleField kMigrationDate2{32};
static_assert(platform::AllFitIn<kMigrationCountersSize, kMigrationDate1, kMigrationDate2>);

constexpr const char* kSpamSettingsVersion = "3.2.1 (1.0)";
constexpr const char* kVersionText = "9.3.2";
constexpr const char* kBuildDateText = "2008-11-20";

using GetCase = int32_t (*)(int32_t id, void* buf, int32_t* len);
using SetCase = int32_t (*)(int32_t id, const void* data, int32_t len);

// ---- Computed identifiers ------------------------------------------------

int32_t GetLogKindChoice(int32_t, void* buf, int32_t* len) {
  uint32_t value = ServerSettings().Read([](const uint8_t* image) {
    platform::RecordView rec(image, kServerSettingsSize);
    if (kLogKindSwitch3900.Get(rec)) return 1u;
    if (kLogKindSwitch3629.Get(rec)) return 2u;
    return 0u;
  });
  return WriteBufferInteger(value, buf, len);
}

int32_t SetLogKindChoice(int32_t, const void* data, int32_t len) {
  uint32_t value = ReadBufferInteger(data, len);
  ServerSettings().Update([value](uint8_t* image) {
    platform::RecordSpan rec(image, kServerSettingsSize);
    kLogKindSwitch3900.Set(rec, value == 1 ? 1 : 0);
    kLogKindSwitch3629.Set(rec, value == 2 ? 1 : 0);
  });
  return 0;
}

int32_t GetConfigFolder(int32_t, void* buf, int32_t* len) { return WriteBufferString(GetConfigDir(), buf, len); }

int32_t GetInstallFolder(int32_t, void* buf, int32_t* len) {
  return WriteBufferString(GetInstallDir(), buf, len);
}

int32_t GetWebFolder(int32_t, void* buf, int32_t* len) { return WriteBufferString(GetWebDir(), buf, len); }

// The log file name tag of the paths file (taken into log file names at the
// next settings load).
int32_t GetLogTag(int32_t, void* buf, int32_t* len) {
  return WriteBufferString(GetPathOverrides().logNameTag, buf, len);
}

// The tag becomes part of every log file name: a tag holding a backslash,
// "/" or ".." could lead out of the logs folder and is refused.
int32_t SetLogTag(int32_t, const void* data, int32_t len) {
  return SetPathOverrideLogNameTag(ReadBufferString(data, len)) ? 0 : kApiFailed;
}

int32_t GetSpamFolder(int32_t, void* buf, int32_t* len) {
  std::string folder = GetPathOverrides().spamDir;
  if (folder.empty()) folder = GetInstallDir() + "spam\\";
  return WriteBufferString(folder, buf, len);
}

int32_t GetCalendarFolder(int32_t, void* buf, int32_t* len) {
  if (GetCalendarDir().empty()) SetCalendarFolder();
  return WriteBufferString(GetCalendarDir(), buf, len);
}

int32_t GetConstantText(int32_t id, void* buf, int32_t* len) {
  switch (id) {
    case 328: return WriteBufferString(kSpamSettingsVersion, buf, len);
    case 4096: return WriteBufferString(kVersionText, buf, len);
    case 4100: return WriteBufferString(kBuildDateText, buf, len);
  }
  return kApiFailed;
}

int32_t GetSeparatorChar(int32_t, void* buf, int32_t* len) {
  char ch = char(ServerSettings().Get(kSeparatorChar));
  return WriteBufferString(std::string_view(&ch, 1), buf, len);
}

int32_t SetSeparatorChar(int32_t, const void* data, int32_t len) {
  std::string text = ReadBufferString(data, len);
  ServerSettings().Set(kSeparatorChar, uint8_t(text.empty() ? 0 : text[0]));
  return 0;
}

int32_t GetSwitch29787(int32_t, void* buf, int32_t* len) {
  return WriteBufferBoolean(ServerSettings().Get(kSwitch29787) != 0 ? 1 : 0, buf, len);
}

int32_t SetSwitch29787(int32_t, const void* data, int32_t len) {
  ServerSettings().Set(kSwitch29787, ReadBufferBoolean(data, len) ? int32_t(-1) : int32_t(0));
  return 0;
}

// Antispam database information, filled afresh on every get.
int32_t GetSpamDatabaseValue(int32_t id, void* buf, int32_t* len) {
  std::array<uint8_t, kSpamDatabaseInfoSize> info{};
  NeighbourHooks().GetSpamDatabaseInfo(info.data());
  platform::RecordView rec(info);
  using I = TSpamDatabaseInfoLayout;
  switch (id) {
    case 326: return WriteBufferString(I::kDate.Get(rec), buf, len);
    case 327: return WriteBufferString(I::kText.Get(rec), buf, len);
    case 479: return WriteBufferInteger(uint32_t(I::kSize.Get(rec)), buf, len);
    case 480: return WriteBufferInteger(uint32_t(I::kCounter1.Get(rec)), buf, len);
    case 481: return WriteBufferInteger(uint32_t(I::kCounter2.Get(rec)), buf, len);
    case 482: return WriteBufferInteger(uint32_t(I::kCounter3.Get(rec)), buf, len);
  }
  return kApiFailed;
}

// Antivirus engine information; engines loaded for this call are unloaded
// again.
int32_t GetAntivirusValue(int32_t id, void* buf, int32_t* len) {
  TNeighbourHooks& hooks = NeighbourHooks();
  bool loadedHere = false;
  if (!hooks.AntivirusEnginesLoaded()) {
    if (!hooks.InitAntivirusEngines()) return kApiFailed;
    loadedHere = true;
  }
  std::array<uint8_t, kAntivirusEngineInfoSize> info{};
  hooks.GetAntivirusEngineInfo(info.data());
  if (loadedHere) hooks.DoneAntivirusEngines();
  platform::RecordView rec(info);
  switch (id) {
    case 329: return WriteBufferString(kAntivirusDate.Get(rec), buf, len);
    case 330: return WriteBufferInteger(uint32_t(kAntivirusValue.Get(rec)), buf, len);
    case 331: return WriteBufferString(kAntivirusVersion.Get(rec), buf, len);
  }
  return kApiFailed;
}

// Migration counters of the POP3 service, asked afresh on every get (zero
// when migration is off or the service does not answer).
int32_t GetMigrationCounter(int32_t id, void* buf, int32_t* len) {
  std::array<uint8_t, kMigrationCountersSize> counters{};
  NeighbourHooks().QueryMigrationCounters(counters.data());
  platform::RecordView rec(counters);
  if (id >= 375 && id <= 379)
    return WriteBufferInteger(uint32_t(platform::Int32Field{size_t(id - 375) * 4}.Get(rec)), buf, len);
  const platform::DoubleField& date = id == 380 ? kMigrationDate1 : kMigrationDate2;
  return WriteBufferInteger(uint32_t(DateTimeToUnixSeconds(date.Get(rec))), buf, len);
}

std::string ServerFilterFile() { return GetConfigDir() + "filter.dat"; }

// The server's content filter rules as filter XML, and back.
int32_t GetServerFilter(int32_t, void* buf, int32_t* len) {
  bool ok = true;
  std::string xml = NeighbourHooks().ConvertRulesToFilterXML(LoadFileToString(ServerFilterFile()), 0, ok);
  if (!ok) return kApiFailed;
  return WriteBufferString(xml, buf, len);
}

int32_t SetServerFilter(int32_t, const void* data, int32_t len) {
  bool ok = true;
  std::string rules = NeighbourHooks().ConvertFilterXMLToRules(ReadBufferString(data, len), 0, ok);
  if (!ok) return kApiFailed;
  return SaveStringToFile(rules, ServerFilterFile(), true) ? 0 : kApiFailed;
}

// True when text can be stored as the value of one "key=value" line: a CR,
// LF or NUL would end the line there and let the rest read as lines of
// their own (settings of the same file).
bool IsOneLineValue(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The challenge-response store's connection text, kept in the antispam
// settings file.
int32_t GetChallengeConnection(int32_t, void* buf, int32_t* len) {
  TNeighbourHooks& hooks = NeighbourHooks();
  hooks.LoadSaveSpamSettings("", false);
  return WriteBufferString(hooks.GetSpamChallengeConnection(), buf, len);
}

int32_t SetChallengeConnection(int32_t, const void* data, int32_t len) {
  std::string text = ReadBufferString(data, len);
  if (!IsOneLineValue(text)) return kApiFailed;
  TNeighbourHooks& hooks = NeighbourHooks();
  hooks.LoadSaveSpamSettings("", false);
  hooks.SetSpamChallengeConnection(text);
  hooks.LoadSaveSpamSettings("", true);
  return 0;
}

int32_t GetTimeZoneSeconds(int32_t, void* buf, int32_t* len) {
  int32_t seconds = -GetLocalTimeZoneBias(0) * 60;
  return WriteBufferInteger(uint32_t(seconds), buf, len);
}

// The whole record in its text form, and back (at most the record's size;
// a shorter text leaves the rest of the record as it is).
int32_t GetRecordText(int32_t, void* buf, int32_t* len) {
  const TServerSettingsImage image = ServerSettings().Snapshot();
  std::string text;
  DeflateToBase64(image.data(), image.size(), text);
  // A record's text is never empty: empty is deflating that failed (no
  // memory), not a text to hand out.
  if (text.empty()) return kApiFailed;
  return WriteBufferString(text, buf, len);
}

// The record taken in is held to the limits a load applies (a domain count
// of 0x7FFFFFFF would size every domain list by it), in the same step under
// the record's lock, so no reader ever sees a value out of them.
int32_t SetRecordText(int32_t, const void* data, int32_t len) {
  const std::string text = ReadBufferString(data, len);
  ServerSettings().Update([&](uint8_t* image) {
    InflateFromBase64(text, image, kServerSettingsSize);
    ApplySettingLimits(platform::RecordSpan(image, kServerSettingsSize));
  });
  return 0;
}

// The calendar database's connection text, read from calendar.dat afresh.
int32_t GetCalendarConnection(int32_t, void* buf, int32_t* len) {
  LoadCalendarSettings();
  return WriteBufferString(GetCalendarSettings().connectionString, buf, len);
}

// Reloads calendar.dat, sets the connection text (cut to 255) and writes
// the file; -1 when it could not be written, or, with the file untouched,
// for a text that is not one line (the file also holds the LDAP password).
int32_t SetCalendarConnection(int32_t, const void* data, int32_t len) {
  std::string text = ReadBufferString(data, len);
  if (!IsOneLineValue(text)) return kApiFailed;
  if (text.size() > 255) text.resize(255);
  return UpdateCalendarSettings([&](TCalendarSettings& v) { v.connectionString = text; }) ? 0 : kApiFailed;
}

struct TSpecialCase {
  int32_t id;
  GetCase get;
  SetCase set;  // nullptr: the identifier has no set case
};

constexpr TSpecialCase kSpecialCases[] = {
    {126, GetLogKindChoice, SetLogKindChoice},
    {170, GetConfigFolder, nullptr},
    {210, GetLogTag, SetLogTag},
    {266, GetInstallFolder, nullptr},
    {326, GetSpamDatabaseValue, nullptr},
    {327, GetSpamDatabaseValue, nullptr},
    {328, GetConstantText, nullptr},
    {329, GetAntivirusValue, nullptr},
    {330, GetAntivirusValue, nullptr},
    {331, GetAntivirusValue, nullptr},
    {364, GetSeparatorChar, SetSeparatorChar},
    {375, GetMigrationCounter, nullptr},
    {376, GetMigrationCounter, nullptr},
    {377, GetMigrationCounter, nullptr},
    {378, GetMigrationCounter, nullptr},
    {379, GetMigrationCounter, nullptr},
    {380, GetMigrationCounter, nullptr},
    {381, GetMigrationCounter, nullptr},
    {479, GetSpamDatabaseValue, nullptr},
    {480, GetSpamDatabaseValue, nullptr},
    {481, GetSpamDatabaseValue, nullptr},
    {482, GetSpamDatabaseValue, nullptr},
    {485, GetServerFilter, SetServerFilter},
    {497, GetSwitch29787, SetSwitch29787},
    {512, GetWebFolder, nullptr},
    {513, GetLogTag, nullptr},
    {514, GetSpamFolder, nullptr},
    {515, GetCalendarFolder, nullptr},
    {560, GetChallengeConnection, SetChallengeConnection},
    {565, GetCalendarConnection, SetCalendarConnection},
    {4096, GetConstantText, nullptr},
    {4097, GetRecordText, SetRecordText},
    {4099, GetTimeZoneSeconds, nullptr},
    {4100, GetConstantText, nullptr},
};

constexpr int32_t kMaxSpecialId = 4100;

// Direct index from identifier to its computed case.
const TSpecialCase* FindSpecialCase(int32_t id) {
  static const auto index = [] {
    std::array<const TSpecialCase*, kMaxSpecialId + 1> table{};
    for (const TSpecialCase& c : kSpecialCases) table[size_t(c.id)] = &c;
    return table;
  }();
  if (id < 0 || id > kMaxSpecialId) return nullptr;
  return index[size_t(id)];
}

// ---- Regular identifiers: one field each ---------------------------------

int32_t GetField(const TSettingsField& f, void* buf, int32_t* len) {
  const size_t off = size_t(f.offset);
  switch (f.kind) {
    case TSettingsKind::String:
      return WriteBufferString(ServerSettings().Get(platform::ShortStringField{off, size_t(f.capacity)}), buf, len);
    case TSettingsKind::Boolean:
      return WriteBufferBoolean(ServerSettings().Get(platform::ByteField{off}), buf, len);
    case TSettingsKind::InvertedBoolean:
      return WriteBufferBoolean(uint8_t(ServerSettings().Get(platform::ByteField{off}) ^ 1), buf, len);
    case TSettingsKind::Byte:
      return WriteBufferInteger(ServerSettings().Get(platform::ByteField{off}), buf, len);
    case TSettingsKind::Char: {
      char ch = char(ServerSettings().Get(platform::ByteField{off}));
      return WriteBufferString(std::string_view(&ch, 1), buf, len);
    }
    case TSettingsKind::Word:
      return WriteBufferInteger(ServerSettings().Get(platform::UInt16Field{off}), buf, len);
    case TSettingsKind::Int32:
      return WriteBufferInteger(ServerSettings().Get(platform::UInt32Field{off}), buf, len);
    case TSettingsKind::Schedule:
      if (*len < kScheduleBytes || !buf) return kApiOutOfRange;  // *len stays as it was
      ServerSettings().Read([&](const uint8_t* image) { std::memcpy(buf, image + off, kScheduleBytes); });
      return kScheduleBytes;
    default:
      return kApiFailed;
  }
}

int32_t SetField(const TSettingsField& f, const void* data, int32_t len) {
  const size_t off = size_t(f.offset);
  switch (f.kind) {
    case TSettingsKind::String:
      ServerSettings().Set(platform::ShortStringField{off, size_t(f.capacity)}, ReadBufferString(data, len));
      return 0;
    case TSettingsKind::Boolean:
      ServerSettings().Set(platform::ByteField{off}, ReadBufferBoolean(data, len));
      return 0;
    case TSettingsKind::InvertedBoolean:
      ServerSettings().Set(platform::ByteField{off}, uint8_t(ReadBufferBoolean(data, len) ^ 1));
      return 0;
    case TSettingsKind::Byte:
      ServerSettings().Set(platform::ByteField{off}, uint8_t(ReadBufferInteger(data, len)));
      return 0;
    case TSettingsKind::Char: {
      std::string text = ReadBufferString(data, len);
      ServerSettings().Set(platform::ByteField{off}, uint8_t(text.empty() ? 0 : text[0]));
      return 0;
    }
    case TSettingsKind::Word:
      ServerSettings().Set(platform::UInt16Field{off}, uint16_t(ReadBufferInteger(data, len)));
      return 0;
    case TSettingsKind::Int32:
      ServerSettings().Set(platform::UInt32Field{off}, ReadBufferInteger(data, len));
      return 0;
    case TSettingsKind::Schedule: {
      int32_t n = std::min(len, kScheduleBytes);
      if (data && n > 0) {
        // The first n bytes of the schedule; the rest keeps its value.
        ServerSettings().Update([&](uint8_t* image) { std::memcpy(image + off, data, size_t(n)); });
      }
      return 0;
    }
    default:
      return kApiFailed;
  }
}

}  // namespace

extern "C" int32_t GetConfigSetting(int32_t id, void* buf, int32_t* len) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!len) return kApiOutOfRange;
    if (const TSpecialCase* c = FindSpecialCase(id)) return c->get(id, buf, len);
    const TSettingsField* f = FindSettingsFieldById(id);
    if (!f || (f->access != TSettingsAccess::ReadWrite && f->access != TSettingsAccess::GetOnly))
      return kApiFailed;
    return GetField(*f, buf, len);
  });
}

extern "C" int32_t SetConfigSetting(int32_t id, const void* data, int32_t len) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!data) len = 0;  // no buffer: an empty value
    int32_t result = kApiFailed;
    if (const TSpecialCase* c = FindSpecialCase(id)) {
      if (c->set) result = c->set(id, data, len);
    } else if (const TSettingsField* f = FindSettingsFieldById(id); f && f->access == TSettingsAccess::ReadWrite) {
      result = SetField(*f, data, len);
    }
    if (result == 0) MarkConfigurationChanged();
    return result;
  });
}

extern "C" int32_t SaveConfig(void) {
  return ExportGuard(kApiFailed, [] { return SaveConfigAndNotify(true, false); });
}

extern "C" int32_t UpdateConfiguration(void) {
  return ExportGuard(kApiFailed, [] {
    static constexpr int32_t kServices[] = {0, 1, 4, 3, 2};  // SMTP, POP3, GroupWare, IM, Control
    int32_t result = 0;
    for (int32_t service : kServices) result = SendServiceMessage(service, 1280, 0, 0);
    return result;
  });
}

extern "C" int32_t ReloadServices(void) {
  return ExportGuard(kApiFailed, [] { return SendServiceMessage(2, 1299, 0, 0); });
}

extern "C" int32_t SpamIndexNow(const char* email) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (email) {
      // One account's mail: only an account that trains the index; its
      // inbox as genuine mail and its "~spam" folder as spam.
      std::string alias, domain;
      SplitAddressAliasDomain(std::string(email, strnlen(email, 255)), alias, domain, false);
      TUserSettings account;
      const int32_t index = GetUserIndex(domain.c_str(), alias.c_str());
      if (index < 0 || LoadUser(domain.c_str(), index, account.bytes.data(), int32_t(kUserSettingsSize)) < 0 ||
          !TUserSettings::User::kTrainsSpamIndex.Get(account.bytes))
        return kApiFailed;
      const std::string path = TUserSettings::User::kMailboxPath.Get(account.bytes);
      const std::string inbox = GetMailboxPath(path, TUserSettings::User::kMailboxType.Get(account.bytes) != 0, "");
      const std::string folder = GetMailboxPath(path, false, "");
      std::vector<uint8_t> context(kSMTPConnectionSize, 0);
      TNeighbourHooks& hooks = NeighbourHooks();
      try {
        if (!inbox.empty()) hooks.SubmitFolderForSpamIndexing(context.data(), inbox, false);
        if (!folder.empty()) hooks.SubmitFolderForSpamIndexing(context.data(), folder + "~spam\\", true);
      } catch (...) {
      }
      hooks.ResetConnection(context.data(), true);
    }
    SendServiceCommand(0, 1440, 0, 0, false);  // SMTP: rebuild the antispam index now
    return 0;
  });
}

extern "C" int32_t BackupConfig(const char* path) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!path) return kApiFailed;
    // The backup password, wiped however the call ends.
    struct TWiped {
      std::string text;
      ~TWiped() { platform::WipeString(text); }
    } password{ServerSettings().Get(platform::ShortStringField{28857, 63})};
    return BackupConfigArchive(std::string(path, strnlen(path, 255)), password.text, "", nullptr, 0, false, false)
               ? 0
               : kApiFailed;
  });
}

extern "C" int32_t RestoreConfig(const char* path, const char* password) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    // The password argument is never read: the configured one opens the
    // archive.
    (void)password;
    if (!path) return kApiFailed;
    struct TWiped {
      std::string text;
      ~TWiped() { platform::WipeString(text); }
    } configured{ServerSettings().Get(platform::ShortStringField{28857, 63})};
    int errorCode = 0;
    return RestoreConfigArchive(std::string(path, strnlen(path, 255)), configured.text, errorCode, "") ? 0
                                                                                                       : kApiFailed;
  });
}

// A Boolean export: 0 is its failure.
extern "C" int32_t MailboxConvertMessages(const char* path, unsigned char fromImap, int32_t unused) {
  return ExportGuard(0, [&] {
    (void)unused;
    std::string folder =
        path ? std::string(path).substr(0, std::min<size_t>(std::strlen(path), 255)) : std::string();
    // Before Init there is no mail root: a relative path would name a
    // folder below the current one.
    if (!LibraryInitialised() && !IsAbsolutePath(folder)) return 0;
    return NeighbourHooks().ConvertMailboxMessages(folder, fromImap != 0, false, false) ? 1 : 0;
  });
}

// The computed identifiers with the kind of the value their getter hands
// out: the numeric getters answer integers, every other one text.
std::vector<TAPIIdentifier> ServerComputedIdentifiers() {
  std::vector<TAPIIdentifier> ids;
  ids.reserve(std::size(kSpecialCases));
  for (const TSpecialCase& c : kSpecialCases) {
    bool integer = c.get == GetLogKindChoice || c.get == GetSwitch29787 || c.get == GetMigrationCounter ||
                   c.get == GetTimeZoneSeconds;
    if (c.get == GetSpamDatabaseValue) integer = c.id >= 479;
    if (c.get == GetAntivirusValue) integer = c.id == 330;
    ids.push_back({c.id, integer ? TAPIVariableKind::Integer : TAPIVariableKind::String});
  }
  return ids;
}
