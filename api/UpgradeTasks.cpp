// The upgrade tasks (UpgradeTasks.h). In order: the step table, the version
// test, the conversion request's host check, and the run: one call at a
// time, with the settings record loaded at most once per call, the local
// steps (settings fields, folder moves, the web server configuration, the
// conversion request) and the service messages.
//
// Safety rules of the steps:
//  - the multiplying steps compute in 64 bits and stop at the int32 limits,
//    never wrapping;
//  - a settings record that cannot be loaded or saved ends the run with an
//    error, so the caller never takes a half-done upgrade for a done one;
//  - the dates and web steps load this installation's record first
//    unless an earlier step did or the process is initialised on it, so
//    nothing lands in the built-in record or another installation's files;
//  - the folder moves touch only the fixed names directly under the
//    configuration folder and an absolute mail folder, never move a link
//    or onto a link, and never replace a target that holds anything;
//  - the conversion request goes only to a plain host name or IP literal
//    on a port of 1-65535, ends within its deadline and reads its reply
//    (not used) into memory up to a small bound: a peer that keeps sending
//    can neither hold the run nor fill a disk.
#include "api/UpgradeTasks.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "api/WebService.h"
#include "api/apishared.h"
#include "core/AccountUnit.h"
#include "core/AddressUnit.h"
#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/DomainUnit.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/SettingsFields.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/HTTPClientUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "platform/Automation.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/Record.h"

