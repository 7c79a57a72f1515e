// The incoming queue's folder of held entries.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

// The folder "held" (0700) of the incoming queue's folder: an entry whose
// tries are used up, or a staged message whose envelope is missing, waits
// there, where no drain looks, until an administrator releases it. Since
// nothing else ever names it again, every file that goes in is named in the
// log first: MoveIn and MoveBeside are the only ways in, and each writes
// its line before anything moves. No other code spells the folder's name
// (scripts/doors/held-entry.sh refuses it), and its names are handed out
// only to look at, lock or move out (Named).
class THeldFolder {
public:
  // The held folder of queueFolderLx (the incoming queue's folder, a Linux
  // path).
  explicit THeldFolder(const std::string& queueFolderLx);
  // The folder, for a log line.
  const std::string& ForLog() const { return folder_; }
  // The held file name, to look at, lock or move out; never a move's target.
  platform::LinuxPath Named(const std::string& name) const;
  // The folder's entries (links not followed); an errno value.
  int List(std::vector<platform::DirEntry>& entries) const;
  // Writes line to the log, then (the folder made when missing) calls
  // move with the target name, which it moves a file to without replacing
  // one. A kill at any point leaves no file held that the log does not
  // name. move's errno value (0: moved).
  int MoveIn(const std::string& name, const std::string& line,
             const std::function<int(const platform::LinuxPath&)>& move) const;
  // The same for a file that follows one already held and named (a held
  // envelope's message): moved only while companion is there, else ENOENT.
  int MoveBeside(const std::string& name, const std::string& companion,
                 const std::function<int(const platform::LinuxPath&)>& move) const;

private:
  std::string folder_;
};
