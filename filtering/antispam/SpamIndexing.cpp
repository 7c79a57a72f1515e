// Automatic learning, the index folders and the spam-folder purge.
#include "filtering/antispam/SpamIndexing.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/bayes/WordDatabase.h"
#include "filtering/record/ContentFilterRecord.h"
#include "filtering/settings/AntispamSettings.h"
#include "filtering/spamrules/SpamRuleEngine.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

namespace {

using IL = TSMTPConnectionLayout;

constexpr uint8_t kLearningGlobalLock = 3;
constexpr const char* kIndexStatusHeader = "X-Spam-IndexStatus: ";
constexpr uint8_t kIndexingLogKind = 12;
// The status rewrite's copy, never taken for a message.
constexpr const char* kRewriteExtension = ".hdr";

// The daily counters; one small lock makes the day change, the limit test
// and the count of each learning whole.
platform::Mutex gCountersLock;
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
  std::lock_guard<platform::Mutex> g(gCountersLock);
  const int32_t today = LearningToday();
  if (today != gCounters.day) gCounters = TAutoLearnCounters{today, 0, 0};
  const int32_t count = asSpam ? gCounters.spam : gCounters.genuine;
  return limit <= 0 || count <= limit;
}

void CountLearned(bool asSpam) {
  std::lock_guard<platform::Mutex> g(gCountersLock);
  ++(asSpam ? gCounters.spam : gCounters.genuine);
}

void LogIndexingFailure(const std::string& text) {
  WriteServiceLog(CurrentThreadId(), kIndexingLogKind, "SYSTEM", text, 1);
}

// A status rewrite waiting for its rename: the message and the copy that
// will replace it, under its reserved name. The message is opened once,
// without following a link (a mailbox is a folder others may write), and
// everything is read from that open: a message read whole keeps its bytes
// (original) and its rewritten bytes (text) until the index copy is
// written from them; a larger one keeps its open file (message) and the
// open rewritten copy (copy), and the index copy is streamed from one of
// them.
struct TPendingRewrite {
  std::string linuxPath, path;        // the message
  std::string linuxReserved, reserved;  // the rewritten copy
  bool hadStatus = false;
  bool wholeInMemory = false;  // original and text hold the message
  std::string original;
  std::string text;
  platform::File message;  // a streamed message, opened once
  platform::File copy;     // its rewritten copy, open for reading back
  int64_t oldSize = 0;          // the message's size when it was read
  int64_t modifySeconds = 0;    // its last-write time, kept by the rewrite
};

// A message up to this size is read once, whole: the status, the rewrite
// and the index copy all come from those bytes. A larger one is streamed
// from its open file.
constexpr int64_t kWholeMessageLimit = 4 * 1024 * 1024;
std::atomic<int64_t> gWholeMessageLimit{kWholeMessageLimit};

// Creates the rewrite's file under a reserved name in linuxDir, made for it
// with O_EXCL: a name taken from the message's own could be another
// message's. The file is left open in file, for writing and reading back.
bool ReserveRewriteFile(const std::string& linuxDir, TPendingRewrite& rewrite, platform::File& file) {
  std::string reserved, linuxReserved;
  bool created = false;  // linuxReserved names a file made here
  for (int attempt = 0; attempt < 100 && !created; ++attempt) {
    linuxReserved = platform::JoinLinuxPath(linuxDir, MakeUniqueFileStem(kRewriteExtension));
    file = platform::File();
    const int e = file.Open(platform::LinuxPath(linuxReserved), platform::FileAccess::ReadWrite,
                            platform::FileCreate::CreateNew);
    created = e == 0;
    if (e != 0 && e != EEXIST) break;
  }
  if (created) platform::SystemFormOfLinuxPath(linuxReserved, reserved);
  if (reserved.empty()) {
    // Only a file made here is removed: a name that was taken is another's.
    file = platform::File();
    if (created) platform::DeleteFile(platform::LinuxPath(linuxReserved));
    LogIndexingFailure("Spam indexing: no file for the status of " + rewrite.path);
    return false;
  }
  rewrite.reserved = reserved;
  rewrite.linuxReserved = linuxReserved;
  return true;
}