namespace {

// ---- The step table ------------------------------------------------------------------

using A = TUpgradeAction;
constexpr int32_t kSMTP = kServiceSMTP;
constexpr int32_t kGW = kServiceGroupWare;
constexpr int32_t kGWTask = kActionGroupWareUpgradeTask;  // GroupWare task n: (4, 1280, 3845, n)

constexpr TUpgradeStepRow kUpgradeSteps[] = {
    {"7.1.3", A::Message, kGW, kActionCreateGroupWareTables, 0},
    {"7.1.3", A::Message, kSMTP, kActionUpgradeStepA, 0},
    {"7.4.6", A::Message, kSMTP, kActionUpgradeStepB, 1},
    {"7.4.6", A::Message, kSMTP, kActionUpgradeStepC, 2},
    {"7.4.7", A::Message, kSMTP, kActionUpgradeStepC, 3},
    {"7.4.7", A::Message, kSMTP, kActionUpgradeStepC, 4},
    {"7.6.1", A::Message, kGW, kGWTask, 5},
    {"7.6.3", A::Message, kGW, kGWTask, 6},
    {"7.7.2", A::Message, kGW, kGWTask, 8},
    {"8.2.10", A::Message, kSMTP, kActionUpgradeStepA, 9},
    {"8.2.13", A::Message, kSMTP, kActionUpgradeStepA, 10},
    {"8.3.11", A::Message, kSMTP, kActionUpgradeStepC, 11},
    {"8.3.12", A::Message, kGW, kGWTask, 12},
    {"8.3.13", A::Message, kGW, kGWTask, 13},
    {"8.3.14", A::Message, kGW, kGWTask, 14},
    {"8.3.15", A::Message, kSMTP, kActionUpgradeStepC, 15},
    {"8.3.16", A::ClearHostName, 0, 0, 0},
    {"8.3.17", A::Message, kSMTP, kActionUpgradeStepC, 16},
    {"8.5.2", A::WebServerConfig, 0, 0, 0},  // WebDAV mapping and folder
    {"8.5.2", A::Message, kSMTP, kActionUpgradeStepC, 18},
    {"8.5.2-9", A::Message, kGW, kGWTask, 19},
    {"8.5.3", A::MoveFolders, 0, 0, 0},
    {"8.5.3-7", A::Message, kGW, kGWTask, 20},
    {"8.5.3-11", A::Message, kSMTP, kActionUpgradeStepA, 21},
    {"8.5.6-1", A::Message, kSMTP, kActionUpgradeStepA, 22},
    {"8.5.6-2", A::WebServerConfig, 0, 1, 0},  // ".php" mapping
    {"8.5.7-5", A::ScaleTimeouts, 0, 0, 0},
    {"8.5.7-6", A::ScaleSizeLimit, 0, 0, 0},
    {"8.6.9", A::ProtocolDefaults, 0, 0, 0},
    {"8.9.0-1", A::ConvertIMAPRules, 0, 0, 0},
    {"8.9.2", A::Message, kGW, kGWTask, 23},
    {"8.9.3-4", A::Message, kGW, kGWTask, 24},
    {"8.9.3-6", A::Message, kGW, kGWTask, 25},
    {"8.9.3-8", A::Message, kGW, kGWTask, 26},
    {"8.9.5-3", A::Message, kSMTP, kActionUpgradeStepC, 27},
    {"8.9.7-6", A::Message, kGW, kGWTask, 28},
    {"9.1.5-8", A::Message, kGW, kGWTask, 29},
    {"9.1.6-2", A::Message, kGW, kGWTask, 30},
    {"9.3", A::StampDates, 0, 0, 0},
};

// ---- Settings fields ------------------------------------------------------------------

// Configuration identifiers the steps read or change.
constexpr int kIdMailDir = 23;          // string
constexpr int kIdAdminPort = 30;        // word
constexpr int kIdHostNames = 39;        // string, ";"-separated
constexpr int kIdProtocolTimeout = 72;  // byte
constexpr int kIdTimeoutA = 146;        // int32, hours before 8.5.7-5, minutes after
constexpr int kIdTimeoutB = 147;        // int32, days before 8.5.7-5, minutes after
constexpr int kIdRetryCount = 302;      // int32
constexpr int kIdSizeLimit = 443;       // int32, megabytes before 8.5.7-6, kilobytes after

// Bytes without an identifier.
constexpr platform::ByteField kHostNameSwitch{1474};  // 0: id 39 is emptied at 8.3.16
constexpr platform::DoubleField kFirstDate{31385};
constexpr platform::DoubleField kSecondDate{31393};

constexpr int32_t kConversionDomainLimit = 20;
constexpr int32_t kConversionAccountLimit = 2000;

// The conversion request ends within this time (ms), its reply included;
// TOLVANE_UPGRADE_REQUEST_DEADLINE_MS shortens it for tests. The reply is
// not used: it is read into memory up to this many bytes and dropped, a
// longer one ends the request.
constexpr int64_t kConversionDeadlineMs = 60000;
constexpr int64_t kConversionReplyBound = 64 * 1024;

// The deadline in force: kConversionDeadlineMs, or the smaller positive
// number of milliseconds the environment variable holds (anything else in
// it is ignored).
int64_t ConversionDeadlineMs() {
  int64_t ms = kConversionDeadlineMs;
  if (const char* env = std::getenv("TOLVANE_UPGRADE_REQUEST_DEADLINE_MS"); env && *env) {
    int64_t n = 0;
    const char* p = env;
    for (; *p >= '0' && *p <= '9' && n <= ms; ++p) n = n * 10 + (*p - '0');
    if (*p == '\0' && n > 0 && n < ms) ms = n;
  }
  return ms;
}

// The row of a configuration identifier, checked against the kind the step
// expects (the table and this file must agree).
const TSettingsField& FieldById(int id, TSettingsKind kind) {
  const TSettingsField* row = FindSettingsFieldById(id);
  if (!row || row->kind != kind)
    throw platform::AutomationError(platform::E_FAIL, "Upgrade: no settings field " + std::to_string(id));
  return *row;
}

platform::Int32Field Int32ById(int id) {
  return platform::Int32Field{size_t(FieldById(id, TSettingsKind::Int32).offset)};
}

platform::ShortStringField StringById(int id) {
  const TSettingsField& row = FieldById(id, TSettingsKind::String);
  return platform::ShortStringField{size_t(row.offset), size_t(row.capacity)};
}

// value x factor in 64 bits, held to the int32 range.
int32_t SaturatingProduct(int32_t value, int64_t factor) {
  const int64_t product = int64_t(value) * factor;
  return int32_t(std::clamp<int64_t>(product, std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()));
}

// ---- The conversion request's host ------------------------------------------------------

bool IsPlainHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Hexadecimal groups of up to 4 digits separated by ":", at most eight, at
// most one "::" standing for the missing ones (no zone, no IPv4 tail).
int CountHexGroups(const std::string& text) {  // -1 when not groups
  if (text.empty()) return 0;
  int groups = 0;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(text.find(':', start), text.size());
    const size_t length = end - start;
    if (length == 0 || length > 4) return -1;
    for (size_t i = start; i < end; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return -1;
    ++groups;
    if (end == text.size()) return groups;
    start = end + 1;
  }
}

bool IsIPv6Literal(const std::string& text) {
  const size_t gap = text.find("::");
  if (gap == std::string::npos) return CountHexGroups(text) == 8;
  if (text.find("::", gap + 1) != std::string::npos) return false;
  const int left = CountHexGroups(text.substr(0, gap));
  const int right = CountHexGroups(text.substr(gap + 2));
  return left >= 0 && right >= 0 && left + right <= 7;
}

// ---- The run --------------------------------------------------------------------------

platform::Mutex gRunMutex;

class TUpgradeRun {
public:
  explicit TUpgradeRun(const std::string& installDir)
      : installDir_(installDir.empty() ? std::string() : NormalizeDirPath(installDir, true, true)) {}

