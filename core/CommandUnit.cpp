// The common command unit: installation paths and path overrides, the
// global lock table and processing pools, logging. Sections:
//   1. installation paths, path.dat, servertitle.dat, bind.dat,
//      archivedomains.dat and path helpers;
//   2. the lock table with its order check, the pool semaphores;
//   3. logging: line format, file, database, debugger and syslog steps;
//   4. the unit's load and unload.
#include "core/CommandUnit.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/DatabaseBackEnd.h"
#include "core/AddressUnit.h"
#include "core/InstallKey.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "foundation/DNSBudget.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/SSLUseUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "platform/DebugOutput.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Random.h"
#include "platform/Record.h"
#include "platform/Thread.h"
#include "platform/Udp.h"

namespace {

// Settings record fields read here.
constexpr platform::BoolField kArchivingOn{28051};
// Zero means each line is written at once. Any other value is compared with the buffer's size in
// bytes in FileStep.
constexpr platform::Int32Field kLogBufferSize{2878};
constexpr platform::ShortStringField kDatabaseLogConnection{3255, 125};
constexpr platform::BoolField kDatabaseLogging{3381};
constexpr platform::BoolField kDebugOutputOn{3640};
// Above zero this also changes the file names: WriteLogFile then adds a "-NN" part and moves to
// the next number once a file is over the limit.
constexpr platform::Int32Field kLogFileLimitKB{22132};
constexpr platform::BoolField kFileLoggingOff{25811};
constexpr platform::BoolField kSyslogOn{25812};
constexpr platform::ShortStringField kSyslogServer{25813, 127};
constexpr platform::ByteField kLogTimeFormat{28057};
// The same offset as the maintenance entry of kLogKinds, so LogAccountChange and GetLogKindPath
// follow one switch. A change to one must be made to the other.
constexpr platform::BoolField kMaintenanceLogOn{28067};

// Counts bytes, not characters. A text of max bytes or fewer comes back unchanged.
std::string Cut(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

// A configuration line without comments, trimmed.
std::string CleanLine(const std::string& line) { return Trim(StripLineComments(line)); }

// A folder value of path.dat.
std::string FolderValue(const std::string& line) { return Cut(NormalizeDirPath(line, true, false), 255); }

}  // namespace

// ===========================================================================
// 1. Installation paths and path overrides

namespace {

struct THostTitle {
  std::string host;
  std::string title;
};

// The mutex guards the fields below it. The overrides keep what path.dat asked for, while the
// plain folder fields hold the values in force, so a folder such as configDir exists in both
// places and has to be copied from one to the other.
struct TPathState {
  platform::Mutex mu;
  std::string installDir, configDir, webDir, spamDir, calendarDir;
  std::string outgoingDir, retryDir, incomingDir;
  TPathOverrides overrides;
  // The tag used in log file names. It is separate from overrides.logNameTag, and SetLogNameTag is
  // what changes it.
  std::string logNameTag;
  std::string timeZoneText;
  std::string serverTitle;
  std::vector<THostTitle> hostTitles;
  std::string outgoingBind, ipv6Bind;
  std::vector<std::string> archivePatterns;
};

// Never destroyed: logging may still read the tag from a finaliser.
TPathState& Paths() {
  // Built on the first call, so other units may ask for paths during their own static
  // initialisation.
  static auto* state = new TPathState;
  return *state;
}

// One locked getter for the text fields, chosen by a member pointer. It returns a copy, so the
// caller can keep the text while another thread replaces the field.
std::string ReadPath(std::string TPathState::*member) {
  TPathState& p = Paths();
  std::lock_guard<platform::Mutex> g(p.mu);
  return p.*member;
}

// Stores the value as given. Callers cut or normalise it beforehand.
void WritePath(std::string TPathState::*member, const std::string& value) {
  TPathState& p = Paths();
  std::lock_guard<platform::Mutex> g(p.mu);
  p.*member = value;
}

// File names are appended to folder values without adding a separator, as in GetConfigDir() +
// "bind.dat", so folders have to pass through here before they are stored.
std::string DirValue(const std::string& dir) { return Cut(NormalizeDirPath(dir, true, false), 255); }

}  // namespace

std::string GetInstallDir() { return ReadPath(&TPathState::installDir); }
void SetInstallDir(const std::string& dir) { WritePath(&TPathState::installDir, DirValue(dir)); }
std::string GetConfigDir() { return ReadPath(&TPathState::configDir); }
void SetConfigDir(const std::string& dir) { WritePath(&TPathState::configDir, DirValue(dir)); }
std::string GetWebDir() { return ReadPath(&TPathState::webDir); }
void SetWebDir(const std::string& dir) { WritePath(&TPathState::webDir, DirValue(dir)); }
std::string GetSpamDir() { return ReadPath(&TPathState::spamDir); }
void SetSpamDir(const std::string& dir) { WritePath(&TPathState::spamDir, DirValue(dir)); }
std::string GetCalendarDir() { return ReadPath(&TPathState::calendarDir); }
TQueueFolder GetOutgoingQueueDir() { return TMessageFileDoor::Folder(ReadPath(&TPathState::outgoingDir)); }
TQueueFolder GetRetryQueueDir() { return TMessageFileDoor::Folder(ReadPath(&TPathState::retryDir)); }
TQueueFolder GetIncomingQueueDir() { return TMessageFileDoor::Folder(ReadPath(&TPathState::incomingDir)); }

// Takes incoming before retry, unlike the order of the getters above. The three folders change
// under one lock, but each getter locks on its own, so a reader calling two of them during a
// change may see one old and one new folder.
void SetQueueFolders(const std::string& outgoing, const std::string& incoming, const std::string& retry) {
  TPathState& p = Paths();
  std::lock_guard<platform::Mutex> g(p.mu);
  p.outgoingDir = DirValue(outgoing);
  p.incomingDir = DirValue(incoming);
  p.retryDir = DirValue(retry);
}

TPathOverrides GetPathOverrides() {
  TPathState& p = Paths();
  std::lock_guard<platform::Mutex> g(p.mu);
  return p.overrides;
}

// The tag is joined directly to the logs folder and prefix, so separators and ".." are refused, as
// is a NUL, which would end the name early in a C call. The test for ".." is a plain search:
// "a..b" is refused too, while "a.b" and an empty tag pass.
bool IsSafeLogNameTag(const std::string& tag) {
  return tag.find('\\') == std::string::npos && tag.find('/') == std::string::npos &&
         tag.find("..") == std::string::npos && tag.find('\0') == std::string::npos;
}

// Changes the override alone; the tag that logging uses stays as it was. A refused tag leaves the
// old override in place.
bool SetPathOverrideLogNameTag(const std::string& tag) {
  if (!IsSafeLogNameTag(tag)) return false;
  TPathState& p = Paths();
  std::lock_guard<platform::Mutex> g(p.mu);
  p.overrides.logNameTag = Cut(tag, 255);
  return true;
}

// Clears what was read from path.dat. Folders already copied into the path state stay in force
// until they are set again.
void ResetPathOverrides() {
  TPathState& p = Paths();
  std::lock_guard<platform::Mutex> g(p.mu);
  p.overrides = TPathOverrides{};
}

std::string GetLogNameTag() { return ReadPath(&TPathState::logNameTag); }

// Takes effect with the next log line, as WriteServiceLog reads the tag each time. Lines already
// buffered keep the file name they were buffered with.
bool SetLogNameTag(const std::string& tag) {
  if (!IsSafeLogNameTag(tag)) return false;
  WritePath(&TPathState::logNameTag, Cut(tag, 255));
  return true;
}

std::string GetTimeZoneOffsetText() { return ReadPath(&TPathState::timeZoneText); }

// The cache must be refreshed first, or the old text would be stored again.
void UpdateTimeZoneOffsetText() {
  RefreshTimeZoneTextCache();
  WritePath(&TPathState::timeZoneText, CachedTimeZoneText());
}

// The defaults live in two stores: config and html in the path state, temp, mail and logs in the
// settings record. An installation folder of "C:\srv\" gives "C:\srv\config\" and so on. The
// folder is joined as it stands, so it needs its trailing separator.
void SetDefaultServerFolders() {
  // Read before the block below takes the mutex, because GetInstallDir locks the same one.
  const std::string install = GetInstallDir();
  {
    TPathState& p = Paths();
    std::lock_guard<platform::Mutex> g(p.mu);
    p.configDir = Cut(install + "config\\", 255);
    p.webDir = Cut(install + "html\\", 255);
  }
  ServerSettings().Update([&](uint8_t* image) {
    platform::RecordSpan rec(image, kServerSettingsSize);
    kSettingsTempDir.Set(rec, install + "temp\\");
    kSettingsMailDir.Set(rec, install + "mail\\");
    kSettingsLogsDir.Set(rec, install + "logs\\");
    return 0;
  });
}

// Reads path.dat, where a value's meaning comes from its line number and not from a key. Blank and
// comment lines therefore still count as positions: a value moved up by one line would be taken
// for another setting.
void LoadPathOverrides(const std::string& folder) {
  // Without an installation folder the names would count from the current
  // folder; there is nothing to read then.
  if (folder.empty()) return;
  // A file under the older name is moved first, so the load below finds it under the new one.
  const std::string oldName = folder + "path.cfg";
  const std::string name = folder + "path.dat";
  if (FileExistsByName(oldName, false)) MoveFileByName(oldName, name, false);  // failure ignored
  std::string content;
  if (!TryLoadFileToString(name, content, false, false)) return;

  // Starts from the current overrides, so a line left blank keeps an earlier value. The parsing
  // works on this copy without the lock and the result is stored in one step.
  TPathOverrides ov = GetPathOverrides();
  // These record which lines had a value, so that a missing line does not overwrite a folder or
  // address already in force with an empty one.
  bool haveConfig = false, haveWeb = false, haveBind = false, haveBayes = false;
  std::string shares;
  std::vector<std::string> lines = SplitTextLines(content);
  // Lines after the fourteenth are ignored. The index starts at 0, hence the i + 1 in the switch.
  for (size_t i = 0; i < lines.size() && i < 14; ++i) {
    const std::string line = CleanLine(lines[i]);
    if (line.empty()) continue;  // keeps the default
    switch (i + 1) {
      case 1:
        ov.configDir = FolderValue(line);
        haveConfig = true;
        break;
      case 2:
        ov.webDir = FolderValue(line);
        haveWeb = true;
        break;
      case 4:
        // A tag that could lead a log file out of the logs folder is ignored.
        if (IsSafeLogNameTag(line)) ov.logNameTag = Cut(line, 255);
        break;
      case 5:
        ov.networkShares = line;
        shares = line;
        break;
      case 6:
        ov.spamDir = FolderValue(line);
        break;
      case 7:
        ov.calendarDir = FolderValue(line);
        break;
      case 8:
        ov.outgoingDir = FolderValue(line);
        break;
      case 9:
        ov.retryDir = FolderValue(line);
        break;
      case 10:
        // One line carries two values split by "|": for "a|b" the host address is "a" and the
        // outgoing bind address is "b".
        ov.hostAddress = Cut(GetFieldByIndex(line, 0, '|'), 255);
        ov.outgoingBind = Cut(GetFieldByIndex(line, 1, '|'), 255);
        haveBind = true;
        break;
      case 11:
        ov.serverName = Cut(line, 255);
        break;
      case 13:
        ov.incomingDir = FolderValue(line);
        break;
      case 14:
        // The number 1 turns automatic learning off. Any other text on this line gives false,
        // which is still passed on below and so turns the off switch back.
        ov.bayesOff = TextToInteger(line) == 1;
        haveBayes = true;
        break;
      default:  // lines 3 and 12 are not used
        break;
    }
  }
  {
    TPathState& p = Paths();
    std::lock_guard<platform::Mutex> g(p.mu);
    // Config, web and bind values take effect here. The spam and calendar folders wait in the
    // overrides until InitServerPaths and SetCalendarFolder apply them.
    p.overrides = ov;
    if (haveConfig) p.configDir = ov.configDir;
    if (haveWeb) p.webDir = ov.webDir;
    if (haveBind) p.outgoingBind = ov.outgoingBind;
  }
  // Done after the mutex is released, so threads asking for a path do not wait for network
  // connections.
  if (!shares.empty()) ConnectNetworkShares(shares);
  if (haveBayes) SetBayesianAutoLearningOff(ov.bayesOff);
}

// The first line is the default title; each later line is "host=title". If the file cannot be
// read, the titles already loaded stay.
void LoadServerTitles() {
  std::string content;
  if (!TryLoadFileToString(GetConfigDir() + "servertitle.dat", content, false, false)) return;
  std::vector<std::string> lines = SplitTextLines(content);
  // Built as a local list, so readers see either the old list or the complete new one.
  std::vector<THostTitle> titles;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string line = CleanLine(lines[i]);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first "=", so "host=Mail = Home" gives the title "Mail = Home". Lines without
    // "=" were skipped above.
    titles.push_back({Cut(Trim(line.substr(0, eq)), 255), Cut(Trim(line.substr(eq + 1)), 255)});
  }
  TPathState& p = Paths();
  std::lock_guard<platform::Mutex> g(p.mu);
  // The first line is taken exactly as written.
  if (!lines.empty() && !lines[0].empty()) p.serverTitle = Cut(lines[0], 255);
  // The host list is replaced even when it is empty, whereas an empty first line leaves the
  // default title as it was.
  p.hostTitles = std::move(titles);
}

