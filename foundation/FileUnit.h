// File helpers: every file and folder access of the system goes through
// these routines (and through platform/FileSystem.h below them).
//
// Names: nearly every routine takes a flag utf8. Without it names are 8-bit
// text in the system code page; with it they are UTF-8. Paths use "\" ("/"
// is accepted); relative names count from the current folder; a drive
// prefix ("C:") is refused. Names of any length are used whole (none is cut
// to 255 characters). Failures are reported by the result (false, -1, 0 or
// an error number), never thrown; platform::LastFileError() holds the error
// of the last failing call of this thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/FileSystem.h"

// Attribute bits of directory entries.
constexpr int32_t faReadOnly = 0x01;
constexpr int32_t faHidden = 0x02;   // names starting with "."
constexpr int32_t faSysFile = 0x04;  // never set
constexpr int32_t faVolumeID = 0x08;  // never set
constexpr int32_t faDirectory = 0x10;
constexpr int32_t faArchive = 0x20;   // every entry that is not a folder
constexpr int32_t faSymLink = 0x400;  // a symbolic link (never with faDirectory)
constexpr int32_t faAnyFile = 0x3F;

// ---- Single files and folders ---------------------------------------------

// Copies a file (content, permission bits, last-write time); an existing
// target is replaced whole unless failIfExists.
bool CopyFileByName(const std::string& source, const std::string& target, bool failIfExists,
                    bool utf8);
// Moves a file or folder; may copy across file systems; replaces an existing
// target file.
bool MoveFileByName(const std::string& source, const std::string& target, bool utf8);
// Deletes a file (false for folders and read-only files).
bool DeleteFileByName(const std::string& name, bool utf8);
// Creates one folder; its parent must exist.
bool CreateDirByName(const std::string& dir, bool utf8);
// Removes an empty folder.
bool RemoveDirByName(const std::string& dir, bool utf8);
// True when path is a folder (a trailing "\" is accepted).
bool DirExistsByName(const std::string& path, bool utf8);
// DOS date-time of a file's last write; -1 when it is missing, a folder, or
// dated outside 1980-2107.
platform::TDosDateTime GetFileAgeByName(const std::string& name, bool utf8);
// True for an existing file (any date), false for folders.
bool FileExistsByName(const std::string& name, bool utf8);
// The same for a file named to be read.
bool FileExistsByName(const platform::ReadOnlyPath& name);
// Size in bytes of the first entry a directory search for name finds (name
// may hold wildcards; a folder gives 0); -1 when nothing is found.
int64_t GetFileSizeByName(const std::string& name, bool utf8);
// The size of a file named to be read; -1 when it is missing or a folder.
int64_t ReadableFileSize(const platform::ReadOnlyPath& name);
int64_t GetFileSizeByNameWide(const std::string& name, bool utf8);
// DOS date-time of the last write of the first entry found (file or
// folder); 0 when nothing is found.
platform::TDosDateTime GetFileDateByName(const std::string& name, bool utf8);
platform::TDosDateTime GetFileDateByNameWide(const std::string& name, bool utf8);
// Sets the last-write time of an existing, writable file (not a folder) to
// a local DOS date-time; false when it cannot be opened for writing or the
// stamp is not a valid date.
bool SetFileDateByName(const std::string& name, platform::TDosDateTime dosDateTime, bool utf8);
// Creation time of a folder (local day count at 2-second resolution); 0 when
// missing or not a folder. A trailing separator is removed first.
platform::TDateTime GetDirCreationDateByName(const std::string& path, bool utf8);

// ---- Directory search with UTF-8 names ---------------------------------------

struct TFindState;  // the open search: its sorted entries and position

struct TSearchRecUTF8 {
  platform::TDosDateTime Time = 0;  // last write, local
  int64_t Size = 0;                 // bytes; 0 for folders
  int32_t Attr = 0;                 // fa* bits
  std::string Name;                 // UTF-8, without folder
  int32_t ExcludeAttr = 0;          // entries with any of these bits are skipped
  std::shared_ptr<TFindState> FindHandle;  // empty once closed
  platform::DirEntry FindData;             // the current entry
};

