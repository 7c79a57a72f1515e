// The restore journal: its text form, the folders of a plan held open, the
// steps that apply a plan, and the two ends a journal can come to (undone
// or finished), which a failed apply and the recovery after a kill share.
#include "core/RestoreJournal.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "core/CommandUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Mutex.h"
#include "platform/Process.h"

namespace {

using platform::EntryStatus;
using platform::FolderHandle;

constexpr const char* kJournalName = "journal";
constexpr const char* kJournalTempName = "journal.tmp";
constexpr const char* kCommittedName = "committed";
constexpr const char* kJournalHeader = "tolvane-restore-journal 1";
constexpr unsigned kNewFolderMode = 0700;

// ---- Text form
// One record a line, fields separated by tabs; "%", tab, CR and LF inside a
// field are written as "%XX". Folder paths join their components with "/".
//   root <Linux path>
//   folder <root index> <path>
//   file <root index> <folder path> <name> <1 when a live file existed>

std::string JournalField(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '%' || c == '\t' || c == '\r' || c == '\n') {
      out += '%';
      out += kHex[uint8_t(c) >> 4];
      out += kHex[uint8_t(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool JournalUnfield(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int v = 0;
    for (size_t k = i + 1; k <= i + 2; ++k) {
      const char c = s[k];
      v = v * 16 + (c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1000);
    }
    if (v < 0) return false;
    out += char(v);
    i += 2;
  }
  return true;
}

std::string JournalPath(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& c : path) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return JournalField(out);
}

bool JournalUnpath(std::string_view field, std::vector<std::string>& path) {
  path.clear();
  std::string text;
  if (!JournalUnfield(field, text)) return false;
  if (text.empty()) return true;
  TStringArray components;
  SplitToArray(text, '/', components, false);
  for (const std::string& p : components)
    if (p.empty() || p == "." || p == "..") return false;
  path.assign(components.begin(), components.end());
  return true;
}

std::string JournalText(const TRestorePlan& plan) {
  std::string text = std::string(kJournalHeader) + "\n";
  for (const std::string& root : plan.roots) text += "root\t" + JournalField(root) + "\n";
  for (const TRestoreFolder& f : plan.newFolders)
    text += "folder\t" + std::to_string(f.root) + "\t" + JournalPath(f.path) + "\n";
  for (const TRestoreTarget& t : plan.targets)
    text += "file\t" + std::to_string(t.folder.root) + "\t" + JournalPath(t.folder.path) + "\t" +
            JournalField(t.name) + "\t" + (t.hadOld ? "1" : "0") + "\n";
  return text;
}

bool JournalRootIndex(const std::string& field, size_t roots, size_t& index) {
  if (field.empty() || field.size() > 9 || field.find_first_not_of("0123456789") != std::string::npos) return false;
  index = size_t(std::stoul(field));
  return index < roots;
}

// A live file's name as a journal may hold it: one component.
bool JournalName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The plan a journal lists (folders and targets without staged copies).
bool ParseJournal(const std::string& text, TRestorePlan& plan) {
  plan = TRestorePlan{};
  TStringArray lines;
  SplitToArray(text, '\n', lines, false);
  if (lines.empty() || lines[0] != kJournalHeader) return false;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    TStringArray f;
    SplitToArray(lines[i], '\t', f, false);
    if (f[0] == "root" && f.size() == 2) {
      std::string root;
      if (!JournalUnfield(f[1], root) || root.empty() || root[0] != '/') return false;
      plan.roots.push_back(root);
    } else if (f[0] == "folder" && f.size() == 3) {
      TRestoreFolder folder;
      if (!JournalRootIndex(f[1], plan.roots.size(), folder.root) || !JournalUnpath(f[2], folder.path) ||
          folder.path.empty())
        return false;
      plan.newFolders.push_back(folder);
    } else if (f[0] == "file" && f.size() == 5) {
      TRestoreTarget t;
      if (!JournalRootIndex(f[1], plan.roots.size(), t.folder.root) || !JournalUnpath(f[2], t.folder.path) ||
          !JournalUnfield(f[3], t.name) || !JournalName(t.name) || (f[4] != "0" && f[4] != "1"))
        return false;
      t.hadOld = f[4] == "1";
      plan.targets.push_back(t);
    } else {
      return false;
    }
  }
  return true;
}

// The components of an absolute Linux path; false for "." or "..".
bool LinuxComponents(const std::string& path, std::vector<std::string>& out) {
  out.clear();
  if (path.empty() || path[0] != '/') return false;
  TStringArray parts;
  SplitToArray(path, '/', parts, false);
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (p == "." || p == "..") return false;
    out.push_back(p);
  }
  return true;
}

