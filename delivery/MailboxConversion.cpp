// Conversion of a whole mailbox between the POP3 layout (".tmp" files in
// the mailbox folder) and the IMAP layout (".imap" files, the inbox in
// "inbox\"), and the welcome message of a new account.
//
// The file is divided into: names (the converted name of a message file),
// the two ways of writing a converted file, the walk with the inbox moves,
// the welcome message, and the hooks the server core calls.
//
// A conversion never replaces a file: every new file is written under a
// temporary ".partial" name (no mailbox reads that ending as a message) and
// moved to its name only while that name is free; a taken name gets a new
// unique one. A source is deleted only after its converted file is whole,
// so a failure leaves the message where it was, and the walk goes on.
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "delivery/MailboxConversion.h"
#include "delivery/MailboxStorage.h"
#include "delivery/SMTPUnit.h"
#include "delivery/SystemVariables.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"
#include "platform/FolderHandle.h"

namespace {

using U = TUserSettings::User;
using CL = TSMTPConnectionLayout;

constexpr std::string_view kPOP3Extension = ".tmp";
constexpr std::string_view kIMAPExtension = ".imap";
constexpr std::string_view kInboxFolder = "inbox";
constexpr std::string_view kSpamFolder = "~spam";
constexpr std::string_view kPartialEnding = ".partial";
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
  if (linuxName.find('\\') != std::string::npos) return false;
  systemName = platform::Utf8ToAnsi(linuxName);
  return platform::AnsiToUtf8(systemName) == linuxName;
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

// The POP3-layout file stem + ".tmp" from the IMAP-layout file source in
// the same folder. True when the new file is whole under its name.
bool WritePOP3File(const TWalkFolder& folder, const platform::FolderHandle& handle, const std::string& source,
                   const std::string& stem) {
  platform::FileInfo info;
  platform::File in;
  if (int e = in.OpenNoFollow(source, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting)) {
    LogConversionFailure("cannot read", source, e);
    return false;
  }
  int64_t size = 0;
  int e = in.Size(size);
  if (e == 0) e = platform::GetFileInfo(source, false, info);
  platform::File out;
  std::string partial;
  if (e == 0)
    e = platform::CreateUniqueFile(folder.system, false, "." + stem.substr(0, 200) + ".", kPartialEnding, false, out,
                                   partial);
  if (e != 0) {
    LogConversionFailure("cannot convert", source, e);
    return false;
  }
  e = WriteStuffed(in, out, size);
  if (e == 0) e = out.Sync();
  if (const int closed = out.Close(); e == 0) e = closed;
  if (e == 0) e = platform::SetFileModifyTime(partial, false, info.mtimeSec);
  std::string target;
  if (e == 0)
    e = MoveWithoutReplacing(handle, platform::AnsiToUtf8(LastComponent(partial)), handle, folder.system,
                             stem + std::string(kPOP3Extension), kPOP3Extension, target);
  if (e != 0) {
    platform::DeleteFile(partial, false);
    LogConversionFailure("cannot write the copy of", source, e);
    return false;
  }
  AddFileToFolderSize(target, false);
  return true;
}

// StoreIMAPMessageFile first makes sure its target's name is free, and a
// name that does not exist is looked for without regard to case by
// reading its whole folder: in a folder of many messages every copy would
// read them all. So each copy is written into a staging folder of its own
// (kStagingFolder in the folder being converted: never walked, never read
// as a mailbox folder, holding one copy at a time) and then moved to its
// name in the folder. Its size record follows the copy into the staging
// folder and is dropped with it; the folders above count the copy once.
constexpr std::string_view kStagingFolder = ".conversion.partial";

struct TStaging {
  std::string system;  // ends with "\"
  std::string linuxPath;
  platform::FolderHandle handle;
};

// Empties and removes the staging folder (only copies of sources that
// still exist, or its size record, can be in it).
void RemoveStaging(const TWalkFolder& folder) {
  const std::string path = platform::JoinLinuxPath(folder.linuxPath, kStagingFolder);
  std::vector<platform::DirEntry> entries;
  if (platform::ListDir(platform::LinuxPath(path), entries, false) != 0) return;
  for (const platform::DirEntry& entry : entries)
    if (!entry.info.isDir) platform::DeleteFile(platform::LinuxPath(platform::JoinLinuxPath(path, entry.name)));
  platform::RemoveDir(platform::LinuxPath(path));
}

// The IMAP-layout file stem + ".imap" from the POP3-layout file source in
// the same folder; a taken name gets a fresh unique one.
bool WriteIMAPFile(const TWalkFolder& folder, const platform::FolderHandle& handle, TStaging& staging,
                   const std::string& source, const std::string& stem) {
  if (!staging.handle.IsOpen()) {
    RemoveStaging(folder);  // left by a conversion that broke off
    staging.system = folder.system + std::string(kStagingFolder) + "\\";
    staging.linuxPath = platform::JoinLinuxPath(folder.linuxPath, kStagingFolder);
    int e = platform::CreateDir(platform::LinuxPath(staging.linuxPath));
    if (e == 0 || e == EEXIST) e = staging.handle.OpenRoot(platform::LinuxPath(staging.linuxPath));
    if (e != 0) {
      LogConversionFailure("cannot make", staging.system, e);
      return false;
    }
  }
  const std::string name = stem + std::string(kIMAPExtension);
  int error = 0;
  if (!StoreIMAPMessageFile(staging.system + name, source, &error)) {
    LogConversionFailure("cannot write the copy of", source, error);
    return false;
  }
  std::string target;
  if (int e = MoveWithoutReplacing(staging.handle, platform::AnsiToUtf8(name), handle, folder.system, name,
                                   kIMAPExtension, target)) {
    staging.handle.Remove(platform::AnsiToUtf8(name));
    LogConversionFailure("cannot move the copy of", source, e);
    return false;
  }
  return true;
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
void ConvertFolder(TConversion& c, const TWalkFolder& folder, std::vector<TWalkFolder>& pending) {
  std::vector<platform::DirEntry> entries;
  if (platform::ListDir(platform::LinuxPath(folder.linuxPath), entries, false) != 0) return;
  platform::FolderHandle handle;
  TStaging staging;
  std::vector<TWalkFolder> children;
  for (const platform::DirEntry& entry : entries) {
    const bool isDir = (entry.info.attr & platform::kAttrDirectory) != 0 && !entry.info.isLink;
    std::string name;
    if (isDir) {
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
    const bool written = c.toPOP3 ? WritePOP3File(folder, handle, source, stem)
                                  : WriteIMAPFile(folder, handle, staging, source, stem);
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
    c.sourceExtension = toPOP3 ? kIMAPExtension : kPOP3Extension;
    const std::string inbox = root + std::string(kInboxFolder) + "\\";
    const std::string start = toPOP3 && !allFolders ? inbox : root;
    std::vector<TWalkFolder> pending(1);
    if (OpenWalkFolder(start, !checkOnly, pending[0])) {
      while (!pending.empty() && !(checkOnly && c.found)) {
        const TWalkFolder folder = std::move(pending.back());
        pending.pop_back();
        ConvertFolder(c, folder, pending);
      }
    }
    if (!checkOnly) {
      TWalkFolder rootFolder, inboxFolder;
      if (OpenWalkFolder(root, false, rootFolder) && OpenWalkFolder(inbox, !toPOP3, inboxFolder)) {
        if (toPOP3) MoveInboxMessages(inboxFolder, rootFolder, kPOP3Extension);
        else MoveInboxMessages(rootFolder, inboxFolder, kIMAPExtension);
      }
    }
    return c.found;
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
    context->Set(CL::kMessageFile, target);
    if (ExpandMessageFileVariables(*context, "")) {
      const std::string rewritten = context->Get(CL::kMessageFile);
      if (rewritten != target) RenameFileTracked(rewritten, target, false);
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