// Starts a search; path is a folder and a mask ("dir\*.txt", UTF-8).
// ExcludeAttr = the hidden, system, volume and directory bits (0x1E) not in
// includeAttr. Returns 0 with the first entry in rec, or an error number
// (ENOENT when nothing matches); on failure the search is already closed.
// "." and ".." are found (as folders) when the mask matches them.
int FindFirstWide(const std::string& path, int32_t includeAttr, TSearchRecUTF8& rec);
// 0 with the next entry in rec, or an error number (ENOENT at the end).
int FindNextWide(TSearchRecUTF8& rec);
// Closes the search; a second call does nothing.
void FindCloseWide(TSearchRecUTF8& rec);
// Skips entries whose attributes hit ExcludeAttr, then fills Time, Size,
// Attr and Name from the current entry; 0, or ENOENT when none is left.
int FillSearchRecWide(TSearchRecUTF8& rec);

// ---- Record files ---------------------------------------------------------

// How OpenFileRecWide opens: 0 read an existing file, 1 write an existing
// file, 2 read and write an existing file, 3 create or truncate, then read
// and write.
enum TFileRecOpenMode : int {
  frmRead = 0,
  frmWrite = 1,
  frmReadWrite = 2,
  frmCreate = 3,
};

enum class TFileRecState { Closed, Input, Output, InOut };

// A file opened in records of RecSize bytes (1 for byte files). Positions
// and sizes are counted in records. A failing operation leaves an error
// number in IOResult (0 = success), which the caller reads and clears with
// FileRecIOResult.
struct TFileRec {
  std::string Name;  // the assigned name, 8-bit or UTF-8 as the opening call says
  int RecSize = 128;
  TFileRecState State = TFileRecState::Closed;
  int IOResult = 0;
  platform::File Handle;
};

// Sets the name of a closed file variable.
void AssignFileRec(TFileRec& f, const std::string& name);
// Returns the I/O result and clears it.
int FileRecIOResult(TFileRec& f);
// Closes the file; a close failure is recorded in the I/O result. False when
// it was not open or the close failed.
bool CloseFileRec(TFileRec& f);

// Size of the file in records; -1 (and the I/O result set) on failure.
int64_t FileRecSize64(TFileRec& f);
// Current position in records; -1 on failure.
int64_t FileRecPos64(TFileRec& f);
// Moves to recordNumber * RecSize from the start; a failure sets the I/O
// result.
void FileRecSeek64(TFileRec& f, int64_t recordNumber);
// Reads up to count records into buffer; returns the number of whole
// records read (fewer only at the end of the file). A trailing partial
// record is left unread.
int64_t FileRecRead(TFileRec& f, void* buffer, int64_t count);
// Writes count records; returns the number written (all, or 0 with the I/O
// result set).
int64_t FileRecWrite(TFileRec& f, const void* buffer, int64_t count);
// Cuts the file at the current position.
void FileRecTruncate(TFileRec& f);
// True at or beyond the end of the file (or when not open).
bool FileRecEof(TFileRec& f);

// Opens f.Name (UTF-8) with the given record size and mode: state Input for
// mode 0, Output for 1, InOut for 2 and 3; the I/O result is 0 or the error
// (state Closed on failure). True on success. Others may read meanwhile.
bool OpenFileRecWide(TFileRec& f, int recordSize, TFileRecOpenMode mode);
// Opens the existing file f.Name with mode = the file-open mode of this
// thread (0 read, 1 write, 2 read-write; higher counts as 2).
bool ResetFileByName(TFileRec& f, int recordSize, bool utf8);
// Creates or truncates f.Name, opened for reading and writing.
bool RewriteFileByName(TFileRec& f, int recordSize, bool utf8);

// The file-open mode ResetFileByName uses (0 read-only, 1 write-only, 2
// read-write; 2 until set). It belongs to the calling thread: callers set it
// right before each open.
int FileOpenMode();
void SetFileOpenMode(int mode);

// ---- Trees ------------------------------------------------------------------

// Deletes every file of dir matching mask (empty = "*.*"), with recursive
// also the matching subfolders' trees, then dir itself. True when dir was
// removed, so any file that could not go (a read-only one) gives false.
// Symbolic links are deleted as links; their targets are never touched.
bool DeleteDirTree(const std::string& dir, const std::string& mask, bool recursive, bool utf8);
bool DeleteDirTreeWide(const std::string& dir, const std::string& mask, bool recursive);

