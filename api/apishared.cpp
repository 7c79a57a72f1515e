// The library's initialisation and state, the buffer routines and the date
// and time buffer exports.
#include "api/apishared.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/BackupUnit.h"
#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/DomainUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Registry.h"

namespace {

// The frame's state. The flags and the file time are atomics; the last Init
// path is a string under its own mutex (the fast path reads it without
// taking the global locks).
std::atomic<bool> g_initialised{false};
std::atomic<bool> g_configurationChanged{false};
// Set once an Init has fixed the installation and configuration folders;
// before that SaveConfig has nowhere to write.
std::atomic<bool> g_foldersFixed{false};
std::atomic<platform::TDosDateTime> g_settingsFileTime{0};

platform::Mutex g_textMutex;
std::string g_lastInitPath;
std::string g_installDirText;
// The configuration folder the settings record in memory belongs to: the
// one it was loaded from, or the one a refused Init left the built-in
// record on; empty before any Init. A save writes the record there only.
std::string g_recordConfigDir;
// The record came from a load of g_recordConfigDir (edits aside). Only
// then does the library's own save leave nothing for the next Init to read.
std::atomic<bool> g_recordLoaded{false};

// A refused Init: the folders now name an installation without
// settings.cfg. A record of another installation (with its domain list and
// secrets) is dropped for the built-in one, so that a save writes nothing
// of it here and a first save starts this installation as on a library
// that loaded nothing; edits made on this installation are kept. Called
// under global locks 5 and 0.
void KeepRecordOnlyForItsInstallation() {
  const std::string configDir = GetConfigDir();
  {
    std::lock_guard<platform::Mutex> g(g_textMutex);
    if (g_recordConfigDir == configDir) return;
    g_recordConfigDir = configDir;
  }
  g_recordLoaded.store(false);
  ResetServerSettingsToBuiltIn();
  InitServerPaths();  // the folder values it writes into the record
  g_configurationChanged.store(false);
}

void SetLastInitPath(const std::string& path) {
  std::lock_guard<platform::Mutex> g(g_textMutex);
  g_lastInitPath = path;
}

bool LastInitPathIs(std::string_view path) {
  std::lock_guard<platform::Mutex> g(g_textMutex);
  return g_lastInitPath == path;
}

void WriteDouble(void* buf, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  auto* p = static_cast<uint8_t*>(buf);
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(bits >> (8 * i));
}

double ReadDouble(const void* buf) {
  const auto* p = static_cast<const uint8_t*>(buf);
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= uint64_t(p[i]) << (8 * i);
  double value;
  std::memcpy(&value, &bits, 8);
  return value;
}

// Day counts of 0001-01-01 and of 9999-12-31 + 1: the range of dates.
constexpr double kFirstDay = -693593.0;
constexpr double kEndDay = 2958466.0;

// Decodes a day count; false (nothing decoded) for values no calendar date
// stands for (not finite, before year 1 or after year 9999).
bool DecodeDayCount(double value, platform::DateParts& parts) {
  if (!std::isfinite(value) || value < kFirstDay || value >= kEndDay) return false;
  parts = platform::DecodeDateTime(value);
  return true;
}

}  // namespace

// ---- Buffers ------------------------------------------------------------------

std::string ReadBufferString(const void* data, int32_t len) {
  if (!data || len <= 0) return std::string();
  return Trim(std::string_view(static_cast<const char*>(data), size_t(len)));
}

uint8_t ReadBufferBoolean(const void* data, int32_t len) {
  if (!data || len <= 0) return 0;
  if (len == 2 || len == 4) return ReadBufferInteger(data, len) != 0 ? 1 : 0;
  return *static_cast<const uint8_t*>(data);
}

uint32_t ReadBufferInteger(const void* data, int32_t len) {
  if (!data || len <= 0) return 0;
  if (len > 4) len = 4;
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t value = 0;
  for (int32_t i = 0; i < len; ++i) value |= uint32_t(p[i]) << (8 * i);
  return value;
}

