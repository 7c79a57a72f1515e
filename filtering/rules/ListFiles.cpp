// List files of the rules and the content filters: the one maker of a list
// file's name and the one read of it.
#include "filtering/rules/ListFiles.h"

#include <vector>

#include "core/CommandUnit.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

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
  if (!IsAbsoluteName(config) || !NameComponents(config, configParts)) return std::nullopt;
  // The written text up to its first variable fixes the folder.
  const std::string_view fixed = written.substr(0, written.find("%%"));
  const size_t sep = fixed.find_last_of("\\/");
  const std::string_view folderText = sep == std::string_view::npos ? std::string_view() : fixed.substr(0, sep + 1);
  std::vector<std::string> base, path;
  const bool writtenAbsolute = IsAbsoluteName(written);
  if (!NameComponents(writtenAbsolute ? std::string(folderText) : config + std::string(folderText), base)) return std::nullopt;
  if (!NameComponents(IsAbsoluteName(expanded) ? std::string(expanded) : config + std::string(expanded), path))
    return std::nullopt;
  // Strictly below the fixed folder.
  if (path.size() <= base.size() || !StartsWithParts(path, base)) return std::nullopt;
  // A relative name is walked from the configuration folder when its folder
  // lies below it; otherwise from the fixed folder.
  const std::vector<std::string>& root =
      !writtenAbsolute && StartsWithParts(base, configParts) ? configParts : base;
  std::optional<TFileBelow> file = FileBelow("/" + JoinedComponents(root, 0, root.size()), JoinedComponents(path, root.size(), path.size()));
  if (!file) return std::nullopt;
  return TListFile(std::move(*file));
}

int ReadListFile(const TListFile& file, std::string& content) {
  return ReadFileBelow(file.File(), content, kListFileMaxBytes);
}

uint64_t ListFileBytesRead() { return FileBelowBytesRead(); }