// Host names must match exactly, including case, and the first entry wins if a host is listed
// twice. An empty or unlisted host gets the default title. Titles are stored up to 255 bytes but
// handed out at no more than 127.
std::string GetServerTitle(const std::string& hostName) {
  TPathState& p = Paths();
  std::lock_guard<platform::Mutex> g(p.mu);
  if (!hostName.empty())
    for (const THostTitle& t : p.hostTitles)
      if (t.host == hostName) return Cut(t.title, 127);
  return Cut(p.serverTitle, 127);
}

// Loads the bind addresses and then, if archiving is on, the archive patterns. It reads from the
// configuration folder, so a folder set in path.dat must be in force before the call.
void LoadBindSettings() {
  std::string content;
  if (TryLoadFileToString(GetConfigDir() + "bind.dat", content, false, false)) {
    bool haveOutgoing = false, haveIPv6 = false;
    std::string outgoing, ipv6;
    for (const std::string& raw : SplitTextLines(content)) {
      std::string line;
      // Spaces are dropped everywhere in the line, so "outgoing_bind = x" matches the key tests
      // below, which expect "=" right after the name.
      for (char c : CleanLine(raw))
        if (c != ' ') line += c;
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      // 14 is the length of the key with its "=", and 10 is that of the other key. They must
      // change with the key texts. If a key is repeated, its last line wins.
      if (SameText(line.substr(0, 14), "outgoing_bind=")) {
        outgoing = Cut(Trim(GetFieldByIndex(line.substr(eq + 1), 0, ';')), 255);
        haveOutgoing = true;
      } else if (SameText(line.substr(0, 10), "ipv6_bind=")) {
        ipv6 = line.substr(eq + 1);
        haveIPv6 = true;
      }
    }
    TPathState& p = Paths();
    std::lock_guard<platform::Mutex> g(p.mu);
    if (haveOutgoing) p.outgoingBind = outgoing;
    if (haveIPv6) p.ipv6Bind = ipv6;
  }

  // With archiving off the patterns are left as they are, not cleared.
  if (!ServerSettings().Get(kArchivingOn)) return;
  std::vector<std::string> patterns;
  if (TryLoadFileToString(GetConfigDir() + "archivedomains.dat", content, false, false)) {
    for (const std::string& raw : SplitTextLines(content)) {
      std::string line = CleanLine(raw);
      if (line.empty()) continue;
      // A bare domain becomes a pattern for all its addresses: "example.org" turns into
      // "*@example.org". A line that already has "@" is kept as written.
      if (line.find('@') == std::string::npos) line = "*@" + line;
      patterns.push_back(std::move(line));
    }
  }
  TPathState& p = Paths();
  std::lock_guard<platform::Mutex> g(p.mu);
  // Also reached when the file could not be read, and then the list becomes empty.
  p.archivePatterns = std::move(patterns);
}

