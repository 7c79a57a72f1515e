// Automatic learning, the index folders and the spam-folder purge.
#include "filtering/SpamIndexing.h"

#include <cmath>
#include <mutex>
#include <optional>

#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/AntispamSettings.h"
#include "filtering/ContentFilterRecord.h"
#include "filtering/SpamRuleEngine.h"
#include "filtering/WordDatabase.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"

namespace {

using IL = TSMTPConnectionLayout;

constexpr uint8_t kLearningGlobalLock = 3;
constexpr const char* kIndexStatusHeader = "X-Spam-IndexStatus: ";
constexpr uint8_t kIndexingLogKind = 12;
// The status rewrite's copy, never taken for a message.
constexpr const char* kRewriteExtension = ".hdr";

// The daily counters; one small lock makes the day change, the limit test
// and the count of each learning whole.
std::mutex gCountersLock;
TAutoLearnCounters gCounters;

int32_t LearningToday() { return int32_t(std::floor(platform::NowLocal())); }

std::string IndexingSpamFolder(const TAntispamSettings& s) {
  return s.spamFolder.empty() ? GetSpamDir() : s.spamFolder;
}

std::string WithBackslash(std::string folder) {
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}

// The last component of a system path.
std::string LastPathComponent(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A ".tmp" or ".imap" file (extension compared without ASCII case).
bool IsIndexedMessageName(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = LowerCase(name.substr(dot));
  return ext == ".tmp" || ext == ".imap";
}

// Whether today's count of the class allows one more learning; the day
// change resets both counts.
bool LearningAllowedToday(bool asSpam, int32_t limit) {
  std::lock_guard<std::mutex> g(gCountersLock);
  const int32_t today = LearningToday();
  if (today != gCounters.day) gCounters = TAutoLearnCounters{today, 0, 0};
  const int32_t count = asSpam ? gCounters.spam : gCounters.genuine;
  return limit <= 0 || count <= limit;
}

void CountLearned(bool asSpam) {
  std::lock_guard<std::mutex> g(gCountersLock);
  ++(asSpam ? gCounters.spam : gCounters.genuine);
}

void LogIndexingFailure(const std::string& text) {
  WriteServiceLog(CurrentThreadId(), kIndexingLogKind, "SYSTEM", text, 1);
}

// A status rewrite waiting for its rename: the message and the copy that
// will replace it, under its reserved name.
struct TPendingRewrite {
  std::string linuxPath, path;        // the message
  std::string linuxReserved, reserved;  // the rewritten copy
  bool hadStatus = false;
};

// Writes the status into a copy of the message at path (system form) under
// a reserved name in linuxDir, given the file's date. Nothing replaces the
// message yet; false (and nothing left behind) when the copy failed.
bool PrepareIndexStatus(const std::string& linuxDir, TPendingRewrite& rewrite, bool asSpam) {
  const std::string& path = rewrite.path;
  const platform::TDosDateTime date = GetFileDateByName(path, false);
  // The copy goes under a name made for it with O_EXCL: a name taken from
  // the message's own could be another message's.
  std::string reserved, linuxReserved;
  for (int attempt = 0; attempt < 100 && reserved.empty(); ++attempt) {
    linuxReserved = platform::JoinLinuxPath(linuxDir, MakeUniqueFileStem(kRewriteExtension));
    platform::File file;
    const int e = file.Open(platform::LinuxPath(linuxReserved), platform::FileAccess::ReadWrite,
                            platform::FileCreate::CreateNew);
    if (e == 0) platform::SystemFormOfLinuxPath(linuxReserved, reserved);
    else if (e != EEXIST) break;
  }
  if (reserved.empty()) {
    if (!linuxReserved.empty()) platform::DeleteFile(platform::LinuxPath(linuxReserved));
    LogIndexingFailure("Spam indexing: no file for the status of " + path);
    return false;
  }
  std::string written;
  SetHeaderInMessageFile(path, kIndexStatusHeader, asSpam ? "1" : "0", true, reserved, false, false, written);
  if (written != reserved) {
    platform::DeleteFile(platform::LinuxPath(linuxReserved));
    LogIndexingFailure("Spam indexing: the status of " + path + " could not be written");
    return false;
  }
  if (date != 0) SetFileDateByName(reserved, date, false);
  rewrite.reserved = reserved;
  rewrite.linuxReserved = linuxReserved;
  return true;
}

// Renames a prepared copy (already on the disk) over its message. A
// failure leaves the message as it was.
bool CommitIndexStatus(const TPendingRewrite& rewrite) {
  // The copy is counted in the folder size so the rename replaces the old
  // file's figures with its own.
  AddFileToFolderSize(rewrite.reserved, false);
  if (!RenameFileTracked(rewrite.reserved, rewrite.path, false)) {
    DeleteFileTracked(platform::LinuxPath(rewrite.linuxReserved));
    LogIndexingFailure("Spam indexing: " + rewrite.reserved + " could not replace " + rewrite.path);
    return false;
  }
  return true;
}

// Copies the message into the index folder (resolved once per walk) under
// its own name, counted as CopyFileTracked counts. A new copy is not
// flushed: the message itself stays in the mailbox and a later submission
// copies it again, so a copy lost to a power cut loses nothing.
bool CopyIntoIndex(const std::string& linuxPath, const std::string& path, const std::string& targetDir,
                   std::string& linuxTargetDir, const std::string& name) {
  if (linuxTargetDir.empty()) {
    ForceDirectoriesByName(targetDir, false);
    if (platform::ResolveName(targetDir, false, linuxTargetDir) != 0) linuxTargetDir.clear();
    if (linuxTargetDir.empty()) return false;
  }
  const platform::LinuxPath target(platform::JoinLinuxPath(linuxTargetDir, name));
  std::string systemTarget;
  if (!platform::SystemFormOfLinuxPath(target.path, systemTarget)) return false;
  platform::FileInfo info;
  if (platform::GetEntryInfo(target, info) == 0) return CopyFileTracked(path, systemTarget, false, false);
  if (platform::CopyFileUnflushed(platform::LinuxPath(linuxPath), target, false) != 0) return false;
  AddFileToFolderSize(systemTarget, false);
  return true;
}

}  // namespace

int AutoLearnClass(bool learnAsGenuine, int32_t spamScore, double thresholdSpam, double thresholdNonspam) {
  if (learnAsGenuine) return 0;
  const double points = spamScore / 100.0;
  if (points >= thresholdSpam) return 1;
  if (points > thresholdNonspam) return -1;
  return 0;
}

TAutoLearnCounters GetAutoLearnCounters() {
  std::lock_guard<std::mutex> g(gCountersLock);
  return gCounters;
}

void ResetAutoLearnCounters() {
  std::lock_guard<std::mutex> g(gCountersLock);
  gCounters = TAutoLearnCounters{};
}

void AutoLearnCheckedMessage(uint8_t* context, TContentFilterRecord* record, bool learnAsGenuine,
                             bool fromWordList) {
  if (!context) return;
  const platform::RecordSpan c(context, kSMTPConnectionSize);
  const std::shared_ptr<const TAntispamSettings> snapshot = GetAntispamSettings();
  const TAntispamSettings& s = *snapshot;
  const TSpamRuleEngineSettings rules = GetSpamRuleEngineSettings();
  const int cls = AutoLearnClass(learnAsGenuine, IL::kSpamScore.Get(c), rules.autoLearnThresholdSpam,
                                 rules.autoLearnThresholdNonspam);
  if (cls < 0) return;
  const bool asSpam = cls == 1;
  if (!LearningAllowedToday(asSpam, s.Integer(kMaxIndexMessagesPerDay))) return;

  // The status first: the context then names the rewritten file.
  NeighbourHooks().SetContextMessageHeader(context, kIndexStatusHeader, asSpam ? "1" : "0");
  const std::string file = IL::kMessageFile.Get(c);

  bool learned = false;
  {
    TGlobalLockGuard lock(kLearningGlobalLock);
    if (TDBWordList* db = SharedWordDatabase()) {
      try {
        if (fromWordList) {
          if (record && record->wordList) {
            db->LearnWordList(*record->wordList, 1, false, asSpam);
            learned = true;
          }
        } else {
          db->LearnMessage(file, asSpam, false);
          learned = true;
        }
      } catch (...) {
        // A learning error counts nothing; the archive copy is still made.
      }
    }
  }
  if (learned) CountLearned(asSpam);

  if (s.Flag(kArchiveIndexedMessages) && !file.empty()) {
    const std::string folder = WithBackslash(IndexingSpamFolder(s)) + "archive\\" + (asSpam ? "spam\\" : "genuine\\");
    ForceDirectoriesByName(folder, false);
    CopyFileTracked(file, folder + LastPathComponent(file), false, false);
  }
}

std::string SpamIndexFolder() {
  std::string config = GetConfigDir();
  if (config.empty()) return {};  // no configuration folder: no index folders
  while (!config.empty() && (config.back() == '\\' || config.back() == '/')) config.pop_back();
  const size_t cut = config.find_last_of("\\/");
  // The parent of the configuration folder; a folder at the top has "\".
  const std::string parent = cut == std::string::npos ? std::string() : config.substr(0, cut + 1);
  return parent + "spam\\index\\";
}

void SubmitFolderForSpamIndexing(uint8_t* scratch, const std::string& folder, bool asSpam) {
  if (folder.empty()) return;
  std::string linuxDir;
  if (platform::ResolveName(WithBackslash(folder), false, linuxDir) != 0) return;  // no folder: nothing to do
  std::vector<platform::DirEntry> entries;
  if (platform::ListDir(platform::LinuxPath(linuxDir), entries) != 0) return;
  const std::string index = SpamIndexFolder();
  // The four index folders, each resolved when first used.
  const char* kTargets[4] = {"genuine\\", "spam\\", "spam-genuine\\", "genuine-spam\\"};
  std::string linuxTargets[4];
  // Each rewrite replaces its message whole, so it must be on the disk
  // before its rename. The rewrites are written in batches and flushed
  // with one flush of the file system per batch, not one per message.
  constexpr size_t kBatch = 256;
  std::vector<TPendingRewrite> batch;
  const auto commitBatch = [&] {
    if (batch.empty()) return;
    // A rewrite that was not written, or not flushed, leaves its message
    // as it was; the message is still copied, as the status decided.
    if (platform::SyncFileSystem(platform::LinuxPath(linuxDir)) != 0) {
      for (TPendingRewrite& r : batch) {
        if (r.reserved.empty()) continue;
        platform::DeleteFile(platform::LinuxPath(r.linuxReserved));
        r.reserved.clear();
      }
      LogIndexingFailure("Spam indexing: the status rewrites in " + folder + " could not be flushed");
    }
    for (const TPendingRewrite& r : batch) {
      try {
        if (!r.reserved.empty()) CommitIndexStatus(r);
        if (index.empty()) continue;
        const int target = (r.hadStatus ? 2 : 0) + (asSpam ? 1 : 0);
        if (!CopyIntoIndex(r.linuxPath, r.path, index + kTargets[target], linuxTargets[target],
                           r.linuxPath.substr(r.linuxPath.rfind('/') + 1)))
          LogIndexingFailure("Spam indexing: " + r.path + " could not be copied to " + index + kTargets[target]);
      } catch (...) {
        // One file's failure does not stop the walk.
      }
    }
    batch.clear();
  };
  for (const platform::DirEntry& entry : entries) {
    // Folders are no messages; a link in a mailbox is never followed.
    if (entry.info.isDir || entry.info.isLink || !IsIndexedMessageName(entry.name)) continue;
    try {
      TPendingRewrite rewrite;
      rewrite.linuxPath = platform::JoinLinuxPath(linuxDir, entry.name);
      if (!platform::SystemFormOfLinuxPath(rewrite.linuxPath, rewrite.path)) continue;
      const std::string status = Trim(GetHeaderFromFile(rewrite.path, kIndexStatusHeader));
      rewrite.hadStatus = !status.empty();
      if (rewrite.hadStatus && TextToInteger(status) == (asSpam ? 1 : 0)) continue;
      if (scratch) IL::kMessageFile.Set(platform::RecordSpan(scratch, kSMTPConnectionSize), rewrite.path);
      PrepareIndexStatus(linuxDir, rewrite, asSpam);
      batch.push_back(std::move(rewrite));
    } catch (...) {
      // One file's failure does not stop the walk.
    }
    if (batch.size() >= kBatch) commitBatch();
  }
  commitBatch();
}

void PurgeSpamFolder(const uint8_t* account) {
  if (!account) return;
  const platform::RecordView a(account, kUserSettingsSize);
  const std::shared_ptr<const TAntispamSettings> snapshot = GetAntispamSettings();
  const TAntispamSettings& s = *snapshot;
  const int32_t older = s.Integer(kDeleteSpamMailOlder);
  const uint8_t mode = TUserSettings::User::kSpamPurge.Get(a);
  if (older == 0 || mode == 1 || (mode == 0 && !s.Flag(kUseSpamFolder))) return;
  const std::string mailbox = GetMailboxPath(TUserSettings::User::kMailboxPath.Get(a), false, "");
  if (mailbox.empty()) return;
  const std::string folder = mailbox + "~spam\\";
  // The setting counts as unsigned: a negative value is beyond any age.
  const int64_t limit = int64_t(uint32_t(older));
  const int64_t today = int64_t(std::floor(platform::NowLocal()));
  std::string linuxDir;
  std::vector<platform::DirEntry> entries;
  if (platform::ResolveName(folder, false, linuxDir) != 0 ||
      platform::ListDir(platform::LinuxPath(linuxDir), entries) != 0)
    return;  // no spam folder: nothing to purge
  for (const platform::DirEntry& entry : entries) {
    if (entry.info.isDir || entry.name.empty() || entry.name[0] == '.' || !IsIndexedMessageName(entry.name))
      continue;
    const std::optional<platform::TDateTime> written = platform::DosToDateTime(entry.info.dosTime);
    const int64_t age = today - (written ? int64_t(std::floor(*written)) : 0);
    if (age >= limit) DeleteFileTracked(platform::LinuxPath(platform::JoinLinuxPath(linuxDir, entry.name)));
  }
}

namespace {

void InstallSpamIndexingHooks(TNeighbourHooks& hooks) {
  hooks.SubmitFolderForSpamIndexing = SubmitFolderForSpamIndexing;
  hooks.PurgeSpamFolder = PurgeSpamFolder;
}

const bool kSpamIndexingHooksInstalled = AddNeighbourHooksInstaller(InstallSpamIndexingHooks);

}  // namespace
