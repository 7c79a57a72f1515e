// List files of the rules and the content filters: the files a "&"
// comparison names, the files a list or groups.dat includes ("{NAME}") and
// groups.dat itself. A list file is read only through ReadListFile, and only
// a TListFile names one: a TListFile is made by ListFileOf alone, from the
// text as the rule or filter holds it and the same text after its variables
// were put in, so the name that is opened is the one judged.
//
// The folder a reference may read is the one its written text fixes before
// its first "%%": the folder of that text (below the configuration folder
// for a relative one, which names the configuration folder itself when the
// text starts with a variable). The name after expansion must stay below
// it. A relative name is walked from the configuration folder, an absolute
// one from the folder its written text names; below that folder no link is
// followed (the walk enters each folder without following a link), the
// file must be a plain file (checked on the open handle) and is read up to
// kListFileMaxBytes: a larger one is not read at all. The walk and the
// read are the shared ones of core/FileBelow.h.
//
// scripts/doors/list-file.sh names any other file read in the rules and
// the filters.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/FileBelow.h"

// At most this many bytes of a list file are read.
inline constexpr int64_t kListFileMaxBytes = int64_t(8) << 20;

class TListFile {
public:
  // The folder the walk starts from ("/"-separated system name, absolute).
  const std::string& Root() const { return file_.Root(); }
  // The components below it, "/"-separated (never empty, no "." or "..").
  const std::string& Below() const { return file_.Below(); }
  // The whole name (Root + "/" + Below), for stamps and logs.
  std::string Path() const { return file_.Path(); }
  // What tells two list files apart (a cache key).
  std::string Key() const { return Root() + '\n' + Below(); }
  // The file as the shared read takes it.
  const TFileBelow& File() const { return file_; }

private:
  explicit TListFile(TFileBelow file) : file_(std::move(file)) {}
  friend std::optional<TListFile> ListFileOf(std::string_view written, std::string_view expanded);
  TFileBelow file_;
};

// The list file a reference names: written as the rule, filter or list
// holds it, expanded after its variables were put in (equal to written
// when nothing was expanded). Nothing when the expanded name leaves the
// folder the written text fixes, climbs above the root, has a drive prefix
// or names no file below the folder.
std::optional<TListFile> ListFileOf(std::string_view written, std::string_view expanded);

// The one open and read of a list file: the walk, the plain-file check and
// the size cap described above. 0 and the content, or the error: ENOENT
// (missing), ELOOP (a link on the way or at the end), ENOTDIR, EINVAL (not
// a plain file), EFBIG (larger than kListFileMaxBytes), or another errno.
int ReadListFile(const TListFile& file, std::string& content);

// Tests: the bytes the shared read (ReadFileBelow) read since the process
// started, list files among them.
uint64_t ListFileBytesRead();
