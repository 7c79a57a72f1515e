// The file layer: the only place that calls the file system.
//
// Names arrive in the system's form: "\" separators ("/" accepted), 8-bit
// text in the system code page (utf8 = false) or UTF-8 (utf8 = true). They
// become Linux paths at the last moment:
//  - a drive prefix ("C:") is refused with kErrDrivePrefix;
//  - 8-bit names are converted to UTF-8, UTF-8 names pass unchanged;
//  - when a name does not exist exactly, each missing component is looked up
//    case-insensitively in its folder; a single match is used, none or
//    several leave the component as given (so new files get the name as
//    given, and an ambiguous name is "not found").
//
// Rules kept on every call:
//  - a read-only file (no write bit for anyone) cannot be deleted,
//    overwritten, replaced or opened for writing, also by root (EACCES);
//  - listings are sorted by name (byte order);
//  - tree walks can ask not to follow a symbolic link to a folder, and
//    entries report links as links (kAttrSymLink, never kAttrDirectory);
//  - the NoFollow calls (File::OpenNoFollow, ReplaceFileNoFollow,
//    GetEntryInfo) never follow a link as the name's last component, for
//    files in a folder another account may write (a mailbox); a file read
//    from such a folder is opened once by File::OpenNoFollow (or
//    FolderHandle::OpenFile), checked as a plain file on the open handle,
//    and read from that handle.
//
// Results are 0 or an error number (errno values, plus kErrDrivePrefix).
// Every failing call also stores its error for LastFileError().
//
// The writing system calls (open, write, fsync, ftruncate, rename, unlink,
// mkdir, rmdir, link), and the folder reads of the lookups and listings
// (fdopendir, fstatat) go through one replaceable table, FileSyscallTable(), so
// tests can make any of them fail, or count them.
#pragma once
#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/DateTime.h"

struct stat;