// Opens the message once, without following a link, and reads it whole
// when it is small enough: true with the message read whole or left open
// in rewrite.message for the streamed path; false for an entry that is no
// plain file (say, a message swapped for a link since the listing), which
// is left alone, or one that cannot be opened or read (logged).
bool OpenMessage(TPendingRewrite& rewrite) {
  platform::File file;
  int e = file.OpenNoFollow(platform::LinuxPath(rewrite.linuxPath), platform::FileAccess::Read,
                            platform::FileCreate::OpenExisting);
  if (e == ELOOP || e == EINVAL || e == EISDIR) return false;
  platform::FileInfo info;
  if (e == 0) e = file.Info(info);
  if (e != 0) {
    LogIndexingFailure("Spam indexing: " + rewrite.path + " could not be read");
    return false;
  }
  rewrite.modifySeconds = info.mtimeSec;
  if (info.size <= gWholeMessageLimit.load()) {
    // One byte more than the size: a file that grew meanwhile is streamed.
    std::string& message = rewrite.original;
    message.resize(size_t(info.size) + 1);
    size_t got = 0;
    if (file.Read(message.data(), message.size(), got) != 0) {
      std::string().swap(message);
      LogIndexingFailure("Spam indexing: " + rewrite.path + " could not be read");
      return false;
    }
    if (got <= size_t(info.size)) {
      message.resize(got);
      rewrite.oldSize = int64_t(got);
      rewrite.wholeInMemory = true;
      return true;
    }
    std::string().swap(message);
  }
  rewrite.message = std::move(file);
  return true;
}

// The status header of the message, read from what OpenMessage read or
// opened.
std::string StatusOfMessage(TPendingRewrite& rewrite) {
  if (rewrite.wholeInMemory) {
    bool found = false;
    return Trim(ReadHeaderFieldOfMessage(rewrite.original, kIndexStatusHeader, found, hfmFirst));
  }
  if (rewrite.message.Seek(0) != 0) return {};
  return Trim(GetHeaderFromOpenFile(rewrite.message, kIndexStatusHeader));
}

// Writes the status into a copy of the message under a reserved name in
// linuxDir, given the message's date: from its bytes in one go when it was
// read whole, else streamed from its open file into the reserved file,
// which stays open for the index copy. Nothing replaces the message yet;
// false (and nothing left behind) when the copy failed.
bool PrepareIndexStatus(const std::string& linuxDir, TPendingRewrite& rewrite, bool asSpam) {
  const char* status = asSpam ? "1" : "0";
  if (rewrite.wholeInMemory) rewrite.text = SetHeaderInMessageText(rewrite.original, kIndexStatusHeader, status, true);
  platform::File file;
  if (!ReserveRewriteFile(linuxDir, rewrite, file)) {
    std::string().swap(rewrite.text);
    return false;
  }
  bool written = false;
  if (rewrite.wholeInMemory) {
    written = file.Write(rewrite.text.data(), rewrite.text.size()) == 0;
  } else {
    written = rewrite.message.Seek(0) == 0 &&
              SetHeaderInOpenMessage(rewrite.message, kIndexStatusHeader, status, true, file);
  }
  written = written && file.SetModifyTime(rewrite.modifySeconds) == 0;
  if (rewrite.wholeInMemory) written = file.Close() == 0 && written;
  if (!written) {
    file.Close();
    platform::DeleteFile(platform::LinuxPath(rewrite.linuxReserved));
    rewrite.reserved.clear();
    std::string().swap(rewrite.text);
    LogIndexingFailure("Spam indexing: the status of " + rewrite.path + " could not be written");
    return false;
  }
  if (!rewrite.wholeInMemory) rewrite.copy = std::move(file);
  return true;
}

// Renames a prepared copy (already on the disk) over its message. A
// failure leaves the message as it was.
bool CommitIndexStatus(const TPendingRewrite& rewrite) {
  if (rewrite.wholeInMemory) {
    // The reserved name is no message name: the rename only changes the
    // message's size in its folder's totals.
    if (platform::MoveFile(platform::LinuxPath(rewrite.linuxReserved), platform::LinuxPath(rewrite.linuxPath)) == 0) {
      AdjustFolderSizeForFile(rewrite.path, int64_t(rewrite.text.size()) - rewrite.oldSize, 0, false);
      return true;
    }
  } else {
    // The copy is counted in the folder size so the rename replaces the old
    // file's figures with its own.
    AddFileToFolderSize(rewrite.reserved, false);
    if (RenameFileTracked(rewrite.reserved, rewrite.path, false)) return true;
  }
  DeleteFileTracked(platform::LinuxPath(rewrite.linuxReserved));
  LogIndexingFailure("Spam indexing: " + rewrite.reserved + " could not replace " + rewrite.path);
  return false;
}

