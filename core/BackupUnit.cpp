// Configuration backup and restore. Divided into: the places (which
// archive names come back to which folder, shared by both directions), the
// backup steps, the restore's checks of the archive (its path.dat, where
// each entry lands, links on the way), and the restore itself: staging,
// plan, and the journaled replacement (core/RestoreJournal.h).
#include "core/BackupUnit.h"

#include <chrono>
#include <map>
#include <set>

#include "core/AddressUnit.h"
#include "core/CalendarUnit.h"
#include "core/CommandUnit.h"
#include "core/MailboxFolders.h"
#include "core/RestoreJournal.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/FolderHandle.h"
#include "platform/FolderIndex.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Record.h"

namespace {

// Backup switches and values of the settings record.
constexpr platform::BoolField kBackupMail{20857};
constexpr platform::BoolField kBackupMailMessages{26979};
constexpr platform::Int32Field kBackupMailSizeLimitMB{26980};
constexpr platform::Int32Field kBackupMailAgeDays{26984};
constexpr platform::ShortStringField kBackupFurtherFolders{26988, 255};
constexpr platform::BoolField kBackupLogs{27789};
static_assert(platform::AllFitIn<kServerSettingsSize, kBackupMail, kBackupMailMessages, kBackupMailSizeLimitMB,
                                 kBackupMailAgeDays, kBackupFurtherFolders, kBackupLogs>);

constexpr int kZipFormat = 0;
constexpr int kBackupLevelIndex = 2;
constexpr size_t kMaxPathLength = 255;

// The folder that holds folder (which ends in a separator).
std::string ParentFolder(const std::string& folder) {
  return FolderPartOf(NormalizeDirPath(folder, false, false));
}

// ---- Places: the folder each archive name comes back to

// The components of an absolute system path ("\" or "/" separators) with
// "." and ".." applied; false for a relative path, a drive prefix or a ".."
// above the root.
bool AbsolutePathComponents(const std::string& path, std::vector<std::string>& out) {
  out.clear();
  if (path.empty() || (path[0] != '\\' && path[0] != '/') || platform::HasDrivePrefix(path)) return false;
  std::string component;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '\\' && path[i] != '/') {
      component += path[i];
      continue;
    }
    if (component == "..") {
      if (out.empty()) return false;
      out.pop_back();
    } else if (!component.empty() && component != ".") {
      out.push_back(component);
    }
    component.clear();
  }
  return true;
}

bool SameComponents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!platform::NamesEqualIgnoreCase(a[i], b[i])) return false;
  return true;
}

// True when path starts with the components of prefix (rest gets the others).
bool StartsWithComponents(const std::vector<std::string>& path, const std::vector<std::string>& prefix,
                          std::vector<std::string>* rest = nullptr) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (!platform::NamesEqualIgnoreCase(path[i], prefix[i])) return false;
  if (rest) rest->assign(path.begin() + std::ptrdiff_t(prefix.size()), path.end());
  return true;
}

std::string JoinComponents(const std::vector<std::string>& components, const std::string& separator) {
  std::string out;
  for (const std::string& p : components) out += (out.empty() ? "" : separator) + p;
  return out;
}

// A folder a restore writes to: the staged entries (below the extraction
// root, where "..\x" lands as "x" and the configuration folder's own
// entries as "config\") whose components start with staged land in folder.
struct TRestorePlace {
  std::vector<std::string> staged;
  std::string folder;      // absolute, system form
  bool filesOnly = false;  // only the files directly in it
  bool secret = false;     // its files keep only their owner's rights
};

// The places of the configuration folder and of the folders a full backup
// keeps beside it, in this order.
enum TStandardPlace : size_t { kPlaceConfig, kPlaceSpam, kPlaceSpamRules, kPlaceLogs, kPlaceCalendar, kPlaceMail };

std::vector<TRestorePlace> StandardRestorePlaces(const std::string& config, const std::string& beside) {
  return {{{"config"}, config, false, true},
          {{"spam"}, beside + "spam\\", true, false},
          {{"spam", "rules"}, beside + "spam\\rules\\", false, false},
          {{"logs"}, beside + "logs\\", false, false},
          {{"calendar"}, beside + "calendar\\", false, false},
          {{"mail"}, beside + "mail\\", false, false}};
}