// Copies (or with move, moves) every file of sourceRoot + subPath into
// targetRoot + subPath (created with its parents), with recursive also the
// subfolders. Existing targets are replaced. True when every copy or move
// succeeded. Each failure appends subPath + name + ": " + the error text +
// CR LF to errorLog when one is given. A symbolic link is moved as a link,
// but never copied (that counts as a failure). Moving leaves the emptied
// source folders in place.
bool CopyDirTree(const std::string& sourceRoot, const std::string& targetRoot,
                 const std::string& subPath, bool recursive, bool move, bool utf8,
                 std::string* errorLog = nullptr);
bool CopyDirTreeWide(const std::string& sourceRoot, const std::string& targetRoot,
                     const std::string& subPath, bool recursive, bool move,
                     std::string* errorLog = nullptr);

// ---- Whole files and paths ----------------------------------------------------

// The whole file as bytes; empty when the name is empty, the file cannot be
// opened or a read fails. With deleteAfter the file is deleted once read.
std::string LoadFileToString(const std::string& fileName, bool deleteAfter = false,
                             bool utf8 = false);
// As LoadFileToString, telling a failure (false) from an empty file.
bool TryLoadFileToString(const std::string& fileName, std::string& content,
                         bool deleteAfter = false, bool utf8 = false);
// The same for a file named to be read (opened for reading only).
bool TryLoadReadableFile(const platform::ReadOnlyPath& name, std::string& content);
// The lines of a text file (LF or CR LF), without their line ends, appended
// to lines; false when the name is empty or the file cannot be read.
bool TryLoadFileLines(const std::string& fileName, std::vector<std::string>& lines);
// Writes text as the file's whole content (replaced atomically: a failure
// leaves the old file whole) or, with append, at its end (a failure leaves
// the old content as it was). With deleteIfEmpty and an empty text the file
// is deleted instead. Missing folders are created. secret gives a new file
// mode 0600. True when written (or deleted).
bool SaveStringToFile(const std::string& text, const std::string& fileName,
                      bool deleteIfEmpty = false, bool append = false, bool utf8 = false,
                      bool secret = false);

// Makes a folder path end in exactly one "\" (withTrailingBackslash) or in
// none; slashesToBackslashes turns "/" into "\" first. Empty stays empty.
std::string NormalizeDirPath(const std::string& path, bool withTrailingBackslash,
                             bool slashesToBackslashes);
// True when path starts with "/" or "\" or holds a ":" anywhere.
bool IsAbsolutePath(const std::string& path);
// The folder part of a name, up to and including its last "\" or "/";
// empty when it has none.
inline std::string FolderPartOf(const std::string& name) {
  const size_t pos = name.find_last_of("\\/");
  return pos == std::string::npos ? std::string() : name.substr(0, pos + 1);
}
// Creates every missing level of a folder path; true when it exists
// afterwards. A ":" splits the path as a drive does, so a path with a part
// ending in ":" (or holding one past a drive prefix) cannot be made: false,
// and nothing is made. Runs of "\" count as one.
bool ForceDirectoriesByName(const std::string& dir, bool utf8);
// The step of ForceDirectoriesByName: makes the missing levels from the top
// down; true when every one was made (or found made). Nothing is made for an
// empty path, the root or a bare drive ("C:").
bool ForceDirectoriesStep(const std::string& dir, bool utf8);
// Makes a folder and its missing levels, each level it makes with mode 0700
// whatever the umask (levels that exist keep their modes); a level another
// process made meanwhile counts as made. The folder's own last level is
// never followed as a symbolic link: a link (or a file) in its place gives
// false, also when it was planted between the check and the use. True when
// the folder is a real folder afterwards. A drive prefix, the root and an
// empty name give false.
bool ForcePrivateDirectoriesByName(const std::string& dir, bool utf8);
// Takes others' rights away from an existing folder (the owner and group
// keep theirs); true when done or nothing was to take.
bool CloseFolderToOthersByName(const std::string& dir, bool utf8);

// Replaces each text between two delimiters by the date-time formatted with
// that text (dateTime 0 = now, local). Format tokens: yyyy yy, m mm (minute
// right after h/hh) mmm mmmm, d dd ddd dddd, h hh, n nn, s ss, z zzz, am/pm,
// quoted text, "/" and ":" as the separators "/" and ":". English month and
// day names.
std::string ExpandDateTokens(const std::string& s, char delimiter, platform::TDateTime dateTime);
