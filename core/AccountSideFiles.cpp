// The account side files and the mailbox quota check. Divided into: the
// settings read here, serialised record updates (a mutex per file and a
// flock across processes, the file replaced whole), whole side files, the
// access times, the sending counters, the activity marker, and the quota
// check with its warning. Every side file is opened with the file layer's
// NoFollow calls.
#include "core/AccountSideFiles.h"
#include "core/PathLocks.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"

namespace {

using S = TUserSettings;
using U = TUserSettings::User;
using Access = TUserAccessRecord;
using Limits = TSendLimitsRecord;
using F = TFailedLoginRecord;

// ---- Settings read here (settings record offsets)

constexpr platform::ByteField kQuotaWarningPercent{204};
constexpr platform::BoolField kDomainDiskQuotas{1466};
constexpr platform::BoolField kDomainDefaultQuota{6994};
constexpr platform::BoolField kPopBeforeSmtp{28989};
constexpr platform::BoolField kDomainSendTotals{29650};

// The lock of flags.dat (UpdateCounterFile takes it too).
constexpr uint8_t kQuotaFlagLock = 3;

// ---- Serialised record updates

// The side files' own mutexes (core/PathLocks.h).
TPathLocks& SideFileLocks() {
  static TPathLocks table;
  return table;
}

// Reads up to record.size() bytes from the start of an open file; the rest
// of the record is zero. False on a read error.
bool ReadRecord(platform::File& file, platform::RecordSpan record) {
  std::fill(record.begin(), record.end(), uint8_t(0));
  if (file.Seek(0) != 0) return false;
  size_t got = 0;
  return file.Read(record.data(), record.size(), got) == 0;
}

// Updates a fixed record file: under the file's mutex and an exclusive
// flock, its bytes are read (a missing or short file reads as zeros),
// change edits them, and the file is replaced whole (unless change answers
// false: the file then stays as it was). A file replaced by
// another process while this one waited is opened again. With
// createFolder the folders are made when the file cannot be created.
// A link in place of the file is replaced by an empty regular file first,
// so the update starts from zeros; its target is never opened.
// False when the file could not be read or written.
bool UpdateRecordFile(const std::string& name, platform::RecordSpan record, bool createFolder,
                      const std::function<bool(platform::RecordSpan)>& change) {
  TPathLocks::Guard guard(SideFileLocks(), name);
  bool madeFolder = !createFolder;
  // Each retry means another writer's update has landed; the bound only
  // ends the wait for a file that is replaced without end.
  for (int round = 0; round < 10000; ++round) {
    platform::File file;
    int err = file.OpenNoFollow(name, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenOrCreate);
    if (err == ENOENT && !madeFolder) {
      madeFolder = true;
      if (!ForceDirectoriesByName(FolderPartOf(name), false)) return false;
      continue;
    }
    if (err == ELOOP) {
      if (platform::ReplaceFileNoFollow(name, false, "") != 0) return false;
      continue;
    }
    if (err != 0 || platform::LockFile(file, true) != 0) return false;
    if (!platform::IsSameFile(file, name, false)) continue;
    if (!ReadRecord(file, record)) return false;
    if (!change(record)) return true;
    // The lock is held until the new file is in place (file closes last).
    return platform::ReplaceFileNoFollow(
               name, false, std::string_view(reinterpret_cast<const char*>(record.data()), record.size())) == 0;
  }
  return false;
}

// ---- Sending counters

int32_t SaturatingAdd(int32_t value, int64_t add) {
  return int32_t(std::clamp<int64_t>(int64_t(value) + add, INT32_MIN, INT32_MAX));
}

bool AddToSendLimits(const std::string& fileName, double today, int32_t count, int32_t bytes, bool createFolder) {
  TSendLimitsRecord rec;
  // Both factors are at most 2^31 - 1, so the product fits 64 bits.
  const int64_t kilobytes = (int64_t(count) * int64_t(bytes)) >> 10;
  return UpdateRecordFile(fileName, rec.bytes, createFolder, [&](platform::RecordSpan r) {
    // A damaged day (not a number) is not today either.
    if (!(Limits::kDay.Get(r) == today)) {
      std::fill(r.begin(), r.end(), uint8_t(0));
      Limits::kDay.Set(r, today);
    }
    Limits::kMessages.Set(r, SaturatingAdd(Limits::kMessages.Get(r), count));
    Limits::kKilobytes.Set(r, SaturatingAdd(Limits::kKilobytes.Get(r), kilobytes));
    return true;
  });
}

// Deletes a record file under its mutex and flock, so that an update in
// progress finishes first. A link in its place is deleted as a link.
void DeleteRecordFile(const std::string& name) {
  TPathLocks::Guard guard(SideFileLocks(), name);
  platform::File file;
  const int err = file.OpenNoFollow(name, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenExisting);
  if (err == ELOOP) platform::DeleteFile(name, false);
  if (err != 0) return;
  if (platform::LockFile(file, true) != 0) return;
  if (platform::IsSameFile(file, name, false)) platform::DeleteFile(name, false);
}

}  // namespace