// True when neither place can take the other's entries or files: where one
// place's staged components lie below the other's, its folder lies below the
// other's folder by the same components, and the other way round.
bool PlacesAgree(const TRestorePlace& a, const TRestorePlace& b) {
  std::vector<std::string> folderA, folderB;
  if (!AbsolutePathComponents(a.folder, folderA) || !AbsolutePathComponents(b.folder, folderB)) return false;
  for (int turn = 0; turn < 2; ++turn) {
    const TRestorePlace& outer = turn ? b : a;
    const TRestorePlace& inner = turn ? a : b;
    const std::vector<std::string>& outerFolder = turn ? folderB : folderA;
    const std::vector<std::string>& innerFolder = turn ? folderA : folderB;
    std::vector<std::string> stagedRest, folderRest;
    const bool stagedBelow = StartsWithComponents(inner.staged, outer.staged, &stagedRest);
    const bool folderBelow = StartsWithComponents(innerFolder, outerFolder, &folderRest);
    if (stagedBelow != folderBelow || (stagedBelow && !SameComponents(stagedRest, folderRest))) return false;
  }
  return true;
}

// The installation's further folders (offset 26988) as places; items with
// no restorable form are left out.
std::vector<TRestorePlace> FurtherFolderPlaces(const std::string& install, const std::string& items) {
  std::vector<TRestorePlace> places;
  TStringArray list;
  SplitToArray(items, ';', list, true);
  for (const std::string& item : list) {
    TFurtherFolder further;
    std::string why;
    if (MapFurtherFolder(install, item, further, why)) places.push_back({further.prefix, further.folder});
  }
  return places;
}

// ---- Backup

void ArchiveCallback(bool failed, const std::string& entryName, const TArchiveEntryInfo& info, void* data,
                     int32_t) {
  ReportBackupProgress(failed, entryName, info, static_cast<TBackupProgressLists*>(data));
}

// One BuildArchive step with the settings every backup step shares.
struct TBackupRun {
  std::string archive;
  const std::string& password;
  TBackupProgressLists* lists;
  bool deleteAfter;

  bool Step(const std::string& source, bool append, const std::string& prefix, const std::string& exclusions,
            bool recursive, int64_t sizeLimit, int32_t ageDays) const {
    return BuildArchive(archive, source, append, prefix, exclusions, recursive, sizeLimit, ageDays, deleteAfter,
                        password, kZipFormat, kBackupLevelIndex, false, ArchiveCallback, lists, false);
  }
};

// The further folders to pack, each with its place; false (logged) when one
// cannot be packed so that a restore puts it back: an item without an
// absolute form, or one whose entries or files another folder packed in
// this backup (written) would share.
bool FurtherBackupFolders(const std::string& install, const std::string& items,
                          std::vector<TRestorePlace> written, std::vector<TFurtherFolder>& out) {
  TStringArray list;
  SplitToArray(items, ';', list, true);
  for (const std::string& item : list) {
    TFurtherFolder further;
    std::string why;
    if (MapFurtherFolder(install, item, further, why)) {
      const TRestorePlace place{further.prefix, further.folder};
      for (const TRestorePlace& other : written)
        if (!PlacesAgree(place, other)) {
          why = "its entries and those of " + other.folder + " would be restored in each other's place";
          break;
        }
      written.push_back(place);
    }
    if (!why.empty()) {
      WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM",
                      "Backup of further folder " + item + " refused: " + why + ".");
      return false;
    }
    out.push_back(further);
  }
  return true;
}

