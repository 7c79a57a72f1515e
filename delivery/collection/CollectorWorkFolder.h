// The folder a collection session downloads into: a folder of its own,
// "<temporary folder>collect\<stem>\", beside a lock file
// "<temporary folder>collect\<stem>.lock" that the session holds (flock)
// while it lives. A session that ended without clearing its folder (a kill,
// a crash) left the lock free: the next session to open a folder removes
// what such a one left. Only this unit makes or removes anything under
// "collect\", so nothing else's file is ever removed there.
#pragma once
#include <string>

#include "platform/FileSystem.h"

class TCollectorWorkFolder {
public:
  TCollectorWorkFolder() = default;
  ~TCollectorWorkFolder() { Close(); }
  TCollectorWorkFolder(const TCollectorWorkFolder&) = delete;
  TCollectorWorkFolder& operator=(const TCollectorWorkFolder&) = delete;

  // This session's folder under tempFolder (a system name ending in its
  // separator), made at the first call after sweeping what sessions that
  // are gone left; the same folder afterwards. Empty when it could not be
  // made (tempFolder empty or not writable).
  const std::string& Open(const std::string& tempFolder);
  // Removes the folder with whatever is still in it, then its lock file.
  void Close();

private:
  std::string folder_;    // system name, with its separator; empty: none
  std::string lockName_;  // system name of the lock file
  std::string root_;      // the sessions' folder, "collect\" (system name)
  platform::File lock_;
};

// Removes, under tempFolder's "collect\" folder, the folders and lock files
// of sessions that are gone (their lock is free), the files in them
// included. A session that lives keeps its own.
void SweepCollectorWorkFolders(const std::string& tempFolder);
