// All-or-nothing extraction of a package into a folder: the target folder
// made and locked, what an earlier killed extraction left ended, the
// package extracted into a staging folder, the plan of where every staged
// file and folder lands (checked before anything live changes), and the
// journaled replacement of core/RestoreJournal.
#include "core/ArchiveRestore.h"

#include <cerrno>
#include <vector>

#include "core/RestoreJournal.h"
#include "foundation/ArchiveUnit.h"
#include "foundation/FileUnit.h"
#include "platform/CodePage.h"
#include "platform/FolderHandle.h"
#include "platform/FolderIndex.h"
#include "platform/OwnStateFolder.h"
#include "platform/PrivateDir.h"

namespace {

using platform::EntryStatus;
using platform::FolderHandle;
using platform::FolderIndex;

// Removes the folders ForcePrivateFolders made, deepest first, where they are
// still empty.
void WholeRemoveFolders(const std::vector<std::string>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) platform::RemoveDir(platform::LinuxPath(*it));
}

// The plan of an extraction: every staged folder and file below the
// staging folder's "files" gets its place below the target folder (root 0
// of the plan), looked up as the file layer looks up names (the exact
// name, else the single match in another letter case), never through a
// link. A staged folder over anything but a folder, a staged file over a
// folder or a read-only file, or a name restores keep for their staging
// folders at any level, refuses the whole plan.
class TWholePlanner {
public:
  explicit TWholePlanner(TRestorePlan& plan) : plan_(plan) {}

  // staged: the open staged folder (Linux path stagedLinux); live: the
  // live folder at livePath, or null when it is yet to be made; shown: the
  // entry names' path so far ("\" separated, for why).
  bool Walk(const FolderHandle& staged, const std::string& stagedLinux, const FolderHandle* live,
            std::vector<std::string>& livePath, const std::string& shown, std::string& why) {
    std::vector<std::pair<std::string, EntryStatus>> entries;
    if (staged.List(entries) != 0) {
      why = "the staged files cannot be listed";
      return false;
    }
    // The live folder read once for all the staged entries that land in it.
    FolderIndex liveIndex;
    if (live && liveIndex.Read(*live) != 0) {
      why = (shown.empty() ? std::string("the target folder") : shown) + " cannot be listed";
      return false;
    }
    for (const auto& [name, status] : entries) {
      const std::string entryName = shown + name;
      if (IsRestoreStagingName(name)) {
        why = entryName + " is a name kept for restores";
        return false;
      }
      std::string found = name;
      EntryStatus liveStatus;
      int e = ENOENT;
      if (live && (e = liveIndex.Find(*live, name, found, liveStatus)) != 0 && e != ENOENT) {
        why = entryName + " cannot be looked up";
        return false;
      }
      if (e != 0) found = name;
      if (status.kind == EntryStatus::Kind::Folder) {
        FolderHandle stagedChild, liveChild;
        if (staged.OpenChild(name, false, 0, stagedChild) != 0) {
          why = entryName + " cannot be opened where it was staged";
          return false;
        }
        const FolderHandle* next = nullptr;
        if (e == 0) {
          if (liveStatus.kind != EntryStatus::Kind::Folder || live->OpenChild(found, false, 0, liveChild) != 0) {
            why = entryName + " is not a folder here";
            return false;
          }
          next = &liveChild;
        } else {
          TRestoreFolder made{0, livePath};
          made.path.push_back(found);
          plan_.newFolders.push_back(std::move(made));
        }
        livePath.push_back(found);
        const bool ok = Walk(stagedChild, stagedLinux + "/" + name, next, livePath, entryName + "\\", why);
        livePath.pop_back();
        if (!ok) return false;
        continue;
      }
      if (status.kind != EntryStatus::Kind::File) {
        why = entryName + " is not a file where it was staged";
        return false;
      }
      if (e == 0 && liveStatus.kind == EntryStatus::Kind::Folder) {
        why = entryName + " would replace a folder";
        return false;
      }
      if (e == 0 && liveStatus.kind == EntryStatus::Kind::File && (liveStatus.mode & 0222) == 0) {
        why = entryName + " would replace a read-only file";
        return false;
      }
      TRestoreTarget target;
      target.folder = {0, livePath};
      target.name = found;
      target.staged = stagedLinux + "/" + name;
      target.hadOld = e == 0;  // a link there is replaced itself, never followed
      target.mode = 0600;      // as every extracted file
      plan_.targets.push_back(std::move(target));
    }
    return true;
  }

private:
  TRestorePlan& plan_;
};

