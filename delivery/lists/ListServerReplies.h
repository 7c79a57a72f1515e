// List server replies and confirmations: the report message that answers
// every list-server command, and the file of pending requests that wait for
// a confirmation reply.
//
// Confirmation file: the list server's served-lists file + ".confirm.dat"
// (none without a served-lists file), one request a line ended by CR LF,
// fields "user;list;DOS date-time;token;URL-encoded command line". A token
// is the request message's file name (without its extension for
// subscriptions) followed by "-" and 16 random lower-case hexadecimal
// digits, so only a reader of the confirmation request can confirm it.
// Requests are valid for 4 hours after their stamp (local time of the
// injectable clock).
//
// Locks: AddListConfirmation and ConfirmListRequest take global lock 2 and
// an exclusive flock on the confirmation file for the whole read and
// rewrite, so a request stored meanwhile by this process or another is
// never lost.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "platform/DateTime.h"

class TSMTPConnection;

// The state of one list-server request, kept per message and partly reset
// per command line.
struct TListServerRequest {
  TListServerRequest(TSMTPConnection& c, TAccountRecordView server) : context(c), listServer(server) {}

  TSMTPConnection& context;       // the request message
  TAccountRecordView listServer;  // the list server's record
  std::string serverAddress;      // the list server's address as addressed
  // Decoded headers of the request message, read once.
  std::string replyToHeader, fromHeader, subject;
  // Reply-To and From as written (not decoded, not cut): the sender
  // identity the owner test and the own-address test read.
  std::string replyToRaw, fromRaw;
  std::string requester;        // Reply-To, else From, else the envelope sender
  std::string replyRecipients;  // ";"-list
  std::string user;             // the address a command acts on
  std::string from;             // the sender identity of From
  bool owner = false;           // the requester is an owner
  std::string commandLine;      // at most 255 bytes
  std::string untouchedLine;    // the command line as it came
  std::string listAddress;      // the target list
  TUserSettings target;         // its record (valid once a command found it)
};

// Reply kinds.
enum TListServerReplyKind : uint8_t {
  lsrText = 0,
  lsrHelp = 1,
  lsrLists = 2,
  lsrWhich = 3,
  lsrRecipients = 4,
  lsrSubscribed = 5,
  lsrRights = 6,
  lsrPassword = 7,
  lsrConfirm = 8,
  lsrUnsubscribed = 9,
  lsrRulesUpdated = 10,
};

// The From header value of the list server's replies: the fixed text
// (offsets 1936, 1937) in angle brackets when it has none, else the display
// name and "<" alias "@" the domain of the address as addressed ">".
std::string ListServerReplyFrom(const TListServerRequest& request);

// The number of built-in help lines, and line n (1-based; empty for lines
// without text and outside 1..76).
constexpr int kListServerHelpLineCount = 76;
std::string ListServerHelpLine(int n);

// Composes one reply (kind 0..10, subject "List server report: " + text,
// marked "Auto-Submitted: auto-replied" so that no list server or other
// automatic responder answers it) and delivers it to the request's reply
// recipients; with quiet it is
// written and deleted unsent, except a help reply (kind 1), which is always
// sent. No reply when its file cannot be created in the temporary folder.
void SendListServerReply(TListServerRequest& request, uint8_t kind, const std::string& text, bool quiet);

// The confirmation file of a list server; empty without a served-lists file.
std::string ListConfirmationFile(TAccountRecordView listServer);

// A new token for a request message file name: the name's file part (with
// or without its extension) + "-" + 16 random lower-case hex digits.
std::string NewListConfirmationToken(const std::string& messageFile, bool withExtension);

// Appends a pending request (user: the first ";" item of userText); false
// when nothing was stored (no served-lists file, the file could not be
// locked or written).
bool AddListConfirmation(TAccountRecordView listServer, const std::string& userText, const std::string& list,
                         const std::string& token, const std::string& commandLine, platform::TDateTime time);

// Whether subject carries the token of a pending request (walked from the
// newest; expired entries removed on the way, unreadable stamps kept). On a
// match user, list and commandLine (URL-decoded, "+" a blank, cut to 255)
// receive the request, which leaves the file. A match whose removal could
// not be written answers false (the request stays and runs nowhere).
bool ConfirmListRequest(TAccountRecordView listServer, const std::string& subject, std::string& user,
                        std::string& list, std::string& commandLine);

// Removes entry index by moving the last entry into its place.
void RemoveConfirmationEntry(std::vector<std::string>& entries, size_t index);