// The index folder (resolved once per walk, made when missing).
bool IndexFolderReady(const std::string& targetDir, std::string& linuxTargetDir) {
  if (linuxTargetDir.empty()) {
    ForceDirectoriesByName(targetDir, false);
    if (platform::ResolveName(targetDir, false, linuxTargetDir) != 0) linuxTargetDir.clear();
  }
  return !linuxTargetDir.empty();
}

// Writes all of source (an open file, from its start) to out; size gets
// the bytes written.
bool StreamInto(platform::File& source, platform::File& out, int64_t& size) {
  size = 0;
  if (source.Seek(0) != 0) return false;
  constexpr size_t kBlock = 65536;
  // Left unfilled: only the bytes a read put there are written.
  const std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(kBlock);
  for (;;) {
    size_t got = 0;
    if (source.Read(block.get(), kBlock, got) != 0) return false;
    if (got == 0) return true;
    if (out.Write(block.get(), got) != 0) return false;
    size += int64_t(got);
  }
}

// Writes the message's content (text, or when source is given that open
// file from its start) into the index folder under name, with the
// message's date, as a copy of the file would be; counted as
// CopyFileTracked counts. The copy is written under a hidden temporary
// name and renamed into place, so the indexing run never takes a
// half-written copy.
bool WriteIndexCopy(std::string_view text, platform::File* source, int64_t modifySeconds,
                    const std::string& linuxTargetDir, const std::string& name, const std::string& systemTarget) {
  const platform::LinuxPath target(platform::JoinLinuxPath(linuxTargetDir, name));
  std::string linuxTemporary;
  platform::File file;
  for (int attempt = 0; attempt < 100 && linuxTemporary.empty(); ++attempt) {
    const std::string candidate = platform::JoinLinuxPath(linuxTargetDir, "." + MakeUniqueFileStem(".partial"));
    const int e = file.Open(platform::LinuxPath(candidate), platform::FileAccess::Write, platform::FileCreate::CreateNew);
    if (e == 0) linuxTemporary = candidate;
    else if (e != EEXIST) return false;
  }
  if (linuxTemporary.empty()) return false;
  const platform::LinuxPath temporary(linuxTemporary);
  int64_t size = int64_t(text.size());
  const bool filled = source ? StreamInto(*source, file, size) : file.Write(text.data(), text.size()) == 0;
  const bool written = filled && file.SetModifyTime(modifySeconds) == 0 && file.Close() == 0;
  if (written && platform::MoveFileNoReplace(temporary, target) == 0) {
    AdjustFolderSizeForFile(systemTarget, size, 1, false);
    return true;
  }
  // A copy left by an earlier submission is replaced.
  platform::FileInfo old;
  if (written && platform::GetEntryInfo(target, old) == 0 && !old.isDir &&
      platform::MoveFile(temporary, target) == 0) {
    AdjustFolderSizeForFile(systemTarget, size - (old.isLink ? 0 : old.size), old.isLink ? 1 : 0, false);
    return true;
  }
  file.Close();
  platform::DeleteFile(temporary);
  return false;
}

// Copies the message into the index folder (resolved once per walk) under
// its own name, counted as CopyFileTracked counts: its rewritten content
// when the rewrite replaced it (replaced), else its content as it was, each
// from what was read or opened, never from its name again. A new copy is
// not flushed: the message itself stays in the mailbox and a later
// submission copies it again, so a copy lost to a power cut loses nothing.
bool CopyIntoIndex(TPendingRewrite& rewrite, bool replaced, const std::string& targetDir,
                   std::string& linuxTargetDir) {
  if (!IndexFolderReady(targetDir, linuxTargetDir)) return false;
  const std::string name = rewrite.linuxPath.substr(rewrite.linuxPath.rfind('/') + 1);
  std::string systemTarget;
  if (!platform::SystemFormOfLinuxPath(platform::JoinLinuxPath(linuxTargetDir, name), systemTarget)) return false;
  if (rewrite.wholeInMemory)
    return WriteIndexCopy(replaced ? rewrite.text : rewrite.original, nullptr, rewrite.modifySeconds, linuxTargetDir,
                          name, systemTarget);
  return WriteIndexCopy({}, replaced ? &rewrite.copy : &rewrite.message, rewrite.modifySeconds, linuxTargetDir, name,
                        systemTarget);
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
  std::lock_guard<platform::Mutex> g(gCountersLock);
  return gCounters;
}

