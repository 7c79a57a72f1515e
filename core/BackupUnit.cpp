// Configuration backup and restore. The backup runs the archive steps in a
// fixed order (configuration folder first, creating the archive, then the
// folders beside it under "..\" prefixes); the restore extracts into a
// staging folder and only then replaces the live files.
#include "core/BackupUnit.h"

#include "core/AddressUnit.h"
#include "core/CalendarUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Record.h"

namespace {

// Backup switches and values of the settings record.
constexpr platform::BoolField kBackupMail{20857};
constexpr platform::BoolField kBackupMailMessages{26979};
constexpr platform::Int32Field kBackupMailSizeLimitMB{26980};
constexpr platform::Int32Field kBackupMailAgeDays{26984};
constexpr platform::ShortStringField kBackupFurtherFolders{26988, 255};
constexpr platform::BoolField kBackupLogs{27789};
static_assert(platform::AllFitIn<kServerSettingsSize, kBackupMail, kBackupMailMessages, kBackupMailSizeLimitMB,
                                 kBackupMailAgeDays, kBackupFurtherFolders, kBackupLogs>);

constexpr int kZipFormat = 0;
constexpr int kBackupLevelIndex = 2;
constexpr size_t kMaxPathLength = 255;

// The folder that holds folder (which ends in a separator).
std::string ParentFolder(const std::string& folder) {
  return FolderPartOf(NormalizeDirPath(folder, false, false));
}

void ArchiveCallback(bool failed, const std::string& entryName, const TArchiveEntryInfo& info, void* data,
                     int32_t) {
  ReportBackupProgress(failed, entryName, info, static_cast<TBackupProgressLists*>(data));
}

// One BuildArchive step with the settings every backup step shares.
struct TBackupRun {
  std::string archive;
  const std::string& password;
  TBackupProgressLists* lists;
  bool deleteAfter;

