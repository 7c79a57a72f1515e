// tolvane-delivery commands of the incoming queue: spooling the context's
// message, the hand-over of a local delivery, and a drain of the queue.
// --direct makes the workers of this run deliver each message directly
// (recipient processing, the file deleted after) in place of the filter
// stages.
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingPipeline.h"
#include "delivery/queue/IncomingQueue.h"
#include "delivery/queue/MessageDelivery.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::TakeFlag;

void UseDirectDelivery(std::vector<std::string>& args) {
  if (!TakeFlag(args, "--direct")) return;
  SetIncomingPipelineForTest(
      [](TSMTPConnection& c, TPipelineResult&) {
        c.Set(TSMTPConnectionLayout::kState, uint8_t(4));
        return ProcessRecipients(c, true, false, "", true);
      });
}

// spool [--move] [--reset] [--direct]: SpoolToIncomingQueue's answer; the
// workers it started are waited for.
int SpoolCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  UseDirectDelivery(args);
  const bool move = TakeFlag(args, "--move");
  const bool reset = TakeFlag(args, "--reset");
  if (!args.empty()) return probe::BadUse("spool wants [--move] [--reset] [--direct]");
  const bool spooled = SpoolToIncomingQueue(Context(), reset, move);
  WaitForIncomingQueueWorkers();
  return PrintBool(spooled);
}

// queue-local [LIST] [--move] [--reset] [--direct]: QueueLocalDelivery's
// answer; the workers it started are waited for.
int QueueLocalCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  UseDirectDelivery(args);
  const bool move = TakeFlag(args, "--move");
  const bool reset = TakeFlag(args, "--reset");
  if (args.size() > 1) return probe::BadUse("queue-local wants [LIST] [--move] [--reset] [--direct]");
  const bool queued = QueueLocalDelivery(Context(), reset, args.empty() ? std::string() : args[0], move);
  WaitForIncomingQueueWorkers();
  return PrintBool(queued);
}

// drain [--direct]: starts a worker and waits until every worker ended;
// then the running count (0).
int DrainCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  UseDirectDelivery(args);
  if (!args.empty()) return probe::BadUse("drain wants [--direct]");
  StartIncomingQueueThread();
  WaitForIncomingQueueWorkers();
  return deliverytool::PrintLine(std::to_string(RunningIncomingQueueWorkers()));
}

const ProbeCommand kIncomingQueueCommands[] = {
    {"spool", 0, 3, "spool [--move] [--reset] [--direct]   spool the context's message (1/0)", SpoolCommand},
    {"queue-local", 0, 4, "queue-local [LIST] [--move] [--reset] [--direct]   hand the delivery to the queue (1/0)",
     QueueLocalCommand},
    {"drain", 0, 1, "drain [--direct]   run the queue's workers until it is empty; the running count", DrainCommand},
};

}  // namespace
