// tolvane-delivery commands on the incoming queue's envelope files and the
// failure report of a rejected message.
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/FailureReport.h"
#include "delivery/queue/IncomingEnvelope.h"
#include "delivery/queue/IncomingPipeline.h"
#include "foundation/Numbers.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::TakeFlag;

// envelope write|read FILE [--exclusive]: write the context's envelope
// (created new with --exclusive), or read FILE into the context (--dump
// then shows it); 1 or 0.
int EnvelopeCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool exclusive = TakeFlag(args, "--exclusive");
  if (args.size() != 2 || (args[0] != "write" && args[0] != "read") || (exclusive && args[0] != "write"))
    return probe::BadUse("envelope wants write FILE [--exclusive] or read FILE");
  if (exclusive) return PrintBool(WriteIncomingEnvelopeExclusive(Context(), args[1]));
  return PrintBool(ReadWriteIncomingEnvelope(Context(), args[1], args[0] == "read"));
}

// failure-report CODE TEXT: the report of the context's message, rejected
// with that result code and reply (delivered as --capture shows); 1 or 0.
int FailureReportCommand(const std::vector<std::string>& args) {
  const int64_t code = TextToInteger(args[0], true);
  if (code < 0 || code > 255) return probe::BadUse("failure-report wants a CODE from 0 to 255");
  TPipelineResult result;
  result.code = uint8_t(code);
  result.reply = args[1].substr(0, 255);
  return PrintBool(SendFailureReport(Context(), result));
}

const ProbeCommand kEnvelopeCommands[] = {
    {"envelope", 2, 3, "envelope write|read FILE [--exclusive]   write or read an incoming-queue envelope (1/0)",
     EnvelopeCommand},
    {"failure-report", 2, 2, "failure-report CODE TEXT   send the failure report of a rejected message (1/0)",
     FailureReportCommand},
};

}  // namespace
