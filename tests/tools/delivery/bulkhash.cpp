// tolvane-delivery's commands on the bulk-message hash and the
// classification daemon: spam-hash and commtouch on the context, ctasd for
// one classification of a file.
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/classifiers/BulkHash.h"
#include "filtering/classifiers/CommTouchCheck.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;

// spam-hash: the Boolean, then file= and the counter file's digest name
// (empty when the message has no hashed text).
int SpamHashCommand(const std::vector<std::string>&) {
  uint8_t* context = Context().bytes.data();
  const std::string digest = ComputeSpamHashText(context);
  const bool hit = CheckSpamHash(context);
  return probe::Written(std::string(hit ? "1" : "0") + "\nfile=" + digest + "\n");
}

// commtouch: the Boolean; the message file gets the header.
int CommTouchCommand(const std::vector<std::string>&) {
  return deliverytool::PrintBool(RunCommTouchCheck(Context().bytes.data()));
}

// ctasd SERVER IP FROM FILE [--no-header]
int CtasdCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool noHeader = TakeFlag(args, "--no-header");
  if (args.size() != 4) return probe::BadUse("ctasd wants SERVER IP FROM FILE [--no-header]");
  TCommTouchResult result;
  const bool answer = ClassifyMessageWithCommTouch(args[0], args[1], args[2], args[3], result, !noHeader);
  return PrintLine("answer=" + std::string(answer ? "1" : "0") + " spam=" + std::to_string(result.spamClass) +
                   " vod=" + std::to_string(result.virusClass) + " refid=" + result.refId);
}

const ProbeCommand kBulkHashCommands[] = {
    {"spam-hash", 0, 0,
     "spam-hash                the bulk-message hash test of the context; prints the Boolean and file=DIGEST",
     SpamHashCommand},
    {"commtouch", 0, 0,
     "commtouch                the classification daemon test of the context; prints the Boolean",
     CommTouchCommand},
    {"ctasd", 4, 5,
     "ctasd SERVER IP FROM FILE [--no-header]   one classification of FILE; prints answer= spam= vod= refid=",
     CtasdCommand},
};

}  // namespace
