// tolvane-delivery commands on outgoing queue files: placement, recipients
// per file, the deferred date, source routes, retry names, queue counts and
// the dial-up trigger. The message is the context's file (--ctx file=).
#include <cstdio>
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/IncomingQueue.h"
#include "delivery/OutgoingQueue.h"
#include "delivery/SMTPUnit.h"
#include "foundation/Numbers.h"
#include "platform/DateTime.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;

// "YYYY-MM-DD HH:MM:SS" of a local date-time.
std::string LocalText(platform::TDateTime value) {
  const platform::DateParts p = platform::DecodeDateTime(value);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                p.second);
  return text;
}

bool ParseLocalText(const std::string& text, platform::TDateTime& value) {
  platform::DateParts p;
  char rest = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &p.year, &p.month, &p.day, &p.hour, &p.minute, &p.second,
                  &rest) != 6)
    return false;
  return platform::TryEncodeDateTime(p, value);
}

// queue RECIPIENTS [--override ADDRESS]: the result, then each file placed.
int QueueCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string override;
  bool ok = true;
  TakeOption(args, "--override", override, ok);
  if (!ok || args.size() != 1) return probe::BadUse("queue wants RECIPIENTS [--override ADDRESS]");
  std::vector<std::string> placed;
  std::string out = PlaceInOutgoingQueue(Context(), args[0], override, &placed) ? "1\n" : "0\n";
  for (const std::string& f : placed) out += f + "\n";
  return probe::Written(out);
}

int PerFileCommand(const std::vector<std::string>& args) {
  return PrintLine(std::to_string(GetRecipientsPerFile(args[0])));
}

int DeferredCommand(const std::vector<std::string>&) {
  const platform::TDateTime due = GetDeferredDeliveryTime(Context());
  return PrintLine(due == 0 ? "0" : LocalText(due));
}

int SourceRouteCommand(const std::vector<std::string>& args) {
  std::string item = args[0], host;
  if (!SplitSourceRoute(item, host)) return PrintLine("0");
  return PrintLine("1 " + host + " " + item);
}

// schedule NAME ATTEMPT "YYYY-MM-DD HH:MM:SS" [--keep-folder]: the new name.
int ScheduleCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool keep = TakeFlag(args, "--keep-folder");
  platform::TDateTime when = 0;
  if (args.size() != 3 || !ParseLocalText(args[2], when))
    return probe::BadUse("schedule wants NAME ATTEMPT \"YYYY-MM-DD HH:MM:SS\" [--keep-folder]");
  std::string name = args[0];
  SetQueueFileSchedule(name, int32_t(TextToInteger(args[1])), keep, when);
  return PrintLine(name);
}

int CountQueueCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool first = TakeFlag(args, "--first");
  if (args.size() != 1) return probe::BadUse("count-queue wants FOLDER [--first]");
  return PrintLine(std::to_string(CountQueueFiles(args[0], first)));
}

int DialUpCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool force = TakeFlag(args, "--force");
  if (args.size() > 1) return probe::BadUse("dialup wants [NAME] [--force]");
  return PrintBool(TriggerDialUp(args.empty() ? std::string() : args[0], force));
}

const ProbeCommand kQueueCommands[] = {
    {"queue", 1, 3, "queue RECIPIENTS [--override ADDRESS]   the result (1/0), then each queue file placed",
     QueueCommand},
    {"per-file", 1, 1, "per-file DOMAIN   how many recipients one queue file may hold", PerFileCommand},
    {"deferred", 0, 0, "deferred   the message's Deferred-Delivery time (local YYYY-MM-DD HH:MM:SS) or 0",
     DeferredCommand},
    {"source-route", 1, 1, "source-route ITEM   \"1 HOST ITEM\" for a source route, else 0", SourceRouteCommand},
    {"schedule", 3, 4, "schedule NAME ATTEMPT \"YYYY-MM-DD HH:MM:SS\" [--keep-folder]   the retry name",
     ScheduleCommand},
    {"count-queue", 1, 2, "count-queue FOLDER [--first]   the number of .tmp files", CountQueueCommand},
    {"dialup", 0, 2, "dialup [NAME] [--force]   whether a dial-up was asked for (1/0)", DialUpCommand},
};

}  // namespace
