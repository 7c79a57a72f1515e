// tolvane-delivery commands on the message context record, the small
// delivery utilities, address-list files, header edits and the small
// services beside them.
#include <cstdio>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommonRoutines.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/AddressListFiles.h"
#include "delivery/context/MessageHeaderEdits.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/SystemMessages.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "platform/FileSystem.h"
#include "support/MessageFileNames.h"

// Commands on the message context record and the small
// delivery utilities.
namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;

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

// Commands on address-list files: the matcher's own
// answer for the tool's context, the tarpit's and the single-address test.
namespace {

// match FILE [--single ADDRESS]: 1 when no item matched, 0 when one did.
int MatchList(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string single;
  bool ok = true;
  TakeOption(args, "--single", single, ok);
  if (!ok || args.size() != 1) return probe::BadUse("match wants FILE [--single ADDRESS]");
  return PrintBool(MatchAddressListFile(Context(), args[0], single, ""));
}

int Tarpit(const std::vector<std::string>&) { return PrintBool(IsTarpitApplicable(Context())); }

int InList(const std::vector<std::string>& args) { return PrintBool(IsAddressInListFile(args[0], args[1])); }

const ProbeCommand kListCommands[] = {
    {"match", 1, 3, "match FILE [--single ADDRESS]   1 when no item of the list file matches the context", MatchList},
    {"tarpit", 0, 0, "tarpit                   whether the tarpit applies to the context", Tarpit},
    {"in-list", 2, 2, "in-list ADDRESS FILE     0 when an item of the list file matches the address", InList},
};

}  // namespace

// Commands on message header edits and the small delivery
// services: header edits of a message file, template lines, the quota
// warning, the message size limit and counter files.
namespace {

// set-header PATH NAME VALUE [--add] [--delete-old]: the resulting path.
int SetHeaderCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool add = TakeFlag(args, "--add");
  const bool deleteOld = TakeFlag(args, "--delete-old");
  if (args.size() != 3) return probe::BadUse("set-header wants PATH NAME VALUE [--add] [--delete-old]");
  std::string path = args[0];
  SetMessageHeader(path, args[1], args[2], deleteOld, add);
  return PrintLine(path);
}

// remove-header PATH NAME [--mask] [--delete-old]: the resulting path.
int RemoveHeaderCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool mask = TakeFlag(args, "--mask");
  const bool deleteOld = TakeFlag(args, "--delete-old");
  if (args.size() != 2) return probe::BadUse("remove-header wants PATH NAME [--mask] [--delete-old]");
  std::string path = args[0];
  RemoveMessageHeader(path, args[1], deleteOld, mask);
  return PrintLine(path);
}

// insert-header PATH NAME VALUE [--delete-old]: the resulting path.
int InsertHeaderCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool deleteOld = TakeFlag(args, "--delete-old");
  if (args.size() != 3) return probe::BadUse("insert-header wants PATH NAME VALUE [--delete-old]");
  std::string path = args[0];
  InsertMessageHeader(path, args[1], args[2], deleteOld);
  return PrintLine(path);
}

// template FILE ENCODING [CHARSET] [--no-context]: the lines as
// AppendTemplateLines writes them into an open file (a temporary one,
// then copied to standard output).
int TemplateCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool noContext = TakeFlag(args, "--no-context");
  if (args.size() < 2 || args.size() > 3) return probe::BadUse("template wants FILE ENCODING [CHARSET] [--no-context]");
  const int64_t encoding = TextToInteger(args[1], true);
  if (encoding < 0 || encoding > 255) return probe::BadUse("template wants an encoding from 0 to 255");
  TMessageFileWriter out;
  const bool made = out.CreateUnique(ConfigText(22), ".tmp");
  const std::string name = testsupport::PathText(out.Name());
  if (!made) {
    std::fprintf(stderr, "tolvane-delivery: no temporary file could be made\n");
    return probe::kFailed;
  }
  const bool written = AppendTemplateLines(args[0], out, noContext ? nullptr : &Context(), uint8_t(encoding),
                                           args.size() == 3 ? args[2] : std::string());
  out.Close();
  std::string text;
  const bool read = TryLoadFileToString(name, text, true);
  if (!written || !read) {
    std::fprintf(stderr, "tolvane-delivery: the template lines could not be written\n");
    return probe::kFailed;
  }
  return probe::Written(text);
}

// quota-warning ADDRESS mailbox|domain: the warning, from the tool's context.
int QuotaWarningCommand(const std::vector<std::string>& args) {
  if (args[1] != "mailbox" && args[1] != "domain") return probe::BadUse("quota-warning wants mailbox or domain");
  SendQuotaWarning(&Context(), args[0], args[1] == "mailbox");
  return probe::kOk;
}

// size-limit ADDRESS SIZE [--presence]: whether the message may pass, for
// the account of ADDRESS (a zeroed record when there is none) and no
// domain record.
int SizeLimitCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool presence = TakeFlag(args, "--presence");
  if (args.size() != 2) return probe::BadUse("size-limit wants ADDRESS SIZE [--presence]");
  const int64_t size = TextToInteger(args[1], true);
  if (size < 0 || size > int64_t(UINT32_MAX)) return probe::BadUse("size-limit wants a size from 0 to 4294967295");
  TUserSettings account;
  if (!FindAccountByAddress(args[0], account.bytes, true)) account = TUserSettings{};
  return PrintBool(CheckMessageSizeLimit(account.bytes, uint32_t(size), args[0], nullptr, presence));
}

// counter PATH read|write [VALUE]: the counter file's answer.
int CounterCommand(const std::vector<std::string>& args) {
  const bool write = args[1] == "write";
  if (!write && args[1] != "read") return probe::BadUse("counter wants read or write");
  int64_t value = 0;
  if (args.size() == 3) value = TextToInteger(args[2], true);
  if (value < 0 || value > 255) return probe::BadUse("counter wants a value from 0 to 255");
  return PrintBool(NeighbourHooks().UpdateCounterFile(args[0], write, uint8_t(value)));
}

const ProbeCommand kHeaderCommands[] = {
    {"set-header", 3, 5, "set-header PATH NAME VALUE [--add] [--delete-old]   the path after the edit",
     SetHeaderCommand},
    {"remove-header", 2, 4, "remove-header PATH NAME [--mask] [--delete-old]   the path after the edit",
     RemoveHeaderCommand},
    {"insert-header", 3, 4, "insert-header PATH NAME VALUE [--delete-old]   the path after the edit",
     InsertHeaderCommand},
    {"template", 2, 4, "template FILE ENCODING [CHARSET] [--no-context]   the template lines as written",
     TemplateCommand},
    {"quota-warning", 2, 2, "quota-warning ADDRESS mailbox|domain   send the quota warning", QuotaWarningCommand},
    {"size-limit", 2, 3, "size-limit ADDRESS SIZE [--presence]   whether the size may pass (1/0)",
     SizeLimitCommand},
    {"counter", 2, 3, "counter PATH read|write [VALUE]   the counter file's answer (1/0)", CounterCommand},
};

}  // namespace
