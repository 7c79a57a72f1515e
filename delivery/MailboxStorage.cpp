// Mailbox storage. Divided into: small path helpers, the IMAP-layout file
// writer, the store of a message for an account (layout, folder, name,
// notification, archive), and the archive copy with its address patterns.
#include "delivery/MailboxStorage.h"

#include <cerrno>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DirectoryStorage.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/IMAPFolderUnit.h"
#include "core/NotifyUnit.h"
#include "core/StructureUnit.h"
#include "delivery/SMTPUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

namespace {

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

// Writes the un-stuffed copy of source into the open temporary file; the
// number of bytes written in size. 0 or an error number.
int CopyUnstuffed(platform::File& in, int64_t sourceSize, platform::File& out, int64_t& size) {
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
    const size_t n = UnstuffBlock(block.data(), got, afterLineFeed);
    if (int e = out.Write(block.data(), n)) return e;
    size += int64_t(n);
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The IMAP-layout file

bool StoreIMAPMessageFile(const std::string& target, const std::string& messageFile, int* error) {
  int unused = 0;
  int& err = error ? *error : unused;
  err = 0;
  const std::string folder = StorageFolderOf(target);
  const std::string name = StorageNameOf(target);
  if (target.empty() || folder.empty() || name.empty() || messageFile.empty()) {
    err = ENOENT;
    return false;
  }
  // A name already taken is never written over; the caller takes another.
  if (FileExistsByName(target, false) || DirExistsByName(target, false)) {
    err = EEXIST;
    return false;
  }

  platform::File in;
  if (int e = in.Open(messageFile, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting)) {
    err = e;
    return false;
  }
  platform::FileInfo sourceInfo;
  const bool haveTime = platform::GetFileInfo(messageFile, false, sourceInfo) == 0;
  int64_t sourceSize = 0;
  if (int e = in.Size(sourceSize)) {
    err = e;
    return false;
  }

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
  if (e != 0) {
    err = e;
    return false;
  }
  int64_t written = 0;
  e = CopyUnstuffed(in, sourceSize, out, written);
  in.Close();
  if (const int closeError = out.Close(); e == 0) e = closeError;
  if (e == 0 && haveTime) e = platform::SetFileModifyTime(partial, false, sourceInfo.mtimeSec);
  if (e == 0) e = platform::MoveFileNoReplace(partial, target, false);
  if (e != 0) {
    platform::DeleteFile(partial, false);
    err = e;
    return false;
  }
  AdjustFolderSizeForFile(target, written, 1);
  return true;
}
