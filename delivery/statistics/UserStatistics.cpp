// User statistics. Divided into: the record image, the serialised update
// of userstat.dat with its yearly archive, the reading of an account's
// statistics files, and the report (filter, per-account line, closing
// lines). Every file in a mailbox folder is opened without following a
// link.
#include "delivery/statistics/UserStatistics.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/AccessUnit.h"
#include "core/AccountSideFiles.h"
#include "core/AccountUnit.h"
#include "core/AddressUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/PathLocks.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/OwnStateFolder.h"

namespace {

using R = TUserStatRecord;

platform::Mutex g_userStatisticsObserverMutex;
TUserStatisticsObserver g_userStatisticsObserver;

// Configuration setting: default account quotas of the domains.
constexpr int32_t kStatDomainQuotas = 160;

// The day counts of the years 1 to 9999: a day outside them is damaged.
constexpr double kStatFirstDay = -693593.0;
constexpr double kStatLastDay = 2958465.0;
// A statistics file is read up to this size (a year holds 366 records).
constexpr int64_t kStatMaxFileBytes = int64_t(64) << 20;

bool StatValidDay(double day) { return std::isfinite(day) && day >= kStatFirstDay && day <= kStatLastDay; }
int StatYearOf(double day) { return platform::DecodeDateTime(day).year; }

int32_t StatAdd(int32_t value, int32_t add) {
  return int32_t(std::clamp<int64_t>(int64_t(value) + add, INT32_MIN, INT32_MAX));
}

// ---- Serialised updates

// The statistics files' own mutexes (core/PathLocks.h).
TPathLocks& StatFileLocks() {
  static TPathLocks table;
  return table;
}

// Opens name for reading and writing (created when missing, its folder
// made once when creating fails) and takes the exclusive flock. A file
// renamed away by another process while this one waited is opened again.
bool OpenStatFileLocked(const std::string& name, platform::File& file) {
  bool madeFolder = false;
  for (int round = 0; round < 100; ++round) {
    file = platform::File();
    const int err = file.OpenNoFollow(name, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenOrCreate);
    if (err == ENOENT && !madeFolder) {
      madeFolder = true;
      if (!ForceDirectoriesByName(FolderPartOf(name), false)) return false;
      continue;
    }
    if (err != 0 || platform::LockFile(file, true) != 0) return false;
    if (platform::IsSameFile(file, name, false)) return true;
  }
  return false;
}

bool ReadAt(platform::File& file, int64_t position, void* buffer, size_t size) {
  size_t got = 0;
  return file.Seek(position) == 0 && file.Read(buffer, size, got) == 0 && got == size;
}

std::string StatYearFileName(const std::string& folder, int year) {
  char yearName[16];
  std::snprintf(yearName, sizeof yearName, "%04d.dat", year);
  return folder + kUserStatArchiveFolder + yearName;
}

// ---- The marker of a yearly move
//
// Appending userstat.dat to an existing year file is done under a marker:
// a record appended to userstat.dat before the year file is replaced by
// its records plus the moved ones, and removed with them when the file is
// emptied afterwards. Its day is no date (no report range holds it); it
// names the year and the year file's size before and after the append. A
// year file of the size after means the records are in it (so
// userstat.dat is emptied, and the report leaves it out); any other size,
// that nothing moved (the marker alone is dropped). The next update
// finishes what a kill left before it counts.

constexpr double kStatMoveMarkerDay = -1.0e7;

struct TStatMoveMarker {
  int32_t year = 0;
  int32_t before = 0;  // the year file's size before the append
  int32_t after = 0;   // and after it
};

TUserStatRecord StatMarkerRecord(const TStatMoveMarker& m) {
  TUserStatRecord r;
  r.day = kStatMoveMarkerDay;
  r.receivedMessages = m.year;
  r.sentMessages = m.before;
  r.sentOutMessages = m.after;
  return r;
}

bool IsStatMoveMarker(const TUserStatRecord& r) { return r.day == kStatMoveMarkerDay; }

TStatMoveMarker StatMarkerOf(const TUserStatRecord& r) {
  return {r.receivedMessages, r.sentMessages, r.sentOutMessages};
}

// -1 when the file is missing or cannot be sized.
int64_t StatFileSize(const std::string& name) {
  platform::File file;
  if (file.OpenNoFollow(name, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return -1;
  int64_t size = 0;
  return file.Size(size) == 0 ? size : -1;
}

// True when the marker's move reached its year file.
bool StatMoveDone(const std::string& folder, const TStatMoveMarker& m) {
  return StatFileSize(StatYearFileName(folder, m.year)) == m.after;
}

// Sends the locked file (size bytes) to "~stat\<year>.dat": renamed there
// when that year has no file yet, else its records are appended to the
// year's file (replaced whole) under the marker and the file emptied.
// False when the move did not finish.
bool ArchiveStatFile(const std::string& folder, const std::string& name, platform::File& file, int64_t size,
                     int year) {
  const std::string archive = folder + kUserStatArchiveFolder;
  if (!ForceDirectoriesByName(archive, false)) return false;
  const std::string target = StatYearFileName(folder, year);
  const int err = platform::MoveFileNoReplace(name, target, false);
  if (err == 0) return true;
  if (err != EEXIST) return false;
  // A move by link whose removal of the old name was cut short: the year
  // file is this file.
  if (platform::IsSameFile(file, target, false)) return platform::DeleteFile(name, false) == 0;
  std::string records(size_t(size), '\0');
  if (!ReadAt(file, 0, records.data(), records.size())) return false;
  std::string old;
  platform::File existing;
  if (existing.OpenNoFollow(target, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0)
    return false;
  int64_t oldSize = 0;
  if (existing.Size(oldSize) != 0 || oldSize > kStatMaxFileBytes) return false;
  old.resize(size_t(oldSize));
  if (!ReadAt(existing, 0, old.data(), old.size())) return false;
  existing.Close();
  // A torn last record of the year's file is dropped, so the appended
  // records stay on 32-byte boundaries.
  old.resize(old.size() / kUserStatRecordSize * kUserStatRecordSize);
  if (old.size() + records.size() > size_t(INT32_MAX)) return false;
  const TStatMoveMarker marker{year, int32_t(oldSize), int32_t(old.size() + records.size())};
  const R::Image image = StatMarkerRecord(marker).ToImage();
  // The marker reaches the disk before the year's file is replaced, so a
  // power loss cannot keep the new year's file and lose the marker.
  if (file.Seek(size) != 0 || file.Write(image.data(), image.size()) != 0 || file.Sync() != 0) {
    file.Truncate(size);
    return false;
  }
  if (platform::ReplaceFileNoFollow(target, false, old + records) != 0) {
    // Nothing moved: the marker goes (should it stay, it says so too).
    file.Truncate(size);
    return false;
  }
  // Past this point a marker left behind is finished by the next update.
  return file.Truncate(0) == 0 && file.Sync() == 0;
}

void UpdateStatFile(const std::string& folder, const TUserStatRecord& delta, double today) {
  const std::string name = folder + kUserStatFileName;
  TPathLocks::Guard guard(StatFileLocks(), name);
  // Another pass follows a yearly move (the new file is begun) and the end
  // of a move a kill cut short; each happens once.
  bool moved = false, finished = false;
  for (int pass = 0; pass < 3; ++pass) {
    platform::File file;
    if (!OpenStatFileLocked(name, file)) return;
    int64_t size = 0;
    if (file.Size(size) != 0) return;
    const int64_t whole = size / int64_t(kUserStatRecordSize) * int64_t(kUserStatRecordSize);
    // Bytes past the last whole record are a torn write: cut away, so the
    // records stay on their boundaries.
    if (whole != size && file.Truncate(whole) != 0) return;
    TUserStatRecord record;
    int64_t position = whole;
    if (whole > 0) {
      R::Image image{};
      if (!ReadAt(file, whole - int64_t(kUserStatRecordSize), image.data(), image.size())) return;
      const TUserStatRecord last = TUserStatRecord::FromImage(image);
      if (IsStatMoveMarker(last)) {
        // A move a kill cut short: its records are in the year file (the
        // file is emptied) or nothing moved (the marker goes). Only in a
        // file of this account that no one else may write; any other is
        // left as it is.
        if (finished) return;
        finished = true;
        if (const int e = platform::OwnStateFile::Check(file)) {
          WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM",
                          name + " is left alone: " +
                              (e == EPERM ? "it is not this account's own file" : "it cannot be checked") + ".");
          return;
        }
        const int64_t keep = StatMoveDone(folder, StatMarkerOf(last)) ? 0 : whole - int64_t(kUserStatRecordSize);
        if (file.Truncate(keep) != 0) return;
        continue;
      }
      if (last.day == today) {
        record = last;
        position = whole - int64_t(kUserStatRecordSize);
      } else if (StatValidDay(last.day) && StatYearOf(last.day) != StatYearOf(today)) {
        if (!moved && ArchiveStatFile(folder, name, file, whole, StatYearOf(last.day))) {
          moved = true;
          continue;
        }
        return;
      }
    }
    record.day = today;
    record.receivedMessages = StatAdd(record.receivedMessages, delta.receivedMessages);
    record.sentMessages = StatAdd(record.sentMessages, delta.sentMessages);
    record.sentOutMessages = StatAdd(record.sentOutMessages, delta.sentOutMessages);
    record.receivedBytes = StatAdd(record.receivedBytes, delta.receivedBytes);
    record.sentBytes = StatAdd(record.sentBytes, delta.sentBytes);
    record.sentOutBytes = StatAdd(record.sentOutBytes, delta.sentOutBytes);
    const R::Image image = record.ToImage();
    if (file.Seek(position) == 0) file.Write(image.data(), image.size());
    return;
  }
}

// ---- Reading an account's files

// Appends the whole records of a statistics file (nothing when it does not
// open). With currentFolder (name is that folder's userstat.dat), nothing
// is appended when its records are already in a year file: a move cut
// short after its year file was written (its marker last), or a move by
// link cut short before the old name was removed (the file is the year
// file of its last record).
void ReadStatRecords(const std::string& name, std::vector<TUserStatRecord>& out,
                     const std::string* currentFolder = nullptr) {
  platform::File file;
  if (file.OpenNoFollow(name, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return;
  int64_t size = 0;
  if (file.Size(size) != 0) return;
  size = std::min(size, kStatMaxFileBytes);
  std::string bytes(size_t(size), '\0');
  size_t got = 0;
  if (file.Read(bytes.data(), bytes.size(), got) != 0) return;
  const size_t first = out.size();
  for (size_t at = 0; at + kUserStatRecordSize <= got; at += kUserStatRecordSize)
    out.push_back(TUserStatRecord::FromImage(
        platform::RecordView(reinterpret_cast<const uint8_t*>(bytes.data()) + at, kUserStatRecordSize)));
  if (!currentFolder || out.size() == first) return;
  const TUserStatRecord& last = out.back();
  const bool archived = IsStatMoveMarker(last)
                            ? StatMoveDone(*currentFolder, StatMarkerOf(last))
                            : StatValidDay(last.day) &&
                                  platform::IsSameFile(file, StatYearFileName(*currentFolder, StatYearOf(last.day)), false);
  if (archived) out.resize(first);
}

// The records of folder's userstat.dat and of its archives of every year
// from firstYear to lastYear. A wide span lists the archive folder once
// instead of trying each year.
void ReadAccountRecords(const std::string& folder, int firstYear, int lastYear, std::vector<TUserStatRecord>& out) {
  out.clear();
  if (folder.empty()) return;
  ReadStatRecords(folder + kUserStatFileName, out, &folder);
  const std::string archive = folder + kUserStatArchiveFolder;
  if (lastYear - firstYear <= 4) {
    for (int year = firstYear; year <= lastYear; ++year) ReadStatRecords(StatYearFileName(folder, year), out);
    return;
  }
  std::vector<platform::DirEntry> entries;
  if (platform::ListDir(archive, false, entries, false) != 0) return;
  for (const platform::DirEntry& e : entries) {
    const std::string& n = e.name;
    if (n.size() < 5 || UpperCase(n.substr(n.size() - 4)) != ".DAT") continue;
    const std::string digits = n.substr(0, n.size() - 4);
    if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) {
          return c >= '0' && c <= '9';
        }))
      continue;
    const int year = std::stoi(digits);
    if (year >= firstYear && year <= lastYear) ReadStatRecords(archive + n, out);
  }
}

// ---- The report

// The six count columns in report order: received messages and bytes,
// sent messages and bytes, sent-out messages and bytes.
using TStatSums = std::array<int64_t, 6>;

void AddRecord(TStatSums& sums, const TUserStatRecord& r) {
  sums[0] += r.receivedMessages;
  sums[1] += r.receivedBytes;
  sums[2] += r.sentMessages;
  sums[3] += r.sentBytes;
  sums[4] += r.sentOutMessages;
  sums[5] += r.sentOutBytes;
}

// A column's value: amounts (odd columns) in whole KB.
int64_t ColumnValue(const TStatSums& sums, size_t column) {
  return column % 2 == 1 ? sums[column] / 1024 : sums[column];
}

// "yyyy/mm/dd hh:nn:ss"; empty for 0 and for a value that is no date.
std::string StampText(double value) {
  if (value == 0 || !StatValidDay(value)) return "";
  const std::string date = DateToTextYMD(false, value);
  if (date.empty()) return "";
  const platform::DateParts p = platform::DecodeDateTime(value);
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", p.hour % 100, p.minute % 100, p.second % 100);
  return date + " " + time;
}

struct TStatPattern {
  bool withAlias = false;
  std::string alias;
  std::string domain;  // a wildcard pattern
};

// The filter: patterns (empty: every account) and the account limit (0:
// none).
struct TStatFilter {
  bool all = true;
  std::vector<TStatPattern> patterns;
  int64_t limit = 0;

  explicit TStatFilter(const std::string& text) {
    const size_t bar = text.find('|');
    const std::string list = text.substr(0, bar);
    if (bar != std::string::npos) limit = std::max<int64_t>(0, TextToInteger(text.substr(bar + 1), true));
    all = list.empty() || list == "*";
    if (all) return;
    size_t start = 0;
    while (true) {
      const size_t end = list.find(';', start);
      std::string item = LowerCase(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (!item.empty() && item[0] == '@') item.erase(0, 1);
      TStatPattern p;
      if (item.find('@') == std::string::npos) {
        p.domain = item;
      } else {
        p.withAlias = true;
        SplitAddressAliasDomain(item, p.alias, p.domain, true);
      }
      patterns.push_back(std::move(p));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }

  // The domain-level test passes aliases empty and account false.
  bool Passes(const std::string& domain, const std::string& aliases, bool account) const {
    if (all) return true;
    for (const TStatPattern& p : patterns) {
      if (!WildcardMatch(domain, p.domain)) continue;
      if (!p.withAlias || !account || ListsIntersect(p.alias, aliases, true)) return true;
    }
    return false;
  }
};

// Writes the report through one buffer, flushed in large pieces.
class TReportWriter {
public:
  explicit TReportWriter(platform::File& file) : file_(file) {}
  void Line(const std::string& line) {
    buffer_ += line;
    buffer_ += "\r\n";
    if (buffer_.size() >= (size_t(1) << 20)) Flush();
  }
  void Flush() {
    if (!buffer_.empty()) file_.Write(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

private:
  platform::File& file_;
  std::string buffer_;
};

// What the report keeps over all lines.
struct TGrandTotals {
  TStatSums sums{};
  int64_t messageCount = 0;
  int64_t messageBytes = 0;
  double lastSent = 0, lastReceived = 0, lastLogin = 0, created = 0;
};

class TStatisticsReport {
public:
  TStatisticsReport(double from, double to) : from_(from), to_(to) {
    firstYear_ = StatValidDay(from) ? StatYearOf(from) : 0;
    lastYear_ = StatValidDay(to) ? StatYearOf(to) : 0;
  }

  // One line: the account's statistics from its files in folder (none for
  // an empty folder), mailbox values only with account. quotaKB <= 0: no
  // quota column.
  std::string Line(const std::string& domain, const std::string& alias, const std::string& folder, bool account,
                   int64_t quotaKB, bool dayByDay) {
    std::array<std::string, 6> columns;
    if (from_ <= to_ && firstYear_ <= lastYear_) ReadAccountRecords(folder, firstYear_, lastYear_, records_);
    else records_.clear();
    if (!dayByDay) {
      TStatSums sums{};
      for (const TUserStatRecord& r : records_)
        if (r.day >= from_ && r.day <= to_) AddRecord(sums, r);
      for (size_t i = 0; i < 6; ++i) {
        grand_.sums[i] += sums[i];
        columns[i] = std::to_string(ColumnValue(sums, i));
      }
    } else {
      DayLists(columns);
    }
    std::string lastSent, lastReceived, lastLogin, created, address, quota;
    int64_t count = 0, bytes = 0;
    if (account && !folder.empty()) {
      ScanFolderSize(folder, bytes, count, false, true, true, false);
      grand_.messageCount += count;
      grand_.messageBytes += bytes;
      TUserAccessRecord access;
      platform::File file;
      if (file.OpenNoFollow(folder + kUserAccessFileName, false, platform::FileAccess::Read,
                            platform::FileCreate::OpenExisting) == 0) {
        size_t got = 0;
        file.Read(access.bytes.data(), access.bytes.size(), got);
        const double sent = TUserAccessRecord::kLastSent.Get(access.bytes);
        const double received = TUserAccessRecord::kLastReceived.Get(access.bytes);
        const double login = TUserAccessRecord::kLastLogin.Get(access.bytes);
        lastSent = StampText(sent);
        lastReceived = StampText(received);
        lastLogin = StampText(login);
        address = TUserAccessRecord::kLoginAddress.Get(access.bytes);
        Latest(grand_.lastSent, sent);
        Latest(grand_.lastReceived, received);
        Latest(grand_.lastLogin, login);
      }
      const double made = GetDirCreationDateByName(folder, false);
      created = StampText(made);
      Latest(grand_.created, made);
      if (quotaKB > 0)
        quota = std::to_string(std::min<int64_t>(int64_t(double(bytes) / double(quotaKB) / 10.0), 100)) + " %";
    }
    std::string line = domain + "," + alias;
    for (const std::string& c : columns) line += "," + c;
    line += "," + lastSent + "," + lastReceived + "," + lastLogin + "," + std::to_string(count) + "," +
            std::to_string(bytes / 1024) + "," + created + "," + address + "," + quota;
    return line;
  }

  std::string TotalsLine() const {
    std::string line = "*,*";
    for (size_t i = 0; i < 6; ++i) line += "," + std::to_string(ColumnValue(grand_.sums, i));
    line += "," + StampText(grand_.lastSent) + "," + StampText(grand_.lastReceived) + "," +
            StampText(grand_.lastLogin) + "," + std::to_string(grand_.messageCount) + "," +
            std::to_string(grand_.messageBytes / 1024) + "," + StampText(grand_.created) + ",,";
    return line;
  }

private:
  static void Latest(double& latest, double value) {
    if (StatValidDay(value) && value > latest) latest = value;
  }

  // One value per day of the range, each followed by ";": the records
  // sorted by day are walked once beside the days.
  void DayLists(std::array<std::string, 6>& columns) {
    std::vector<const TUserStatRecord*> inRange;
    for (const TUserStatRecord& r : records_)
      if (r.day >= from_ && r.day <= to_ && r.day == std::floor(r.day)) inRange.push_back(&r);
    std::stable_sort(inRange.begin(), inRange.end(),
                     [](const TUserStatRecord* a, const TUserStatRecord* b) { return a->day < b->day; });
    if (!(from_ <= to_) || !StatValidDay(from_) || !StatValidDay(to_)) return;
    size_t next = 0;
    for (int64_t day = int64_t(std::ceil(from_)); double(day) <= to_; ++day) {
      TStatSums sums{};
      while (next < inRange.size() && inRange[next]->day == double(day)) AddRecord(sums, *inRange[next++]);
      for (size_t i = 0; i < 6; ++i) {
        grand_.sums[i] += sums[i];
        columns[i] += std::to_string(ColumnValue(sums, i));
        columns[i] += ';';
      }
    }
  }

  double from_, to_;
  int firstYear_ = 0, lastYear_ = 0;
  std::vector<TUserStatRecord> records_;
  TGrandTotals grand_;
};

constexpr const char* kStatReportHeader =
    "[Domain],[Alias],[Received Messages],[Received Amount],[Sent Messages],[Sent Amount],[Sent Out Messages],"
    "[Sent Out Amount],[Last Sent],[Last Received],[Last Login],[Messages Count],[Messages Amount],[Created],"
    "[LastIP],[Mailbox Quota]";

bool BuildReport(const std::string& fromDate, const std::string& toDate, const std::string& filterText,
                 const std::string& outputFile, bool dayByDay) {
  const TStatFilter filter(filterText);
  const double from = TextToDateYMD(fromDate);
  const double to = TextToDateYMD(toDate);
  platform::File out;
  if (out.Open(outputFile, false, platform::FileAccess::Write, platform::FileCreate::CreateOrTruncate) != 0)
    return false;
  TReportWriter writer(out);
  writer.Line(kStatReportHeader);
  TStatisticsReport report(from, to);
  const bool domainQuotas = ConfigOn(kStatDomainQuotas);
  int64_t lines = 0;
  const int32_t domains = DomainCount();
  for (int32_t d = 0; d < domains && !(filter.limit > 0 && lines >= filter.limit); ++d) {
    const std::string domain = GetDomainNameByIndex(d);
    if (domain.empty() || !filter.Passes(domain, "", false)) continue;
    int64_t domainQuota = 0;
    if (domainQuotas) {
      TDomainSettings settings;
      if (LoadDomainByIndex(settings.bytes, IndexOfDomain(domain, false)))
        domainQuota = TDomainSettings::kUserQuota.Get(settings.bytes);
    }
    auto e = std::make_unique<TAccountEnum>();
    if (!BeginAccountEnum(domain, *e, "", 0, false)) continue;
    while (!(filter.limit > 0 && lines >= filter.limit) && !NextAccountEnum(*e)) {
      const TAccountRecordView record = AccountEnumRecord(*e);
      const std::string aliases = TUserSettings::kAliases.Get(record);
      if (!filter.Passes(domain, aliases, true)) continue;
      const std::string alias = FirstListItem(aliases);
      const std::string folder = GetAccountMailboxFolder(record, alias + "@" + domain);
      int64_t quota = domainQuota;
      if (TUserSettings::kType.Get(record) == kAccountUser && TUserSettings::User::kQuotaOn.Get(record))
        quota = TUserSettings::User::kQuota.Get(record);
      writer.Line(report.Line(domain, alias, folder, true, quota, dayByDay));
      ++lines;
    }
    EndAccountEnum(*e);
  }
  // The line of the statistics kept without a mailbox folder: no file of
  // the current folder is read, so its counts are 0.
  if (filter.all) writer.Line(report.Line("-", "-", "", false, 0, false));
  writer.Line(report.TotalsLine());
  writer.Flush();
  out.Close();
  return true;
}

bool BuildReportHook(const std::string& from, const std::string& to, const std::string& filter,
                     const std::string& fileName, bool perDay) {
  try {
    return BuildUserStatisticsReport(from, to, filter, fileName, perDay);
  } catch (...) {
    return false;
  }
}

void InstallUserStatisticsHook(TNeighbourHooks& hooks) { hooks.BuildUserStatisticsReport = BuildReportHook; }
const bool kUserStatisticsHookInstalled = AddNeighbourHooksInstaller(InstallUserStatisticsHook);

}  // namespace

TUserStatRecord::Image TUserStatRecord::ToImage() const {
  Image image{};
  kDay.Set(image, day);
  kReceivedMessages.Set(image, receivedMessages);
  kSentMessages.Set(image, sentMessages);
  kSentOutMessages.Set(image, sentOutMessages);
  kReceivedBytes.Set(image, receivedBytes);
  kSentBytes.Set(image, sentBytes);
  kSentOutBytes.Set(image, sentOutBytes);
  return image;
}

TUserStatRecord TUserStatRecord::FromImage(platform::RecordView image) {
  TUserStatRecord r;
  r.day = kDay.Get(image);
  r.receivedMessages = kReceivedMessages.Get(image);
  r.sentMessages = kSentMessages.Get(image);
  r.sentOutMessages = kSentOutMessages.Get(image);
  r.receivedBytes = kReceivedBytes.Get(image);
  r.sentBytes = kSentBytes.Get(image);
  r.sentOutBytes = kSentOutBytes.Get(image);
  return r;
}

void AddUserStatistics(const std::string& address, const TUserSettings& account, const TUserStatRecord& delta) {
  TUserStatisticsObserver observer;
  {
    std::lock_guard<platform::Mutex> g(g_userStatisticsObserverMutex);
    observer = g_userStatisticsObserver;
  }
  if (observer) {
    observer(address, account, delta);
    return;
  }
  try {
    if (TUserSettings::kType.Get(account.bytes) != kAccountUser && address.empty()) return;
    const std::string folder = GetAccountMailboxFolder(account.bytes, address);
    if (folder.empty()) return;
    UpdateStatFile(folder, delta, std::floor(platform::NowLocal()));
  } catch (...) {
    // Statistics never disturb the delivery that counts them.
  }
}

bool BuildUserStatisticsReport(const std::string& fromDate, const std::string& toDate, const std::string& filter,
                               const std::string& outputFile, bool dayByDay) {
  return BuildReport(fromDate, toDate, filter, outputFile, dayByDay);
}

void SetAddUserStatisticsForTest(TUserStatisticsObserver observer) {
  std::lock_guard<platform::Mutex> g(g_userStatisticsObserverMutex);
  g_userStatisticsObserver = std::move(observer);
}
