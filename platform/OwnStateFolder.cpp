// Folders of the library's own state (OwnStateFolder.h).
#include "platform/OwnStateFolder.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

constexpr uint32_t kOwnMode = 0700;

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
  if (self.kind != EntryStatus::Kind::Folder || self.uid != uint32_t(::geteuid()) || (self.mode & 07777) != kOwnMode)
    return EPERM;
  return 0;
}

int OwnStateFolder::Create(const FolderHandle& parent, std::string_view prefix, size_t idLength, OwnStateFolder& out,
                           std::string& id) {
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

}  // namespace platform
