// Folders of the library's own state (OwnStateFolder.h).
#include "platform/OwnStateFolder.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Creates or opens folders and files and hands them out only after checking owner, type and
// permission bits on the open handle, so the answer holds for the very object used later. The
// folder calls close out first and move the checked handle in last, so a failure leaves it closed.
// File opens end in Adopt, which does the same.
constexpr uint32_t kOwnMode = 0700;

// Reads half as many bytes as digits, rounded up, then cuts the surplus: length 5 takes 3 bytes,
// makes 6 digits and keeps 5. A getrandom failure gives an empty string, which Create notices by
// its size.
std::string RandomHex(size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string bytes((length + 1) / 2, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += size_t(n);
  }
  std::string out;
  for (char c : bytes) {
    // Without the cast a signed char from 0x80 up would give a negative index; 0xa7 becomes "a7".
    out += kHex[uint8_t(c) >> 4];
    out += kHex[uint8_t(c) & 15];
  }
  out.resize(length);
  return out;
}

}  // namespace

int OwnStateFolder::Check(const FolderHandle& folder) {
  EntryStatus self;
  if (int e = folder.Self(self)) return e;
  // The mask keeps the setuid, setgid and sticky bits too, so 02700 is refused just like 0750.
  if (self.kind != EntryStatus::Kind::Folder || self.uid != uint32_t(::geteuid()) || (self.mode & 07777) != kOwnMode)
    return EPERM;
  return 0;
}

int OwnStateFolder::Create(const FolderHandle& parent, std::string_view prefix, size_t idLength, OwnStateFolder& out,
                           std::string& id) {
  // parent must not be out's own folder, since this would close it.
  out.folder_.Close();
  id.clear();
  if (!parent.IsOpen()) return EBADF;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string candidate = RandomHex(idLength);
    if (candidate.size() != idLength) return EIO;
    const std::string name = std::string(prefix) + candidate;
    // A new entry only: a name that exists (whoever made it) is skipped.
    if (FolderSyscallTable().mkdirat(parent.fd_, name.c_str(), kOwnMode) != 0) {
      if (errno == EEXIST) continue;
      return errno != 0 ? errno : EIO;
    }
    FolderHandle made;
    int e = parent.OpenChild(name, false, 0, made);
    // The umask cuts mkdirat's mode: 0277 would leave 0500, which Check refuses.
    if (e == 0 && ::fchmod(made.fd_, kOwnMode) != 0) e = errno != 0 ? errno : EIO;
    if (e == 0) e = Check(made);
    if (e != 0) return e;
    out.folder_ = std::move(made);
    id = candidate;
    return 0;
  }
  return EEXIST;
}

int OwnStateFolder::Open(const FolderHandle& parent, std::string_view name, OwnStateFolder& out) {
  out.folder_.Close();
  FolderHandle folder;
  if (int e = parent.OpenChild(name, false, 0, folder)) return e;
  if (int e = Check(folder)) return e;
  out.folder_ = std::move(folder);
  return 0;
}

int OwnStateFolder::Open(const LinuxPath& path, OwnStateFolder& out) {
  out.folder_.Close();
  FolderHandle folder;
  if (int e = folder.OpenRoot(path, false)) return e;
  if (int e = Check(folder)) return e;
  out.folder_ = std::move(folder);
  return 0;
}

int OwnStateFile::Check(const File& file) {
  struct stat st;
  if (file.fd_ < 0) return EBADF;
  if (::fstat(file.fd_, &st) != 0) return errno != 0 ? errno : EIO;
  // Mode 0644 passes and 0664 does not; a second hard link is refused as well.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 || st.st_nlink != 1) return EPERM;
  return 0;
}

int OwnStateFile::Adopt(File& file, OwnStateFile& out) {
  out.file_.Close();
  const int e = Check(file);
  if (e != 0) {
    file.Close();
    return e;
  }
  out.file_ = std::move(file);
  return 0;
}

int OwnStateFile::Open(std::string_view systemName, bool write, OwnStateFile& out) {
  File file;
  if (int e = file.OpenNoFollow(systemName, false, write ? FileAccess::ReadWrite : FileAccess::Read,
                                FileCreate::OpenExisting))
    return e;
  return Adopt(file, out);
}

int OwnStateFile::Open(const LinuxPath& path, bool write, OwnStateFile& out) {
  File file;
  if (int e = file.OpenNoFollow(path, write ? FileAccess::ReadWrite : FileAccess::Read, FileCreate::OpenExisting))
    return e;
  return Adopt(file, out);
}

// Allocates limit bytes up front and loops because a read may return less than asked. A longer
// file is cut at limit and still answers 0; after an error text holds no usable content.
int OwnStateFile::ReadAll(std::string& text, size_t limit) {
  text.assign(limit, '\0');
  size_t got = 0;
  if (int e = file_.Seek(0)) return e;
  while (got < limit) {
    size_t n = 0;
    if (int e = file_.Read(text.data() + got, limit - got, n)) return e;
    if (n == 0) break;
    got += n;
  }
  text.resize(got);
  return 0;
}

}  // namespace platform
