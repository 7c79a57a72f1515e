// The settings record: the built-in image, the scrambler, loading with
// defaults, saving, the database binding and the small record and list
// routines.
//
// Lock order: global lock 5, then global lock 0, then the record's own lock
// (innermost). Nothing here calls out of this unit while it holds the
// record's lock: ApplySettingDefaults gathers what it needs from other units
// first, changes the record in one locked step, then hands the results on.
#include "core/StructureUnit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DatabaseBackEnd.h"
#include "core/DomainUnit.h"
#include "core/MessageTexts.h"
#include "core/NeighbourHooks.h"
#include "core/ServicesFuncUnit.h"
#include "core/SettingsFields.h"
#include "core/TextHelpers.h"
#include "foundation/DNSQueryUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "foundation/OutgoingBind.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/Record.h"

namespace {

using platform::BoolField;
using platform::ByteField;
using platform::DoubleField;
using platform::Int32Field;
using platform::RecordSpan;
using platform::RecordView;
using platform::ShortStringField;
using platform::UInt16Field;
using platform::UInt32Field;

// ---- Fields of the record that this unit reads or defaults

constexpr BoolField kIPv6Switch{156};
constexpr Int32Field kPool4Limit{23386};
constexpr UInt16Field kSocketTimeout{242};
constexpr BoolField kDnsCacheSwitch{238};
constexpr ShortStringField kList1048{1048, 127};
constexpr ShortStringField kServerAddresses{1176, 127};
constexpr ShortStringField kDnsServers{1304, 127};
constexpr BoolField kFlag1444{1444};
constexpr BoolField kAntivirusSwitch{1464};
constexpr ByteField kDnsTimeout{1476};
constexpr ShortStringField kDaemonAddress{1477, 31};
constexpr ShortStringField kDaemonName{1509, 31};
constexpr BoolField kFirstCpuOnly{1542};
constexpr ShortStringField kDbConnection{2356, 255};
constexpr UInt32Field kUnsignedLogBufferSize{2878};
constexpr BoolField kFlag3384{3384};
constexpr ShortStringField kArchiveDir{3385, 240};
constexpr ShortStringField kList3641{3641, 127};
constexpr ShortStringField kAddressList4577{4577, 255};
constexpr Int32Field kPool1Limit{21392};
constexpr Int32Field kDnsRetries{22136};
constexpr Int32Field kDnsCacheSize{22142};
constexpr ByteField kEngineOption{22205};
constexpr Int32Field kPool3Limit{22213};
constexpr ShortStringField kBackupMask{22287, 255};
constexpr int32_t kBackupSchedule = 22543;
constexpr Int32Field kBackupOption{22827};
constexpr ByteField kSubAddressChar{24186};
constexpr ShortStringField kAddressList24759{24759, 255};
constexpr ShortStringField kGroupwareAdmin{26710, 127};
constexpr Int32Field kPool5Limit{29449};
constexpr ShortStringField kSettingsPassword{29586, 63};
constexpr Int32Field kProcessTimeout{29783};
constexpr ShortStringField kCharsetName{30365, 31};

// Layout of a TSchedule value and of its items.
constexpr int32_t kScheduleSize = 284;
constexpr int32_t kScheduleItemOffset = 4;
constexpr int32_t kScheduleItemDays = 0;   // seven day flags
constexpr int32_t kScheduleItemMode = 7;   // mode byte
constexpr int32_t kScheduleItemTime = 8;   // time of day as a day fraction

// Fields of the account record reached by AccessSplitAccountValue.
constexpr UInt16Field kAccountSplitHigh{1018};
constexpr UInt16Field kAccountSplitLow{1024};

// Zero fields that take a fixed value at every load, in the order they are
// applied. Words and int32 are told apart by width.
struct TFixedDefault {
  int32_t offset;
  uint8_t width;  // 2 word, 4 int32
  int32_t value;
};

// Step 9 and the port numbers.
constexpr TFixedDefault kPortDefaults[] = {
    {1458, 2, 32768},
    // Ports.
    {1028, 2, 25},    {252, 2, 366},    {1461, 2, 465},   {1024, 2, 110},   {1026, 2, 995},
    {1038, 2, 143},   {1030, 2, 993},   {1036, 2, 32000}, {1040, 2, 32001}, {250, 2, 389},
    {248, 2, 636},    {228, 2, 5222},   {230, 2, 5223},   {167, 2, 5269},   {160, 2, 5229},
    {21384, 2, 21},   {21386, 2, 990},  {22217, 2, 161},  {30065, 2, 32002}, {24755, 2, 5060},
    {28047, 4, 5061}, {22219, 2, 13},   {30398, 2, 1080},
};

// Counts, sizes and limits, applied after the address list.
constexpr TFixedDefault kLimitDefaults[] = {
    {25666, 4, 10000}, {25670, 4, 64}, {7016, 4, 2880},
};

constexpr TFixedDefault kCountDefaults[] = {
    {21396, 4, 256}, {21400, 4, 256}, {21404, 4, 256}, {21408, 4, 256}, {21412, 4, 256},
    {21416, 4, 256}, {21420, 4, 256}, {21424, 4, 256}, {1552, 4, 256},
    {1548, 4, 1},    {22128, 4, 1},
    {1556, 4, 40},   {1560, 4, 40},   {1564, 2, 40},   {22124, 4, 40},  {21372, 4, 40},
    {222, 4, 40},    {21752, 4, 40},
    {1566, 2, 5000}, {233, 4, 10},    {1544, 4, 8},
};

constexpr char kDefaultAddressList[] = "127.0.0.1;192.168.*.*;10.*.*.*;172.16-31.*.*";
constexpr char kBackupNameMask[] = "backup\\\"yyyymmdd\".zip";
static_assert(sizeof(kBackupNameMask) - 1 == 21);

constexpr int32_t kMaxLogBufferSize = 5242880;
constexpr int32_t kBuiltInDnsCacheSize = 128;

// ---- Process-wide values

std::atomic<int32_t> gSettingsFileTime{0};
std::atomic<uint8_t> gLoadedPathMode{0};
std::atomic<bool> gSubdomainFile{false};
std::atomic<int32_t> gSocketTimeoutMs{60000};
std::atomic<int32_t> gProcessTimeoutMs{1800000};
std::atomic<int32_t> gDnsCacheSize{kBuiltInDnsCacheSize};
std::atomic<bool> gIPv6Enabled{false};
std::atomic<bool> gDnsConfigCreated{false};
// See ServerSettingsForeign.
std::atomic<bool> gSettingsForeign{false};

platform::Mutex gValuesMutex;  // guards the strings below
std::string gIPv6DnsServers;
std::string gDefaultCharset;
std::string gRememberedDbConnection;

void StoreText(std::string& slot, std::string value) {
  std::lock_guard<platform::Mutex> g(gValuesMutex);
  slot = std::move(value);
}

std::string LoadText(const std::string& slot) {
  std::lock_guard<platform::Mutex> g(gValuesMutex);
  return slot;
}

std::string SettingsFileName() { return GetConfigDir() + "settings.cfg"; }

void DefaultIfZero(RecordSpan rec, const TFixedDefault& d) {
  if (d.width == 2) {
    UInt16Field f{size_t(d.offset)};
    if (f.Get(rec) == 0) f.Set(rec, uint16_t(d.value));
  } else {
    Int32Field f{size_t(d.offset)};
    if (f.Get(rec) == 0) f.Set(rec, d.value);
  }
}

template <typename F, typename V>
void DefaultIfEmpty(RecordSpan rec, const F& field, const V& value) {
  if (field.Get(rec) == V{}) field.Set(rec, value);
}

void DefaultTextIfEmpty(RecordSpan rec, const ShortStringField& field, const std::string& value) {
  if (field.Get(rec).empty()) field.Set(rec, value);
}

// What the defaults take from outside the record, gathered before the
// record's lock is taken.
struct TDefaultInputs {
  std::string installDir;
  TPathOverrides overrides;
  std::string groupwarePassword;  // fresh unique ids, used only when needed
  std::string settingsPassword;
  std::string systemDnsServers;
};

// What the defaults hand to other units once the record's lock is released.
struct TDefaultOutputs {
  uint8_t loadedPathMode = 0;
  int32_t dnsCacheSize = 0;
  int32_t socketTimeoutMs = 0;
  int32_t processTimeoutMs = 0;
  int32_t poolLimits[6] = {};  // index = pool number
  std::string mailDir;
  std::string ipv6DnsServers;
  std::string serverAddresses;
  bool ipv6 = false;
  std::string charset;
};

// fileBytes: the bytes about to be laid over the record (none for a plain
// defaults run), so that a field is judged as it will be.
TDefaultInputs GatherDefaultInputs(const uint8_t* fileBytes, size_t fileLength) {
  TDefaultInputs in;
  in.installDir = GetInstallDir();
  in.overrides = GetPathOverrides();
  in.groupwarePassword = MakeUniqueHexID();
  in.settingsPassword = MakeUniqueHexID();
  TServerSettingsImage pending = ServerSettings().Snapshot();
  if (fileLength) std::memcpy(pending.data(), fileBytes, std::min(fileLength, kServerSettingsSize));
  if (kDnsServers.Get(RecordView(pending)).empty()) in.systemDnsServers = GetSystemDNSServers();
  return in;
}

// The defaulting steps that change the record, in their order. Runs under
// the record's exclusive lock: calls nothing outside this unit.
void ApplyRecordDefaults(RecordSpan rec, bool firstRun, const TDefaultInputs& in,
                         TDefaultOutputs& out) {
  // 1-3: engine option, path separator, path mode moved out.
  if (kEngineOption.Get(rec) == 0) kEngineOption.Set(rec, 1);
  kSettingsPathSeparator.Set(rec, uint8_t('\\'));
  out.loadedPathMode = kSettingsPathMode.Get(rec);
  kSettingsPathMode.Set(rec, 0);

  // 4-5: folders.
  DefaultTextIfEmpty(rec, kSettingsTempDir, in.installDir + "temp\\");
  DefaultTextIfEmpty(rec, kSettingsMailDir, in.installDir + "mail\\");
  DefaultTextIfEmpty(rec, kSettingsLogsDir, in.installDir + "logs\\");
  for (const ShortStringField& f : {kSettingsTempDir, kSettingsMailDir, kSettingsLogsDir})
    f.Set(rec, NormalizeDirPath(f.Get(rec), true, false));
  kArchiveDir.Set(rec, NormalizeDirPath(kArchiveDir.Get(rec), true, false));

  // 6-7: groupware administrator and settings password.
  if (kGroupwareAdmin.Get(rec).empty()) {
    kGroupwareAdmin.Set(rec, "gwsuperuser");
    kSettingsGroupwarePassword.Set(rec, in.groupwarePassword);
  }
  DefaultTextIfEmpty(rec, kSettingsPassword, in.settingsPassword);

  // 9, 14: ports and the word before them.
  DefaultIfZero(rec, kPortDefaults[0]);

  // 10-13: DNS.
  DefaultTextIfEmpty(rec, kDnsServers, in.systemDnsServers);
  if (kDnsRetries.Get(rec) == 0) kDnsRetries.Set(rec, 1);
  if (kDnsCacheSize.Get(rec) == 0) kDnsCacheSize.Set(rec, kBuiltInDnsCacheSize);
  if (kDnsTimeout.Get(rec) == 0) kDnsTimeout.Set(rec, 3);
  out.dnsCacheSize = kDnsCacheSize.Get(rec);
  DefaultIfZero(rec, {28853, 4, 5});

  for (size_t i = 1; i < std::size(kPortDefaults); ++i) DefaultIfZero(rec, kPortDefaults[i]);

  // 15-17.
  DefaultTextIfEmpty(rec, kAddressList24759, kDefaultAddressList);
  for (const TFixedDefault& d : kLimitDefaults) DefaultIfZero(rec, d);
  DefaultTextIfEmpty(rec, kDaemonAddress, "MAILER-DAEMON");
  DefaultTextIfEmpty(rec, kDaemonName, "Mail Delivery Subsystem");

  // 18-20.
  for (const TFixedDefault& d : kCountDefaults) DefaultIfZero(rec, d);
  if (ByteField{7008}.Get(rec) == 0) ByteField{7008}.Set(rec, 20);

  // 21-24: time-outs.
  if (kSocketTimeout.Get(rec) == 0) kSocketTimeout.Set(rec, 300);
  out.socketTimeoutMs = int32_t(kSocketTimeout.Get(rec)) * 1000;
  if (kProcessTimeout.Get(rec) == 0) kProcessTimeout.Set(rec, 1800);
  out.processTimeoutMs = int32_t(int64_t(kProcessTimeout.Get(rec)) * 1000);
  DefaultIfZero(rec, {7010, 2, 45});
  DefaultIfZero(rec, {29187, 4, 5});

  // 25.
  if (kAntivirusSwitch.Get(rec) && kFlag1444.Get(rec)) kFlag1444.Set(rec, false);

  // 26: lists.
  for (const ShortStringField& f : {kSettingsHostName, kList1048, kDnsServers, kServerAddresses, kList3641})
    f.Set(rec, CutTo(NormalizeListSeparators(f.Get(rec), false), 127));
  kAddressList4577.Set(rec, CutTo(NormalizeListSeparators(kAddressList4577.Get(rec), false), 255));
  kDbConnection.Set(rec, CutTo(NormalizeListSeparators(kDbConnection.Get(rec), true), 255));

  // 27: path.dat overrides (the log name tag is handed on afterwards).
  if (!in.overrides.serverName.empty()) kSettingsHostName.Set(rec, CutTo(in.overrides.serverName, 127));
  if (!in.overrides.hostAddress.empty())
    kServerAddresses.Set(rec, CutTo(in.overrides.hostAddress, 127));

  // 28.
  DefaultIfZero(rec, {26967, 4, 100});
  DefaultIfZero(rec, {26971, 4, 128});
  DefaultIfZero(rec, {28052, 4, 1800});

  // 29: pool limits (applied afterwards).
  out.poolLimits[1] = kPool1Limit.Get(rec);
  out.poolLimits[3] = kPool3Limit.Get(rec);
  out.poolLimits[4] = kPool4Limit.Get(rec);
  out.poolLimits[5] = kPool5Limit.Get(rec);

  // 30.
  DefaultIfZero(rec, {22831, 4, 1000});
  if (kSubAddressChar.Get(rec) == 0) kSubAddressChar.Set(rec, uint8_t(':'));

  // 31, 33: values for the queue folders and the IPv6 code.
  out.mailDir = kSettingsMailDir.Get(rec);
  out.ipv6DnsServers = kDnsServers.Get(rec);
  out.ipv6 = kIPv6Switch.Get(rec);
  out.serverAddresses = kServerAddresses.Get(rec);

  // 34: first run only.
  if (firstRun) {
    kFlag3384.Set(rec, true);
    kBackupMask.Set(rec, kBackupNameMask);
    kBackupOption.Set(rec, 5);
    const size_t item = size_t(kBackupSchedule + kScheduleItemOffset);
    UInt16Field{size_t(kBackupSchedule)}.Set(rec, 1);
    for (size_t d = 0; d < 7; ++d) BoolField{item + kScheduleItemDays + d}.Set(rec, true);
    ByteField{item + kScheduleItemMode}.Set(rec, 1);
    DoubleField{item + kScheduleItemTime}.Set(rec, 2.0 / 24.0);
    kCharsetName.Set(rec, "utf8");
  }
  out.charset = kCharsetName.Get(rec);

  // 8, 36: the limits, in one routine with the text form's set (4097). No
  // step between 8 and 36 reads or changes these two fields, so both run
  // here, after every default.
  ApplySettingLimits(rec);
}

std::string QueueFolder(const std::string& override, const std::string& fallback) {
  return override.empty() ? fallback : NormalizeDirPath(override, true, false);
}

// The defaulting steps that reach other units, in their order, after the
// record has been changed.
void HandOnDefaults(const TDefaultInputs& in, const TDefaultOutputs& out) {
  gLoadedPathMode = out.loadedPathMode;
  gDnsCacheSize = out.dnsCacheSize;
  gSocketTimeoutMs = out.socketTimeoutMs;
  gProcessTimeoutMs = out.processTimeoutMs;
  SetLogNameTag(Trim(in.overrides.logNameTag));
  // Pool 2 takes the limit held by the antispam settings.
  for (int pool : {1, 3, 4, 5}) GetPoolSemaphore(pool).SetLimit(out.poolLimits[pool]);
  GetPoolSemaphore(2).SetLimit(NeighbourHooks().GetAntispamProcessingLimit());
  const TPathOverrides& ov = in.overrides;
  SetQueueFolders(QueueFolder(ov.outgoingDir, out.mailDir + "_outgoing\\"),
                  QueueFolder(ov.incomingDir, out.mailDir + "_incoming\\"),
                  QueueFolder(ov.retryDir, out.mailDir + "_outgoing\\retry\\"));
  NormalizeSyncMLURL();
  StoreText(gIPv6DnsServers, out.ipv6DnsServers);
  gIPv6Enabled = out.ipv6;
  // Foundation's copies: the DNS cache size, the sockets' time-out and IPv6
  // switch, and where outgoing connections are made from.
  SetDNSCacheMaxEntries(out.dnsCacheSize);
  SetDefaultSocketTimeout(out.socketTimeoutMs);
  SetSocketIPv6Switch(out.ipv6);
  SetOutgoingBindSettings(GetOutgoingBindAddress(), out.serverAddresses);
  ResetPrimaryDomainBindingFlag();
  StoreText(gDefaultCharset, out.charset);
  RememberServiceStartModes();
}

// Optionally lays file bytes over the record, then applies the defaults,
// all in one step under the record's lock.
void LoadAndApplyDefaults(const uint8_t* fileBytes, size_t fileLength, bool firstRun) {
  TDefaultInputs in;
  try {
    in = GatherDefaultInputs(fileBytes, fileLength);
  } catch (...) {
    if (fileLength) ServerSettings().Replace(fileBytes, fileLength, 0);
    throw;
  }
  TDefaultOutputs out;
  ServerSettings().Update([&](uint8_t* image) {
    if (fileLength) std::memcpy(image, fileBytes, std::min(fileLength, kServerSettingsSize));
    ApplyRecordDefaults(RecordSpan(image, kServerSettingsSize), firstRun, in, out);
  });
  HandOnDefaults(in, out);
}

void WriteNumber(RecordSpan rec, const TSettingsField& f) {
  for (int32_t i = 0; i < f.size && i < 8; ++i) rec[size_t(f.offset + i)] = uint8_t(uint64_t(f.initialNumber) >> (8 * i));
}

TServerSettingsImage BuildInitialImage() {
  TServerSettingsImage image{};
  RecordSpan rec(image);
  for (const TSettingsField& f : SettingsFields()) {
    if (f.kind == TSettingsKind::String) {
      if (f.initialText) ShortStringField{size_t(f.offset), size_t(f.capacity)}.Set(rec, f.initialText);
    } else if (f.initialNumber != 0) {
      WriteNumber(rec, f);
    }
  }
  return image;
}

}  // namespace