std::string GetOutgoingBindAddress() { return ReadPath(&TPathState::outgoingBind); }
std::string GetIPv6BindAddress() { return ReadPath(&TPathState::ipv6Bind); }

std::vector<std::string> GetArchiveAddressPatterns() {
  TPathState& p = Paths();
  std::lock_guard<platform::Mutex> g(p.mu);
  return p.archivePatterns;
}

// The order matters. The installation folder comes first because the defaults are built from it,
// path.dat follows so that it can override them, and the titles come after that because they are
// read from the final configuration folder.
void InitServerPaths() {
  ServerSettings().Set(kSettingsPathSeparator, uint8_t('\\'));
  if (GetInstallDir().empty()) {
    std::string value;
    // Used only when no folder has been set yet. The command line goes before the host program's
    // folder.
    if (GetCommandLineSwitch("InstallDir", value, false) && !value.empty()) {
      WritePath(&TPathState::installDir, Cut(NormalizeDirPath(value, true, false), 255));
    } else {
      // The host program's folder, a Linux path, in the system's form.
      std::string folder = platform::HostProgramFolder();
      // If this folder is empty as well, the installation folder stays empty: the defaults become
      // relative names and LoadPathOverrides returns at once.
      if (!folder.empty()) WritePath(&TPathState::installDir, DirValue(platform::ToSystemPath(folder)));
    }
  }
  SetDefaultServerFolders();
  const std::string install = GetInstallDir();
  LoadPathOverrides(install);
  const std::string spam = GetPathOverrides().spamDir;
  // The override is already normalised by LoadPathOverrides, so it is stored unchanged.
  WritePath(&TPathState::spamDir, spam.empty() ? Cut(install + "spam\\", 255) : spam);
  LoadServerTitles();
  UpdateTimeZoneOffsetText();
}

// Not part of InitServerPaths. It needs the installation folder and the overrides, so it has to be
// called after that function.
void SetCalendarFolder() {
  const std::string dir = GetPathOverrides().calendarDir;
  WritePath(&TPathState::calendarDir, dir.empty() ? Cut(GetInstallDir() + "calendar\\", 255) : dir);
}

namespace {

// PrepareWorkFolder and MakeWorkFolders walk this list. A new kind needs an entry here and a case
// in WorkFolderSetting, or it is not made.
constexpr TWorkFolder kWorkFolders[] = {TWorkFolder::Temp, TWorkFolder::Mail, TWorkFolder::Logs, TWorkFolder::Spam};

// Reads the current value on each call, so a folder changed in the settings is followed without a
// restart.
std::string WorkFolderSetting(TWorkFolder kind) {
  switch (kind) {
    case TWorkFolder::Temp: return ServerSettings().Get(kSettingsTempDir);
    case TWorkFolder::Mail: return ServerSettings().Get(kSettingsMailDir);
    case TWorkFolder::Logs: return ServerSettings().Get(kSettingsLogsDir);
    case TWorkFolder::Spam: return GetSpamDir();
  }
  return {};
}

// The folder made (or found) for the caller; empty when refused.
std::string MakeWorkFolderAt(const std::string& dir) {
  if (dir.empty()) return {};
  if (dir[0] != '\\' && dir[0] != '/') return dir;  // relative: never made here
  return ForcePrivateDirectoriesByName(dir, false) ? dir : std::string();
}

// One form for comparing folder names: "\" separators, one trailing "\".
std::string WorkFolderKey(const std::string& dir) { return NormalizeDirPath(dir, true, true); }

}  // namespace

std::string MakeWorkFolder(TWorkFolder kind) { return MakeWorkFolderAt(WorkFolderSetting(kind)); }

// False means that dir is one of the work folders and could not be made. An empty name, or a
// folder that is not a work folder, gives true and nothing is created for it.
bool PrepareWorkFolder(const std::string& dir) {
  if (dir.empty()) return true;
  const std::string key = WorkFolderKey(dir);
  for (TWorkFolder kind : kWorkFolders) {
    const std::string folder = WorkFolderSetting(kind);
    // Both names go through WorkFolderKey, so a different separator or a missing trailing one does
    // not hide a match.
    if (!folder.empty() && SameText(WorkFolderKey(folder), key)) return !MakeWorkFolderAt(folder).empty();
  }
  return true;
}

