// The header composer of system messages and their sender; the delivery-
// status part of reports and the success report built on it; the quota
// warning, also installed in the neighbour hooks for the server core's quota
// check (a static initialiser).
#include "delivery/queue/SystemMessages.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "core/AddressUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/TextHelpers.h"
#include "core/DomainUnit.h"
#include "core/MessageFileWriter.h"
#include "core/MessageTexts.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SettleStep.h"
#include "foundation/FileUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/Numbers.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Random.h"

namespace {

// Configuration settings read here.
constexpr int32_t kSystemMessageHostName = 11;
constexpr int32_t kSystemMessageReportMailbox = 73;
constexpr int32_t kSystemMessageReportName = 74;
constexpr int32_t kSystemMessageTempFolder = 22;
constexpr int32_t kSystemMessageQuoteWhole = 265;

// A report quotes the original up to the line with which this many
// characters (line ends not counted) were copied, unless it quotes it whole.
constexpr size_t kReportQuoteLimit = 4096;
// Quoted lines are written in chunks of about this size.
constexpr size_t kReportQuoteChunk = 65536;
// A subject is a ShortString.
constexpr size_t kQuotaWarningSubjectLimit = 255;

using L = TSMTPConnectionLayout;

// A field value folded as the header writer folds it, then each of its
// lines encoded by encode (an encoded word never holds a line break; the
// blank or tab that starts a continuation stays outside it).
std::string EncodedHeaderValue(const std::string& text, std::string (*encode)(std::string_view)) {
  const std::string folded = FoldHeaderValue(text);
  std::string out;
  for (size_t start = 0;;) {
    const size_t end = folded.find("\r\n", start);
    const std::string_view line =
        std::string_view(folded).substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t lead = std::min(line.find_first_not_of(" \t"), line.size());
    out.append(line.substr(0, lead));
    out += encode(line.substr(lead));
    if (end == std::string::npos) return out;
    out += "\r\n";
    start = end + 2;
  }
}


// The recipient list of the Recipient fields: ";" turned into "," and the
// last character (the closing separator) removed.
std::string ReportRecipientList(std::string list) {
  for (char& ch : list)
    if (ch == ';') ch = ',';
  if (!list.empty()) list.pop_back();
  return list;
}

// The last-write time of the message file as an RFC 822 date, or now.
std::string ArrivalDate(const platform::ReadOnlyPath& messageFile) {
  platform::FileInfo info;
  if (!messageFile.Empty() && platform::GetFileInfo(messageFile, info) == 0 && !info.isDir)
    return Rfc822DateOf(false, platform::UnixToLocalDateTime(info.mtimeSec));
  return Rfc822DateNow(false, false);
}

// Appends the context's message file to report as the quoted original (see
// WriteDeliveryStatusPart); false when a write failed.
bool QuoteOriginalMessage(const TSMTPConnection& c, TMessageFileWriter& report, bool whole) {
  TMimeFileReader in;
  if (!in.Open(c.Get(L::kMessageFile))) return true;  // the part stays without a quote
  std::string line;
  SMTPData pending;
  bool have = in.ReadLine(line);
  if (c.Get(L::kEnvelopeLines) != 0) {
    while (have && line.find("To: ") == std::string::npos) have = in.ReadLine(line);
    if (have) have = in.ReadLine(line);
    while (have && line.rfind("To: ", 0) == 0) have = in.ReadLine(line);
  }
  size_t copied = 0;
  for (; have && line != "."; have = in.ReadLine(line)) {
    // The file's lines are message data already: each goes in as such,
    // and a CR one holds cannot leave a bare break in the report.
    pending.AddStuffedLine(line);
    copied += line.size();
    if (pending.Text().size() >= kReportQuoteChunk) {
      if (!WriteSMTPData(report, pending)) return false;
      pending = SMTPData();
    }
    if (!whole && copied >= kReportQuoteLimit) break;
  }
  return pending.Empty() || WriteSMTPData(report, pending);
}

// The report sender's limits: display name and blank, through "<", through
// the mailbox name, through "@", the whole.
constexpr size_t kSenderNameLimit = 32;
constexpr size_t kSenderOpenLimit = 33;
constexpr size_t kSenderMailboxLimit = 64;
constexpr size_t kSenderAtLimit = 65;
constexpr size_t kSenderLimit = 255;

// The warning as a new message at the given nesting depth.
void SendQuotaWarningAtDepth(uint16_t depth, const std::string& address, bool mailbox) {
  TSMTPConnection n;
  n.Set(L::kDepth, depth);
  n.Set(L::kSender, "<>");
  const std::string from = GetReportSender();
  n.Set(L::kMessageId, GenerateMessageID());
  std::string subject = GetMessageText(mailbox ? TMessageText::stWarningSpace : TMessageText::stWarningDomainSpace);
  const std::string text =
      GetMessageText(mailbox ? TMessageText::stWarningSpaceText : TMessageText::stWarningDomainSpaceText);
  if (subject.size() > kQuotaWarningSubjectLimit) subject.resize(kQuotaWarningSubjectLimit);

  // CreateUnique makes the folder when it is missing.
  TMessageFileWriter out;
  if (out.CreateUnique(ConfigText(kSystemMessageTempFolder), ".tmp")) {
    n.Set(L::kMessageFile, out.Name());
    const bool written = WriteSystemMessageHeaders(out, from, address, subject, nullptr, false, false, true) &&
                         WriteSMTPData(out, SMTPDataText("\r\n" + text + "\r\n", true));
    const bool closed = out.Close();
    if (written && closed)
      static_cast<void>(DeliverMadeMessage(n, TMadeMark::Notice(), address, true, false, nullptr, "Quota warning"));  // settled by: the made message
    else
      TMessageFileWriter::Delete(out.Name());  // a half-written warning is not sent
  }
  ResetConnection(n, true);
}

void HookSendQuotaWarning(uint8_t* image, const std::string& recipients, bool mailbox) {
  uint16_t depth = 0;
  if (TSMTPConnection* c = TSMTPConnection::FromImage(image)) depth = c->Get(L::kDepth);
  else if (image) depth = L::kDepth.Get(platform::RecordView(image, kSMTPConnectionSize));
  SendQuotaWarningAtDepth(depth, recipients, mailbox);
}

void InstallQuotaWarningHook(TNeighbourHooks& hooks) { hooks.SendQuotaWarning = HookSendQuotaWarning; }

const bool kQuotaWarningHookInstalled = AddNeighbourHooksInstaller(InstallQuotaWarningHook);

}  // namespace