// ---- The record ---------------------------------------------------------------

const TServerSettingsImage& InitialServerSettingsImage() {
  static const TServerSettingsImage image = BuildInitialImage();
  return image;
}

TServerSettings::TServerSettings()
    : master_(InitialServerSettingsImage()), words_(new std::atomic<uint64_t>[kWordCount]) {
  for (size_t i = 0; i < kWordCount; ++i) words_[i].store(0, std::memory_order_relaxed);
  Publish(0, kServerSettingsSize);
}

void TServerSettings::Replace(const uint8_t* data, size_t length, size_t offset) {
  if (!data || offset >= master_.size()) return;
  length = std::min(length, master_.size() - offset);
  std::lock_guard<platform::Mutex> g(mu_);
  std::memmove(master_.data() + offset, data, length);
  Publish(offset, length);
}

void TServerSettings::Publish(size_t offset, size_t length) {
  if (length == 0 || offset >= kServerSettingsSize) return;
  length = std::min(length, kServerSettingsSize - offset);
  const size_t first = offset / 8;
  const size_t last = (offset + length - 1) / 8;
  // Odd sequence: a write is under way; readers retry.
  const uint64_t seq = sequence_.load(std::memory_order_relaxed);
  sequence_.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t w = first; w <= last; ++w) {
    uint8_t bytes[8] = {};
    size_t begin = w * 8;
    size_t n = std::min<size_t>(8, kServerSettingsSize - begin);
    std::memcpy(bytes, master_.data() + begin, n);
    words_[w].store(platform::record_detail::LoadLE<uint64_t>(bytes), std::memory_order_relaxed);
  }
  sequence_.store(seq + 2, std::memory_order_release);
}

