// The collection sessions' download folders: making one under its held
// lock, removing one, and the sweep of those whose session is gone.
#include "delivery/collection/CollectorWorkFolder.h"

#include <cerrno>
#include <vector>

#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "foundation/FileUnit.h"

namespace {

constexpr char kCollectorWorkSub[] = "collect\\";
constexpr char kCollectorLockEnding[] = ".lock";
constexpr int kCollectorWorkTries = 100;

// The names (without folder) of the entries of folder that match mask,
// folders or files as wanted.
std::vector<std::string> CollectorWorkEntries(const std::string& folder, const char* mask, bool folders) {
  std::vector<std::string> names;
  TSearchRecUTF8 search;
  for (int e = FindFirstWide(folder + mask, faDirectory, search); e == 0; e = FindNextWide(search)) {
    if (search.Name == "." || search.Name == ".." || (search.Attr & faSymLink) != 0) continue;
    if (((search.Attr & faDirectory) != 0) == folders) names.push_back(search.Name);
  }
  FindCloseWide(search);
  return names;
}

// Removes a session's folder: its files (counted out of the folder
// totals), then the folder.
void RemoveCollectorWorkFolder(const std::string& folder) {
  for (const std::string& name : CollectorWorkEntries(folder, "*", false)) DeleteFileTracked(folder + name);
  RemoveDirByName(folder, false);
}

bool EndsWithLockEnding(const std::string& name) {
  const std::string ending = kCollectorLockEnding;
  return name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

}  // namespace

void SweepCollectorWorkFolders(const std::string& tempFolder) {
  if (tempFolder.empty()) return;
  const std::string root = tempFolder + kCollectorWorkSub;
  if (!DirExistsByName(root, false)) return;
  // A lock file whose lock is free: its session is gone.
  for (const std::string& name : CollectorWorkEntries(root, "*", false)) {
    if (!EndsWithLockEnding(name)) continue;
    platform::File lock;
    if (lock.Open(root + name, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) continue;
    if (platform::TryLockFile(lock, true) != 0) continue;
    // Still the file its name gives (another sweep may have removed it).
    if (!platform::IsSameFile(lock, root + name, false)) continue;
    const std::string stem = name.substr(0, name.size() - (sizeof kCollectorLockEnding - 1));
    RemoveCollectorWorkFolder(root + stem + "\\");
    DeleteFileByName(root + name, false);
  }
  // A folder without its lock file: its session made the lock file first
  // and removes it last, so none lives.
  for (const std::string& name : CollectorWorkEntries(root, "*", true))
    if (!FileExistsByName(root + name + kCollectorLockEnding, false)) RemoveCollectorWorkFolder(root + name + "\\");
  RemoveDirByName(root, false);
}

const std::string& TCollectorWorkFolder::Open(const std::string& tempFolder) {
  if (!folder_.empty() || tempFolder.empty()) return folder_;
  SweepCollectorWorkFolders(tempFolder);
  const std::string root = tempFolder + kCollectorWorkSub;
  for (int i = 0; i < kCollectorWorkTries; ++i) {
    // Made again each try: a session that ends removes it once empty.
    if (!ForceDirectoriesByName(root, false)) return folder_;
    const std::string stem = MakeUniqueFileStem("");
    const std::string lockName = root + stem + kCollectorLockEnding;
    platform::File lock;
    const int e = lock.Open(lockName, false, platform::FileAccess::ReadWrite, platform::FileCreate::CreateNew);
    if (e == EEXIST || e == ENOENT) continue;
    if (e != 0) return folder_;
    // A sweep may take the lock between the create and this, and remove
    // the file: then it is not the one the name gives, and another is made.
    if (platform::LockFile(lock, true) != 0 || !platform::IsSameFile(lock, lockName, false)) continue;
    if (!CreateDirByName(root + stem, false)) {
      DeleteFileByName(lockName, false);
      continue;
    }
    root_ = root;
    lock_ = std::move(lock);
    lockName_ = lockName;
    folder_ = root + stem + "\\";
    return folder_;
  }
  return folder_;
}

void TCollectorWorkFolder::Close() {
  if (folder_.empty()) return;
  RemoveCollectorWorkFolder(folder_);
  DeleteFileByName(lockName_, false);
  lock_.Close();
  // The sessions' folder goes once none holds a folder there (a session
  // opening one meanwhile makes it again).
  RemoveDirByName(root_, false);
  folder_.clear();
  lockName_.clear();
}
