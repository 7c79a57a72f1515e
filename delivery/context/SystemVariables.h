// System variables ("%%subject%%") and directives ("$$setsubject value$")
// in the texts the server writes into messages: templates, notices,
// autoresponder texts, welcome messages, footers and command lines. Values
// come from a message context and its message file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/AccountRecord.h"

class TSMTPConnection;
class TCustomWinSocket;
class TMessageFileWriter;
namespace platform {
class File;
}

// The core: the text with every variable of the context replaced (context
// may be null: values of a missing message are empty). keepLine is set on
// entry and cleared when the line must not be written (a "$$set" directive
// was removed, or "%%include_base64" wrote its text to outputFile).
// outputFile is the file a message expansion writes, else null. With
// noIncludes "%%include", "%%include_base64" and "%%exec" stay in the text;
// with urlEncode every value is URL-encoded before it is put in.
std::string ProcessSystemVariables(TSMTPConnection* context, const std::string& text, bool& keepLine,
                                   TMessageFileWriter* outputFile, bool noIncludes, bool urlEncode);

// ProcessSystemVariables without an output file.
std::string ExpandSystemVariables(TSMTPConnection* context, const std::string& text, bool noIncludes,
                                  bool urlEncode);

// The system variables, then "%%mailboxpath%%", "%%mailbox%%" and
// "%%alias%%" of the account. Account lists are edited by users and domain
// administrators, so no file is included and no program run.
std::string ExpandAccountVariables(TSMTPConnection* context, TAccountRecordView account, const std::string& text);

// Expands the system variables of the context's message file line by line
// and puts the result in its place; with a non-empty backupName the
// unexpanded file stays under that name. allowIncludes lets the file's own
// "%%include", "%%include_base64" and "%%exec" run (texts the
// administrators wrote only). False, the file unchanged, when the file
// cannot be read or the rewrite cannot be written whole.
bool ExpandMessageFileVariables(TSMTPConnection& context, const TMessageFilePath& backupName, bool allowIncludes);

// Finds the directive name ("$$setsubject") in text; value gets the text
// after the name and its separator up to the next "$" (at most 255
// characters). With all every occurrence is read and the values joined,
// each followed by CR LF. With a context the value is expanded
// (includes allowed). True when at least one was found.
bool GetMessageDirective(const std::string& text, TSMTPConnection* context, const std::string& name, bool all,
                         std::string& value);

// One item of a recipient list after ExpandRecipientItems.
struct TRecipientItem {
  std::string text;          // as written, or as a value filled it (see below)
  bool fromMessage = false;  // a message value filled the item: mail only
};

// The one way a recipient list written by an administrator or a user (a
// notice's To, "$$setactualto", "$$setrecipient", forward and copy lists)
// is filled from the message. The list is split at the ";" it holds itself
// before anything is expanded; each item is then expanded on its own (the
// system variables, with account its account variables too; includes only
// without noIncludes). An item that a message value filled (the expansion
// changed it, or it holds value marks) gives the one bare address
// MessageValueAddress finds in it, or no item (logged as what + ": the item
// " + the item as written): a value fills one item and never adds one.
// With folders an item whose written text holds "\" names a folder and
// keeps its expanded text, unless a value made it absolute (left out,
// logged). Blank items are left out; items nothing filled keep their
// trimmed text. Without a context nothing is expanded (marks are dropped,
// and a marked item is a value).
std::vector<TRecipientItem> ExpandRecipientItems(TSMTPConnection* context, const std::string& list, bool noIncludes,
                                                 const TAccountRecordView* account, bool folders,
                                                 const std::string& what);

// The items joined by ";". With markValues each item a value filled stands
// between value marks, so that ExpandRecipientItems, given the text again
// (a copy list handed on), takes it as the value it is: as it stands, one
// item, never expanded again.
std::string RecipientItemsText(const std::vector<TRecipientItem>& items, bool markValues);

// ExpandRecipientItems (no account, no folders) joined by ";";
// anyFromMessage, when given, tells whether a value filled an item.
std::string ExpandRecipientList(TSMTPConnection* context, const std::string& list, bool noIncludes,
                                const std::string& what, bool* anyFromMessage);

// Sets the To, From, Subject, Reply-To, Message-Id and Content-Type header
// fields of a message held in memory from the header directives found in
// its body.
void ApplyHeaderDirectives(std::string& messageText, TSMTPConnection* context);

// Writes the header block of a generated message from a template (a file
// name or the template text itself) into output: directives of the
// template, then the standard header fields of the system messages. from,
// to and subject come in as the defaults and go out as the directives set
// them; "$$setsender" changes context's envelope sender ("$$setrecipient"
// the to text after the headers; both go through ExpandRecipientItems, and
// a recipient a message value filled sets the context's
// addressedFromMessage). Each header line is written by FoldHeaderValue,
// each "$$setheader" expanded on its own. Values are expanded with
// expansionContext. noPrograms skips "$$exec" and expands the values
// without includes (a user's template); such a template is always the
// text itself, never a file name to be read, whatever hands it on. The
// caller writes the empty line and the body. False when the output could
// not be written.
bool WriteTemplateMessage(TSMTPConnection& context, const std::string& templateText,
                          TSMTPConnection* expansionContext, TMessageFileWriter& output, std::string& from,
                          std::string& to, std::string& subject, TCustomWinSocket* socket, bool noSubject,
                          bool noPrograms);

// The time "%%exec" waits for its program (tests; 0 or less puts back the
// 60 s).
void SetExecCaptureTimeoutForTest(int64_t milliseconds);
// How often the header block or a text of a message file was read by the
// expansion since the process started (tests count work with it).
uint64_t SystemVariablesMessageReads();