void TServerSettings::CopyWords(size_t first, size_t count, uint64_t* out) const {
  for (;;) {
    const uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    for (size_t i = 0; i < count; ++i) out[i] = words_[first + i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) return;
  }
}

TServerSettings& ServerSettings() {
  static TServerSettings settings;
  return settings;
}

int64_t ConfigNumber(int32_t id) {
  const TSettingsField* f = FindSettingsFieldById(id);
  if (!f) return 0;
  const size_t at = size_t(f->offset);
  switch (f->kind) {
    case TSettingsKind::Int32:
      return ServerSettings().Get(platform::Int32Field{at});
    case TSettingsKind::Word:
      return ServerSettings().Get(platform::UInt16Field{at});
    case TSettingsKind::Byte:
    case TSettingsKind::Boolean:
    case TSettingsKind::Char:
      return ServerSettings().Get(platform::ByteField{at});
    case TSettingsKind::InvertedBoolean:
      return ServerSettings().Get(platform::ByteField{at}) == 0 ? 1 : 0;
    default:
      return 0;
  }
}

std::string ConfigText(int32_t id) {
  const TSettingsField* f = FindSettingsFieldById(id);
  if (!f || f->kind != TSettingsKind::String) return {};
  return ServerSettings().Get(platform::ShortStringField{size_t(f->offset), size_t(f->capacity)});
}

