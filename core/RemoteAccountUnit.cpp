// The remote-account store: reading, writing and deleting the records of
// remote.cfg, the side-file bases and the reload message to the collection
// service.
//
// Divided into: names and side-file bases; reading; writing and deleting.
#include "core/RemoteAccountUnit.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>

#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

namespace {

// Attempts at a side-file base that no other record names.
constexpr int kBaseAttempts = 16;

// Null means no test maker is set, and EnsureRemoteAccountBase then uses
// MakeRemoteAccountTempName. Being atomic, it can be replaced while another thread draws a base.
std::atomic<TRemoteBaseMaker> g_baseMaker{nullptr};

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// ASCII letters only: bytes of other letters must match exactly. An empty prefix matches any text.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (FoldAscii(text[i]) != FoldAscii(prefix[i])) return false;
  return true;
}

std::string FoldedCopy(std::string text) {
  for (char& c : text) c = FoldAscii(c);
  return text;
}

// The folder without its trailing "\".
std::string WithoutTrailingSeparator(std::string folder) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder;
}

// The POP3 host reloads its configuration (dropped when it is not running).
void NotifyCollectionService() {
  // The record change has already succeeded or failed by now, so an exception from the messaging
  // code is swallowed and cannot alter the caller's result.
  try {
    SendServiceMessage(kServicePOP3, kMsgServiceAction, kActionReloadConfiguration, 0);
  } catch (...) {
  }
}

// The resolved bases (folded) of every record in remote.cfg.
std::set<std::string> BasesInUse() {
  std::set<std::string> used;
  std::string bytes;
  // An unreadable or absent remote.cfg counts as no bases in use.
  if (!TryLoadFileToString(RemoteAccountFileName(), bytes)) return used;
  // Whole records only: a partial tail is skipped, since the last step must fit entirely within
  // the bytes read.
  for (size_t at = 0; at + kRemoteAccountSize <= bytes.size(); at += kRemoteAccountSize) {
    TRASettings account;
    std::memcpy(account.bytes.data(), bytes.data() + at, kRemoteAccountSize);
    // The same call with 0 both scrambles and unscrambles: WriteLocked applies it before storing,
    // the readers apply it after loading. Both sides must keep the same length and last argument.
    ScrambleRecord(account.bytes.data(), account.bytes.size(), 0);
    std::string resolved;
    // Bases that do not resolve are left out, as EnsureRemoteAccountBase never hands one out.
    // Folding the rest lets two spellings that differ only in ASCII case count as one base.
    if (ResolveRemoteAccountBase(TRASettings::kSideFileBase.Get(account.bytes), resolved))
      used.insert(FoldedCopy(resolved));
  }
  return used;
}

}  // namespace

// ===========================================================================
// Names and side-file bases

std::string RemoteAccountFileName() {
  // GetConfigDir must end with its separator, because names are appended directly. An empty result
  // means no configuration folder, and callers test for it before opening.
  const std::string config = GetConfigDir();
  return config.empty() ? std::string() : config + kRemoteAccountFileName;
}

