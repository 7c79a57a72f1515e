// tolvane-delivery commands of the delivery entry: the whole delivery of
// the context's message to a list, the recipient list alone, and the walk
// over a context's recipients as the options set them.
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/MessageDelivery.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;

// deliver LIST [--delete] [--direct]: DeliverMessage's answer.
int EntryDeliver(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool deleteAfter = TakeFlag(args, "--delete");
  const bool direct = TakeFlag(args, "--direct");
  if (args.size() != 1) return probe::BadUse("deliver wants LIST [--delete] [--direct]");
  return PrintBool(DeliverMessage(Context(), args[0], deleteAfter, direct));
}

// recipients LIST [--no-notify]: the recipient list, then the count.
int EntryRecipients(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool noNotify = TakeFlag(args, "--no-notify");
  if (args.size() != 1) return probe::BadUse("recipients wants LIST [--no-notify]");
  SetMessageRecipients(Context(), args[0], !noNotify);
  PrintLine(Context().recipients);
  return PrintLine(std::to_string(Context().Get(TSMTPConnectionLayout::kRecipientCount)));
}

// process-recipients [--delete] [--reset] [--override S] [--direct]:
// ProcessRecipients' answer on the context as the options left it.
int EntryProcessRecipients(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool deleteAfter = TakeFlag(args, "--delete");
  const bool reset = TakeFlag(args, "--reset");
  const bool direct = TakeFlag(args, "--direct");
  std::string senderOverride;
  bool ok = true;
  TakeOption(args, "--override", senderOverride, ok);
  if (!ok || !args.empty())
    return probe::BadUse("process-recipients wants [--delete] [--reset] [--override S] [--direct]");
  return PrintBool(ProcessRecipients(Context(), deleteAfter, reset, senderOverride, direct));
}

const ProbeCommand kEntryCommands[] = {
    {"deliver", 1, 3, "deliver LIST [--delete] [--direct]   deliver the context's message (1/0)", EntryDeliver},
    {"recipients", 1, 2, "recipients LIST [--no-notify]   the recipient list and its count", EntryRecipients},
    {"process-recipients", 0, 6,
     "process-recipients [--delete] [--reset] [--override S] [--direct]   walk the context's recipients (1/0)",
     EntryProcessRecipients},
};

}  // namespace