bool SetConfigFromText(int32_t id, const std::string& text) {
  const TSettingsField* f = FindSettingsFieldById(id);
  if (!f || f->access != TSettingsAccess::ReadWrite) return false;
  const size_t at = size_t(f->offset);
  const int64_t n = TextToInteger(text, true);
  switch (f->kind) {
    case TSettingsKind::String:
      return ServerSettings().Set(platform::ShortStringField{at, size_t(f->capacity)}, text.substr(0, size_t(f->capacity)));
    case TSettingsKind::Int32:
      return ServerSettings().Set(platform::Int32Field{at}, int32_t(n));
    case TSettingsKind::Word:
      return ServerSettings().Set(platform::UInt16Field{at}, uint16_t(n));
    case TSettingsKind::Byte:
    case TSettingsKind::Boolean:
    case TSettingsKind::Char:
      return ServerSettings().Set(platform::ByteField{at}, uint8_t(n));
    case TSettingsKind::InvertedBoolean:
      return ServerSettings().Set(platform::ByteField{at}, uint8_t(n == 0 ? 1 : 0));
    default:
      return false;
  }
}

void ScrambleRecord(uint8_t* buffer, size_t length, size_t startOffset) {
  if (!buffer) return;
  for (size_t i = 0; i < length; ++i) buffer[i] ^= kRecordScrambleTable[(i + startOffset) & 15];
}

