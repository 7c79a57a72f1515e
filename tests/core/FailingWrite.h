// A replacement for the write call of platform::FileSyscallTable() that
// fails as on a full disk.
#pragma once
#include <cerrno>
#include <cstddef>

namespace syscalltest {

inline long FailingWrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

}  // namespace syscalltest
