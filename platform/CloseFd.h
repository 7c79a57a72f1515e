// Closing a file descriptor that a class keeps open, for Process and Udp.
#pragma once
#include <unistd.h>

namespace platform {

// Closes fd when it is open and marks it closed (-1).
inline void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace platform
