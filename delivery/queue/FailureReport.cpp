// Failure reports of rejected messages: a multipart/report from "<>" to
// the envelope sender, with the recipients, the reply as the transcript,
// the delivery-status part and the quoted message, delivered as any local
// message is.
#include "delivery/queue/FailureReport.h"

#include "core/AddressUnit.h"
#include "core/AutomaticAnswer.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/MessageFileWriter.h"
#include "core/MessageTexts.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/EntryJournal.h"
#include "delivery/queue/IncomingPipeline.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SystemMessages.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"

namespace {

using RL = TSMTPConnectionLayout;

constexpr int32_t kFailureReportHostName = 11;
constexpr int32_t kFailureReportTempFolder = 22;

// The report after its head up to the delivery-status part: the empty line
// that ends the head and the first part.
std::string FailureReportFirstPart(const TSMTPConnection& c, const TPipelineResult& result,
                                   const std::string& boundary) {
  std::string t = "\r\n--" + boundary + "\r\n\r\n";
  t += FillMessageText(GetMessageText(TMessageText::stOriginalMessageAt), {Rfc822DateNow(false, false)}) +
       "\r\n\r\n";
  t += GetMessageText(TMessageText::stFollowingAddress) + "\r\n";
  TStringArray recipients;
  SplitToArray(c.recipients, ';', recipients, true);
  for (const std::string& r : recipients) t += r + "\r\n";
  t += "\r\n";
  t += GetMessageText(TMessageText::stTranscript) + "\r\n";
  t += "<<< " + result.reply + "\r\n";
  t += "\r\n";
  return t;
}

}  // namespace

TFailureReportResult DeliverFailureReport(TSMTPConnection& context, const TPipelineResult& result) {
  using R = TFailureReportResult;
  if (!ShouldReportToSender(context)) return R::NotDue;
  if (ExtractEmailAddress(context.Get(RL::kSender), true).empty()) return R::NotDue;
  // The report goes to the one address of the envelope sender, or nowhere.
  const std::string address = MessageValueAddress(context.Get(RL::kSender), "Failure report: the envelope sender");
  if (address.empty()) return R::NotDue;
  const std::string sender = "<" + address + ">";

  TMessageFileWriter out;
  if (!out.CreateUnique(ConfigText(kFailureReportTempFolder), ".tmp")) return R::NotSent;
  const TMessageFilePath reportFile = out.Name();

  const TMessageFilePath messageFile = context.Get(RL::kMessageFile);
  std::string name = messageFile.FileName();
  name = name.substr(0, name.find('.'));
  const std::string boundary =
      std::to_string(platform::NowDos()) + name + "@" + ConfigText(kFailureReportHostName);

  // The one made message that leaves by a door of its own carries the
  // mark all the others get in DeliverMadeMessage.
  THeaderBlock head;
  head.Add(AutoSubmittedField(TAutoSubmitted::Replied));
  head.Add(SystemMessageHeaders(GetReportSender(), sender, "", context.socket, true, false, false));
  head.Add(HeaderFieldLine("Subject", GetMessageText(TMessageText::stReturnedMail) +
                                          GetMessageText(TMessageText::stResponseError)));
  head.Add(HeaderFieldLine("Content-Type", "multipart/report; report-type=delivery-status; boundary=\"" + boundary + "\""));
  bool ok = WriteHeaderBlock(out, head);
  // The first part quotes the remote server's reply: message data only
  // through SMTPDataText.
  ok = ok && WriteSMTPData(out, SMTPDataText(FailureReportFirstPart(context, result, boundary), true));
  ok = ok && WriteDeliveryStatusPart(context, out, "--" + boundary, "", false);
  if (!ok) {
    out.Close();
    TMessageFileWriter::Delete(reportFile);  // a report written in part is not sent
    return R::NotSent;
  }

  // A report is made for what failed on this try; no earlier try's marks
  // apply to it, and it leaves none.
  const TEntryJournalScope noJournal(nullptr);
  TSMTPConnection report;
  report.Set(RL::kSender, "<>");
  report.Set(RL::kMessageFile, reportFile);
  report.Set(RL::kMessageId, GenerateMessageID());
  report.Set(RL::kDepth, context.Get(RL::kDepth));
  report.addressedFromMessage = true;
  const THandOn taken = DeliverMessage(report, sender, true, false);
  ResetConnection(report, true);
  return taken ? R::Sent : R::NotSent;
}

bool SendFailureReport(TSMTPConnection& context, const TPipelineResult& result) {
  return DeliverFailureReport(context, result) == TFailureReportResult::Sent;
}