  bool Step(const std::string& source, bool append, const std::string& prefix, const std::string& exclusions,
            bool recursive, int64_t sizeLimit, int32_t ageDays) const {
    return BuildArchive(archive, source, append, prefix, exclusions, recursive, sizeLimit, ageDays, deleteAfter,
                        password, kZipFormat, kBackupLevelIndex, false, ArchiveCallback, lists, false);
  }
};

bool FullBackup(const TBackupRun& run) {
  const std::string install = GetInstallDir();
  const TServerSettingsImage image = ServerSettings().Snapshot();
  const platform::RecordView rec(image);

  // 1: the configuration folder creates the archive.
  if (!run.Step(GetConfigDir(), false, "", "", true, 0, 0)) return false;
  // 2: path.dat of the installation.
  const std::string pathFile = install + "path.dat";
  if (FileExistsByName(pathFile, false) && !run.Step(pathFile, true, "", "", false, 0, 0)) return false;
  // 3, 4: the spam folder's files, then its rules tree.
  const std::string spam = GetSpamDir();
  if (!spam.empty() && DirExistsByName(spam, false) && !run.Step(spam, true, "..\\spam\\", "", false, 0, 0))
    return false;
  const std::string rules = spam.empty() ? std::string() : spam + "rules\\";
  if (!rules.empty() && DirExistsByName(rules, false) &&
      !run.Step(rules, true, "..\\spam\\rules\\", "", true, 0, 0))
    return false;
  // 5: the logs.
  const std::string logs = kSettingsLogsDir.Get(rec);
  if (kBackupLogs.Get(rec) && !logs.empty() && DirExistsByName(logs, false) &&
      !run.Step(logs, true, "..\\logs\\", "", true, 0, 0))
    return false;
  // 6: the calendar folder without its attachments.
  const std::string calendar = CurrentCalendarFolder();
  if (!calendar.empty() && DirExistsByName(calendar, false)) {
    const std::string attachments = NormalizeDirPath(GetCalendarSettings().attachments, true, false) + "*";
    if (!run.Step(calendar, true, "..\\calendar\\", attachments, true, 0, 0)) return false;
  }
  // 7: the mail folder; its message files only when asked for.
  const bool messages = kBackupMailMessages.Get(rec);
  const std::string mail = kSettingsMailDir.Get(rec);
  if ((kBackupMail.Get(rec) || messages) && !mail.empty()) {
    std::string exclusions = "*.tm$;index.dat";
    if (!messages) exclusions += ";*.tmp;*.imap;*.msg";
    const int64_t sizeLimit = int64_t(kBackupMailSizeLimitMB.Get(rec)) * 1048576;
    if (!run.Step(mail, true, "..\\mail\\", exclusions, true, sizeLimit, kBackupMailAgeDays.Get(rec)))
      return false;
  }
  // 8: the further folders, each under "..\" and its own name.
  TStringArray items;
  SplitToArray(kBackupFurtherFolders.Get(rec), ';', items, true);
  for (const std::string& item : items) {
    const std::string folder = NormalizeDirPath(IsAbsolutePath(item) ? item : install + item, true, false);
    // An absolute item keeps its path below "..\" without the leading
    // separator, so the entry names stay relative.
    std::string name = NormalizeDirPath(item, true, true);
    name.erase(0, name.find_first_not_of('\\'));
    if (!run.Step(folder, true, "..\\" + name, "", true, 0, 0)) return false;
  }
  return true;
}

// Copies every file of the staged tree fromLinux into toLinux (folders made
// as needed), each written to a temporary file renamed over the live one:
// a live file keeps its mode and a new one is created 0600, since these
// files hold passwords.
bool ReplaceFromStagedTree(const std::string& fromLinux, const std::string& toLinux) {
  std::vector<platform::DirEntry> entries;
  if (platform::ListDir(platform::LinuxPath(fromLinux), entries, false) != 0) return false;
  bool ok = true;
  for (const platform::DirEntry& e : entries) {
    const std::string from = platform::JoinLinuxPath(fromLinux, e.name);
    const std::string to = platform::JoinLinuxPath(toLinux, e.name);
    if (e.info.isLink) {
      ok = false;
    } else if (e.info.isDir) {
      platform::FileInfo info;
      if (platform::GetFileInfo(platform::LinuxPath(to), info) != 0 &&
          platform::CreateDir(platform::LinuxPath(to)) != 0)
        ok = false;
      else
        ok = ReplaceFromStagedTree(from, to) && ok;
    } else {
      std::string data;
      ok = TryLoadFileToString(from, data, false, true) && platform::ReplaceFile(to, true, data, true) == 0 && ok;
      platform::WipeString(data);
    }
  }
  return ok;
}

// The Linux form of a folder of the system, created when missing; empty
// when it cannot be made.
std::string LinuxFolder(const std::string& folder) {
  std::string linuxPath;
  if (!ForceDirectoriesByName(folder, false) || platform::ResolveName(folder, false, linuxPath) != 0) return {};
  return linuxPath;
}

// Replaces the live file (system names) with the staged one's bytes, by a
// temporary file renamed over it: its mode is kept, a new file is 0600.
bool ReplaceFromStagedFile(const std::string& staged, const std::string& live) {
  std::string data;
  const bool ok =
      TryLoadFileToString(staged, data, false, false) && platform::ReplaceFile(live, false, data, true) == 0;
  platform::WipeString(data);
  return ok;
}

// A new, empty folder beside the configuration folder; empty when none
// could be made.
std::string CreateStagingFolder() {
  const std::string parent = ParentFolder(GetConfigDir());
  if (parent.empty()) return {};
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string folder = parent + ".restore-" + MakeUniqueHexID().substr(0, 16) + "\\";
    const int rc = platform::CreateDir(folder, false);
    if (rc == 0) return folder;
    if (rc != EEXIST) return {};
  }
  return {};
}

