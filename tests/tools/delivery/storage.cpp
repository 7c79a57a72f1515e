// tolvane-delivery commands of mailbox storage: the store for an account,
// the account-folder delivery, the IMAP-layout file, the archive copy and
// its address test, and the copy into a folder. The message is the
// context's file (--ctx file=); accounts are found by address.
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/Forwarding.h"
#include "delivery/MailboxStorage.h"
#include "delivery/SMTPUnit.h"
#include "foundation/Numbers.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;
using SL = TSMTPConnectionLayout;

// store ADDRESS [--folder F] [--flags N] [--to-spam] [--is-spam]: 1 and the
// new file's name, or 0.
int StoreCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string folder, flags = "0";
  bool ok = true;
  TakeOption(args, "--folder", folder, ok);
  TakeOption(args, "--flags", flags, ok);
  const bool toSpam = TakeFlag(args, "--to-spam");
  const bool isSpam = TakeFlag(args, "--is-spam");
  if (!ok || args.size() != 1)
    return probe::BadUse("store wants ADDRESS [--folder F] [--flags N] [--to-spam] [--is-spam]");
  TUserSettings account;
  if (!FindAccountByAddress(args[0], account.bytes, true)) return PrintBool(false);
  std::string name;
  const bool stored = StoreMessageInMailbox(Context(), args[0], account.bytes, toSpam, folder,
                                            int32_t(TextToInteger(flags, true)), isSpam, &name);
  return probe::Written(stored ? "1\n" + name + "\n" : "0\n");
}

int AccountFolderCommand(const std::vector<std::string>& args) {
  return PrintBool(DeliverToAccountFolder(Context(), args[0], args[1]));
}

int IMAPFileCommand(const std::vector<std::string>& args) { return PrintBool(StoreIMAPMessageFile(args[0], args[1])); }

// archive FILE FOLDER ADDRESS [--imap]
int ArchiveCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool imap = TakeFlag(args, "--imap");
  if (args.size() != 3) return probe::BadUse("archive wants FILE FOLDER ADDRESS [--imap]");
  ArchiveMessageCopy(args[0], args[1], imap, args[2]);
  return probe::kOk;
}

int ArchivedCommand(const std::vector<std::string>& args) { return PrintBool(IsArchivedAddress(args[0])); }

// copy-to-folder SOURCE FOLDER [--name N] [--ext E] [--archive] [--spam]
int CopyToFolderCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string name, ext = ".tmp";
  bool ok = true;
  TakeOption(args, "--name", name, ok);
  TakeOption(args, "--ext", ext, ok);
  const bool archive = TakeFlag(args, "--archive");
  const bool spam = TakeFlag(args, "--spam");
  if (!ok || args.size() != 2)
    return probe::BadUse("copy-to-folder wants SOURCE FOLDER [--name N] [--ext E] [--archive] [--spam]");
  return PrintBool(CopyMessageToFolder(args[0], args[1], name, !archive, ext, spam));
}

const ProbeCommand kStorageCommands[] = {
    {"store", 1, 8, "store ADDRESS [--folder F] [--flags N] [--to-spam] [--is-spam]   1 and the file, or 0",
     StoreCommand},
    {"account-folder", 2, 2, "account-folder ADDRESS FOLDER   store into the account's folder (1/0)",
     AccountFolderCommand},
    {"imap-file", 2, 2, "imap-file TARGET SOURCE  write an IMAP-layout file (1/0)", IMAPFileCommand},
    {"archive", 3, 4, "archive FILE FOLDER ADDRESS [--imap]   the archive copy", ArchiveCommand},
    {"archived", 1, 1, "archived ADDRESS         whether the address is archived (1/0)", ArchivedCommand},
    {"copy-to-folder", 2, 8, "copy-to-folder SOURCE FOLDER [--name N] [--ext E] [--archive] [--spam]   (1/0)",
     CopyToFolderCommand},
};

}  // namespace
