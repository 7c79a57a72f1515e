// tolvane-delivery commands on system variables and directives, the
// template writer and the system-message sender.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommonRoutines.h"
#include "core/MessageFileWriter.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SystemMessageSender.h"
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

using VL = TSMTPConnectionLayout;

// Reads to the end of input through stream buffer iterators, which skip no whitespace, so line
// breaks and blanks arrive as they were sent. Empty input gives an empty string.
std::string VarReadStandardInput() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// A new temporary file of the installation, opened for writing.
bool VarTemporaryFile(TMessageFileWriter& out, std::string& name) {
  // On success the writer is left open and the caller has to close it and delete the file; on
  // failure the name stays empty and the message has already been printed.
  name.clear();
  if (out.CreateUnique(ConfigText(22), ".tmp")) {
    name = testsupport::PathText(out.Name());
    return true;
  }
  std::fprintf(stderr, "tolvane-delivery: no temporary file could be made\n");
  return false;
}

// expand TEXT [--no-includes] [--url]
int VarExpand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  // Flags are taken out first, so the size check that follows counts the text alone.
  const bool noIncludes = TakeFlag(args, "--no-includes");
  const bool url = TakeFlag(args, "--url");
  if (args.size() != 1) return probe::BadUse("expand wants TEXT [--no-includes] [--url]");
  return probe::Written(ExpandSystemVariables(&Context(), args[0], noIncludes, url));
}

// process TEXT [--out FILE]: the result on standard output, keep= on
// standard error; with --out what the expansion wrote into FILE stays
// there.
int VarProcess(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string outName;
  bool ok = true;
  const bool withOut = TakeOption(args, "--out", outName, ok);
  if (!ok || args.size() != 1) return probe::BadUse("process wants TEXT [--out FILE]");
  TMessageFileWriter out;
  // A file left from an earlier run is removed first, so that CreateNew starts from a free name.
  // Its result is 0 on success, and any other value ends the command before the text is processed.
  if (withOut) platform::DeleteFile(outName, false);
  if (withOut && out.CreateNew(outName) != 0) {
    std::fprintf(stderr, "tolvane-delivery: %s cannot be written\n", outName.c_str());
    return probe::kFailed;
  }
  // Starts as true, so keep=0 appears only when the processing clears it. It goes to standard
  // error to leave standard output with nothing but the result.
  bool keep = true;
  const std::string result = ProcessSystemVariables(&Context(), args[0], keep, withOut ? &out : nullptr, false, false);
  std::fprintf(stderr, "keep=%d\n", keep ? 1 : 0);
  return probe::Written(result);
}

// expand-account ADDRESS TEXT
int VarExpandAccount(const std::vector<std::string>& args) {
  TUserSettings account;
  // The account's variables need its settings record, so an unknown address fails here instead of
  // expanding the text without them.
  if (!FindAccountByAddress(args[0], account.bytes, true)) {
    std::fprintf(stderr, "tolvane-delivery: no account %s\n", args[0].c_str());
    return probe::kFailed;
  }
  return probe::Written(ExpandAccountVariables(&Context(), account.bytes, args[1]));
}

// expand-file [--backup NAME] [--no-includes]: 1 or 0, the context's
// message file expanded in place.
int VarExpandFile(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string backup;
  bool ok = true;
  TakeOption(args, "--backup", backup, ok);
  const bool noIncludes = TakeFlag(args, "--no-includes");
  if (!ok || !args.empty()) return probe::BadUse("expand-file wants [--backup NAME] [--no-includes]");
  // The flag is inverted here because this function takes whether includes are allowed, while
  // ExpandSystemVariables in VarExpand takes noIncludes as it is.
  return PrintBool(ExpandMessageFileVariables(Context(), testsupport::MessageFile(backup), !noIncludes));
}

// directive NAME [--all] [--no-context]: the text on standard input.
int VarDirective(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool all = TakeFlag(args, "--all");
  const bool noContext = TakeFlag(args, "--no-context");
  if (args.size() != 1) return probe::BadUse("directive wants NAME [--all] [--no-context]");
  std::string value;
  // Standard input is read only once the arguments are known to be good. The leading 0 or 1 tells
  // a directive that was not found from one found with an empty value, which prints as "1 " and
  // nothing more.
  if (!GetMessageDirective(VarReadStandardInput(), noContext ? nullptr : &Context(), args[0], all, value))
    return PrintLine("0");
  return PrintLine("1 " + value);
}

// The text is changed in place and then printed whole, whether or not a directive applied.
int VarApplyDirectives(const std::vector<std::string>&) {
  std::string text = VarReadStandardInput();
  ApplyHeaderDirectives(text, &Context());
  return probe::Written(text);
}

