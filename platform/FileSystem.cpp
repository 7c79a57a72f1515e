// The file layer over POSIX. Divided into: the replaceable system calls,
// error bookkeeping, name mapping and the case-insensitive lookup, entry
// information, the File class, whole-file writing (replace, copy, unique
// names), and the single-name operations.
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Path.h"

namespace platform {

// ---------------------------------------------------------------------------
// Replaceable system calls

namespace {

int SysOpen(const char* path, int flags, unsigned mode) { return ::open(path, flags, mode_t(mode)); }
long SysWrite(int fd, const void* data, size_t size) { return long(::write(fd, data, size)); }
int SysFsync(int fd) { return ::fsync(fd); }
int SysFtruncate(int fd, int64_t size) { return ::ftruncate(fd, off_t(size)); }
int SysRename(const char* from, const char* to) { return ::rename(from, to); }
int SysUnlink(const char* path) { return ::unlink(path); }
int SysMkdir(const char* path, unsigned mode) { return ::mkdir(path, mode_t(mode)); }
int SysRmdir(const char* path) { return ::rmdir(path); }
int SysLink(const char* from, const char* to) { return ::link(from, to); }
int SysRenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int SysSyncfs(int fd) { return ::syncfs(fd); }
DIR* SysFdopendir(int fd) { return ::fdopendir(fd); }
int SysFstatat(int dirFd, const char* name, struct stat* st, int flags) { return ::fstatat(dirFd, name, st, flags); }

constexpr FileSyscalls kDefaultSyscalls = {SysOpen,   SysWrite, SysFsync, SysFtruncate, SysRename,
                                           SysUnlink, SysMkdir, SysRmdir, SysLink,      SysRenameNoReplace,
                                           SysSyncfs, SysFdopendir, SysFstatat};

FileSyscalls gSyscalls = kDefaultSyscalls;

FileSyscalls& Sys() { return gSyscalls; }

// ---------------------------------------------------------------------------
// Errors

thread_local int tLastFileError = 0;

// Records a failure (non-zero) for LastFileError and returns it.
int Done(int error) {
  if (error != 0) tLastFileError = error;
  return error;
}

int Errno() { return errno != 0 ? errno : EIO; }

}  // namespace

FileSyscalls& FileSyscallTable() { return gSyscalls; }

void ResetFileSyscalls() { gSyscalls = kDefaultSyscalls; }

std::string FileErrorText(int error) {
  if (error == kErrDrivePrefix)
    return "Drive prefixes such as \"C:\" are not supported; paths start with \"\\\" or \"/\"";
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

int LastFileError() { return tLastFileError; }

// ---------------------------------------------------------------------------
// Case-insensitive names

namespace {

// Upper case of one code point for comparison: ASCII A-Z only, the same
// rule as every other comparison of the system's data (the domain list,
// account names). Folding more here would let two names that the system
// keeps apart share one file or folder.
char32_t FoldChar(char32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// Code points of a name, folded. A byte that does not start a valid UTF-8
// sequence stands for itself (above the Unicode range, so it matches only
// the same byte).
std::u32string FoldName(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = cp << 6 | (c & 0x3F);
    }
    if (!ok) {
      out += char32_t(0x110000 + b);
      ++i;
    } else {
      out += FoldChar(cp);
      i += len;
    }
  }
  return out;
}

// Wildcard match of folded names: "*" any run, "?" one character.
bool Glob(const std::u32string& name, const std::u32string& mask) {
  size_t n = 0, m = 0, starM = std::u32string::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == U'?' || mask[m] == name[n])) {
      ++n, ++m;
    } else if (m < mask.size() && mask[m] == U'*') {
      starM = m++;
      starN = n;
    } else if (starM != std::u32string::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == U'*') ++m;
  return m == mask.size();
}

bool HasWildcards(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

}  // namespace

bool NamesEqualIgnoreCase(std::string_view a, std::string_view b) {
  return a == b || FoldName(a) == FoldName(b);
}

std::u32string FoldedName(std::string_view name) { return FoldName(name); }

bool MatchesMask(std::string_view name, std::string_view mask) {
  if (mask == "*" || mask == "*.*") return true;
  std::u32string n = FoldName(name), m = FoldName(mask);
  if (Glob(n, m)) return true;
  // "x.*" also matches "x", as the old 8.3 rules did.
  if (mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*" &&
      name.find('.') == std::string_view::npos)
    return Glob(n, m.substr(0, m.size() - 2));
  return false;
}

// ---------------------------------------------------------------------------
// Name mapping and lookup

namespace {

bool LExists(const std::string& path) {
  struct stat st;
  return Sys().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The single entry of folder dir whose name equals name without regard to
// case; false when there is none or more than one.
bool UniqueCaseMatch(const std::string& dir, std::string_view name, std::string& match) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = Sys().fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  std::u32string want = FoldName(name);
  int found = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view entry(e->d_name);
    if (entry == "." || entry == "..") continue;
    if (FoldName(entry) == want) {
      if (++found > 1) break;
      match.assign(entry);
    }
  }
  ::closedir(d);
  return found == 1;
}

