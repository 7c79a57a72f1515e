// The index of a folder's names: one listing read into a map from the
// folded name to the names that fold to it.
#include "platform/FolderIndex.h"

#include <algorithm>
#include <cerrno>

namespace platform {

int FolderIndex::Read(const FolderHandle& folder) {
  names_.clear();
  const int error = folder.ForEachName([this](int, const char* name) { Add(name); });
  // Names read before the error are already in the map; dropping them keeps a partial listing from
  // answering lookups.
  if (error != 0) names_.clear();
  return error;
}

int FolderIndex::Read(const LinuxPath& folder) {
  // Cleared here too, since a failed open returns before the other Read can drop the old names.
  names_.clear();
  FolderHandle handle;
  if (int e = handle.OpenRoot(folder, false)) return e;
  return Read(handle);
}

int FolderIndex::Find(std::string_view name, std::string& found) const {
  const auto it = names_.find(FoldedName(name));
  if (it == names_.end()) return ENOENT;
  const std::vector<std::string>& same = it->second;
  // With "Readme" and "README" indexed, "README" finds itself, while "readme" matches neither
  // exactly and gets ENOENT below.
  if (std::find(same.begin(), same.end(), name) != same.end()) {
    found.assign(name);
    return 0;
  }
  if (same.size() != 1) return ENOENT;
  found = same.front();
  return 0;
}

int FolderIndex::Find(const FolderHandle& folder, std::string_view name, std::string& found,
                      EntryStatus& status) const {
  // Reset first, so a failed lookup leaves Kind::Missing rather than an earlier entry's status.
  status = EntryStatus{};
  if (int e = Find(name, found)) return e;
  return folder.Status(found, status);
}

void FolderIndex::Add(std::string_view name) {
  std::vector<std::string>& same = names_[FoldedName(name)];
  // A name recorded twice would make the count 2, and Find would refuse its other spellings as
  // ambiguous.
  if (std::find(same.begin(), same.end(), name) == same.end()) same.emplace_back(name);
}

}  // namespace platform
