// Pattern and group lists: named groups of addresses and patterns in the
// configuration folder's "groups.dat", and whole list files, read through a
// cache that re-reads a file when its stamp changes, and matched against a
// value (an address, a host name, any text) or an IP address.
//
// groups.dat: lines separated by LF; blocks of lines separated by empty
// lines. A block's first line may be a group's header (its reference, the
// name in square brackets); the lines after it, up to the next empty line,
// are the group's entries. Lines are trimmed and their comments removed
// (StripLineComments); a line emptied that way ends a block as well. A
// header is read only as a block's first line: a reference further down is
// an entry (a nested group). Group names compare without case. A list file
// is read the same way and is one group as a whole.
//
// Entry kinds, in this order (without substring mode):
//  1. an IP pattern (IsIPAddressPattern): against the IP address given, or,
//     when none is given, against the value when that is itself an IP
//     pattern; otherwise it matches nothing;
//  2. a group reference: that group of groups.dat, with default options;
//  3. "{NAME}": the list file NAME (relative to the configuration folder
//     unless absolute), when it exists, with default options;
//  4. a wildcard pattern ("*", "?", case-sensitive): without "@" against
//     the value's domain (after its first "@", or the whole value), with
//     one against the whole value.
// With substring mode every entry is plain text (lower-cased unless
// caseSensitive) searched in the value, whole words when asked.
//
// Loops: a group or file that is already being matched in this match (the
// group being read, or one reached through references and includes)
// matches nothing when referred to again; references are followed without
// recursion, so no chain is too long.
//
// Cache: one immutable item per file path, shared by every match that reads
// it; a changed file (size, modification time to the nanosecond, or
// creation time) is read again at the next use and the new item replaces
// the old one in the cache, while matches still reading the old item keep
// it alive. A missing file gives an item without lines and is read once it
// exists. Global lock 3 covers the reload only; lookups take the cache's
// reader lock, and each thread keeps the items of the files it matched last
// (up to 8), so a match of an unchanged file takes no shared lock.
//
// Thread safety: every function may be called from any thread.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filtering/rules/ListFiles.h"
#include "platform/FileSystem.h"

// What identifies a list file's content on disk.
using TPatternFileStamp = platform::FileStamp;

enum class TPatternEntryKind : uint8_t { Empty, IPPattern, GroupReference, FileInclude, Wildcard };

// One cached file: its lines (trimmed, comments removed, empty lines kept)
// and its stamp.
struct TPatternItem {
  // One line as matching sees it, worked out once at load.
  struct TEntry {
    TPatternEntryKind kind = TPatternEntryKind::Empty;
    bool hasAt = false;  // a wildcard pattern against the whole value
    std::string lower;   // the line lower-cased (group names, substring mode)
    std::optional<TListFile> target;  // FileInclude: the file named between the braces (none: outside its folder)
  };
  // A block of groups.dat: its header (lower-cased) and the lines after it
  // up to the end of the block, as indexes into lines.
  struct TBlock {
    std::string header;
    uint32_t first = 0;
    uint32_t end = 0;
  };

  std::vector<std::string> lines;
  TPatternFileStamp stamp;
  std::vector<TEntry> entries;  // one per line
  std::vector<TBlock> blocks;   // in file order, sorted by header (stable)
};

// At least two characters, "[" first, "]" last, an ASCII letter second.
bool IsPatternGroupReference(const std::string& text);

// The cached item of a file (path in system or Linux form, cut to 255
// characters), read or read again as needed. Never null: a missing or
// unreadable file gives an item without lines.
std::shared_ptr<const TPatternItem> LoadPatternListFile(const std::string& path);

// Whether value (or ipAddress) matches the group listRef of groups.dat
// (isFile false) or the list file listRef (isFile true). False when listRef
// is empty, when value and ipAddress are both empty, and on any error.
bool MatchPatternList(const std::string& value, const std::string& listRef, const std::string& ipAddress,
                      bool wholeWord, bool caseSensitive, bool substringMode, bool isFile);

// The same for the list file file (made by ListFileOf from the reference as
// written and as expanded).
bool MatchPatternListFile(const std::string& value, const TListFile& file, const std::string& ipAddress,
                          bool wholeWord, bool caseSensitive, bool substringMode);

// Tests: the number of times a file was read into the cache (all paths).
uint64_t PatternListFileReads();
