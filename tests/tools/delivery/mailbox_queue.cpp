// tolvane-delivery commands of mailbox storage, mailbox conversion and the
// welcome message, and outgoing queue files. The message is the context's
// file (--ctx file=); accounts are found by address.
#include <cstdio>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/accounts/Forwarding.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingQueue.h"
#include "delivery/queue/OutgoingQueue.h"
#include "delivery/storage/MailboxConversion.h"
#include "delivery/storage/MailboxStorage.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "platform/DateTime.h"

// Commands of mailbox storage: the store for an account,
// the account-folder delivery, the IMAP-layout file, the archive copy and
// its address test, and the copy into a folder. The message is the
// context's file (--ctx file=); accounts are found by address.
namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;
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
  const THandOn stored = StoreMessageInMailbox(Context(), args[0], account.bytes, toSpam, folder,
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
  return PrintBool(CopyMessageToFolder(args[0], AdministratorCopyFolder(args[1]), name, !archive, ext, spam));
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

// Commands on mailbox conversion and the welcome message.
namespace {

// convert FIELD pop3|imap [--check] [--all]: whether a message of the
// source layout was found.
int ConvertCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool checkOnly = TakeFlag(args, "--check");
  const bool allFolders = TakeFlag(args, "--all");
  if (args.size() != 2 || (args[1] != "pop3" && args[1] != "imap"))
    return probe::BadUse("convert wants FIELD pop3|imap [--check] [--all]");
  return PrintBool(ConvertMailboxMessages(args[0], args[1] == "pop3", checkOnly, allFolders));
}

// welcome DOMAIN ADDRESS: the welcome message of the account of ADDRESS
// from the configuration folder's messages.dat; the file written, if any.
int WelcomeCommand(const std::vector<std::string>& args) {
  TUserSettings account;
  if (!FindAccountByAddress(args[1], account.bytes, true)) return probe::BadUse("welcome: no account " + args[1]);
  const std::string target = WelcomeMessageTarget(account.bytes, args[0]);
  const bool existed = !target.empty() && FileExistsByName(target, false);
  PlaceWelcomeMessage(GetConfigDir() + "messages.dat", args[0], account.bytes);
  if (target.empty() || existed || !FileExistsByName(target, false)) return probe::kOk;
  return PrintLine(target);
}

const ProbeCommand kConversionCommands[] = {
    {"convert", 2, 4, "convert FIELD pop3|imap [--check] [--all]   whether messages were found (1/0)",
     ConvertCommand},
    {"welcome", 2, 2, "welcome DOMAIN ADDRESS   the welcome file written, if any", WelcomeCommand},
};

}  // namespace

// Commands on outgoing queue files: placement, recipients
// per file, the deferred date, source routes, retry names, queue counts and
// the dial-up trigger. The message is the context's file (--ctx file=).
namespace {

// "YYYY-MM-DD HH:MM:SS" of a local date-time.
std::string LocalText(platform::TDateTime value) {
  const platform::DateParts p = platform::DecodeDateTime(value);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                p.second);
  return text;
}

bool ParseLocalText(const std::string& text, platform::TDateTime& value) {
  platform::DateParts p;
  char rest = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &p.year, &p.month, &p.day, &p.hour, &p.minute, &p.second,
                  &rest) != 6)
    return false;
  return platform::TryEncodeDateTime(p, value);
}

// queue RECIPIENTS [--override ADDRESS]: the result, then each file placed.
int QueueCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string override;
  bool ok = true;
  TakeOption(args, "--override", override, ok);
  if (!ok || args.size() != 1) return probe::BadUse("queue wants RECIPIENTS [--override ADDRESS]");
  std::vector<std::string> placed;
  std::string out = PlaceInOutgoingQueue(Context(), args[0], override, &placed) ? "1\n" : "0\n";
  for (const std::string& f : placed) out += f + "\n";
  return probe::Written(out);
}

int PerFileCommand(const std::vector<std::string>& args) {
  return PrintLine(std::to_string(GetRecipientsPerFile(args[0])));
}

int DeferredCommand(const std::vector<std::string>&) {
  const platform::TDateTime due = GetDeferredDeliveryTime(Context());
  return PrintLine(due == 0 ? "0" : LocalText(due));
}

int SourceRouteCommand(const std::vector<std::string>& args) {
  std::string item = args[0], host;
  if (!SplitSourceRoute(item, host)) return PrintLine("0");
  return PrintLine("1 " + host + " " + item);
}

// schedule NAME ATTEMPT "YYYY-MM-DD HH:MM:SS" [--keep-folder]: the new name.
int ScheduleCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool keep = TakeFlag(args, "--keep-folder");
  platform::TDateTime when = 0;
  if (args.size() != 3 || !ParseLocalText(args[2], when))
    return probe::BadUse("schedule wants NAME ATTEMPT \"YYYY-MM-DD HH:MM:SS\" [--keep-folder]");
  std::string name = args[0];
  SetQueueFileSchedule(name, int32_t(TextToInteger(args[1])), keep, when);
  return PrintLine(name);
}

int CountQueueCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool first = TakeFlag(args, "--first");
  if (args.size() != 1) return probe::BadUse("count-queue wants FOLDER [--first]");
  return PrintLine(std::to_string(CountQueueFiles(args[0], first)));
}

int DialUpCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool force = TakeFlag(args, "--force");
  if (args.size() > 1) return probe::BadUse("dialup wants [NAME] [--force]");
  return PrintBool(TriggerDialUp(args.empty() ? std::string() : args[0], force));
}

const ProbeCommand kQueueCommands[] = {
    {"queue", 1, 3, "queue RECIPIENTS [--override ADDRESS]   the result (1/0), then each queue file placed",
     QueueCommand},
    {"per-file", 1, 1, "per-file DOMAIN   how many recipients one queue file may hold", PerFileCommand},
    {"deferred", 0, 0, "deferred   the message's Deferred-Delivery time (local YYYY-MM-DD HH:MM:SS) or 0",
     DeferredCommand},
    {"source-route", 1, 1, "source-route ITEM   \"1 HOST ITEM\" for a source route, else 0", SourceRouteCommand},
    {"schedule", 3, 4, "schedule NAME ATTEMPT \"YYYY-MM-DD HH:MM:SS\" [--keep-folder]   the retry name",
     ScheduleCommand},
    {"count-queue", 1, 2, "count-queue FOLDER [--first]   the number of .tmp files", CountQueueCommand},
    {"dialup", 0, 2, "dialup [NAME] [--force]   whether a dial-up was asked for (1/0)", DialUpCommand},
};

}  // namespace
