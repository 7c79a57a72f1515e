// tolvane-delivery's content-filter commands: cf-load reads (and writes) a
// filter file, cf-eval runs each filter's conditions on the context, cf-cond
// one condition given by options, ext-filter one external filter and
// db-query one database query.
#include <optional>
#include <string>
#include <vector>

#include "core/MatchBounds.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/content/ContentFilters.h"
#include "filtering/record/ContentFilterRecord.h"
#include "foundation/Numbers.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;

// A decimal option within [low, high]; ok turns false for a bad one.
int64_t NumberOption(std::vector<std::string>& args, const std::string& option, int64_t low, int64_t high,
                     bool& ok) {
  // An absent option gives 0 and leaves ok alone. ok is only ever turned false, so a caller can
  // read several options in a row and test it once at the end.
  std::string text;
  if (!TakeOption(args, option, text, ok)) return 0;
  if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) {
    ok = false;
    return 0;
  }
  const int64_t value = TextToInteger(text, true);
  // An out-of-range value is still returned, with only ok marking it. The caller's cast would turn
  // --expr 300 into 44, so nothing read this way may be used before ok is tested.
  if (value < low || value > high) ok = false;
  return value;
}

// cf-load IN [OUT]
int ContentFilterLoadCommand(const std::vector<std::string>& args) {
  TContentFilters filters;
  LoadContentFilters(args[0], filters);
  // The list starts empty, so a file that yields no filters prints 0.
  std::string out = std::to_string(filters.size()) + "\n";
  // What is saved is the list just loaded, which makes IN OUT a round trip through both the reader
  // and the writer.
  if (args.size() == 2) out += std::string("saved=") + (SaveContentFilters(args[1], filters) ? "1" : "0") + "\n";
  return probe::Written(out);
}

// cf-eval FILE [--shared]
int ContentFilterEvalCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool shared = TakeFlag(args, "--shared");
  const bool message = TakeFlag(args, "--message");
  if (args.size() != 1) return probe::BadUse("cf-eval wants FILE [--shared] [--message]");
  // --message: the filters run as one message's stage does, inside the
  // message's one scope (its match bounds and DNS bound).
  std::optional<TMatchBoundScope> messageScope;
  // The optional lets the scope be opened on a condition and still last until the function
  // returns. A plain local inside the if would end before any filter ran. It is opened ahead of
  // the load, so that runs inside it as well.
  if (message) messageScope.emplace(true);
  TContentFilters filters;
  LoadContentFilters(args[0], filters);
  TContentFilterRecord sharedRecord;
  std::string out;
  for (size_t i = 0; i < filters.size(); ++i) {
    // A new record for each filter keeps one filter's evaluation from affecting the next. With
    // --shared this one goes unused and sharedRecord carries its contents from filter to filter.
    TContentFilterRecord fresh;
    const bool matched =
        EvaluateFilterConditions(Context().bytes.data(), filters[i].conditions, shared ? sharedRecord : fresh);
    // The number is the filter's place in the loaded list, counted from 0: two filters of which
    // only the first matches print 0 1, then 1 0.
    out += std::to_string(i) + (matched ? " 1\n" : " 0\n");
  }
  return probe::Written(out);
}

// cf-cond [--expr N] [--type N] [--comp N] [--case N] [--size N]
// [--smaller] [--not] [--extra TEXT] [TEXT]
int ContentFilterConditionCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool ok = true;
  TContentFilterCondition c;
  // Each option is found by name, so their order on the command line is free. The narrowing casts
  // rely on the 0 to 255 range, which is enforced only by the ok test further down.
  c.expression = uint8_t(NumberOption(args, "--expr", 0, 255, ok));
  c.headerType = uint8_t(NumberOption(args, "--type", 0, 255, ok));
  c.containType = uint8_t(NumberOption(args, "--comp", 0, 255, ok));
  c.modifiers = uint8_t(NumberOption(args, "--case", 0, 255, ok));
  c.size = int32_t(NumberOption(args, "--size", INT32_MIN, INT32_MAX, ok));
  TakeOption(args, "--extra", c.extraText, ok);
  c.sizeSmaller = TakeFlag(args, "--smaller");
  c.logicalNot = TakeFlag(args, "--not");
  // With the options gone, at most one word may remain, and it becomes the text to look for.
  // Without it contain keeps its default.
  if (!ok || args.size() > 1) return probe::BadUse("cf-cond wants [--expr N] [--type N] [--comp N] [--case N] "
                                                   "[--size N] [--smaller] [--not] [--extra TEXT] [TEXT]");
  if (!args.empty()) c.contain = args[0];
  TContentFilterConditions conditions{c};
  TContentFilterRecord record;
  const bool result = EvaluateFilterConditions(Context().bytes.data(), conditions, record);
  // The extra text is read back from the list element and not from c, because the evaluation was
  // given the list. Anything it changed there would not show in c.
  return probe::Written(std::string(result ? "1" : "0") + "\nextra=" + conditions[0].extraText + "\n");
}

// ext-filter TYPE TARGET
int ExternalFilterCommand(const std::vector<std::string>& args) {
  const std::string& type = args[0];
  if (type.empty() || type.find_first_not_of("0123456789") != std::string::npos || type.size() > 3)
    return probe::BadUse("ext-filter wants TYPE (0-255) TARGET");
  return PrintBool(ExecuteExternalFilter(Context().bytes.data(), uint8_t(TextToInteger(type)), args[1]));
}

// db-query MODE CONN SQL
int DatabaseQueryCommand(const std::vector<std::string>& args) {
  // MODE is compared as text, so 01 or +1 is refused and the conversion below can only give 0 or
  // 1.
  if (args[0] != "0" && args[0] != "1") return probe::BadUse("db-query wants MODE (0 or 1) CONN SQL");
  // The call takes the SQL before the connection, the reverse of the command line, hence args[2]
  // ahead of args[1].
  return PrintBool(RunFilterDatabaseQuery(Context().bytes.data(), args[2], args[1], int32_t(TextToInteger(args[0]))));
}

// A maximum of -1 sets no upper limit. cf-cond uses it because of its many optional words and
// counts what is left by itself. ext-filter and db-query take an exact number and index args
// without a further check.
const ProbeCommand kContentFilterCommands[] = {
    {"cf-load", 1, 2,
     "cf-load IN [OUT]         reads a content-filter file; prints the count, with OUT also saved=1|0",
     ContentFilterLoadCommand},
    {"cf-eval", 1, 2,
     "cf-eval FILE [--shared] [--message]  each filter's conditions on the context: N 0|1 per filter (one "
     "work record for all with --shared; with --message in one message's bounds)",
     ContentFilterEvalCommand},
    {"cf-cond", 0, -1,
     "cf-cond [--expr N] [--type N] [--comp N] [--case N] [--size N] [--smaller] [--not] [--extra TEXT] "
     "[TEXT]   one condition; prints 1|0, then extra=",
     ContentFilterConditionCommand},
    {"ext-filter", 2, 2, "ext-filter TYPE TARGET   one external filter on the context; prints the Boolean",
     ExternalFilterCommand},
    {"db-query", 3, 3, "db-query MODE CONN SQL   one database query of the content filters; prints the Boolean",
     DatabaseQueryCommand},
};

}  // namespace
