// tolvane-delivery commands on address-list files: the matcher's own
// answer for the tool's context, the tarpit's and the single-address test.
#include <string>
#include <vector>

#include "delivery/AddressListFiles.h"
#include "delivery/DeliveryTool.h"
#include "delivery/SMTPUnit.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::TakeOption;

// match FILE [--single ADDRESS]: 1 when no item matched, 0 when one did.
int MatchList(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string single;
  bool ok = true;
  TakeOption(args, "--single", single, ok);
  if (!ok || args.size() != 1) return probe::BadUse("match wants FILE [--single ADDRESS]");
  return PrintBool(MatchAddressListFile(Context(), args[0], single, ""));
}

int Tarpit(const std::vector<std::string>&) { return PrintBool(IsTarpitApplicable(Context())); }

int InList(const std::vector<std::string>& args) { return PrintBool(IsAddressInListFile(args[0], args[1])); }

const ProbeCommand kListCommands[] = {
    {"match", 1, 3, "match FILE [--single ADDRESS]   1 when no item of the list file matches the context", MatchList},
    {"tarpit", 0, 0, "tarpit                   whether the tarpit applies to the context", Tarpit},
    {"in-list", 2, 2, "in-list ADDRESS FILE     0 when an item of the list file matches the address", InList},
};

}  // namespace
