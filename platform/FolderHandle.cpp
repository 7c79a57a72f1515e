// Folder handles over the *at system calls. Divided into: the replaceable
// calls, the handle's life, the walk (roots and children), reading entries,
// and the operations on entries of an open folder.
#include "platform/FolderHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "platform/Cast256.h"
#include "platform/Random.h"

namespace platform {

// ---------------------------------------------------------------------------
// Replaceable system calls

namespace {

// The mode counts only when flags hold O_CREAT; the other opens in this code pass 0.
int FolderSysOpenAt(int dirFd, const char* name, int flags, unsigned mode) {
  return ::openat(dirFd, name, flags, mode_t(mode));
}
int FolderSysMkdirAt(int dirFd, const char* name, unsigned mode) { return ::mkdirat(dirFd, name, mode_t(mode)); }
// With flags 0, linkat does not follow a symbolic link at from: the new name refers to the link
// itself.
int FolderSysLinkAt(int fromDirFd, const char* from, int toDirFd, const char* to) {
  return ::linkat(fromDirFd, from, toDirFd, to, 0);
}
int FolderSysRenameAt(int fromDirFd, const char* from, int toDirFd, const char* to, bool noReplace) {
  if (!noReplace) return ::renameat(fromDirFd, from, toDirFd, to);
  const int r = ::renameat2(fromDirFd, from, toDirFd, to, RENAME_NOREPLACE);
  // Success and errors such as EEXIST go straight back. Only EINVAL, the answer when the flag is
  // not supported, leads to the fallback.
  if (r == 0 || errno != EINVAL) return r;
  // A file system without RENAME_NOREPLACE: the check and the rename are
  // two steps there.
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a dangling link at the target count as present, as it does for
  // RENAME_NOREPLACE.
  if (::fstatat(toDirFd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(fromDirFd, from, toDirFd, to);
}
// With AT_REMOVEDIR the call takes only an empty folder; without it, it takes only entries that
// are not folders.
int FolderSysUnlinkAt(int dirFd, const char* name, bool folder) {
  return ::unlinkat(dirFd, name, folder ? AT_REMOVEDIR : 0);
}

constexpr FolderSyscalls kDefaultFolderSyscalls = {FolderSysOpenAt, FolderSysMkdirAt, FolderSysLinkAt,
                                                   FolderSysRenameAt, FolderSysUnlinkAt};
// The table in use, a plain global without a lock: a replacement has to be in place before other
// threads work with handles.
FolderSyscalls gFolderSyscalls = kDefaultFolderSyscalls;

// Keeps a failure from being returned as 0, which callers read as success: an errno of 0 becomes
// EIO.
int FolderErrno() { return errno != 0 ? errno : EIO; }

// One component: not empty, not "." or "..", no "/" and no NUL.
bool IsOneComponent(std::string_view name) {
  // The NUL test matters because names are passed on through c_str(): "a\0b" would otherwise act
  // on the entry "a". A name such as "..." passes.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Expects st from a call that did not follow links; otherwise Kind::Link cannot come out. The mask
// drops the type bits, so a st_mode of 0100644 gives a mode of 0644.
void FillStatus(const struct stat& st, EntryStatus& status) {
  using Kind = EntryStatus::Kind;
  status.kind = S_ISREG(st.st_mode)   ? Kind::File
                : S_ISDIR(st.st_mode) ? Kind::Folder
                : S_ISLNK(st.st_mode) ? Kind::Link
                                      : Kind::Other;
  status.mode = uint32_t(st.st_mode & 07777);
  status.uid = uint32_t(st.st_uid);
  status.gid = uint32_t(st.st_gid);
  status.device = uint64_t(st.st_dev);
  status.inode = uint64_t(st.st_ino);
}

// Closes fd when the scope ends.
struct TFolderFd {
  // -1 means nothing to close. Code that closes the descriptor itself sets this to -1 first.
  int fd = -1;
  ~TFolderFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Hands out the live table, so a caller can replace single entries; ResetFolderSyscalls puts all
// the defaults back. fstat and flock are called directly here and do not pass through it.
FolderSyscalls& FolderSyscallTable() { return gFolderSyscalls; }

void ResetFolderSyscalls() { gFolderSyscalls = kDefaultFolderSyscalls; }

// ---------------------------------------------------------------------------
// Life

FolderHandle::~FolderHandle() { Close(); }

// The source is left at -1, so its destructor does not close the descriptor that now belongs here.
FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep -1.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// May be called repeatedly: the first call sets fd_ to -1 and later ones find nothing to close.
void FolderHandle::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------------------
// The walk

int FolderHandle::OpenRoot(const LinuxPath& path, bool followLink) {
  // The old folder is given up before the path is checked, so the handle is closed after any
  // failure. followLink concerns only the last component; links earlier in the path are followed
  // in both cases.
  Close();
  if (path.path.empty() || path.path.find('\0') != std::string::npos) return EINVAL;
  const int fd = gFolderSyscalls.openat(AT_FDCWD, path.path.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW), 0);
  if (fd < 0) return FolderErrno();
  fd_ = fd;
  return 0;
}

// Opens "." instead of duplicating the descriptor, so other gets its own open file description,
// with its own listing position and its own flock state. Passing this handle as other closes it
// and gives EBADF.
int FolderHandle::Reopen(FolderHandle& other) const {
  other.Close();
  if (fd_ < 0) return EBADF;
  const int fd = gFolderSyscalls.openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return FolderErrno();
  other.fd_ = fd;
  return 0;
}

// child is closed first and stays closed on failure, so it must not be the handle the call is made
// on. mode is used only if the folder is created, and the umask applies to it.
int FolderHandle::OpenChild(std::string_view nameView, bool create, unsigned mode, FolderHandle& child) const {
  child.Close();
  if (fd_ < 0) return EBADF;
  if (!IsOneComponent(nameView)) return EINVAL;
  const std::string name(nameView);
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = gFolderSyscalls.openat(fd_, name.c_str(), flags, 0);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST is accepted because someone else may have created the name since the failed open. The
    // second open still has O_NOFOLLOW and O_DIRECTORY, so a link or a file put there is refused.
    if (gFolderSyscalls.mkdirat(fd_, name.c_str(), mode) != 0 && errno != EEXIST) return FolderErrno();
    fd = gFolderSyscalls.openat(fd_, name.c_str(), flags, 0);
  }
  if (fd < 0) {
    const int error = FolderErrno();
    // O_NOFOLLOW with O_DIRECTORY reports a link as either error.
    if (error == ENOTDIR || error == ELOOP) {
      struct stat st;
      // Settles the two errors by the entry itself: ELOOP for a link, ENOTDIR for anything else.
      // If the entry cannot be examined, the error of the open stands.
      if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    }
    return error;
  }
  child.fd_ = fd;
  return 0;
}

// ---------------------------------------------------------------------------
// Reading entries

int FolderHandle::Self(EntryStatus& status) const {
  // Reset first, so a failed call leaves default values and not those of an earlier entry.
  status = EntryStatus{};
  if (fd_ < 0) return EBADF;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return FolderErrno();
  FillStatus(st, status);
  return 0;
}

// Describes the entry itself: a link is reported as Kind::Link, not as what it points to.
int FolderHandle::Status(std::string_view nameView, EntryStatus& status) const {
  status = EntryStatus{};
  if (fd_ < 0) return EBADF;
  if (!IsOneComponent(nameView)) return EINVAL;
  struct stat st;
  if (FileSyscallTable().fstatat(fd_, std::string(nameView).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return FolderErrno();
  FillStatus(st, status);
  return 0;
}

// Calls each for every entry but "." and "..", in the order the system gives. dirFd belongs to the
// listing and name to its buffer, so neither may be kept after the callback returns. A read error
// ends the loop, after the names already passed on.
int FolderHandle::ForEachName(const std::function<void(int dirFd, const char* name)>& each) const {
  if (fd_ < 0) return EBADF;
  // A new open of the folder: the listing has its own position.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FolderErrno();
  // On success the stream owns fd and closedir closes it; on failure fd is still ours and is
  // closed below.
  DIR* dir = FileSyscallTable().fdopendir(fd);
  if (!dir) {
    const int error = FolderErrno();
    ::close(fd);
    return error;
  }
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on each pass because the callback may have left a value in it.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      error = errno;
      break;
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    each(fd, d->d_name);
  }
  ::closedir(dir);
  return error;
}

// On a read error entries still holds what was collected, sorted, next to the returned error.
int FolderHandle::List(std::vector<std::pair<std::string, EntryStatus>>& entries) const {
  entries.clear();
  const int error = ForEachName([&](int dirFd, const char* name) {
    struct stat st;
    if (FileSyscallTable().fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone meanwhile
    EntryStatus status;
    FillStatus(st, status);
    entries.emplace_back(std::string(name), status);
  });
  // The system's order is arbitrary; sorting by bytes makes the result repeatable, with "B" before
  // "a".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return error;
}

int FolderHandle::OpenFile(std::string_view nameView, File& file) const {
  file.Close();
  if (fd_ < 0) return EBADF;
  if (!IsOneComponent(nameView)) return EINVAL;
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO without a writer.
  const int fd = gFolderSyscalls.openat(fd_, std::string(nameView).c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return FolderErrno();
  return file.AdoptNoFollow(fd);
}

int FolderHandle::OpenFile(std::string_view name, const LinuxPath& path, File& file) const {
  file.Close();
  if (fd_ < 0) return EBADF;
  if (!IsOneComponent(name)) return EINVAL;
  // Opens through the full path, then checks that the result is the entry name of this folder.
  // Device and inode together identify a file, so a path that led elsewhere, or an entry replaced
  // in between, ends as ELOOP with file closed.
  if (int e = file.OpenNoFollow(path, FileAccess::Read, FileCreate::OpenExisting)) return e;
  FileInfo opened;
  EntryStatus here;
  int e = file.Info(opened);
  if (e == 0) e = Status(name, here);
  if (e == 0 && (here.kind != EntryStatus::Kind::File || here.device != opened.device || here.inode != opened.inode))
    e = ELOOP;
  if (e != 0) file.Close();
  return e;
}

// Walks relative one component at a time, so no link is followed at any level. For "a/b/f" it
// opens a, then b in a, then the file f in b. A leading, doubled or trailing slash yields an empty
// component and EINVAL.
int FolderHandle::OpenFileBelow(std::string_view relative, File& file) const {
  file.Close();
  if (fd_ < 0) return EBADF;
  const FolderHandle* at = this;
  FolderHandle next;
  for (;;) {
    const size_t slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    if (!IsOneComponent(name)) return EINVAL;
    if (slash == std::string_view::npos) return at->OpenFile(name, file);
    // A separate handle is needed: OpenChild closes its target first, and from the second step on
    // at points to next, the folder being searched. The move then closes the parent.
    FolderHandle child;
    if (int e = at->OpenChild(name, false, 0, child)) return e;
    next = std::move(child);
    at = &next;
    relative.remove_prefix(slash + 1);
  }
}

int FolderHandle::ReadFile(std::string_view nameView, std::string& data) const {
  data.clear();
  File file;
  if (int e = OpenFile(nameView, file)) return e;
  int64_t size = 0;
  if (int e = file.Size(size)) return e;
  // The size is only a first guess, since the file may grow or shrink while it is read; the loop
  // goes on until a read returns 0 bytes.
  data.resize(size_t(size));
  size_t got = 0;
  for (;;) {
    // Leaves room for the read that finds the end, as a read into no space would also return 0. A
    // 100-byte file fills 100 bytes, grows the buffer to 65636, reads 0 and is cut back to 100.
    if (got == data.size()) data.resize(data.size() + 65536);
    size_t n = 0;
    if (int e = file.Read(data.data() + got, data.size() - got, n)) {
      data.clear();
      return e;
    }
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  return 0;
}

// ---------------------------------------------------------------------------
// Changing entries

namespace {

// Creates the new file name in folder dirFd (never through a link; EEXIST
// when present) with exactly the permission bits mode, has fill write its
// content to the descriptor and, with sync, flushes it. On failure nothing
// is left behind.
int WriteNewFileAt(int dirFd, const std::string& name, unsigned mode, bool sync,
                   const std::function<int(int fd)>& fill) {
  TFolderFd file{gFolderSyscalls.openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                        mode & 0777)};
  // Returns before the cleanup below, so a file that was already there under this name is not
  // removed.
  if (file.fd < 0) return FolderErrno();
  int error = 0;
  // The mode as asked, whatever the umask.
  if (::fchmod(file.fd, mode_t(mode & 07777)) != 0) error = FolderErrno();
  if (error == 0) error = fill(file.fd);
  if (error == 0 && sync && FileSyscallTable().fsync(file.fd) != 0) error = FolderErrno();
  if (error == 0) {
    const int fd = file.fd;
    // Cleared before the close so that the destructor does not close the same number again. The
    // close is done by hand because it can still report a failed write.
    file.fd = -1;
    if (::close(fd) != 0) error = FolderErrno();
  }
  if (error != 0) gFolderSyscalls.unlinkat(dirFd, name.c_str(), false);
  return error;
}

// Writes size bytes at data to fd through the file layer's write.
int WriteAllTo(int fd, const char* data, size_t size) {
  // A write may take only part: of 10 bytes, 6 may go first, and the next call offers the 4 from
  // data + 6. A result of 0 becomes EIO, so the loop cannot spin without progress.
  for (size_t done = 0; done < size;) {
    const long n = FileSyscallTable().write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? FolderErrno() : EIO;
    done += size_t(n);
  }
  return 0;
}

}  // namespace

int FolderHandle::WriteNewFile(std::string_view nameView, std::string_view data, unsigned mode, bool sync) const {
  if (fd_ < 0) return EBADF;
  if (!IsOneComponent(nameView)) return EINVAL;
  return WriteNewFileAt(fd_, std::string(nameView), mode, sync,
                        [data](int fd) { return WriteAllTo(fd, data.data(), data.size()); });
}

// The source is opened before the target is created, so a missing or refused source leaves no new
// file. An existing to gives EEXIST.
int FolderHandle::CopyFileTo(std::string_view from, const FolderHandle& target, std::string_view to, unsigned mode,
                             bool sync) const {
  if (target.fd_ < 0) return EBADF;
  if (!IsOneComponent(to)) return EINVAL;
  File in;
  if (int e = OpenFile(from, in)) return e;
  return WriteNewFileAt(target.fd_, std::string(to), mode, sync, [&in](int fd) {
    char buffer[65536];
    int error = 0;
    for (;;) {
      size_t got = 0;
      // Errors and the end of the file both leave by break, not return, so the buffer is wiped on
      // each of these paths.
      if ((error = in.Read(buffer, sizeof buffer, got)) != 0 || got == 0) break;
      if ((error = WriteAllTo(fd, buffer, got)) != 0) break;
    }
    SecureWipe(buffer, sizeof buffer);
    return error;
  });
}

// Works on one descriptor throughout, so the checked file is the one changed even if the name is
// replaced meanwhile. An owner change refused with EPERM is not an error: the mode is still set
// and the result can be 0.
int FolderHandle::SetModeAndOwner(std::string_view nameView, uint32_t mode, bool setOwner, uint32_t uid,
                                  uint32_t gid) const {
  if (fd_ < 0) return EBADF;
  if (!IsOneComponent(nameView)) return EINVAL;
  TFolderFd file{gFolderSyscalls.openat(fd_, std::string(nameView).c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0)};
  if (file.fd < 0) return FolderErrno();
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return FolderErrno();
  if (!S_ISREG(st.st_mode)) return EINVAL;
  // The owner first: a change of owner can clear the set-id bits. Only root
  // may give a file away; others keep it as their own.
  bool chowned = false;
  if (setOwner && (st.st_uid != uid || st.st_gid != gid)) {
    if (::fchown(file.fd, uid_t(uid), gid_t(gid)) == 0) chowned = true;
    else if (errno != EPERM) return FolderErrno();
  }
  // st dates from before the fchown. If the file had 04755 and 04755 is asked for, the two look
  // equal although the change of owner may have cleared the set-id bit, so chowned forces the
  // fchmod.
  if ((chowned || (st.st_mode & 07777) != (mode & 07777)) && ::fchmod(file.fd, mode_t(mode & 07777)) != 0)
    return FolderErrno();
  return 0;
}

// Both names are in this folder. An existing to is not replaced but gives EEXIST.
int FolderHandle::Link(std::string_view from, std::string_view to) const {
  if (fd_ < 0) return EBADF;
  if (!IsOneComponent(from) || !IsOneComponent(to)) return EINVAL;
  return gFolderSyscalls.linkat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) == 0 ? 0
                                                                                                     : FolderErrno();
}

// With noReplace an existing to gives EEXIST; without it a file there is replaced in one step.
// EXDEV comes back when the folders are on different file systems, which MoveTo relies on.
int FolderHandle::RenameTo(std::string_view from, const FolderHandle& target, std::string_view to,
                           bool noReplace) const {
  if (fd_ < 0 || target.fd_ < 0) return EBADF;
  if (!IsOneComponent(from) || !IsOneComponent(to)) return EINVAL;
  return gFolderSyscalls.renameat(fd_, std::string(from).c_str(), target.fd_, std::string(to).c_str(),
                                  noReplace) == 0
             ? 0
             : FolderErrno();
}

namespace {

// ".<name>.<8 random letters>.partial": a name no mailbox or queue reads
// as a message, for a file written before it is renamed into place.
std::string PartialName(std::string_view name) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8];
  RandomBytes(bytes, sizeof bytes);
  // A name of at most 255 bytes, the cut never inside a UTF-8 sequence.
  size_t keep = std::min(name.size(), size_t(200));
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  // With 200 bytes kept, the result is 1 + 200 + 1 + 8 + 8 = 218 bytes, within the 255 allowed.
  std::string out = "." + std::string(name.substr(0, keep)) + ".";
  for (unsigned char b : bytes) out += kAlphabet[b % 36];
  return out + ".partial";
}

}  // namespace

// Tries a plain rename first and copies only a regular file, only on EXDEV. The copy is completed
// under a partial name and renamed before the source is removed, so to does not show half a file
// and a failure before that leaves from in place.
int FolderHandle::MoveTo(std::string_view from, const FolderHandle& target, std::string_view to) const {
  if (fd_ < 0 || target.fd_ < 0) return EBADF;
  if (!IsOneComponent(from) || !IsOneComponent(to)) return EINVAL;
  EntryStatus source, existing;
  if (int e = Status(from, source)) return e;
  if (int e = target.Status(to, existing); e == 0) {
    // Both names already refer to the same file. As with rename itself, this succeeds and changes
    // nothing, so from stays.
    if (existing.device == source.device && existing.inode == source.inode) return 0;
    if (existing.kind == EntryStatus::Kind::Folder || source.kind == EntryStatus::Kind::Folder) return EEXIST;
    // rename asks only for write permission on the folder, so a read-only file would be replaced
    // silently. 0444 & 0222 is 0 and refused; 0644 & 0222 is 0200 and goes on.
    if (existing.kind == EntryStatus::Kind::File && (existing.mode & 0222) == 0) return EACCES;
  } else if (e != ENOENT) {
    return e;
  }
  const int error = RenameTo(from, target, to, false);
  if (error != EXDEV || source.kind != EntryStatus::Kind::File) return error;
  // Another file system: a copy of what from holds, from its one open.
  File in;
  if (int e = OpenFile(from, in)) return e;
  struct stat st;
  // Taken from the open file, so mode and modification time belong to the same file as the copied
  // bytes.
  if (::fstat(in.fd_, &st) != 0) return FolderErrno();
  std::string partial;
  int e = EEXIST;
  // Only EEXIST, a partial name already in use, leads to another try with a new random name; any
  // other error ends the loop.
  for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
    partial = PartialName(to);
    e = WriteNewFileAt(target.fd_, partial, unsigned(st.st_mode & 07777), true, [&in, &st](int fd) {
      char buffer[65536];
      int copyError = 0;
      for (;;) {
        size_t got = 0;
        if ((copyError = in.Read(buffer, sizeof buffer, got)) != 0 || got == 0) break;
        if ((copyError = WriteAllTo(fd, buffer, got)) != 0) break;
      }
      // Keeps the source's modification time and leaves the access time alone. It has to follow
      // the last write, which would set the time anew, and comes before the fsync in
      // WriteNewFileAt.
      const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
      if (copyError == 0 && ::futimens(fd, times) != 0) copyError = FolderErrno();
      return copyError;
    });
  }
  if (e != 0) return e;
  // Both names are now in the target folder, so EXDEV no longer applies and an existing to is
  // replaced in one step.
  if ((e = target.RenameTo(partial, target, to, false)) != 0) {
    target.Remove(partial);
    return e;
  }
  target.Sync();  // best effort: the rename itself has succeeded
  // If this fails, the error is returned although to is complete; the file then exists under both
  // names.
  return Remove(from);
}

// Removes the entry itself: for a link, the link and not what it points to. A folder is refused;
// RemoveFolder is for those.
int FolderHandle::Remove(std::string_view name) const {
  if (fd_ < 0) return EBADF;
  if (!IsOneComponent(name)) return EINVAL;
  return gFolderSyscalls.unlinkat(fd_, std::string(name).c_str(), false) == 0 ? 0 : FolderErrno();
}

int FolderHandle::RemoveFolder(std::string_view name) const {
  if (fd_ < 0) return EBADF;
  if (!IsOneComponent(name)) return EINVAL;
  return gFolderSyscalls.unlinkat(fd_, std::string(name).c_str(), true) == 0 ? 0 : FolderErrno();
}

// Flushes the folder's own entries, such as names created, renamed or removed, not the content of
// the files in it.
int FolderHandle::Sync() const {
  if (fd_ < 0) return EBADF;
  return FileSyscallTable().fsync(fd_) == 0 ? 0 : FolderErrno();
}

int FolderHandle::SyncFileSystem() const {
  if (fd_ < 0) return EBADF;
  return FileSyscallTable().syncfs(fd_) == 0 ? 0 : FolderErrno();
}

// The lock belongs to the open folder and ends when the handle is closed. A handle from Reopen has
// its own description and so competes for the lock.
int FolderHandle::Lock(std::chrono::milliseconds timeout) const {
  if (fd_ < 0) return EBADF;
  if (timeout.count() <= 0) {
    // A timeout of zero or less means one attempt: a lock held elsewhere fails at once with
    // EWOULDBLOCK, and only an interrupted call is repeated.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
      if (errno != EINTR) return FolderErrno();
    return 0;
  }
  return LockFdWithin(fd_, LOCK_EX, timeout) ? 0 : FolderErrno();
}

}  // namespace platform
