// Folder size cache: size.dat files, their update chains, the tracked file
// operations and the cached scan.
#include "core/FolderSizeUnit.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"
#include "platform/FolderHandle.h"
#include "platform/Mutex.h"
#include "platform/Record.h"

namespace {

constexpr platform::Int32Field kCacheValiditySeconds{28052};
constexpr platform::ByteField kCacheMode{28056};
constexpr int32_t kDefaultValiditySeconds = 1800;
// Pause after each subfolder of a scan in the trusted mode.
constexpr int64_t kTrustedScanPauseMs = 5;

std::string Backslashes(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

std::string WithSeparator(std::string folder) {
  folder = Backslashes(std::move(folder));
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder;
}

// The mail root in the form the names of a call use; empty when not set.
std::string MailRoot(bool utf8) {
  std::string root = ServerSettings().Get(kSettingsMailDir);
  if (root.empty()) return root;
  if (utf8) root = platform::AnsiToUtf8(root);
  return WithSeparator(root);
}

uint8_t CacheMode() { return ServerSettings().Get(kCacheMode); }

// Two totals and their line ends need far less.
constexpr size_t kSizeFileReadLimit = 256;

// The first bytes of a size.dat. It lies in a folder its account may
// write: a link in its place is not followed and reads as no file.
bool LoadSizeFile(const std::string& name, bool utf8, std::string& content) {
  content.clear();
  platform::File file;
  if (file.OpenNoFollow(name, utf8, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0)
    return false;
  content.resize(kSizeFileReadLimit);
  size_t got = 0;
  const bool read = file.Read(content.data(), content.size(), got) == 0;
  content.resize(read ? got : 0);
  return read;
}

// The folder part of a file name with "\" separators, up to and including its
// last separator.
std::string BackslashedFolderOf(const std::string& fileName) {
  std::string name = Backslashes(fileName);
  size_t slash = name.rfind('\\');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// Size of an existing file (not a folder).
bool FileSize(const std::string& name, bool utf8, int64_t& size) {
  platform::FileInfo info;
  if (platform::GetFileInfo(name, utf8, info) != 0 || info.isDir) return false;
  size = info.size;
  return true;
}

bool IsFolder(const std::string& name, bool utf8) {
  platform::FileInfo info;
  return platform::GetFileInfo(name, utf8, info) == 0 && info.isDir;
}

// a + b held within the 64-bit range.
int64_t AddSaturated(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    sum = b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

// a + b held within the 64-bit range, then at 0 or above.
int64_t AddClamped(int64_t a, int64_t b) {
  const int64_t sum = AddSaturated(a, b);
  return sum < 0 ? 0 : sum;
}

// The value of one size.dat line; surrounding blanks and line ends do not
// count (they would drop the sign).
int64_t ReadTotal(const std::string& line) { return TextToInteger(Trim(line), true); }

// Processes sharing a mail root take turns on a folder's size.dat through
// an exclusive lock (flock) on the folder itself, held from the read to the
// write. The threads of this process queue on a mutex picked by the
// folder's path first, so they wait for one another without polling the
// flock, and an update of one folder does not wait for another folder's
// (two paths that share a mutex merely take turns). A missing folder, or a
// lock another holder keeps past the wait, leaves the lock unheld and the
// totals unchanged.
//
// Changes of a folder's totals are added to the folder's slot first; the
// thread whose turn it is writes every change waiting in the slot, so
// threads that come while a write is under way leave theirs to it instead
// of queueing for a read and a write each. A change is thus written at
// once or by the thread in turn, shortly after its caller has gone on.
constexpr size_t kSizeFileMutexCount = 64;

struct TPendingTotals {
  std::string path;    // the folder's resolved Linux path: the key
  std::string folder;  // as the caller named it
  bool utf8 = false;
  int64_t size = 0;
  int64_t count = 0;
};

struct TSizeFileSlot {
  platform::Mutex turn;
  platform::Mutex pendingMutex;
  std::vector<TPendingTotals> pending;
};

// Never destroyed: a thread still storing while the process exits finds
// its slot in place.
TSizeFileSlot& SizeFileSlotOf(std::string_view linuxFolder) {
  static auto* const slots = new std::array<TSizeFileSlot, kSizeFileMutexCount>;
  while (linuxFolder.size() > 1 && linuxFolder.back() == '/') linuxFolder.remove_suffix(1);
  return (*slots)[std::hash<std::string_view>{}(linuxFolder) % kSizeFileMutexCount];
}

void WritePendingTotals(TSizeFileSlot& slot);

class TSizeFileLock {
public:
  // The folder is found and opened before the turn is taken: the other
  // threads' turns do not wait for this one's look-up.
  TSizeFileLock(const std::string& folder, bool utf8) {
    if (platform::ResolveName(folder, utf8, path_) != 0 || folder_.OpenRoot(platform::LinuxPath(path_)) != 0) return;
    slot_ = &SizeFileSlotOf(path_);
    turn_ = std::unique_lock<platform::Mutex>(slot_->turn);
    held_ = folder_.Lock(platform::kFileLockTimeout) == 0;
  }
  // Changes other threads left in the slot meanwhile are written before
  // the turn passes on.
  ~TSizeFileLock() {
    folder_.Close();
    if (!turn_.owns_lock()) return;
    turn_.unlock();
    WritePendingTotals(*slot_);
  }
  TSizeFileLock(const TSizeFileLock&) = delete;
  TSizeFileLock& operator=(const TSizeFileLock&) = delete;
  bool Held() const { return held_; }

private:
  std::string path_;
  TSizeFileSlot* slot_ = nullptr;
  std::unique_lock<platform::Mutex> turn_;
  platform::FolderHandle folder_;
  bool held_ = false;
};

struct TTotals {
  int64_t size = 0;
  int64_t count = 0;
};

// The scan walks Linux paths (folder resolved, with a trailing "/"), so a
// listed name is one component whatever it holds. A folder whose path has no
// system form (a component holding "\\") is scanned without its size.dat.
TTotals ScanOne(const std::string& folder, bool allFiles, bool recursive, bool useCache, bool refresh, bool pause) {
  TTotals totals;
  std::string systemName;
  const bool cached = useCache && platform::SystemFormOfLinuxPath(folder, systemName);
  if (cached && UseFolderSizeCache(systemName, totals.size, totals.count, false, refresh, true)) return totals;
  totals = {};
  std::vector<platform::DirEntry> entries;
  platform::ListDir(platform::LinuxPath(folder), entries, false);
  for (const platform::DirEntry& e : entries) {
    if (e.info.isLink) continue;
    if (e.info.isDir) {
      if (!recursive) continue;
      TTotals sub = ScanOne(platform::JoinLinuxPath(folder, e.name) + "/", allFiles, recursive, useCache, refresh, pause);
      totals.size = AddClamped(totals.size, sub.size);
      totals.count = AddClamped(totals.count, sub.count);
      if (pause) platform::SleepMs(kTrustedScanPauseMs);
    } else if (allFiles || IsMessageFileName(e.name)) {
      totals.size = AddClamped(totals.size, e.info.size);
      totals.count = AddClamped(totals.count, 1);
    }
  }
  if (cached) UseFolderSizeCache(systemName, totals.size, totals.count, true, refresh, true);
  return totals;
}

}  // namespace

bool IsMessageFileName(const std::string& fileName) {
  size_t start = fileName.find_last_of("\\/");
  start = start == std::string::npos ? 0 : start + 1;
  size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || dot < start) return false;
  const std::string_view ext = std::string_view(fileName).substr(dot);
  return ext == ".imap" || ext == ".tmp";
}

namespace {

// The two totals of a size.dat's content; lines after them do not count.
void ParseTotals(std::string_view content, int64_t& size, int64_t& count) {
  size = 0;
  count = 0;
  const size_t end = content.find('\n');
  size = ReadTotal(std::string(content.substr(0, end)));
  if (end != std::string::npos)
    count = ReadTotal(std::string(content.substr(end + 1, content.find('\n', end + 1) - end - 1)));
}

std::string TotalsText(int64_t size, int64_t count) {
  return std::to_string(size) + "\r\n" + std::to_string(count) + "\r\n";
}

}  // namespace

bool ReadFolderSizeFile(const std::string& folder, int64_t& size, int64_t& count, bool utf8) {
  size = 0;
  count = 0;
  std::string content;
  if (!LoadSizeFile(WithSeparator(folder) + kFolderSizeFileName, utf8, content)) return true;
  ParseTotals(content, size, count);
  return true;
}

bool WriteFolderSizeFile(const std::string& folder, int64_t size, int64_t count, bool utf8) {
  const std::string name = WithSeparator(folder) + kFolderSizeFileName;
  if (CacheMode() == kFolderSizeCacheTrusted && size == 0 && count == 0) {
    platform::DeleteFile(name, utf8);
    return true;
  }
  // Rewritten in place under the folder's lock, and not flushed to the
  // disk: the totals can always be counted again, and a new file and a
  // rename per update would cost more than the store they count. Readers
  // take the first two lines, so a write cut short by a kill before the
  // file is shortened still reads as the new totals.
  platform::RewriteSmallFileNoFollow(name, utf8, TotalsText(size, count));
  return true;
}

namespace {

// One folder's waiting change, written under the folder's lock (the turn
// is held by the caller). Read and rewritten through one open (see
// WriteFolderSizeFile).
void WriteTotalsChange(const TPendingTotals& change) {
  platform::FolderHandle folder;
  if (folder.OpenRoot(platform::LinuxPath(change.path)) != 0 || folder.Lock(platform::kFileLockTimeout) != 0) return;
  const std::string name = WithSeparator(change.folder) + kFolderSizeFileName;
  int64_t size = 0, count = 0;
  platform::UpdateSmallFileNoFollow(name, change.utf8, kSizeFileReadLimit, [&](std::string_view old) {
    ParseTotals(old, size, count);
    size = AddClamped(size, change.size);
    count = AddClamped(count, change.count);
    return TotalsText(size, count);
  });
  if (CacheMode() == kFolderSizeCacheTrusted && size == 0 && count == 0) platform::DeleteFile(name, change.utf8);
}

// Writes the slot's waiting changes when the turn is free; a thread that
// holds it writes them itself. The look at the slot after the turn is
// given back catches a change left while the writer was finishing.
void WritePendingTotals(TSizeFileSlot& slot) {
  for (;;) {
    std::unique_lock<platform::Mutex> turn(slot.turn, std::try_to_lock);
    if (!turn.owns_lock()) return;
    for (;;) {
      TPendingTotals change;
      {
        std::lock_guard<platform::Mutex> g(slot.pendingMutex);
        if (slot.pending.empty()) break;
        change = std::move(slot.pending.back());
        slot.pending.pop_back();
      }
      try {
        WriteTotalsChange(change);
      } catch (...) {
      }
    }
    turn.unlock();
    std::lock_guard<platform::Mutex> g(slot.pendingMutex);
    if (slot.pending.empty()) return;
  }
}

}  // namespace

bool AddToFolderSizeFile(const std::string& folder, int64_t sizeDelta, int64_t countDelta, bool utf8) {
  std::string path;
  if (platform::ResolveName(folder, utf8, path) != 0) return true;
  TSizeFileSlot& slot = SizeFileSlotOf(path);
  {
    // Changes of one folder waiting together become one.
    std::lock_guard<platform::Mutex> g(slot.pendingMutex);
    auto same = std::find_if(slot.pending.begin(), slot.pending.end(),
                             [&](const TPendingTotals& p) { return p.path == path && p.utf8 == utf8; });
    if (same == slot.pending.end()) {
      slot.pending.push_back({path, folder, utf8, sizeDelta, countDelta});
    } else {
      same->size = AddSaturated(same->size, sizeDelta);
      same->count = AddSaturated(same->count, countDelta);
    }
  }
  WritePendingTotals(slot);
  return true;
}

std::string GetParentFolder(const std::string& folder) {
  std::string s = folder;
  if (!s.empty() && s.back() == '\\') s.pop_back();
  size_t slash = s.rfind('\\');
  return slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
}

bool PathStartsWith(const std::string& root, const std::string& path) {
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0;
}

bool AddToFolderSizeChain(const std::string& folder, const std::string& root, int64_t sizeDelta,
                          int64_t countDelta, bool utf8) {
  const std::string top = WithSeparator(root);
  if (top.empty()) return true;
  bool ok = true;
  for (std::string f = WithSeparator(folder); !f.empty() && PathStartsWith(top, f); f = GetParentFolder(f))
    ok = AddToFolderSizeFile(f, sizeDelta, countDelta, utf8) && ok;
  return ok;
}

void AdjustFolderSizeForFile(const std::string& fileName, int64_t sizeDelta, int64_t countDelta, bool utf8) {
  if (!IsMessageFileName(fileName)) return;
  const std::string root = MailRoot(utf8);
  if (root.empty()) return;
  AddToFolderSizeChain(BackslashedFolderOf(fileName), root, sizeDelta, countDelta, utf8);
}

void GetFileSizeOrMissing(const std::string& fileName, int64_t& size, int64_t& newCount, bool utf8) {
  if (FileSize(fileName, utf8, size)) {
    newCount = 0;
  } else {
    size = 0;
    newCount = 1;
  }
}

void AddFileToFolderSize(const std::string& fileName, bool utf8) {
  if (MailRoot(utf8).empty()) return;
  int64_t size = 0;
  if (FileSize(fileName, utf8, size)) AdjustFolderSizeForFile(fileName, size, 1, utf8);
}

bool CopyFileTracked(const std::string& source, const std::string& target, bool failIfExists, bool utf8) {
  int64_t oldSize = 0, newCount = 1;
  GetFileSizeOrMissing(target, oldSize, newCount, utf8);
  if (!CopyFileByName(source, target, failIfExists, utf8)) return false;
  int64_t size = 0;
  if (!MailRoot(utf8).empty() && FileSize(target, utf8, size))
    AdjustFolderSizeForFile(target, size - oldSize, newCount, utf8);
  return true;
}

bool DeleteFileTracked(const std::string& fileName, bool utf8) {
  int64_t size = 0;
  FileSize(fileName, utf8, size);
  if (!DeleteFileByName(fileName, utf8)) return false;
  AdjustFolderSizeForFile(fileName, -size, -1, utf8);
  return true;
}

bool DeleteFileTracked(const platform::LinuxPath& file) {
  std::string systemName;
  if (platform::SystemFormOfLinuxPath(file.path, systemName)) return DeleteFileTracked(systemName, true);
  platform::FileInfo info;
  const int64_t size = platform::GetFileInfo(file, info) == 0 && !info.isDir ? info.size : 0;
  if (platform::DeleteFile(file) != 0) return false;
  const size_t slash = file.path.rfind('/');
  const std::string root = MailRoot(true);
  if (root.empty() || slash == std::string::npos || !IsMessageFileName(file.path.substr(slash + 1))) return true;
  std::string folder = file.path.substr(0, slash);
  while (!folder.empty() && !platform::SystemFormOfLinuxPath(folder, systemName))
    folder.erase(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
  if (!folder.empty()) AddToFolderSizeChain(systemName, root, -size, -1, true);
  return true;
}

bool RenameFileTracked(const std::string& source, const std::string& target, bool utf8) {
  // Without a mail root there are no totals to keep: the move alone, with
  // none of the looks the totals need.
  const std::string root = MailRoot(utf8);
  if (root.empty()) return MoveFileByName(source, target, utf8);
  // A file the move replaces leaves the target's totals; a change of case
  // of one file replaces nothing. Two different files are told apart by
  // their identity; only the same file under both names needs the lookup
  // of both names.
  platform::FileInfo moved, replaced;
  const bool isFile = platform::GetFileInfo(source, utf8, moved) == 0 && !moved.isDir;
  bool replaces = platform::GetFileInfo(target, utf8, replaced) == 0 && !replaced.isDir;
  if (replaces && isFile && moved.device == replaced.device && moved.inode == replaced.inode) {
    std::string from, to;
    if (platform::ResolveName(source, utf8, from) == 0 && platform::ResolveName(target, utf8, to) == 0 && from == to)
      replaces = false;
  }
  if (!MoveFileByName(source, target, utf8)) return false;
  // A renamed file is the same file under its new name: its size is the
  // one just read.
  int64_t size = moved.size;
  if (isFile || FileSize(target, utf8, size)) {
    AdjustFolderSizeForFile(source, -size, -1, utf8);
    AdjustFolderSizeForFile(target, replaces ? size - replaced.size : size, replaces ? 0 : 1, utf8);
  } else if (IsFolder(target, utf8)) {
    int64_t total = 0, count = 0;
    ReadFolderSizeFile(target, total, count, utf8);
    AddToFolderSizeChain(GetParentFolder(Backslashes(source)), root, -total, -count, utf8);
    AddToFolderSizeChain(GetParentFolder(Backslashes(target)), root, total, count, utf8);
  }
  return true;
}

bool TransferFolderFilesTracked(const std::string& sourceRoot, const std::string& targetRoot,
                                const std::string& subPath, bool recursive, bool move, bool utf8,
                                std::string* errorLog) {
  const std::string source = WithSeparator(sourceRoot + subPath);
  const std::string target = WithSeparator(targetRoot + subPath);
  // Read first: a move takes the source's size.dat along.
  int64_t total = 0, count = 0;
  ReadFolderSizeFile(source, total, count, utf8);
  if (!CopyDirTree(sourceRoot, targetRoot, subPath, recursive, move, utf8, errorLog)) return false;
  const std::string root = MailRoot(utf8);
  if (root.empty()) return true;
  AddToFolderSizeChain(GetParentFolder(target), root, total, count, utf8);
  if (move) AddToFolderSizeChain(GetParentFolder(source), root, -total, -count, utf8);
  return true;
}

void ScanFolderSize(const std::string& folder, int64_t& size, int64_t& count, bool allFiles, bool recursive,
                    bool useCache, bool refresh, bool utf8) {
  const bool trusted = !MailRoot(false).empty() && CacheMode() == kFolderSizeCacheTrusted;
  std::string start;
  if (platform::ResolveName(utf8 ? folder : platform::AnsiToUtf8(folder), true, start) != 0) return;
  TTotals totals = ScanOne(platform::JoinLinuxPath(start, ""), allFiles, recursive, useCache, refresh, trusted);
  size = AddClamped(size, totals.size);
  count = AddClamped(count, totals.count);
}

bool UseFolderSizeCache(const std::string& folder, int64_t& size, int64_t& count, bool write, bool refresh,
                        bool utf8) {
  const uint8_t mode = CacheMode();
  if (mode == kFolderSizeCacheOff || MailRoot(false).empty()) return false;
  if (write) {
    const TSizeFileLock folderLock(folder, utf8);
    if (folderLock.Held()) WriteFolderSizeFile(folder, size, count, utf8);
    return false;
  }
  size = 0;
  count = 0;
  bool answered = false;
  platform::FileInfo info;
  if (platform::GetEntryInfo(WithSeparator(folder) + kFolderSizeFileName, utf8, info) == 0 && !info.isDir &&
      !info.isLink) {
    int32_t validity = ServerSettings().Get(kCacheValiditySeconds);
    if (validity == 0) validity = kDefaultValiditySeconds;
    const int64_t now = platform::WallMicros() / 1000000;
    if (mode == kFolderSizeCacheTrusted || info.mtimeSec + int64_t(validity) >= now) {
      ReadFolderSizeFile(folder, size, count, utf8);
      answered = true;
    }
  }
  if (refresh) {
    size = 0;
    count = 0;
    return false;
  }
  return answered || mode == kFolderSizeCacheTrusted;
}
