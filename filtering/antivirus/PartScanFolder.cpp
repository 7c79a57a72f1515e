// The scan folder: made by mkdtemp, its part files named by its counter and
// created with O_EXCL, removed whole at its end.
#include "filtering/antivirus/PartScanFolder.h"

#include <cerrno>

#include <vector>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Path.h"
#include "platform/PrivateDir.h"

namespace {

std::string ScanFolderWithSeparator(std::string dir) {
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir;
}

constexpr char kScanFolderPrefix[] = "scan-";
constexpr char kScanLockEnding[] = ".lock";
constexpr size_t kScanFolderLetters = 8;  // CreateUniqueFile's random letters
constexpr int kScanFolderTries = 100;

// "scan-", eight letters or digits, ".lock": a scan folder's lock file.
bool IsScanLockName(const std::string& name) {
  const size_t prefix = sizeof kScanFolderPrefix - 1;
  const size_t ending = sizeof kScanLockEnding - 1;
  if (name.size() != prefix + kScanFolderLetters + ending || name.compare(0, prefix, kScanFolderPrefix) != 0 ||
      name.compare(prefix + kScanFolderLetters, ending, kScanLockEnding) != 0)
    return false;
  for (size_t i = prefix; i < prefix + kScanFolderLetters; ++i)
    if (!((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= '0' && name[i] <= '9'))) return false;
  return true;
}

// Removes a scan folder (a Linux path) with the files in it, never through
// a link: true when it is gone (or was never made).
bool RemoveScanFolder(const std::string& folder) {
  platform::FileInfo info;
  if (platform::GetEntryInfo(platform::LinuxPath(folder), info) != 0) return true;
  if (!info.isDir || info.isLink) return false;
  std::vector<platform::DirEntry> entries;
  platform::ListDir(platform::LinuxPath(folder), entries, false);
  for (const platform::DirEntry& e : entries)
    platform::DeleteFile(platform::LinuxPath(platform::JoinLinuxPath(folder, e.name)));
  const int e = platform::RemoveDir(platform::LinuxPath(folder));
  return e == 0 || e == ENOENT;
}

}  // namespace

TPartScanFolder::TPartScanFolder() { Make(ServerSettings().Get(kSettingsTempDir)); }

TPartScanFolder::TPartScanFolder(const std::string& parent) { Make(parent); }

void TPartScanFolder::Make(const std::string& parent) {
  // A relative folder counts from the installation, never from the
  // current folder.
  std::string resolved;
  ResolveConfigPath(parent, "", resolved, true);
  resolved = ScanFolderWithSeparator(resolved);
  ForceDirectoriesByName(resolved, false);
  std::string linuxParent;
  if (platform::ResolveName(resolved, false, linuxParent) != 0) return;
  if (!linuxParent.empty() && linuxParent.back() == '/') linuxParent.pop_back();
  SweepPartScanFolders(linuxParent);
  for (int attempt = 0; attempt < kScanFolderTries; ++attempt) {
    // The lock file first, locked, then the folder: a folder of this
    // library's never lies without its lock file.
    platform::File lock;
    std::string lockSystem;
    if (platform::CreateUniqueFile(resolved, false, kScanFolderPrefix, kScanLockEnding, true, lock, lockSystem) != 0)
      return;
    const std::string lockName = lockSystem.substr(lockSystem.find_last_of('\\') + 1);
    const std::string lockLinux = platform::JoinLinuxPath(linuxParent, lockName);
    // A sweep that took the lock between the create and this removed the
    // file: then it is not the one the name gives, and another is made.
    if (platform::TryLockFile(lock, true) != 0 || !platform::IsSameFile(lock, platform::LinuxPath(lockLinux))) continue;
    const std::string made = lockLinux.substr(0, lockLinux.size() - (sizeof kScanLockEnding - 1));
    if (platform::CreatePrivateDir(platform::LinuxPath(made)) != 0) {
      platform::DeleteFile(platform::LinuxPath(lockLinux));
      continue;
    }
    std::string system;
    if (!platform::SystemFormOfLinuxPath(made, system)) {
      platform::RemoveDir(platform::LinuxPath(made));
      platform::DeleteFile(platform::LinuxPath(lockLinux));
      return;
    }
    linux_ = made;
    lockLinux_ = lockLinux;
    lock_ = std::move(lock);
    path_ = ScanFolderWithSeparator(system);
    tag_ = made.substr(made.size() - kScanFolderLetters);
    return;
  }
}

