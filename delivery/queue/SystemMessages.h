// The messages the server writes itself (warnings, reports, notices): the
// header block they all begin with and the sender they come from.
#pragma once
#include <initializer_list>
#include <string>

#include "core/MessageFileWriter.h"
#include "foundation/MimeUnit.h"

class TCustomWinSocket;
class TSMTPConnection;
namespace platform {
class File;
}

// The report sender: display name (setting 74) and mailbox name (setting
// 73) at the primary domain, as "Name <mailbox@domain>".
std::string GetReportSender();
// The same from given parts: display name and blank cut to 32 characters,
// the text through "<" to 33, through the mailbox name to 64, through "@" to
// 65, then domain and ">", the whole cut to 255.
std::string BuildReportSender(const std::string& displayName, const std::string& mailbox,
                              const std::string& domain);

// The header block of a system message, in this order: Received (for the
// socket, or none), Date, From and To (8-bit names encoded), Subject
// (unless noSubject), Message-Id (unless noMessageId), and with
// plainTextType a UTF-8 text/plain Content-Type with an 8bit transfer
// encoding. Each field is written by the header writer: a CR or LF inside
// from, to or subject (a decoded value can carry one) only folds the value,
// so no text adds a field of its own. The caller adds its own fields to the
// block; the empty line after it is the caller's.
THeaderBlock SystemMessageHeaders(const std::string& from, const std::string& to, const std::string& subject,
                                  TCustomWinSocket* socket, bool noSubject, bool noMessageId, bool plainTextType);

// Writes head to out as message data; false when the write failed.
bool WriteHeaderBlock(TMessageFileWriter& out, const THeaderBlock& head);

// Writes SystemMessageHeaders to out; false when the write failed.
bool WriteSystemMessageHeaders(TMessageFileWriter& out, const std::string& from, const std::string& to,
                               const std::string& subject, TCustomWinSocket* socket, bool noSubject,
                               bool noMessageId, bool plainTextType);

// A Message-Id value for a system message: "<" + the local time as a DOS
// date-time number + "." + 16 random hexadecimal digits + "@" + host name
// (setting 11) + ">".
std::string NewSystemMessageId();

// The second and third parts of a delivery-status report, for a report
// whose header and first part are already in out: the message/delivery-
// status part (success leaves out the Action, Remote-MTA and
// Last-Attempt-Date lines; remoteHost may be empty) and the message/rfc822
// part quoting the context's message file. boundary is the whole boundary
// line ("--" + the boundary). out is closed at the end.
// The quote skips the queue lines of a file that starts with them (the
// envelope-lines flag), ends at a line that is exactly ".", and is cut
// after about 4096 characters (followed by two empty lines) unless setting
// 265 is on and the context's DSN RET is not HDRS. False when out could not
// be written.
bool WriteDeliveryStatusPart(TSMTPConnection& context, TMessageFileWriter& out, const std::string& boundary,
                             const std::string& remoteHost, bool success);

// Writes a success report (delivered, or relayed to remoteHost by a server
// that does not confirm delivery) for the ";"-separated recipients and
// delivers it from "<>" to the context's envelope sender. Nothing for the
// null sender, nor when the report file cannot be created in the temporary
// folder (setting 22). The context's DSN RET is HDRS while the original is
// quoted and is restored afterwards.
void SendSuccessNotification(TSMTPConnection& context, bool delivered, const std::string& recipients,
                             const std::string& remoteHost);

// Writes and delivers the warning that a mailbox (mailbox true) or a domain
// is close to its quota, from the report sender to address. The new message
// takes the nesting depth of context when one is given. A warning whose file
// cannot be created is not sent; nothing is reported.
void SendQuotaWarning(TSMTPConnection* context, const std::string& address, bool mailbox);

// A message text with its "%s" places filled in order by args ("%%" is a
// "%"); places beyond the arguments stay as written.
std::string FillMessageText(const std::string& text, std::initializer_list<std::string> args);