// ---------------------------------------------------------------------------
// Failed logins

bool CountFailedLogin(const std::string& folder, int32_t limit, int32_t windowMinutes) {
  if (folder.empty() || limit == 0) return false;
  const double now = platform::NowLocal();
  bool blocked = false;
  TFailedLoginRecord rec;
  UpdateRecordFile(folder + kFailedLoginFileName, rec.bytes, true, [&](platform::RecordSpan r) {
    const int32_t count = SaturatingAdd(F::kCount.Get(r), 1);
    const double last = F::kLastWrite.Get(r);
    blocked = count >= limit && now <= last + double(windowMinutes) / 1440.0;
    // Past the limit the time of the failure that reached it is kept, so
    // the block ends a window after that failure.
    if (blocked && count > limit) return false;
    std::fill(r.begin(), r.end(), uint8_t(0));
    F::kCount.Set(r, count);
    F::kLastWrite.Set(r, now);
    return true;
  });
  return blocked;
}

void ClearFailedLogins(const std::string& folder) {
  if (!folder.empty()) DeleteRecordFile(folder + kFailedLoginFileName);
}

bool ReadFailedLogins(const std::string& folder, TFailedLoginRecord& record) {
  record = TFailedLoginRecord();
  if (folder.empty()) return false;
  platform::File file;
  const int err = file.OpenNoFollow(folder + kFailedLoginFileName, false, platform::FileAccess::Read,
                                    platform::FileCreate::OpenExisting);
  if (err == ENOENT) return true;
  return err == 0 && ReadRecord(file, record.bytes);
}

// ---------------------------------------------------------------------------
// Whole side files

bool LoadSideFile(const std::string& name, std::string& content) {
  content.clear();
  platform::File file;
  const int err = file.OpenNoFollow(name, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting);
  if (err == ENOENT) return true;
  // A side file has this one name: a second one may be another account's
  // file linked in beside this account's own, and is not read.
  platform::FileInfo info;
  if (err != 0 || file.Info(info) != 0 || info.links > 1) return false;
  int64_t size = 0;
  if (file.Size(size) != 0) return false;
  // Read to the end, also when the file grew since its size was taken.
  size_t want = size_t(size) + 1;
  for (;;) {
    const size_t had = content.size();
    content.resize(had + want);
    size_t got = 0;
    const int e = file.Read(content.data() + had, want, got);
    content.resize(had + got);
    if (e != 0) {
      content.clear();
      return false;
    }
    if (got < want) return true;
    want = 65536;
  }
}

bool SaveSideFile(const std::string& name, const std::string& content, bool deleteIfEmpty) {
  if (name.empty()) return false;
  if (deleteIfEmpty && content.empty()) return platform::DeleteFile(name, false) == 0;
  int e = platform::ReplaceFileNoFollow(name, false, content);
  if (e == ENOENT && ForceDirectoriesByName(FolderPartOf(name), false))
    e = platform::ReplaceFileNoFollow(name, false, content);
  return e == 0;
}

// ---------------------------------------------------------------------------
// Access times

std::string AccountSideFolder(TAccountRecordView account) {
  if (S::kType.Get(account) != kAccountUser) return {};
  return GetSafeAccountFolder(account, "");
}

bool RecordAccountAccess(TAccountRecordView account, uint8_t kind, const std::string& peerAddress) {
  if (kind > kAccessMailboxLogin) return false;
  const std::string folder = AccountSideFolder(account);
  if (folder.empty()) return false;
  const double now = platform::NowLocal();
  std::string registerAddress;
  TUserAccessRecord rec;
  const bool written = UpdateRecordFile(folder + kUserAccessFileName, rec.bytes, false, [&](platform::RecordSpan r) {
    switch (kind) {
      case kAccessSent:
        Access::kLastSent.Set(r, now);
        break;
      case kAccessReceived:
        Access::kLastReceived.Set(r, now);
        break;
      default:
        Access::kLastLogin.Set(r, now);
        if (!peerAddress.empty()) Access::kLoginAddress.Set(r, peerAddress);
        if (kind == kAccessMailboxLogin) {
          Access::kLastMailboxLogin.Set(r, Access::kLastLogin.Get(r));
          registerAddress = Access::kLoginAddress.Get(r);
          Access::kMailboxLoginAddress.Set(r, registerAddress);
        }
    }
    return true;
  });
  if (kind == kAccessMailboxLogin && !registerAddress.empty() && ServerSettings().Get(kSettingsRecordAccessTimes) &&
      ServerSettings().Get(kPopBeforeSmtp))
    CheckPopBeforeSmtp(registerAddress, true);
  return written;
}

// ---------------------------------------------------------------------------
// Sending counters

