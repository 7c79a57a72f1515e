#include "foundation/FileUnit.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/CodePage.h"
#include "platform/FolderHandle.h"
#include "platform/Path.h"
#include "platform/PrivateDir.h"

namespace {

std::string TrimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// ---- Single files and folders ---------------------------------------------

bool CopyFileByName(const std::string& source, const std::string& target, bool failIfExists,
                    bool utf8) {
  return platform::CopyFile(source, target, utf8, failIfExists) == 0;
}

bool MoveFileByName(const std::string& source, const std::string& target, bool utf8) {
  return platform::MoveFile(source, target, utf8) == 0;
}

bool DeleteFileByName(const std::string& name, bool utf8) {
  return platform::DeleteFile(name, utf8) == 0;
}

bool CreateDirByName(const std::string& dir, bool utf8) {
  return platform::CreateDir(dir, utf8) == 0;
}

bool RemoveDirByName(const std::string& dir, bool utf8) {
  return platform::RemoveDir(dir, utf8) == 0;
}

bool DirExistsByName(const std::string& path, bool utf8) {
  platform::FileInfo info;
  return platform::GetFileInfo(path, utf8, info) == 0 && info.isDir;
}

platform::TDosDateTime GetFileAgeByName(const std::string& name, bool utf8) {
  platform::FileInfo info;
  if (platform::GetFileInfo(name, utf8, info) != 0 || info.isDir || info.dosTime == 0) return -1;
  return info.dosTime;
}

bool FileExistsByName(const std::string& name, bool utf8) {
  platform::FileInfo info;
  return platform::GetFileInfo(name, utf8, info) == 0 && !info.isDir;
}

bool FileExistsByName(const platform::ReadOnlyPath& name) {
  platform::FileInfo info;
  return platform::GetFileInfo(name, info) == 0 && !info.isDir;
}

int64_t ReadableFileSize(const platform::ReadOnlyPath& name) {
  platform::FileInfo info;
  return platform::GetFileInfo(name, info) == 0 && !info.isDir ? int64_t(info.size) : -1;
}

int64_t GetFileSizeByName(const std::string& name, bool utf8) {
  if (utf8) return GetFileSizeByNameWide(name, utf8);
  std::vector<platform::DirEntry> found;
  if (platform::FindFiles(name, false, found) != 0) return -1;
  return found.front().info.size;
}

int64_t GetFileSizeByNameWide(const std::string& name, bool utf8) {
  if (!utf8) return GetFileSizeByName(name, utf8);
  TSearchRecUTF8 rec;
  if (FindFirstWide(name, faAnyFile, rec) != 0) return -1;
  FindCloseWide(rec);
  return rec.Size;
}

platform::TDosDateTime GetFileDateByName(const std::string& name, bool utf8) {
  if (utf8) return GetFileDateByNameWide(name, utf8);
  std::vector<platform::DirEntry> found;
  if (platform::FindFiles(name, false, found) != 0) return 0;
  return found.front().info.dosTime;
}

platform::TDosDateTime GetFileDateByNameWide(const std::string& name, bool utf8) {
  if (!utf8) return GetFileDateByName(name, utf8);
  TSearchRecUTF8 rec;
  if (FindFirstWide(name, faAnyFile, rec) != 0) return 0;
  FindCloseWide(rec);
  return rec.Time;
}

bool SetFileDateByName(const std::string& name, platform::TDosDateTime dosDateTime, bool utf8) {
  std::optional<platform::TDateTime> when = platform::DosToDateTime(dosDateTime);
  if (!when) return false;
  return platform::SetFileModifyTime(name, utf8, platform::LocalDateTimeToUnix(*when)) == 0;
}

platform::TDateTime GetDirCreationDateByName(const std::string& path, bool utf8) {
  std::string dir = path;
  if (dir.size() > 1 && IsSeparator(dir.back())) dir.pop_back();
  platform::FileInfo info;
  int64_t seconds = 0;
  int32_t nsec = 0;
  if (platform::GetFileInfo(dir, utf8, info) != 0 || !info.isDir ||
      platform::GetCreationTime(dir, utf8, seconds, nsec) != 0)
    return 0;
  // Through the DOS stamp, as every file time of the system.
  auto value = platform::DosToDateTime(platform::DateTimeToDos(platform::UnixToLocalDateTime(seconds)));
  return value ? *value : 0;
}

// ---- Directory search -------------------------------------------------------

struct TFindState {
  std::vector<platform::DirEntry> entries;
  size_t next = 0;  // the entry FillSearchRecWide looks at next
};

int FindFirstWide(const std::string& path, int32_t includeAttr, TSearchRecUTF8& rec) {
  FindCloseWide(rec);
  rec.ExcludeAttr = ~includeAttr & (faHidden | faSysFile | faVolumeID | faDirectory);
  auto state = std::make_shared<TFindState>();
  if (int e = platform::FindFiles(path, true, state->entries)) return e;
  rec.FindHandle = std::move(state);
  int e = FillSearchRecWide(rec);
  if (e != 0) FindCloseWide(rec);
  return e;
}

int FindNextWide(TSearchRecUTF8& rec) {
  if (!rec.FindHandle) return EBADF;
  return FillSearchRecWide(rec);
}

void FindCloseWide(TSearchRecUTF8& rec) { rec.FindHandle.reset(); }

int FillSearchRecWide(TSearchRecUTF8& rec) {
  if (!rec.FindHandle) return EBADF;
  TFindState& state = *rec.FindHandle;
  while (state.next < state.entries.size() &&
         (int32_t(state.entries[state.next].info.attr) & rec.ExcludeAttr) != 0)
    ++state.next;
  if (state.next >= state.entries.size()) return ENOENT;
  rec.FindData = state.entries[state.next++];
  rec.Time = rec.FindData.info.dosTime;
  rec.Size = rec.FindData.info.size;
  rec.Attr = int32_t(rec.FindData.info.attr);
  rec.Name = rec.FindData.name;
  return 0;
}

// ---- Record files -------------------------------------------------------------

namespace {

thread_local int tFileOpenMode = 2;

bool Fail(TFileRec& f, int error) {
  f.IOResult = error;
  return false;
}

bool OpenRec(TFileRec& f, int recordSize, int mode, bool utf8) {
  if (f.Handle.IsOpen()) f.Handle.Close();
  f.State = TFileRecState::Closed;
  if (recordSize <= 0) return Fail(f, EINVAL);
  using platform::FileAccess;
  using platform::FileCreate;
  FileAccess access = mode == frmRead    ? FileAccess::Read
                      : mode == frmWrite ? FileAccess::Write
                                         : FileAccess::ReadWrite;
  FileCreate create = mode == frmCreate ? FileCreate::CreateOrTruncate : FileCreate::OpenExisting;
  if (int e = f.Handle.Open(f.Name, utf8, access, create)) return Fail(f, e);
  f.RecSize = recordSize;
  f.IOResult = 0;
  f.State = mode == frmRead    ? TFileRecState::Input
            : mode == frmWrite ? TFileRecState::Output
                               : TFileRecState::InOut;
  return true;
}

bool CheckOpen(TFileRec& f) {
  if (f.State == TFileRecState::Closed || !f.Handle.IsOpen()) return Fail(f, EBADF);
  return true;
}

// Bytes of count records; false when that does not fit in 63 bits.
bool RecordBytes(const TFileRec& f, int64_t count, int64_t& bytes) {
  if (count < 0 || count > INT64_MAX / f.RecSize) return false;
  bytes = count * f.RecSize;
  return true;
}

}  // namespace

void AssignFileRec(TFileRec& f, const std::string& name) {
  if (f.Handle.IsOpen()) f.Handle.Close();
  f.State = TFileRecState::Closed;
  f.Name = name;
}

int FileRecIOResult(TFileRec& f) {
  int r = f.IOResult;
  f.IOResult = 0;
  return r;
}

bool CloseFileRec(TFileRec& f) {
  if (!CheckOpen(f)) return false;
  f.State = TFileRecState::Closed;
  if (int e = f.Handle.Close()) return Fail(f, e);
  return true;
}

int64_t FileRecSize64(TFileRec& f) {
  if (!CheckOpen(f)) return -1;
  int64_t size = 0;
  if (int e = f.Handle.Size(size)) return Fail(f, e), -1;
  return size / f.RecSize;
}

int64_t FileRecPos64(TFileRec& f) {
  if (!CheckOpen(f)) return -1;
  int64_t pos = 0;
  if (int e = f.Handle.Tell(pos)) return Fail(f, e), -1;
  return pos / f.RecSize;
}

void FileRecSeek64(TFileRec& f, int64_t recordNumber) {
  if (!CheckOpen(f)) return;
  int64_t bytes;
  if (!RecordBytes(f, recordNumber, bytes)) {
    Fail(f, EINVAL);
    return;
  }
  if (int e = f.Handle.Seek(bytes)) Fail(f, e);
}

int64_t FileRecRead(TFileRec& f, void* buffer, int64_t count) {
  if (!CheckOpen(f)) return 0;
  if (f.State == TFileRecState::Output) return Fail(f, EBADF), 0;
  int64_t bytes;
  if (!RecordBytes(f, count, bytes)) return Fail(f, EINVAL), 0;
  size_t got = 0;
  if (int e = f.Handle.Read(buffer, size_t(bytes), got)) return Fail(f, e), 0;
  size_t partial = got % size_t(f.RecSize);
  if (partial != 0) {
    int64_t pos = 0;  // leave the partial record unread
    if (f.Handle.Tell(pos) == 0) f.Handle.Seek(pos - int64_t(partial));
  }
  return int64_t(got / size_t(f.RecSize));
}

int64_t FileRecWrite(TFileRec& f, const void* buffer, int64_t count) {
  if (!CheckOpen(f)) return 0;
  if (f.State == TFileRecState::Input) return Fail(f, EBADF), 0;
  int64_t bytes;
  if (!RecordBytes(f, count, bytes)) return Fail(f, EINVAL), 0;
  if (int e = f.Handle.Write(buffer, size_t(bytes))) return Fail(f, e), 0;
  return count;
}

void FileRecTruncate(TFileRec& f) {
  if (!CheckOpen(f)) return;
  int64_t pos = 0;
  int e = f.Handle.Tell(pos);
  if (e == 0) e = f.Handle.Truncate(pos);
  if (e != 0) Fail(f, e);
}

bool FileRecEof(TFileRec& f) {
  if (!CheckOpen(f)) return true;
  int64_t pos = 0, size = 0;
  if (f.Handle.Tell(pos) != 0 || f.Handle.Size(size) != 0) return true;
  return pos >= size;
}

bool OpenFileRecWide(TFileRec& f, int recordSize, TFileRecOpenMode mode) {
  return OpenRec(f, recordSize, mode < frmRead || mode > frmCreate ? frmReadWrite : mode, true);
}

bool ResetFileByName(TFileRec& f, int recordSize, bool utf8) {
  int mode = tFileOpenMode;
  if (mode < 0 || mode > 2) mode = 2;
  return OpenRec(f, recordSize, mode, utf8);
}

bool RewriteFileByName(TFileRec& f, int recordSize, bool utf8) {
  return OpenRec(f, recordSize, frmCreate, utf8);
}

int FileOpenMode() { return tFileOpenMode; }

void SetFileOpenMode(int mode) { tFileOpenMode = mode; }

// ---- Trees ------------------------------------------------------------------

bool DeleteDirTree(const std::string& dir, const std::string& mask, bool recursive, bool utf8) {
  if (utf8) return DeleteDirTreeWide(dir, mask, recursive);
  // The walk itself runs on UTF-8 names, so entries whose names the code
  // page cannot hold are deleted too.
  return DeleteDirTreeWide(platform::AnsiToUtf8(dir), platform::AnsiToUtf8(mask), recursive);
}

namespace {

// The walks run on Linux paths: the root is resolved once, and each listed
// name is joined as one component, so a "\\" in it is an ordinary character
// and can never lead out of the walked folder.
bool DeleteTreeLinux(const std::string& dir, const std::string& mask, bool recursive) {
  std::vector<platform::DirEntry> entries;
  // A folder that is a link is not entered (nor, below, removed).
  platform::FindFiles(platform::LinuxPath(dir), mask, entries, false);
  for (const platform::DirEntry& e : entries) {
    if (e.name == "." || e.name == "..") continue;
    const std::string path = platform::JoinLinuxPath(dir, e.name);
    if (e.info.attr & faDirectory) {
      if (recursive) DeleteTreeLinux(path, mask, true);
    } else {
      platform::DeleteFile(platform::LinuxPath(path));  // a failure shows in the folder's removal
    }
  }
  return platform::RemoveDir(platform::LinuxPath(dir)) == 0;
}

// The source side is walked through open folders: every level is opened
// through its parent without following a link, and every file is opened
// once without following a link, checked as a plain file on its handle and
// copied from that handle (a file swapped for a link after the listing is
// never copied through it). A move renames the entry itself, from the open
// source folder into the target folder opened once per level, so a folder
// on the way swapped for a link since cannot send it anywhere else.
bool CopyTreeLinux(const platform::FolderHandle& sourceFolder, const std::string& source, const std::string& target,
                   const std::string& subPath, bool recursive, bool move, std::string* errorLog) {
  platform::FileInfo info;
  if (platform::GetFileInfo(platform::LinuxPath(target), info) != 0) platform::CreateDir(platform::LinuxPath(target));
  std::vector<std::pair<std::string, platform::EntryStatus>> entries;
  sourceFolder.List(entries);
  platform::FolderHandle targetFolder;
  int targetError = -1;  // not opened yet
  bool ok = true;
  for (const auto& [name, status] : entries) {
    const platform::LinuxPath from(platform::JoinLinuxPath(source, name));
    const platform::LinuxPath to(platform::JoinLinuxPath(target, name));
    if (status.kind == platform::EntryStatus::Kind::Folder) {
      platform::FolderHandle child;
      // A folder that became a link since the listing is not entered.
      if (recursive && sourceFolder.OpenChild(name, false, 0, child) == 0 &&
          !CopyTreeLinux(child, from.path, to.path, subPath + name + "\\", true, move, errorLog))
        ok = false;
      continue;
    }
    std::string error;
    if (move) {
      if (targetError < 0) targetError = targetFolder.OpenRoot(platform::LinuxPath(target));
      const int e = targetError != 0 ? targetError : sourceFolder.MoveTo(name, targetFolder, name);
      if (e != 0) error = platform::FileErrorText(e);
    } else if (status.kind == platform::EntryStatus::Kind::Link) {
      error = "symbolic link not copied";
    } else {
      platform::File in;
      int e = sourceFolder.OpenFile(name, from, in);
      if (e == ELOOP) {
        error = "symbolic link not copied";
      } else {
        if (e == 0) e = platform::CopyFile(in, to, false);
        if (e != 0) error = platform::FileErrorText(e);
      }
    }
    if (!error.empty()) {
      ok = false;
      if (errorLog) *errorLog += subPath + name + ": " + error + "\r\n";
    }
  }
  return ok;
}

}  // namespace

bool DeleteDirTreeWide(const std::string& dir, const std::string& mask, bool recursive) {
  if (dir.empty()) return false;
  std::string resolved;
  if (platform::ResolveName(NormalizeDirPath(dir, false, false), true, resolved) != 0) return false;
  return DeleteTreeLinux(resolved, mask.empty() ? "*.*" : mask, recursive);
}

bool CopyDirTree(const std::string& sourceRoot, const std::string& targetRoot,
                 const std::string& subPath, bool recursive, bool move, bool utf8,
                 std::string* errorLog) {
  if (utf8) return CopyDirTreeWide(sourceRoot, targetRoot, subPath, recursive, move, errorLog);
  std::string log;
  bool ok = CopyDirTreeWide(platform::AnsiToUtf8(sourceRoot), platform::AnsiToUtf8(targetRoot),
                            platform::AnsiToUtf8(subPath), recursive, move,
                            errorLog ? &log : nullptr);
  if (errorLog) *errorLog += platform::Utf8ToAnsi(log);
  return ok;
}

bool CopyDirTreeWide(const std::string& sourceRoot, const std::string& targetRoot,
                     const std::string& subPath, bool recursive, bool move,
                     std::string* errorLog) {
  const std::string target = targetRoot + subPath;
  ForceDirectoriesByName(target, true);
  std::string from, to;
  if (platform::ResolveName(sourceRoot + subPath, true, from) != 0 || platform::ResolveName(target, true, to) != 0)
    return false;
  platform::FolderHandle sourceFolder;
  // A source folder that is a link is not entered: nothing to copy.
  if (sourceFolder.OpenRoot(platform::LinuxPath(from), false) != 0) {
    platform::FileInfo info;
    if (platform::GetFileInfo(platform::LinuxPath(to), info) != 0) platform::CreateDir(platform::LinuxPath(to));
    return true;
  }
  return CopyTreeLinux(sourceFolder, from, to, subPath, recursive, move, errorLog);
}

// ---- Whole files and paths ----------------------------------------------------

namespace {

// The rest of an open file appended to content (cleared first); false
// (content empty) when a read failed or memory ran out.
bool ReadWholeFile(platform::File& file, std::string& content) {
  content.clear();
  try {
    int64_t size = 0;
    if (file.Size(size) != 0) return false;
    // Read to the end, also when the file grew since its size was taken.
    size_t want = size_t(size) + 1;
    for (;;) {
      size_t had = content.size();
      content.resize(had + want);
      size_t got = 0;
      int e = file.Read(content.data() + had, want, got);
      content.resize(had + got);
      if (e != 0) {
        content.clear();
        return false;
      }
      if (got < want) break;
      want = 65536;
    }
  } catch (const std::bad_alloc&) {
    content.clear();
    return false;
  } catch (const std::length_error&) {
    content.clear();
    return false;
  }
  return true;
}

}  // namespace

bool TryLoadFileToString(const std::string& fileName, std::string& content, bool deleteAfter,
                         bool utf8) {
  content.clear();
  if (fileName.empty()) return false;
  platform::File file;
  if (file.Open(fileName, utf8, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0)
    return false;
  if (!ReadWholeFile(file, content)) return false;
  file.Close();
  if (deleteAfter) DeleteFileByName(fileName, utf8);
  return true;
}

bool TryLoadReadableFile(const platform::ReadOnlyPath& name, std::string& content) {
  content.clear();
  platform::File file;
  if (name.Empty() || file.OpenRead(name) != 0) return false;
  return ReadWholeFile(file, content);
}

bool TryLoadFileLines(const std::string& fileName, std::vector<std::string>& lines) {
  std::string content;
  if (fileName.empty() || !TryLoadFileToString(fileName, content)) return false;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    const size_t next = end == std::string::npos ? content.size() : end + 1;
    if (end == std::string::npos) end = content.size();
    if (end > start && content[end - 1] == '\r') --end;
    lines.emplace_back(content, start, end - start);
    start = next;
  }
  return true;
}

std::string LoadFileToString(const std::string& fileName, bool deleteAfter, bool utf8) {
  std::string content;
  TryLoadFileToString(fileName, content, deleteAfter, utf8);
  return content;
}

namespace {

// Appends to an existing file; on a failed write the file is cut back to
// its old length. ENOENT when the file does not exist.
int AppendToFile(const std::string& text, const std::string& fileName, bool utf8) {
  platform::File file;
  if (int e = file.Open(fileName, utf8, platform::FileAccess::ReadWrite,
                        platform::FileCreate::OpenExisting))
    return e;
  int64_t oldSize = 0;
  int e = file.Size(oldSize);
  if (e == 0) e = file.Seek(oldSize);
  if (e == 0) {
    e = file.Write(text.data(), text.size());
    if (e != 0) file.Truncate(oldSize);
  }
  int closeError = file.Close();
  return e != 0 ? e : closeError;
}

}  // namespace

bool SaveStringToFile(const std::string& text, const std::string& fileName, bool deleteIfEmpty,
                      bool append, bool utf8, bool secret) {
  if (fileName.empty()) return false;
  if (deleteIfEmpty && text.empty()) return DeleteFileByName(fileName, utf8);
  if (append) {
    int e = AppendToFile(text, fileName, utf8);
    // Only a missing file is created; any other failure keeps the file as it is.
    if (e != ENOENT) return e == 0;
  }
  int e = platform::ReplaceFile(fileName, utf8, text, secret);
  if (e == ENOENT) {
    std::string folder = FolderPartOf(fileName);
    if (!folder.empty() && ForceDirectoriesByName(folder, utf8))
      e = platform::ReplaceFile(fileName, utf8, text, secret);
  }
  return e == 0;
}

std::string NormalizeDirPath(const std::string& path, bool withTrailingBackslash,
                             bool slashesToBackslashes) {
  if (path.empty()) return path;
  std::string s = path;
  if (slashesToBackslashes)
    for (char& c : s)
      if (c == '/') c = '\\';
  if (!IsSeparator(s.back())) s += '\\';
  if (!withTrailingBackslash) s.pop_back();
  return s;
}

bool IsAbsolutePath(const std::string& path) {
  if (path.empty()) return false;
  return IsSeparator(path[0]) || path.find(':') != std::string::npos;
}

bool ForceDirectoriesByName(const std::string& dir, bool utf8) {
  ForceDirectoriesStep(dir, utf8);
  return DirExistsByName(dir, utf8);
}

bool CloseFolderToOthersByName(const std::string& dir, bool utf8) {
  std::string path;
  if (platform::ResolveName(dir, utf8, path) != 0) return false;
  return platform::CloseFolderToOthers(platform::LinuxPath(path)) == 0;
}

namespace {

std::string WithoutTrailingSeparators(std::string path) {
  while (!path.empty() && IsSeparator(path.back())) path.pop_back();
  return path;
}

}  // namespace

bool ForceDirectoriesStep(const std::string& dir, bool utf8) {
  // Walk up to the first folder that exists, noting the missing levels;
  // every step makes the name shorter, so the walk ends. A run of "\" counts
  // as one; nothing is made for an empty path, the root or a drive ("C:").
  std::vector<std::string> missing;
  std::string d = WithoutTrailingSeparators(dir);
  // The common cases first, each with at most one look for the name in
  // other cases (which reads the whole parent folder): the folder is made
  // at once when only its last level is missing, and found when it exists.
  if (!d.empty() && !(d.size() == 2 && platform::HasDrivePrefix(d)) &&
      d.find(':', platform::HasDrivePrefix(d) ? 2 : 0) == std::string::npos) {
    const int e = platform::CreateDir(d, utf8);
    if (e == 0) return true;
    if (e == EEXIST) return DirExistsByName(d, utf8);
  }
  while (!d.empty() && !(d.size() == 2 && platform::HasDrivePrefix(d)) && !DirExistsByName(d, utf8)) {
    missing.push_back(d);
    const size_t pos = d.find_last_of("\\/:");
    if (pos == std::string::npos) break;
    // A ":" splits a name as a drive does, so a name ending in ":" is its
    // own parent: there is no folder to make it in. Refused before anything
    // is made.
    if (pos + 1 == d.size()) return false;
    d = WithoutTrailingSeparators(d.substr(0, pos + 1));
  }
  // Then make them from the top; one that another process made meanwhile
  // counts as made.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (!CreateDirByName(*it, utf8) && !DirExistsByName(*it, utf8)) return false;
  return true;
}

bool ForcePrivateDirectoriesByName(const std::string& dir, bool utf8) {
  const std::string folder = WithoutTrailingSeparators(dir);
  if (folder.empty() || platform::HasDrivePrefix(folder)) return false;
  platform::FileInfo info;
  // The common case, a folder that is there, costs one look.
  if (platform::GetEntryInfo(folder, utf8, info) == 0 && info.isDir && !info.isLink) return true;
  // The missing levels, from the folder itself up to the first that exists
  // (levels above the folder are followed as the administrator set them).
  std::vector<std::string> missing;
  for (std::string at = folder; !at.empty() && !DirExistsByName(at, utf8);) {
    missing.push_back(at);
    at = WithoutTrailingSeparators(FolderPartOf(at));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string linuxPath;
    if (platform::ResolveName(*it, utf8, linuxPath) != 0) return false;
    const int made = platform::CreatePrivateDir(platform::LinuxPath(linuxPath));
    if (made != 0 && made != EEXIST) return false;
  }
  // The last level itself, a link not followed: only a real folder counts.
  return platform::GetEntryInfo(folder, utf8, info) == 0 && info.isDir && !info.isLink;
}

// ---- Date tokens ----------------------------------------------------------------

namespace {

const char* const kMonthNames[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};
const char* const kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};

char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

bool WordAtNoCase(const std::string& s, size_t pos, const char* word) {
  for (size_t k = 0; word[k]; ++k)
    if (pos + k >= s.size() || Upper(s[pos + k]) != Upper(word[k])) return false;
  return true;
}

void AppendNumber(std::string& out, int value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*d", digits, value);
  out += buffer;
}

// Formats a date-time with the tokens of the platform's date-time formatting
// (see ExpandDateTokens). False when the value is not a date of years 1 to
// 9999.
bool FormatDateTimeText(const std::string& format, platform::TDateTime value, std::string& out) {
  if (!std::isfinite(value) || value <= -693594.0 || value >= 2958466.0) return false;
  const platform::DateParts p = platform::DecodeDateTime(value);
  bool twelveHour = false;
  for (size_t i = 0; i < format.size(); ++i)
    if (WordAtNoCase(format, i, "am/pm") || WordAtNoCase(format, i, "a/p")) twelveHour = true;
  out.clear();
  char lastToken = ' ';
  size_t i = 0;
  while (i < format.size()) {
    const char starter = format[i];
    char token = Upper(starter);
    if (token >= 'A' && token <= 'Z') {
      if (token == 'M' && lastToken == 'H') token = 'N';
      lastToken = token;
    }
    size_t count = 1;
    auto takeRun = [&] {
      while (i + count < format.size() && format[i + count] == starter) ++count;
    };
    switch (token) {
      case 'Y':
        takeRun();
        if (count <= 2)
          AppendNumber(out, p.year % 100, 2);
        else
          AppendNumber(out, p.year, 4);
        break;
      case 'M':
        takeRun();
        if (count <= 2)
          AppendNumber(out, p.month, int(count));
        else if (count == 3)
          out.append(kMonthNames[p.month - 1], 3);
        else
          out += kMonthNames[p.month - 1];
        break;
      case 'D':
        takeRun();
        if (count <= 2)
          AppendNumber(out, p.day, int(count));
        else if (count == 3)
          out.append(kDayNames[p.dayOfWeek - 1], 3);
        else
          out += kDayNames[p.dayOfWeek - 1];
        break;
      case 'H': {
        takeRun();
        int hour = p.hour;
        if (twelveHour) hour = hour % 12 == 0 ? 12 : hour % 12;
        AppendNumber(out, hour, count >= 2 ? 2 : 1);
        break;
      }
      case 'N':
        takeRun();
        AppendNumber(out, p.minute, count >= 2 ? 2 : 1);
        break;
      case 'S':
        takeRun();
        AppendNumber(out, p.second, count >= 2 ? 2 : 1);
        break;
      case 'Z':
        takeRun();
        AppendNumber(out, p.msec, count >= 3 ? 3 : int(count));
        break;
      case 'A':
        if (WordAtNoCase(format, i, "am/pm")) {
          out += p.hour < 12 ? format.substr(i, 2) : format.substr(i + 3, 2);
          count = 5;
        } else if (WordAtNoCase(format, i, "a/p")) {
          out += p.hour < 12 ? format[i] : format[i + 2];
          count = 3;
        } else {
          out += starter;
        }
        break;
      case '"':
      case '\'': {
        size_t close = format.find(starter, i + 1);
        if (close == std::string::npos) close = format.size();
        out.append(format, i + 1, close - i - 1);
        count = close - i + (close < format.size() ? 1 : 0);
        break;
      }
      default:  // "/" and ":" are the separators themselves here
        out += starter;
        break;
    }
    i += count;
  }
  return true;
}

}  // namespace

std::string ExpandDateTokens(const std::string& s, char delimiter, platform::TDateTime dateTime) {
  std::string result = s;
  size_t from = 0;
  for (;;) {
    size_t open = result.find(delimiter, from);
    if (open == std::string::npos) break;
    if (dateTime == 0) dateTime = platform::NowLocal();
    size_t close = result.find(delimiter, open + 1);
    size_t formatEnd = close == std::string::npos ? result.size() : close;
    std::string format = TrimSpace(result.substr(open + 1, formatEnd - open - 1));
    std::string text;
    if (!FormatDateTimeText(format, dateTime, text)) text = format;
    result.replace(open, (close == std::string::npos ? result.size() : close + 1) - open, text);
    // Go on after the inserted text, so a delimiter inside it cannot loop.
    from = open + text.size();
  }
  return result;
}
