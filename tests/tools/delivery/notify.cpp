// tolvane-delivery's commands of the notification senders: the instant
// message and the text message of the context's message, and the pieces a
// series of notices reads from it.
#include <cstdio>
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/accounts/NotificationAccounts.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/SystemMessageSender.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "support/MessageFileNames.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;

// True when text is a decimal number of 1 to 9 digits.
bool NotifyToolDigits(const std::string& text) {
  bool digits = !text.empty() && text.size() <= 9;
  for (char ch : text) digits = digits && ch >= '0' && ch <= '9';
  return digits;
}

// notify-im TARGET [FROM] [--delete]: hands the context's message to the
// IM service; prints whether the message file is still there.
int NotifyIMCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool deleteAfter = TakeFlag(args, "--delete");
  if (args.empty() || args.size() > 2) return probe::BadUse("notify-im wants TARGET [FROM] [--delete]");
  const std::string file = testsupport::PathText(Context().Get(TSMTPConnectionLayout::kMessageFile));
  SendIMNotification(Context(), args[0], args.size() == 2 ? args[1] : std::string(), deleteAfter);
  return PrintLine(std::string("file=") + (FileExistsByName(file, false) ? "kept" : "deleted"));
}

// notify-sms TARGET: sends the context's message as a text message.
int NotifySMSCommand(const std::vector<std::string>& args) {
  SendSMSNotification(Context(), args[0]);
  return PrintLine("done");
}

// chunks MAX N: N pieces of the context's message text, a line each.
int ChunksCommand(const std::vector<std::string>& args) {
  if (!NotifyToolDigits(args[0]) || !NotifyToolDigits(args[1]))
    return probe::BadUse("chunks wants MAX N, both decimal numbers");
  const int64_t max = TextToInteger(args[0], true);
  const int64_t calls = TextToInteger(args[1], true);
  const std::string file = testsupport::PathText(Context().Get(TSMTPConnectionLayout::kMessageFile));
  TNotificationTextReader reader;
  std::string out;
  for (int64_t i = 0; i < calls; ++i) {
    std::string piece;
    const bool more = NextNotificationChunk(file, piece, max, reader);
    out += std::string("more=") + (more ? "1" : "0") + " piece=";
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char ch : piece) {
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
    out += "\n";
  }
  return probe::Written(out);
}

const ProbeCommand kNotifyCommands[] = {
    {"notify-im", 1, 3,
     "notify-im TARGET [FROM] [--delete]   the context's message as an instant message; file=kept|deleted",
     NotifyIMCommand},
    {"notify-sms", 1, 1, "notify-sms TARGET   the context's message as a text message", NotifySMSCommand},
    {"chunks", 2, 2, "chunks MAX N   N pieces of the message text: more=0|1 piece=<hex> per line", ChunksCommand},
};

}  // namespace