bool ApiLength(size_t size, int32_t& length) {
  if (size > size_t(INT32_MAX)) return false;
  length = int32_t(size);
  return true;
}

int32_t WriteBufferString(std::string_view text, void* buf, int32_t* len) {
  if (!len) return kApiOutOfRange;
  int32_t size = 0;
  if (!ApiLength(text.size(), size)) return kApiFailed;
  if (!buf || *len < size) {
    *len = size;
    return kApiOutOfRange;
  }
  if (size > 0) std::memcpy(buf, text.data(), size_t(size));
  return size;
}

int32_t WriteBufferZeroFilled(std::string_view text, void* buf, int32_t len) {
  int32_t size = 0;
  if (!ApiLength(text.size(), size)) return kApiFailed;
  if (!buf || len < size) return kApiOutOfRange;
  if (len > 0) std::memset(buf, 0, size_t(len));
  if (size > 0) std::memcpy(buf, text.data(), size_t(size));
  return size;
}

int32_t WriteBufferBoolean(uint8_t value, void* buf, int32_t* len) {
  if (!len) return kApiOutOfRange;
  if (*len < 1 || !buf) {
    *len = 1;
    return kApiOutOfRange;
  }
  *static_cast<uint8_t*>(buf) = value;
  return 1;
}

int32_t WriteBufferInteger(uint32_t value, void* buf, int32_t* len) {
  if (!len) return kApiOutOfRange;
  if (*len > 4) *len = 4;
  if (*len < 1 || !buf) {
    *len = *len < 1 ? 1 : *len;
    return kApiOutOfRange;
  }
  auto* p = static_cast<uint8_t*>(buf);
  for (int32_t i = 0; i < *len; ++i) p[i] = uint8_t(value >> (8 * i));
  return *len;
}

// ---- Date and time buffers ------------------------------------------------------

extern "C" int32_t SetBufferDate(void* buf, int32_t len, int32_t year, int32_t month, int32_t day) {
  return ExportGuard(kApiFailed, [&] {
    if (!buf || len < 8) return kApiOutOfRange;
    platform::TDateTime value = 0.0;
    if (!platform::TryEncodeDate(uint16_t(year), uint16_t(month), uint16_t(day), value)) value = 0.0;
    WriteDouble(buf, value);
    return 0;
  });
}

extern "C" int32_t SetBufferTime(void* buf, int32_t len, int32_t hour, int32_t minute, int32_t second,
                                 int32_t msec) {
  return ExportGuard(kApiFailed, [&] {
    if (!buf || len < 8) return kApiOutOfRange;
    platform::TDateTime value = 0.0;
    if (!platform::TryEncodeTime(uint16_t(hour), uint16_t(minute), uint16_t(second), uint16_t(msec), value))
      value = 0.0;
    WriteDouble(buf, value);
    return 0;
  });
}

extern "C" int32_t GetBufferDate(const void* buf, int32_t len, int32_t* year, int32_t* month, int32_t* day) {
  return ExportGuard(kApiFailed, [&] {
    if (year) *year = 0;
    if (month) *month = 0;
    if (day) *day = 0;
    if (!buf || len < 8 || !year || !month || !day) return kApiOutOfRange;
    platform::DateParts parts;
    if (DecodeDayCount(ReadDouble(buf), parts)) {
      *year = parts.year;
      *month = parts.month;
      *day = parts.day;
    }
    return 0;
  });
}

extern "C" int32_t GetBufferTime(const void* buf, int32_t len, int32_t* hour, int32_t* minute,
                                 int32_t* second, int32_t* msec) {
  return ExportGuard(kApiFailed, [&] {
    if (hour) *hour = 0;
    if (minute) *minute = 0;
    if (second) *second = 0;
    if (msec) *msec = 0;
    if (!buf || len < 8 || !hour || !minute || !second || !msec) return kApiOutOfRange;
    platform::DateParts parts;
    if (DecodeDayCount(ReadDouble(buf), parts)) {
      *hour = parts.hour;
      *minute = parts.minute;
      *second = parts.second;
      *msec = parts.msec;
    }
    return 0;
  });
}

