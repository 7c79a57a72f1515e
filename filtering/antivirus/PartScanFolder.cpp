// The scan folder: made by mkdtemp, its part files named by its counter and
// created with O_EXCL, removed whole at its end.
#include "filtering/antivirus/PartScanFolder.h"

#include <stdlib.h>

#include <vector>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Path.h"

namespace {

std::string ScanFolderWithSeparator(std::string dir) {
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir;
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
  std::string pattern = linuxParent + "/scan-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return;
  const std::string made(buffer.data());
  std::string system;
  if (!platform::SystemFormOfLinuxPath(made, system)) {
    platform::RemoveDir(platform::LinuxPath(made));
    return;
  }
  linux_ = made;
  path_ = ScanFolderWithSeparator(system);
  tag_ = made.substr(made.size() - 6);
}

TPartScanFolder::~TPartScanFolder() {
  if (linux_.empty()) return;
  // Everything in the folder was made for this scan: the part files, and
  // whatever a scanner left beside them.
  std::vector<platform::DirEntry> entries;
  platform::ListDir(platform::LinuxPath(linux_), entries, false);
  for (const platform::DirEntry& e : entries)
    platform::DeleteFile(platform::LinuxPath(platform::JoinLinuxPath(linux_, e.name)));
  platform::RemoveDir(platform::LinuxPath(linux_));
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