  void Run(const std::string& previousVersion) {
    SignalServicesBeforeUpgrade();
    for (const TUpgradeStepRow& row : kUpgradeSteps) {
      if (!UpgradeStepDue(previousVersion, row.threshold)) continue;
      threshold_ = row.threshold;
      Perform(row);
    }
  }

private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw platform::AutomationError(platform::E_FAIL, "Upgrade step " + threshold_ + ": " + what);
  }

  std::string ConfigDir() const { return installDir_ + "config\\"; }

  // LoadConfigForUpgrade: the folders become this installation's, the
  // record is loaded from its settings.cfg, and the database back end is
  // unloaded again. At most once per call.
  void LoadConfig() {
    if (loaded_) return;
    if (installDir_.empty()) Fail("no installation folder");
    const std::string file = ConfigDir() + "settings.cfg";
    // The loader takes a file it cannot read for a missing one and fills
    // the record with first-run defaults, which a later save would store:
    // an existing file must read whole first.
    platform::FileInfo info;
    const int error = platform::GetFileInfo(file, false, info);
    if (error == ENOENT || error == ENOTDIR) Fail("no settings file " + file);
    std::string bytes;
    if (error != 0 || info.isDir || !TryLoadFileToString(file, bytes))
      Fail("the settings file " + file + " cannot be read");
    SetInstallDir(installDir_);
    SetConfigDir(ConfigDir());
    // The caches are made anew: they may hold another installation's records.
    if (!LoadServerSettings(true, false, true)) Fail("the settings could not be loaded from " + file);
    loaded_ = true;
    UnloadDatabaseLibrary();
  }

  // True when the process holds this installation's record: initialised on
  // it (by Init), its folders still this installation's, and the record not
  // one taken from a remote server.
  bool ProcessOnInstallation() const {
    return !installDir_.empty() && LibraryInitialised() && !ServerSettingsForeign() &&
           InstallDirText() == installDir_ && GetConfigDir() == ConfigDir();
  }

  // The steps that work on the record or the configuration folder as it
  // stands: this installation's, loaded now unless already in place.
  void EnsureInstallationRecord() {
    if (!loaded_ && !ProcessOnInstallation()) LoadConfig();
  }

