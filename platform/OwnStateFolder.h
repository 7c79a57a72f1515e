// The one way to a folder whose files the library reads back after a crash
// (a restore's journal and staged copies): a folder this library made for
// itself, or one checked to be such. Code that acts on such state takes an
// OwnStateFolder, which only Create and Open below make, so a folder found
// by name alone can never reach it.
//
// Open checks, on the open handle (never through a link): a folder, owned
// by this process's effective user, with permission bits exactly 0700 (as
// Create leaves it, whatever the umask). A folder another account made, or
// one opened to others, is refused with EPERM.
#pragma once
#include <string>
#include <string_view>

#include "platform/FolderHandle.h"

namespace platform {

class OwnStateFolder {
public:
  OwnStateFolder(OwnStateFolder&&) noexcept = default;
  OwnStateFolder& operator=(OwnStateFolder&&) noexcept = default;

  // Makes a new folder in parent named prefix followed by idLength random
  // lowercase hex digits (a name no one can guess beforehand; an existing
  // name is never taken over), mode 0700. 0 or an errno value; id gets the
  // digits.
  static int Create(const FolderHandle& parent, std::string_view prefix, size_t idLength, OwnStateFolder& out,
                    std::string& id);
  // Opens the existing folder name of parent as described above: 0, EPERM
  // when it is not this process's own private folder, else an errno value.
  static int Open(const FolderHandle& parent, std::string_view name, OwnStateFolder& out);
  // The same for a folder by its Linux path (its last component not a link).
  static int Open(const LinuxPath& path, OwnStateFolder& out);

  // An empty holder, for an out argument; it opens nothing.
  static OwnStateFolder None() { return OwnStateFolder(); }

  bool IsOpen() const { return folder_.IsOpen(); }
  const FolderHandle& Folder() const { return folder_; }

private:
  OwnStateFolder() = default;
  // The checks of Open, on an open folder.
  static int Check(const FolderHandle& folder);

  FolderHandle folder_;
};

}  // namespace platform
