// A file named by text the administrator did not write word for word (an
// account holder's setting, a list reference after its variables were put
// in), read only below the folder it must lie in. A TFileBelow is made by
// FileBelow alone, from that folder and the name as it will be opened, and
// read by ReadFileBelow alone: the name judged is the name opened.
//
// The folder is reached as it stands (it is the administrator's: the
// configuration folder, a domain's autoresp folder, a mailbox folder).
// Below it the walk enters each folder without following a link, the file
// must be a plain file (checked before the open and again on its handle)
// with no other name (a hard link may be another's file placed beside the
// holder's) and is read up to a cap the caller gives: a larger one is not
// read at all. The rules' list files (filtering/rules/ListFiles.h) are read through
// it; scripts/doors/holder-file.sh names a file the autoresponder opens in
// any other way.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The components of a name, "\" and "/" as one separator, "." dropped and
// ".." taken back; false when ".." climbs above the first component.
bool NameComponents(std::string_view name, std::vector<std::string>& parts);
// parts[from, to) joined by "/".
std::string JoinedComponents(const std::vector<std::string>& parts, size_t from, size_t to);

class TFileBelow {
public:
  // The folder the walk starts from ("/"-separated system name, absolute).
  const std::string& Root() const { return root_; }
  // The components below it, "/"-separated (never empty, no "." or "..").
  const std::string& Below() const { return below_; }
  // The whole name (Root + "/" + Below), for logs.
  std::string Path() const { return root_ == "/" ? root_ + below_ : root_ + "/" + below_; }

private:
  TFileBelow(std::string root, std::string below) : root_(std::move(root)), below_(std::move(below)) {}
  friend std::optional<TFileBelow> FileBelow(std::string_view folder, std::string_view name);
  std::string root_;
  std::string below_;
};

// The file name names below folder (an absolute system name, "\" or "/"
// separated). A relative name is taken from folder; an absolute one must
// start with folder (components compared with ASCII case folded). "." and
// ".." are resolved first. Nothing for an empty name, a drive prefix
// ("C:"), a NUL, a relative folder, or a name that is not strictly below
// folder once resolved.
std::optional<TFileBelow> FileBelow(std::string_view folder, std::string_view name);

// The one open and read of a TFileBelow: 0 and the content, or the error:
// ENOENT (missing), ELOOP (a link on the way or at the end), ENOTDIR,
// EINVAL (not a plain file), EMLINK (the file has another name),
// EFBIG (larger than maxBytes: nothing kept), or another errno. At most maxBytes + 1 bytes are read.
int ReadFileBelow(const TFileBelow& file, std::string& content, int64_t maxBytes);

// A folder an account holder's text names for a copy to be written into
// (a folder item of the account's copy lists, after its variables were put
// in): whether the holder may place a file there. The name is resolved to
// the folder the write will reach (each "." and "..", each link on the way
// followed; an absolute system name, "\" or "/" separated, compared with
// ASCII case folded), then judged: inside ownFolder (resolved the same way)
// it may; inside mailRoot (another account's mailbox) or one of
// serverFolders (the configuration, the queues, the logs, the temporary
// folder) it may not; elsewhere (an administrator's archive) it may. Not
// for a relative or empty name, a drive prefix or a NUL.
bool HolderMayWriteInto(std::string_view folder, std::string_view ownFolder, std::string_view mailRoot,
                        const std::vector<std::string>& serverFolders);

// A folder a message copy is written into (CopyMessageToFolder,
// delivery/storage/MailboxStorage.h), made only by HolderCopyFolder, for a
// folder an account holder's text names (judged by HolderMayWriteInto),
// or by AdministratorCopyFolder, for one only the administrator wrote (a
// route account's copy list, the spam lists, the archive).
class TCopyFolder {
public:
  const std::string& Name() const { return name_; }

private:
  explicit TCopyFolder(std::string name) : name_(std::move(name)) {}
  friend std::optional<TCopyFolder> HolderCopyFolder(std::string_view folder, std::string_view ownFolder,
                                                     std::string_view mailRoot,
                                                     const std::vector<std::string>& serverFolders);
  friend TCopyFolder AdministratorCopyFolder(std::string folder);
  std::string name_;
};

// folder, when HolderMayWriteInto lets the holder write into it; else
// nothing.
std::optional<TCopyFolder> HolderCopyFolder(std::string_view folder, std::string_view ownFolder,
                                            std::string_view mailRoot, const std::vector<std::string>& serverFolders);

// A folder the administrator wrote word for word, taken as it stands. Never
// for a folder an account holder's setting names (user settings 47, 48:
// scripts/doors/holder-copy.sh names a file that reads them and calls this).
TCopyFolder AdministratorCopyFolder(std::string folder);

// Tests: the bytes ReadFileBelow read since the process started.
uint64_t FileBelowBytesRead();
