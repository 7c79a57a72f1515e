// tolvane-delivery's pattern-list command: MatchPatternList on the
// installation's groups.dat or on a list file.
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "filtering/rules/PatternLists.h"

namespace {

// pattern-list REF VALUE [--ip IP] [--whole] [--case] [--substring] [--file]
int PatternListCommand(const std::vector<std::string>& given) {
  // Works on a copy, since TakeOption and TakeFlag remove what they recognise. REF and VALUE must
  // then be exactly what is left, so a misspelt option fails the count check further down.
  std::vector<std::string> args = given;
  std::string ip;
  bool ok = true;
  deliverytool::TakeOption(args, "--ip", ip, ok);
  if (!ok) return probe::BadUse("--ip wants an address");
  const bool whole = deliverytool::TakeFlag(args, "--whole");
  const bool caseSensitive = deliverytool::TakeFlag(args, "--case");
  const bool substring = deliverytool::TakeFlag(args, "--substring");
  const bool file = deliverytool::TakeFlag(args, "--file");
  if (args.size() != 2) return probe::BadUse("pattern-list wants REF VALUE and options");
  // VALUE goes in before REF, the reverse of the command line order: args[1] is the value and
  // args[0] the group or list file.
  return deliverytool::PrintBool(MatchPatternList(args[1], args[0], ip, whole, caseSensitive, substring, file));
}

// The upper bound 8 is REF and VALUE, --ip with its address, and the four flags.
const ProbeCommand kPatternListCommands[] = {
    {"pattern-list", 2, 8,
     "pattern-list REF VALUE [--ip IP] [--whole] [--case] [--substring] [--file]   1 when VALUE (or IP) matches "
     "the group REF of groups.dat (the list file REF with --file)",
     PatternListCommand},
};

}  // namespace