// Goes on after a failure, so one bad folder does not keep the others from being made.
bool MakeWorkFolders() {
  bool all = true;
  for (TWorkFolder kind : kWorkFolders) {
    const std::string folder = WorkFolderSetting(kind);
    // A folder with no setting is passed over and does not count as a failure.
    if (folder.empty() || !MakeWorkFolderAt(folder).empty()) continue;
    all = false;
    // Writing the line prepares the logs folder itself. When that is the folder that failed, the
    // file step is skipped, but the database, debugger and syslog steps can still take the line.
    WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM",
                    Cut("The work folder " + folder + " could not be made (a file or a link in its place?)", 255));
  }
  return all;
}

std::string NormalizePathSeparators(const std::string& text) {
  std::string s = text;
  NormalizePathSeparatorsInPlace(s);
  return s;
}

// Works only while the path mode setting is 0; in other modes the text is left alone.
void NormalizePathSeparatorsInPlace(std::string& text) {
  if (ServerSettings().Get(kSettingsPathMode) != 0) return;
  for (char& c : text)
    if (c == '/') c = '\\';
}

// An absolute path is kept, a relative one is put under base, or under the configuration folder if
// base is empty. With force, an empty path gives that folder itself; without it the result is
// empty. Base is joined as it stands: "C:\a\" and "x.dat" give "C:\a\x.dat".
void ResolveConfigPath(const std::string& path, const std::string& base, std::string& out, bool force) {
  if (path.empty() && !force) {
    out.clear();
    return;
  }
  std::string p = path;
  NormalizePathSeparatorsInPlace(p);
  if (IsAbsolutePath(p))
    out = p;
  else if (!base.empty())
    out = base + p;
  else
    out = GetConfigDir() + p;
  out = Cut(std::move(out), 255);
}

// An absolute path is returned untouched, with neither separators changed nor length cut.
// Otherwise base and path are joined, and if the result is still relative it goes under the
// configuration folder.
void ResolvePathWithBase(const std::string& base, const std::string& path, std::string& out) {
  if (IsAbsolutePath(path)) {
    out = path;
    return;
  }
  ResolveConfigPath(base + path, std::string(), out, false);
}

// Both results are 0 when nothing is found, so a size of 0 alone does not tell a missing file from
// an empty one. If the path matches several entries, the first counts.
void GetFileTimeAndSize(const std::string& path, platform::TDosDateTime& time, int64_t& size) {
  time = 0;
  size = 0;
  std::vector<platform::DirEntry> entries;
  if (path.empty() || platform::FindFiles(path, false, entries) != 0 || entries.empty()) return;
  time = entries.front().info.dosTime;
  size = entries.front().info.size;
}

// Finds a free name by creating the file. On success the file exists and the caller has to deal
// with it; on failure out is empty.
bool MakeRemoteAccountTempName(const std::string& folder, const std::string& name, std::string& out) {
  out.clear();
  const std::string item = GetFieldByIndex(name, 0, ';');
  // The item becomes part of a file name: it may not leave the folder.
  if (item.find('\\') != std::string::npos || item.find('/') != std::string::npos ||
      item.find("..") != std::string::npos)
    return false;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string candidate =
        folder + "\\" + "remote." + item + "." + IntToHexEven(platform::RandomBelow(65535)) + ".dat";
    platform::File file;
    // CreateNew fails if the file exists, so the check and the claim are one step and two threads
    // cannot get the same name.
    int rc = file.Open(candidate, false, platform::FileAccess::Write, platform::FileCreate::CreateNew);
    if (rc == 0) {
      out = candidate;
      return true;
    }
    // Only a taken name is worth another random number. Errors such as a missing folder would
    // repeat, so they end the search at once.
    if (rc != EEXIST) return false;
  }
  return false;
}

// Made from 16 random bytes, with two hex digits for each.
std::string MakeUniqueHexID() {
  unsigned char bytes[16];
  platform::RandomBytes(bytes, sizeof bytes);
  return BytesToHexText(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes), false);
}

// ===========================================================================
// 2. Global lock table and processing pools

namespace {

// Position of each lock in the order: 5 first, then 0, 1, 2, 3, 4, 6, 7.
constexpr std::array<uint8_t, kGlobalLockCount> kLockRank = {1, 2, 3, 4, 5, 0, 6, 7};

// The numbered locks carry their place in the order as the lock type's rank,
// so the lock type reports an inversion among them.
struct TLockTable {
  // Adding 1 makes the ranks start at 1: lock 5 gets 1, lock 0 gets 2 and lock 7 gets 8. A thread
  // should take locks in rising rank.
  std::array<platform::RecursiveMutex, kGlobalLockCount> locks{
      {platform::RecursiveMutex(kLockRank[0] + 1, "lock 0"), platform::RecursiveMutex(kLockRank[1] + 1, "lock 1"),
       platform::RecursiveMutex(kLockRank[2] + 1, "lock 2"), platform::RecursiveMutex(kLockRank[3] + 1, "lock 3"),
       platform::RecursiveMutex(kLockRank[4] + 1, "lock 4"), platform::RecursiveMutex(kLockRank[5] + 1, "lock 5"),
       platform::RecursiveMutex(kLockRank[6] + 1, "lock 6"), platform::RecursiveMutex(kLockRank[7] + 1, "lock 7")}};
  // Gates EnterGlobalLock. The locks themselves exist as soon as Table() has run, which lets
  // EnterLockAlways ignore this flag.
  std::atomic<bool> created{false};
  std::array<platform::RecursiveMutex, kPoolCount> poolLocks;  // pools 1..5 (5 unused: lock 5)
  std::array<TPoolSemaphore, kPoolCount> pools;
  // Returned for pool numbers out of range, so GetPoolSemaphore can give a reference in every
  // case.
  TPoolSemaphore noPool;
  platform::Mutex handlerMu;
  TLockOrderViolationHandler handler;
};

// Never destroyed: a finaliser of another unit may still leave a lock.
TLockTable& Table() {
  // Runs once. The report handler is set before the table exists, so it is in place by the time a
  // table lock can be taken.
  static auto* table = [] {
    platform::SetLockOrderHandler(&ReportLockOrderViolation);
    return new TLockTable;
  }();
  return *table;
}

// What the calling thread holds. Trivially destructible, so finalisers that
// run after the thread's own objects are gone may still use it.
struct TPoolHold {
  // A slot is free when depth is 0; the pointer alone does not decide it.
  const TPoolSemaphore* pool;
  uint32_t depth;
};
struct TThreadLocks {
  // How often this thread has entered each lock. LeaveGlobalLock relies on it to ignore a leave
  // without an enter.
  uint32_t depth[kGlobalLockCount];
  TPoolHold pools[8];
};
thread_local TThreadLocks tHeld{};

// Null also for a pool that is held but found no free slot in AddPoolHold.
TPoolHold* FindPoolHold(const TPoolSemaphore* pool) {
  for (TPoolHold& h : tHeld.pools)
    if (h.pool == pool && h.depth > 0) return &h;
  return nullptr;
}

// There are eight slots per thread. A ninth pool held at once still counts in its semaphore, but
// acquiring it again takes a second place and may wait.
void AddPoolHold(const TPoolSemaphore* pool) {
  for (TPoolHold& h : tHeld.pools)
    if (h.depth == 0) {
      h = {pool, 1};
      return;
    }
  // More pools at once than slots: the hold is not tracked (no re-entry).
}

}  // namespace