// Replaces each missing component of a Linux path by its single
// case-insensitive match; from the first component without one, the rest
// stays as given.
std::string ResolveLinux(const std::string& path) {
  if (path.empty() || LExists(path)) return path;
  // A new name in a folder that exists as given (the common case when a
  // file is about to be made): only the last component needs a look, the
  // folder's components are not tested one by one.
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && slash + 1 < path.size()) {
    std::string_view last(path.data() + slash + 1, path.size() - slash - 1);
    const std::string folder = path.substr(0, slash);
    if (last != "." && last != ".." && LExists(folder)) {
      std::string match;
      if (UniqueCaseMatch(folder + "/", last, match)) return folder + "/" + match;
      return path;
    }
  }
  std::string cur;
  size_t pos = 0;
  if (path[0] == '/') {
    cur = "/";
    pos = 1;
  }
  bool asGiven = false;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string_view comp(path.data() + pos, next - pos);
    if (!asGiven && !comp.empty() && comp != "." && comp != "..") {
      std::string candidate = cur;
      candidate += comp;
      std::string match;
      if (!LExists(candidate)) {
        if (UniqueCaseMatch(cur, comp, match))
          candidate = cur + match;
        else
          asGiven = true;
      }
      cur = std::move(candidate);
    } else {
      cur += comp;
    }
    if (next < path.size()) cur += '/';
    pos = next + 1;
  }
  return cur;
}

