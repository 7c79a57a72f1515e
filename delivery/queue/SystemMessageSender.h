// The sender of system messages built from a template (notices of content
// filters, list reports): header block from the template's directives, body
// lines expanded, delivered as mail, as an instant message or both.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

class TSMTPConnection;

// Composes a message from body (a template text, or with bodyIsFile the
// name of a template file) and sends it to `to`. With a context, from, to
// and subject are expanded with it, and its nesting depth and message id go
// to the new message. imMode 0 sends it as mail, 1 as an instant message,
// 2 both. nullSender makes the envelope sender "<>" (else the from text).
// Fails silently (no file, nothing sent) when no temporary file can be made.
void SendSystemMessage(TSMTPConnection* context, const std::string& from, const std::string& to,
                       const std::string& subject, const std::string& body, bool bodyIsFile, uint8_t imMode,
                       bool nullSender);

// Hands the context's message file to the instant-message service for the
// target (SendIMNotificationToService, NotificationAccounts.h); with
// deleteAfter the message file is deleted.
void SendIMNotification(TSMTPConnection& context, const std::string& target, const std::string& from,
                        bool deleteAfter);

// Sends the message as a text message to an "sms:" target
// (SendSMSNotificationToService, NotificationAccounts.h).
void SendSMSNotification(TSMTPConnection& context, const std::string& target);

// Replaces SendSMSNotification (tests and test tools); an empty handler
// puts the stand-in back.
using TSendSMSNotificationHandler = std::function<void(TSMTPConnection& context, const std::string& target)>;
void SetSendSMSNotificationForTest(TSendSMSNotificationHandler handler);

// Replaces SendIMNotification (tests and test tools); an empty handler puts
// the stand-in back.
using TSendIMNotificationHandler = std::function<void(TSMTPConnection& context, const std::string& target,
                                                      const std::string& from, bool deleteAfter)>;
void SetSendIMNotificationForTest(TSendIMNotificationHandler handler);