bool FullBackup(const TBackupRun& run) {
  const std::string install = GetInstallDir();
  const TServerSettingsImage image = ServerSettings().Snapshot();
  const platform::RecordView rec(image);
  const std::string spam = GetSpamDir();
  const std::string rules = spam.empty() ? std::string() : spam + "rules\\";
  const std::string logs = kSettingsLogsDir.Get(rec);
  const std::string calendar = CurrentCalendarFolder();
  const bool messages = kBackupMailMessages.Get(rec);
  const std::string mail = kSettingsMailDir.Get(rec);
  const bool packSpam = !spam.empty() && DirExistsByName(spam, false);
  const bool packRules = !rules.empty() && DirExistsByName(rules, false);
  const bool packLogs = kBackupLogs.Get(rec) && !logs.empty() && DirExistsByName(logs, false);
  const bool packCalendar = !calendar.empty() && DirExistsByName(calendar, false);
  const bool packMail = (kBackupMail.Get(rec) || messages) && !mail.empty();

  // Checked before anything is written: every further folder must come
  // back where it came from.
  const std::string config = GetConfigDir();
  const std::vector<TRestorePlace> standard = StandardRestorePlaces(config, ParentFolder(config));
  std::vector<TRestorePlace> written = {standard[kPlaceConfig]};
  for (auto [pack, place] : {std::pair{packSpam, kPlaceSpam}, {packRules, kPlaceSpamRules}, {packLogs, kPlaceLogs},
                             {packCalendar, kPlaceCalendar}, {packMail, kPlaceMail}})
    if (pack) written.push_back(standard[place]);
  std::vector<TFurtherFolder> further;
  if (!FurtherBackupFolders(install, kBackupFurtherFolders.Get(rec), written, further)) return false;

  // 1: the configuration folder creates the archive; the lock file of the
  // mailbox folder claim is no configuration (a restore would replace it
  // under its holder).
  if (!run.Step(config, false, "", kMailboxFolderClaimFileName, true, 0, 0)) return false;
  // 2: path.dat of the installation.
  const std::string pathFile = install + "path.dat";
  if (FileExistsByName(pathFile, false) && !run.Step(pathFile, true, "", "", false, 0, 0)) return false;
  // 3, 4: the spam folder's files, then its rules tree.
  if (packSpam && !run.Step(spam, true, "..\\spam\\", "", false, 0, 0)) return false;
  if (packRules && !run.Step(rules, true, "..\\spam\\rules\\", "", true, 0, 0)) return false;
  // 5: the logs.
  if (packLogs && !run.Step(logs, true, "..\\logs\\", "", true, 0, 0)) return false;
  // 6: the calendar folder without its attachments.
  if (packCalendar) {
    const std::string attachments = NormalizeDirPath(GetCalendarSettings().attachments, true, false) + "*";
    if (!run.Step(calendar, true, "..\\calendar\\", attachments, true, 0, 0)) return false;
  }
  // 7: the mail folder; its message files only when asked for.
  if (packMail) {
    std::string exclusions = "*.tm$;index.dat";
    if (!messages) exclusions += ";*.tmp;*.imap;*.msg";
    const int64_t sizeLimit = int64_t(kBackupMailSizeLimitMB.Get(rec)) * 1048576;
    if (!run.Step(mail, true, "..\\mail\\", exclusions, true, sizeLimit, kBackupMailAgeDays.Get(rec)))
      return false;
  }
  // 8: the further folders, each under "..\" and its prefix.
  for (const TFurtherFolder& f : further)
    if (!run.Step(f.folder, true, "..\\" + JoinComponents(f.prefix, "\\") + "\\", "", true, 0, 0)) return false;
  return true;
}

// ---- The restore's checks

// An archive's path.dat: every folder it names (lines 1, 2, 6, 7, 8, 9 and
// 13) is absolute and lies in the installation folder, and the
// configuration folder it gives (line 1, or by default "config\" of the
// installation) is the installation's own. why gets the first fault.
bool CheckArchivePathFile(const std::string& content, const std::string& install, const std::string& config,
                          std::string& why) {
  std::vector<std::string> installComponents, configComponents, components;
  if (!AbsolutePathComponents(install, installComponents) || !AbsolutePathComponents(config, configComponents)) {
    why = "the installation's folders have no absolute form";
    return false;
  }
  std::string configLine = install + "config\\";
  const TStringArray lines = SplitTextLines(content);
  for (size_t i = 0; i < lines.size() && i < 14; ++i) {
    const size_t number = i + 1;
    const std::string line = Trim(StripLineComments(lines[i]));
    if (line.empty() || !(number <= 2 || (number >= 6 && number <= 9) || number == 13)) continue;
    // The value as the path overrides take it (cut to 255).
    std::string value = NormalizeDirPath(line, true, false);
    if (value.size() > kMaxPathLength) value.resize(kMaxPathLength);
    if (!AbsolutePathComponents(value, components) || !StartsWithComponents(components, installComponents)) {
      why = "path.dat line " + std::to_string(number) + " names a folder outside the installation (" + value + ")";
      return false;
    }
    if (number == 1) configLine = value;
  }
  if (!AbsolutePathComponents(configLine, components) || !SameComponents(components, configComponents)) {
    why = "path.dat would move the configuration folder to " + configLine;
    return false;
  }
  return true;
}