void ReportLockOrderViolation(const std::string& message) {
  TLockTable& t = Table();
  TLockOrderViolationHandler handler;
  {
    // The handler is copied under the mutex and called without it, so it may itself call
    // SetLockOrderViolationHandler. Without a handler the line goes to stderr, which needs none of
    // the table's locks.
    std::lock_guard<platform::Mutex> g(t.handlerMu);
    handler = t.handler;
  }
  if (handler) {
    handler(message);
    return;
  }
  std::string line = "lock order violation: " + message + "\n";
  std::fputs(line.c_str(), stderr);
}

namespace {

// Checks entering lock index (not yet held by this thread) against the
// database pool the thread holds; the lock type checks it against the
// other numbered locks.
void CheckLockOrder(uint8_t index) {
  // The database pool comes after all numbered locks: DatabaseStep acquires it while holding lock
  // 7, so taking a lock while holding the pool could deadlock. The violation is reported and the
  // lock is still entered.
  if (GetPoolSemaphore(kDatabasePool).HeldByCurrentThread())
    ReportLockOrderViolation("entering lock " + std::to_string(index) + " while holding the database pool");
}

// Enters a table lock whether or not the table is created (logging keeps
// its state safe also before library load and after unload).
void EnterLockAlways(uint8_t index) {
  // Only the first entry is checked, since entering a lock the thread already holds cannot wait.
  if (tHeld.depth[index] == 0) CheckLockOrder(index);
  Table().locks[index].lock();
  ++tHeld.depth[index];
}

}  // namespace

// An unknown index gives 255, which sorts after the real ranks.
int GlobalLockRank(uint8_t index) { return index < kGlobalLockCount ? kLockRank[index] : 255; }

void EnterGlobalLock(uint8_t index) {
  // Before load and after unload this does nothing. The matching leave then finds a depth of 0 and
  // does nothing either.
  if (index >= kGlobalLockCount || !Table().created.load(std::memory_order_acquire)) return;
  EnterLockAlways(index);
}

void LeaveGlobalLock(uint8_t index) {
  // Tests the thread's depth and not the created flag, so a lock entered before unload can still
  // be left after it.
  if (index >= kGlobalLockCount || tHeld.depth[index] == 0) return;
  --tHeld.depth[index];
  Table().locks[index].unlock();
}

// Builds and destroys no lock; it opens or closes EnterGlobalLock. On load the pool limits go back
// to 0, meaning unlimited, before the flag is published with release order.
void CreateGlobalLocks(bool create) {
  TLockTable& t = Table();
  if (create) {
    for (TPoolSemaphore& pool : t.pools) pool.SetLimit(0);
    t.created.store(true, std::memory_order_release);
  } else {
    t.created.store(false, std::memory_order_release);
  }
}

// Returns the previous handler, so a caller can put it back later.
TLockOrderViolationHandler SetLockOrderViolationHandler(TLockOrderViolationHandler handler) {
  TLockTable& t = Table();
  std::lock_guard<platform::Mutex> g(t.handlerMu);
  std::swap(t.handler, handler);
  return handler;
}

// A thread takes one place per pool however often it acquires it. Without this, a nested acquire
// with a limit of 1 would wait for the thread's own release. Each Acquire needs its own Release.
void TPoolSemaphore::Acquire() {
  if (TPoolHold* h = FindPoolHold(this)) {
    ++h->depth;  // this thread already counts in the pool
    return;
  }
  {
    std::unique_lock<platform::Mutex> lk(mu_);
    // A limit of 0 or less lets everybody in. The users are counted even then, so a limit set
    // later takes them into account. With limit 2 and two threads inside, a third waits until one
    // leaves.
    cv_.wait(lk, [this] { return limit_ <= 0 || inUse_ < limit_; });
    ++inUse_;
  }
  AddPoolHold(this);
}

// Inner releases only lower the thread's depth; the last one frees the slot and the place. A hold
// that was not tracked skips the first part and gives its place back directly.
void TPoolSemaphore::Release() {
  if (TPoolHold* h = FindPoolHold(this)) {
    if (--h->depth > 0) return;
    h->pool = nullptr;
  }
  {
    std::lock_guard<platform::Mutex> g(mu_);
    if (inUse_ == 0) return;  // a release beyond what is held
    --inUse_;
  }
  // One place was freed, so waking one waiter is enough.
  cv_.notify_one();
}

// Lowering the limit puts nobody out: with 5 inside and a new limit of 3, newcomers wait until the
// count falls to 2. The result tells whether a limit is in force.
bool TPoolSemaphore::SetLimit(int n) {
  {
    std::lock_guard<platform::Mutex> g(mu_);
    limit_ = n;
  }
  // A higher or removed limit may admit several waiters, so all are woken to test again.
  cv_.notify_all();
  return n > 0;
}

int TPoolSemaphore::Limit() const {
  std::lock_guard<platform::Mutex> g(mu_);
  return limit_;
}

int TPoolSemaphore::InUse() const {
  std::lock_guard<platform::Mutex> g(mu_);
  return inUse_;
}

bool TPoolSemaphore::HeldByCurrentThread() const { return FindPoolHold(this) != nullptr; }

TPoolSemaphore& GetPoolSemaphore(int pool) {
  TLockTable& t = Table();
  if (pool < 1 || pool > kPoolCount) return t.noPool;
  // Pool numbers start at 1: pool 3 is pools[2].
  return t.pools[size_t(pool - 1)];
}

void UsePoolSemaphore(int pool, bool acquire) {
  if (pool < 1 || pool > kPoolCount) return;
  TPoolSemaphore& sem = GetPoolSemaphore(pool);
  if (acquire) {
    // Checked before the wait, so a deadlock is reported before it can happen. The database pool
    // is exempt because logging takes it under lock 7, and a pool this thread already holds cannot
    // make it wait.
    if (pool != kDatabasePool && tHeld.depth[7] > 0 && !sem.HeldByCurrentThread())
      ReportLockOrderViolation("acquiring pool " + std::to_string(pool) + " while holding lock 7");
    sem.Acquire();
  } else {
    sem.Release();
  }
}

void UseDatabasePool(bool acquire) { UsePoolSemaphore(kDatabasePool, acquire); }

void EnterPoolLock(int pool) {
  // The database pool shares lock 5, so its lock follows the rules of EnterGlobalLock: nothing
  // happens while the table is not created.
  if (pool == kDatabasePool) return EnterGlobalLock(5);
  if (pool >= 1 && pool < kPoolCount) Table().poolLocks[size_t(pool - 1)].lock();
}

void LeavePoolLock(int pool) {
  if (pool == kDatabasePool) return LeaveGlobalLock(5);
  // There is no depth check for these locks, unlike LeaveGlobalLock, so the calling thread must
  // hold the lock.
  if (pool >= 1 && pool < kPoolCount) Table().poolLocks[size_t(pool - 1)].unlock();
}

