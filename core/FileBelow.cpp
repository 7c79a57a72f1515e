// Files read below the folder they must lie in: the one maker of a
// TFileBelow (the name resolved, then checked against its folder) and the
// one read of it (the walk without links, the plain-file check, the cap).
#include "core/FileBelow.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/FolderHandle.h"
#include "platform/FolderIndex.h"

// The components of a name, "\" and "/" as one separator, "." dropped and
// ".." taken back; false when ".." climbs above the first component.
bool NameComponents(std::string_view name, std::vector<std::string>& parts) {
  parts.clear();
  std::string part;
  bool ok = true;
  auto flush = [&] {
    if (part == "..") {
      if (parts.empty()) ok = false;
      else parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : name) {
    if (c == '\\' || c == '/') flush();
    else part += c;
  }
  flush();
  return ok;
}

std::string JoinedComponents(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += (i > from ? "/" : "") + parts[i];
  return out;
}

namespace {

std::atomic<uint64_t> g_fileBelowBytes{0};

bool IsNameSeparator(char c) { return c == '\\' || c == '/'; }


bool NameHasDrivePrefix(std::string_view name) { return name.size() >= 2 && name[1] == ':'; }

// The Linux folder a system name reaches: the name mapped as opens map it
// (existing components looked up with case folded), then walked from "/":
// ".." leaves the folder reached so far, an existing entry is replaced by
// its real place (a link followed), what does not exist yet is taken as
// written. Empty when the name is not absolute or cannot be mapped.
std::string ReachedFolder(std::string_view name) {
  if (name.empty() || !IsNameSeparator(name[0]) || NameHasDrivePrefix(name)) return "";
  if (name.find('\0') != std::string_view::npos) return "";
  std::string mapped;
  if (platform::ResolveName(name, false, mapped) != 0 || mapped.empty() || mapped[0] != '/') return "";
  std::vector<std::string> reached;
  std::string part;
  auto step = [&] {
    if (part == "..") {
      if (!reached.empty()) reached.pop_back();
    } else if (!part.empty() && part != ".") {
      reached.push_back(part);
      const std::string here = "/" + JoinedComponents(reached, 0, reached.size());
      char real[PATH_MAX];
      if (::realpath(here.c_str(), real) != nullptr) NameComponents(real, reached);
    }
    part.clear();
  };
  for (char c : mapped) {
    if (c == '/') step();
    else part += c;
  }
  step();
  return "/" + JoinedComponents(reached, 0, reached.size());
}

// inner is folder or lies below it (both as ReachedFolder gives them),
// components compared exactly or with ASCII case folded.
bool FolderHolds(const std::string& folder, const std::string& inner, bool foldCase) {
  std::vector<std::string> outerParts, innerParts;
  NameComponents(folder, outerParts);
  NameComponents(inner, innerParts);
  if (innerParts.size() < outerParts.size()) return false;
  for (size_t i = 0; i < outerParts.size(); ++i)
    if (foldCase ? !SameText(outerParts[i], innerParts[i]) : outerParts[i] != innerParts[i]) return false;
  return true;
}

}  // namespace

bool HolderMayWriteInto(std::string_view folder, std::string_view ownFolder, std::string_view mailRoot,
                        const std::vector<std::string>& serverFolders) {
  const std::string reached = ReachedFolder(folder);
  if (reached.empty()) return false;
  const std::string own = ReachedFolder(ownFolder);
  if (!own.empty() && own != "/" && FolderHolds(own, reached, false)) return true;
  const std::string root = ReachedFolder(mailRoot);
  if (!root.empty() && FolderHolds(root, reached, true)) return false;
  for (const std::string& server : serverFolders) {
    const std::string owned = ReachedFolder(server);
    if (!owned.empty() && FolderHolds(owned, reached, true)) return false;
  }
  return true;
}

std::optional<TCopyFolder> HolderCopyFolder(std::string_view folder, std::string_view ownFolder,
                                            std::string_view mailRoot, const std::vector<std::string>& serverFolders) {
  if (!HolderMayWriteInto(folder, ownFolder, mailRoot, serverFolders)) return std::nullopt;
  return TCopyFolder(std::string(folder));
}

TCopyFolder AdministratorCopyFolder(std::string folder) { return TCopyFolder(std::move(folder)); }

std::optional<TFileBelow> FileBelow(std::string_view folder, std::string_view name) {
  if (name.empty() || folder.empty() || !IsNameSeparator(folder[0])) return std::nullopt;
  if (NameHasDrivePrefix(name) || NameHasDrivePrefix(folder)) return std::nullopt;
  if (name.find('\0') != std::string_view::npos || folder.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> base, path;
  if (!NameComponents(folder, base)) return std::nullopt;
  const bool absolute = IsNameSeparator(name[0]);
  if (!NameComponents(absolute ? std::string(name) : std::string(folder) + "/" + std::string(name), path))
    return std::nullopt;
  if (path.size() <= base.size()) return std::nullopt;
  for (size_t i = 0; i < base.size(); ++i)
    if (!SameText(path[i], base[i])) return std::nullopt;
  return TFileBelow("/" + JoinedComponents(base, 0, base.size()), JoinedComponents(path, base.size(), path.size()));
}

int ReadFileBelow(const TFileBelow& file, std::string& content, int64_t maxBytes) {
  content.clear();
  if (maxBytes < 0) return EINVAL;
  std::string rootLinux;
  if (int e = platform::ResolveName(file.Root(), false, rootLinux)) return e;
  platform::FolderHandle folder;
  // The root is the folder the administrator's setting names: reached as
  // it stands. Below it nothing is followed.
  if (int e = folder.OpenRoot(platform::LinuxPath(rootLinux), true)) return e;
  std::vector<std::string> names;
  NameComponents(file.Below(), names);
  if (names.empty()) return EINVAL;
  platform::File opened;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string linuxName;
    if (int e = platform::MapName(names[i], false, linuxName)) return e;
    if (linuxName.find('/') != std::string::npos) return EINVAL;
    // The exact name first, as the listing would prefer it: a folder of
    // many entries (a mailbox) is listed only when the name is not there
    // as written and a match in another case is looked for.
    std::string found = linuxName;
    platform::EntryStatus status;
    int err = folder.Status(found, status);
    if (err == ENOENT) {
      platform::FolderIndex index;
      if ((err = index.Read(folder)) == 0) err = index.Find(folder, linuxName, found, status);
    }
    if (err != 0) return err;
    if (status.kind == platform::EntryStatus::Kind::Link) return ELOOP;
    if (i + 1 < names.size()) {
      if (status.kind != platform::EntryStatus::Kind::Folder) return ENOTDIR;
      platform::FolderHandle child;
      if (int e = folder.OpenChild(found, false, 0, child)) return e;
      folder = std::move(child);
      continue;
    }
    // A device, pipe or socket is never opened; the open checks again on
    // its handle that it holds a plain file.
    if (status.kind != platform::EntryStatus::Kind::File) return EINVAL;
    if (int e = folder.OpenFile(found, opened)) return e;
  }
  // A file with a second name may be another's file linked in beside the
  // holder's own (a stored message of another account): only a file with
  // this one name is read. No name at all is a file renamed over since it
  // was opened: its text as it was is read.
  platform::FileInfo info;
  if (int e = opened.Info(info)) return e;
  if (info.links > 1) return EMLINK;
  int64_t size = 0;
  if (int e = opened.Size(size)) return e;
  if (size > maxBytes) return EFBIG;
  // Read up to one byte past the cap: a file that grew since is refused.
  const size_t limit = size_t(maxBytes) + 1;
  content.resize(std::min(size_t(size) + 1, limit));
  size_t got = 0;
  for (;;) {
    if (got == content.size()) {
      if (got >= limit) break;
      content.resize(std::min(content.size() * 2, limit));
    }
    size_t n = 0;
    if (int e = opened.Read(content.data() + got, content.size() - got, n)) {
      content.clear();
      return e;
    }
    g_fileBelowBytes.fetch_add(n, std::memory_order_relaxed);
    if (n == 0) break;
    got += n;
  }
  if (int64_t(got) > maxBytes) {
    content.clear();
    return EFBIG;
  }
  content.resize(got);
  return 0;
}

uint64_t FileBelowBytesRead() { return g_fileBelowBytes.load(std::memory_order_relaxed); }