// An archive name as the archive holds it, from its staged components.
std::string ArchiveNameOfStaged(const std::vector<std::string>& staged) {
  if (!staged.empty() && staged[0] == "config")
    return JoinComponents(std::vector<std::string>(staged.begin() + 1, staged.end()), "\\");
  return "..\\" + JoinComponents(staged, "\\");
}

// Builds a restore's plan from the staged tree: where each staged folder and
// file lands, checked against the places the installation allows, with
// every live folder on the way walked without following a link.
class TRestorePlanner {
public:
  // places: the installation's places; the last one is the installation
  // folder itself, which only takes path.dat and is never searched.
  TRestorePlanner(std::vector<TRestorePlace> places, const std::string& stagingLinux, const std::string& install,
                  const std::string& config, TRestorePlan& plan)
      : places_(std::move(places)), stagingLinux_(stagingLinux), install_(install), config_(config), plan_(plan) {
    hasLivePathFile_ = TryLoadFileToString(install + "path.dat", livePathFile_, false, false);
  }
  ~TRestorePlanner() { platform::WipeString(livePathFile_); }

  // Walks the staged tree below folder (Linux path); false with why at the
  // first entry that has no place or meets a link, a read-only file or a
  // folder where a file belongs.
  bool PlanTree(const std::string& folder, std::vector<std::string>& staged, std::string& why) {
    std::vector<platform::DirEntry> entries;
    if (platform::ListDir(platform::LinuxPath(folder), entries, false) != 0) {
      why = "the staged files cannot be listed";
      return false;
    }
    for (const platform::DirEntry& e : entries) {
      staged.push_back(e.name);
      const std::string path = platform::JoinLinuxPath(folder, e.name);
      bool ok;
      if (e.info.isLink) {
        why = ArchiveNameOfStaged(staged) + " is not a file";
        ok = false;
      } else if (e.info.isDir) {
        ok = AddStagedFolder(staged, why) && PlanTree(path, staged, why);
      } else {
        ok = AddStagedFile(staged, path, why);
      }
      staged.pop_back();
      if (!ok) return false;
    }
    return true;
  }

private:
  // A folder reached from a place: where it is in the plan, whether it
  // exists, and an identity (device and inode of its deepest existing
  // level, then the lower-cased names of the levels to be made).
  struct TReached {
    TRestoreFolder folder;
    bool exists = false;
    std::string identity;
  };

  size_t Searchable() const { return places_.size() - 1; }

  // The place whose staged components are the longest start of staged
  // (strictly shorter than staged with strict); none: places_.size().
  size_t PlaceOf(const std::vector<std::string>& staged, bool strict) const {
    size_t best = places_.size();
    for (size_t i = 0; i < Searchable(); ++i) {
      const std::vector<std::string>& prefix = places_[i].staged;
      if ((strict && prefix.size() >= staged.size()) || !StartsWithComponents(staged, prefix)) continue;
      if (best == places_.size() || prefix.size() > places_[best].staged.size()) best = i;
    }
    return best;
  }

  bool AddStagedFolder(const std::vector<std::string>& staged, std::string& why) {
    const size_t place = PlaceOf(staged, false);
    if (place == places_.size()) {
      // A level above a place ("..\srv\" of "..\srv\data\") lands nowhere.
      for (size_t i = 0; i < Searchable(); ++i)
        if (StartsWithComponents(places_[i].staged, staged)) return true;
      why = ArchiveNameOfStaged(staged) + " would land outside the folders a restore may write";
      return false;
    }
    std::vector<std::string> rest(staged.begin() + std::ptrdiff_t(places_[place].staged.size()), staged.end());
    if (places_[place].filesOnly && !rest.empty()) {
      why = ArchiveNameOfStaged(staged) + " would land outside the folders a restore may write";
      return false;
    }
    const TReached* reached = nullptr;
    return Reach(place, rest, reached, why);
  }