// ---- Loading and saving ----------------------------------------------------------

bool LoadServerSettings(bool missingIsError, bool skipPostLoadStep, bool createCaches) {
  const std::string fileName = SettingsFileName();
  platform::TDosDateTime fileTime = GetFileAgeByName(fileName, false);
  gSettingsFileTime = fileTime == -1 ? 0 : fileTime;
  StoreText(gRememberedDbConnection, ServerSettings().Get(kDbConnection));
  if (GetInstallDir().empty()) SetInstallDir(CutTo(GetConfigDir() + "..\\", 255));

  bool present = false;
  {
    TGlobalLockGuard settingsLock(5);
    TGlobalLockGuard configLock(0);
    try {
      // Read and unscramble into a buffer of our own; the record changes
      // only in the one locked step below, together with its defaults.
      std::vector<uint8_t> buffer(kServerSettingsSize);
      size_t got = 0;
      platform::File file;
      if (file.Open(fileName, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) == 0) {
        // A read error ends the locked part like any other failure: the
        // record is left as it was.
        if (file.Read(buffer.data(), buffer.size(), got) != 0) throw std::runtime_error("settings read");
        file.Close();
        ScrambleRecord(buffer.data(), got, 0);
        present = true;
      }
      LoadAndApplyDefaults(buffer.data(), got, !present);
      // The local file's bytes replaced a record taken from another server.
      if (present) gSettingsForeign.store(false);
      LoadBindSettings();
      if (auto loadSpam = NeighbourHooks().LoadSaveSpamSettings) loadSpam("", false);
      LoadMessageTexts();
    } catch (...) {
      // A failing step ends the locked part; the DNS and post-load steps
      // still run.
    }
  }

  // An installation's work folders are there from its first load on (a new
  // one has only its configuration folder); the built-in record of a
  // folder without settings makes none.
  if (present) MakeWorkFolders();

  gSubdomainFile = FileExistsByName(GetConfigDir() + "subdomains.dat", false);
  if (!gDnsConfigCreated.exchange(true)) EnsureDNSResolverConfig();
  {
    TServerSettingsImage s = ServerSettings().Snapshot();
    RecordView rec(s);
    SetDNSResolverConfig(kDnsServers.Get(rec), kDnsTimeout.Get(rec), kDnsCacheSwitch.Get(rec),
                         kDnsRetries.Get(rec));
  }

  if (!skipPostLoadStep) {
    ReconnectDatabaseIfChanged();
    LoadDomainList();
    // Only a service host is moved onto the settings' processors: a program
    // that merely loads the library keeps its own.
    if (IsServiceHost()) SetProcessCpuAffinity(!ServerSettings().Get(kFirstCpuOnly));
    if (createCaches) {
      TGlobalLockGuard configLock(0);
      try {
        InitAccountCache();
        InitDomainCache();
      } catch (...) {
      }
    }
  }
  return present || !missingIsError;
}