namespace platform {

// Attribute bits of the system, as entries report them.
constexpr uint32_t kAttrReadOnly = 0x01;   // no write bit for anyone
constexpr uint32_t kAttrHidden = 0x02;     // name starts with "."
constexpr uint32_t kAttrSystem = 0x04;     // never set
constexpr uint32_t kAttrVolume = 0x08;     // never set
constexpr uint32_t kAttrDirectory = 0x10;  // a folder (not a link to one)
constexpr uint32_t kAttrArchive = 0x20;    // every entry that is not a folder
constexpr uint32_t kAttrSymLink = 0x400;   // a symbolic link (reparse point)

// Error number for a name with a drive prefix such as "C:".
constexpr int kErrDrivePrefix = 0x10001;

// The text of an error number (errno values and kErrDrivePrefix).
std::string FileErrorText(int error);
// The error of the last failing call of this layer on this thread (0 when
// none failed yet).
int LastFileError();

// Lexical mapping of a system name to a Linux path: drive prefix refused,
// 8-bit text converted, "\" -> "/". Empty names give ENOENT, names holding a
// NUL byte EINVAL.
int MapName(std::string_view name, bool utf8, std::string& linuxPath);
// MapName plus the case-insensitive lookup of existing components.
int ResolveName(std::string_view name, bool utf8, std::string& linuxPath);

struct FileInfo {
  bool isDir = false;   // a folder (through a link, for GetFileInfo)
  bool isLink = false;  // the entry itself is a symbolic link
  bool readOnly = false;
  int64_t size = 0;  // bytes; 0 for folders
  int64_t mtimeSec = 0;  // last write, Unix seconds
  int32_t mtimeNsec = 0;
  uint32_t attr = 0;      // kAttr* bits
  TDosDateTime dosTime = 0;  // last write as a local DOS stamp; 0 outside 1980-2107
  uint64_t device = 0;       // with inode: which file this is
  uint64_t inode = 0;
  uint64_t links = 0;        // names the file has; 0 for an open file since removed
};

// Information on an existing file or folder; links are followed.
int GetFileInfo(std::string_view name, bool utf8, FileInfo& info);
// Information on the entry itself: a symbolic link is not followed (isLink
// and kAttrSymLink, its own time, size 0, never a folder).
int GetEntryInfo(std::string_view name, bool utf8, FileInfo& info);
// Creation time of a file or folder (statx birth time; the last-write time
// where the file system keeps none).
int GetCreationTime(std::string_view name, bool utf8, int64_t& unixSeconds, int32_t& nsec);
// What tells one content of a file from another without reading it: its
// size, last write to the nanosecond and creation time (as GetCreationTime
// gives it), from one system call and without a local-time conversion (so
// without the C library's time-zone lock). exists is false, the rest 0, for
// a missing name or a folder.
struct FileStamp {
  bool exists = false;
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int32_t mtimeNsec = 0;
  int64_t birthSec = 0;
  int32_t birthNsec = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp GetFileStamp(std::string_view name, bool utf8);
// Sets the last-write time of an existing file (not a folder); the access
// time is kept. The file must be writable (read-only files are refused).
int SetFileModifyTime(std::string_view name, bool utf8, int64_t unixSeconds);

// Deletes a file or a symbolic link (never what it points to). Folders give
// EISDIR, read-only files EACCES.
int DeleteFile(std::string_view name, bool utf8);
// Creates one folder (the parent must exist).
int CreateDir(std::string_view name, bool utf8);
// Removes an empty folder.
int RemoveDir(std::string_view name, bool utf8);
// Copies a file's content, permission bits and last-write time. With
// failIfExists an existing target gives EEXIST; otherwise the target is
// replaced whole (temporary file and rename), never left half-written.
int CopyFile(std::string_view source, std::string_view target, bool utf8, bool failIfExists);
// Moves (renames) a file or folder; an existing target file is replaced
// (not a folder, not a read-only file). Across file systems a file is copied
// and the source deleted. A change of case only renames.
int MoveFile(std::string_view source, std::string_view target, bool utf8);
// Moves (renames) a file or folder to a name that must be free: an existing
// target of any kind gives EEXIST and both stay as they were. Through the
// renameNoReplace entry (renameat2 RENAME_NOREPLACE); where the file system
// refuses that, a file is linked to the new name and unlinked from the old
// one (still never replacing), and only a folder, or a file system without
// hard links, falls back to a check and a rename. Within one file system
// only (EXDEV otherwise).
int MoveFileNoReplace(std::string_view source, std::string_view target, bool utf8);

struct DirEntry {
  std::string name;  // the Linux name (UTF-8), without folder
  FileInfo info;     // of the entry itself; a link reports its target's size and time
};

// Entries of a folder without "." and "..", sorted by name. With
// followLink false a folder that is itself a symbolic link gives ENOTDIR.
int ListDir(std::string_view dir, bool utf8, std::vector<DirEntry>& out, bool followLink = true);
// Directory search: pattern is a folder and a mask ("dir\*.txt"). A mask
// without wildcards finds the one entry of that name (case-insensitively
// when needed). A mask with wildcards lists the folder, "." and ".." first
// when the mask matches them. ENOENT when nothing is found.
int FindFiles(std::string_view pattern, bool utf8, std::vector<DirEntry>& out,
              bool followLink = true);
// The mask rules of the search: case-insensitive, "*" any run, "?" one
// character, "*" and "*.*" match every name, and "x.*" also matches "x".
bool MatchesMask(std::string_view name, std::string_view mask);
// Case-insensitive comparison of two UTF-8 names as the lookup does it.
bool NamesEqualIgnoreCase(std::string_view a, std::string_view b);
// The form two names share exactly when NamesEqualIgnoreCase holds for
// them: the key of an index of names (FolderIndex).
std::u32string FoldedName(std::string_view name);

// ---- Linux paths, for walks
// A walk resolves its root once (ResolveName) and joins the names its
// listings return with "/" (JoinLinuxPath). Such a path is used as it
// stands: nothing is mapped, a "\" in a listed name is an ordinary
// character, and there is no case-insensitive lookup (listed names are
// exact). The rules above (read-only files, links, sorting) hold the same.
struct LinuxPath {
  explicit LinuxPath(std::string p) : path(std::move(p)) {}
  std::string path;
};

// dir + "/" + name (no second "/" when dir ends with one).
std::string JoinLinuxPath(std::string_view dir, std::string_view name);
// The system form ("\" separators) of a Linux path, when it has one: false
// when a component holds a "\" (it would read as two components).
bool SystemFormOfLinuxPath(std::string_view linuxPath, std::string& systemName);
// The 8-bit system name (Windows-1252) of one listed name (a UTF-8 Linux
// component), when it names the same entry again through MapName: false
// for a name holding "\" or a character the code page lacks.
bool SystemNameOfListedName(std::string_view linuxName, std::string& systemName);

int GetFileInfo(const LinuxPath& path, FileInfo& info);
// Information on the entry at a Linux path itself (a link not followed),
// as GetEntryInfo gives it for a system name.
int GetEntryInfo(const LinuxPath& path, FileInfo& info);
// True when both paths exist and name the same file or folder (links
// followed).
bool SameEntry(const LinuxPath& a, const LinuxPath& b);
int ListDir(const LinuxPath& dir, std::vector<DirEntry>& out, bool followLink = true);
// The entries of folder dir that match mask, as FindFiles finds them.
int FindFiles(const LinuxPath& dir, std::string_view mask, std::vector<DirEntry>& out,
              bool followLink = true);
int DeleteFile(const LinuxPath& path);
int CreateDir(const LinuxPath& path);
int RemoveDir(const LinuxPath& path);
// The copy is on the disk before the answer; without syncFolder its new
// folder entry is left to the file system's own write-back, as a stored
// message's is.
int CopyFile(const LinuxPath& source, const LinuxPath& target, bool failIfExists, bool syncFolder = true);
// Flushes everything written to the file system path lies on (a folder or
// file on it): one flush for many files written before it.
int SyncFileSystem(const LinuxPath& path);
// As CopyFile, but nothing is flushed: for copies that are made again from
// their source whenever needed. The target is still replaced whole, never
// left half-written while the system runs.
int CopyFileUnflushed(const LinuxPath& source, const LinuxPath& target, bool failIfExists);
int MoveFile(const LinuxPath& source, const LinuxPath& target);
// MoveFileNoReplace for Linux paths used as they stand (no
// case-insensitive lookup).
int MoveFileNoReplace(const LinuxPath& source, const LinuxPath& target);

// A file named only to be read: made from any system name, and taken only
// by the calls that open a file for reading or tell what it is. It gives
// no name back, so a path held behind a type of its own (a queue's message
// file) stays read-only when it is read through this view.
class ReadOnlyPath {
public:
  ReadOnlyPath() = default;
  ReadOnlyPath(std::string name, bool utf8 = false) : name_(std::move(name)), utf8_(utf8) {}
  ReadOnlyPath(const char* name) : name_(name ? name : "") {}
  ReadOnlyPath(std::string_view name) : name_(name) {}
  bool Empty() const { return name_.empty(); }

private:
  std::string name_;
  bool utf8_ = false;
  friend class File;
  friend int GetFileInfo(const ReadOnlyPath& path, FileInfo& info);
  friend FileStamp GetFileStamp(const ReadOnlyPath& path);
  friend bool SameName(const ReadOnlyPath& a, const ReadOnlyPath& b);
};

// GetFileInfo and GetFileStamp of a file named to be read.
int GetFileInfo(const ReadOnlyPath& path, FileInfo& info);
FileStamp GetFileStamp(const ReadOnlyPath& path);
// Whether two read views name the same file by the same text.
bool SameName(const ReadOnlyPath& a, const ReadOnlyPath& b);

enum class FileAccess { Read, Write, ReadWrite };
enum class FileCreate {
  OpenExisting,      // ENOENT when missing
  CreateOrTruncate,  // created when missing, emptied when present
  CreateNew,         // EEXIST when present (O_EXCL)
  OpenOrCreate,      // created when missing, kept when present
};

// An open file. Closed by its destructor; Close reports the close error.
class File {
public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens a file by its system name. secret creates a new file with mode
  // 0600 (else 0666 less the umask). Writing access to a read-only file and
  // opening a folder fail.
  int Open(std::string_view name, bool utf8, FileAccess access, FileCreate create,
           bool secret = false);
  // The one open of a file in a folder another account may write (a
  // mailbox, a folder being packed or copied, a file a caller names): a
  // symbolic link as the name's last component is never followed (ELOOP,
  // also where a new file would be created: O_NOFOLLOW), and the open
  // handle itself must hold a plain file (fstat): a folder gives EISDIR,
  // a device, FIFO or socket EINVAL, so what is read is the file that was
  // checked and a stream without end is never read.
  int OpenNoFollow(std::string_view name, bool utf8, FileAccess access, FileCreate create,
                   bool secret = false);
  // The same for a Linux path used as it stands.
  int OpenNoFollow(const LinuxPath& path, FileAccess access, FileCreate create, bool secret = false);
  // As Open, for a Linux path used as it stands.
  int Open(const LinuxPath& path, FileAccess access, FileCreate create, bool secret = false);
  // Opens a file named to be read, for reading only (it must exist).
  int OpenRead(const ReadOnlyPath& path);
  // The same, never following a symbolic link (as OpenNoFollow).
  int OpenReadNoFollow(const ReadOnlyPath& path);
  bool IsOpen() const { return fd_ >= 0; }

