// The names of one folder read once, for the many lookups a walk makes in
// it: an extraction or a restore looks each of its entries up in the folder
// it lands in, by the file layer's rule (the exact name, else the single
// entry that matches it ignoring case, ASCII letters only). Through the
// index that costs one listing per folder and one step per name, never a
// listing per name. This is the only lookup of a name by that rule in an
// open folder: FolderHandle has none of its own.
//
// The index is what the folder held when it was read, plus the entries its
// holder records as made since (Add); changes by others meanwhile are not
// seen.
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/FolderHandle.h"

namespace platform {

class FolderIndex {
public:
  // Reads the names of the folder's entries ("." and ".." left out): one
  // listing, no status call. What was indexed before is dropped.
  int Read(const FolderHandle& folder);
  // The same for the folder at a Linux path, which must not be a link
  // itself (ELOOP or ENOTDIR then).
  int Read(const LinuxPath& folder);

  // The name of the entry name finds: the exact name, else the single entry
  // that matches it ignoring case. ENOENT when there is none or several.
  int Find(std::string_view name, std::string& found) const;
  // The same, and the status of the entry found (its link not followed),
  // asked of folder, the folder the index was read from.
  int Find(const FolderHandle& folder, std::string_view name, std::string& found, EntryStatus& status) const;

  // Records an entry the holder made in the folder since it was read, with
  // its name exactly as made.
  void Add(std::string_view name);

private:
  // Folded name -> the entries' names that fold to it.
  std::unordered_map<std::u32string, std::vector<std::string>> names_;
};

}  // namespace platform