// ===========================================================================
// 3. Logging

namespace {

// Mode compares a log mode byte with the line's level, Switch reads a boolean, and Always and
// Never read no setting. KindLogs applies the rule.
enum class TLogRule : uint8_t { Mode, Switch, Always, Never };

struct TLogKindInfo {
  const char* prefix;  // nullptr: no prefix of its own
  TLogRule rule;
  size_t offset;  // the log mode byte or switch of the rule
};

// The index is the kind number, so the order of the entries must not change. A prefix ending in
// "\" puts the files in a subfolder; any other one begins the file name. With an empty tag and no
// size limit, kind 0 writes "s20240131.log" and kind 4 "antivirus\20240131.log".
constexpr std::array<TLogKindInfo, kLogKindCount> kLogKinds = {{
    {"s", TLogRule::Mode, 2869},
    {"p", TLogRule::Mode, 3126},
    {"m", TLogRule::Mode, 21390},
    {"c", TLogRule::Mode, 3383},
    {"antivirus\\", TLogRule::Mode, 3635},
    {"i", TLogRule::Mode, 227},
    {"im\\", TLogRule::Never, 0},
    {"g", TLogRule::Mode, 153},
    {"f", TLogRule::Mode, 21389},
    {"antispam\\", TLogRule::Mode, 22839},
    {"sip\\", TLogRule::Mode, 25403},
    {"maintenance\\", TLogRule::Switch, 28067},
    {"e", TLogRule::Always, 0},
    {"reports\\", TLogRule::Always, 0},
    {"webmail\\", TLogRule::Always, 0},
    {"syncml\\", TLogRule::Always, 0},
    {"im-presence\\", TLogRule::Never, 0},
    {"webdav\\", TLogRule::Always, 0},
    {nullptr, TLogRule::Always, 0},
    {nullptr, TLogRule::Always, 0},
    {"queue\\", TLogRule::Switch, 29453},
    {"sms\\", TLogRule::Mode, 30200},
    {"ldap\\", TLogRule::Mode, 21391},
    {nullptr, TLogRule::Always, 0},
    {"syncmlpush\\", TLogRule::Mode, 30234},
}};

// Kinds written at once, never buffered.
bool IsUnbufferedKind(uint8_t kind) { return kind == 11 || kind == 12 || kind == 18 || kind == 19 || kind == 20; }

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Two is the least width: 7 gives "07" and 123 gives "123", so file numbers above 99 still work.
std::string TwoDigits(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// "yyyy-mm-dd hh:nn:ss"
std::string LongTimeText(const platform::DateParts& d) {
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute, d.second);
  return b;
}

std::string ShortTimeText(const platform::DateParts& d) {
  return TwoDigits(d.hour) + ":" + TwoDigits(d.minute) + ":" + TwoDigits(d.second);
}

std::string DayText(platform::TDateTime day) {
  platform::DateParts d = platform::DecodeDateTime(day);
  char b[32];
  std::snprintf(b, sizeof b, "%04d%02d%02d", d.year, d.month, d.day);
  return b;
}

// The text up to its first LF, a CR just before it dropped.
std::string FirstLine(const std::string& text) {
  size_t lf = text.find('\n');
  if (lf == std::string::npos) return text;
  size_t end = lf;
  if (end > 0 && text[end - 1] == '\r') --end;
  return text.substr(0, end);
}

std::string ThreadIdText(uint32_t threadId) { return PadLeftToWidth(IntToHexEven(threadId), 4, '0'); }

// The settings logging reads, taken in one go.
struct TLogSettings {
  bool fileLoggingOff = false;
  int32_t bufferSize = 0;
  int32_t limitKB = 0;
  bool databaseLogging = false;
  std::string databaseConnection;
  bool debugOutput = false;
  bool syslogOn = false;
  std::string syslogServer;
  uint8_t timeFormat = 0;
};

TLogSettings ReadLogSettings() {
  // One Read call covers all fields, so the values belong to the same state of the settings.
  return ServerSettings().Read([](const uint8_t* image) {
    platform::RecordView rec(image, kServerSettingsSize);
    TLogSettings s;
    s.fileLoggingOff = kFileLoggingOff.Get(rec);
    s.bufferSize = kLogBufferSize.Get(rec);
    s.limitKB = kLogFileLimitKB.Get(rec);
    s.databaseLogging = kDatabaseLogging.Get(rec);
    s.databaseConnection = kDatabaseLogConnection.Get(rec);
    s.debugOutput = kDebugOutputOn.Get(rec);
    s.syslogOn = kSyslogOn.Get(rec);
    s.syslogServer = kSyslogServer.Get(rec);
    s.timeFormat = kLogTimeFormat.Get(rec);
    return s;
  });
}

std::string TimeText(uint8_t format, platform::TDateTime now) {
  platform::DateParts d = platform::DecodeDateTime(now);
  std::string t;
  // Format 0 gives "14:05:09" and format 1 "2024-01-31 14:05:09". Every other value gives the mail
  // date form.
  if (format == 0)
    t = ShortTimeText(d);
  else if (format == 1)
    t = LongTimeText(d);
  else
    t = Rfc822DateOf(false, now);
  return Cut(std::move(t), 63);
}

std::string FormatLine(uint32_t threadId, const std::string& source, const std::string& text, uint8_t options,
                       uint8_t timeFormat, platform::TDateTime now) {
  // Bit 1 of options keeps a text of several lines; otherwise only its first line is used. The cut
  // to 255 bytes covers the whole line including source, thread and time, and FileStep adds the
  // line end after it.
  std::string line = PadRightToWidth(source, 15) + " [" + ThreadIdText(threadId) + "] " +
                     TimeText(timeFormat, now) + " " + ((options & 1) ? text : FirstLine(text));
  return Cut(std::move(line), 255);
}

std::string SyslogDatagram(uint32_t threadId, uint8_t kind, const std::string& source, const std::string& text,
                           platform::TDateTime now) {
  platform::DateParts d = platform::DecodeDateTime(now);
  // A kind out of range or without a prefix gives an empty part. A "\" becomes a dot, so
  // "antivirus\" yields "vuduze.antivirus.[12]: " for thread 12.
  std::string prefix = kind < kLogKindCount && kLogKinds[kind].prefix ? kLogKinds[kind].prefix : "";
  for (char& c : prefix)
    if (c == '\\') c = '.';
  // By the syslog rule the priority is facility times 8 plus severity, here 23 * 8 + 6 = 190. The
  // month index (month + 11) % 12 turns 1 into 0 and 12 into 11.
  return "<190>" + std::string(kMonthNames[(d.month + 11) % 12]) + " " + TwoDigits(d.day) + " " +
         ShortTimeText(d) + " vuduze." + prefix + "[" + std::to_string(threadId) + "]: " + source + " " +
         Trim(FirstLine(text));
}

struct TLogData {
  // The day of the last file step for this kind, which is also the day the buffered lines belong
  // to.
  platform::TDateTime day = 0;  // whole days
  // The "-NN" number in use. It is kept between writes, so full files need not be tested again
  // each time.
  int32_t counter = 0;
  std::string buffer;
  // Kept with the lines because the folder, tag or limit may change before they are written.
  std::string fileBase;  // logs folder + prefix + tag of the buffered lines
  int32_t limitKB = 0;   // file size limit when they were buffered
};

struct TLogState {
  std::array<TLogData, kLogKindCount> kinds;
  platform::UdpSocket syslog;
};

// Guarded by lock 7. Never destroyed: the unit's finaliser flushes it.
TLogState& LogState() {
  static auto* state = new TLogState;
  return *state;
}

// Set while this thread runs the database step: a line logged from inside
// it (a failed library load logs a system error) skips the database step
// instead of re-entering it without end.
thread_local bool tInDatabaseStep = false;

// Appends content to base + day (+ "-NN" when limitKB > 0) + ".log". The
// caller clears a buffer afterwards whatever happens.
void WriteLogFile(TLogData& d, const std::string& base, platform::TDateTime day, const std::string& content,
                  int32_t limitKB) {
  std::string name = base + DayText(day) + ".log";
  if (limitKB > 0) {
    size_t dot = name.rfind('.');
    // With a limit of 100, "-00" is used while it is missing or at most 100 whole KB, and after
    // that "-01" is tried. The size is tested before the write, so a file may end up over the
    // limit by that write. The INT32_MAX test ends the search before the counter can overflow.
    for (;;) {
      std::string numbered = name.substr(0, dot) + "-" + TwoDigits(d.counter) + name.substr(dot);
      platform::FileInfo info;
      if (platform::GetFileInfo(numbered, false, info) != 0 || info.size / 1024 <= limitKB ||
          d.counter == INT32_MAX) {
        name = std::move(numbered);
        break;
      }
      ++d.counter;
    }
  }
  SaveStringToFile(content, name, false, true, false);
}

// The caller must hold lock 7. Lines go straight to the file or through the kind's buffer;
// flushOnly writes what is buffered and adds nothing.
void FileStep(uint8_t kind, uint32_t threadId, const std::string& fileName, const std::string& line,
              bool flushOnly, const TLogSettings& s, platform::TDateTime now) {
  TLogData& d = LogState().kinds[kind];
  // Dropping the time of day leaves a whole number, so comparing days for equality is exact.
  const platform::TDateTime today = std::floor(now);
  if (IsUnbufferedKind(kind)) {
    if (!flushOnly) WriteLogFile(d, fileName, today, line + "\r\n", s.limitKB);
    return;
  }
  const bool buffering = s.bufferSize != 0;
  // Saved before d.day is overwritten, because the buffered lines belong in the file of this
  // earlier day.
  const platform::TDateTime previousDay = d.day;
  const bool dayChanged = previousDay != today;
  d.day = today;
  if (dayChanged || flushOnly) {
    if (!d.buffer.empty()) {
      // The buffer is emptied before the write, so lines are not written twice if the write
      // throws. The clear is needed because a moved-from string has no defined content.
      std::string buffer = std::move(d.buffer);
      d.buffer.clear();
      WriteLogFile(d, d.fileBase.empty() ? fileName : d.fileBase, previousDay, buffer, d.limitKB);
    }
    // A new day starts again at "-00". After a flush, the next write finds the current number by
    // testing the files again.
    d.counter = 0;
  }
  if (flushOnly) return;
  if (!buffering) {
    // Lines buffered before buffering was switched off go first.
    if (!d.buffer.empty()) {
      std::string buffer = std::move(d.buffer);
      d.buffer.clear();
      WriteLogFile(d, d.fileBase.empty() ? fileName : d.fileBase, today, buffer, s.limitKB);
    }
    WriteLogFile(d, fileName, today, line + "\r\n", s.limitKB);
    return;
  }
  d.buffer += line;
  d.buffer += "\r\n";
  d.fileBase = fileName;
  d.limitKB = s.limitKB;
  // A line from thread id 0 is written at once together with what is waiting. With a size of 4096
  // a buffer of 4096 bytes stays and one of 4097 is written. The signed 64-bit comparison makes a
  // negative size write every time.
  if (threadId == 0 || int64_t(d.buffer.size()) > int64_t(s.bufferSize)) {
    std::string buffer = std::move(d.buffer);
    d.buffer.clear();
    WriteLogFile(d, fileName, today, buffer, s.limitKB);
  }
}

void DatabaseStep(uint8_t kind, uint8_t level, uint32_t threadId, const std::string& source,
                  const std::string& text, const TLogSettings& s, platform::TDateTime now) {
  if (tInDatabaseStep) return;
  tInDatabaseStep = true;
  try {
    if (EnsureDatabaseLayer(false)) {
      // Taken while lock 7 is held. The inner try makes sure the place is given back, and the
      // outer one that the flag is cleared, even if the call throws.
      UseDatabasePool(true);
      try {
        CallDBDoLog(s.databaseConnection.c_str(), int32_t(kind), int32_t(level), GetLogNameTag().c_str(),
                    source.c_str(), IntToHexEven(threadId).c_str(),
                    LongTimeText(platform::DecodeDateTime(now)).c_str(), Trim(FirstLine(text)).c_str());
      } catch (...) {
      }
      UseDatabasePool(false);
    }
  } catch (...) {
  }
  tInDatabaseStep = false;
}

void SyslogStep(uint8_t kind, uint32_t threadId, const std::string& source, const std::string& text,
                const TLogSettings& s, platform::TDateTime now) {
  if (s.syslogServer.empty()) return;
  std::string host;
  uint16_t port = 0;
  // Port 514 applies when the setting names none. A setting that cannot be split sends nothing.
  if (!platform::SplitHostPort(s.syslogServer, 514, host, port)) return;
  LogState().syslog.SendTo(host, port, SyslogDatagram(threadId, kind, source, text, now));
}

bool KindLogs(const TLogKindInfo& info, uint8_t level) {
  switch (info.rule) {
    case TLogRule::Always:
      return true;
    case TLogRule::Never:
      return false;
    case TLogRule::Switch:
      return ServerSettings().Get(platform::BoolField{info.offset});
    case TLogRule::Mode:
      return LogModeAllowsLevel(ServerSettings().Get(platform::ByteField{info.offset}), level);
  }
  return false;
}

std::string LogsFolder() { return ServerSettings().Get(kSettingsLogsDir); }

}  // namespace

