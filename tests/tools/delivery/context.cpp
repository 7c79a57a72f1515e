// tolvane-delivery commands on the message context record and the small
// delivery utilities.
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/SMTPUnit.h"
#include "foundation/Numbers.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;
using L = TSMTPConnectionLayout;

// msgid N: N new message ids, one per line.
int MessageIds(const std::vector<std::string>& args) {
  const int64_t n = TextToInteger(args[0], true);
  if (n < 1 || n > 100000) return probe::BadUse("msgid wants a count from 1 to 100000");
  std::string out;
  for (int64_t i = 0; i < n; ++i) out += GenerateMessageID() + "\n";
  return probe::Written(out);
}

// received HELO RCPT [--no-context]: the Received text built onto an empty
// header, with the tool's context and session socket.
int Received(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool noContext = TakeFlag(args, "--no-context");
  if (args.size() != 2) return probe::BadUse("received wants HELO RCPT [--no-context]");
  std::string header;
  BuildReceivedHeader(Context().socket, args[0], args[1], noContext ? nullptr : &Context(), header);
  return probe::Written(header);
}

int Merge(const std::vector<std::string>&) {
  MergeRecipientVerdicts(Context());
  return probe::kOk;
}

int HeaderAddress(const std::vector<std::string>& args) {
  std::string value;
  GetHeaderAddressValue(Context(), args[0], value);
  return PrintLine(value);
}

int Peer(const std::vector<std::string>&) { return PrintLine(GetSessionPeerAddress(Context())); }

int Reset(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool listsOnly = TakeFlag(args, "--lists-only");
  if (!args.empty()) return probe::BadUse("reset wants [--lists-only]");
  ResetConnection(Context(), listsOnly);
  return probe::kOk;
}

// loop [--no-list] ADDRESS...: the guard's answer for each address in turn
// on one list, then the list.
int Loop(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool noList = TakeFlag(args, "--no-list");
  TDeliveryLoopGuard guard;
  std::string out;
  for (const std::string& address : args)
    out += CheckDeliveryLoop(address, noList ? nullptr : &guard) ? "1\n" : "0\n";
  out += "list=" + guard.Text() + "\n";
  return probe::Written(out);
}

int RecipientAt(const std::vector<std::string>& args) {
  std::string item;
  GetRecipientAt(args[0], int(TextToInteger(args[1], true)), item);
  return PrintLine(item);
}

int MDAStatus(const std::vector<std::string>& args) {
  const int64_t code = TextToInteger(args[0], true);
  if (code < 0 || code > 255) return probe::BadUse("mda-status wants a code from 0 to 255");
  return PrintLine(FormatMDAStatus(Context(), uint8_t(code), 0));
}

int ReportToSender(const std::vector<std::string>&) { return PrintBool(ShouldReportToSender(Context())); }

int SMS(const std::vector<std::string>& args) { return PrintBool(IsSMSAddress(args[0])); }

int Strip(const std::vector<std::string>& args) {
  return PrintBool(StripMessageAttachments(Context().Get(L::kMessageFile), args[0], args[1]));
}

const ProbeCommand kCommands[] = {
    {"msgid", 1, 1, "msgid N                  N new message ids", MessageIds},
    {"received", 2, 3, "received HELO RCPT [--no-context]   the Received header text", Received},
    {"merge", 0, 0, "merge                    fold the recipients' verdicts into the message", Merge},
    {"header-address", 1, 1, "header-address NAME      the address value of a header name", HeaderAddress},
    {"peer", 0, 0, "peer                     the session's peer address", Peer},
    {"reset", 0, 1, "reset [--lists-only]     reset the context", Reset},
    {"loop", 0, -1, "loop [--no-list] ADDRESS...   the delivery-loop guard per address, then list=", Loop},
    {"rcpt-at", 2, 2, "rcpt-at LIST INDEX       the recipient at INDEX of LIST", RecipientAt},
    {"mda-status", 1, 1, "mda-status CODE          the queue log's status line", MDAStatus},
    {"report-sender", 0, 0, "report-sender            whether a failure report may go to the sender", ReportToSender},
    {"sms", 1, 1, "sms TEXT                 whether TEXT names a text-message target", SMS},
    {"strip", 2, 2, "strip NAME FOLDER        remove an attachment from the context's message", Strip},
};

}  // namespace
