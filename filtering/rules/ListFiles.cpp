// List files of the rules and the content filters: the one maker of a list
// file's name and the one read of it.
#include "filtering/rules/ListFiles.h"

#include <atomic>
#include <cerrno>
#include <vector>

#include "core/CommandUnit.h"
#include "platform/FileSystem.h"
#include "platform/FolderHandle.h"
#include "platform/FolderIndex.h"

namespace {

std::atomic<uint64_t> g_listFileBytes{0};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The components of a name, "\" and "/" as one separator, "." dropped and
// ".." taken back; false when ".." climbs above the first component.
bool Components(std::string_view name, std::vector<std::string>& parts) {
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
    if (IsSeparator(c)) flush();
    else part += c;
  }
  flush();
  return ok;
}

std::string Joined(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += (i > from ? "/" : "") + parts[i];
  return out;
}

bool StartsWithParts(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
  if (prefix.size() > whole.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (whole[i] != prefix[i]) return false;
  return true;
}

bool HasDrivePrefix(std::string_view name) { return name.size() >= 2 && name[1] == ':'; }
bool IsAbsoluteName(std::string_view name) { return !name.empty() && IsSeparator(name[0]); }

}  // namespace

std::optional<TListFile> ListFileOf(std::string_view written, std::string_view expanded) {
  if (expanded.empty() || HasDrivePrefix(written) || HasDrivePrefix(expanded)) return std::nullopt;
  if (expanded.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string config = GetConfigDir();
  std::vector<std::string> configParts;
  if (!IsAbsoluteName(config) || !Components(config, configParts)) return std::nullopt;
  // The written text up to its first variable fixes the folder.
  const std::string_view fixed = written.substr(0, written.find("%%"));
  const size_t sep = fixed.find_last_of("\\/");
  const std::string_view folderText = sep == std::string_view::npos ? std::string_view() : fixed.substr(0, sep + 1);
  std::vector<std::string> base, path;
  const bool writtenAbsolute = IsAbsoluteName(written);
  if (!Components(writtenAbsolute ? std::string(folderText) : config + std::string(folderText), base)) return std::nullopt;
  if (!Components(IsAbsoluteName(expanded) ? std::string(expanded) : config + std::string(expanded), path))
    return std::nullopt;
  // Strictly below the fixed folder.
  if (path.size() <= base.size() || !StartsWithParts(path, base)) return std::nullopt;
  // A relative name is walked from the configuration folder when its folder
  // lies below it; otherwise from the fixed folder.
  const std::vector<std::string>& root =
      !writtenAbsolute && StartsWithParts(base, configParts) ? configParts : base;
  return TListFile("/" + Joined(root, 0, root.size()), Joined(path, root.size(), path.size()));
}

int ReadListFile(const TListFile& file, std::string& content) {
  content.clear();
  std::string rootLinux;
  if (int e = platform::ResolveName(file.Root(), false, rootLinux)) return e;
  platform::FolderHandle folder;
  // The root is the folder the administrator's text names: reached as it
  // stands. Below it nothing is followed.
  if (int e = folder.OpenRoot(platform::LinuxPath(rootLinux), true)) return e;
  std::vector<std::string> names;
  Components(file.Below(), names);
  if (names.empty()) return EINVAL;
  platform::File opened;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string linuxName;
    if (int e = platform::MapName(names[i], false, linuxName)) return e;
    if (linuxName.find('/') != std::string::npos) return EINVAL;
    platform::FolderIndex index;
    if (int e = index.Read(folder)) return e;
    std::string found;
    platform::EntryStatus status;
    if (int e = index.Find(folder, linuxName, found, status)) return e;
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
  int64_t size = 0;
  if (int e = opened.Size(size)) return e;
  if (size > kListFileMaxBytes) return EFBIG;
  // Read up to one byte past the cap: a file that grew since is refused.
  content.resize(size_t(size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == content.size()) {
      if (int64_t(got) > kListFileMaxBytes) break;
      content.resize(std::min<size_t>(content.size() * 2, size_t(kListFileMaxBytes) + 1));
    }
    size_t n = 0;
    if (int e = opened.Read(content.data() + got, content.size() - got, n)) {
      content.clear();
      return e;
    }
    g_listFileBytes.fetch_add(n, std::memory_order_relaxed);
    if (n == 0) break;
    got += n;
  }
  if (int64_t(got) > kListFileMaxBytes) {
    content.clear();
    return EFBIG;
  }
  content.resize(got);
  return 0;
}

uint64_t ListFileBytesRead() { return g_listFileBytes.load(std::memory_order_relaxed); }