  bool AddStagedFile(const std::vector<std::string>& staged, const std::string& stagedLinux, std::string& why) {
    const size_t place = PlaceOf(staged, true);
    if (place == places_.size() ||
        (places_[place].filesOnly && staged.size() != places_[place].staged.size() + 1)) {
      why = ArchiveNameOfStaged(staged) + " would land outside the folders a restore may write";
      return false;
    }
    std::vector<std::string> folder(staged.begin() + std::ptrdiff_t(places_[place].staged.size()), staged.end() - 1);
    const std::string& name = staged.back();
    const bool secret = places_[place].secret || (place == kPlaceCalendar && folder.empty() &&
                                                  platform::NamesEqualIgnoreCase(name, "calendar.dat"));
    if (place == kPlaceConfig && folder.empty() && platform::NamesEqualIgnoreCase(name, "path.dat")) {
      // path.dat also goes to the installation folder, from a copy of its own.
      std::string content, copy;
      if (!TryLoadFileToString(stagedLinux, content, false, true)) {
        why = "path.dat of the archive cannot be read";
        return false;
      }
      // The installation's own path.dat names nothing new, whatever it says.
      const bool ok = ((hasLivePathFile_ && content == livePathFile_) ||
                       CheckArchivePathFile(content, install_, config_, why)) &&
                      CopyForInstallFolder(content, copy, why) &&
                      AddFile(places_.size() - 1, {}, "path.dat", copy, true, staged, why);
      platform::WipeString(content);
      if (!ok) return false;
    }
    return AddFile(place, folder, name, stagedLinux, secret, staged, why);
  }

  bool CopyForInstallFolder(const std::string& content, std::string& copy, std::string& why) {
    platform::FolderHandle staging, copies;
    if (staging.OpenRoot(platform::LinuxPath(stagingLinux_)) != 0 ||
        staging.OpenChild("copies", true, 0700, copies) != 0 ||
        copies.WriteNewFile("path.dat", content, 0600, false) != 0) {
      why = "path.dat cannot be staged";
      return false;
    }
    copy = stagingLinux_ + "/copies/path.dat";
    return true;
  }

  // The place's own folder: its nearest existing level (links followed:
  // the place is what the installation names) becomes a root of the plan,
  // the levels below it are to be made.
  bool ReachPlace(size_t place, TReached& out, std::string& why) {
    std::vector<std::string> components;
    if (!AbsolutePathComponents(places_[place].folder, components)) {
      why = places_[place].folder + " is not an absolute folder";
      return false;
    }
    std::vector<std::string> missing;
    for (;;) {
      std::string linuxPath;
      platform::FileInfo info;
      const std::string system = "\\" + JoinComponents(components, "\\");
      if (platform::ResolveName(system, false, linuxPath) == 0 &&
          platform::GetFileInfo(platform::LinuxPath(linuxPath), info) == 0) {
        if (!info.isDir) {
          why = system + " is not a folder";
          return false;
        }
        size_t root = 0;
        while (root < plan_.roots.size() && plan_.roots[root] != linuxPath) ++root;
        if (root == plan_.roots.size()) plan_.roots.push_back(linuxPath);
        out.folder = {root, {}};
        out.exists = true;
        out.identity = std::to_string(info.device) + ":" + std::to_string(info.inode);
        for (auto m = missing.rbegin(); m != missing.rend(); ++m) NewLevel(out, *m);
        return true;
      }
      if (components.empty()) {
        why = "no level of " + places_[place].folder + " exists";
        return false;
      }
      missing.push_back(components.back());
      components.pop_back();
    }
  }

  // One level to be made below out, which becomes that level.
  void NewLevel(TReached& out, const std::string& name) {
    out.folder.path.push_back(name);
    out.exists = false;
    out.identity += "/" + LowerCase(name);
    if (newFolders_.insert(out.identity).second) plan_.newFolders.push_back(out.folder);
  }

  // The entry name of an existing reached folder, as the file layer finds it.
  int FindIn(const TReached& folder, const std::string& name, std::string& found, platform::EntryStatus& status) {
    if (!folder.exists) return ENOENT;
    const platform::FolderHandle* handle = nullptr;
    if (int e = folders_.Get(folder.folder, false, handle)) return e;
    // Each live folder is read once, for every entry that lands in it (its
    // identity is its device and inode).
    auto [index, fresh] = indexes_.try_emplace(folder.identity);
    if (fresh) {
      if (int e = index->second.Read(*handle)) {
        indexes_.erase(index);
        return e;
      }
    }
    return index->second.Find(*handle, name, found, status);
  }

