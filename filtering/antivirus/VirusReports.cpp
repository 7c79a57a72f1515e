// Virus reports and the quarantine of infected messages.
#include "filtering/antivirus/VirusReports.h"

#include <array>
#include <cstring>

#include "core/AddressUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/MessageFileWriter.h"
#include "core/MessageTexts.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"

namespace {

using VRL = TSMTPConnectionLayout;

constexpr int32_t kVrNotifyAdminId = 71;
constexpr int32_t kVrNotifySenderId = 96;
constexpr int32_t kVrNotifyRecipientsId = 75;
constexpr int32_t kVrQuarantineTargetsId = 125;
constexpr int32_t kVrQuarantinePartsId = 217;
constexpr int32_t kVrReportMailboxId = 73;
constexpr int32_t kVrReportNameId = 74;
constexpr int32_t kVrHostNameId = 11;

struct TVrReportFiles {
  const char* bypass;
  const char* own;
};
constexpr TVrReportFiles kVrReportFiles[] = {
    {"virusmsgadminbypass.txt", "virusmsgadmin.txt"},
    {"virusmsgsenderbypass.txt", "virusmsgsender.txt"},
    {"virusmsgrecipientbypass.txt", "virusmsgrecipient.txt"},
};
constexpr const char* kVrCommonTemplate = "virusmsg.txt";

std::string VrCut(const std::string& text, size_t limit) { return text.size() > limit ? text.substr(0, limit) : text; }

std::string VrText(TMessageText id) { return GetMessageText(id); }

std::string VrFileNamePart(const std::string& name) {
  const size_t pos = name.find_last_of("\\/");
  return pos == std::string::npos ? name : name.substr(pos + 1);
}

std::string VrOneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

bool VrExists(const std::string& file) { return FileExistsByName(file, false); }
bool VrExists(const TMessageFilePath& file) { return FileExistsByName(file.Read()); }

// The sender of system messages: "NAME <MAILBOX@DOMAIN>", cut at each step
// as the fixed-width record held it.
std::string VrReportSender() {
  std::string s = VrCut(ConfigText(kVrReportNameId) + " ", 32);
  s = VrCut(s + "<", 33);
  s = VrCut(s + ConfigText(kVrReportMailboxId), 64);
  s = VrCut(s + "@", 65);
  return s + GetDomainNameByIndex(0) + ">";
}

// The report's own boundary: the local time as a DOS number, the message
// file's name up to its first ".", "@" and the host name.
std::string VrReportBoundary(const TMessageFilePath& messageFile) {
  const std::string name = messageFile.FileName();
  const size_t dot = name.find('.');
  return std::to_string(uint32_t(platform::NowDos())) + (dot == std::string::npos ? "" : name.substr(0, dot)) +
         "@" + ConfigText(kVrHostNameId);
}

// A working context: the message file, its size, the virus name, the
// scan's message id and nesting depth.
std::array<uint8_t, kSMTPConnectionSize> VrWorkingContext(const TMessageFilePath& messageFile, const uint8_t* context,
                                                          const std::string& virusName) {
  std::array<uint8_t, kSMTPConnectionSize> work{};
  const platform::RecordSpan w(work.data(), kSMTPConnectionSize);
  VRL::kMessageFile.Set(w, messageFile);
  VRL::kMessageSize.Set(w, int32_t(ReadableFileSize(messageFile)));
  VRL::kVirusName.Set(w, VrCut(virusName, 63));
  if (context) {
    const platform::RecordView c(context, kSMTPConnectionSize);
    VRL::kMessageId.Set(w, VRL::kMessageId.Get(c));
    VRL::kDepth.Set(w, VRL::kDepth.Get(c));
  }
  return work;
}

// Splits text into lines (LF or CR LF).
std::vector<std::string> VrLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

bool IsVirusReportBypassed(const std::string& bypassFile, const uint8_t* context) {
  try {
    return NeighbourHooks().MatchContextAddressListFile(context, bypassFile);
  } catch (...) {
    return false;
  }
}

bool BuildVirusReportMessage(const TMessageFilePath& messageFile, const TMessageFilePath& reportFile, uint8_t* context,
                             uint32_t errorCode, uint8_t type, const std::string& virusName) {
  if (type > kVirusReportRecipients) return false;
  // A decoded value may carry a line break: it stays on its own line.
  const std::string from = VrOneLine(DecodeHeaderWords(GetHeaderFromFile(messageFile, "From:"), hdmUtf8, true));
  const std::string to = VrOneLine(DecodeHeaderWords(GetHeaderFromFile(messageFile, "To:"), hdmUtf8, true));
  const std::string configDir = GetConfigDir();
  const std::string bypass = configDir + kVrReportFiles[type].bypass;
  if (VrExists(bypass) && IsVirusReportBypassed(bypass, context)) return false;
  const std::string sender = VrReportSender();

  // not a part file: the report message, written beside reportFile and
  // put in its place when whole.
  TMessageFileWriter out;
  if (!out.CreateUniqueBeside(reportFile, ".tmp")) return false;
  const std::string boundary = VrReportBoundary(messageFile);
  THeaderBlock head = NeighbourHooks().SystemMessageHead(sender, to);
  head.Add(HeaderFieldLine("Subject", VrText(TMessageText::stVirusError)));
  head.Add(HeaderFieldLine("Content-Type", "multipart/report; report-type=virus-report; boundary=\"" + boundary + "\""));
  SMTPData text = SMTPDataText(head.Text() + "\r\n", true);
  text += SMTPDataText("This is a MIME-encapsulated message\r\n\r\n--" + boundary + "\r\n", true);
  THeaderBlock textHead;
  textHead.Add(HeaderFieldLine("Content-Type", "text/plain; charset=\"utf-8\""));
  text += SMTPDataText(textHead.Text() + "\r\n", true);

  std::string templateFile = configDir + kVrReportFiles[type].own;
  if (!VrExists(templateFile)) templateFile = configDir + kVrCommonTemplate;
  bool directives = false;
  if (VrExists(templateFile)) {
    const auto work = VrWorkingContext(messageFile, context, virusName);
    std::string content;
    if (TryLoadFileToString(templateFile, content)) {
      try {
        for (std::string line : VrLines(content)) {
          if (line.find("$$") != std::string::npos) directives = true;
          // Written as message data after the expansion: no value ends it
          // early.
          text += SMTPDataText(NeighbourHooks().ExpandWorkingContextLine(work.data(), context, line), true).EndLine();
        }
      } catch (...) {
      }
    }
  } else {
    text += SMTPDataText(VrText(TMessageText::stVirusAlert) + "\r\n" + VrText(TMessageText::stVirusError) + "\r\n\r\n",
                         true);
    text += SMTPDataText(VrText(TMessageText::stVirusSystem) + "\r\n", true);
    if (virusName.empty())
      text += SMTPDataText(VrText(TMessageText::stVirusResponse) + std::to_string(errorCode) + "\r\n", true);
    text += SMTPDataText(VrText(TMessageText::stVirusAlert) + "\r\n\r\n", true);
  }
  std::string receivedAt = VrText(TMessageText::stOriginalMessageAt);
  const size_t at = receivedAt.find("%s");
  if (at != std::string::npos) receivedAt.replace(at, 2, Rfc822DateNow(false, false));
  text += SMTPDataText(receivedAt + "\r\n", true);
  text += SMTPDataText(VrText(TMessageText::stSenderVirus) + from + "\r\n", true);
  text += SMTPDataText(VrText(TMessageText::stRecipientVirus) + to + "\r\n\r\n", true);
  if (!virusName.empty()) text += SMTPDataText(VrText(TMessageText::stVirusName) + virusName + "\r\n", true);
  THeaderBlock quoteHead;
  quoteHead.Add(HeaderFieldLine("Content-Type", "message/rfc822"));
  text += SMTPDataText("\r\n--" + boundary + "\r\n" + quoteHead.Text() + "\r\n", true);
  TMimeFileReader original;
  if (original.Open(messageFile)) {
    TMimePartHeader header;
    ReadMimePartHeader(original, header, "");
    text += SMTPDataText(header.headerText + "\r\n", true);
    if (!header.boundary.empty()) text += SMTPDataText("--" + header.boundary.Text() + "--\r\n", true);
  }
  text += SMTPDataText("\r\n--" + boundary + "--\r\n\r\n", true);
  const bool written = WriteSMTPData(out, text);
  if (!out.Close() || !written || TMessageFileWriter::MoveOver(out.Name(), reportFile) != 0) {
    out.Discard();
    return false;
  }

  if (directives) {
    const auto work = VrWorkingContext(messageFile, context, virusName);
    NeighbourHooks().WriteTemplateReportFile(work.data(), context, templateFile, reportFile, sender, to,
                                             VrText(TMessageText::stVirusError));
  }
  return true;
}

THandOn SendVirusNotification(const TVirusScanSubject& subject, uint8_t type, uint32_t errorCode) {
  if (!VrExists(subject.messageFile)) return false;
  std::string r;
  if (type == kVirusReportAdmin) {
    std::array<uint8_t, kDomainSettingsSize> domain{};
    if (LoadDomainByName(GetDomainNameByIndex(0), TDomainRecordSpan(domain)))
      r = TDomainSettings::kRedirectAddress.Get(platform::RecordView(domain));
  } else if (type == kVirusReportRecipients) {
    r += ";" + NeighbourHooks().GetContextRecipients(subject.context);
  } else if (type == kVirusReportSender && subject.context) {
    const std::string sender = VRL::kSender.Get(platform::RecordView(subject.context, kSMTPConnectionSize));
    // The one address of the envelope sender, never a list taken from it.
    if (!sender.empty() && sender != "<>") {
      const std::string address = MessageValueAddress(sender, "Virus report: the envelope sender");
      if (!address.empty()) r += ";<" + address + ">";
    }
  }
  r = VrCut(r, 255);
  if (Trim(r).empty() || r == ";") return false;
  // The name is taken with O_EXCL; the report is written into it.
  TMessageFileWriter reserved;
  // not a part file: the report message, next to the scanned one.
  if (!reserved.CreateUniqueBeside(subject.messageFile, ".tmp")) return false;
  reserved.Close();
  const TMessageFilePath reportFile = reserved.Name();
  if (!BuildVirusReportMessage(subject.messageFile, reportFile, subject.context, errorCode, type,
                               subject.virusName)) {
    TMessageFileWriter::Delete(reportFile);
    return false;
  }
  std::string messageId;
  uint16_t depth = 0;
  if (subject.context) {
    const platform::RecordView c(subject.context, kSMTPConnectionSize);
    messageId = VRL::kMessageId.Get(c);
    depth = VRL::kDepth.Get(c);
  }
  return NeighbourHooks().DeliverFileAsNewMessage("<>", reportFile, messageId, depth, r, true, subject.context);
}

void SendVirusNotifications(const TVirusScanSubject& subject, uint32_t errorCode) {
  // A notice's recipients it does not reach are settled by the notice as a
  // made message of its own.
  if (ConfigOn(kVrNotifyAdminId))
    static_cast<void>(SendVirusNotification(subject, kVirusReportAdmin, errorCode));  // settled by: the made message
  if (ConfigOn(kVrNotifyRecipientsId))
    static_cast<void>(SendVirusNotification(subject, kVirusReportRecipients, errorCode));  // settled by: the made message
  if (ConfigOn(kVrNotifySenderId))
    static_cast<void>(SendVirusNotification(subject, kVirusReportSender, errorCode));  // settled by: the made message
}

void QuarantineInfectedMessage(const TVirusScanSubject& subject) {
  if (!VrExists(subject.messageFile)) return;
  const std::string items = VrCut(ConfigText(kVrQuarantineTargetsId) + ";", 128);
  const bool partsOnly = ConfigOn(kVrQuarantinePartsId);
  std::string addresses;
  size_t start = 0;
  while (start < items.size()) {
    size_t end = items.find(';', start);
    if (end == std::string::npos) end = items.size();
    const std::string item = Trim(items.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    // "/" marks a folder as well as "\" does on this system.
    if (item.find_first_of("\\/") == std::string::npos) {
      addresses += item + ";";
      continue;
    }
    const std::string folder = NormalizeDirPath(item, true, false);
    ForceDirectoriesByName(folder, false);
    if (!partsOnly) {
      // The quarantined message under its own file name, only read for the copy.
      // not a part file: a quarantine copy; not into a queue: the message is only read
      TMessageFileWriter::CopyOut(subject.messageFile, folder + subject.messageFile.FileName(), false, false);
    } else if (subject.parts) {
      for (const TAttachmentInfo& p : *subject.parts)
        // Under the name the scan gave the file, never the message's name for it.
        // not a part file: a quarantined copy of one.
        if (!p.file.empty()) CopyFileByName(p.file, folder + VrFileNamePart(p.file), false, false);
    }
  }
  if (addresses.empty()) return;
  std::string sender, messageId;
  uint16_t depth = 0;
  if (subject.context) {
    const platform::RecordView c(subject.context, kSMTPConnectionSize);
    sender = VRL::kSender.Get(c);
    messageId = VRL::kMessageId.Get(c);
    depth = VRL::kDepth.Get(c);
  }
  static_cast<void>(NeighbourHooks().DeliverFileAsNewMessage(  // settled by: the made message
      sender, subject.messageFile, messageId, depth, addresses, false, subject.context));
}
