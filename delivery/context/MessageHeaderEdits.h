// Header edits of message files, and the small services of delivery that
// sit beside them: template lines copied into a message being written and
// the size limit of a recipient account (the quota warning is
// SendQuotaWarning, delivery/queue/SystemMessages.h).
//
// A message file is never edited in place: an edit writes a changed copy
// under a new unique ".tmp" name in the temporary folder (setting 22) and
// the caller's path moves to the copy. The temporary folder is made when
// missing. When the copy cannot be written the path keeps its value,
// nothing is deleted, the editor answers false and the error log names the
// field and the message. Whoever made a copy deletes
// it when done (deleteOld does that for the file the path named before).
#pragma once
#include <cstdint>
#include <string>

#include "core/AccountRecord.h"
#include "core/DomainUnit.h"
#include "core/MessageFileWriter.h"

class TSMTPConnection;
namespace platform {
class File;
}

// Replaces the first field called name (with its colon and blank, as
// "X-Priority: ") by name + value; a message without one gets it added only
// with addIfMissing (without, the copy is still written, its header as it
// was). True when the copy was written and path names it.
bool SetMessageHeader(std::string& path, const std::string& name, const std::string& value, bool deleteOld,
                      bool addIfMissing);

// Removes the field called name, or with nameIsMask every field whose name
// matches the wildcard mask ("X-Spam-*"). True as SetMessageHeader.
bool RemoveMessageHeader(std::string& path, const std::string& name, bool deleteOld, bool nameIsMask);

// Adds name + value (trimmed) at the end of the header block, also when a
// field of that name exists. True as SetMessageHeader.
bool InsertMessageHeader(std::string& path, const std::string& name, const std::string& value, bool deleteOld);

// Copies the lines of a text template to out, each ended by CR LF: system
// variables expanded (with a context), converted from UTF-8 to charset when
// one is named and the line holds 8-bit bytes, transfer-encoded line by line
// (encoding as TMimeTransferEncoding: 0 Base64, 3 quoted-printable, 2 and
// others as they are), and a leading "." doubled. Nothing is written when the
// name is empty or the file cannot be opened. False when a write to out
// failed.
bool AppendTemplateLines(const std::string& templateFile, TMessageFileWriter& out, TSMTPConnection* context,
                         uint8_t encoding, const std::string& charset);

// The lines AppendTemplateLines writes, as message data and as one text
// (the same rules).
SMTPData TemplateLinesData(const std::string& templateFile, TSMTPConnection* context, uint8_t encoding,
                           const std::string& charset);
std::string TemplateLinesText(const std::string& templateFile, TSMTPConnection* context, uint8_t encoding,
                              const std::string& charset);

// Whether a message of size bytes may reach the account: its own limit
// (kilobytes; 0 none) or, with setting 160 on, its domain's (the record
// given, else the record of the domain of address, not strict). With
// presenceOnly: false whenever a limit applies, whatever the size.
bool CheckMessageSizeLimit(TAccountRecordView account, uint32_t size, const std::string& address,
                           const TDomainSettings* domain, bool presenceOnly);