// Step 3 from the staged files: the configuration files and calendar.dat
// replace the live ones with their modes kept, every other file is renamed
// over its live one beside the configuration folder. False when a file
// could not be put in place.
bool PutStagedFilesInPlace(const std::string& staging) {
  const std::string config = GetConfigDir();
  const std::string beside = ParentFolder(config);
  const std::string configLinux = LinuxFolder(config), besideLinux = LinuxFolder(beside);
  std::string stagingLinux;
  if (configLinux.empty() || besideLinux.empty() || platform::ResolveName(staging, false, stagingLinux) != 0)
    return false;
  bool ok = ReplaceFromStagedTree(platform::JoinLinuxPath(stagingLinux, "config"), configLinux);
  DeleteDirTree(staging + "config\\", "", true, false);
  const std::string stagedCalendar = staging + "calendar\\calendar.dat";
  if (FileExistsByName(stagedCalendar, false)) {
    ok = !LinuxFolder(beside + "calendar\\").empty() &&
         ReplaceFromStagedFile(stagedCalendar, beside + "calendar\\calendar.dat") && ok;
    DeleteFileByName(stagedCalendar, false);
  }
  return CopyDirTree(staging, beside, "", true, true, false) && ok;
}

}  // namespace

std::string BackupArchiveName(const std::string& path) {
  std::string resolved;
  ResolvePathWithBase(GetInstallDir(), path, resolved);
  std::string name = ExpandDateTokens(resolved, '"', 0);
  if (name.size() > kMaxPathLength) name.resize(kMaxPathLength);
  return name;
}

void ReportBackupProgress(bool failed, const std::string& entryName, const TArchiveEntryInfo&,
                          TBackupProgressLists* lists) {
  if (failed) WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM", "Backup of " + entryName + " failed.");
  if (!lists) return;
  if (std::vector<std::string>* list = failed ? lists->failed : lists->added) list->push_back(entryName);
}

bool BackupConfigArchive(const std::string& path, const std::string& password, const std::string& extraFolder,
                         TBackupProgressLists* lists, int32_t ageDays, bool append, bool deleteAfter) {
  if (path.empty()) return false;
  const TBackupRun run{BackupArchiveName(path), password, lists, deleteAfter};
  if (!extraFolder.empty()) return run.Step(extraFolder, append, "", "", true, 0, ageDays);
  return FullBackup(run);
}

bool RestoreConfigArchive(const std::string& path, const std::string& password, int& errorCode,
                          const std::string& targetFolder) {
  errorCode = kArchiveIOError;
  // A file with no bytes holds no archive (an empty ZIP has its 22-byte
  // end record): refused before anything is staged.
  if (path.empty() || GetFileSizeByName(path, false) <= 0) return false;
  if (!targetFolder.empty())
    return ExtractArchive(path, targetFolder, errorCode, true, "", "", password, false, targetFolder);

  const std::string staging = CreateStagingFolder();
  if (staging.empty()) return false;
  // Stage 1: the whole archive, every checksum checked, where no entry can
  // touch a live file; "..\" entries land in the staging folder itself.
  bool ok = ExtractArchive(path, staging + "config\\", errorCode, true, "", "", password, false, staging);
  // Stage 2, steps 1 and 2: path.dat into the installation folder, then
  // read again. A failure here has changed no live file.
  const std::string stagedPaths = staging + "config\\path.dat";
  if (ok && FileExistsByName(stagedPaths, false))
    ok = ReplaceFromStagedFile(stagedPaths, GetInstallDir() + "path.dat");
  if (ok) {
    LoadPathOverrides(GetInstallDir());
    // Steps 3 to 6.
    ok = PutStagedFilesInPlace(staging);
    LoadServerSettings(false, false, true);
    if (GetLoadedPathMode() != 0) {
      // Folders of another installation: the next load derives them anew.
      ServerSettings().Update([](uint8_t* image) {
        platform::RecordSpan rec(image, kServerSettingsSize);
        kSettingsTempDir.Set(rec, "");
        kSettingsMailDir.Set(rec, "");
        kSettingsLogsDir.Set(rec, "");
      });
      SaveServerSettings(false, false);
    }
    NotifyServiceWindowsReload(false);
  }
  DeleteDirTree(staging, "", true, false);
  return ok;
}
