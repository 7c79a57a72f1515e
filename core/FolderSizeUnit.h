// Folder size cache: every mail folder may hold a size.dat with the total
// size and number of its message files, its subfolders included, and every
// routine that creates, copies, moves, renames or deletes a message file
// under the mail root updates the size.dat of its folder and of each parent
// up to the mail root (the "chain").
//
// size.dat is two lines, each a signed 64-bit decimal number and CR LF:
// the total size in bytes, then the number of message files. A missing file
// reads as 0 and 0. Message files are those whose extension is exactly
// ".imap" or ".tmp" (case-sensitive).
//
// Settings read on every call: the mail root (offset 512; while it is
// empty nothing is tracked or cached), the cache mode (offset 28056: 1 off,
// 2 trusted, any other value time-limited) and the validity in seconds of
// the time-limited mode (offset 28052, 1800 when 0).
//
// Folder paths end in a separator ("\" is added when missing); "/" is
// accepted and read as "\". Every read-modify-write of a size.dat and every
// cache write happens under an exclusive lock (flock) on its folder, which
// the threads of one process take in turn through a mutex of that folder
// (not one for all folders), so processes sharing a mail root lose no
// update and the stores of several threads into different folders do not
// queue on one lock; scans take no lock, so a reader may see a folder updated before its parent. size.dat is
// rewritten in place (see platform::RewriteSmallFileNoFollow) and not
// flushed to the disk: its totals can always be counted again. Symbolic links are never
// followed or counted. File errors are swallowed: the bookkeeping never
// changes the result of the file operation that caused it.
//
// utf8 says whether names are UTF-8 or 8-bit text (see foundation/FileUnit.h).
#pragma once
#include <cstdint>
#include <string>

#include "platform/FileSystem.h"

// The file name of the per-folder totals.
constexpr const char* kFolderSizeFileName = "size.dat";

// Cache modes (settings offset 28056).
constexpr uint8_t kFolderSizeCacheOff = 1;
constexpr uint8_t kFolderSizeCacheTrusted = 2;

// True when the file name's extension is exactly ".imap" or ".tmp".
bool IsMessageFileName(const std::string& fileName);

// Reads folder + "size.dat"; 0 and 0 when it cannot be read (a link in its
// place is not followed). Always true.
bool ReadFolderSizeFile(const std::string& folder, int64_t& size, int64_t& count, bool utf8 = false);

// In the trusted mode with both values 0 deletes folder + "size.dat";
// otherwise writes the two lines in its place (a link in its place is
// replaced itself, never followed). A missing folder is not created. Errors are swallowed;
// always true.
bool WriteFolderSizeFile(const std::string& folder, int64_t size, int64_t count, bool utf8 = false);

// Under the folder's locks: reads the totals, adds the deltas, clamps each total
// at 0 (and at the 64-bit limits) and writes them back.
bool AddToFolderSizeFile(const std::string& folder, int64_t sizeDelta, int64_t countDelta, bool utf8 = false);

// Drops one trailing "\" and returns everything up to and including the
// last remaining "\"; empty when there is none.
std::string GetParentFolder(const std::string& folder);

// True when path is at least as long as root and begins with it
// (case-sensitive).
bool PathStartsWith(const std::string& root, const std::string& path);

// While folder begins with root: AddToFolderSizeFile on it, then go on with
// its parent, so the folder, every parent and root itself are updated. An
// empty root updates nothing. True when every update succeeded (and for a
// folder outside root).
bool AddToFolderSizeChain(const std::string& folder, const std::string& root, int64_t sizeDelta,
                          int64_t countDelta, bool utf8 = false);

// For a message file, the chain of its folder up to the mail root.
void AdjustFolderSizeForFile(const std::string& fileName, int64_t sizeDelta, int64_t countDelta,
                             bool utf8 = false);

// An existing file gives its size and 0, a missing one 0 and 1: callers
// that overwrite or create a file use the pair to make their deltas
// (new size - size, newCount).
void GetFileSizeOrMissing(const std::string& fileName, int64_t& size, int64_t& newCount, bool utf8 = false);

// ---- Tracked file operations ---------------------------------------------
// Each does the operation first and changes the chains only when it
// succeeded and the mail root is set. Their results are the operation's.

// Counts an existing file in its chain: its size and 1.
void AddFileToFolderSize(const std::string& fileName, bool utf8);

// Copies (see CopyFileByName), then counts the target. A target that
// existed before is replaced in the totals, not counted twice.
bool CopyFileTracked(const std::string& source, const std::string& target, bool failIfExists, bool utf8);

// Deletes the file (never what a link points to) and subtracts its size
// (taken before) and 1.
bool DeleteFileTracked(const std::string& fileName, bool utf8 = false);
// The same for a Linux path a walk built. A path without a system form (a
// folder name holding "\\") has its change counted from the nearest folder
// above that has one.
bool DeleteFileTracked(const platform::LinuxPath& file);

// Moves or renames a file or folder (see MoveFileByName). A file moves its
// size and 1 from the source's chain to the target's; a file it replaces
// leaves the target's totals. A folder moves its totals (its size.dat, now
// under the target) from the chain of the source's parent to the chain of
// the target's parent.
bool RenameFileTracked(const std::string& source, const std::string& target, bool utf8);

// Copies or moves sourceRoot + subPath to targetRoot + subPath (see
// CopyDirTree; the size.dat files travel with the tree). The totals of the
// source folder, read before the transfer, are then added to the chain
// from the parent of the target folder; a move also subtracts them from
// the chain from the parent of the source folder.
bool TransferFolderFilesTracked(const std::string& sourceRoot, const std::string& targetRoot,
                                const std::string& subPath, bool recursive, bool move, bool utf8,
                                std::string* errorLog = nullptr);

// ---- Scans ---------------------------------------------------------------

// Adds the totals of folder to size and count (callers pass zeros): with
// allFiles every file counts, else only message files; with recursive the
// subfolders too (in the trusted mode with a 5 ms pause on the sleeper
// after each subfolder). With useCache each folder's size.dat is asked
// first and written after its scan (see UseFolderSizeCache); refresh
// forces the scan and the rewrite.
void ScanFolderSize(const std::string& folder, int64_t& size, int64_t& count, bool allFiles, bool recursive,
                    bool useCache, bool refresh, bool utf8 = false);

// The cache step of a scan. Reading (write false) sets the totals to 0 and
// answers (true) with the size.dat totals when the file exists and the mode
// is trusted or the file is younger than the validity; with refresh it
// never answers; in the trusted mode it always answers otherwise, 0 and 0
// for a missing file. Writing stores the totals under the folder's locks and answers
// false. The cache off, or no mail root: nothing is read or written, false.
bool UseFolderSizeCache(const std::string& folder, int64_t& size, int64_t& count, bool write, bool refresh,
                        bool utf8 = false);