// Modes 1 and 3 accept a level with bit 1 or bit 2 set, mode 2 needs bit 2, and other modes accept
// nothing. A level of 1 is therefore logged in modes 1 and 3 but not in mode 2.
bool LogModeAllowsLevel(uint8_t mode, uint8_t level) {
  if (mode == 1 || mode == 3) return (level & 3) != 0;
  if (mode == 2) return (level & 2) != 0;
  return false;
}

// The result tells whether the kind logs at this level; name is filled even if it does not. It
// becomes the bare prefix with nameOnly, or when checkLevel is set and the kind does not log. For
// an unknown kind, name stays as passed.
bool GetLogKindPath(uint8_t kind, std::string& name, uint8_t level, bool checkLevel, bool nameOnly) {
  if (kind >= kLogKindCount) return false;
  const TLogKindInfo& info = kLogKinds[kind];
  const bool logs = KindLogs(info, level);
  if (info.prefix == nullptr) return logs;  // name left as passed
  name = info.prefix;
  // This is the file name without its end: WriteLogFile adds the day, any number and ".log".
  if (!nameOnly && !(checkLevel && !logs)) name = LogsFolder() + info.prefix + GetLogNameTag();
  return logs;
}

uint32_t CurrentThreadId() { return platform::CurrentThreadId(); }