std::string BaseName(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  return slash == std::string::npos ? path.substr(0, end) : path.substr(slash + 1, end - slash - 1);
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

int MapName(std::string_view name, bool utf8, std::string& linuxPath) {
  if (name.empty()) return Done(ENOENT);
  if (HasDrivePrefix(name)) return Done(kErrDrivePrefix);
  if (name.find('\0') != std::string_view::npos) return Done(EINVAL);
  linuxPath = ToLinuxPath(utf8 ? std::string(name) : AnsiToUtf8(name));
  return 0;
}

int ResolveName(std::string_view name, bool utf8, std::string& linuxPath) {
  std::string mapped;
  if (int e = MapName(name, utf8, mapped)) return e;
  linuxPath = ResolveLinux(mapped);
  return 0;
}

// ---------------------------------------------------------------------------
// Entry information

namespace {

bool IsReadOnlyFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
}

void FillInfo(const struct stat& st, const std::string& name, FileInfo& info) {
  info = FileInfo{};
  info.isDir = S_ISDIR(st.st_mode);
  info.readOnly = (st.st_mode & 0222) == 0;
  info.size = info.isDir ? 0 : int64_t(st.st_size);
  info.mtimeSec = int64_t(st.st_mtim.tv_sec);
  info.mtimeNsec = int32_t(st.st_mtim.tv_nsec);
  info.attr = info.isDir ? kAttrDirectory : kAttrArchive;
  if (info.readOnly) info.attr |= kAttrReadOnly;
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") info.attr |= kAttrHidden;
  info.dosTime = DateTimeToDos(UnixToLocalDateTime(info.mtimeSec));
  info.device = uint64_t(st.st_dev);
  info.inode = uint64_t(st.st_ino);
  info.links = uint64_t(st.st_nlink);
}

// Information on an entry itself (dirFd and name as for fstatat). A link is
// never a folder; it shows its target's size and time when there is one.
bool EntryInfoAt(int dirFd, const char* path, const std::string& name, FileInfo& info) {
  struct stat st;
  if (Sys().fstatat(dirFd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISLNK(st.st_mode)) {
    FillInfo(st, name, info);
    return true;
  }
  struct stat target;
  bool regularTarget = Sys().fstatat(dirFd, path, &target, 0) == 0 && S_ISREG(target.st_mode);
  FillInfo(regularTarget ? target : st, name, info);
  info.isDir = false;
  info.isLink = true;
  info.readOnly = false;
  info.size = regularTarget ? int64_t(target.st_size) : 0;
  info.attr = kAttrArchive | kAttrSymLink | (info.attr & kAttrHidden);
  return true;
}

int ListLinux(const std::string& dir, bool followLink, std::vector<DirEntry>& out) {
  out.clear();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return errno == ELOOP ? ENOTDIR : Errno();
  DIR* d = Sys().fdopendir(fd);
  if (!d) {
    int e = Errno();
    ::close(fd);
    return e;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    if (EntryInfoAt(fd, e->d_name, name, entry.info)) out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return 0;
}

}  // namespace

int GetFileInfo(std::string_view name, bool utf8, FileInfo& info) {
  // The name as given first: one system call when it exists exactly; the
  // case-insensitive lookup only when it does not.
  std::string p;
  if (int e = MapName(name, utf8, p)) return e;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return Done(Errno());
    if (int e = ResolveName(name, utf8, p)) return e;
    if (::stat(p.c_str(), &st) != 0) return Done(Errno());
  }
  FillInfo(st, BaseName(p), info);
  return Done(0);
}

namespace {

// The entry at a Linux path itself: a link reports itself, not its target.
int EntryInfoOf(const std::string& p, FileInfo& info) {
  struct stat st;
  if (Sys().fstatat(AT_FDCWD, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Done(Errno());
  FillInfo(st, BaseName(p), info);
  if (S_ISLNK(st.st_mode)) {
    info.isLink = true;
    info.readOnly = false;
    info.size = 0;
    info.attr = kAttrArchive | kAttrSymLink | (info.attr & kAttrHidden);
  }
  return Done(0);
}

}  // namespace

int GetEntryInfo(const LinuxPath& path, FileInfo& info) {
  if (path.path.empty()) return Done(ENOENT);
  return EntryInfoOf(path.path, info);
}

int GetEntryInfo(std::string_view name, bool utf8, FileInfo& info) {
  std::string p;
  if (int e = ResolveName(name, utf8, p)) return e;
  return EntryInfoOf(p, info);
}

int GetFileInfo(const LinuxPath& path, FileInfo& info) {
  if (path.path.empty()) return Done(ENOENT);
  struct stat st;
  if (::stat(path.path.c_str(), &st) != 0) return Done(Errno());
  FillInfo(st, BaseName(path.path), info);
  return Done(0);
}

bool SameEntry(const LinuxPath& a, const LinuxPath& b) {
  struct stat sa, sb;
  return !a.path.empty() && !b.path.empty() && ::stat(a.path.c_str(), &sa) == 0 && ::stat(b.path.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int GetCreationTime(std::string_view name, bool utf8, int64_t& unixSeconds, int32_t& nsec) {
  std::string p;
  if (int e = ResolveName(name, utf8, p)) return e;
  struct statx sx;
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return Done(Errno());
  const struct statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  unixSeconds = t.tv_sec;
  nsec = int32_t(t.tv_nsec);
  return 0;
}

FileStamp GetFileStamp(std::string_view name, bool utf8) {
  FileStamp stamp;
  std::string p;
  if (MapName(name, utf8, p) != 0) return stamp;
  constexpr unsigned kMask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
  struct statx sx;
  if (::statx(AT_FDCWD, p.c_str(), 0, kMask, &sx) != 0) {
    // The exact name first; the case-insensitive lookup only when it fails.
    if ((errno != ENOENT && errno != ENOTDIR) || ResolveName(name, utf8, p) != 0 ||
        ::statx(AT_FDCWD, p.c_str(), 0, kMask, &sx) != 0)
      return stamp;
  }
  if (S_ISDIR(sx.stx_mode)) return stamp;
  stamp.exists = true;
  stamp.size = int64_t(sx.stx_size);
  stamp.mtimeSec = sx.stx_mtime.tv_sec;
  stamp.mtimeNsec = int32_t(sx.stx_mtime.tv_nsec);
  const struct statx_timestamp& birth = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  stamp.birthSec = birth.tv_sec;
  stamp.birthNsec = int32_t(birth.tv_nsec);
  return stamp;
}

int ListDir(std::string_view dir, bool utf8, std::vector<DirEntry>& out, bool followLink) {
  out.clear();
  std::string p;
  if (int e = ResolveName(dir, utf8, p)) return e;
  return Done(ListLinux(p, followLink, out));
}

int ListDir(const LinuxPath& dir, std::vector<DirEntry>& out, bool followLink) {
  if (dir.path.empty()) {
    out.clear();
    return Done(ENOENT);
  }
  return Done(ListLinux(dir.path, followLink, out));
}

namespace {

// The search in a resolved folder: see FindFiles.
int FindIn(const std::string& dir, const std::string& mask, bool followLink, std::vector<DirEntry>& out) {
  out.clear();
  if (mask.empty()) return ENOENT;
  const std::string prefix = dir == "/" ? dir : dir + "/";
  if (!HasWildcards(mask)) {
    struct stat st;
    if (!followLink && (Sys().fstatat(AT_FDCWD, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)))
      return ENOTDIR;
    std::string path = ResolveLinux(prefix + mask);
    DirEntry entry;
    entry.name = BaseName(path);
    if (!EntryInfoAt(AT_FDCWD, path.c_str(), entry.name, entry.info)) return Errno();
    out.push_back(std::move(entry));
    return 0;
  }
  if (int e = ListLinux(dir, followLink, out)) return e;
  std::vector<DirEntry> found;
  for (const char* dots : {".", ".."}) {
    DirEntry entry;
    entry.name = dots;
    if (MatchesMask(dots, mask) && EntryInfoAt(AT_FDCWD, (prefix + dots).c_str(), dots, entry.info))
      found.push_back(std::move(entry));
  }
  for (DirEntry& entry : out)
    if (MatchesMask(entry.name, mask)) found.push_back(std::move(entry));
  out = std::move(found);
  return out.empty() ? ENOENT : 0;
}

}  // namespace

int FindFiles(std::string_view pattern, bool utf8, std::vector<DirEntry>& out, bool followLink) {
  out.clear();
  std::string lp;
  if (int e = MapName(pattern, utf8, lp)) return e;
  size_t slash = lp.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : lp.substr(0, slash);
  std::string mask = slash == std::string::npos ? lp : lp.substr(slash + 1);
  return Done(FindIn(ResolveLinux(dir), mask, followLink, out));
}

int FindFiles(const LinuxPath& dir, std::string_view mask, std::vector<DirEntry>& out, bool followLink) {
  // A mask is one name: a "/" in it could reach another folder.
  if (dir.path.empty() || mask.find('/') != std::string_view::npos) {
    out.clear();
    return Done(ENOENT);
  }
  std::string d = dir.path;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return Done(FindIn(d, std::string(mask), followLink, out));
}

std::string JoinLinuxPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

bool SystemNameOfListedName(std::string_view linuxName, std::string& systemName) {
  if (linuxName.find('\\') != std::string_view::npos) return false;
  systemName = Utf8ToAnsi(linuxName);
  return AnsiToUtf8(systemName) == linuxName;
}

bool SystemFormOfLinuxPath(std::string_view linuxPath, std::string& systemName) {
  if (linuxPath.find('\\') != std::string_view::npos) return false;
  systemName.assign(linuxPath);
  for (char& c : systemName)
    if (c == '/') c = '\\';
  return true;
}

// ---------------------------------------------------------------------------
// Open files

namespace {

// The open flags of an access and a creation mode. Every open is
// O_NONBLOCK, so a FIFO or a device in a file's place cannot hang it.
int OpenFlags(FileAccess access, FileCreate create, bool followLink) {
  int flags = O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW);
  flags |= access == FileAccess::Read ? O_RDONLY : access == FileAccess::Write ? O_WRONLY : O_RDWR;
  if (create != FileCreate::OpenExisting) flags |= O_CREAT;
  if (create == FileCreate::CreateNew) flags |= O_EXCL;
  return flags;
}

// Checks what the descriptor fd (opened with flags) holds, on the
// descriptor itself, and closes it unless it passes: writing access to a
// read-only file, folders, and special files are refused before anything
// is changed; truncation happens only after those checks. A character
// device passes only without regularOnly (the opens that follow links);
// regularOnly takes nothing but a plain file.
int CheckOpened(int fd, int flags, FileAccess access, FileCreate create, bool regularOnly) {
  // O_EXCL made a new, empty plain file (a link in its place fails the
  // open): there is nothing to check or to truncate.
  if (create == FileCreate::CreateNew) return 0;
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0)
    error = Errno();
  else if (S_ISDIR(st.st_mode))
    error = EISDIR;
  else if (!S_ISREG(st.st_mode) && (regularOnly || !S_ISCHR(st.st_mode)))
    error = EINVAL;
  else if (access != FileAccess::Read && IsReadOnlyFile(st))
    error = EACCES;
  else if (create == FileCreate::CreateOrTruncate && st.st_size > 0 && Sys().ftruncate(fd, 0) != 0)
    error = Errno();
  // O_NONBLOCK only kept the open itself from waiting (a FIFO, a device).
  // It changes nothing for a plain file, which keeps it; a character
  // device gets its reads and writes back as blocking ones.
  if (error == 0 && S_ISCHR(st.st_mode) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = Errno();
  if (error != 0) ::close(fd);
  return error;
}

// Opens a resolved path and checks it (CheckOpened). Without followLink a
// link as the last component gives ELOOP and only a plain file is taken.
int OpenLinux(const std::string& path, FileAccess access, FileCreate create, bool secret, int& fdOut,
              bool followLink = true) {
  if (create == FileCreate::CreateOrTruncate && access == FileAccess::Read) return EINVAL;
  const int flags = OpenFlags(access, create, followLink);
  const int fd = Sys().open(path.c_str(), flags, secret ? 0600 : 0666);
  if (fd < 0) return Errno();
  if (int error = CheckOpened(fd, flags, access, create, !followLink)) return error;
  fdOut = fd;
  return 0;
}

int WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    long n = Sys().write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno();
    }
    if (n == 0) return EIO;
    p += n;
    size -= size_t(n);
  }
  return 0;
}

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int File::Open(std::string_view name, bool utf8, FileAccess access, FileCreate create, bool secret) {
  if (fd_ >= 0) Close();
  std::string p;
  if (int e = ResolveName(name, utf8, p)) return e;
  return Done(OpenLinux(p, access, create, secret, fd_));
}

int File::OpenRead(const ReadOnlyPath& path) {
  return Open(path.name_, path.utf8_, FileAccess::Read, FileCreate::OpenExisting);
}

int File::OpenReadNoFollow(const ReadOnlyPath& path) {
  return OpenNoFollow(path.name_, path.utf8_, FileAccess::Read, FileCreate::OpenExisting);
}

int GetFileInfo(const ReadOnlyPath& path, FileInfo& info) { return GetFileInfo(path.name_, path.utf8_, info); }

FileStamp GetFileStamp(const ReadOnlyPath& path) { return GetFileStamp(path.name_, path.utf8_); }

bool SameName(const ReadOnlyPath& a, const ReadOnlyPath& b) { return a.name_ == b.name_ && a.utf8_ == b.utf8_; }

int File::Open(const LinuxPath& path, FileAccess access, FileCreate create, bool secret) {
  if (fd_ >= 0) Close();
  return Done(OpenLinux(path.path, access, create, secret, fd_));
}

int File::OpenNoFollow(std::string_view name, bool utf8, FileAccess access, FileCreate create, bool secret) {
  if (fd_ >= 0) Close();
  std::string p;
  if (int e = ResolveName(name, utf8, p)) return e;
  return Done(OpenLinux(p, access, create, secret, fd_, false));
}

int File::OpenNoFollow(const LinuxPath& path, FileAccess access, FileCreate create, bool secret) {
  if (fd_ >= 0) Close();
  if (path.path.empty()) return Done(ENOENT);
  return Done(OpenLinux(path.path, access, create, secret, fd_, false));
}

int File::AdoptNoFollow(int fd) {
  if (fd_ >= 0) Close();
  const int flags = OpenFlags(FileAccess::Read, FileCreate::OpenExisting, false);
  if (int error = CheckOpened(fd, flags, FileAccess::Read, FileCreate::OpenExisting, true)) return Done(error);
  fd_ = fd;
  return 0;
}

int File::Read(void* buffer, size_t size, size_t& got) {
  got = 0;
  if (fd_ < 0) return Done(EBADF);
  char* p = static_cast<char*>(buffer);
  while (got < size) {
    ssize_t n = ::read(fd_, p + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Done(Errno());
    }
    if (n == 0) break;
    got += size_t(n);
  }
  return 0;
}

int File::Write(const void* data, size_t size) {
  if (fd_ < 0) return Done(EBADF);
  return Done(WriteAll(fd_, data, size));
}

int File::Seek(int64_t position) {
  if (fd_ < 0) return Done(EBADF);
  if (position < 0) return Done(EINVAL);
  return ::lseek(fd_, off_t(position), SEEK_SET) < 0 ? Done(Errno()) : 0;
}

int File::Tell(int64_t& position) {
  if (fd_ < 0) return Done(EBADF);
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return Done(Errno());
  position = int64_t(at);
  return 0;
}

int File::Info(FileInfo& info) {
  if (fd_ < 0) return Done(EBADF);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Done(Errno());
  FillInfo(st, std::string(), info);
  return 0;
}

int File::SetModifyTime(int64_t unixSeconds) { return SetModifyTime(unixSeconds, 0); }

int File::SetModifyTime(int64_t unixSeconds, int32_t nanoseconds) {
  if (fd_ < 0) return Done(EBADF);
  if (nanoseconds < 0 || nanoseconds > 999999999) return Done(EINVAL);
  struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(unixSeconds), long(nanoseconds)}};
  return ::futimens(fd_, times) != 0 ? Done(Errno()) : 0;
}

