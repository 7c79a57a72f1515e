// tolvane-delivery commands on mailbox conversion and the welcome message.
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/MailboxConversion.h"
#include "delivery/MailboxStorage.h"
#include "foundation/FileUnit.h"

namespace {

using deliverytool::PrintBool;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;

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