  void Save() {
    if (!SaveServerSettings(false, false)) Fail("the settings could not be saved to " + GetConfigDir() + "settings.cfg");
  }

  void Perform(const TUpgradeStepRow& row) {
    TServerSettings& settings = ServerSettings();
    switch (row.action) {
      case A::Message:
        SendServiceMessage(row.service, kMsgServiceAction, row.wparam, row.lparam);
        break;
      case A::ClearHostName:
        LoadConfig();
        if (settings.Get(kHostNameSwitch) == 0) settings.Set(StringById(kIdHostNames), std::string());
        Save();
        break;
      case A::WebServerConfig:
        EnsureInstallationRecord();
        // The web model is used here alone: each call starts from an empty
        // model, so only this installation's files are read and a missing
        // webserver.dat stays missing.
        if (!webModelReset_) {
          ResetWebServerConfig();
          webModelReset_ = true;
        }
        UpgradeWebServerConfig(row.wparam);
        break;
      case A::MoveFolders: {
        LoadConfig();
        MoveFolder(ConfigDir(), "remotewatchdog", "_remotewatchdog");
        MoveFolder(ConfigDir(), "certs", "_certs");
        const std::string mailDir = settings.Get(StringById(kIdMailDir));
        if (!mailDir.empty() && IsAbsolutePath(mailDir) && mailDir.find(':') == std::string::npos)
          MoveFolder(NormalizeDirPath(mailDir, true, true), "forward", "_outgoing");
        break;
      }
      case A::ScaleTimeouts: {
        LoadConfig();
        const platform::Int32Field a = Int32ById(kIdTimeoutA);
        const platform::Int32Field b = Int32ById(kIdTimeoutB);
        settings.Set(a, SaturatingProduct(settings.Get(a), 60));
        settings.Set(b, SaturatingProduct(settings.Get(b), 1440));
        Save();
        break;
      }
      case A::ScaleSizeLimit: {
        LoadConfig();
        const platform::Int32Field limit = Int32ById(kIdSizeLimit);
        settings.Set(limit, SaturatingProduct(settings.Get(limit), 1024));
        Save();
        break;
      }
      case A::ProtocolDefaults:
        LoadConfig();
        settings.Set(platform::ByteField{size_t(FieldById(kIdProtocolTimeout, TSettingsKind::Byte).offset)},
                     uint8_t(3));
        settings.Set(Int32ById(kIdRetryCount), int32_t(1));
        Save();
        break;
      case A::ConvertIMAPRules: {
        LoadConfig();
        // The back end is unloaded whatever happens in between.
        struct Unload {
          ~Unload() { UnloadDatabaseLibrary(); }
        } unload;
        if (DomainCount() < kConversionDomainLimit && CountUserAccounts("") < kConversionAccountLimit)
          ConvertIMAPRules();
        break;
      }
      case A::StampDates: {
        EnsureInstallationRecord();
        const double today = std::floor(platform::NowLocal());
        for (const platform::DoubleField& date : {kFirstDate, kSecondDate})
          if (settings.Get(date) == 0) settings.Set(date, today);
        Save();
        break;
      }
    }
  }

  // Asks the server's own web administration to convert the IMAP rules,
  // within the request's deadline; the reply is not used and never reaches
  // a file.
  void ConvertIMAPRules() {
    TServerSettings& settings = ServerSettings();
    const platform::UInt16Field port{size_t(FieldById(kIdAdminPort, TSettingsKind::Word).offset)};
    const std::string authority =
        UpgradeConversionAuthority(settings.Get(StringById(kIdHostNames)), settings.Get(port));
    if (authority.empty()) return;
    THTTPRequestLimits limits;
    limits.deadlineMs = ConversionDeadlineMs();
    limits.maxResult = kConversionReplyBound;
    std::string reply;
    DownloadURL("http://" + authority + "/admin/tools/convert_imap_rules.html", false, "", "", 0, "", nullptr,
                true, reply, limits);
  }