// template-message TEMPLATE [--no-subject] [--no-programs]: the header
// block on standard output, from=, to=, subject= and sender= on standard
// error.
int VarTemplateMessage(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool noSubject = TakeFlag(args, "--no-subject");
  const bool noPrograms = TakeFlag(args, "--no-programs");
  if (args.size() != 1) return probe::BadUse("template-message wants TEMPLATE [--no-subject] [--no-programs]");
  TMessageFileWriter out;
  std::string name;
  if (!VarTemporaryFile(out, name)) return probe::kFailed;
  // These are starting values that WriteTemplateMessage receives by reference and may replace. One
  // that is printed unchanged below was left alone by the template.
  std::string from = "Sender <sender@local.test>", to = "rcpt@local.test", subject = "Default subject";
  const bool ok =
      WriteTemplateMessage(Context(), args[0], &Context(), out, from, to, subject, nullptr, noSubject, noPrograms);
  // The writer is closed before the file is loaded, so that everything written is there to read.
  // The file is then deleted whether the template succeeded or not, since its content is already
  // in memory.
  out.Close();
  std::string content;
  TryLoadFileToString(name, content);
  platform::DeleteFile(name, false);
  // The sender has no variable of its own among the arguments, so it is read from the context
  // after the call and shows any change the template made there.
  std::fprintf(stderr, "from=%s\nto=%s\nsubject=%s\nsender=%s\n", from.c_str(), to.c_str(), subject.c_str(),
               Context().Get(VL::kSender).c_str());
  // The content is printed even after a failure, so partial output can be seen; the exit code
  // alone carries the result.
  return probe::Written(content, ok ? probe::kOk : probe::kFailed);
}

// system-message FROM TO SUBJECT BODY [--body-file] [--im N] [--null-sender]:
// every message delivered ("delivered to=... sender=... depth=... id=..."
// and its content) and every instant-message hand-off ("im to=...").
int VarSystemMessage(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool bodyFile = TakeFlag(args, "--body-file");
  const bool nullSender = TakeFlag(args, "--null-sender");
  std::string im = "0";
  bool ok = true;
  TakeOption(args, "--im", im, ok);
  // The mode is checked as a 64-bit number before it is narrowed to uint8_t below; without the
  // range check 256 would turn into 0 and pass as a valid mode.
  const int64_t mode = TextToInteger(im, true);
  if (!ok || args.size() != 4 || mode < 0 || mode > 2)
    return probe::BadUse("system-message wants FROM TO SUBJECT BODY [--body-file] [--im 0|1|2] [--null-sender]");
  std::string report;
  // Both hooks append to the same report, so its lines keep the order in which the sender made its
  // deliveries and hand-offs. The message file is read inside the hook, which records its content
  // as it stood at the moment of delivery.
  SetDeliverMessageForTest([&report](TSMTPConnection& c, const std::string& recipients, bool, bool) {
    std::string content;
    TryLoadFileToString(testsupport::PathText(c.Get(VL::kMessageFile)), content);
    report += "delivered to=" + recipients + " sender=" + c.Get(VL::kSender) +
              " depth=" + std::to_string(c.Get(VL::kDepth)) + " id=" + c.Get(VL::kMessageId) + "\n" + content;
    // Tells the sender that the delivery succeeded, so the report shows the course it takes when
    // nothing fails.
    return true;
  });
  SetSendIMNotificationForTest(
      [&report](TSMTPConnection&, const std::string& target, const std::string& from, bool) {
        report += "im to=" + target + " from=" + from + "\n";
      });
  SendSystemMessage(&Context(), args[0], args[1], args[2], args[3], bodyFile, uint8_t(mode), nullSender);
  // The hooks hold a reference to the local report, so both must be removed before this function
  // returns; a later call through one would write to a destroyed string.
  SetDeliverMessageForTest(nullptr);
  SetSendIMNotificationForTest(nullptr);
  return probe::Written(report);
}

// The upper limits count each flag as one word and each option with a value as two. For
// system-message, four arguments, --body-file, --null-sender and --im N add up to 8, so a new
// option means raising the limit as well.
const ProbeCommand kVariableCommands[] = {
    {"expand", 1, 3, "expand TEXT [--no-includes] [--url]   the text with system variables expanded", VarExpand},
    {"process", 1, 3, "process TEXT [--out FILE]   the processed line; keep= on standard error", VarProcess},
    {"expand-account", 2, 2, "expand-account ADDRESS TEXT   system and account variables expanded", VarExpandAccount},
    {"expand-file", 0, 3, "expand-file [--backup NAME] [--no-includes]   expand the context's message file",
     VarExpandFile},
    {"directive", 1, 3, "directive NAME [--all] [--no-context]   a directive of the text on standard input",
     VarDirective},
    {"apply-directives", 0, 0, "apply-directives         header directives applied to the message on standard input",
     VarApplyDirectives},
    {"template-message", 1, 3, "template-message TEMPLATE [--no-subject] [--no-programs]   the template's header block",
     VarTemplateMessage},
    {"system-message", 4, 8,
     "system-message FROM TO SUBJECT BODY [--body-file] [--im N] [--null-sender]   what a system message sends",
     VarSystemMessage},
};

}  // namespace
