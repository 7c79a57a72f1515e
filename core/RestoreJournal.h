// Replacing a set of live files from staged copies, all or nothing across a
// crash: the configuration restore's last stage.
//
// A plan names folders by a root (an existing folder, reached by its Linux
// path) and components below it, which are walked without following a link.
// Applying it writes a journal into the staging folder first; every staged
// file then becomes a temporary file in its target's folder, each old live
// file is kept aside under a second name, the temporaries are renamed over
// the live files, and a "committed" mark ends it. A journal found without
// the mark is undone (the old files come back, new ones go); with it, it is
// finished (the old files go). The staging folder's owner holds a lock that
// keeps others from recovering it meanwhile.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/FolderHandle.h"

// A folder below a plan's root.
struct TRestoreFolder {
  size_t root = 0;                  // index into TRestorePlan::roots
  std::vector<std::string> path;    // Linux components below the root
};

// One live file and the staged copy that replaces it.
struct TRestoreTarget {
  TRestoreFolder folder;   // where the live file is
  std::string name;        // the live file's name in it
  std::string staged;      // the staged copy (Linux path, inside the staging folder)
  bool hadOld = false;     // a live file exists now
  uint32_t mode = 0600;    // permission bits of the new live file
  bool setOwner = false;   // give it uid and gid (those of the old file)
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct TRestorePlan {
  std::vector<std::string> roots;            // existing folders (Linux paths)
  std::vector<TRestoreFolder> newFolders;    // made (mode 0700) in this order, parents first
  std::vector<TRestoreTarget> targets;
};

// The folders of a plan held open, each walked from its root one level at a
// time without following a link. At most kMaxOpenFolders stay open: past
// that all are closed (flushed first with syncOnClose) and walked again
// when needed.
class TRestoreFolderCache {
public:
  static constexpr size_t kMaxOpenFolders = 64;

  // roots must outlive the cache (it may grow meanwhile).
  TRestoreFolderCache(const std::vector<std::string>& roots, bool syncOnClose);

  // The open folder; with create, missing levels are made (mode 0700).
  // ENOENT when a level is missing, ELOOP when one is a link. The pointer is
  // valid until the next call.
  int Get(const TRestoreFolder& folder, bool create, const platform::FolderHandle*& out);
  // Flushes the entries of every folder opened since the last call; false
  // when one failed.
  bool SyncAll();
  // Flushes each file system a folder was opened on, once.
  bool SyncFileSystems();

private:
  void CloseAll();
  int Remember(const std::string& key, platform::FolderHandle folder, const platform::FolderHandle*& out);

  const std::vector<std::string>& roots_;
  bool syncOnClose_;
  bool syncFailed_ = false;
  std::map<std::string, platform::FolderHandle> open_;       // "<root>/<component>/..." -> folder
  std::map<uint64_t, platform::FolderHandle> devices_;      // one folder of each file system
};

// Puts every target of plan in place, or none. stagingLinux is the staging
// folder (the journal goes there), id its unique suffix, which names the
// temporary files in the target folders. On failure whatever was done is
// undone before the answer; false then (why gets the reason).
bool ApplyRestorePlan(const std::string& stagingLinux, const std::string& id, const TRestorePlan& plan,
                      std::string& why);

// Finishes or undoes the journal of staging folder stagingLinux (id as
// above), if it has one. journalFound tells whether it had. False when the
// journal cannot be read or a step fails (the folder is then left for a
// later try).
bool RecoverRestoreJournal(const std::string& stagingLinux, const std::string& id, bool& journalFound);

// Removes the entry name of parent with everything below it, never
// following a link (a link is removed as a link).
int RemoveTreeBelow(const platform::FolderHandle& parent, const std::string& name);

// ---- Staging folders
// A restore stages what it brings into a new folder ".restore-<16 hex
// digits>" (mode 0700) of a parent folder it holds locked (FolderHandle's
// Lock), plans, and applies the plan with its journal in that folder (the
// id is the suffix). What a killed restore left is ended by the next one
// (or another start) under the same lock before it stages anything.
inline constexpr const char* kRestoreStagingPrefix = ".restore-";
inline constexpr size_t kRestoreStagingIdLength = 16;

// The unique suffix of a staging folder's name; empty for any other name.
std::string RestoreStagingId(const std::string& name);
// Makes a new staging folder in parent: its id, empty when none could be
// made.
std::string CreateRestoreStaging(const platform::FolderHandle& parent);
// Ends the journal of each staging folder in parent (Linux path
// parentLinux), finished or undone, then removes the folder. journalEnded
// tells whether one had a journal; kept gets the names of those whose
// journal could not be ended (left for a later try). False when one was
// kept or parent cannot be listed.
bool RecoverRestoreStagings(const platform::FolderHandle& parent, const std::string& parentLinux,
                            bool& journalEnded, std::vector<std::string>& kept);

// Points at which a restore can be stopped, for tests of its recovery.
enum class TRestorePoint {
  Staged,     // the archive is extracted and checked; nothing live changed
  Moved,      // moves temporaries have replaced their live files (0 first)
  Committed,  // the committed mark is written; the clean-up follows
};
// A hook answering false stops the restore at that point (it is undone, or
// finished after Committed). Null removes it.
using TRestoreHook = std::function<bool(TRestorePoint point, int moves, const std::string& stagingLinux)>;
void SetRestoreHookForTest(TRestoreHook hook);
// Called by the restore at each point: the hook's answer (true without
// one). With TOLVANE_RESTORE_STOP_AFTER in the environment ("staged",
// "committed", or a number of moves) the process ends there at once with
// exit code kRestoreStopExitCode, as a kill would end it.
bool PassRestorePoint(TRestorePoint point, int moves, const std::string& stagingLinux);
inline constexpr int kRestoreStopExitCode = 86;