int File::Size(int64_t& size) {
  if (fd_ < 0) return Done(EBADF);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Done(Errno());
  size = int64_t(st.st_size);
  return 0;
}

int File::Truncate(int64_t size) {
  if (fd_ < 0) return Done(EBADF);
  return Sys().ftruncate(fd_, size) != 0 ? Done(Errno()) : 0;
}

int File::Sync() {
  if (fd_ < 0) return Done(EBADF);
  return Sys().fsync(fd_) != 0 ? Done(Errno()) : 0;
}

int File::Close() {
  if (fd_ < 0) return Done(EBADF);
  int rc = ::close(fd_);
  fd_ = -1;
  return rc != 0 && errno != EINTR ? Done(Errno()) : 0;
}

// ---------------------------------------------------------------------------
// Whole files: unique names, replace, copy

namespace {

std::string RandomLetters(size_t count) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint64_t> counter{0};
  unsigned char bytes[16];
  if (count > sizeof bytes) count = sizeof bytes;
  if (::getrandom(bytes, count, GRND_NONBLOCK) != ssize_t(count)) {
    uint64_t seed = uint64_t(MonotonicMicros()) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^
                    uint64_t(::getpid()) << 32;
    for (size_t i = 0; i < count; ++i, seed = seed * 6364136223846793005ull + 1442695040888963407ull)
      bytes[i] = static_cast<unsigned char>(seed >> 33);
  }
  std::string out;
  for (size_t i = 0; i < count; ++i) out += kAlphabet[bytes[i] % 36];
  return out;
}

