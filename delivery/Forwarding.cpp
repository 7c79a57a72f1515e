// Sending a message on from inside delivery: the copy of a message file into
// a folder.
#include "delivery/Forwarding.h"

#include <cerrno>

#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/StructureUnit.h"
#include "delivery/MailboxStorage.h"
#include "foundation/FileUnit.h"
#include "platform/FileSystem.h"

namespace {

// Settings read here.
constexpr int32_t kForwardArchiveOn = 153;
constexpr int32_t kForwardArchiveMode = 323;  // 0 incoming, 1 incoming and sent, 2 sent only
constexpr int32_t kForwardNoSpamArchive = 548;

// Attempts at a fresh name when other writers keep taking the names made.
constexpr int kForwardNameAttempts = 100;

// The copy, never over an existing file; 0 or the error.
int ForwardCopyNoReplace(const std::string& source, const std::string& target) {
  return CopyFileTracked(source, target, true, false) ? 0 : platform::LastFileError();
}

}  // namespace

bool CopyMessageToFolder(const std::string& source, const std::string& folder, const std::string& target,
                         bool noArchive, const std::string& extension, bool isSpam, int* error) {
  int unused = 0;
  int& err = error ? *error : unused;
  const bool generated = target.empty();
  std::string name = generated ? MakeUniqueFileName(folder, extension, false, false, true) : target;
  err = name.empty() ? ENOENT : 0;
  bool copied = false;
  for (int attempt = 0; !name.empty() && attempt < kForwardNameAttempts; ++attempt) {
    err = ForwardCopyNoReplace(source, name);
    if (err != 0 && err != EEXIST) {
      ForceDirectoriesByName(folder, false);
      err = ForwardCopyNoReplace(source, name);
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
  if (ConfigOn(kForwardArchiveOn) && !noArchive &&
      (ConfigNumber(kForwardArchiveMode) == 0 || ConfigNumber(kForwardArchiveMode) == 1) &&
      !(isSpam && ConfigOn(kForwardNoSpamArchive)))
    ArchiveMessageCopy(name, folder, false, "");
  return true;
}

// Not built yet: routing and forwarding deliver nothing.
bool DeliverToUnknownLocalUser(TSMTPConnection&, const std::string&, const std::string&) { return true; }

void ForwardToAddressList(TSMTPConnection&, const std::string&, const std::string&, bool) {}

void CopyOrForwardMessage(TSMTPConnection*, const std::string&, const std::string&, uint8_t, bool) {}

bool ApplyRecipientRules(TSMTPConnection&, TAccountRecordView, const std::string&) { return true; }
