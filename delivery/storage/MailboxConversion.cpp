// Conversion of a whole mailbox between the POP3 layout (".tmp" files in
// the mailbox folder) and the IMAP layout (".imap" files, the inbox in
// "inbox\"), and the welcome message of a new account.
//
// The file is divided into: names (the converted name of a message file),
// the two ways of writing a converted file, the walk with the inbox moves,
// the welcome message, and the hooks the server core calls.
//
// A conversion never replaces a file: every new file is written into a
// staging folder of the conversion's own in its folder and moved to its
// name only while that name is free; a taken name gets a new unique one. A
// source is deleted only after its converted file is whole, so a failure
// leaves the message where it was, and the walk goes on.
//
// A journal in the mailbox folder (held locked, so one conversion of a
// mailbox runs at a time) names the conversion under way and the copy about
// to be moved to its name. A conversion broken off by a crash is finished
// by the next conversion of the mailbox: the copy in flight is dropped when
// it is still staged, else its source is deleted, so no message is lost or
// doubled; then the broken-off walk runs again before the one asked for.
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/storage/MailboxConversion.h"
#include "delivery/storage/MailboxStorage.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"
#include "platform/FolderHandle.h"
#include "platform/OwnStateFolder.h"

namespace {

using U = TUserSettings::User;
using CL = TSMTPConnectionLayout;

constexpr std::string_view kPOP3Extension = ".tmp";
constexpr std::string_view kIMAPExtension = ".imap";
constexpr std::string_view kInboxFolder = "inbox";
constexpr std::string_view kSpamFolder = "~spam";
constexpr std::string_view kPartialEnding = ".partial";
// The journal of the conversion under way, in the mailbox folder: its name
// begins with "." (never walked) and has no message ending.
constexpr std::string_view kJournalName = ".conversion.journal";
// Longest journal read back: a header line and one record of two paths.
constexpr size_t kJournalReadLimit = 16384;
// Blocks a converted file is read and written in.
constexpr size_t kConvertBlockSize = 65536;
// Fresh unique names tried for one file whose name is taken.
constexpr int kNameTries = 16;
// The error log: kind 12, written as the system.
constexpr uint8_t kErrorLogKind = 12;

void LogConversionFailure(const std::string& what, const std::string& file, int error) {
  WriteServiceLog(CurrentThreadId(), kErrorLogKind, "SYSTEM",
                  "Mailbox conversion: " + what + " " + file + ": " + platform::FileErrorText(error));
}

// ---- Names -------------------------------------------------------------------

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The name of a converted message file without its extension: the source's
// name less its extension and less the flags suffix. The suffix is "-" and
// eight hexadecimal digits; only such a tail is cut, so a name whose log
// name tag holds a "-" keeps it.
std::string ConvertedStem(std::string_view name, size_t extensionLength) {
  std::string stem(name.substr(0, name.size() - extensionLength));
  const size_t dash = stem.rfind('-');
  if (dash != std::string::npos && stem.size() - dash - 1 == 8) {
    bool hex = true;
    for (size_t i = dash + 1; i < stem.size(); ++i) hex = hex && IsHexDigit(stem[i]);
    if (hex) stem.erase(dash);
  }
  return stem;
}

// The system name of a listed entry (a UTF-8 Linux component): its 8-bit
// form when that names the same entry again, else false (a name with "\"
// or with characters the code page lacks cannot be named in the system).
bool SystemComponent(const std::string& linuxName, std::string& systemName) {
  return platform::SystemNameOfListedName(linuxName, systemName);
}

// The last component of a system name.
std::string LastComponent(const std::string& name) {
  const size_t at = name.find_last_of('\\');
  return at == std::string::npos ? name : name.substr(at + 1);
}

// One folder of the walk: its system name (ending with "\") and its Linux
// path.
struct TWalkFolder {
  std::string system;
  std::string linuxPath;
};

// ---- Writing converted files ----------------------------------------------------

// Copies source into the open file out, a "." doubled wherever one follows
// a line feed: the POP3 layout holds a message as it was received,
// dot-stuffed, and the IMAP layout without the stuffing, so this is the
// exact inverse of the unstuffing StoreIMAPMessageFile does.
int WriteStuffed(platform::File& in, platform::File& out, int64_t size) {
  std::vector<char> block(kConvertBlockSize);
  std::string stuffed;
  stuffed.reserve(kConvertBlockSize + kConvertBlockSize / 2);
  bool afterLineFeed = false;
  int64_t left = size;
  while (left > 0) {
    size_t got = 0;
    if (int e = in.Read(block.data(), size_t(std::min<int64_t>(left, int64_t(block.size()))), got)) return e;
    if (got == 0) break;
    left -= int64_t(got);
    stuffed.clear();
    for (size_t i = 0; i < got; ++i) {
      if (afterLineFeed && block[i] == '.') stuffed += '.';
      stuffed += block[i];
      afterLineFeed = block[i] == '\n';
    }
    if (int e = out.Write(stuffed.data(), stuffed.size())) return e;
  }
  return 0;
}

// Moves the file from in folder source to the name to in folder target
// without replacing anything: a taken name gets a fresh unique name with
// extension. finalName receives the system name it got. 0 or an error.
int MoveWithoutReplacing(const platform::FolderHandle& source, const std::string& from,
                         const platform::FolderHandle& target, const std::string& targetSystem,
                         const std::string& to, std::string_view extension, std::string& finalName) {
  std::string name = to;
  for (int attempt = 0; attempt <= kNameTries; ++attempt) {
    const int e = source.RenameTo(from, target, platform::AnsiToUtf8(name), true);
    if (e == 0) {
      finalName = targetSystem + name;
      return 0;
    }
    if (e != EEXIST) return e;
    const std::string fresh = MakeUniqueFileName(targetSystem, std::string(extension), true);
    if (fresh.empty()) return EEXIST;
    name = LastComponent(fresh);
  }
  return EEXIST;
}

// Each copy is written into a staging folder of the conversion's own
// (kStagingFolder in the folder being converted: never walked, never read
// as a mailbox folder, holding one copy at a time) and then moved to its
// name in the folder. StoreIMAPMessageFile would otherwise look for the
// new name in every case by reading the whole folder for each copy; and a
// copy a crash left there is known to be the conversion's own. An IMAP
// copy's size record follows it into the staging folder and is dropped
// with it; the folders above count the copy once.
constexpr std::string_view kStagingFolder = ".conversion.partial";

struct TStaging {
  std::string system;  // ends with "\"
  std::string linuxPath;
  platform::FolderHandle handle;
};

// Empties and removes the staging folder of a folder (copies a conversion
// broke off, or its size record, can be in it).
void RemoveStaging(const TWalkFolder& folder) {
  const std::string path = platform::JoinLinuxPath(folder.linuxPath, kStagingFolder);
  std::vector<platform::DirEntry> entries;
  if (platform::ListDir(platform::LinuxPath(path), entries, false) != 0) return;
  for (const platform::DirEntry& entry : entries)
    if (!entry.info.isDir) DeleteFileTracked(platform::LinuxPath(platform::JoinLinuxPath(path, entry.name)));
  platform::RemoveDir(platform::LinuxPath(path));
}

bool OpenStaging(const TWalkFolder& folder, TStaging& staging) {
  if (staging.handle.IsOpen()) return true;
  RemoveStaging(folder);
  staging.system = folder.system + std::string(kStagingFolder) + "\\";
  staging.linuxPath = platform::JoinLinuxPath(folder.linuxPath, kStagingFolder);
  int e = platform::CreateDir(platform::LinuxPath(staging.linuxPath));
  if (e == 0 || e == EEXIST) e = staging.handle.OpenRoot(platform::LinuxPath(staging.linuxPath));
  if (e != 0) LogConversionFailure("cannot make", staging.system, e);
  return e == 0;
}

// ---- The journal ---------------------------------------------------------------

// The journal holds two lines: the conversion under way ("pop3" or "imap",
// a blank, "all" or "one") and the copy in flight: its staged file and its
// source, Linux paths below the mailbox folder separated by a tab, or "-".
// It is rewritten in place and flushed before every move of a copy to its
// name; a reader takes the first two lines only, so a tail the old content
// left when a rewrite was cut short is ignored.
class TConversionJournal {
public:
  // Opens (creating) and locks the journal of the mailbox folder. False
  // when it cannot, or another conversion keeps it locked.
  bool Open(const std::string& rootSystem, const std::string& rootLinux) {
    rootLinux_ = rootLinux;
    while (rootLinux_.size() > 1 && rootLinux_.back() == '/') rootLinux_.pop_back();
    const std::string name = rootSystem + std::string(kJournalName);
    for (int attempt = 0; attempt < 5; ++attempt) {
      platform::File file;
      if (file.OpenNoFollow(name, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenOrCreate, true) !=
          0)
        return false;
      // Only a journal of this account that no one else may write is read
      // or written; another is left alone, and nothing converts over it.
      if (platform::OwnStateFile::Adopt(file, own_) != 0) {
        WriteServiceLog(CurrentThreadId(), kErrorLogKind, "SYSTEM",
                        "Mailbox conversion: " + name + " is left alone: it is not this account's own file.");
        return false;
      }
      if (platform::LockFile(Handle(), true) != 0) break;
      if (platform::IsSameFile(Handle(), name, false)) return true;
      Handle().Close();  // finished and deleted by the conversion that held it
    }
    Handle().Close();
    return false;
  }