int CreateUniqueLinux(const std::string& dir, const std::string& prefix, const std::string& suffix,
                      bool secret, int& fd, std::string& path) {
  std::string base = dir == "/" ? dir : dir + "/";
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = base + prefix + RandomLetters(8) + suffix;
    fd = Sys().open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0666);
    if (fd >= 0) return 0;
    if (errno != EEXIST) return Errno();
  }
  return EEXIST;
}

// Cuts a name to at most max bytes without splitting a UTF-8 sequence.
std::string CutName(const std::string& name, size_t max) {
  if (name.size() <= max) return name;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Sys().fsync(fd);  // best effort: the rename itself has succeeded
  ::close(fd);
}

// Writes a whole new file at path through a temporary file in its folder.
// fill writes the content; like (when given) supplies the mode, owner and
// last-write time to give the new file; noReplace fails with EEXIST when
// path exists instead of replacing it. Without followLink a link at path is
// replaced itself, as a new file: nothing of its target is looked at.
// sync says what is flushed to the disk before the answer: nothing (the
// replace stays whole for every reader, but a power cut may lose it), the
// file, or the file and then its folder's new entry.
enum class WriteSync { None, File, FileAndFolder };

int WriteWhole(std::string path, bool secret, bool noReplace, const struct stat* like,
               const std::function<int(int fd)>& fill, bool followLink = true,
               WriteSync writeSync = WriteSync::FileAndFolder) {
  const bool sync = writeSync != WriteSync::None;
  const bool syncFolder = writeSync == WriteSync::FileAndFolder;
  struct stat old;
  bool exists = false;
  if (::lstat(path.c_str(), &old) == 0 && (followLink || !S_ISLNK(old.st_mode))) {
    if (noReplace) return EEXIST;
    if (S_ISLNK(old.st_mode)) {  // replace what the link points to
      if (char* real = ::realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
      }
    }
    if (::stat(path.c_str(), &old) == 0) {
      if (S_ISDIR(old.st_mode)) return EISDIR;
      if (IsReadOnlyFile(old)) return EACCES;
      if (!S_ISREG(old.st_mode)) return EINVAL;
      exists = true;
    }
  }
  std::string dir = DirName(path);
  std::string tmpPath;
  int fd = -1;
  // A file replaced keeps its mode, so its content is never more readable
  // than before, also while the temporary file is being written: it starts
  // as 0600 and gets the final mode before the rename.
  // The temporary name ends in ".partial": mailboxes and queues take every
  // "*.tmp", "*.tm$" and "*.imap" as a message and "*.dat" as an envelope,
  // so a half-written copy under such a name would be counted or served.
  if (int e = CreateUniqueLinux(dir, "." + CutName(BaseName(path), 200) + ".", ".partial",
                                secret || exists || like, fd, tmpPath))
    return e;
  int error = fill(fd);
  if (error == 0 && like) {
    struct timespec times[2] = {{0, UTIME_NOW}, like->st_mtim};
    if (::futimens(fd, times) != 0) error = Errno();
  }
  if (error == 0) {
    // A new plain file already has 0666 less the umask from its creation.
    // A secret keeps no rights for the group and others, also when the file
    // it replaces had them.
    const struct stat* modeFrom = like ? like : exists ? &old : nullptr;
    if (modeFrom && ::fchmod(fd, (modeFrom->st_mode & 07777) & (secret ? ~mode_t(077) : 07777)) != 0)
      error = Errno();
    if (error == 0 && exists && ::geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0))
      (void)!::fchown(fd, old.st_uid, old.st_gid);
  }
  if (error == 0 && sync && Sys().fsync(fd) != 0) error = Errno();
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = Errno();
  if (error == 0) {
    if (noReplace) {
      // A hard link publishes the file only when the name is still free.
      if (Sys().link(tmpPath.c_str(), path.c_str()) == 0) {
        Sys().unlink(tmpPath.c_str());
        if (syncFolder) SyncDir(dir);
        return 0;
      }
      error = Errno();
      if (error == EPERM || error == EOPNOTSUPP || error == EMLINK) {
        // No hard links on this file system: check, then rename.
        if (LExists(path))
          error = EEXIST;
        else if (Sys().rename(tmpPath.c_str(), path.c_str()) != 0)
          error = Errno();
        else {
          if (syncFolder) SyncDir(dir);
          return 0;
        }
      }
    } else if (Sys().rename(tmpPath.c_str(), path.c_str()) != 0) {
      error = Errno();
    } else {
      if (syncFolder) SyncDir(dir);
      return 0;
    }
  }
  Sys().unlink(tmpPath.c_str());
  return error;
}