  // Reads up to size bytes; got is less than size only at the end of the file.
  int Read(void* buffer, size_t size, size_t& got);
  // Writes all of data or fails.
  int Write(const void* data, size_t size);
  int Seek(int64_t position);
  int Tell(int64_t& position);
  int Size(int64_t& size);
  // What GetFileInfo tells of the open file (its name left empty).
  int Info(FileInfo& info);
  // Sets the last-write time (seconds since 1970); the access time stays.
  int SetModifyTime(int64_t unixSeconds);
  // The same to the nanosecond.
  int SetModifyTime(int64_t unixSeconds, int32_t nanoseconds);
  int Truncate(int64_t size);
  int Sync();
  int Close();

private:
  friend class FolderHandle;
  // Takes fd (opened for reading without following a link) when the
  // checks of OpenNoFollow pass on it; closes it otherwise.
  int AdoptNoFollow(int fd);
  friend int CopyFile(File&, const LinuxPath&, bool, bool);
  friend int CreateUniqueFile(std::string_view, bool, std::string_view, std::string_view, bool,
                              File&, std::string&);
  friend int LockFile(File&, bool);
  friend int TryLockFile(File&, bool);
  friend bool IsSameFile(File&, const LinuxPath&);
  friend int RestrictToOwner(File&);
  friend int UnlockFile(File&);
  friend bool IsSameFile(File&, std::string_view, bool);
  friend class OwnStateFile;
  int fd_ = -1;
};

// Replaces a file whole: writes data to a new temporary file in the same
// folder, flushes it, then renames it over the old one. On any failure the
// old file is untouched and the temporary file removed. A new file gets mode
// 0600 with secret (else 0666 less the umask); an existing one keeps its mode
// and owner, less the group's and others' rights with secret. A read-only
// target gives EACCES; a link is followed.
int ReplaceFile(std::string_view name, bool utf8, std::string_view data, bool secret = false);
// As ReplaceFile, but a symbolic link at name is not followed: the rename
// replaces the link itself by the new file (created as a new file is), and
// the link's target is neither read nor changed.
int ReplaceFileNoFollow(std::string_view name, bool utf8, std::string_view data, bool secret = false);
// Writes data over the start of a small file and cuts the file to data's
// length, for a file of a few lines rewritten often under its caller's
// lock: no new file, no rename. A missing file is created (0666 less the
// umask); a link in its place, a file with more than one name, or anything
// but a writable plain file is replaced whole as ReplaceFileNoFollow
// does. Nothing is flushed to the disk. A process killed between the write
// and the cut leaves data followed by the tail of the old content, so its
// readers take a fixed number of lines and ignore the rest.
int RewriteSmallFileNoFollow(std::string_view name, bool utf8, std::string_view data);
// The same with a change of the old content, read and written through one
// open: change gets the first readLimit bytes of the file (empty for a
// missing file or a link) and answers the new content.
int UpdateSmallFileNoFollow(std::string_view name, bool utf8, size_t readLimit,
                            const std::function<std::string(std::string_view old)>& change);

// Copies the plain file open as source, from its current position, to
// target as CopyFile does (content, permission bits, last-write time; the
// target replaced whole or, with failIfExists, EEXIST): the copy of a file
// opened once through OpenNoFollow, never of whatever its name gives later.
int CopyFile(File& source, const LinuxPath& target, bool failIfExists, bool syncFolder = true);
// Creates a new file with a unique name in folder dir: prefix + random
// letters + suffix, opened read-write with O_EXCL. name receives the full
// name in the form dir was given in ("\" added between).
int CreateUniqueFile(std::string_view dir, bool utf8, std::string_view prefix,
                     std::string_view suffix, bool secret, File& file, std::string& name);

// The replaceable writing system calls. Default entries call the C library.
// Replace entries only while no other thread uses the file layer.
struct FileSyscalls {
  int (*open)(const char* path, int flags, unsigned mode);
  long (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, int64_t size);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, unsigned mode);
  int (*rmdir)(const char* path);
  int (*link)(const char* from, const char* to);
  // renameat2 with RENAME_NOREPLACE: -1 and errno EEXIST when to exists.
  int (*renameNoReplace)(const char* from, const char* to);
  // Flushes the whole file system the descriptor's file lies on.
  int (*syncfs)(int fd);
  // Starts reading the entries of the folder open as fd (fdopendir; the
  // listing then owns fd). Every listing of a folder starts here.
  DIR* (*fdopendir)(int fd);
  // The status of an entry (fstatat); the lookups and listings ask it with
  // AT_SYMLINK_NOFOLLOW.
  int (*fstatat)(int dirFd, const char* name, struct stat* st, int flags);
};
FileSyscalls& FileSyscallTable();
// Puts the C library's calls back in every entry.
void ResetFileSyscalls();

// Takes the group's and others' rights away from an open file (a file that
// holds a password or key, written in place).
int RestrictToOwner(File& file);
// Takes others' rights away from a folder (the group keeps its own):
// folders of the configuration are not listable by other accounts.
int CloseFolderToOthers(const LinuxPath& dir);

// ---- Locks across processes
// Advisory whole-file locks (flock) on an open file. A lock taken through
// one open excludes those taken through any other open of the same file,
// in this process or another; closing the file releases it. LockFile waits
// for the lock (exclusive, or shared with other readers) at most
// kFileLockTimeout, so a lock held for good by a stuck or hostile process
// cannot hang its callers: then ETIMEDOUT.
inline constexpr std::chrono::milliseconds kFileLockTimeout{10000};
int LockFile(File& file, bool exclusive);
// Takes the lock at once or not at all: 0, or EWOULDBLOCK while another
// open of the file holds a lock that excludes it.
int TryLockFile(File& file, bool exclusive);
// Shortens LockFile's wait (tests); zero puts kFileLockTimeout back.
void SetFileLockTimeoutForTest(std::chrono::milliseconds timeout);
// flock(fd, op) (LOCK_SH or LOCK_EX), tried again after short pauses until
// timeout has passed: false with errno EWOULDBLOCK when the time is up,
// else with flock's error. The wait is real time, whatever clock is
// injected: the holder is another thread or process.
bool LockFdWithin(int fd, int op, std::chrono::milliseconds timeout);
int UnlockFile(File& file);
// True when name (looked up as Open would) still names the open file: a
// file replaced whole (ReplaceFile) while the caller waited for its lock is
// no longer the one the name gives, and the caller opens it again.
bool IsSameFile(File& file, std::string_view name, bool utf8);
// The same for a Linux path used as it stands (no case-insensitive lookup).
bool IsSameFile(File& file, const LinuxPath& path);

}  // namespace platform