// Turns a base stored in a record into a full path, accepted only when it lies below the
// configuration folder. Deleting side files relies on this check, since the stored text could
// otherwise name files elsewhere. out stays empty on every refusal.
bool ResolveRemoteAccountBase(const std::string& base, std::string& out) {
  out.clear();
  const std::string config = GetConfigDir();
  if (base.empty() || config.empty()) return false;
  std::string resolved;
  ResolveConfigPath(base, std::string(), resolved, false);
  for (char& c : resolved)
    if (c == '/') c = '\\';
  // The path must be longer than the folder itself, which also guarantees that rest is not empty
  // when its last character is read below.
  if (resolved.size() <= config.size() || !StartsWithIgnoringCase(resolved, config)) return false;
  // What follows the folder: plain names only, no way up, no drive.
  const std::string rest = resolved.substr(config.size());
  if (rest.back() == '\\' || rest.find(':') != std::string::npos || rest.find('\0') != std::string::npos)
    return false;
  size_t start = 0;
  // Checks each part between backslashes. For "example.com\ab1" the parts are "example.com" and
  // "ab1", and start ends one past the size, which stops the loop. A doubled or leading backslash
  // yields an empty part and is refused.
  while (start <= rest.size()) {
    size_t end = rest.find('\\', start);
    if (end == std::string::npos) end = rest.size();
    const std::string_view part(rest.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  out = resolved;
  return true;
}

// Gives the record a side-file base if it has none. Only rec in memory changes, so the caller must
// still write the record to keep the base. A stored base that does not resolve gives false and is
// not replaced.
bool EnsureRemoteAccountBase(TRARecordSpan rec, std::string& out) {
  out.clear();
  const std::string stored = TRASettings::kSideFileBase.Get(rec);
  if (!stored.empty()) return ResolveRemoteAccountBase(stored, out);
  const std::string config = GetConfigDir();
  if (config.empty()) return false;
  const std::string domain = TRASettings::kDomain.Get(rec);
  if (!domain.empty() && !IsSafeDomainFolderName(domain)) return false;
  // Side files go in the domain's folder, or directly in the configuration folder when the record
  // has no domain.
  const std::string folder = domain.empty() ? WithoutTrailingSeparator(config) : config + domain;
  const std::set<std::string> used = BasesInUse();
  for (int attempt = 0; attempt < kBaseAttempts; ++attempt) {
    std::string made;
    const TRemoteBaseMaker test = g_baseMaker.load();
    const TRemoteBaseMaker maker = test ? test : MakeRemoteAccountTempName;
    if (!maker(folder, TRASettings::kAccountText.Get(rec), made)) return false;
    std::string resolved;
    // The record stores the part after the configuration folder: with folder "C:\H\config\",
    // "C:\H\config\example.com\a1" becomes "example.com\a1". A path made elsewhere gives an empty
    // text, which the next check refuses.
    const std::string relative =
        StartsWithIgnoringCase(made, config) ? made.substr(config.size()) : std::string();
    // A text longer than the field could not be stored whole and would later name other files, so
    // the file just made is removed and the call fails.
    if (!ResolveRemoteAccountBase(relative, resolved) || relative.size() > TRASettings::kSideFileBase.capacity) {
      platform::DeleteFile(made, false);
      return false;
    }
    // A base another account names (its file was deleted) is drawn again:
    // two accounts never share side files.
    if (used.count(FoldedCopy(resolved))) {
      platform::DeleteFile(made, false);
      continue;
    }
    TRASettings::kSideFileBase.Set(rec, relative);
    out = resolved;
    return true;
  }
  return false;
}

void SetRemoteAccountBaseMakerForTest(TRemoteBaseMaker maker) { g_baseMaker = maker; }

void DeleteRemoteAccountSideFiles(const std::string& resolvedBase) {
  // With an empty base the suffixes alone would be taken as file names.
  if (resolvedBase.empty()) return;
  for (const char* suffix : kRemoteSideFileSuffixes) platform::DeleteFile(resolvedBase + suffix, false);
}

// ===========================================================================
// Reading

int32_t RemoteAccountCount() {
  const std::string fileName = RemoteAccountFileName();
  if (fileName.empty()) return 0;
  platform::File file;
  int64_t size = 0;
  if (file.Open(fileName, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0 ||
      file.Size(size) != 0)
    return 0;
  // Rounds down, so a file of two and a half records counts as 2.
  const int64_t count = size / int64_t(kRemoteAccountSize);
  return count > INT32_MAX ? INT32_MAX : int32_t(count);
}

// Answers the total number of records, not the index, so a caller can read record 0 and learn how
// many follow. 0 means failure, and rec is then untouched because the data is read into a local
// record first.
int32_t ReadRemoteAccount(TRARecordSpan rec, int32_t index) {
  const std::string fileName = RemoteAccountFileName();
  if (fileName.empty()) return 0;
  platform::File file;
  int64_t size = 0;
  if (file.Open(fileName, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0 ||
      file.Size(size) != 0)
    return 0;
  const int64_t count = size / int64_t(kRemoteAccountSize);
  if (index < 0 || index >= count) return 0;
  TRASettings account;
  size_t got = 0;
  if (file.Seek(int64_t(index) * int64_t(kRemoteAccountSize)) != 0 ||
      file.Read(account.bytes.data(), account.bytes.size(), got) != 0 || got != account.bytes.size())
    return 0;
  ScrambleRecord(account.bytes.data(), account.bytes.size(), 0);
  std::memcpy(rec.data(), account.bytes.data(), kRemoteAccountSize);
  return count > INT32_MAX ? INT32_MAX : int32_t(count);
}

// ===========================================================================
// Writing and deleting

namespace {

// Callers hold the configuration lock. Index -1 appends, an index below the count overwrites, and
// one equal to the count also appends: with 3 records, 3 is accepted and 4 refused.
bool WriteLocked(TRARecordView rec, int32_t index, int32_t* written = nullptr) {
  const std::string fileName = RemoteAccountFileName();
  if (fileName.empty() || index < -1) return false;
  platform::File file;
  int rc = file.Open(fileName, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenExisting);
  if (rc == ENOENT) {
    // Only a first record creates the file.
    if (index > 0) return false;
    rc = file.Open(fileName, false, platform::FileAccess::ReadWrite, platform::FileCreate::CreateNew, true);
  }
  int64_t size = 0;
  if (rc != 0 || file.Size(size) != 0) return false;
  const int64_t count = size / int64_t(kRemoteAccountSize);
  const int64_t at = index == -1 ? count : int64_t(index);
  // Beyond the end the gap would read back as garbled records.
  if (at > count) return false;
  TRASettings account;
  std::memcpy(account.bytes.data(), rec.data(), kRemoteAccountSize);
  // Scrambles a copy, so the caller's record stays readable.
  ScrambleRecord(account.bytes.data(), account.bytes.size(), 0);
  if (file.Seek(at * int64_t(kRemoteAccountSize)) != 0 || file.Write(account.bytes.data(), kRemoteAccountSize) != 0)
    return false;
  // A write error may surface only at closing, so the position is reported only after that
  // succeeds.
  if (file.Close() != 0) return false;
  if (written) *written = int32_t(at);
  return true;
}

// Copies remote.cfg without the record to a temporary file, then moves that over the original.
// Later records shift down by one: after deleting index 1, the old index 2 is 1, so indexes held
// by callers go stale. Callers hold the configuration lock.
bool DeleteLocked(int32_t index) {
  const std::string config = GetConfigDir();
  const std::string fileName = RemoteAccountFileName();
  if (fileName.empty()) return false;
  platform::File in;
  if (in.Open(fileName, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return false;
  platform::File out;
  std::string tempName;
  // Created in the same folder as remote.cfg, so the final move stays within one directory.
  if (platform::CreateUniqueFile(WithoutTrailingSeparator(config), false, "remote.cfg.", ".tmp", true, out,
                                 tempName) != 0)
    return false;
  auto discard = [&] {
    out.Close();
    platform::DeleteFile(tempName, false);
    return false;
  };
  TRASettings account;
  bool found = false;
  bool kept = false;  // anything copied: a record or a partial tail
  std::string removedBase;
  for (int64_t position = 0;; ++position) {
    size_t got = 0;
    if (in.Read(account.bytes.data(), account.bytes.size(), got) != 0) return discard();
    if (got == 0) break;
    // A partial tail never matches, even at the requested position, because it is not a whole
    // record.
    if (got == account.bytes.size() && position == index) {
      ScrambleRecord(account.bytes.data(), account.bytes.size(), 0);
      removedBase = TRASettings::kSideFileBase.Get(account.bytes);
      found = true;
      continue;
    }
    // Every other record (and a partial tail) is copied as it is stored.
    if (out.Write(account.bytes.data(), got) != 0) return discard();
    kept = true;
    if (got < account.bytes.size()) break;
  }
  in.Close();
  if (!kept) {
    // No record left: an installation without remote accounts has no file.
    discard();
    const int rc = platform::DeleteFile(fileName, false);
    if (rc != 0 && rc != ENOENT) return false;
  } else {
    // The copy must be on disk and closed before it replaces the original. Until the move
    // succeeds, a failure only discards the copy and leaves remote.cfg as it was.
    if (out.Sync() != 0 || out.Close() != 0) return discard();
    if (platform::MoveFile(tempName, fileName, false) != 0) return discard();
  }
  // The record is gone from remote.cfg: now its side files may go.
  std::string base;
  if (found && ResolveRemoteAccountBase(removedBase, base)) DeleteRemoteAccountSideFiles(base);
  return true;
}

}  // namespace

bool WriteRemoteAccount(TRARecordView rec, int32_t index) {
  bool result = false;
  {
    // The inner block ends the lock before the service is notified, so waiting for a busy host
    // does not hold up other users of the configuration. The message goes out even when the write
    // failed.
    TGlobalLockGuard configLock(0);
    try {
      result = WriteLocked(rec, index);
    } catch (...) {
      result = false;
    }
  }
  NotifyCollectionService();
  return result;
}

bool AppendRemoteAccount(TRARecordView rec, int32_t& index) {
  index = -1;
  bool result = false;
  {
    TGlobalLockGuard configLock(0);
    try {
      result = WriteLocked(rec, -1, &index);
    } catch (...) {
      result = false;
    }
  }
  NotifyCollectionService();
  // Keeps -1 as the sign of failure, whatever WriteLocked did before failing.
  if (!result) index = -1;
  return result;
}

bool DeleteRemoteAccount(int32_t index) {
  bool result = false;
  {
    TGlobalLockGuard configLock(0);
    try {
      result = DeleteLocked(index);
    } catch (...) {
      result = false;
    }
  }
  NotifyCollectionService();
  return result;
}