void ApplySettingDefaults(bool firstRun) { LoadAndApplyDefaults(nullptr, 0, firstRun); }

void ResetServerSettingsToBuiltIn() {
  TGlobalLockGuard configLock(0);
  ForgetDomainList();
  ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
  RememberServiceStartModes();
}

void ApplySettingLimits(platform::RecordSpan rec) {
  // 8: log buffer size (0: the built-in size).
  if (kUnsignedLogBufferSize.Get(rec) > uint32_t(kMaxLogBufferSize)) kUnsignedLogBufferSize.Set(rec, 0);
  // 36: domain count.
  if (kSettingsDomainCount.Get(rec) > kMaxDomainCount) kSettingsDomainCount.Set(rec, kMaxDomainCount);
}

bool SaveServerSettings(bool skipDomainList, bool touchDateOnly) {
  bool tried = false;
  bool ok = true;
  {
    TGlobalLockGuard configLock(0);
    try {
      const std::string configDir = GetConfigDir();
      std::string list;
      if (!skipDomainList && GetDomainListImage(list)) {
        tried = true;
        ok = SaveStringToFile(list, configDir + "domains.cfg", false, false, false, false) && ok;
      }
      const std::string fileName = configDir + "settings.cfg";
      tried = true;
      if (touchDateOnly) {
        ok = platform::SetFileModifyTime(fileName, false, platform::WallMicros() / 1000000) == 0 && ok;
      } else {
        TServerSettingsImage image = ServerSettings().Snapshot();
        ScrambleRecord(image.data(), image.size(), 0);
        std::string bytes(reinterpret_cast<const char*>(image.data()), image.size());
        ok = SaveStringToFile(bytes, fileName, false, false, false, true) && ok;
        // The settings hold passwords: their folder is not listable by others.
        CloseFolderToOthersByName(configDir, false);
      }
    } catch (...) {
      ok = false;
    }
    if (DatabaseLibraryLoaded()) {
      UseDatabasePool(true);
      try {
        CallDBLoadConfig(GetInstallDir().c_str());
      } catch (...) {
      }
      UseDatabasePool(false);
    }
  }
  ApplyServiceStartModes();
  return tried && ok;
}