// Copies the plain file open as in (read from its current position) to
// target, whole or not at all.
int CopyFromFd(int in, const std::string& target, bool failIfExists, WriteSync writeSync) {
  struct stat st;
  int error = 0;
  if (::fstat(in, &st) != 0)
    error = Errno();
  else if (S_ISDIR(st.st_mode))
    error = EISDIR;
  else if (!S_ISREG(st.st_mode))
    error = EINVAL;
  if (error == 0) {
    struct stat t;
    if (::stat(target.c_str(), &t) == 0 && t.st_dev == st.st_dev && t.st_ino == st.st_ino)
      error = failIfExists ? EEXIST : EBUSY;  // a file cannot be copied onto itself
  }
  if (error == 0) {
    error = WriteWhole(target, false, failIfExists, &st, [in](int out) {
      char buffer[65536];
      for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Errno();
        }
        if (n == 0) return 0;
        if (int e = WriteAll(out, buffer, size_t(n))) return e;
      }
    }, true, writeSync);
  }
  return error;
}

int CopyLinux(const std::string& source, const std::string& target, bool failIfExists,
              WriteSync writeSync = WriteSync::FileAndFolder) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return Errno();
  const int error = CopyFromFd(in, target, failIfExists, writeSync);
  ::close(in);
  return error;
}

}  // namespace

int ReplaceFile(std::string_view name, bool utf8, std::string_view data, bool secret) {
  std::string p;
  if (int e = ResolveName(name, utf8, p)) return e;
  return Done(WriteWhole(p, secret, false, nullptr,
                         [data](int fd) { return WriteAll(fd, data.data(), data.size()); }));
}

int ReplaceFileNoFollow(std::string_view name, bool utf8, std::string_view data, bool secret) {
  std::string p;
  if (int e = ResolveName(name, utf8, p)) return e;
  return Done(WriteWhole(p, secret, false, nullptr,
                         [data](int fd) { return WriteAll(fd, data.data(), data.size()); }, false));
}

namespace {

// ReplaceFileNoFollow without flushing to the disk.
int ReplaceCacheFileNoFollow(std::string_view name, bool utf8, std::string_view data) {
  std::string p;
  if (int e = ResolveName(name, utf8, p)) return e;
  return Done(WriteWhole(p, false, false, nullptr,
                         [data](int fd) { return WriteAll(fd, data.data(), data.size()); }, false,
                         WriteSync::None));
}

}  // namespace

int UpdateSmallFileNoFollow(std::string_view name, bool utf8, size_t readLimit,
                            const std::function<std::string(std::string_view old)>& change) {
  std::string p;
  if (int e = ResolveName(name, utf8, p)) return e;
  const int fd = Sys().open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno != ELOOP) return Done(Errno());
    return ReplaceCacheFileNoFollow(name, utf8, change({}));  // a link is replaced itself, never read
  }
  // Only a plain file with this one name is written in place: another name
  // of it may lie outside the folder, and writing through it would change
  // a file the caller does not own.
  struct stat st;
  int error = ::fstat(fd, &st) != 0 ? Errno() : 0;
  const bool regular = error == 0 && S_ISREG(st.st_mode);
  const bool inPlace = regular && st.st_nlink == 1 && !IsReadOnlyFile(st);
  std::string old(regular ? readLimit : 0, '\0');
  size_t got = 0;
  while (error == 0 && got < old.size()) {
    const ssize_t n = ::pread(fd, old.data() + got, old.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = Errno();
    if (n <= 0) break;
    got += size_t(n);
  }
  old.resize(got);
  std::string data;
  if (error == 0) data = change(old);
  if (error == 0 && inPlace) {
    const char* at = data.data();
    size_t left = data.size();
    off_t offset = 0;
    while (error == 0 && left > 0) {
      const ssize_t n = ::pwrite(fd, at, left, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? Errno() : EIO;
        break;
      }
      at += n;
      left -= size_t(n);
      offset += n;
    }
    if (error == 0 && st.st_size > off_t(data.size()) && Sys().ftruncate(fd, off_t(data.size())) != 0)
      error = Errno();
  }
  ::close(fd);
  if (error != 0 || inPlace) return Done(error);
  return ReplaceCacheFileNoFollow(name, utf8, data);
}

int RewriteSmallFileNoFollow(std::string_view name, bool utf8, std::string_view data) {
  return UpdateSmallFileNoFollow(name, utf8, 0, [data](std::string_view) { return std::string(data); });
}

