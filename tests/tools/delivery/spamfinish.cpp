// tolvane-delivery commands on the antispam finalization: the verdict and
// log of the finalization stage, the policy for spam leaving the local
// domains, the action words, the antispam log line and the Subject tag.
// Settings come from spam.dat and --spam; the configuration (log mode 351,
// per-recipient options 181 and 188) from --set.
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/antispam/AntispamCheck.h"
#include "foundation/Numbers.h"
#include "support/MessageFileNames.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;

using SFL = TSMTPConnectionLayout;

// The context's antispam fields, as --dump names them.
std::string SpamFields(const TSMTPConnection& c) {
  return "spam=" + std::to_string(int(c.Get(SFL::kSpam))) + "\ngenuine=" + std::to_string(int(c.Get(SFL::kGenuine))) +
         "\ndiscard=" + std::to_string(int(c.Get(SFL::kDiscard))) +
         "\nscore=" + std::to_string(c.Get(SFL::kSpamScore)) + "\nreason=" + std::to_string(c.Get(SFL::kReasonBits)) +
         "\nbypass=" + std::to_string(c.Get(SFL::kBypassBits)) + "\naction=" + std::to_string(c.Get(SFL::kSpamAction)) +
         "\nfile=" + testsupport::PathText(c.Get(SFL::kMessageFile)) + "\n";
}

// spam-finish: the Boolean, held=, then the antispam fields.
int SpamFinishCommand(const std::vector<std::string>&) {
  TSMTPConnection& c = Context();
  bool held = false;
  const bool result = FinishSpamCheck(c.bytes.data(), held);
  FlushServiceLogs();
  return probe::Written(std::string(result ? "1\n" : "0\n") + "held=" + (held ? "1\n" : "0\n") + SpamFields(c));
}

// spam-outgoing: the Boolean, then spam=.
int SpamOutgoingCommand(const std::vector<std::string>&) {
  TSMTPConnection& c = Context();
  const bool result = ApplyOutgoingSpamPolicy(c.bytes.data());
  return probe::Written(std::string(result ? "1\n" : "0\n") + "spam=" + std::to_string(int(c.Get(SFL::kSpam))) + "\n");
}

// spam-action-name N [--no-context]
int SpamActionNameCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool noContext = TakeFlag(args, "--no-context");
  if (args.size() != 1) return probe::BadUse("spam-action-name wants N [--no-context]");
  const int64_t n = TextToInteger(args[0], true);
  if (n < 0 || n > 65535) return probe::BadUse("spam-action-name wants N from 0 to 65535");
  return PrintLine(GetSpamActionName(uint16_t(n), noContext ? nullptr : Context().bytes.data()));
}

// spam-log [TEXT] [--no-context]: the line goes to the antispam log.
int SpamLogCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool noContext = TakeFlag(args, "--no-context");
  if (args.size() > 1) return probe::BadUse("spam-log wants [TEXT] [--no-context]");
  LogSpamResult(noContext ? nullptr : Context().bytes.data(), args.empty() ? std::string() : args[0]);
  FlushServiceLogs();
  return probe::kOk;
}

// spam-tag: the message file after the Subject tag.
int SpamTagCommand(const std::vector<std::string>&) {
  TagSpamSubject(Context().bytes.data());
  return PrintLine(testsupport::PathText(Context().Get(SFL::kMessageFile)));
}

const ProbeCommand kSpamFinishCommands[] = {
    {"spam-finish", 0, 0,
     "spam-finish              the antispam finalization of the context; prints the Boolean, held= and the "
     "antispam fields",
     SpamFinishCommand},
    {"spam-outgoing", 0, 0,
     "spam-outgoing            the policy for spam to foreign recipients; prints the Boolean and spam=",
     SpamOutgoingCommand},
    {"spam-action-name", 1, 2, "spam-action-name N [--no-context]   the log word of spam action N",
     SpamActionNameCommand},
    {"spam-log", 0, 2, "spam-log [TEXT] [--no-context]   the antispam log line of the context (or TEXT)",
     SpamLogCommand},
    {"spam-tag", 0, 0, "spam-tag                 tag the Subject of the context's message; prints the new path",
     SpamTagCommand},
};

}  // namespace