  // The conversion a broken-off run left, with the copy then in flight
  // (empty names when none); false when there is none.
  bool ReadLeft(bool& toPOP3, bool& allFolders, std::string& staged, std::string& source) {
    std::string content(kJournalReadLimit, '\0');
    size_t got = 0;
    if (Handle().Seek(0) != 0 || Handle().Read(content.data(), content.size(), got) != 0) return false;
    content.resize(got);
    const size_t first = content.find('\n');
    if (first == std::string::npos) return false;
    const std::string header = Trim(content.substr(0, first));
    if (header != "pop3 all" && header != "pop3 one" && header != "imap all" && header != "imap one") return false;
    toPOP3 = header.compare(0, 4, "pop3") == 0;
    allFolders = header.compare(5, 3, "all") == 0;
    staged.clear();
    source.clear();
    const size_t second = content.find('\n', first + 1);
    if (second == std::string::npos) return true;
    const std::string record = Trim(content.substr(first + 1, second - first - 1));
    const size_t tab = record.find('\t');
    if (tab != std::string::npos && IsBelowRoot(record.substr(0, tab)) && IsBelowRoot(record.substr(tab + 1))) {
      staged = rootLinux_ + "/" + record.substr(0, tab);
      source = rootLinux_ + "/" + record.substr(tab + 1);
    }
    return true;
  }