  // Moves folder parent + from to parent + to. Only a real folder moves
  // (never a link), never onto a link or a file, and never onto a folder
  // that holds anything: both then stay, as after a failed move. An empty
  // target folder is replaced. The move itself is a rename; a folder is
  // never copied.
  static void MoveFolder(const std::string& parent, const char* from, const char* to) {
    std::vector<platform::DirEntry> entries;
    if (platform::ListDir(parent, false, entries) != 0) return;
    const platform::DirEntry* source = FindEntry(entries, from);
    if (!source || source->info.isLink || !source->info.isDir) return;
    const std::string sourceName = parent + source->name;
    std::string targetName = parent + to;
    bool emptiedTarget = false;
    if (const platform::DirEntry* target = FindEntry(entries, to)) {
      if (target->info.isLink || !target->info.isDir) return;
      targetName = parent + target->name;
      std::vector<platform::DirEntry> inside;
      if (platform::ListDir(targetName, false, inside, false) != 0 || !inside.empty()) return;
      if (!RemoveDirByName(targetName, false)) return;
      emptiedTarget = true;
    } else if (AmbiguousEntry(entries, to)) {
      return;
    }
    if (!MoveFileByName(sourceName, targetName, false) && emptiedTarget) CreateDirByName(targetName, false);
  }

  // The entry of that name: the exact one, else the single one that
  // matches ignoring case; nullptr when none (or several) match.
  static const platform::DirEntry* FindEntry(const std::vector<platform::DirEntry>& entries, const char* name) {
    const platform::DirEntry* found = nullptr;
    int matches = 0;
    for (const platform::DirEntry& e : entries) {
      if (e.name == name) return &e;
      if (platform::NamesEqualIgnoreCase(e.name, name)) {
        found = &e;
        ++matches;
      }
    }
    return matches == 1 ? found : nullptr;
  }
  static bool AmbiguousEntry(const std::vector<platform::DirEntry>& entries, const char* name) {
    int matches = 0;
    for (const platform::DirEntry& e : entries)
      if (platform::NamesEqualIgnoreCase(e.name, name)) ++matches;
    return matches > 1;
  }

  std::string installDir_;  // "\" separators, trailing "\"; empty when none was given
  std::string threshold_;
  bool loaded_ = false;
  bool webModelReset_ = false;
};

uint64_t UpgradeVersionNumber(const std::string& version) {
  return static_cast<uint64_t>(VersionToNumber(GetTokenByIndex(version, 0, ' ')));
}

}  // namespace

std::span<const TUpgradeStepRow> UpgradeStepTable() { return kUpgradeSteps; }

bool UpgradeStepDue(const std::string& previousVersion, const std::string& threshold) {
  return UpgradeVersionNumber(previousVersion) < UpgradeVersionNumber(threshold);
}

std::vector<std::string> DueUpgradeSteps(const std::string& previousVersion) {
  std::vector<std::string> due;
  for (const TUpgradeStepRow& row : kUpgradeSteps)
    if (UpgradeStepDue(previousVersion, row.threshold) && (due.empty() || due.back() != row.threshold))
      due.push_back(row.threshold);
  return due;
}

std::string UpgradeConversionAuthority(const std::string& hostList, int32_t port) {
  if (port < 1 || port > 65535) return {};
  std::string host = FirstListItem(hostList);
  if (host.empty()) host = "localhost";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!IsIPv6Literal(host)) return {};
  }
  if (IsIPv6Literal(host)) return "[" + host + "]:" + std::to_string(port);
  if (!IsPlainHostName(host)) return {};
  return host + ":" + std::to_string(port);
}

bool RunUpgradeTasks(const std::string& previousVersion, const std::string& installDir) {
  std::lock_guard<platform::Mutex> lock(gRunMutex);
  TUpgradeRun(installDir).Run(previousVersion);
  return true;
}
