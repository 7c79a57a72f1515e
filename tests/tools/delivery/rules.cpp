// tolvane-delivery's rules commands: rules runs the rules stage on the
// context, rules-file one rules file at a scope, rules-xml and xml-rules
// convert between a rules file and content-filter XML (standard input to
// standard output).
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/MatchBounds.h"
#include "core/NeighbourHooks.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/rules/ListFiles.h"
#include "filtering/rules/RulesEngine.h"

namespace {

using deliverytool::Context;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;

std::string ReadStandardInput() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// A recipient index given on the command line: 0 to 65535.
bool RuleIndexOption(const std::string& text, int32_t& index) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  index = std::stoi(text);
  return index <= 65535;
}

// rules [--match-refusals]: the Boolean, then "title=". The stage runs
// under a fresh record of stopped matches, as in a message's run; with
// --match-refusals a last line "match-refusals=" tells how many pattern
// matches stopped at their own bound.
int RulesCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool refusals = TakeFlag(args, "--match-refusals");
  if (!args.empty()) return probe::BadUse("rules wants [--match-refusals]");
  std::string out;
  {
    TMatchBoundScope bounds(true);
    std::string title;
    const bool pass = NeighbourHooks().ApplyMessageRules(Context().bytes.data(), title);
    out = std::string(pass ? "1" : "0") + "\ntitle=" + title + "\n";
    if (refusals) out += "match-refusals=" + std::to_string(MatchRefusals()) + "\n";
  }
  return probe::Written(out);
}

// rules-file PATH [--bypass FILE] [--domain I|--account I] [--user]
// [--list-bytes]: with --list-bytes a last line "list-bytes=" tells how many
// bytes of list files were read.
int RulesFileCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool ok = true;
  TRulesFileCall call;
  std::string domainIndex, accountIndex;
  TakeOption(args, "--bypass", call.bypassPath, ok);
  const bool domain = TakeOption(args, "--domain", domainIndex, ok);
  const bool account = TakeOption(args, "--account", accountIndex, ok);
  call.userWritten = TakeFlag(args, "--user");
  const bool listBytes = TakeFlag(args, "--list-bytes");
  if (domain && !RuleIndexOption(domainIndex, call.recipientIndex)) ok = false;
  if (account && !RuleIndexOption(accountIndex, call.recipientIndex)) ok = false;
  if (!ok || args.size() != 1 || (domain && account))
    return probe::BadUse("rules-file wants PATH [--bypass FILE] [--domain I|--account I] [--user] [--list-bytes]");
  call.rulesPath = args[0];
  call.scope = domain ? TRuleScope::Domain : account ? TRuleScope::Account : TRuleScope::Message;
  if (account) call.userWritten = true;
  std::string title;
  call.title = &title;
  const bool pass = EvaluateRulesFile(Context().bytes.data(), call);
  std::string out = std::string(pass ? "1" : "0") + "\ntitle=" + title + "\n";
  if (listBytes) out += "list-bytes=" + std::to_string(ListFileBytesRead()) + "\n";
  return probe::Written(out);
}

int ConversionCommand(const std::vector<std::string>& given, bool toXML) {
  std::vector<std::string> args = given;
  const int mode = TakeFlag(args, "--imap") ? 1 : 0;
  if (!args.empty()) return probe::BadUse(std::string(toXML ? "rules-xml" : "xml-rules") + " wants [--imap]");
  bool ok = false;
  const std::string in = ReadStandardInput();
  const std::string out = toXML ? NeighbourHooks().ConvertRulesToFilterXML(in, mode, ok)
                                : NeighbourHooks().ConvertFilterXMLToRules(in, mode, ok);
  if (!ok) {
    std::cerr << "tolvane-delivery: the text is not a content-filter list\n";
    return probe::kFailed;
  }
  return probe::Written(out);
}

int RulesToXMLCommand(const std::vector<std::string>& args) { return ConversionCommand(args, true); }
int XMLToRulesCommand(const std::vector<std::string>& args) { return ConversionCommand(args, false); }

const ProbeCommand kRulesCommands[] = {
    {"rules", 0, 1,
     "rules [--match-refusals]    the rules stage on the context: 1|0, then title= (and match-refusals=, the "
     "pattern matches stopped at their own bound)",
     RulesCommand},
    {"rules-file", 1, -1,
     "rules-file PATH [--bypass FILE] [--domain I|--account I] [--user] [--list-bytes]   one rules file (message "
     "scope unless a recipient index is given; --user: user-written): 1|0, then title= (and list-bytes=)",
     RulesFileCommand},
    {"rules-xml", 0, 1, "rules-xml [--imap]       rules text (stdin) as content-filter XML (stdout)",
     RulesToXMLCommand},
    {"xml-rules", 0, 1, "xml-rules [--imap]       content-filter XML (stdin) as rules text (stdout)",
     XMLToRulesCommand},
};

}  // namespace