  bool Begin(bool toPOP3, bool allFolders) {
    header_ = std::string(toPOP3 ? "pop3" : "imap") + (allFolders ? " all" : " one");
    return Write("-");
  }

  // Names the copy about to be moved to its name; false (nothing moves)
  // when the record cannot be written.
  bool Record(const std::string& stagedLinux, const std::string& sourceLinux) {
    const std::string staged = Relative(stagedLinux), source = Relative(sourceLinux);
    if (!IsBelowRoot(staged) || !IsBelowRoot(source)) return false;
    return Write(staged + "\t" + source);
  }

  bool Clear() { return Write("-"); }

  // The conversion is done: the journal goes.
  void Finish() {
    platform::DeleteFile(platform::LinuxPath(rootLinux_ + "/" + std::string(kJournalName)));
    Handle().Close();
  }

private:
  std::string Relative(const std::string& linuxPath) const {
    const std::string prefix = rootLinux_ + "/";
    return linuxPath.compare(0, prefix.size(), prefix) == 0 ? linuxPath.substr(prefix.size()) : std::string();
  }

  // A relative path of components other than "." and "..", holding no
  // character the journal's lines use: it names something below the
  // mailbox folder, whatever a user wrote into the journal.
  static bool IsBelowRoot(const std::string& rel) {
    if (rel.empty() || rel.find_first_of(std::string("\t\r\n\0", 4)) != std::string::npos) return false;
    size_t start = 0;
    while (start <= rel.size()) {
      size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      const std::string_view part = std::string_view(rel).substr(start, end - start);
      if (part.empty() || part == "." || part == "..") return false;
      start = end + 1;
    }
    return true;
  }

  bool Write(const std::string& record) {
    const std::string content = header_ + "\r\n" + record + "\r\n";
    return Handle().Seek(0) == 0 && Handle().Write(content.data(), content.size()) == 0 &&
           Handle().Truncate(int64_t(content.size())) == 0 && Handle().Sync() == 0;
  }