bool StartsWith(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Whether every root, folder and file of plan lies within bounds (see
// TJournalBounds); why names the first that does not.
bool WithinBounds(const TRestorePlan& plan, const TJournalBounds& bounds, std::string& why) {
  std::vector<std::vector<std::string>> folders(bounds.folders.size()), roots(plan.roots.size());
  for (size_t i = 0; i < bounds.folders.size(); ++i)
    if (!LinuxComponents(bounds.folders[i], folders[i])) folders[i] = {"", "<none>"};
  for (size_t r = 0; r < plan.roots.size(); ++r) {
    bool known = LinuxComponents(plan.roots[r], roots[r]);
    if (known) {
      known = false;
      for (const auto& b : folders)
        known = known || roots[r] == b || (bounds.levelsAbove && StartsWith(b, roots[r]));
    }
    if (!known) {
      why = "it names the folder " + plan.roots[r] + ", which this restore does not write to";
      return false;
    }
  }
  // A made folder may be a level on the way to a bound; a file lies below one.
  auto inside = [&](const std::vector<std::string>& path, bool folder) {
    for (const auto& b : folders)
      if ((path.size() > b.size() && StartsWith(path, b)) || (folder && bounds.levelsAbove && StartsWith(b, path)))
        return true;
    return false;
  };
  auto full = [&](const TRestoreFolder& f) {
    std::vector<std::string> path = roots[f.root];
    path.insert(path.end(), f.path.begin(), f.path.end());
    return path;
  };
  for (const TRestoreFolder& f : plan.newFolders)
    if (!inside(full(f), true)) {
      why = "it makes a folder outside the folders this restore writes to";
      return false;
    }
  for (const TRestoreTarget& t : plan.targets) {
    std::vector<std::string> path = full(t.folder);
    path.push_back(t.name);
    if (!inside(path, false)) {
      why = "it names the file " + t.name + " outside the folders this restore writes to";
      return false;
    }
  }
  return true;
}

// The names a target's files take in its folder while a restore runs.
std::string RestoreFileName(const std::string& id, size_t index, const char* kind) {
  return ".restore-" + id + "." + std::to_string(index) + "." + kind;
}

bool RemovedOrMissing(int error) { return error == 0 || error == ENOENT; }

// Undoes a journal without its mark: an old file kept aside comes back, a
// file that had none goes once its temporary has become it, temporaries
// and folders made go. Every step is one that may run twice.
bool UndoRestore(const TRestorePlan& plan, const std::string& id) {
  TRestoreFolderCache folders(plan.roots, true);
  bool ok = true;
  for (size_t i = plan.targets.size(); i-- > 0;) {
    const TRestoreTarget& t = plan.targets[i];
    const FolderHandle* folder = nullptr;
    const int e = folders.Get(t.folder, false, folder);
    if (e == ENOENT) continue;  // its folder was never made: nothing of it exists
    if (e != 0) {
      ok = false;
      continue;
    }
    const std::string temp = RestoreFileName(id, i, "new"), aside = RestoreFileName(id, i, "old");
    EntryStatus status;
    if (folder->Status(aside, status) == 0) {
      // Before its move the live name is the aside's second name: the
      // rename then changes nothing and the aside name goes by itself.
      ok = folder->RenameTo(aside, *folder, t.name, false) == 0 && RemovedOrMissing(folder->Remove(aside)) && ok;
    } else if (!t.hadOld && folder->Status(temp, status) == ENOENT) {
      ok = RemovedOrMissing(folder->Remove(t.name)) && ok;
    }
    ok = RemovedOrMissing(folder->Remove(temp)) && ok;
    ok = RemovedOrMissing(folder->Remove(RestoreFileName(id, i, "copy"))) && ok;
  }
  for (size_t i = plan.newFolders.size(); i-- > 0;) {
    TRestoreFolder parent = plan.newFolders[i];
    const std::string name = parent.path.back();
    parent.path.pop_back();
    const FolderHandle* folder = nullptr;
    if (folders.Get(parent, false, folder) != 0) continue;
    // A folder something else has since put a file into stays.
    const int e = folder->RemoveFolder(name);
    ok = (RemovedOrMissing(e) || e == ENOTEMPTY || e == EEXIST) && ok;
  }
  return folders.SyncAll() && ok;
}

// Finishes a journal with its mark: the old files kept aside go.
bool FinishRestore(const TRestorePlan& plan, const std::string& id) {
  TRestoreFolderCache folders(plan.roots, true);
  bool ok = true;
  for (size_t i = 0; i < plan.targets.size(); ++i) {
    const FolderHandle* folder = nullptr;
    const int e = folders.Get(plan.targets[i].folder, false, folder);
    if (e != 0) {
      ok = false;
      continue;
    }
    for (const char* kind : {"old", "new", "copy"})
      ok = RemovedOrMissing(folder->Remove(RestoreFileName(id, i, kind))) && ok;
  }
  return folders.SyncAll() && ok;
}

// Ends the journal of staging folder staging as its mark says, then
// removes the journal.
bool EndJournal(const platform::OwnStateFolder& own, const TRestorePlan& plan, const std::string& id) {
  const FolderHandle& staging = own.Folder();
  EntryStatus status;
  const bool committed = staging.Status(kCommittedName, status) == 0;
  if (!(committed ? FinishRestore(plan, id) : UndoRestore(plan, id))) return false;
  return RemovedOrMissing(staging.Remove(kJournalName)) && staging.Sync() == 0;
}

// Keeps the old live file of target index aside: a second name (hard link)
// or, where links fail, a flushed copy that gets the aside name whole.
int KeepAside(const FolderHandle& folder, const TRestoreTarget& t, const std::string& id, size_t index) {
  const std::string aside = RestoreFileName(id, index, "old");
  if (folder.Link(t.name, aside) == 0) return 0;
  const std::string copy = RestoreFileName(id, index, "copy");
  EntryStatus status;
  int e = folder.Status(t.name, status);
  if (e == 0) e = folder.CopyFileTo(t.name, folder, copy, 0600, true);
  if (e == 0) e = folder.SetModeAndOwner(copy, status.mode, true, status.uid, status.gid);
  if (e == 0) e = folder.RenameTo(copy, folder, aside, true);
  if (e != 0) folder.Remove(copy);
  return e;
}

// Makes the staged copy of target index its temporary file: moved there
// when both are on one file system, else copied. The mode and owner are set
// while the copy is still where no one else can read it.
int PlaceTemporary(const FolderHandle& folder, const TRestoreTarget& t, const std::string& id, size_t index,
                   std::map<std::string, FolderHandle>& stagedFolders) {
  const size_t slash = t.staged.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return EINVAL;
  const std::string stagedDir = t.staged.substr(0, slash), stagedName = t.staged.substr(slash + 1);
  auto it = stagedFolders.find(stagedDir);
  if (it == stagedFolders.end()) {
    if (stagedFolders.size() >= TRestoreFolderCache::kMaxOpenFolders) stagedFolders.clear();
    FolderHandle dir;
    if (int e = dir.OpenRoot(platform::LinuxPath(stagedDir))) return e;
    it = stagedFolders.emplace(stagedDir, std::move(dir)).first;
  }
  const FolderHandle& staged = it->second;
  const std::string temp = RestoreFileName(id, index, "new");
  if (int e = staged.SetModeAndOwner(stagedName, t.mode, t.setOwner, t.uid, t.gid)) return e;
  int e = staged.RenameTo(stagedName, folder, temp, true);
  if (e != EXDEV) return e;
  // Another file system: copied a piece at a time, never whole in memory.
  e = staged.CopyFileTo(stagedName, folder, temp, 0600, false);
  if (e == 0) e = folder.SetModeAndOwner(temp, t.mode, t.setOwner, t.uid, t.gid);
  return e;
}

platform::Mutex gRestoreHookMu;
TRestoreHook gRestoreHook;

}  // namespace

// ---- The folders of a plan

TRestoreFolderCache::TRestoreFolderCache(const std::vector<std::string>& roots, bool syncOnClose)
    : roots_(roots), syncOnClose_(syncOnClose) {}

void TRestoreFolderCache::CloseAll() {
  for (auto& [key, folder] : open_)
    if (syncOnClose_ && folder.Sync() != 0) syncFailed_ = true;
  open_.clear();
}

int TRestoreFolderCache::Remember(const std::string& key, platform::FolderHandle folder,
                                  const platform::FolderHandle*& out) {
  EntryStatus self;
  if (int e = folder.Self(self)) return e;
  if (!devices_.count(self.device)) {
    // A second descriptor of the first folder seen on each file system,
    // kept for SyncFileSystems.
    FolderHandle again;
    if (int e = folder.Reopen(again)) return e;
    devices_.emplace(self.device, std::move(again));
  }
  out = &open_.emplace(key, std::move(folder)).first->second;
  return 0;
}

int TRestoreFolderCache::Get(const TRestoreFolder& folder, bool create, const FolderHandle*& out) {
  out = nullptr;
  if (folder.root >= roots_.size()) return EINVAL;
  std::string key = std::to_string(folder.root);
  for (const std::string& component : folder.path) key += "/" + component;
  if (auto it = open_.find(key); it != open_.end()) {
    out = &it->second;
    return 0;
  }
  if (open_.size() >= kMaxOpenFolders) CloseAll();
  // From the deepest level still open, else from the root.
  size_t level = folder.path.size();
  std::string levelKey = key;
  const FolderHandle* from = nullptr;
  for (;;) {
    if (auto it = open_.find(levelKey); it != open_.end()) {
      from = &it->second;
      break;
    }
    if (level == 0) break;
    levelKey.resize(levelKey.size() - folder.path[--level].size() - 1);
  }
  if (!from) {
    FolderHandle root;
    if (int e = root.OpenRoot(platform::LinuxPath(roots_[folder.root]))) return e;
    if (int e = Remember(levelKey, std::move(root), from)) return e;
  }
  for (; level < folder.path.size(); ++level) {
    levelKey += "/" + folder.path[level];
    FolderHandle child;
    if (int e = from->OpenChild(folder.path[level], create, kNewFolderMode, child)) return e;
    if (int e = Remember(levelKey, std::move(child), from)) return e;
  }
  out = from;
  return 0;
}

bool TRestoreFolderCache::SyncAll() {
  CloseAll();
  const bool ok = !syncFailed_;
  syncFailed_ = false;
  return ok;
}

bool TRestoreFolderCache::SyncFileSystems() {
  bool ok = true;
  for (auto& [device, folder] : devices_) ok = folder.SyncFileSystem() == 0 && ok;
  return ok;
}

void SetRestoreHookForTest(TRestoreHook hook) {
  std::lock_guard<platform::Mutex> g(gRestoreHookMu);
  gRestoreHook = std::move(hook);
}

bool PassRestorePoint(TRestorePoint point, int moves, const std::string& stagingLinux) {
  if (const char* stop = std::getenv("TOLVANE_RESTORE_STOP_AFTER")) {
    const std::string s = stop;
    if ((point == TRestorePoint::Staged && s == "staged") || (point == TRestorePoint::Committed && s == "committed") ||
        (point == TRestorePoint::Moved && s == std::to_string(moves)))
      std::_Exit(kRestoreStopExitCode);
  }
  TRestoreHook hook;
  {
    std::lock_guard<platform::Mutex> g(gRestoreHookMu);
    hook = gRestoreHook;
  }
  return !hook || hook(point, moves, stagingLinux);
}

int RemoveTreeBelow(const FolderHandle& parent, const std::string& name) {
  EntryStatus status;
  int e = parent.Status(name, status);
  if (e != 0) return e;
  if (status.kind != EntryStatus::Kind::Folder) return parent.Remove(name);
  FolderHandle folder;
  if ((e = parent.OpenChild(name, false, 0, folder)) != 0) return e;
  std::vector<std::pair<std::string, EntryStatus>> entries;
  if ((e = folder.List(entries)) != 0) return e;
  for (const auto& [entry, entryStatus] : entries) {
    const int r = entryStatus.kind == EntryStatus::Kind::Folder ? RemoveTreeBelow(folder, entry) : folder.Remove(entry);
    if (r != 0 && r != ENOENT && e == 0) e = r;
  }
  folder.Close();
  if (e != 0) return e;
  return parent.RemoveFolder(name);
}

bool ApplyRestorePlan(const platform::OwnStateFolder& own, const std::string& stagingLinux, const std::string& id,
                      const TRestorePlan& plan, std::string& why) {
  const FolderHandle& staging = own.Folder();
  if (!own.IsOpen()) {
    why = "the staging folder is not open";
    return false;
  }
  // The journal, whole or not at all, before any live folder changes.
  const std::string text = JournalText(plan);
  staging.Remove(kJournalTempName);
  if (staging.WriteNewFile(kJournalTempName, text, 0600, true) != 0 ||
      staging.RenameTo(kJournalTempName, staging, kJournalName, false) != 0 || staging.Sync() != 0) {
    staging.Remove(kJournalTempName);
    why = "the journal cannot be written";
    return false;
  }

  TRestoreFolderCache folders(plan.roots, true);
  std::map<std::string, FolderHandle> stagedFolders;
  bool ok = true;
  // The folders the plan makes, then every temporary file, all on disk.
  for (const TRestoreFolder& f : plan.newFolders) {
    const FolderHandle* folder = nullptr;
    if (folders.Get(f, true, folder) != 0) {
      ok = false;
      why = "a folder cannot be made";
      break;
    }
  }
  for (size_t i = 0; ok && i < plan.targets.size(); ++i) {
    const FolderHandle* folder = nullptr;
    if (folders.Get(plan.targets[i].folder, false, folder) != 0 ||
        PlaceTemporary(*folder, plan.targets[i], id, i, stagedFolders) != 0) {
      ok = false;
      why = "the new copy of " + plan.targets[i].name + " cannot be written";
    }
  }
  if (ok && !folders.SyncFileSystems()) {
    ok = false;
    why = "the new files cannot be flushed";
  }
  // The old files kept aside, then the moves.
  for (size_t i = 0; ok && i < plan.targets.size(); ++i) {
    const FolderHandle* folder = nullptr;
    if (plan.targets[i].hadOld &&
        (folders.Get(plan.targets[i].folder, false, folder) != 0 || KeepAside(*folder, plan.targets[i], id, i) != 0)) {
      ok = false;
      why = "the old copy of " + plan.targets[i].name + " cannot be kept";
    }
  }
  if (ok && !folders.SyncAll()) {
    ok = false;
    why = "the old copies cannot be flushed";
  }
  int moves = 0;
  if (ok && !PassRestorePoint(TRestorePoint::Moved, moves, stagingLinux)) {
    ok = false;
    why = "stopped";
  }
  for (size_t i = 0; ok && i < plan.targets.size(); ++i) {
    const FolderHandle* folder = nullptr;
    if (folders.Get(plan.targets[i].folder, false, folder) != 0 ||
        folder->RenameTo(RestoreFileName(id, i, "new"), *folder, plan.targets[i].name, false) != 0) {
      ok = false;
      why = plan.targets[i].name + " cannot be replaced";
    } else if (!PassRestorePoint(TRestorePoint::Moved, ++moves, stagingLinux)) {
      ok = false;
      why = "stopped";
    }
  }
  // The mark: from here on the restore is finished, also after a kill.
  if (ok && (!folders.SyncAll() || staging.WriteNewFile(kCommittedName, "", 0600, true) != 0 || staging.Sync() != 0)) {
    ok = false;
    why = "the restore cannot be marked as done";
  }
  EntryStatus status;
  const bool committed = staging.Status(kCommittedName, status) == 0;
  if (committed) PassRestorePoint(TRestorePoint::Committed, moves, stagingLinux);
  if (!EndJournal(own, plan, id)) {
    if (ok) why = "the old copies cannot be removed";
    return committed;
  }
  return ok;
}

int WriteJournalPlaces(const platform::OwnStateFolder& staging, const std::string& name,
                       const std::vector<std::string>& folders) {
  std::string text;
  for (const std::string& folder : folders) {
    if (folder.find('\n') != std::string::npos) return EINVAL;
    text += folder + "\n";
  }
  return staging.Folder().WriteNewFile(name, text, 0600, true);
}

std::string RestoreStagingId(const std::string& name) {
  const size_t prefix = std::char_traits<char>::length(kRestoreStagingPrefix);
  if (name.size() != prefix + kRestoreStagingIdLength || name.compare(0, prefix, kRestoreStagingPrefix) != 0)
    return {};
  const std::string id = name.substr(prefix);
  return id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos ? id : std::string();
}

std::string CreateRestoreStaging(const FolderHandle& parent, platform::OwnStateFolder& staging) {
  std::string id;
  if (platform::OwnStateFolder::Create(parent, kRestoreStagingPrefix, kRestoreStagingIdLength, staging, id) != 0)
    return {};
  return id;
}

bool RecoverRestoreStagings(const FolderHandle& parent, const std::string& parentLinux, const TJournalBounds& bounds,
                            bool& journalEnded, std::vector<std::string>& kept) {
  journalEnded = false;
  kept.clear();
  std::vector<std::pair<std::string, EntryStatus>> entries;
  if (parent.List(entries) != 0) return false;
  auto leftAlone = [&](const std::string& name, const std::string& why) {
    WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM",
                    platform::JoinLinuxPath(parentLinux, name) + " is left alone: " + why + ".");
  };
  for (const auto& [name, status] : entries) {
    const std::string id = RestoreStagingId(name);
    if (id.empty() || status.kind != EntryStatus::Kind::Folder) continue;
    platform::OwnStateFolder staging = platform::OwnStateFolder::None();
    if (const int e = platform::OwnStateFolder::Open(parent, name, staging)) {
      leftAlone(name, e == EPERM ? "it is not a private folder of this account" : "it cannot be opened");
      continue;
    }
    std::string why;
    switch (RecoverRestoreJournal(staging, id, bounds, why)) {
      case TJournalEnd::Ended:
        journalEnded = true;
        [[fallthrough]];
      case TJournalEnd::None:
        staging = platform::OwnStateFolder::None();
        RemoveTreeBelow(parent, name);
        break;
      case TJournalEnd::Refused:
        leftAlone(name, "its journal was not written for this restore (" + why + ")");
        break;
      case TJournalEnd::Failed:
        kept.push_back(name);
        break;
    }
  }
  return kept.empty();
}

