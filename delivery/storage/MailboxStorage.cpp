// Mailbox storage. Divided into: small path helpers, the IMAP-layout file
// writer, the copy of a message file into a folder, the store of a message
// for an account (layout, folder, name, notification, archive), and the
// archive copy with its address patterns.
#include "delivery/storage/MailboxStorage.h"

#include <cerrno>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DirectoryStorage.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/IMAPFolderUnit.h"
#include "core/MessageFileWriter.h"
#include "core/NotifyUnit.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/EntryJournal.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"

namespace {

using S = TUserSettings;
using U = TUserSettings::User;
using L = TSMTPConnectionLayout;

// Settings read here.
constexpr int32_t kSettingArchiveOn = 153;
constexpr int32_t kSettingArchiveRoot = 154;
constexpr int32_t kSettingArchiveMode = 323;  // 0 incoming, 1 incoming and sent, 2 sent only
constexpr int32_t kSettingArchiveListedOnly = 438;
constexpr int32_t kSettingNotifications = 497;
constexpr int32_t kSettingNoSpamArchive = 548;

// The service the change notification names (SMTP).
constexpr int32_t kNotifyServiceSMTP = 0;
// Log kind and source of the archive error line.
constexpr uint8_t kArchiveLogKind = 12;

// Attempts at a fresh message name when other writers keep taking the names
// made (each attempt raises the unique-name counter).
constexpr int kStoreNameAttempts = 100;
// Seconds a store tries: the names of one second are 10,000 (a counter of
// four digits), so a folder that took them all waits for the next second.
constexpr int kStoreNameSeconds = 3;

// ---------------------------------------------------------------------------
// Path helpers

// The folder part of a file name, up to and including its last separator;
// empty when there is none.
std::string StorageFolderOf(const std::string& name) {
  const size_t slash = name.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// The name after the folder part.
std::string StorageNameOf(const std::string& name) {
  const size_t slash = name.find_last_of("\\/");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The un-stuffing of one block: every "." that directly follows a line feed
// goes, and a "." at the block's start when the previous block ended in a
// line feed. afterLineFeed carries that state from block to block.
size_t UnstuffBlock(char* data, size_t size, bool& afterLineFeed) {
  size_t out = 0;
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == '.' && afterLineFeed) {
      afterLineFeed = false;
      continue;
    }
    afterLineFeed = c == '\n';
    data[out++] = c;
  }
  return out;
}

// The blocks the message file is read in.
constexpr size_t kStoreBlockSize = 65536;

// Writes the copy of source into the open temporary file, un-stuffed when
// asked; the number of bytes written in size. 0 or an error number.
int CopyMessageBlocks(platform::File& in, int64_t sourceSize, bool unstuff, platform::File& out, int64_t& size) {
  std::vector<char> block(kStoreBlockSize);
  bool afterLineFeed = false;  // the first byte of the file is never taken
  int64_t left = sourceSize;
  size = 0;
  while (left > 0) {
    const size_t want = left < int64_t(block.size()) ? size_t(left) : block.size();
    size_t got = 0;
    if (int e = in.Read(block.data(), want, got)) return e;
    if (got == 0) break;  // the file shrank meanwhile
    left -= int64_t(got);
    const size_t n = unstuff ? UnstuffBlock(block.data(), got, afterLineFeed) : got;
    if (int e = out.Write(block.data(), n)) return e;
    size += int64_t(n);
  }
  return 0;
}

// A new message name in folder as BuildMessageFileName makes it, looked for
// with its ending (the name in use is the one with it) and without making
// the folder: the store makes it when the write finds it missing, so the
// folder above is not changed for every message.
std::string NewMessageFileName(const std::string& folder, uint32_t number, bool pop3) {
  const std::string ending = (number != 0 ? "-" + FormatHex8(number) : std::string()) + (pop3 ? ".tmp" : ".imap");
  return MakeUniqueFileName(folder, ending, true, false, true);
}

// Stores messageFile as the new file target, whole or un-stuffed (see
// StoreIMAPMessageFile, which it is with unstuff and noFollow).
bool StoreMessageFileAs(const std::string& target, const platform::ReadOnlyPath& messageFile, bool unstuff, int& err,
                        bool noFollow = false) {
  err = 0;
  const std::string folder = StorageFolderOf(target);
  const std::string name = StorageNameOf(target);
  if (target.empty() || folder.empty() || name.empty() || messageFile.Empty()) {
    err = ENOENT;
    return false;
  }
  // With noFollow opened never through a link and only as a plain file (a
  // file listed in a mailbox folder, which another account may write).
  platform::File in;
  if (int e = noFollow ? in.OpenReadNoFollow(messageFile) : in.OpenRead(messageFile)) {
    err = e;
    return false;
  }
  // The size and time of the file opened, not looked up again by its name.
  platform::FileInfo sourceInfo;
  if (int e = in.Info(sourceInfo)) {
    err = e;
    return false;
  }
  const int64_t sourceSize = sourceInfo.size;

  // The message is written under a ".partial" name in the target folder,
  // an ending no mailbox takes for a message, and moved to its name when
  // whole: a listing of the folder meanwhile shows no half-written message.
  platform::File out;
  std::string partial;
  const std::string prefix = "." + name.substr(0, 200) + ".";
  int e = platform::CreateUniqueFile(folder, false, prefix, ".partial", false, out, partial);
  if (e != 0) {
    ForceDirectoriesByName(folder, false);
    e = platform::CreateUniqueFile(folder, false, prefix, ".partial", false, out, partial);
  }
  // The final name in the folder as found now, taken exactly: no search of
  // the folder for another case of a name that is new, so a store costs
  // the same however many messages the folder holds.
  std::string linuxFolder, linuxName, linuxPartial;
  if (e == 0) e = platform::ResolveName(folder, false, linuxFolder);
  if (e == 0) e = platform::MapName(name, false, linuxName);
  if (e == 0) e = platform::ResolveName(partial, false, linuxPartial);
  if (e != 0) {
    if (!partial.empty()) platform::DeleteFile(partial, false);
    err = e;
    return false;
  }
  int64_t written = 0;
  e = CopyMessageBlocks(in, sourceSize, unstuff, out, written);
  in.Close();
  // The source's time is set on the open copy, so the flush takes it to the
  // disk with the content and the copy is not opened again for it.
  if (e == 0) e = out.SetModifyTime(sourceInfo.mtimeSec);
  // On the disk before it is given its name: a stored message is not lost
  // to a power cut.
  if (e == 0) e = out.Sync();
  if (const int closeError = out.Close(); e == 0) e = closeError;
  // A name taken meanwhile is never written over: EEXIST, and the caller
  // takes another.
  if (e == 0)
    e = platform::MoveFileNoReplace(platform::LinuxPath(linuxPartial),
                                    platform::LinuxPath(platform::JoinLinuxPath(linuxFolder, linuxName)));
  if (e != 0) {
    platform::DeleteFile(partial, false);
    err = e;
    return false;
  }
  AdjustFolderSizeForFile(target, written, 1);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The IMAP-layout file

bool StoreIMAPMessageFile(const std::string& target, const std::string& messageFile, int* error) {
  int unused = 0;
  return StoreMessageFileAs(target, messageFile, true, error ? *error : unused, true);
}

// ---------------------------------------------------------------------------
// The copy of a message file into a folder

namespace {

// The copy, never over an existing file; 0 or the error. The new name is
// taken exactly in the folder as found: a name looked for in every case
// would read the whole folder for each copy, and a mailbox folder may hold
// many thousands of messages.
// The copy of source at target (system names), never over a file, counted
// in the folder totals: 0 or the error.
int CopyTrackedNoReplace(const std::string& source, const std::string& target) {
  return CopyFileTracked(source, target, true, false) ? 0 : platform::LastFileError();
}
int CopyTrackedNoReplace(const TMessageFilePath& source, const std::string& target) {
  return TMessageFileWriter::CopyOut(source, target, true, true) ? 0 : platform::LastFileError();
}

// The copy of source at copy (a Linux path), never over a file, flushed as
// a message stored in the IMAP layout is: the file, not the folder entry.
int CopyFlushedNoReplace(const std::string& source, const platform::LinuxPath& copy) {
  std::string from;
  if (int e = platform::ResolveName(source, false, from)) return e;
  return platform::CopyFile(platform::LinuxPath(from), copy, true, false);
}
int CopyFlushedNoReplace(const TMessageFilePath& source, const platform::LinuxPath& copy) {
  return TMessageFileWriter::CopyOutNoReplace(source, copy);
}

template <typename Source>
int StoreCopyNoReplace(const Source& source, const std::string& target) {
  const size_t slash = target.find_last_of("\\/");
  std::string folder, name;
  if (slash == std::string::npos || platform::ResolveName(target.substr(0, slash + 1), false, folder) != 0 ||
      platform::MapName(target.substr(slash + 1), false, name) != 0 || name.empty() ||
      name.find('/') != std::string::npos)
    return CopyTrackedNoReplace(source, target);
  const platform::LinuxPath copy(platform::JoinLinuxPath(folder, name));
  if (int e = CopyFlushedNoReplace(source, copy)) return e;
  platform::FileInfo info;
  if (platform::GetFileInfo(copy, info) == 0) AdjustFolderSizeForFile(target, info.size, 1);
  return 0;
}

template <typename Source>
THandOn CopyToFolder(const Source& source, const std::string& folder, const std::string& target, bool noArchive,
                     const std::string& extension, bool isSpam, int* error) {
  int unused = 0;
  int& err = error ? *error : unused;
  // A copy an earlier try of the queue entry made is not made again.
  const TEntryTarget step("#folder:" + LowerCase(folder + target));
  err = 0;
  if (step.Done()) return true;
  const bool generated = target.empty();
  std::string name = generated ? MakeUniqueFileName(folder, extension, false, false, true) : target;
  err = name.empty() ? ENOENT : 0;
  bool copied = false;
  for (int attempt = 0; !name.empty() && attempt < kStoreNameAttempts; ++attempt) {
    err = StoreCopyNoReplace(source, name);
    if (err != 0 && err != EEXIST) {
      ForceDirectoriesByName(folder, false);
      err = StoreCopyNoReplace(source, name);
    }
    if (err == 0) {
      copied = true;
      break;
    }
    // Another writer took the name: a made name gives way to the next one;
    // a name the caller gave is never written over.
    if (err != EEXIST || !generated) break;
    name = MakeUniqueFileName(folder, extension, false, false, true);
  }
  if (!copied) return false;
  step.Record(TTargetOutcome::Taken);
  if (ConfigOn(kSettingArchiveOn) && !noArchive &&
      (ConfigNumber(kSettingArchiveMode) == 0 || ConfigNumber(kSettingArchiveMode) == 1) &&
      !(isSpam && ConfigOn(kSettingNoSpamArchive)))
    ArchiveMessageCopy(name, folder, false, "");
  return true;
}

}  // namespace

THandOn CopyMessageToFolder(const std::string& source, const TCopyFolder& folder, const std::string& target,
                         bool noArchive, const std::string& extension, bool isSpam, int* error) {
  return CopyToFolder(source, folder.Name(), target, noArchive, extension, isSpam, error);
}

THandOn CopyMessageToFolder(const TMessageFilePath& source, const TCopyFolder& folder, const std::string& target,
                         bool noArchive, const std::string& extension, bool isSpam, int* error) {
  return CopyToFolder(source, folder.Name(), target, noArchive, extension, isSpam, error);
}

// ---------------------------------------------------------------------------
// The store of a message for an account

namespace {

// The account's first alias + "@" + the domain of address.
std::string AccountAddress(TAccountRecordView account, const std::string& address) {
  const size_t at = address.find('@');
  return FirstItem(S::kAliases.Get(account)) + "@" + (at == std::string::npos ? "" : address.substr(at + 1));
}

// The folder a requested name stands for, ending in "\"; empty when the
// name is ignored (empty, holding "..", or naming no existing folder).
// folder receives the name as it is used.
std::string ResolveRequestedFolder(TAccountRecordView account, const std::string& address, bool imap,
                                   std::string& folder) {
  if (folder.empty() || folder.find("..") != std::string::npos) return "";
  // An account without a mailbox folder has no folder to look in.
  const std::string base = GetAccountMailboxFolder(account, address);
  if (base.empty()) return "";
  if (DirExistsByName(base + folder, false)) {
    std::string target = base + folder;
    if (target.back() != '\\' && target.back() != '/') target += '\\';
    return target;
  }
  if (imap && IsSharedMailbox(folder)) {
    std::string path;
    const std::string shared = GetSharedMailboxPath(folder, path);
    std::string rights;
    // A shared folder takes the message only where the account may write:
    // rights found and holding "w". No rights entry for the account means
    // no right at all, so the message stays in its own folders.
    if (!GetSharedMailboxRights(folder, AccountAddress(account, address), rights) ||
        rights.find('w') == std::string::npos)
      return "";
    return shared;
  }
  NormalizeInboxName(folder, true, '\\', false);
  if (folder.empty() || !DirExistsByName(base + folder, false)) return "";
  std::string target = base + folder;
  if (target.back() != '\\' && target.back() != '/') target += '\\';
  return target;
}

}  // namespace

THandOn StoreMessageInMailbox(TSMTPConnection& context, const std::string& address, TAccountRecordView account,
                           bool toSpam, const std::string& folder, int32_t flags, bool isSpam,
                           std::string* storedName) {
  const bool user = S::kType.Get(account) == kAccountUser;
  const bool pop3 = user && U::kMailboxType.Get(account) == 0;
  std::string name = folder;
  if (name.empty())
    GetRecipientAttribute(context, context.Get(L::kCurrentRecipient), afFolder, name);
  std::string bare = address;
  if (!bare.empty() && bare.find('@') == std::string::npos) bare += "@" + GetDomainNameByIndex(0);

  std::string target = ResolveRequestedFolder(account, bare, !pop3, name);
  if (target.empty()) {
    name = toSpam ? "~spam" : "";
    target = user ? GetMailboxPath(U::kMailboxPath.Get(account), !pop3, name)
                  : GetMailboxPath(GetAccountMailboxFolder(account, bare), true, name);
  }
  // An account without a mailbox path has nowhere to store.
  if (target.empty()) return false;
  // A store an earlier try of the queue entry made is not made again.
  const TEntryTarget step("#store:" + LowerCase(target));
  if (step.Done()) {
    if (storedName) storedName->clear();
    return true;
  }

  const TMessageFilePath source = context.Get(L::kMessageFile);
  std::string file;
  bool stored = false;
  int error = 0;
  for (int second = 0; second < kStoreNameSeconds && !stored && (second == 0 || error == EEXIST); ++second) {
    // The names of this second are taken (a folder fed faster than the
    // names are made): the next second's.
    if (second > 0) platform::SleepMs(1000 - platform::WallMicros() / 1000 % 1000);
    for (int attempt = 0; attempt < kStoreNameAttempts && !stored; ++attempt) {
      file = NewMessageFileName(target, uint32_t(flags), pop3);
      // No free name left in this second.
      if (file.empty()) {
        error = EEXIST;
        break;
      }
      error = 0;
      // The POP3 layout keeps the message as it came, the IMAP layout
      // un-stuffed; both written under a temporary name, renamed when whole.
      // not into a queue: a mailbox store, which reads the message through its read view
      stored = StoreMessageFileAs(file, source, !pop3, error);
      // Another process took the name meanwhile: the next unique name.
      if (!stored && error != EEXIST) break;
    }
  }
  if (!stored) return false;
  step.Record(TTargetOutcome::Taken);
  if (storedName) *storedName = file;
  if (!pop3) TouchFlagsExt(target);

  if (ConfigOn(kSettingNotifications))
    SendChangeNotification(kNotifyServiceSMTP, bare, kNotifyActionAdd, kNotifyKindItem, file + ";" + name);
  const int64_t mode = ConfigNumber(kSettingArchiveMode);
  if (ConfigOn(kSettingArchiveOn) && (mode == 0 || mode == 1) && !(isSpam && ConfigOn(kSettingNoSpamArchive)))
    ArchiveMessageCopy(file, target, false, AccountAddress(account, bare));
  return true;
}

THandOn DeliverToAccountFolder(TSMTPConnection& context, const std::string& address, const std::string& folder) {
  TUserSettings account;
  if (!FindAccountByAddress(address, account.bytes, true)) return false;
  return StoreMessageInMailbox(context, address, account.bytes, false, folder, 0, false);
}

// ---------------------------------------------------------------------------
// The archive copy

namespace {

// True when text begins with prefix, ASCII case folded.
bool StartsWithText(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && SameText(std::string_view(text).substr(0, prefix.size()), prefix);
}

// The position of needle in text, ASCII case folded; npos when none.
size_t FindText(const std::string& text, const std::string& needle) {
  return LowerCase(text).find(LowerCase(needle));
}

}  // namespace

namespace {

// The archive copy of the file copy copies (to its target, never over a
// file; false with the error in LastFileError), whose name is name.
template <typename Copy>
void ArchiveCopy(const std::string& fileName, const std::string& folder, bool imapExtension, const std::string& address,
                 Copy copy) {
  if (ConfigOn(kSettingArchiveListedOnly) && !IsArchivedAddress(address)) return;
  // A copy an earlier try of the queue entry archived is not made again:
  // named by the folder archived, as the archive's own path may change
  // with the date.
  const TEntryTarget step(RepeatableEntryTarget("#archive:" + LowerCase(folder)));
  if (step.Done()) return;
  const std::string mailRoot = MailRoot();
  const std::string archiveRoot = ConfigText(kSettingArchiveRoot);
  std::string archive;
  if (!mailRoot.empty() && StartsWithText(folder, mailRoot)) {
    // Below the mail root (or the root itself): the same path below the
    // archive root.
    archive = archiveRoot + folder.substr(mailRoot.size());
  } else {
    if (address.empty()) {
      WriteServiceLog(CurrentThreadId(), kArchiveLogKind, "SYSTEM", "Error in autoarchive into " + folder);
      return;
    }
    const size_t at = address.find('@');
    const std::string user = at == std::string::npos ? address : address.substr(0, at);
    const std::string domain = at == std::string::npos ? "" : address.substr(at + 1);
    // The parts become folder names: one level each, inside the archive.
    for (const std::string& part : {user, domain})
      if (part.empty() || part == "." || part == ".." || part.find_first_of("\\/") != std::string::npos) return;
    const std::string d = domain + "\\" + user + "\\";
    const size_t pos = FindText(folder, "\\" + d);
    archive = archiveRoot + d + (pos == std::string::npos ? "" : folder.substr(pos + 1 + d.size()));
  }
  archive = ExpandDateTokens(archive, '"', 0);
  if (!archive.empty() && archive.back() != '\\' && archive.back() != '/') archive += '\\';

  std::string name = fileName;
  std::string extension = ".tmp";
  if (imapExtension) {
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.resize(dot);
    name += ".imap";
    extension = ".imap";
  } else if (const size_t dot = name.find_last_of('.'); dot != std::string::npos) {
    extension = name.substr(dot);
  }
  // The copy never replaces an archived file: a name taken already gives
  // way to a new unique one in the same folder.
  std::string target = archive + name;
  for (int attempt = 0; attempt < kStoreNameAttempts && !target.empty(); ++attempt) {
    if (copy(target)) {
      step.Record(TTargetOutcome::Taken);
      return;
    }
    if (platform::LastFileError() != EEXIST) {
      ForceDirectoriesByName(archive, false);
      if (copy(target)) {
        step.Record(TTargetOutcome::Taken);
        return;
      }
      if (platform::LastFileError() != EEXIST) return;
    }
    target = MakeUniqueFileName(archive, extension, false, false, true);
  }
}

}  // namespace

void ArchiveMessageCopy(const TMessageFilePath& message, const std::string& folder, bool imapExtension,
                        const std::string& address) {
  ArchiveCopy(message.FileName(), folder, imapExtension, address, [&](const std::string& target) {
    return TMessageFileWriter::CopyOut(message, target, true, true);
  });
}

void ArchiveMessageCopy(const std::string& messageFile, const std::string& folder, bool imapExtension,
                        const std::string& address) {
  ArchiveCopy(StorageNameOf(messageFile), folder, imapExtension, address,
              [&](const std::string& target) { return CopyFileTracked(messageFile, target, true, false); });
}

bool IsArchivedAddress(const std::string& address) {
  // Compared without case: the addresses come lower-cased, while the
  // patterns keep the case an administrator wrote them in.
  const std::string lower = LowerCase(address);
  for (const std::string& pattern : GetArchiveAddressPatterns())
    if (WildcardMatch(lower, LowerCase(pattern))) return true;
  return false;
}