  platform::File& Handle() { return own_.Handle(); }

  platform::OwnStateFile own_ = platform::OwnStateFile::None();
  std::string rootLinux_, header_;
};

// A copy a crash left in flight: still staged, it is dropped and its source
// kept; moved to its name already, its source goes.
void FinishCopyInFlight(const std::string& staged, const std::string& source) {
  platform::FileInfo info;
  if (platform::GetEntryInfo(platform::LinuxPath(staged), info) == 0) {
    if (!info.isDir) DeleteFileTracked(platform::LinuxPath(staged));
  } else if (platform::GetEntryInfo(platform::LinuxPath(source), info) == 0 && !info.isDir) {
    DeleteFileTracked(platform::LinuxPath(source));
  }
}

// ---- Writing converted files, continued ------------------------------------------

// Moves a whole staged copy to its name in folder, the journal naming it
// meanwhile. On failure the copy is dropped and the source stays.
bool PublishCopy(TConversionJournal& journal, const TWalkFolder& folder, const platform::FolderHandle& handle,
                 TStaging& staging, const std::string& stagedName, const std::string& sourceLinux,
                 const std::string& source, const std::string& name, std::string_view extension,
                 std::string& target) {
  const std::string stagedLinux = platform::JoinLinuxPath(staging.linuxPath, stagedName);
  int e = journal.Record(stagedLinux, sourceLinux) ? 0 : EIO;
  if (e == 0) e = MoveWithoutReplacing(staging.handle, stagedName, handle, folder.system, name, extension, target);
  if (e == 0) return true;
  // Dropped only once the journal no longer names it: a journal that still
  // did would have the next conversion take the copy for moved and delete
  // the source.
  if (journal.Clear()) DeleteFileTracked(platform::LinuxPath(stagedLinux));
  LogConversionFailure("cannot move the copy of", source, e);
  return false;
}

// The POP3-layout file stem + ".tmp" from the IMAP-layout file source.
// True when the new file is whole under its name.
bool WritePOP3File(TConversionJournal& journal, const TWalkFolder& folder, const platform::FolderHandle& handle,
                   TStaging& staging, const std::string& source, const std::string& sourceLinux,
                   const std::string& stem) {
  platform::FileInfo info;
  platform::File in;
  if (int e = in.OpenNoFollow(source, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting)) {
    LogConversionFailure("cannot read", source, e);
    return false;
  }
  if (!OpenStaging(folder, staging)) return false;
  int64_t size = 0;
  int e = in.Size(size);
  if (e == 0) e = in.Info(info);  // the file opened, not its name looked up again
  platform::File out;
  std::string partial;
  if (e == 0)
    e = platform::CreateUniqueFile(staging.system, false, "." + stem.substr(0, 200) + ".", kPartialEnding, false,
                                   out, partial);
  if (e != 0) {
    LogConversionFailure("cannot convert", source, e);
    return false;
  }
  e = WriteStuffed(in, out, size);
  if (e == 0) e = out.Sync();
  if (const int closed = out.Close(); e == 0) e = closed;
  if (e == 0) e = platform::SetFileModifyTime(partial, false, info.mtimeSec);
  if (e != 0) {
    platform::DeleteFile(partial, false);
    LogConversionFailure("cannot write the copy of", source, e);
    return false;
  }
  std::string target;
  if (!PublishCopy(journal, folder, handle, staging, platform::AnsiToUtf8(LastComponent(partial)), sourceLinux,
                   source, stem + std::string(kPOP3Extension), kPOP3Extension, target))
    return false;
  AddFileToFolderSize(target, false);
  return true;
}

// The IMAP-layout file stem + ".imap" from the POP3-layout file source in
// the same folder; a taken name gets a fresh unique one.
bool WriteIMAPFile(TConversionJournal& journal, const TWalkFolder& folder, const platform::FolderHandle& handle,
                   TStaging& staging, const std::string& source, const std::string& sourceLinux,
                   const std::string& stem) {
  if (!OpenStaging(folder, staging)) return false;
  const std::string name = stem + std::string(kIMAPExtension);
  int error = 0;
  if (!StoreIMAPMessageFile(staging.system + name, source, &error)) {
    LogConversionFailure("cannot write the copy of", source, error);
    return false;
  }
  std::string target;
  return PublishCopy(journal, folder, handle, staging, platform::AnsiToUtf8(name), sourceLinux, source, name,
                     kIMAPExtension, target);
}

// ---- The walk ----------------------------------------------------------------------

struct TConversion {
  bool toPOP3 = false;
  bool checkOnly = false;
  bool allFolders = false;
  bool found = false;
  std::string_view sourceExtension;
};

// True for a subfolder the walk descends into: not one whose name begins
// with "." or "~", except the spam folder.
bool IsWalkedSubfolder(const std::string& name) {
  if (SameText(name, kSpamFolder)) return true;
  return !name.empty() && name[0] != '.' && name[0] != '~';
}

// Converts the message files of one folder; adds its subfolders to walk
// (allFolders) in the order they are to be visited.
void ConvertFolder(TConversion& c, TConversionJournal* journal, const TWalkFolder& folder,
                   std::vector<TWalkFolder>& pending) {
  std::vector<platform::DirEntry> entries;
  if (platform::ListDir(platform::LinuxPath(folder.linuxPath), entries, false) != 0) return;
  platform::FolderHandle handle;
  TStaging staging;
  std::vector<TWalkFolder> children;
  for (const platform::DirEntry& entry : entries) {
    const bool isDir = (entry.info.attr & platform::kAttrDirectory) != 0 && !entry.info.isLink;
    std::string name;
    if (isDir) {
      if (!c.checkOnly && entry.name == kStagingFolder) RemoveStaging(folder);  // left by a crash
      if (c.allFolders && IsWalkedSubfolder(entry.name) && SystemComponent(entry.name, name))
        children.push_back({folder.system + name + "\\", platform::JoinLinuxPath(folder.linuxPath, entry.name)});
      continue;
    }
    if (entry.info.isLink || entry.name.size() <= c.sourceExtension.size() ||
        !platform::MatchesMask(entry.name, "*" + std::string(c.sourceExtension)))
      continue;
    c.found = true;
    if (c.checkOnly) return;
    if (!SystemComponent(entry.name, name)) {
      LogConversionFailure("cannot name", platform::JoinLinuxPath(folder.linuxPath, entry.name), EINVAL);
      continue;
    }
    const std::string source = folder.system + name;
    const std::string stem = ConvertedStem(name, c.sourceExtension.size());
    if (!handle.IsOpen()) {
      if (int e = handle.OpenRoot(platform::LinuxPath(folder.linuxPath))) {
        LogConversionFailure("cannot open", folder.system, e);
        return;
      }
    }
    const std::string sourceLinux = platform::JoinLinuxPath(folder.linuxPath, entry.name);
    const bool written = c.toPOP3 ? WritePOP3File(*journal, folder, handle, staging, source, sourceLinux, stem)
                                  : WriteIMAPFile(*journal, folder, handle, staging, source, sourceLinux, stem);
    // The journal keeps naming the copy: should this delete be lost to a
    // crash, the next conversion finishes it.
    if (written && !DeleteFileTracked(source)) LogConversionFailure("cannot delete", source, platform::LastFileError());
  }
  if (staging.handle.IsOpen()) {
    staging.handle.Close();
    RemoveStaging(folder);
  }
  // Depth first: the first child is taken next.
  pending.insert(pending.end(), children.rbegin(), children.rend());
}

// Moves the files matching "*" + extension from one folder into the other,
// keeping their names (a taken name gets a fresh unique one).
void MoveInboxMessages(const TWalkFolder& from, const TWalkFolder& to, std::string_view extension) {
  std::vector<platform::DirEntry> entries;
  if (platform::ListDir(platform::LinuxPath(from.linuxPath), entries, false) != 0) return;
  platform::FolderHandle source, target;
  for (const platform::DirEntry& entry : entries) {
    std::string name;
    if ((entry.info.attr & platform::kAttrDirectory) || entry.info.isLink || entry.name.size() <= extension.size() ||
        !platform::MatchesMask(entry.name, "*" + std::string(extension)) || !SystemComponent(entry.name, name))
      continue;
    if (!source.IsOpen() && (source.OpenRoot(platform::LinuxPath(from.linuxPath)) != 0 ||
                             target.OpenRoot(platform::LinuxPath(to.linuxPath)) != 0)) {
      LogConversionFailure("cannot open", to.system, platform::LastFileError());
      return;
    }
    std::string moved;
    if (int e = MoveWithoutReplacing(source, entry.name, target, to.system, name, extension, moved)) {
      LogConversionFailure("cannot move", from.system + name, e);
      continue;
    }
    AdjustFolderSizeForFile(from.system + name, -entry.info.size, -1);
    AdjustFolderSizeForFile(moved, entry.info.size, 1);
  }
}

// A folder of the walk by its system name; false when it cannot be found
// (or made, with create).
bool OpenWalkFolder(const std::string& system, bool create, TWalkFolder& folder) {
  if (create) ForceDirectoriesByName(system, false);
  std::string linuxPath;
  platform::FileInfo info;
  if (platform::ResolveName(system, false, linuxPath) != 0 || platform::GetFileInfo(system, false, info) != 0 ||
      !info.isDir)
    return false;
  folder = {system, linuxPath};
  return true;
}

// One walk of the conversion c from its start folder, then the inbox moves.
// journal is null only for a check.
void RunConversion(TConversion& c, const std::string& root, TConversionJournal* journal) {
  c.sourceExtension = c.toPOP3 ? kIMAPExtension : kPOP3Extension;
  const std::string inbox = root + std::string(kInboxFolder) + "\\";
  const std::string start = c.toPOP3 && !c.allFolders ? inbox : root;
  std::vector<TWalkFolder> pending(1);
  if (OpenWalkFolder(start, !c.checkOnly, pending[0])) {
    while (!pending.empty() && !(c.checkOnly && c.found)) {
      const TWalkFolder folder = std::move(pending.back());
      pending.pop_back();
      ConvertFolder(c, journal, folder, pending);
    }
  }
  if (c.checkOnly) return;
  TWalkFolder rootFolder, inboxFolder;
  if (OpenWalkFolder(root, false, rootFolder) && OpenWalkFolder(inbox, !c.toPOP3, inboxFolder)) {
    if (c.toPOP3) MoveInboxMessages(inboxFolder, rootFolder, kPOP3Extension);
    else MoveInboxMessages(rootFolder, inboxFolder, kIMAPExtension);
  }
}

// ---- The welcome message ------------------------------------------------------------

// The message file the definition lines name for domain (lower case,
// trimmed): the first line whose key is the domain or "*" decides. Empty
// when no line applies.
std::string FindWelcomeFile(const std::string& definitions, const std::string& domain) {
  size_t start = 0;
  while (start < definitions.size()) {
    size_t end = definitions.find('\n', start);
    if (end == std::string::npos) end = definitions.size();
    std::string line = StripLineComments(std::string_view(definitions).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    // A line without "=" reads its first blank as "=".
    if (eq == std::string::npos) eq = line.find_first_of(" \t");
    if (eq == std::string::npos) continue;
    const std::string key = LowerCase(Trim(line.substr(0, eq)));
    if (key == domain || key == "*") return Trim(line.substr(eq + 1));
  }
  return {};
}

}  // namespace

bool ConvertMailboxMessages(const std::string& mailboxPathField, bool toPOP3, bool checkOnly, bool allFolders) {
  try {
    const std::string root = GetMailboxPath(mailboxPathField, false, "");
    if (root.empty()) return false;
    TConversion c;
    c.toPOP3 = toPOP3;
    c.checkOnly = checkOnly;
    c.allFolders = allFolders;
    if (checkOnly) {
      RunConversion(c, root, nullptr);
      return c.found;
    }
    TWalkFolder rootFolder;
    TConversionJournal journal;
    if (!OpenWalkFolder(root, true, rootFolder) || !journal.Open(rootFolder.system, rootFolder.linuxPath)) {
      LogConversionFailure("cannot lock", root + std::string(kJournalName), platform::LastFileError());
      return false;
    }
    TConversion left;
    std::string staged, source;
    bool leftFound = false;
    if (journal.ReadLeft(left.toPOP3, left.allFolders, staged, source)) {
      if (!staged.empty()) FinishCopyInFlight(staged, source);
      if (!journal.Begin(left.toPOP3, left.allFolders)) return false;
      RunConversion(left, root, &journal);
      // Messages the broken-off run left in the layout asked for now count
      // as found.
      leftFound = left.toPOP3 == toPOP3 && (left.found || !staged.empty());
    }
    if (!journal.Begin(toPOP3, allFolders)) return false;
    RunConversion(c, root, &journal);
    journal.Finish();
    return c.found || leftFound;
  } catch (...) {
    return false;
  }
}

std::string WelcomeMessageTarget(TAccountRecordView account, const std::string& domain) {
  const std::string address = GetFieldByIndex(TUserSettings::kAliases.Get(account), 0, ';') + "@" + Trim(domain);
  const std::string folder = GetAccountMailboxFolder(account, address);
  if (folder.empty()) return {};
  const bool pop3 = TUserSettings::kType.Get(account) == kAccountUser && U::kMailboxType.Get(account) == 0;
  return pop3 ? folder + "welcome" + std::string(kPOP3Extension)
              : folder + std::string(kInboxFolder) + "\\welcome" + std::string(kIMAPExtension);
}

void PlaceWelcomeMessage(const std::string& definitionFile, const std::string& domain, TAccountRecordView account) {
  try {
    const std::string domainKey = LowerCase(Trim(domain));
    std::string definitions;
    if (domainKey.empty() || !TryLoadFileToString(definitionFile, definitions)) return;
    std::string messageFile = FindWelcomeFile(definitions, domainKey);
    if (messageFile.empty()) return;
    // A relative name is one of the configuration folder, where the
    // definition file lies, never of the current folder.
    if (!IsAbsolutePath(messageFile)) messageFile = FolderPartOf(definitionFile) + messageFile;
    std::string content;
    if (!TryLoadFileToString(messageFile, content)) return;

    const std::string address = GetFieldByIndex(TUserSettings::kAliases.Get(account), 0, ';') + "@" + Trim(domain);
    const std::string target = WelcomeMessageTarget(account, domain);
    if (target.empty()) return;
    int64_t oldSize = 0, newCount = 0;
    GetFileSizeOrMissing(target, oldSize, newCount);
    // Written whole through a temporary file, never through a link.
    if (platform::ReplaceFileNoFollow(target, false, content) != 0) {
      if (!ForceDirectoriesByName(FolderPartOf(target), false) ||
          platform::ReplaceFileNoFollow(target, false, content) != 0)
        return;
    }
    AdjustFolderSizeForFile(target, int64_t(content.size()) - oldSize, newCount);

    if (content.find("%%") == std::string::npos && content.find("$$") == std::string::npos) return;
    auto context = std::make_unique<TSMTPConnection>();
    context->Set(CL::kSender, "<" + address + ">");
    context->recipients = "<" + address + ">";
    context->Set(CL::kRecipientCount, uint16_t(1));
    // not into a queue: a mailbox file, read as a message for its variables
    const TMessageFilePath stored = TMessageFileWriter::Adopt(target);
    context->Set(CL::kMessageFile, stored);
    if (ExpandMessageFileVariables(*context, TMessageFilePath(), true)) {
      const TMessageFilePath rewritten = context->Get(CL::kMessageFile);
      // The converted mailbox file takes its expanded copy.
      if (rewritten != stored) TMessageFileWriter::RenameOver(rewritten, target);
      // The expanded text replaced the one counted above.
      int64_t expandedSize = 0, unused = 0;
      GetFileSizeOrMissing(target, expandedSize, unused);
      AdjustFolderSizeForFile(target, expandedSize - int64_t(content.size()), 0);
    }
    ResetConnection(*context, true);
  } catch (...) {
  }
}

namespace {

bool HookConvertMailboxMessages(const std::string& path, bool toPOP3, bool checkOnly, bool allFolders) {
  return ConvertMailboxMessages(path, toPOP3, checkOnly, allFolders);
}

void HookPlaceWelcomeMessage(const std::string& definitionFile, const std::string& domain, const uint8_t* account) {
  if (!account) return;
  PlaceWelcomeMessage(definitionFile, domain, TAccountRecordView(account, kUserSettingsSize));
}

void InstallConversionHooks(TNeighbourHooks& hooks) {
  hooks.ConvertMailboxMessages = HookConvertMailboxMessages;
  hooks.PlaceWelcomeMessage = HookPlaceWelcomeMessage;
}

const bool kConversionHooksInstalled = AddNeighbourHooksInstaller(InstallConversionHooks);

}  // namespace