bool UpdateSendLimits(TAccountRecordView account, const std::string& domainName, int32_t count, int32_t bytes) {
  if (count < 0 || bytes < 0) return false;
  const double today = std::floor(platform::NowLocal());
  const std::string folder = AccountSideFolder(account);
  const bool written = !folder.empty() && AddToSendLimits(folder + kSendLimitsFileName, today, count, bytes, true);
  if (ServerSettings().Get(kDomainSendTotals) && !domainName.empty()) {
    // The domain's folder below the mail root; a name that would lead
    // outside it is not used.
    const std::string domainFolder = NormalizeDirPath(ServerSettings().Get(kSettingsMailDir), true, true) +
                                     domainName + "\\";
    if (domainName.find_first_of("\\/") == std::string::npos && IsWithinMailRoot(domainFolder))
      AddToSendLimits(domainFolder + kSendLimitsFileName, today, count, bytes, true);
  }
  return written;
}

bool ReadSendLimits(const std::string& fileName, TSendLimitsRecord& record) {
  record = TSendLimitsRecord();
  platform::File file;
  const int err = file.OpenNoFollow(fileName, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting);
  if (err == ENOENT) return true;
  return err == 0 && ReadRecord(file, record.bytes);
}

// ---------------------------------------------------------------------------
// Activity marker

double TouchActivityFile(const std::string& path, bool create, const std::string& content) {
  if (create) {
    if (platform::ReplaceFileNoFollow(path, false, content) != 0 && ForceDirectoriesByName(FolderPartOf(path), false))
      platform::ReplaceFileNoFollow(path, false, content);
    return 0;
  }
  platform::FileInfo info;
  if (platform::GetEntryInfo(path, false, info) != 0 || info.isDir || info.isLink) return 0;
  return platform::NowLocal() - platform::UnixToLocalDateTime(info.mtimeSec, info.mtimeNsec / 1000000);
}

// ---------------------------------------------------------------------------
// Quota

bool CheckAccountQuota(TAccountRecordView account, int32_t messageSize, const std::string& address,
                       const std::string& domainName) {
  if (S::kType.Get(account) != kAccountUser) return true;
  const bool accountQuota = U::kQuotaOn.Get(account);
  const bool diskQuotas = ServerSettings().Get(kDomainDiskQuotas);
  const bool defaultQuota = ServerSettings().Get(kDomainDefaultQuota);
  if (!accountQuota && U::kMaxMessageSize.Get(account) == 0 && !diskQuotas && !defaultQuota) return true;

  TDomainSettings domain;
  if (defaultQuota || diskQuotas) LoadDomainByIndex(domain.bytes, IndexOfDomain(domainName, false));

  int64_t quota = 0;  // KB; 0 = no account quota
  if (accountQuota)
    quota = U::kQuota.Get(account);
  else if (defaultQuota)
    quota = TDomainSettings::kUserQuota.Get(domain.bytes);

  const uint8_t warnPercent = ServerSettings().Get(kQuotaWarningPercent);
  bool fits = true;
  int32_t used = 0;
  if (quota > 0) {
    int64_t size = 0, count = 0;
    const std::string folder = AccountSideFolder(account);
    if (!folder.empty()) ScanFolderSize(folder, size, count, false, true, true, false);
    const int64_t total = size + messageSize;
    fits = !(total / 1024 > quota);
    if (warnPercent != 0)
      used = int32_t(std::clamp(std::trunc(double(total) / 1024 * 100 / double(quota)), double(INT32_MIN),
                                double(INT32_MAX)));
  }
  if (fits && diskQuotas) fits = CheckDomainQuota(domainName, domain.bytes.data(), nullptr);
  if (fits && warnPercent != 0 && used != 0) CheckQuotaWarning(account, warnPercent, used, address);
  return fits;
}

void CheckQuotaWarning(TAccountRecordView account, uint8_t warnPercent, int32_t usedPercent,
                       const std::string& address) {
  const std::string folder = AccountSideFolder(account);
  if (folder.empty()) return;
  const std::string flagFile = folder + kQuotaFlagFileName;
  const int32_t threshold = std::min<int32_t>(warnPercent, 100);
  TNeighbourHooks& hooks = NeighbourHooks();
  {
    // Read and set under the flag's lock, so one crossing warns once even
    // when deliveries check at the same time.
    TGlobalLockGuard lock(kQuotaFlagLock);
    const bool sent = hooks.UpdateCounterFile(flagFile, false, 0);
    if (usedPercent < threshold) {
      if (sent) hooks.UpdateCounterFile(flagFile, true, 0);
      return;
    }
    if (sent) return;
    hooks.UpdateCounterFile(flagFile, true, 1);
  }
  std::string recipients = address;
  const std::string notify = U::kNotifyAddresses.Get(account);
  if (!notify.empty()) recipients += (recipients.empty() ? "" : ";") + notify;
  hooks.SendQuotaWarning(nullptr, recipients, true);
  hooks.UpdateCounterFile(flagFile, true, 1);
}
