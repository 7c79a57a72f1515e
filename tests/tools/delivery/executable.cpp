// tolvane-delivery commands of executable accounts: a filter library's call
// and a URL's fetch with the context's message. The context comes from the
// options (--ctx file=, sender=, rcpts=).
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/accounts/ExecutableAccounts.h"
#include "delivery/context/SMTPUnit.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;

// filter-lib PATH [--cdecl]: whether an entry point was called and its
// answer.
int FilterLibraryCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool callerCleans = TakeFlag(args, "--cdecl");
  if (args.size() != 1) return probe::BadUse("filter-lib wants PATH [--cdecl]");
  bool verdict = false;
  const bool called = CallFilterLibrary(Context(), args[0], callerCleans, verdict);
  PrintLine(std::string("called=") + (called ? "1" : "0"));
  return PrintLine(std::string("verdict=") + (verdict ? "1" : "0"));
}

// filter-url URL [--no-includes]: whether the server answered with a body.
int FilterUrlCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool noIncludes = TakeFlag(args, "--no-includes");
  if (args.size() != 1) return probe::BadUse("filter-url wants URL [--no-includes]");
  return PrintBool(CallFilterURL(Context(), args[0], noIncludes));
}

const ProbeCommand kExecutableCommands[] = {
    {"filter-lib", 1, 2, "filter-lib PATH [--cdecl]   call a filter library (called=1/0, verdict=1/0)",
     FilterLibraryCommand},
    {"filter-url", 1, 2, "filter-url URL [--no-includes]   fetch a filter URL (1/0)", FilterUrlCommand},
};

}  // namespace
