// The private folder a scan or an extraction writes a message's parts into,
// and the one way a file for a part of a message is made: inside such a
// folder, named by the folder's own counter, never by the name the message
// gives the part (that name stays data, for judging and for display).
#pragma once
#include <optional>
#include <string>

#include "platform/FileSystem.h"

// A file made for a part of a message. Only TPartScanFolder makes one.
class TPartFile {
public:
  // The file in the system's path form.
  const std::string& Path() const { return path_; }

private:
  friend class TPartScanFolder;
  explicit TPartFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A folder of its own for one scan: made with an unguessable name
// ("scan-" and eight random letters, mode 0700) below a parent folder, so
// that no other scan, of this process or another, shares it; removed with
// everything in it when the object ends. Part files are named "<folder
// tag>-<counter>.part". Beside the folder lies its lock file (the folder's
// name and ".lock", a plain file made before the folder and removed after
// it), locked (flock) while the object lives: a scan that was killed left
// its lock free, and the next scan made below the same parent removes its
// folder and lock file. Nothing else there is touched: a folder without
// such a lock file is not one this library made.
class TPartScanFolder {
public:
  // Below the installation's temporary folder (made when missing).
  TPartScanFolder();
  // Below parent (a system path; made when missing).
  explicit TPartScanFolder(const std::string& parent);
  ~TPartScanFolder();
  TPartScanFolder(const TPartScanFolder&) = delete;
  TPartScanFolder& operator=(const TPartScanFolder&) = delete;

  // False when the folder could not be made: no part file can be made then.
  bool Ok() const { return !linux_.empty(); }
  // The folder in the system's path form, with a trailing "\".
  const std::string& Path() const { return path_; }

  // A new part file, opened for writing in file (created, never replacing
  // anything, no link followed); nothing when it could not be made.
  std::optional<TPartFile> NewPartFile(platform::File& file);
  // A new part file holding a copy of source (a repaired part).
  std::optional<TPartFile> CopyAsPartFile(const std::string& source);

private:
  void Make(const std::string& parent);
  std::string NextLinuxName();
  std::string linux_;  // the folder as made, Linux form
  std::string lockLinux_;  // its lock file, Linux form
  platform::File lock_;    // held locked while the folder lives
  std::string path_;
  std::string tag_;
  unsigned counter_ = 0;
};

// The content filters' export of a part file into folder (a system path,
// made when missing): a new file under a unique name made there, never the
// message's name for the part. Its extension is ".zip" or ".zek" when the
// part's judged name ends so (the archives an export may unpack), else
// ".part". The exported file's name; empty when none could be made.
std::string ExportPartFile(const std::string& partFile, const std::string& judgedName, const std::string& folder);

// Removes, below linuxParent (a Linux path), the scan folders whose scan
// is gone (their lock file's lock is free) with the files in them, then
// their lock files. A scan made there does this first.
void SweepPartScanFolders(const std::string& linuxParent);
