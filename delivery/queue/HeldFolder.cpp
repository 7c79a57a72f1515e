#include "delivery/queue/HeldFolder.h"

#include <cerrno>

#include "core/CommandUnit.h"
#include "platform/PrivateDir.h"

namespace {

constexpr const char* kHeldFolderName = "held";

}  // namespace

THeldFolder::THeldFolder(const std::string& queueFolderLx)
    : folder_(platform::JoinLinuxPath(queueFolderLx, kHeldFolderName)) {}

platform::LinuxPath THeldFolder::Named(const std::string& name) const {
  return platform::LinuxPath(platform::JoinLinuxPath(folder_, name));
}

int THeldFolder::List(std::vector<platform::DirEntry>& entries) const {
  return platform::ListDir(platform::LinuxPath(folder_), entries, false);
}

int THeldFolder::MoveIn(const std::string& name, const std::string& line,
                        const std::function<int(const platform::LinuxPath&)>& move) const {
  if (int e = platform::CreatePrivateDir(platform::LinuxPath(folder_)); e != 0 && e != EEXIST) return e;
  // The line first: a kill after it leaves at worst a line for a file that
  // did not move (it waits where it was, and is held again later).
  WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM", line, 1);
  return move(Named(name));
}

int THeldFolder::MoveBeside(const std::string& name, const std::string& companion,
                            const std::function<int(const platform::LinuxPath&)>& move) const {
  platform::FileInfo info;
  if (platform::GetEntryInfo(Named(companion), info) != 0 || info.isDir || info.isLink) return ENOENT;
  return move(Named(name));
}