  // The folder rest below place, walked level by level from the place.
  bool Reach(size_t place, const std::vector<std::string>& rest, const TReached*& out, std::string& why) {
    const std::string key = std::to_string(place) + "/" + JoinComponents(rest, "/");
    if (auto it = reached_.find(key); it != reached_.end()) {
      out = &it->second;
      return true;
    }
    TReached here;
    if (rest.empty()) {
      if (!ReachPlace(place, here, why)) return false;
    } else {
      const TReached* parent = nullptr;
      if (!Reach(place, std::vector<std::string>(rest.begin(), rest.end() - 1), parent, why)) return false;
      here = *parent;
      const std::string& name = rest.back();
      std::string found;
      platform::EntryStatus status;
      const int e = FindIn(*parent, name, found, status);
      const std::string shown = places_[place].folder + JoinComponents(rest, "\\");
      if (e == ENOENT) {
        NewLevel(here, name);
      } else if (e != 0) {
        why = shown + (e == ELOOP ? " is below a symbolic link" : " cannot be read");
        return false;
      } else if (status.kind == platform::EntryStatus::Kind::Link) {
        why = shown + " is a symbolic link";
        return false;
      } else if (status.kind != platform::EntryStatus::Kind::Folder) {
        why = shown + " is not a folder";
        return false;
      } else {
        here.folder.path.push_back(found);
        here.identity = std::to_string(status.device) + ":" + std::to_string(status.inode);
      }
    }
    out = &reached_.emplace(key, here).first->second;
    return true;
  }

  bool AddFile(size_t place, const std::vector<std::string>& folder, const std::string& name,
               const std::string& stagedLinux, bool secret, const std::vector<std::string>& staged, std::string& why) {
    const TReached* reached = nullptr;
    if (!Reach(place, folder, reached, why)) return false;
    TRestoreTarget target;
    target.folder = reached->folder;
    target.name = name;
    target.staged = stagedLinux;
    std::string found;
    platform::EntryStatus status;
    const int e = FindIn(*reached, name, found, status);
    const std::string shown = ArchiveNameOfStaged(staged);
    if (e == 0) {
      if (status.kind == platform::EntryStatus::Kind::Link) {
        why = shown + " would replace a symbolic link";
        return false;
      }
      if (status.kind != platform::EntryStatus::Kind::File) {
        why = shown + " would replace something that is not a file";
        return false;
      }
      if ((status.mode & 0222) == 0) {
        why = shown + " would replace a read-only file";
        return false;
      }
      target.name = found;
      target.hadOld = true;
      // Files that hold passwords are tightened, others keep their mode.
      target.mode = secret ? (status.mode & 07700) : status.mode;
      target.setOwner = true;
      target.uid = status.uid;
      target.gid = status.gid;
    } else if (e != ENOENT) {
      why = shown + " cannot be checked";
      return false;
    }
    if (!targets_.insert(reached->identity + "/" + LowerCase(target.name)).second) {
      why = "two entries of the archive land on " + shown;
      return false;
    }
    plan_.targets.push_back(target);
    return true;
  }

  std::vector<TRestorePlace> places_;
  std::string stagingLinux_, install_, config_;
  bool hasLivePathFile_ = false;
  std::string livePathFile_;  // the installation's path.dat
  TRestorePlan& plan_;
  TRestoreFolderCache folders_{plan_.roots, false};
  std::map<std::string, TReached> reached_;  // "<place>/<rest>" -> folder
  std::set<std::string> newFolders_;         // identities of the levels to be made
  std::set<std::string> targets_;            // identities of the live files
  std::map<std::string, platform::FolderIndex> indexes_;  // identity -> the live folder's names
};

// ---- The restore

// The installation a restore works on, locked against other restores (and
// recoveries) in any process while open.
struct TRestoreSite {
  std::string install, config, beside;  // system forms, "\" at the end
  std::string besideLinux;
  platform::FolderHandle besideFolder;  // holds the lock
};

bool OpenRestoreSite(TRestoreSite& site, std::chrono::milliseconds wait) {
  site.install = GetInstallDir();
  site.config = GetConfigDir();
  site.beside = ParentFolder(site.config);
  return !site.install.empty() && !site.config.empty() && !site.beside.empty() &&
         platform::ResolveName(site.beside, false, site.besideLinux) == 0 &&
         site.besideFolder.OpenRoot(platform::LinuxPath(site.besideLinux)) == 0 && site.besideFolder.Lock(wait) == 0;
}

// The places a restore of this installation writes to, in this order; the
// last one is the installation folder itself.
std::vector<TRestorePlace> RestorePlaces(const TRestoreSite& site) {
  std::vector<TRestorePlace> places = StandardRestorePlaces(site.config, site.beside);
  for (TRestorePlace& further : FurtherFolderPlaces(site.install, ServerSettings().Get(kBackupFurtherFolders)))
    places.push_back(std::move(further));
  places.push_back({{}, site.install, true, false});
  return places;
}