TPartScanFolder::~TPartScanFolder() {
  if (linux_.empty()) return;
  // Everything in the folder was made for this scan: the part files, and
  // whatever a scanner left beside them. The lock file goes once the
  // folder has: one that stays tells the next scan to try again.
  if (RemoveScanFolder(linux_)) platform::DeleteFile(platform::LinuxPath(lockLinux_));
  lock_.Close();
}

void SweepPartScanFolders(const std::string& linuxParent) {
  std::vector<platform::DirEntry> entries;
  if (platform::ListDir(platform::LinuxPath(linuxParent), entries, false) != 0) return;
  for (const platform::DirEntry& e : entries) {
    if (!IsScanLockName(e.name) || e.info.isDir || e.info.isLink) continue;
    const std::string lockLinux = platform::JoinLinuxPath(linuxParent, e.name);
    platform::File lock;
    if (lock.OpenNoFollow(platform::LinuxPath(lockLinux), platform::FileAccess::Read,
                          platform::FileCreate::OpenExisting) != 0)
      continue;
    // A scan that lives holds its lock; a lock taken here is a gone
    // scan's, if the name still gives this file (another sweep may have
    // removed it, and a new scan made one by the same name).
    if (platform::TryLockFile(lock, true) != 0 || !platform::IsSameFile(lock, platform::LinuxPath(lockLinux))) continue;
    if (RemoveScanFolder(lockLinux.substr(0, lockLinux.size() - (sizeof kScanLockEnding - 1))))
      platform::DeleteFile(platform::LinuxPath(lockLinux));
  }
}

std::string TPartScanFolder::NextLinuxName() { return tag_ + "-" + std::to_string(++counter_) + ".part"; }

std::optional<TPartFile> TPartScanFolder::NewPartFile(platform::File& file) {
  if (!Ok()) return std::nullopt;
  const std::string name = NextLinuxName();
  if (file.OpenNoFollow(platform::LinuxPath(platform::JoinLinuxPath(linux_, name)), platform::FileAccess::Write,
                        platform::FileCreate::CreateNew) != 0)
    return std::nullopt;
  return TPartFile(path_ + name);
}

std::optional<TPartFile> TPartScanFolder::CopyAsPartFile(const std::string& source) {
  if (!Ok()) return std::nullopt;
  platform::File in;
  if (in.Open(source, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0)
    return std::nullopt;
  const std::string name = NextLinuxName();
  if (platform::CopyFile(in, platform::LinuxPath(platform::JoinLinuxPath(linux_, name)), true, false) != 0)
    return std::nullopt;
  return TPartFile(path_ + name);
}

std::string ExportPartFile(const std::string& partFile, const std::string& judgedName, const std::string& folder) {
  const std::string lower = LowerCase(judgedName);
  std::string extension = ".part";
  for (const char* archive : {".zip", ".zek"})
    if (lower.ends_with(archive)) extension = archive;
  platform::File in;
  if (in.Open(partFile, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return {};
  platform::File out;
  std::string target;
  if (!CreateFileWithUniqueName(ScanFolderWithSeparator(folder), extension, out, target)) return {};
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    size_t got = 0;
    if (in.Read(buffer.data(), buffer.size(), got) != 0 || (got > 0 && out.Write(buffer.data(), got) != 0)) {
      out.Close();
      DeleteFileByName(target, false);
      return {};
    }
    if (got < buffer.size()) break;
  }
  if (out.Close() != 0) {
    DeleteFileByName(target, false);
    return {};
  }
  return target;
}