std::string FormatServiceLogLine(uint32_t threadId, const std::string& source, const std::string& text,
                                 uint8_t options, platform::TDateTime now) {
  return FormatLine(threadId, source, text, options, ServerSettings().Get(kLogTimeFormat), now);
}

std::string FormatSyslogDatagram(uint32_t threadId, uint8_t kind, const std::string& source,
                                 const std::string& text, platform::TDateTime now) {
  return SyslogDatagram(threadId, kind, source, text, now);
}

// Checks the kind, formats the line once and hands it to the file, database, debugger and syslog
// steps under lock 7. No exception leaves this function, so it can be called from error paths and
// finalisers.
void WriteServiceLog(uint32_t threadId, uint8_t kind, const std::string& source, const std::string& text,
                     uint8_t level, bool flushOnly, uint8_t options) {
  try {
    if (source.empty() && !flushOnly) return;
    // Kinds without a prefix of their own write beside the others in the
    // logs folder, named by the tag and the date alone.
    std::string fileName = LogsFolder() + GetLogNameTag();
    // Comes before the lock, so a line that is not wanted costs no wait for lock 7.
    if (!GetLogKindPath(kind, fileName, level, true, false)) return;
    const TLogSettings s = ReadLogSettings();
    const platform::TDateTime now = platform::NowLocal();
    const std::string line = FormatLine(threadId, source, text, options, s.timeFormat, now);

    EnterLockAlways(7);
    try {
      // The logs folder is made as the other work folders are; a link or a
      // file in its place takes no log line.
      if (!s.fileLoggingOff && PrepareWorkFolder(LogsFolder()))
        FileStep(kind, threadId, fileName, line, flushOnly, s, now);
      // A flush concerns the file buffers alone; the other steps keep nothing back.
      if (!flushOnly) {
        if (s.databaseLogging) DatabaseStep(kind, level, threadId, source, text, s, now);
        if (s.debugOutput) platform::OutputDebugString(line);
        if (s.syslogOn) SyslogStep(kind, threadId, source, text, s, now);
      }
    } catch (...) {
    }
    // Reached after an exception as well, thanks to the inner try. It works by the thread's depth,
    // so it also undoes an entry made before load.
    LeaveGlobalLock(7);
  } catch (...) {
  }
}

// Writes each buffer to the file of its own day, with the folder and limit remembered at buffering
// time, so no settings are read here.
void FlushServiceLogs() {
  try {
    EnterLockAlways(7);
    try {
      for (TLogData& d : LogState().kinds) {
        if (d.buffer.empty() || d.fileBase.empty()) continue;
        std::string buffer = std::move(d.buffer);
        d.buffer.clear();
        WriteLogFile(d, d.fileBase, d.day, buffer, d.limitKB);
      }
    } catch (...) {
    }
    LeaveGlobalLock(7);
  } catch (...) {
  }
}

// Drops buffered lines without writing them; call FlushServiceLogs first if they matter. The
// syslog socket is kept.
void ResetServiceLogState() {
  EnterLockAlways(7);
  for (TLogData& d : LogState().kinds) d = TLogData{};
  LeaveGlobalLock(7);
}

void LogSystemError(const std::string& functionName, const std::string& argument, bool argumentIsRaw,
                    int errorCode) {
  // Without a code the current errno is used, so the call must follow the failed one directly,
  // before another call can change errno.
  const int code = errorCode != 0 ? errorCode : errno;
  LogSystemErrorText(functionName, argument, argumentIsRaw, code, platform::FileErrorText(code));
}

void LogSystemErrorText(const std::string& functionName, const std::string& argument, bool argumentIsRaw,
                        int code, const std::string& message) {
  std::string program = platform::HostProgramPath();
  size_t slash = program.find_last_of("/\\");
  // Both separators are accepted, so only the program's file name is left. A path without one is
  // kept whole.
  if (slash != std::string::npos) program.erase(0, slash + 1);
  const std::string arg = argumentIsRaw ? argument : "'" + argument + "'";
  std::string text = program + " function " + functionName + "(" + arg + ") error " + std::to_string(code) +
                     " : " + message;
  WriteServiceLog(0, lkError, "SYSTEM", Cut(std::move(text), 255), 1);
}

void LogAccountChange(const std::string& who, const std::string& action, const std::string& account,
                      bool isNew) {
  // Tested first, so no text is built while the maintenance log is off.
  if (!ServerSettings().Get(kMaintenanceLogOn)) return;
  const std::string w = who.empty() ? "System" : who;
  const std::string a = action.empty() ? (isNew ? "created" : "updated") : action;
  WriteServiceLog(CurrentThreadId(), lkMaintenance, "SYSTEM", "'" + w + "' " + a + " '" + account + "'", 1);
}

// ===========================================================================
// 4. Load and unload of the unit

namespace {

// The TLS clients' trust settings live under the installation key, and a
// connection made without verifying its server goes to the error log.
void LogServerTrustLine(const std::string& line) { WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM", line, 1); }
// Passed on by address, so it must exist as long as the hooks are set. It stands before
// gCommandUnitLifetime for that reason.
const TServerTrustHooks kServerTrustHooks{kInstallDirKey, LogServerTrustLine};

// A check whose DNS budget is used up is named in the service log.
void LogDnsBudgetLine(const std::string& line) { WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM", line, 1); }

// At load: the lock table, an empty log state and the TLS trust hooks. At
// unload (library unload or process exit): buffered log lines are written,
// then the table is freed.
struct TCommandUnitLifetime {
  TCommandUnitLifetime() {
    // These two calls build the state now, before the hooks set below can write a log line.
    Paths();
    LogState();
    CreateGlobalLocks(true);
    SetServerTrustHooks(&kServerTrustHooks);
    SetDnsBudgetLogger(LogDnsBudgetLine);
  }
  ~TCommandUnitLifetime() {
    // The hooks go first, so they add no line after the flush. The flush comes before the table is
    // closed to EnterGlobalLock.
    SetDnsBudgetLogger(nullptr);
    SetServerTrustHooks(nullptr);
    FlushServiceLogs();
    CreateGlobalLocks(false);
  }
};

// Its constructor and destructor are the unit's load and unload steps; nothing has to call them.
TCommandUnitLifetime gCommandUnitLifetime;

}  // namespace