TJournalEnd RecoverRestoreJournal(const platform::OwnStateFolder& staging, const std::string& id,
                                  const TJournalBounds& bounds, std::string& why) {
  why.clear();
  if (!staging.IsOpen()) {
    why = "the staging folder is not open";
    return TJournalEnd::Failed;
  }
  std::string text;
  const int e = staging.Folder().ReadFile(kJournalName, text);
  if (e == ENOENT) return TJournalEnd::None;
  if (e != 0) {
    why = "the journal cannot be read";
    return TJournalEnd::Failed;
  }
  TRestorePlan plan;
  if (!ParseJournal(text, plan)) {
    why = "it is not in the journal's form";
    return TJournalEnd::Refused;
  }
  TJournalBounds all = bounds;
  if (!bounds.placesFile.empty()) {
    std::string places;
    if (staging.Folder().ReadFile(bounds.placesFile, places) == 0) {
      TStringArray lines;
      SplitToArray(places, '\n', lines, false);
      for (const std::string& line : lines)
        if (!line.empty()) all.folders.push_back(line);
    }
  }
  if (!WithinBounds(plan, all, why)) return TJournalEnd::Refused;
  if (!EndJournal(staging, plan, id)) {
    why = "a step of ending it failed";
    return TJournalEnd::Failed;
  }
  return TJournalEnd::Ended;
}
