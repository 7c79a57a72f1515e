// tolvane-delivery commands on header and footer texts: the rewrite of a
// message file with the texts, and the tags.dat rule of the sender's domain.
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/context/MessageTextEdits.h"
#include "delivery/context/SMTPUnit.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;

using L = TSMTPConnectionLayout;

// header-footer PATH HEADER FOOTER [--delete]: the result file name.
int HeaderFooterCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool deleteSource = TakeFlag(args, "--delete");
  if (args.size() != 3) return probe::BadUse("header-footer wants PATH HEADER FOOTER [--delete]");
  std::string result;
  AddHeaderFooterText(args[0], args[1], args[2], &Context(), deleteSource, result);
  return PrintLine(result);
}

// domain-tags PATH: the result file name, with the context's sender and
// recipients.
int DomainTagsCommand(const std::vector<std::string>& args) {
  std::string result;
  ApplyDomainTags(Context().recipients, Context().Get(L::kSender), args[0], &Context(), result);
  return PrintLine(result);
}

const ProbeCommand kTextEditCommands[] = {
    {"header-footer", 3, 4, "header-footer PATH HEADER FOOTER [--delete]   the file with the texts",
     HeaderFooterCommand},
    {"domain-tags", 1, 1, "domain-tags PATH   the file after the sender domain's tags.dat", DomainTagsCommand},
};

}  // namespace
