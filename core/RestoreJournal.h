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

#include "foundation/ArchiveUnit.h"
#include "platform/FolderHandle.h"
#include "platform/OwnStateFolder.h"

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

// Puts every target of plan in place, or none. staging is the staging
// folder (the journal goes there; stagingLinux its Linux path, for the
// test hooks), id its unique suffix, which names the temporary files in the
// target folders. On failure whatever was done is undone before the
// answer; false then (why gets the reason).
bool ApplyRestorePlan(const platform::OwnStateFolder& staging, const std::string& stagingLinux, const std::string& id,
                      const TRestorePlan& plan, std::string& why);

// The live folders a journal may act on. Each root it lists must be one of
// folders (Linux paths), or with levelsAbove a level above one (the nearest
// existing level of a folder a restore makes), and every folder it makes
// and every file it names must lie below one of folders. A journal that
// names anything else was not written for this restore.
// With placesFile, the file of that name in the staging folder (written by
// WriteJournalPlaces before the journal) adds its folders to folders.
struct TJournalBounds {
  std::vector<std::string> folders;
  bool levelsAbove = false;
  std::string placesFile;
};

// Writes folders (Linux paths, one a line) to the new file name of the
// staging folder, flushed. 0 or an errno value.
int WriteJournalPlaces(const platform::OwnStateFolder& staging, const std::string& name,
                       const std::vector<std::string>& folders);

// What became of the journal of a staging folder.
enum class TJournalEnd {
  None,     // it had none
  Ended,    // finished or undone as its mark says, and removed
  Refused,  // not one this library wrote for these bounds: left alone
  Failed,   // it could not be read, or a step failed: left for a later try
};

// Finishes or undoes the journal of staging folder staging (id as above),
// if it has one and it lies within bounds. why gets the reason of Refused
// and Failed. The journal is only ever read from an OwnStateFolder.
TJournalEnd RecoverRestoreJournal(const platform::OwnStateFolder& staging, const std::string& id,
                                  const TJournalBounds& bounds, std::string& why);

// Removes the entry name of parent with everything below it, never
// following a link (a link is removed as a link).
int RemoveTreeBelow(const platform::FolderHandle& parent, const std::string& name);

// ---- Staging folders
// A restore stages what it brings into a new folder ".restore-<16 hex
// digits>" (mode 0700) of a parent folder it holds locked (FolderHandle's
// Lock), plans, and applies the plan with its journal in that folder (the
// id is the suffix). What a killed restore left is ended by the next one
// (or another start) under the same lock before it stages anything.
// (kRestoreStagingPrefix and kRestoreStagingIdLength: foundation/ArchiveUnit.h,
// whose extraction refuses such names in every package entry.)

// The unique suffix of a staging folder's name; empty for any other name.
std::string RestoreStagingId(const std::string& name);
// Makes a new staging folder in parent (OwnStateFolder::Create): its id,
// empty when none could be made.
std::string CreateRestoreStaging(const platform::FolderHandle& parent, platform::OwnStateFolder& staging);
// Ends the journal of each staging folder in parent (Linux path
// parentLinux), finished or undone, then removes the folder. A folder with
// a staging name that is not this process's own private folder, or whose
// journal lies outside bounds, is left alone and logged, as if it were not
// there. journalEnded tells whether one had a journal that was ended; kept
// gets the names of those whose journal could not be ended (left for a
// later try). False when one was kept or parent cannot be listed.
bool RecoverRestoreStagings(const platform::FolderHandle& parent, const std::string& parentLinux,
                            const TJournalBounds& bounds, bool& journalEnded, std::vector<std::string>& kept);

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