void ResetAutoLearnCounters() {
  std::lock_guard<platform::Mutex> g(gCountersLock);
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
  const TMessageFilePath file = IL::kMessageFile.Get(c);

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
          db->LearnMessage(MessageFileForProgram(file), asSpam, false);
          learned = true;
        }
      } catch (...) {
        // A learning error counts nothing; the archive copy is still made.
      }
    }
  }
  if (learned) CountLearned(asSpam);

  if (s.Flag(kArchiveIndexedMessages) && !file.Empty()) {
    const std::string folder = WithBackslash(IndexingSpamFolder(s)) + "archive\\" + (asSpam ? "spam\\" : "genuine\\");
    ForceDirectoriesByName(folder, false);
    TMessageFileWriter::CopyOut(file, folder + file.FileName(), false, true);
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
  // with one flush of the file system per batch, not one per message; a
  // batch also ends once the messages it holds in memory reach kBatchBytes,
  // or the streamed ones it holds open reach kBatchStreamed (two files
  // each).
  constexpr size_t kBatch = 256;
  constexpr size_t kBatchBytes = 32 * 1024 * 1024;
  constexpr size_t kBatchStreamed = 32;
  std::vector<TPendingRewrite> batch;
  size_t batchBytes = 0, batchStreamed = 0;
  const auto commitBatch = [&] {
    if (batch.empty()) return;
    // A rewrite that was not written, or not flushed, leaves its message
    // as it was; the message is still copied, as the status decided.
    if (platform::SyncFileSystem(platform::LinuxPath(linuxDir)) != 0) {
      for (TPendingRewrite& r : batch) {
        if (r.reserved.empty()) continue;
        r.copy.Close();
        platform::DeleteFile(platform::LinuxPath(r.linuxReserved));
        r.reserved.clear();
      }
      LogIndexingFailure("Spam indexing: the status rewrites in " + folder + " could not be flushed");
    }
    for (TPendingRewrite& r : batch) {
      // The index copy is the rewritten message only when the rewrite is
      // now the message; otherwise the message as it was.
      bool replaced = false;
      try {
        replaced = !r.reserved.empty() && CommitIndexStatus(r);
      } catch (...) {
        replaced = false;
      }
      try {
        const int target = (r.hadStatus ? 2 : 0) + (asSpam ? 1 : 0);
        if (!index.empty() && !CopyIntoIndex(r, replaced, index + kTargets[target], linuxTargets[target]))
          LogIndexingFailure("Spam indexing: " + r.path + " could not be copied to " + index + kTargets[target]);
      } catch (...) {
        // One file's failure does not stop the walk.
      }
      std::string().swap(r.text);
      std::string().swap(r.original);
      r.message.Close();
      r.copy.Close();
    }
    batch.clear();
    batchBytes = 0;
    batchStreamed = 0;
  };
  for (const platform::DirEntry& entry : entries) {
    // Folders are no messages; a link in a mailbox is never followed.
    if (entry.info.isDir || entry.info.isLink || !IsIndexedMessageName(entry.name)) continue;
    try {
      TPendingRewrite rewrite;
      rewrite.linuxPath = platform::JoinLinuxPath(linuxDir, entry.name);
      if (!platform::SystemFormOfLinuxPath(rewrite.linuxPath, rewrite.path)) continue;
      if (!OpenMessage(rewrite)) continue;
      const std::string status = StatusOfMessage(rewrite);
      rewrite.hadStatus = !status.empty();
      if (rewrite.hadStatus && TextToInteger(status) == (asSpam ? 1 : 0)) continue;
      if (scratch)
        IL::kMessageFile.Set(platform::RecordSpan(scratch, kSMTPConnectionSize), TMessageFileWriter::Adopt(rewrite.path));
      PrepareIndexStatus(linuxDir, rewrite, asSpam);
      batchBytes += rewrite.original.size() + rewrite.text.size();
      if (!rewrite.wholeInMemory) ++batchStreamed;
      batch.push_back(std::move(rewrite));
    } catch (...) {
      // One file's failure does not stop the walk.
    }
    if (batch.size() >= kBatch || batchBytes >= kBatchBytes || batchStreamed >= kBatchStreamed) commitBatch();
  }
  commitBatch();
}

void SetWholeMessageLimitForTest(int64_t bytes) {
  gWholeMessageLimit.store(bytes > 0 ? bytes : kWholeMessageLimit);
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