// The live folders a restore's journal may name: each place's folder as the
// planner reaches it (its missing levels named as given, below the nearest
// level that exists), and the levels above it the planner starts from.
// The further folders in effect when a restore ran are those of its
// settings, which a later start may not have loaded yet: the restore lists
// its bounds in its own staging folder, beside the journal.
constexpr const char* kRestorePlacesName = "places";

TJournalBounds RestoreBounds(const TRestoreSite& site) {
  TJournalBounds bounds;
  bounds.levelsAbove = true;
  bounds.placesFile = kRestorePlacesName;
  for (const TRestorePlace& place : RestorePlaces(site)) {
    std::vector<std::string> components, missing;
    if (!AbsolutePathComponents(place.folder, components)) continue;
    for (;;) {
      std::string linuxPath;
      platform::FileInfo info;
      if (platform::ResolveName("\\" + JoinComponents(components, "\\"), false, linuxPath) == 0 &&
          platform::GetFileInfo(platform::LinuxPath(linuxPath), info) == 0) {
        for (auto m = missing.rbegin(); m != missing.rend(); ++m) linuxPath = platform::JoinLinuxPath(linuxPath, *m);
        bounds.folders.push_back(linuxPath);
        break;
      }
      if (components.empty()) break;
      missing.push_back(components.back());
      components.pop_back();
    }
  }
  return bounds;
}

// Ends the journal of each staging folder a restore left (finished or
// undone), then removes the folder. journalEnded tells whether one had a
// journal. False when one could not be ended: it is kept, and logged.
bool RecoverStagingFolders(const TRestoreSite& site, bool& journalEnded) {
  std::vector<std::string> kept;
  const bool ok = RecoverRestoreStagings(site.besideFolder, site.besideLinux, RestoreBounds(site), journalEnded, kept);
  for (const std::string& name : kept)
    WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM",
                    "An interrupted restore could not be finished or undone; " + site.beside + name +
                        " is kept for the next try.");
  return ok;
}

void LogRestoreRefused(const std::string& archive, const std::string& why) {
  WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM", "Restore of " + archive + " refused: " + why + ".");
}

}  // namespace

bool MapFurtherFolder(const std::string& install, const std::string& item, TFurtherFolder& out, std::string& why) {
  out = TFurtherFolder{};
  std::vector<std::string> installComponents, components;
  if (!AbsolutePathComponents(install, installComponents)) {
    why = "the installation folder is not absolute";
    return false;
  }
  if (platform::HasDrivePrefix(item)) {
    why = "drive prefixes have no meaning here";
    return false;
  }
  const bool absolute = !item.empty() && (item[0] == '\\' || item[0] == '/');
  if (!AbsolutePathComponents(absolute ? item : install + "\\" + item, components)) {
    why = "it climbs above the root folder";
    return false;
  }
  if (components.empty()) {
    why = "it names the root folder";
    return false;
  }
  out.folder = "\\" + JoinComponents(components, "\\") + "\\";
  // A relative item inside the installation keeps its path below it; any
  // other folder is stored under its absolute path.
  if (!absolute && StartsWithComponents(components, installComponents, &out.prefix) && !out.prefix.empty()) return true;
  out.prefix = components;
  return true;
}

bool RecoverInterruptedRestores() {
  TRestoreSite site;
  // Busy: a restore runs, and it recovers what others left before it starts.
  if (!OpenRestoreSite(site, std::chrono::milliseconds(0))) return false;
  bool journalEnded = false;
  RecoverStagingFolders(site, journalEnded);
  return journalEnded;
}

std::string BackupArchiveName(const std::string& path) {
  std::string resolved;
  ResolvePathWithBase(GetInstallDir(), path, resolved);
  std::string name = ExpandDateTokens(resolved, '"', 0);
  if (name.size() > kMaxPathLength) name.resize(kMaxPathLength);
  return name;
}

void ReportBackupProgress(bool failed, const std::string& entryName, const TArchiveEntryInfo&,
                          TBackupProgressLists* lists) {
  if (failed) WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM", "Backup of " + entryName + " failed.");
  if (!lists) return;
  if (std::vector<std::string>* list = failed ? lists->failed : lists->added) list->push_back(entryName);
}

