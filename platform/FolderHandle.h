// Folders held open by descriptor, for writers that a symbolic link must
// not lead elsewhere: a walk opens its root by name once, then every folder
// below it one component at a time without following a link, and creates,
// links, renames and removes entries relative to the open folder.
//
// Names given to a handle are single Linux components (UTF-8, no "/"), used
// exactly as given; a name is looked up by the file layer's case rule
// through a FolderIndex of the folder. Results are 0 or an errno value.
//
// The calls that change a folder (openat, mkdirat, linkat, renameat,
// unlinkat) go through one replaceable table, FolderSyscallTable(), so tests
// can make any of them fail; file writes and flushes go through the file
// layer's table (FileSyscallTable()).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"

namespace platform {

// What an entry is, its link not followed.
struct EntryStatus {
  enum class Kind { Missing, File, Folder, Link, Other };
  Kind kind = Kind::Missing;
  uint32_t mode = 0;  // permission bits (07777)
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

class FolderHandle {
public:
  FolderHandle() = default;
  ~FolderHandle();
  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Opens an existing folder by its Linux path; links on the way are
  // followed (this is the root a walk starts from), the last component's
  // only with followLink (else a link there gives ELOOP or ENOTDIR).
  int OpenRoot(const LinuxPath& path, bool followLink = true);
  // A second, independent handle on this folder.
  int Reopen(FolderHandle& other) const;
  // Opens the subfolder name of this folder without following a link: a
  // link gives ELOOP, any other non-folder ENOTDIR. With create a missing
  // one is made with mode (less the umask) first.
  int OpenChild(std::string_view name, bool create, unsigned mode, FolderHandle& child) const;

  // What this folder itself is (its device and inode).
  int Self(EntryStatus& status) const;
  // The entry name of this folder, its link not followed.
  int Status(std::string_view name, EntryStatus& status) const;
  // The entries of this folder without "." and "..", sorted by name.
  int List(std::vector<std::pair<std::string, EntryStatus>>& entries) const;

  // Creates the new file name (never through a link; EEXIST when present)
  // with the given permission bits, writes data and, with sync, flushes it.
  // On failure nothing is left behind.
  int WriteNewFile(std::string_view name, std::string_view data, unsigned mode, bool sync) const;
  // Opens the file name of this folder for reading as File::OpenNoFollow
  // does: never through a link (ELOOP), and only a plain file, checked on
  // the open handle (a folder EISDIR, anything else EINVAL).
  int OpenFile(std::string_view name, File& file) const;
  // The same through the file layer's own open (File::OpenNoFollow, so
  // through its replaceable open): path is this folder's Linux path joined
  // with name. The file opened must then be the entry name of this open
  // folder, the same file: reached through a folder on the way that became
  // a link since this folder was opened, it is another, and ELOOP.
  int OpenFile(std::string_view name, const LinuxPath& path, File& file) const;
  // Opens the file at relative below this folder ("/"-separated Linux
  // components, used exactly): every folder on the way is entered as
  // OpenChild enters one and the file is opened by OpenFile, so no link
  // anywhere below this folder is followed (ELOOP). An empty component,
  // "." or ".." gives EINVAL.
  int OpenFileBelow(std::string_view relative, File& file) const;
  // The whole content of the file name, opened by OpenFile.
  int ReadFile(std::string_view name, std::string& data) const;
  // Copies the file from of this folder (opened by OpenFile) to the new
  // file to of folder target as WriteNewFile writes one (mode, flush,
  // nothing left on failure), a piece at a time: never held whole in
  // memory.
  int CopyFileTo(std::string_view from, const FolderHandle& target, std::string_view to, unsigned mode,
                 bool sync) const;
  // Sets the permission bits and, with setOwner, the owner of the file name
  // (not through a link; an owner the caller may not give is left as it is).
  int SetModeAndOwner(std::string_view name, uint32_t mode, bool setOwner, uint32_t uid, uint32_t gid) const;
  // A second name to for the file from (hard link; links not followed);
  // EEXIST when to exists.
  int Link(std::string_view from, std::string_view to) const;
  // Renames from of this folder to name to in folder target (the same file
  // system). With noReplace an existing to gives EEXIST; otherwise a file to
  // is replaced.
  int RenameTo(std::string_view from, const FolderHandle& target, std::string_view to, bool noReplace) const;
  // Moves the entry from of this folder to to in folder target as MoveFile
  // moves one, with no name resolved beyond the two open folders: a link
  // moves as the link; an existing to is replaced when it is a file, but a
  // folder there (or from being a folder) gives EEXIST and a read-only file
  // EACCES, and the same file there leaves both as they are. Across file
  // systems a plain file is copied from its open (OpenFile) into a new
  // file of target (its mode and last-write time kept, flushed), renamed
  // over to, and then removed here; anything else gives EXDEV.
  int MoveTo(std::string_view from, const FolderHandle& target, std::string_view to) const;
  // Removes the file (or link) name.
  int Remove(std::string_view name) const;
  // Removes the empty subfolder name.
  int RemoveFolder(std::string_view name) const;
  // Flushes the folder's own entries.
  int Sync() const;
  // Flushes every file and folder of the file system this folder is on.
  int SyncFileSystem() const;
  // An exclusive lock (flock) on the folder across processes, waiting at
  // most timeout (zero: not at all); EWOULDBLOCK when another holder keeps
  // it. Released by Close.
  int Lock(std::chrono::milliseconds timeout) const;

private:
  // Reads the folder's names through a new open of it (its own position),
  // skipping "." and "..": each(dirFd, name) for every other name. Answers
  // the error that ended the listing, 0 when it was read to its end.
  int ForEachName(const std::function<void(int dirFd, const char* name)>& each) const;

  friend class FolderIndex;
  friend class OwnStateFolder;
  int fd_ = -1;
};

// The replaceable folder-relative system calls. Default entries call the C
// library. Replace entries only while no other thread uses folder handles.
struct FolderSyscalls {
  int (*openat)(int dirFd, const char* name, int flags, unsigned mode);
  int (*mkdirat)(int dirFd, const char* name, unsigned mode);
  int (*linkat)(int fromDirFd, const char* from, int toDirFd, const char* to);
  int (*renameat)(int fromDirFd, const char* from, int toDirFd, const char* to, bool noReplace);
  int (*unlinkat)(int dirFd, const char* name, bool folder);
};
FolderSyscalls& FolderSyscallTable();
// Puts the C library's calls back in every entry.
void ResetFolderSyscalls();

}  // namespace platform