// ---- Initialisation --------------------------------------------------------------

bool LibraryInitialised() { return g_initialised.load(std::memory_order_acquire); }

// One stat of the file (no folder listing): this is all the fast path of
// Init costs besides a string compare.
platform::TDosDateTime GetSettingsFileTime() {
  platform::FileInfo info;
  if (platform::GetFileInfo(GetConfigDir() + "settings.cfg", false, info) != 0) return 0;
  return info.dosTime;
}

platform::TDosDateTime RecordedSettingsFileTime() { return g_settingsFileTime.load(); }

std::string LastInitPath() {
  std::lock_guard<platform::Mutex> g(g_textMutex);
  return g_lastInitPath;
}

std::string InstallDirText() {
  std::lock_guard<platform::Mutex> g(g_textMutex);
  return g_installDirText;
}

bool ConfigurationChanged() { return g_configurationChanged.load(); }

void MarkConfigurationChanged() { g_configurationChanged.store(true); }

void ClearConfigurationChanged() { g_configurationChanged.store(false); }

extern "C" int32_t Init(const char* path) {
  return ExportGuard(kApiFailed, [&] {
    std::string_view pathText = path ? std::string_view(path) : std::string_view();

    // 1. Nothing changed since the last load: answer at once. The raw texts
    // are compared, so "C:/x" and "C:\x\" are different paths here.
    // A record taken from a remote server is replaced by a load from the
    // local files, and a record that no load gave (the built-in one of a
    // refused Init) is loaded once the file is there, so an Init then never
    // answers from the fast path.
    if (LibraryInitialised() && !ServerSettingsForeign() && g_recordLoaded.load() && LastInitPathIs(pathText) &&
        GetSettingsFileTime() == g_settingsFileTime.load())
      return 0;

    // 2. No path: the registry names the folder.
    if (!path) return InitFromRegistry();

    // A folder name longer than the field would be cut into the name of
    // another folder: refuse it before anything changes.
    std::string installDir = NormalizeDirPath(std::string(pathText), true, true);
    if (installDir.size() + 7 > kMaxFolderLength) return kApiConfigMissing;

    // Loading takes the settings lock before the configuration lock, as the
    // settings loader and a restore's reload do; one Init at a time.
    TGlobalLockGuard settingsLock(kSettingsLock);
    TGlobalLockGuard configLock(kConfigLock);

    // 3.-5. The folders.
    SetLastInitPath(std::string(pathText));
    SetInstallDir(installDir);
    SetConfigDir(installDir + "config\\");
    g_foldersFixed.store(true);
    InitServerPaths();
    if (RecoverInterruptedRestores()) InitServerPaths();  // a killed restore finished or undone

    // 6. A folder without settings.cfg is not an installation.
    if (!FileExistsByName(GetConfigDir() + "settings.cfg", false)) {
      KeepRecordOnlyForItsInstallation();
      return kApiConfigMissing;
    }

    // 7.-8. The settings, domain list, caches and database binding.
    try {
      LoadServerSettings(true, false, true);
    } catch (...) {
      // The record keeps what was read.
    }
    g_settingsFileTime.store(GetLoadedSettingsFileTime());

    // 9.
    {
      std::lock_guard<platform::Mutex> g(g_textMutex);
      g_installDirText = GetInstallDir();
      g_recordConfigDir = GetConfigDir();
    }
    g_recordLoaded.store(true);
    g_initialised.store(true, std::memory_order_release);
    return 0;
  });
}