void ReconnectDatabaseIfChanged() {
  if (!DatabaseLibraryLoaded()) return;
  if (ServerSettings().Get(kDbConnection) != LoadText(gRememberedDbConnection))
    EnsureDatabaseLayer(true);
}

bool EnsureDatabaseLayer(bool force) {
  if (DatabaseLibraryLoaded() && !force) return true;
  if (!LoadDatabaseLibrary()) return false;
  const std::string connection = ServerSettings().Get(kDbConnection);
  const std::string installDir = GetInstallDir();
  UseDatabasePool(true);
  try {
    CallDBSetConnection(connection.c_str());
    CallDBLoadConfig(installDir.c_str());
  } catch (...) {
  }
  UseDatabasePool(false);
  return true;
}

// ---- Process-wide values ------------------------------------------------------------

void MarkServerSettingsForeign() { gSettingsForeign.store(true); }
bool ServerSettingsForeign() { return gSettingsForeign.load(); }
void ClearServerSettingsForeignForTest() { gSettingsForeign.store(false); }
int32_t GetLoadedSettingsFileTime() { return gSettingsFileTime; }
uint8_t GetLoadedPathMode() { return gLoadedPathMode; }
bool SubdomainFileExists() { return gSubdomainFile; }
int32_t GetDefaultSocketTimeoutMs() { return gSocketTimeoutMs; }
int32_t GetProcessTimeoutMs() { return gProcessTimeoutMs; }
int32_t GetDNSCacheSize() { return gDnsCacheSize; }
bool GetIPv6Enabled() { return gIPv6Enabled; }
std::string GetIPv6DNSServers() { return LoadText(gIPv6DnsServers); }
std::string GetDefaultCharsetName() { return LoadText(gDefaultCharset); }
std::string GetRememberedDatabaseConnection() { return LoadText(gRememberedDbConnection); }

