// tolvane-delivery commands of sender rewriting: the rewrite of a sender
// (the day stamp from the --now clock), the reversal, and the fields the
// parser finds.
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "filtering/auth/SenderRewriting.h"

namespace {

using deliverytool::PrintLine;
using deliverytool::TakeFlag;

// srs-rewrite KEY SENDER DOMAIN
int SRSRewriteCommand(const std::vector<std::string>& args) {
  return PrintLine(RewriteSenderSRS(args[0], args[1], args[2]));
}

// srs-reverse ADDRESS [--full]
int SRSReverseCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool full = TakeFlag(args, "--full");
  if (args.size() != 1) return probe::BadUse("srs-reverse wants ADDRESS [--full]");
  return PrintLine(ReverseSRSAddress(args[0], full));
}

// srs-parse ADDRESS: one NAME=VALUE line per field.
int SRSParseCommand(const std::vector<std::string>& args) {
  TSRSAddress rec;
  const bool srs = IsSRSAddress(args[0]);
  const bool ok = ParseSRSAddress(args[0], rec);
  return probe::Written("srs=" + std::to_string(srs ? 1 : 0) + "\nok=" + std::to_string(ok ? 1 : 0) +
                        "\nsrs0=" + std::to_string(rec.srs0) + "\nlocal=" + rec.localPart + "\ndomain=" + rec.domain +
                        "\norigdomain=" + rec.originalDomain + "\nday=" + std::to_string(rec.timeStamp) +
                        "\nhash=" + rec.hash + "\nhost=" + rec.forwarderHost + "\nsrs1hash=" + rec.srs1Hash + "\n");
}

const ProbeCommand kSRSCommands[] = {
    {"srs-rewrite", 3, 3, "srs-rewrite KEY SENDER DOMAIN   the sender rewritten for DOMAIN, in angle brackets",
     SRSRewriteCommand},
    {"srs-reverse", 1, 2,
     "srs-reverse ADDRESS [--full]   the address a rewritten one stands for (--full: through SRS1 to the "
     "original)",
     SRSReverseCommand},
    {"srs-parse", 1, 1,
     "srs-parse ADDRESS   srs=, ok=, srs0=, local=, domain=, origdomain=, day=, hash=, host=, srs1hash= lines",
     SRSParseCommand},
};

}  // namespace
