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

// The one way to a single state file the library reads back after a crash
// (a journal, a marker, a retry entry, a lock's owner record) where it has
// no folder of its own: the file opened without following a link and
// checked on its handle as a plain file of this process's effective user
// that no other account may write (no group or other write bit) and that
// has one name only. Anything else is EPERM and is never read. Readers of
// such state take an OwnStateFile, which only these calls make.
class OwnStateFile {
public:
  OwnStateFile(OwnStateFile&&) noexcept = default;
  OwnStateFile& operator=(OwnStateFile&&) noexcept = default;

  // Opens the existing file (system name, or Linux path) for reading, or
  // with write for reading and writing, and checks it.
  static int Open(std::string_view systemName, bool write, OwnStateFile& out);
  static int Open(const LinuxPath& path, bool write, OwnStateFile& out);
  // Takes a file the caller opened (without following a link) once the
  // same checks pass on it; file is left closed otherwise too.
  static int Adopt(File& file, OwnStateFile& out);
  static OwnStateFile None() { return OwnStateFile(); }

  bool IsOpen() const { return file_.IsOpen(); }
  File& Handle() { return file_; }
  // At most limit bytes from the start of the file.
  int ReadAll(std::string& text, size_t limit);

  // The checks alone, for a record kept inside a file that also holds
  // other data (read only when they pass): 0 or EPERM.
  static int Check(const File& file);

private:
  OwnStateFile() = default;

  File file_;
};

}  // namespace platform