int CreateUniqueFile(std::string_view dir, bool utf8, std::string_view prefix,
                     std::string_view suffix, bool secret, File& file, std::string& name) {
  std::string p;
  if (int e = ResolveName(dir, utf8, p)) return e;
  std::string pre = utf8 ? std::string(prefix) : AnsiToUtf8(prefix);
  std::string suf = utf8 ? std::string(suffix) : AnsiToUtf8(suffix);
  if (pre.find_first_of("/\\") != std::string::npos || suf.find_first_of("/\\") != std::string::npos)
    return Done(EINVAL);
  int fd = -1;
  std::string created;
  if (int e = CreateUniqueLinux(p, pre, suf, secret, fd, created)) return Done(e);
  file = File();
  file.fd_ = fd;
  name.assign(dir);
  if (name.back() != '\\' && name.back() != '/') name += '\\';
  name.append(prefix);
  name += created.substr(created.size() - suf.size() - 8, 8);
  name.append(suffix);
  return 0;
}

int CopyFile(std::string_view source, std::string_view target, bool utf8, bool failIfExists) {
  std::string s, t;
  if (int e = ResolveName(source, utf8, s)) return e;
  if (int e = ResolveName(target, utf8, t)) return e;
  return Done(CopyLinux(s, t, failIfExists));
}

int CopyFile(const LinuxPath& source, const LinuxPath& target, bool failIfExists, bool syncFolder) {
  if (source.path.empty() || target.path.empty()) return Done(ENOENT);
  return Done(CopyLinux(source.path, target.path, failIfExists,
                        syncFolder ? WriteSync::FileAndFolder : WriteSync::File));
}

int CopyFile(File& source, const LinuxPath& target, bool failIfExists, bool syncFolder) {
  if (source.fd_ < 0) return Done(EBADF);
  if (target.path.empty()) return Done(ENOENT);
  return Done(CopyFromFd(source.fd_, target.path, failIfExists,
                         syncFolder ? WriteSync::FileAndFolder : WriteSync::File));
}

int SyncFileSystem(const LinuxPath& path) {
  const int fd = ::open(path.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Done(Errno());
  const int error = Sys().syncfs(fd) != 0 ? Errno() : 0;
  ::close(fd);
  return Done(error);
}

int CopyFileUnflushed(const LinuxPath& source, const LinuxPath& target, bool failIfExists) {
  if (source.path.empty() || target.path.empty()) return Done(ENOENT);
  return Done(CopyLinux(source.path, target.path, failIfExists, WriteSync::None));
}

// ---------------------------------------------------------------------------
// Single names

namespace {

int DeleteLinux(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Errno();
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (IsReadOnlyFile(st)) return EACCES;
  return Sys().unlink(p.c_str()) != 0 ? Errno() : 0;
}

int CreateDirLinux(const std::string& p) { return Sys().mkdir(p.c_str(), 0777) != 0 ? Errno() : 0; }

int RemoveDirLinux(const std::string& p) { return Sys().rmdir(p.c_str()) != 0 ? Errno() : 0; }

// A rename of resolved paths: an existing target file is replaced (not a
// folder, not a read-only file); across file systems a file is copied and
// the source deleted.
int MoveLinux(const std::string& s, const std::string& t, const struct stat& ss) {
  if (Sys().rename(s.c_str(), t.c_str()) == 0) return 0;
  int error = Errno();
  if (error != EXDEV || !S_ISREG(ss.st_mode)) return error;
  if (int e = CopyLinux(s, t, false)) return e;
  return Sys().unlink(s.c_str()) != 0 ? Errno() : 0;
}

// The checks of a move onto an existing entry other than the source.
int CheckMoveTarget(const struct stat& ss, const struct stat& ts) {
  if (S_ISDIR(ts.st_mode) || S_ISDIR(ss.st_mode)) return EEXIST;
  if (IsReadOnlyFile(ts)) return EACCES;
  return 0;
}

}  // namespace

int DeleteFile(std::string_view name, bool utf8) {
  std::string p;
  if (int e = ResolveName(name, utf8, p)) return e;
  return Done(DeleteLinux(p));
}

int DeleteFile(const LinuxPath& path) { return Done(path.path.empty() ? ENOENT : DeleteLinux(path.path)); }

int CreateDir(std::string_view name, bool utf8) {
  std::string p;
  if (int e = ResolveName(name, utf8, p)) return e;
  return Done(CreateDirLinux(p));
}

int CreateDir(const LinuxPath& path) { return Done(path.path.empty() ? ENOENT : CreateDirLinux(path.path)); }

int RemoveDir(std::string_view name, bool utf8) {
  std::string p;
  if (int e = ResolveName(name, utf8, p)) return e;
  return Done(RemoveDirLinux(p));
}

int RemoveDir(const LinuxPath& path) { return Done(path.path.empty() ? ENOENT : RemoveDirLinux(path.path)); }

int SetFileModifyTime(std::string_view name, bool utf8, int64_t unixSeconds) {
  std::string p;
  if (int e = ResolveName(name, utf8, p)) return e;
  int fd = -1;
  if (int e = OpenLinux(p, FileAccess::ReadWrite, FileCreate::OpenExisting, false, fd)) return Done(e);
  struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(unixSeconds), 0}};
  int error = ::futimens(fd, times) != 0 ? Errno() : 0;
  ::close(fd);
  return Done(error);
}