bool BackupConfigArchive(const std::string& path, const std::string& password, const std::string& extraFolder,
                         TBackupProgressLists* lists, int32_t ageDays, bool append, bool deleteAfter) {
  if (path.empty()) return false;
  const TBackupRun run{BackupArchiveName(path), password, lists, deleteAfter};
  if (!extraFolder.empty()) return run.Step(extraFolder, append, "", "", true, 0, ageDays);
  return FullBackup(run);
}


bool RestoreConfigArchive(const std::string& path, const std::string& password, int& errorCode,
                          const std::string& targetFolder) {
  errorCode = kArchiveIOError;
  // A file with no bytes holds no archive (an empty ZIP has its 22-byte
  // end record): refused before anything is staged.
  if (path.empty() || GetFileSizeByName(path, false) <= 0) return false;
  if (!targetFolder.empty())
    return ExtractArchive(path, targetFolder, errorCode, true, "", "", password, false, targetFolder);

  TRestoreSite site;
  if (!OpenRestoreSite(site, platform::kFileLockTimeout)) {
    LogRestoreRefused(path, "the installation is busy with another restore or cannot be opened");
    return false;
  }
  // What an earlier restore left is finished or undone first; if it cannot
  // be, restoring over it would leave nothing to recover to.
  bool journalEnded = false;
  if (!RecoverStagingFolders(site, journalEnded)) {
    LogRestoreRefused(path, "an interrupted restore could not be finished or undone");
    return false;
  }
  platform::OwnStateFolder ownStaging = platform::OwnStateFolder::None();
  const std::string id = CreateRestoreStaging(site.besideFolder, ownStaging);
  if (id.empty()) return false;
  const std::string stagingName = kRestoreStagingPrefix + id;
  const std::string staging = site.beside + stagingName + "\\";
  const std::string stagingLinux = site.besideLinux + "/" + stagingName;
  const TJournalBounds bounds = RestoreBounds(site);
  if (WriteJournalPlaces(ownStaging, kRestorePlacesName, bounds.folders) != 0) {
    ownStaging = platform::OwnStateFolder::None();
    RemoveTreeBelow(site.besideFolder, stagingName);
    LogRestoreRefused(path, "the staging folder cannot be written");
    return false;
  }

  // Stage 1: the whole archive, every checksum checked, where no entry can
  // touch a live file; "..\" entries land in "files\" itself.
  bool ok = ExtractArchive(path, staging + "files\\config\\", errorCode, true, "", "", password, false,
                           staging + "files\\");
  // Stage 2: where every staged file lands, all checked before anything
  // live changes.
  TRestorePlan plan;
  std::string why;
  if (ok) {
    TRestorePlanner planner(RestorePlaces(site), stagingLinux, site.install, site.config, plan);
    std::vector<std::string> staged;
    ok = planner.PlanTree(stagingLinux + "/files", staged, why);
    if (!ok) {
      errorCode = kArchiveIOError;
      LogRestoreRefused(path, why);
    }
  }
  ok = ok && PassRestorePoint(TRestorePoint::Staged, 0, stagingLinux);
  // Stage 3: all of it in place, or none.
  if (ok && !ApplyRestorePlan(ownStaging, stagingLinux, id, plan, why)) {
    ok = false;
    errorCode = kArchiveIOError;
    LogRestoreRefused(path, why);
  }
  if (ok) {
    LoadPathOverrides(site.install);
    LoadServerSettings(false, false, true);
    if (GetLoadedPathMode() != 0) {
      // Folders of another installation: the next load derives them anew.
      ServerSettings().Update([](uint8_t* image) {
        platform::RecordSpan rec(image, kServerSettingsSize);
        kSettingsTempDir.Set(rec, "");
        kSettingsMailDir.Set(rec, "");
        kSettingsLogsDir.Set(rec, "");
      });
      SaveServerSettings(false, false);
    }
    NotifyServiceWindowsReload(false);
  }
  // The staging folder goes, unless its journal could not be ended: then
  // the next start or restore tries again.
  std::string endWhy;
  const TJournalEnd end = RecoverRestoreJournal(ownStaging, id, bounds, endWhy);
  ownStaging = platform::OwnStateFolder::None();
  if (end == TJournalEnd::None || end == TJournalEnd::Ended) RemoveTreeBelow(site.besideFolder, stagingName);
  return ok;
}
