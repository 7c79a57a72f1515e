// tolvane-delivery commands of the incoming queue: spooling the context's
// message, the hand-over of a local delivery, and a drain of the queue.
// --direct makes the workers of this run deliver each message directly
// (recipient processing, the file deleted after) in place of the filter
// stages; --tries N sets after how many failed tries a recipient is
// reported to the sender (--wait queue-retry=MS the time between tries).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingPipeline.h"
#include "delivery/queue/IncomingQueue.h"
#include "delivery/queue/MessageDelivery.h"
#include "foundation/Numbers.h"
#include "platform/FileSystem.h"

namespace deliverytool {

namespace {

std::string g_holdFolder;
std::string g_holdGate;
std::atomic<bool> g_holdDone{false};
platform::FileSyscalls g_beforeHold;

bool EnvelopeInHeldFolder(const char* path) {
  const std::string p = path;
  const size_t slash = p.find_last_of('/');
  if (slash == std::string::npos || p.size() < 4 || p.compare(p.size() - 4, 4, ".dat") != 0) return false;
  std::string folder = g_holdFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return p.compare(0, slash, folder) == 0;
}

}  // namespace

void HoldFirstEnvelopeRemoval(const std::string& queueFolder, const std::string& gate) {
  g_holdFolder = queueFolder;
  g_holdGate = gate;
  g_beforeHold = platform::FileSyscallTable();
  platform::FileSyscallTable().unlink = [](const char* path) {
    if (EnvelopeInHeldFolder(path) && !g_holdDone.exchange(true)) {
      std::ofstream(g_holdGate + "/held") << path << "\n";
      for (int i = 0; i < 6000 && !std::filesystem::exists(g_holdGate + "/go"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return g_beforeHold.unlink(path);
  };
}

}  // namespace deliverytool

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::TakeFlag;

// --tries N, anywhere among the command's arguments; false for a bad N.
bool UseRetryTries(std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--tries") continue;
    const int64_t n = i + 1 < args.size() ? TextToInteger(args[i + 1], true) : 0;
    if (n < 1 || n > 127) return false;
    SetQueueRetryTriesForTest(int32_t(n));
    args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
    return true;
  }
  return true;
}

void UseDirectDelivery(std::vector<std::string>& args) {
  if (!TakeFlag(args, "--direct")) return;
  SetIncomingPipelineForTest(
      [](TSMTPConnection& c, TPipelineResult&) {
        c.Set(TSMTPConnectionLayout::kState, uint8_t(4));
        return ProcessRecipients(c, true, false, "", true).Taken();
      });
}

// spool [--move] [--reset] [--direct]: SpoolToIncomingQueue's answer; the
// workers it started are waited for.
int SpoolCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  UseDirectDelivery(args);
  const bool tries = UseRetryTries(args);
  const bool move = TakeFlag(args, "--move");
  const bool reset = TakeFlag(args, "--reset");
  if (!args.empty() || !tries) return probe::BadUse("spool wants [--move] [--reset] [--direct] [--tries N]");
  const THandOn spooled = SpoolToIncomingQueue(Context(), reset, move);
  WaitForIncomingQueueWorkers();
  return PrintBool(spooled);
}

// queue-local [LIST] [--move] [--reset] [--direct]: QueueLocalDelivery's
// answer; the workers it started are waited for.
int QueueLocalCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  UseDirectDelivery(args);
  const bool tries = UseRetryTries(args);
  const bool move = TakeFlag(args, "--move");
  const bool reset = TakeFlag(args, "--reset");
  if (args.size() > 1 || !tries)
    return probe::BadUse("queue-local wants [LIST] [--move] [--reset] [--direct] [--tries N]");
  const THandOn queued = QueueLocalDelivery(Context(), reset, args.empty() ? std::string() : args[0], move);
  WaitForIncomingQueueWorkers();
  return PrintBool(queued);
}

// drain [--direct]: starts a worker and waits until every worker ended;
// then the running count (0).
int DrainCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  UseDirectDelivery(args);
  if (!UseRetryTries(args) || !args.empty()) return probe::BadUse("drain wants [--direct] [--tries N]");
  StartIncomingQueueThread();
  WaitForIncomingQueueWorkers();
  return deliverytool::PrintLine(std::to_string(RunningIncomingQueueWorkers()));
}

// release-held: puts the held entries back into the queue; how many.
int ReleaseHeldCommand(const std::vector<std::string>&) {
  return deliverytool::PrintLine(std::to_string(ReleaseHeldQueueEntries()));
}

const ProbeCommand kIncomingQueueCommands[] = {
    {"spool", 0, 5, "spool [--move] [--reset] [--direct] [--tries N]   spool the context's message (1/0)",
     SpoolCommand},
    {"queue-local", 0, 6,
     "queue-local [LIST] [--move] [--reset] [--direct] [--tries N]   hand the delivery to the queue (1/0)",
     QueueLocalCommand},
    {"drain", 0, 3, "drain [--direct] [--tries N]   run the queue's workers until nothing is due; the running count",
     DrainCommand},
    {"release-held", 0, 0, "release-held   put the held entries back into the queue; how many", ReleaseHeldCommand},
};

}  // namespace