int MoveFile(std::string_view source, std::string_view target, bool utf8) {
  std::string s, given, t;
  if (int e = ResolveName(source, utf8, s)) return e;
  if (int e = MapName(target, utf8, given)) return e;
  t = ResolveLinux(given);
  struct stat ss, ts;
  if (::lstat(s.c_str(), &ss) != 0) return Done(Errno());
  if (::lstat(t.c_str(), &ts) == 0) {
    if (ts.st_dev == ss.st_dev && ts.st_ino == ss.st_ino) {
      if (t == s) {
        // The lookup found the source itself: a change of case only, or
        // nothing to do.
        std::string wanted = DirName(t) + "/" + BaseName(given);
        if (BaseName(given) == BaseName(s)) return 0;
        t = wanted;
      }
    } else if (int e = CheckMoveTarget(ss, ts)) {
      return Done(e);
    }
  }
  return Done(MoveLinux(s, t, ss));
}

namespace {

int MoveNoReplaceLinux(const std::string& s, const std::string& t) {
  if (Sys().renameNoReplace(s.c_str(), t.c_str()) == 0) return 0;
  int error = Errno();
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return error;
  struct stat ss;
  if (::lstat(s.c_str(), &ss) != 0) return Errno();
  if (!S_ISDIR(ss.st_mode)) {
    // A file system without RENAME_NOREPLACE: a file takes the new name as
    // a hard link, which never replaces, then gives up the old one.
    if (Sys().link(s.c_str(), t.c_str()) == 0) {
      if (Sys().unlink(s.c_str()) == 0) return 0;
      error = Errno();
      Sys().unlink(t.c_str());  // back to the one old name
      return error;
    }
    error = Errno();
    if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS) return error;
  }
  // A folder, or a file system without hard links either: the check and
  // the rename are two steps there.
  if (LExists(t)) return EEXIST;
  return Sys().rename(s.c_str(), t.c_str()) != 0 ? Errno() : 0;
}

}  // namespace

int MoveFileNoReplace(std::string_view source, std::string_view target, bool utf8) {
  std::string s, given;
  if (int e = ResolveName(source, utf8, s)) return e;
  if (int e = MapName(target, utf8, given)) return e;
  return Done(MoveNoReplaceLinux(s, ResolveLinux(given)));
}

int MoveFileNoReplace(const LinuxPath& source, const LinuxPath& target) {
  if (source.path.empty() || target.path.empty()) return Done(ENOENT);
  return Done(MoveNoReplaceLinux(source.path, target.path));
}


int MoveFile(const LinuxPath& source, const LinuxPath& target) {
  if (source.path.empty() || target.path.empty()) return Done(ENOENT);
  struct stat ss, ts;
  if (::lstat(source.path.c_str(), &ss) != 0) return Done(Errno());
  if (::lstat(target.path.c_str(), &ts) == 0) {
    if (ts.st_dev == ss.st_dev && ts.st_ino == ss.st_ino) return 0;
    if (int e = CheckMoveTarget(ss, ts)) return Done(e);
  }
  return Done(MoveLinux(source.path, target.path, ss));
}

// ---- Locks across processes

namespace {
std::atomic<int64_t> gFileLockTimeoutMs{0};  // 0: kFileLockTimeout
}  // namespace

bool LockFdWithin(int fd, int op, std::chrono::milliseconds timeout) {
  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point deadline = SteadyClock::now() + timeout;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    const SteadyClock::time_point now = SteadyClock::now();
    if (now >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void SetFileLockTimeoutForTest(std::chrono::milliseconds timeout) { gFileLockTimeoutMs = timeout.count(); }

int LockFile(File& file, bool exclusive) {
  if (file.fd_ < 0) return Done(EBADF);
  const int64_t ms = gFileLockTimeoutMs.load();
  const std::chrono::milliseconds timeout = ms > 0 ? std::chrono::milliseconds(ms) : kFileLockTimeout;
  if (LockFdWithin(file.fd_, exclusive ? LOCK_EX : LOCK_SH, timeout)) return 0;
  return Done(errno == EWOULDBLOCK ? ETIMEDOUT : Errno());
}

int TryLockFile(File& file, bool exclusive) {
  if (file.fd_ < 0) return Done(EBADF);
  for (;;) {
    if (::flock(file.fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return Done(Errno());
  }
}

int RestrictToOwner(File& file) {
  if (file.fd_ < 0) return Done(EBADF);
  struct stat st;
  if (::fstat(file.fd_, &st) != 0) return Done(Errno());
  if ((st.st_mode & 077) == 0) return 0;
  return ::fchmod(file.fd_, st.st_mode & 07700) != 0 ? Done(Errno()) : 0;
}

int CloseFolderToOthers(const LinuxPath& dir) {
  struct stat st;
  if (::stat(dir.path.c_str(), &st) != 0) return Done(Errno());
  if (!S_ISDIR(st.st_mode)) return Done(ENOTDIR);
  if ((st.st_mode & 07) == 0) return 0;
  return ::chmod(dir.path.c_str(), st.st_mode & 07770) != 0 ? Done(Errno()) : 0;
}

int UnlockFile(File& file) {
  if (file.fd_ < 0) return Done(EBADF);
  return ::flock(file.fd_, LOCK_UN) != 0 ? Done(Errno()) : 0;
}

bool IsSameFile(File& file, std::string_view name, bool utf8) {
  if (file.fd_ < 0) return false;
  std::string path;
  if (ResolveName(name, utf8, path) != 0) return false;
  struct stat opened, named;
  if (::fstat(file.fd_, &opened) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool IsSameFile(File& file, const LinuxPath& path) {
  if (file.fd_ < 0 || path.path.empty()) return false;
  struct stat opened, named;
  if (::fstat(file.fd_, &opened) != 0 || ::lstat(path.path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace platform