std::string FillMessageText(const std::string& text, std::initializer_list<std::string> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      if (text[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (text[i + 1] == 's' && next != args.end()) {
        out += *next++;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string BuildReportSender(const std::string& displayName, const std::string& mailbox,
                              const std::string& domain) {
  std::string from = displayName + " ";
  from = CutTo(from, kSenderNameLimit);
  from += "<";
  from = CutTo(from, kSenderOpenLimit);
  from += mailbox;
  from = CutTo(from, kSenderMailboxLimit);
  from += "@";
  from = CutTo(from, kSenderAtLimit);
  from += domain + ">";
  from = CutTo(from, kSenderLimit);
  return from;
}

std::string GetReportSender() {
  return BuildReportSender(ConfigText(kSystemMessageReportName), ConfigText(kSystemMessageReportMailbox),
                           GetDomainNameByIndex(0));
}

std::string NewSystemMessageId() {
  // The DOS date-time alone changes every two seconds, so two system
  // messages written close together shared one id; the random part keeps
  // them apart.
  uint8_t random[8];
  platform::RandomBytes(random, sizeof random);
  return "<" + std::to_string(platform::NowDos()) + "." +
         BytesToHexText(std::string_view(reinterpret_cast<const char*>(random), sizeof random)) + "@" +
         ConfigText(kSystemMessageHostName) + ">";
}

THeaderBlock SystemMessageHeaders(const std::string& from, const std::string& to, const std::string& subject,
                                  TCustomWinSocket* socket, bool noSubject, bool noMessageId, bool plainTextType) {
  THeaderBlock h;
  h.Add(ReceivedFieldLine(socket, "", to, nullptr));
  h.Add(HeaderFieldLine("Date", Rfc822DateNow(false, false)));
  h.Add(HeaderFieldLine("From", EncodedHeaderValue(from, EncodeAddressListHeader)));
  h.Add(HeaderFieldLine("To", EncodedHeaderValue(to, EncodeAddressListHeader)));
  if (!noSubject) h.Add(HeaderFieldLine("Subject", EncodedHeaderValue(subject, EncodeHeaderIfNeeded)));
  if (!noMessageId) h.Add(HeaderFieldLine("Message-Id", NewSystemMessageId()));
  if (plainTextType) {
    h.Add(HeaderFieldLine("Content-Type", "text/plain; charset=\"utf-8\""));
    h.Add(HeaderFieldLine("Content-Transfer-Encoding", "8bit"));
  }
  return h;
}

bool WriteHeaderBlock(TMessageFileWriter& out, const THeaderBlock& head) {
  return WriteSMTPData(out, SMTPDataText(head.Text(), true));
}

bool WriteSystemMessageHeaders(TMessageFileWriter& out, const std::string& from, const std::string& to,
                               const std::string& subject, TCustomWinSocket* socket, bool noSubject,
                               bool noMessageId, bool plainTextType) {
  return WriteHeaderBlock(out, SystemMessageHeaders(from, to, subject, socket, noSubject, noMessageId, plainTextType));
}

bool WriteDeliveryStatusPart(TSMTPConnection& c, TMessageFileWriter& out, const std::string& boundary,
                             const std::string& remoteHost, bool success) {
  const TMessageFilePath messageFile = c.Get(L::kMessageFile);
  const std::string recipients = ReportRecipientList(c.recipients);
  // The status fields are header fields (the envelope id and the addresses
  // come with the sender's envelope): each through the header writer, one
  // field each.
  THeaderBlock message;
  message.Add(HeaderFieldLine("Reporting-MTA", "DNS; " + ConfigText(kSystemMessageHostName)));
  const std::string envelopeId = c.Get(L::kDsnEnvelopeId);
  if (!envelopeId.empty()) message.Add(HeaderFieldLine("Original-Envelope-ID", envelopeId));
  message.Add(HeaderFieldLine("Arrival-Date", ArrivalDate(messageFile)));
  THeaderBlock recipient;
  recipient.Add(HeaderFieldLine("Original-Recipient", "RFC822; " + recipients));
  recipient.Add(HeaderFieldLine("Final-Recipient", "RFC822; " + recipients));
  if (!success) {
    recipient.Add(HeaderFieldLine("Action", "failed"));
    if (!remoteHost.empty()) recipient.Add(HeaderFieldLine("Remote-MTA", "DNS; " + remoteHost));
    recipient.Add(HeaderFieldLine("Last-Attempt-Date", Rfc822DateNow(false, false)));
  }
  std::string t = boundary + "\r\nContent-Type: message/delivery-status\r\n\r\n";
  t += message.Text() + "\r\n" + recipient.Text();
  t += "\r\n" + boundary + "\r\nContent-Type: message/rfc822\r\n\r\n";
  t += HeaderFieldLine("Return-Path", c.Get(L::kSender)).Text();
  if (!WriteSMTPData(out, SMTPDataText(t, true))) return false;
  const bool whole = ConfigOn(kSystemMessageQuoteWhole) && !SameText(c.Get(L::kDsnReturn), "HDRS");
  bool ok = QuoteOriginalMessage(c, out, whole);
  const std::string closing = std::string(whole ? "" : "\r\n\r\n") + boundary + "--\r\n";
  ok = ok && WriteSMTPData(out, SMTPDataText(closing, true));
  return out.Close() && ok;
}

void SendSuccessNotification(TSMTPConnection& c, bool delivered, const std::string& recipients,
                             const std::string& remoteHost) {
  if (GetEmailLocalPart(ExtractEmailAddress(c.Get(L::kSender), true)).empty()) return;
  // The report goes to the one address of the envelope sender, or nowhere.
  const std::string address = MessageValueAddress(c.Get(L::kSender), "Success report: the envelope sender");
  if (address.empty()) return;
  const std::string sender = "<" + address + ">";
  TMessageFileWriter out;
  if (!out.CreateUnique(ConfigText(kSystemMessageTempFolder), ".tmp")) return;
  const TMessageFilePath reportFile = out.Name();

  const TMessageFilePath messageFile = c.Get(L::kMessageFile);
  const std::string originalEnvelopeId = GetHeaderFromFile(messageFile, "Original-Envelope-Id: ");
  std::string name = messageFile.FileName();
  name = name.substr(0, name.find('.'));
  const std::string boundary =
      std::to_string(platform::NowDos()) + name + "@" + ConfigText(kSystemMessageHostName);

  THeaderBlock head = SystemMessageHeaders(GetReportSender(), sender, "", c.socket, true, false, false);
  head.Add(HeaderFieldLine(
      "Subject", GetMessageText(delivered ? TMessageText::stDeliveryNotification : TMessageText::stRelayed)));
  if (!originalEnvelopeId.empty()) head.Add(HeaderFieldLine("Original-Envelope-Id", originalEnvelopeId));
  head.Add(HeaderFieldLine("Content-Type", "multipart/report; report-type=delivery-status; boundary=\"" + boundary + "\""));
  std::string t = head.Text();
  t += "\r\n--" + boundary + "\r\n\r\n";
  t += FillMessageText(GetMessageText(TMessageText::stOriginalMessageAt), {Rfc822DateNow(false, false)}) +
       "\r\n\r\n";
  const std::string envelopeId = c.Get(L::kDsnEnvelopeId);
  const std::string idText =
      envelopeId.empty() ? "" : FillMessageText(GetMessageText(TMessageText::stDeliveryID), {envelopeId});
  t += (delivered ? FillMessageText(GetMessageText(TMessageText::stDeliveryTo), {idText})
                  : FillMessageText(GetMessageText(TMessageText::stRelayedTo), {idText, remoteHost})) +
       "\r\n";
  for (int i = 0;; ++i) {
    std::string item;
    GetRecipientAt(recipients, i, item);
    if (item.empty()) break;
    t += item + "\r\n";
  }
  t += "\r\n";
  if (!delivered) t += GetMessageText(TMessageText::stRelayedText) + "\r\n";
  t += "\r\n";

  bool ok = WriteSMTPData(out, SMTPDataText(t, true));
  const std::string savedReturn = c.Get(L::kDsnReturn);
  c.Set(L::kDsnReturn, "HDRS");
  if (ok) ok = WriteDeliveryStatusPart(c, out, "--" + boundary, "", true);
  c.Set(L::kDsnReturn, savedReturn);
  if (!ok) {
    out.Close();
    TMessageFileWriter::Delete(reportFile);  // a report written in part is not sent
    return;
  }

  TSMTPConnection report;
  report.Set(L::kSender, "<>");
  report.Set(L::kMessageFile, reportFile);
  report.Set(L::kMessageId, GenerateMessageID());
  report.addressedFromMessage = true;
  static_cast<void>(DeliverMadeMessage(report, TMadeMark::DeliveryReport(), sender, true, false, nullptr, "Failure report"));  // settled by: the made message
  ResetConnection(report, true);
}

void SendQuotaWarning(TSMTPConnection* context, const std::string& address, bool mailbox) {
  SendQuotaWarningAtDepth(context ? context->Get(L::kDepth) : 0, address, mailbox);
}
