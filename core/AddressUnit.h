// Small routines of the server core used by delivery, filtering, the
// upgrade tasks and the automation objects: date texts, the one address of
// a message value, the syntax check of an SMTP path argument, filter
// condition expressions, the server's own host name, a DNS self-test,
// network shares, deleting old files, telling the services to reload or
// that an upgrade starts, closing the database connection, and the
// reaction to an antivirus update message.
//
// (The server title for a host name is GetServerTitle of core/CommandUnit.h.)
//
// Only ProcessAntivirusUpdateMail keeps state (the last message path, under
// its own mutex); the rest keep none. Nothing here raises.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "platform/Record.h"

// ---- Date texts ----------------------------------------------------------

// Fields 0, 1 and 2 of text split at "/" (trimmed) as year, month and day;
// 0 when a field is not a number or they make no valid date.
platform::TDateTime TextToDateYMD(const std::string& text);

// year "/" month "/" day, month and day with two digits ("2008/02/05"); the
// time of day is ignored. A date of 0 gives an empty text with emptyForZero;
// a date outside the years 1 to 9999 (or not a number) gives an empty text.
std::string DateToTextYMD(bool emptyForZero, platform::TDateTime date);

// ---- The address of a message value ------------------------------------

// The one address an answer, notice, report or forward may go to when it is
// taken from a message value (a header field's decoded text, an envelope
// address, a template item a value filled): ParseSingleAddress of value, the
// bare address. "" when the value holds no address, several, or one that a
// notification gateway would take for its own ("xmpp:" or "sms:" in it) or
// a copy list for a folder (a "\" in it); a value that is not blank is then
// logged to the SMTP log as what + " holds no single address: " + the value
// (control characters shown as "?", at most 200 characters).
std::string MessageValueAddress(std::string_view value, const std::string& what);

// ---- SMTP path arguments -------------------------------------------------

// Checks the argument of a MAIL FROM or RCPT TO command. False with reply
// set to the SMTP reply (at most 255 characters) when it is empty, holds
// unbalanced "<" ">" or "[" "]", lacks a domain while domainRequired ("<>"
// passes), ends its first "@" or has a domain part that is neither a valid
// domain name nor a text with ":". True otherwise (reply unchanged).
bool CheckSMTPAddressSyntax(const std::string& address, std::string& reply, bool domainRequired);

// The fixed reply texts (the "%s" of the last two are filled by the check).
constexpr const char* kSMTPReplySyntaxError = "501 5.5.4 Syntax error in parameters scanning";
constexpr const char* kSMTPReplyUnbalanced = "501 5.5.2 %s... Unbalanced \"%s\"";
constexpr const char* kSMTPReplyDomainRequired = "501 5.5.2 %s... Domain name required";

// ---- Filter condition expressions -----------------------------------------

// One condition's token: "&" (isAnd) or "|" when withOperator, openCount
// "(", the byte 0 or 1 (not the digit), closeCount ")"; cut to 255 bytes.
std::string AppendConditionToken(bool value, bool isAnd, int32_t openCount, int32_t closeCount, bool withOperator);

// Evaluates joined tokens left to right without precedence (a | b & c is
// (a | b) & c); a parenthesised group is one operand. An unmatched ")" ends
// the evaluation; groups still open at the end close there. Bytes other
// than 0, 1, "&", "|", "(" and ")" are skipped. Empty text gives false.
bool EvaluateConditionExpression(const std::string& text);

// ---- The server and the network -------------------------------------------

// The first item of the server IP address list (settings offset 1176, text
// before the first ";"), trimmed; "localhost" when empty.
std::string GetLocalServerHost();

// The host whose MX records TestDNSResolution asks for.
constexpr const char* kDNSResolutionTestHost = "iana.org";

// True when an MX query for kDNSResolutionTestHost through the configured
// resolver succeeds with reply code 0 and at least one answer.
bool TestDNSResolution();

// Connects the network shares of the paths file's line 5: items separated
// by "|" (trimmed, empty ones skipped), each share;user;password (fields
// trimmed) handed to MapNetworkShare. Failures are ignored.
void ConnectNetworkShares(const std::string& items);

// ---- Old files --------------------------------------------------------------

// Deletes the old files of a folder. folderSpec is the folder and an
// archive sub-path joined by ";" (the folder made to end in "\", the
// sub-path trimmed); an empty folder does nothing. Files are listed with the
// mask "*" + extension (case-insensitive); with recursive and an extension
// other than "" and ".*" every file is listed and its extension must equal
// extension exactly, and subfolders are processed with their name added to
// the folder and to the sub-path. Names beginning with "." and symbolic
// links are skipped. A file is taken when its lower-cased name begins with
// nameFilter and whole days of (its last write + days) are not after today
// (local time, injectable clock): days 0 takes every file dated today or
// earlier. With archive set the file is first appended to that ZIP archive
// (entry name sub-path + file name) and kept when that fails; then it is
// deleted (tracked, see core/FolderSizeUnit.h). Errors end the walk
// silently. Names are 8-bit text.
void DeleteOldFiles(const std::string& folderSpec, bool recursive, const std::string& extension, int32_t days,
                    const std::string& nameFilter, const std::string& archive);

// ---- Services and the database -----------------------------------------------

// The reload message (1280, wparam 0) through the service socket of SMTP,
// POP3, IM and GroupWare, then Control when includeControl.
void NotifyServiceWindowsReload(bool includeControl);

// The upgrade-starting message (1280, wparam 257) as a service message to
// SMTP, POP3, IM, GroupWare and Control in that order, then
// CloseDatabaseConnection, whose result it returns.
bool SignalServicesBeforeUpgrade();

// When the database back end is loaded: DBDoneConnection within the
// database pool; true when it returned. False when it raised, is missing or
// the back end is not loaded. The library stays loaded.
bool CloseDatabaseConnection();

// ---- Antivirus update messages ------------------------------------------------

// message is a delivery context record; only its message file path (a
// short string at offset 0) is read. 0 when that path equals the one of the
// previous call (process-wide), or when the message's Subject does not
// begin with "antivirus active update" (any case). Otherwise asks the
// Control service to update the antivirus now (message 1280, wparam 3),
// logs "Active Update activated" or "Active Update could not be activated"
// (log kind 0, source "SYSTEM") and returns the service's answer.
int32_t ProcessAntivirusUpdateMail(platform::RecordView message);
