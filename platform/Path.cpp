/*
 * Swaps separators one for one in a copy, so length never changes, and classifies paths by their
 * leading characters alone.
 */
#include "platform/Path.h"

namespace platform {

std::string ToLinuxPath(std::string_view systemPath) {
  std::string out(systemPath);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Not an exact inverse of ToLinuxPath: "a\b/c" goes to "a/b/c" and comes back as "a\b\c".
std::string ToSystemPath(std::string_view linuxPath) {
  std::string out(linuxPath);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

bool IsRootedPath(std::string_view path) {
  return !path.empty() && (path[0] == '\\' || path[0] == '/');
}

bool HasDrivePrefix(std::string_view path) {
  // The size test must come first, since path[1] is read next; "C:" passes, "1:" does not.
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace platform
