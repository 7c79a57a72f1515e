// Counts what the file layer reads of folders while it lives: each folder
// listing by the listed folder's path, and every status call. For tests
// that show a walk reads each folder a fixed number of times, whatever the
// number of names it looks up there.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/FileSystem.h"

namespace testsupport {

class FolderReadCounter {
public:
  static inline std::map<std::string, int> listings;  // folder path -> listings
  static inline int statuses = 0;

  FolderReadCounter() {
    listings.clear();
    statuses = 0;
    platform::FileSyscalls& t = platform::FileSyscallTable();
    t.fdopendir = [](int fd) {
      char path[4096];
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
      ++listings[n > 0 ? std::string(path, size_t(n)) : std::string("?")];
      return ::fdopendir(fd);
    };
    t.fstatat = [](int dirFd, const char* name, struct stat* st, int flags) {
      ++statuses;
      return ::fstatat(dirFd, name, st, flags);
    };
  }
  ~FolderReadCounter() { platform::ResetFileSyscalls(); }
  FolderReadCounter(const FolderReadCounter&) = delete;
  FolderReadCounter& operator=(const FolderReadCounter&) = delete;

  // The most listings of one folder whose path holds part.
  static int MostListingsOf(const std::string& part) {
    int most = 0;
    for (const auto& [path, n] : listings)
      if (path.find(part) != std::string::npos && n > most) most = n;
    return most;
  }
};

}  // namespace testsupport