int32_t InitFromRegistry() {
  std::string value;
  platform::RegStatus status = platform::RegGetString(kInstallDirKey, kInstallDirValue, value);
  if (status == platform::RegStatus::NotFound) value.clear();
  else if (status != platform::RegStatus::Ok) return kApiConfigMissing;  // not a string, or unreadable

  std::string folder = NormalizeDirPath(value, true, false);
  int32_t result;
  if (folder.size() > kMaxFolderLength) {
    result = kApiConfigMissing;  // as Init answers for a name that does not fit
  } else {
    // In the separator form Init gives it, so that an Init that takes its
    // fast path leaves the same folder text as a full one.
    SetInstallDir(NormalizeDirPath(folder, true, true));
    result = Init(folder.c_str());
  }
  g_initialised.store(true, std::memory_order_release);
  return result;
}

bool EnsureInit() {
  // Unchanged: the file keeps the time of the load that gave the record, or
  // there is neither a file nor a record from a load (the built-in record
  // of a refused Init, which a first save then writes).
  const platform::TDosDateTime fileTime = GetSettingsFileTime();
  if (LibraryInitialised() && fileTime == g_settingsFileTime.load() && (g_recordLoaded.load() || fileTime == 0))
    return true;
  // A changed settings file is read again from the installation the library
  // was initialised on; only a first initialisation looks for the host
  // program's folder and then the registry. (Reloading from the host folder
  // would move a program that called Init on another folder, such as a
  // script host, to a different installation after its own save.)
  if (LibraryInitialised()) {
    const std::string last = LastInitPath();
    if (!last.empty()) return Init(last.c_str()) == 0;
  }
  std::string hostFolder = platform::ToSystemPath(platform::HostProgramFolder());
  int32_t result = Init(hostFolder.c_str());
  if (result != 0) result = Init(nullptr);
  return result == 0;
}

extern "C" void Done(void) {
  ExportGuard([] {
    // No list distribution and no queue worker outlives Done: they may
    // still log and save. A distribution may start queue workers, so it
    // ends first.
    NeighbourHooks().WaitForListThreads();
    NeighbourHooks().StopIncomingQueueThreads();
    // Nor a client session of a remote account.
    NeighbourHooks().StopClientSessions();
    if (g_configurationChanged.load()) SaveConfig();
    if (DatabaseLibraryLoaded()) UnloadDatabaseLibrary();
    FlushServiceLogs();
  });
}

int32_t SaveConfigAndNotify(bool notify, bool touchDateOnly) {
  // Before any Init the folders are empty and the record would land in the
  // current folder.
  if (!g_foldersFixed.load()) return kApiFailed;
  // A remote server's record never lands in the local files.
  if (ServerSettingsForeign()) return kApiFailed;
  g_configurationChanged.store(false);
  bool saved = false;
  {
    TGlobalLockGuard settingsLock(kSettingsLock);
    TGlobalLockGuard configLock(kConfigLock);
    try {
      saved = SaveServerSettings(false, touchDateOnly);
    } catch (...) {
      saved = false;
    }
  }
  // The file now holds what memory holds: the library's own save is no
  // change for EnsureInit to reload (which would drop later unsaved edits),
  // when the record came from a load. A record that did not (the built-in
  // one of a new installation) lacks what only a load adds: the next Init
  // reads the file.
  if (saved && g_recordLoaded.load()) g_settingsFileTime.store(GetSettingsFileTime());
  if (notify) UpdateConfiguration();
  return saved ? 0 : kApiFailed;
}

int32_t FindDomainIndexByName(const char* name) {
  if (!name) return kApiFailed;
  // The name travels as a short string: cut to 255 characters.
  return IndexOfDomain(std::string(name, strnlen(name, 255)), true);
}

void ResetApiStateForTest() {
  ClearServerSettingsForeignForTest();
  g_initialised.store(false);
  g_configurationChanged.store(false);
  g_foldersFixed.store(false);
  g_settingsFileTime.store(0);
  g_recordLoaded.store(false);
  std::lock_guard<platform::Mutex> g(g_textMutex);
  g_lastInitPath.clear();
  g_installDirText.clear();
  g_recordConfigDir.clear();
}
