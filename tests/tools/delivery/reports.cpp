// tolvane-delivery commands on the messages the server writes itself and
// the small checks of message files: the system message header, the
// delivery-status part and the success report, line-end repair, the format
// tests, the sender-domain conversion, and the antispam reason text.
#include <cstdio>
#include <string>
#include <vector>

#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/MessageFormatChecks.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SystemMessages.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "platform/FileSystem.h"
#include "support/MessageFileNames.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;

using L = TSMTPConnectionLayout;

// sysheaders FROM TO SUBJECT [--no-subject] [--no-msgid] [--plain]
int SysHeadersCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool noSubject = TakeFlag(args, "--no-subject");
  const bool noMessageId = TakeFlag(args, "--no-msgid");
  const bool plain = TakeFlag(args, "--plain");
  if (args.size() != 3) return probe::BadUse("sysheaders wants FROM TO SUBJECT [--no-subject] [--no-msgid] [--plain]");
  return probe::Written(
      SystemMessageHeaders(args[0], args[1], args[2], Context().socket, noSubject, noMessageId, plain).Text());
}

// dsn-part REPORT BOUNDARY [--remote HOST] [--success]: the two report
// parts appended to REPORT (created when missing).
int DsnPartCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool ok = true;
  std::string remote;
  TakeOption(args, "--remote", remote, ok);
  const bool success = TakeFlag(args, "--success");
  if (!ok || args.size() != 2) return probe::BadUse("dsn-part wants REPORT BOUNDARY [--remote HOST] [--success]");
  // The parts go into a file of the message writer beside REPORT, then
  // onto REPORT's end.
  TMessageFileWriter part;
  if (!part.CreateUnique(args[0].substr(0, args[0].find_last_of("\\/") + 1), ".part")) {
    std::fprintf(stderr, "dsn-part: cannot write beside %s\n", args[0].c_str());
    return probe::kFailed;
  }
  const bool written = WriteDeliveryStatusPart(Context(), part, "--" + args[1], remote, success);
  std::string text;
  const bool read = TryLoadFileToString(testsupport::PathText(part.Name()), text);
  platform::DeleteFile(testsupport::PathText(part.Name()), false);
  platform::File out;
  int64_t end = 0;
  if (!read || out.Open(args[0], false, platform::FileAccess::Write, platform::FileCreate::OpenOrCreate) != 0 ||
      out.Size(end) != 0 || out.Seek(end) != 0 || out.Write(text.data(), text.size()) != 0) {
    std::fprintf(stderr, "dsn-part: cannot open %s\n", args[0].c_str());
    return probe::kFailed;
  }
  out.Close();
  return PrintBool(written);
}

// success-report RECIPIENTS [--relayed HOST]: what delivery received, as
// "recipients=", "sender=", "depth=" lines, an empty line and the message.
int SuccessReportCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool ok = true;
  std::string relayedTo;
  const bool relayed = TakeOption(args, "--relayed", relayedTo, ok);
  if (!ok || args.size() != 1) return probe::BadUse("success-report wants RECIPIENTS [--relayed HOST]");
  std::string received;
  SetDeliverMessageForTest([&](TSMTPConnection& c, const std::string& recipients, bool deleteAfter, bool) {
    const std::string file = testsupport::PathText(c.Get(L::kMessageFile));
    received += "recipients=" + recipients + "\nsender=" + c.Get(L::kSender) +
                "\nmsgid=" + c.Get(L::kMessageId) + "\n\n" + LoadFileToString(file);
    if (deleteAfter) platform::DeleteFile(file, false);
    return true;
  });
  SendSuccessNotification(Context(), !relayed, args[0], relayedTo);
  SetDeliverMessageForTest(nullptr);
  return probe::Written(received);
}

// fix-line-ends PATH: "1 NEWPATH" or "0 PATH".
int FixLineEndsCommand(const std::vector<std::string>& args) {
  TMessageFilePath path = testsupport::MessageFile(args[0]);
  const bool fixed = FixMessageLineEnds(path);
  return PrintLine(std::string(fixed ? "1 " : "0 ") + testsupport::PathText(path));
}

// check-format TESTS: on the context's message file.
int CheckFormatCommand(const std::vector<std::string>& args) {
  return PrintBool(CheckMessageFormat(Context(), int32_t(TextToInteger(args[0], true))));
}

// header-convert: the envelope sender and the message path afterwards.
int HeaderConvertCommand(const std::vector<std::string>&) {
  ApplyHeaderConvert(Context());
  return probe::Written(Context().Get(L::kSender) + "\n" + testsupport::PathText(Context().Get(L::kMessageFile)) +
                        "\n");
}

// spam-reason BITS [--no-context]: through the core's hook table.
int SpamReasonCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool noContext = TakeFlag(args, "--no-context");
  if (args.size() != 1) return probe::BadUse("spam-reason wants BITS [--no-context]");
  const int64_t bits = TextToInteger(args[0], true);
  if (bits < 0 || bits > 0xFFFF) return probe::BadUse("spam-reason wants BITS from 0 to 65535");
  return PrintLine(NeighbourHooks().GetSpamReasonText(uint16_t(bits), noContext ? nullptr : Context().bytes.data()));
}

const ProbeCommand kReportCommands[] = {
    {"sysheaders", 3, 6, "sysheaders FROM TO SUBJECT [--no-subject] [--no-msgid] [--plain]   a system message header",
     SysHeadersCommand},
    {"dsn-part", 2, 5, "dsn-part REPORT BOUNDARY [--remote HOST] [--success]   append the delivery-status parts",
     DsnPartCommand},
    {"success-report", 1, 3, "success-report RECIPIENTS [--relayed HOST]   the success report as delivered",
     SuccessReportCommand},
    {"fix-line-ends", 1, 1, "fix-line-ends PATH       1 NEWPATH, or 0 PATH when not rewritten", FixLineEndsCommand},
    {"check-format", 1, 1, "check-format TESTS       whether a format test hits on the context's message (1/0)",
     CheckFormatCommand},
    {"header-convert", 0, 0, "header-convert           apply headerconvert.dat: the sender and message path",
     HeaderConvertCommand},
    {"spam-reason", 1, 2, "spam-reason BITS [--no-context]   the antispam reason text", SpamReasonCommand},
};

}  // namespace
