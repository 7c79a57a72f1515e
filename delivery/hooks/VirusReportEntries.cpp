// The delivery routines the virus reports and the quarantine (in filtering)
// reach through the core's hook table: a file delivered as a new message,
// the system-message header, and the expansion of report templates for a
// working context that carries only the fields the report gives it.
#include <cstring>
#include <string>

#include "core/CommonRoutines.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SettleStep.h"
#include "delivery/queue/SystemMessages.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

namespace {

using VRL = TSMTPConnectionLayout;

THandOn VirusEntryDeliver(const std::string& envelopeSender, const TMessageFilePath& messageFile,
                          const std::string& messageId, uint16_t depth, const std::string& recipients,
                          bool deleteAfter, const uint8_t* origin) {
  TSMTPConnection c;
  c.Set(VRL::kSender, envelopeSender);
  c.Set(VRL::kMessageFile, messageFile);
  c.Set(VRL::kMessageId, messageId.substr(0, 31));
  c.Set(VRL::kDepth, depth);
  // A report from the null sender (to the message's sender or recipients)
  // goes as mail only; a quarantine copy keeps its sender and its routes.
  c.addressedFromMessage = envelopeSender == "<>";
  // A notice about the scanned message: one to its sender answers it.
  const platform::RecordView view(origin, origin ? kSMTPConnectionSize : 0);
  const TMadeMark mark = origin ? TMadeMark::About(VRL::kMessageFile.Get(view), VRL::kSender.Get(view))
                                : TMadeMark::Notice();
  const THandOn delivered = DeliverMadeMessage(c, mark, recipients, deleteAfter, false, nullptr, "Virus notice");
  ResetConnection(c, true);
  return delivered;
}

THeaderBlock VirusEntryHead(const std::string& from, const std::string& to) {
  return SystemMessageHeaders(from, to, "", nullptr, true, false, false);
}

// A record holding the working image's fields and the session of context.
void FillWorking(TSMTPConnection& w, const uint8_t* work, const uint8_t* context) {
  if (work) std::memcpy(w.bytes.data(), work, kSMTPConnectionSize);
  const TSMTPConnection* owner = TSMTPConnection::FromImage(context);
  w.socket = owner ? owner->socket : nullptr;
}

std::string VirusEntryExpandLine(const uint8_t* work, const uint8_t* context, const std::string& line) {
  TSMTPConnection w;
  FillWorking(w, work, context);
  std::string out = ExpandSystemVariables(&w, line, false, false);
  w.socket = nullptr;
  ResetConnection(w, true);
  return out;
}

// The plain form is written to a new file beside the report and takes the
// report's place only when complete: a failure leaves the first report.
bool VirusEntryTemplateReport(const uint8_t* work, uint8_t* context, const std::string& templateFile,
                              const TMessageFilePath& reportFile, const std::string& from, const std::string& to,
                              const std::string& subject) {
  std::string text;
  if (!TryLoadFileToString(templateFile, text)) return false;
  TMessageFileWriter out;
  if (!out.CreateUniqueBeside(reportFile, ".tmp")) return false;
  const TMessageFilePath fresh = out.Name();
  TSMTPConnection w;
  FillWorking(w, work, context);
  TSMTPConnection* scan = TSMTPConnection::FromImage(context);
  std::string f = from, t = to, s = subject;
  bool ok = WriteTemplateMessage(w, templateFile, scan, out, f, t, s, nullptr, false, false) &&
            WriteSMTPData(out, SMTPData().EndLine());
  // The template's lines, each through the directives and variables.
  size_t start = 0;
  while (ok && start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    bool keep = true;
    // Written as message data after the expansion: no value ends it early.
    SMTPData expanded = SMTPDataText(ProcessSystemVariables(&w, line, keep, &out, false, false), true);
    if (keep) ok = WriteSMTPData(out, expanded.EndLine());
  }
  w.socket = nullptr;
  ResetConnection(w, true);
  ok = out.Close() && ok && TMessageFileWriter::MoveOver(fresh, reportFile) == 0;
  if (!ok) out.Discard();
  return ok;
}

void InstallVirusReportEntries(TNeighbourHooks& hooks) {
  hooks.DeliverFileAsNewMessage = VirusEntryDeliver;
  hooks.SystemMessageHead = VirusEntryHead;
  hooks.ExpandWorkingContextLine = VirusEntryExpandLine;
  hooks.WriteTemplateReportFile = VirusEntryTemplateReport;
}

const bool kVirusReportEntriesInstalled = AddNeighbourHooksInstaller(InstallVirusReportEntries);

}  // namespace