// ---- Record and list routines -------------------------------------------------------

std::string FirstListItem(const std::string& text) {
  size_t p = text.find(';');
  return p == std::string::npos ? text : text.substr(0, p);
}

std::string NormalizeListSeparators(const std::string& text, bool keepBlanks) {
  std::string s = Trim(text);
  if (s.find_first_of(", ") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ',') {
      out += ';';
    } else if (c == ' ' && !keepBlanks) {
      continue;
    } else {
      out += c;
    }
  }
  return out;
}

int32_t AccessSplitAccountValue(platform::RecordSpan account, int32_t value, bool write) {
  if (!write) return AccessSplitAccountValue(platform::RecordView(account));
  kAccountSplitHigh.Set(account, uint16_t(uint32_t(value) >> 16));
  kAccountSplitLow.Set(account, uint16_t(uint32_t(value) & 0xFFFF));
  return 0;
}

int32_t AccessSplitAccountValue(platform::RecordView account) {
  uint32_t high = kAccountSplitHigh.Get(account);
  uint32_t low = kAccountSplitLow.Get(account);
  return int32_t(high * 65536u + low);
}

bool AppendFileToFile(const std::string& target, const std::string& source) {
  platform::File out;
  if (out.Open(target, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenExisting) != 0)
    return false;
  int64_t oldSize = 0;
  if (out.Size(oldSize) != 0 || out.Seek(oldSize) != 0) return false;
  platform::File in;
  if (in.Open(source, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0)
    return false;
  std::vector<uint8_t> block(65536);
  int error = 0;
  for (;;) {
    size_t got = 0;
    error = in.Read(block.data(), block.size(), got);
    if (error || got == 0) break;
    error = out.Write(block.data(), got);
    if (error || got < block.size()) break;
  }
  in.Close();
  if (error) {
    // Nothing half-appended stays behind, and the answer is false: the
    // outgoing queue then drops its file instead of handing a cut message
    // to the SMTP service.
    out.Truncate(oldSize);
    out.Close();
    WriteServiceLog(CurrentThreadId(), 12, "smtp.exe",
                    "Error by joining message to be placed into outgoing queu");
    return false;
  }
  return out.Close() == 0;
}
