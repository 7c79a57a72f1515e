// Notification accounts and the two notification senders: the notices a
// notification account composes about a message (as mail or as instant
// messages, in numbered parts), the instant-message hand-off of an "xmpp:"
// target and the text-message hand-off of an "sms:" target. The handler
// itself is declared in AccountHandlers.h.
#pragma once
#include <cstdint>
#include <string>

#include "core/AccountRecord.h"

class TSMTPConnection;

// Composes the notices of the notification account about the context's
// message and sends each to the account's target (setting 160): one notice,
// or up to field 172 numbered parts when the message text is included.
// Each part is a new message file in the temporary folder (setting 22)
// that delivery deletes; a part whose file cannot be made is skipped.
void SendNotificationMessage(TSMTPConnection& context, TAccountRecordView account);

// The message text a series of notices has read but not sent yet: the
// carry buffer and the line cursor into the message. One per series.
struct TNotificationTextReader {
  std::string carry;
  int64_t cursor = 0;
};

// Appends to text the next piece of the plain text (UTF-8; named parts
// skipped) of messageFile: at most maxChars bytes, cut at a character
// boundary; maxChars 0 takes the whole rest. True while more text remains.
bool NextNotificationChunk(const platform::ReadOnlyPath& messageFile, std::string& text, int64_t maxChars,
                           TNotificationTextReader& reader);

// The senders behind SendIMNotification and SendSMSNotification
// (SystemMessageSender.h), which reach these unless a test replaced them.
// The instant message goes to the first ";" item of target through the IM
// service; with deleteAfter the context's message file is deleted, even
// when instant messages are off (setting 213).
void SendIMNotificationToService(TSMTPConnection& context, const std::string& target, const std::string& from,
                                 bool deleteAfter);
// The subject and text of the message, as an "SMSHTTP" request of the
// control service, when text messages are on (setting 510).
void SendSMSNotificationToService(TSMTPConnection& context, const std::string& target);

// The request SendSMSNotificationToService sends for the subject, the
// plain text and the target; empty when there is nothing to send.
std::string BuildSMSNotificationRequest(const std::string& subject, const std::string& text,
                                        const std::string& target);
// The IM sender with the gateway domain (setting 487) put in: every "@" of
// from becomes "%", then "@" + domain goes before its ">" (or at the end).
// from unchanged when domain is empty.
std::string IMGatewaySender(const std::string& from, const std::string& domain);
