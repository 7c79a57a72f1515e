// The messages the server writes itself (warnings, reports, notices): the
// header block they all begin with and the sender they come from.
#pragma once
#include <string>

class TCustomWinSocket;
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
// encoding. Each line ends with CR LF; the empty line after the header is
// the caller's.
std::string SystemMessageHeaders(const std::string& from, const std::string& to, const std::string& subject,
                                 TCustomWinSocket* socket, bool noSubject, bool noMessageId, bool plainTextType);

// Writes SystemMessageHeaders to out; false when the write failed.
bool WriteSystemMessageHeaders(platform::File& out, const std::string& from, const std::string& to,
                               const std::string& subject, TCustomWinSocket* socket, bool noSubject,
                               bool noMessageId, bool plainTextType);

// A Message-Id value for a system message: "<" + the local time as a DOS
// date-time number + "." + 16 random hexadecimal digits + "@" + host name
// (setting 11) + ">".
std::string NewSystemMessageId();