// The extraction into the open, locked target folder (Linux path
// targetLinux): leftovers ended, the archive staged, planned and put in
// place. Every name argument is UTF-8.
bool WholeExtractInto(const FolderHandle& target, const std::string& targetLinux, const std::string& archive,
                      const std::string& extractList, const std::string& password, int& errorCode) {
  // What a killed extraction left is finished or undone first; over a
  // leftover that cannot be ended nothing more is done.
  // A journal found here is acted on only when it names nothing but this
  // target and what lies below it.
  const TJournalBounds bounds{{targetLinux}, false, ""};
  bool journalEnded = false;
  std::vector<std::string> kept;
  if (!RecoverRestoreStagings(target, targetLinux, bounds, journalEnded, kept)) {
    errorCode = kArchiveIOError;
    return false;
  }
  platform::OwnStateFolder staging = platform::OwnStateFolder::None();
  const std::string id = CreateRestoreStaging(target, staging);
  if (id.empty()) {
    errorCode = kArchiveIOError;
    return false;
  }
  const std::string stagingName = kRestoreStagingPrefix + id;
  const std::string stagingLinux = platform::JoinLinuxPath(targetLinux, stagingName);
  const std::string filesLinux = stagingLinux + "/files";

  // Stage 1: every wanted entry, checked, where no entry can touch a live
  // file (the staging folder's "files" is the extraction's allowed root).
  std::string filesSystem;
  bool ok = platform::SystemFormOfLinuxPath(filesLinux + "/", filesSystem);
  if (!ok)
    errorCode = kArchiveIOError;
  else
    ok = ExtractArchive(archive, filesSystem, errorCode, true, "", extractList, password, true, filesSystem);
  // Stage 2: where everything lands, all checked before anything changes.
  TRestorePlan plan;
  plan.roots.push_back(targetLinux);
  std::string why;
  if (ok) {
    FolderHandle files;
    std::vector<std::string> livePath;
    TWholePlanner planner(plan);
    ok = files.OpenRoot(platform::LinuxPath(filesLinux), false) == 0 &&
         planner.Walk(files, filesLinux, &target, livePath, "", why);
    if (!ok) errorCode = kArchiveIOError;
  }
  if (ok && !PassRestorePoint(TRestorePoint::Staged, 0, stagingLinux)) {
    ok = false;
    errorCode = kArchiveIOError;
  }
  // Stage 3: all of it in place, or none.
  if (ok && !ApplyRestorePlan(staging, stagingLinux, id, plan, why)) {
    ok = false;
    errorCode = kArchiveIOError;
  }
  // The staging folder goes, unless its journal could not be ended: then
  // the next extraction into the folder tries again.
  std::string endWhy;
  const TJournalEnd end = RecoverRestoreJournal(staging, id, bounds, endWhy);
  staging = platform::OwnStateFolder::None();
  if (end == TJournalEnd::None || end == TJournalEnd::Ended) RemoveTreeBelow(target, stagingName);
  return ok;
}

}  // namespace

bool ExtractArchiveWhole(const std::string& archiveIn, const std::string& targetIn, int& errorCode,
                         const std::string& extractListIn, const std::string& password, bool utf8Names) {
  errorCode = kArchiveOk;
  std::vector<std::string> made;
  bool ok = false;
  try {
    if (archiveIn.empty() || targetIn.empty()) return false;
    auto U = [&](const std::string& s) { return utf8Names ? s : platform::AnsiToUtf8(s); };
    const std::string target = NormalizeDirPath(U(targetIn), true, true);
    if (ForcePrivateFolders(target, &made)) {
      std::string targetLinux;
      FolderHandle folder;
      // One extraction into a folder at a time, across processes.
      if (platform::ResolveName(target, true, targetLinux) != 0 ||
          folder.OpenRoot(platform::LinuxPath(targetLinux)) != 0 || folder.Lock(platform::kFileLockTimeout) != 0)
        errorCode = kArchiveIOError;
      else
        ok = WholeExtractInto(folder, targetLinux, U(archiveIn), U(extractListIn), password, errorCode);
    }
  } catch (...) {
    ok = false;
    if (errorCode == kArchiveOk) errorCode = kArchiveIOError;
  }
  if (!ok) WholeRemoveFolders(made);
  return ok;
}
