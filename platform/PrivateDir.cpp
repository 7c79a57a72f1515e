// Folders only their owner may enter (PrivateDir.h).
#include "platform/PrivateDir.h"

#include <cerrno>

namespace platform {

int CreatePrivateDir(const LinuxPath& path) {
  if (path.path.empty()) return ENOENT;
  if (FileSyscallTable().mkdir(path.path.c_str(), 0700) == 0) return 0;
  return errno != 0 ? errno : EIO;
}

}  // namespace platform
