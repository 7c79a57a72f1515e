// The sender of system messages built from a template, and the seams of the
// instant-message and text-message hand-offs.
#include "delivery/queue/SystemMessageSender.h"

#include <memory>
#include <mutex>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/MessageTextValues.h"
#include "core/FolderSizeUnit.h"
#include "core/MessageFileWriter.h"
#include "core/StructureUnit.h"
#include "delivery/accounts/NotificationAccounts.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SettleStep.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

namespace {

using SenderLayout = TSMTPConnectionLayout;

constexpr int32_t kSenderTempFolder = 22;

platform::Mutex g_imMutex;
TSendIMNotificationHandler g_imHandler;
TSendSMSNotificationHandler g_smsHandler;

// The body lines: a template file read line by line, or the text split at
// line feeds with each line trimmed.
bool BodyLines(const std::string& body, bool bodyIsFile, TStringArray& lines) {
  if (!bodyIsFile) {
    size_t start = 0;
    while (start < body.size()) {
      size_t end = body.find('\n', start);
      if (end == std::string::npos) end = body.size();
      lines.push_back(Trim(body.substr(start, end - start)));
      start = end + 1;
    }
    return true;
  }
  TMimeFileReader reader;
  if (!reader.Open(body)) return false;
  std::string line;
  while (reader.ReadLine(line)) lines.push_back(line);
  return true;
}

}  // namespace

void SetSendIMNotificationForTest(TSendIMNotificationHandler handler) {
  std::lock_guard<platform::Mutex> lock(g_imMutex);
  g_imHandler = std::move(handler);
}

void SendIMNotification(TSMTPConnection& context, const std::string& target, const std::string& from,
                        bool deleteAfter) {
  TSendIMNotificationHandler handler;
  {
    std::lock_guard<platform::Mutex> lock(g_imMutex);
    handler = g_imHandler;
  }
  if (handler) {
    handler(context, target, from, deleteAfter);
    return;
  }
  SendIMNotificationToService(context, target, from, deleteAfter);
}

void SendSystemMessage(TSMTPConnection* context, const std::string& fromText, const std::string& toText,
                       const std::string& subjectText, const std::string& body, bool bodyIsFile, uint8_t imMode,
                       bool nullSender) {
  try {
    // Only the administrator's text is expanded: text a caller took from
    // the message comes between value marks and is put in as it stands.
    std::string from = fromText, subject = subjectText;
    if (context) {
      from = ExpandSystemVariables(context, from, false, false);
      subject = ExpandSystemVariables(context, subject, false, false);
    } else {
      from = StripValueMarks(from);
      subject = StripValueMarks(subject);
    }
    // The recipients through the one recipient routine: an item a message
    // value filled is the one address parsed from it, or none, and the
    // message then goes as mail only.
    bool toFromMessage = false;
    std::string to = ExpandRecipientList(context, toText, false, "System message to", &toFromMessage);
    if (Trim(to).empty() && !Trim(StripValueMarks(toText)).empty()) return;
    TMessageFileWriter out;
    // CreateUnique makes the folder when it is missing.
    if (!out.CreateUnique(ConfigText(kSenderTempFolder), ".tmp")) return;
    const TMessageFilePath fileName = out.Name();

    auto message = std::make_unique<TSMTPConnection>();
    if (context) {
      message->Set(SenderLayout::kDepth, context->Get(SenderLayout::kDepth));
      message->Set(SenderLayout::kMessageId, context->Get(SenderLayout::kMessageId));
    } else {
      message->Set(SenderLayout::kMessageId, GenerateMessageID());
    }
    message->Set(SenderLayout::kMessageFile, fileName);
    message->Set(SenderLayout::kSender, nullSender ? std::string("<>") : from);
    message->addressedFromMessage = toFromMessage;

    bool ok = WriteTemplateMessage(*message, body, context, out, from, to, subject, nullptr, false, false) &&
              WriteSMTPData(out, SMTPData().EndLine());
    TStringArray lines;
    BodyLines(body, bodyIsFile, lines);
    TSMTPConnection* expansion = context ? context : message.get();
    for (size_t i = 0; ok && i < lines.size(); ++i) {
      bool keep = true;
      std::string line = ProcessSystemVariables(expansion, lines[i], keep, &out, false, false);
      if (!keep) continue;
      // Through the one writer of message data: what a value brings can end
      // neither a line early nor the message.
      ok = WriteSMTPData(out, SMTPDataText(line, true).EndLine());
    }
    ok = ok && WriteSMTPData(out, SMTPData().EndLine());
    if (!out.Close()) ok = false;
    if (ok) {
      if (imMode == 1 || imMode == 2) SendIMNotification(*message, to, from, false);
      if ((imMode == 0 || imMode == 2) && !Trim(to).empty())
        // Made about the context's message: one to its sender (a filter's
        // RESPOND, a SEND to the sender) answers it.
        static_cast<void>(DeliverMadeMessage(*message,  // settled by: the made message
                                             context ? TMadeMark::About(*context) : TMadeMark::Notice(), to,
                                             false, false, nullptr, "System message"));
    }
    out.Discard();
    ResetConnection(*message, true);
  } catch (...) {
  }
}

void SetSendSMSNotificationForTest(TSendSMSNotificationHandler handler) {
  std::lock_guard<platform::Mutex> lock(g_imMutex);
  g_smsHandler = std::move(handler);
}

void SendSMSNotification(TSMTPConnection& context, const std::string& target) {
  TSendSMSNotificationHandler handler;
  {
    std::lock_guard<platform::Mutex> lock(g_imMutex);
    handler = g_smsHandler;
  }
  if (handler) {
    handler(context, target);
    return;
  }
  SendSMSNotificationToService(context, target);
}
