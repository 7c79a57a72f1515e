// Instant messages and the small texts of the IM, SIP and groupware code:
//  - the hand-off of a message to an "xmpp:" address: the account's last
//    presence, the XMPP message stanza and the IM service's named request
//    "IMSendMessage";
//  - text tables (room texts, SIP call names, vCard and vCalendar words);
//  - header routines for a SIP or mail message held as one text, its header
//    lines separated by CR LF.
//
// Header names are passed with their colon and blank ("Via: ") and are
// matched ignoring ASCII case, only at the start of a line of the header
// block (never on the first line, never in the body). A name that is empty
// or holds a CR or LF names no header. The routines take time linear in the
// text and never read past it.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/AccountRecord.h"

// ---- Text tables ---------------------------------------------------------------

inline constexpr std::array<std::string_view, 3> kIMRoomTexts = {
    "%s has arrived", "%s has left", "%s has changed nickname to %s"};
inline constexpr std::string_view kCallDialerName = "calldialer";
// The double quotes are part of the text.
inline constexpr std::string_view kCallDialerDisplayName = "\"Call Dialer\"";
inline constexpr std::array<std::string_view, 2> kSIPCallDirections = {"IN", "OUT"};
inline constexpr std::array<std::string_view, 7> kSIPCallStatuses = {
    "ANSWERED", "BUSY", "NOANSWER", "CANCELLED", "FAILED", "ERROR", ""};
inline constexpr std::array<std::string_view, 8> kVCardAddressTypes = {
    "", "DOM", "INTL", "POSTAL", "PARCEL", "HOME", "WORK", "PREF"};
inline constexpr std::array<std::string_view, 15> kVCardTelephoneTypes = {
    "", "PREF", "WORK", "HOME", "VOICE", "FAX", "MSG", "CELL", "PAGER", "BBS", "MODEM", "CAR", "ISDN", "VIDEO", "SECR"};
inline constexpr std::array<std::string_view, 13> kVCardEmailTypes = {
    "INTERNET", "AOL", "AppleLink", "ATTMail", "CIS", "World", "IBMMail",
    "MCIMail", "POWERSHARE", "PRODIGY", "TLX", "X400", "PREF"};
inline constexpr std::array<std::string_view, 3> kVCalendarClasses = {"PUBLIC", "PRIVATE", "CONFIDENTIAL"};
inline constexpr std::array<std::string_view, 11> kVCalendarParticipationStates = {
    "", "ACCEPTED", "NEEDS-ACTION", "SENT", "TENTATIVE", "CONFIRMED",
    "DECLINED", "COMPLETED", "DELEGATED", "FREE", "OUT-OF-OFFICE"};
inline constexpr std::array<std::string_view, 4> kVCalendarRoles = {"ATTENDEE", "ORGANIZER", "OWNER", "DELEGATE"};
inline constexpr std::array<std::string_view, 4> kVCalendarComponents = {"VEVENT", "VTODO", "VJOURNAL",
                                                                        "VFREEBUSY"};
inline constexpr std::array<std::string_view, 4> kVCalendarAlarmActions = {"AUDIO", "DISPLAY", "EMAIL",
                                                                          "PROCEDURE"};

// ---- Instant messages -------------------------------------------------------------

// The presence file below an account's mailbox folder.
constexpr const char* kIMPresenceFile = "~im\\last.dat";
// Namespaces of the stanza's nick child and delayed-delivery child.
constexpr const char* kXMPPNickNamespace = "http://jabber.org/protocol/nick";
constexpr const char* kXMPPDelayNamespace = "jabber:x:delay";

// One extra attribute of the stanza's top element.
struct TIMMessageAttribute {
  std::string name;
  std::string value;
};
using TIMMessageAttributes = std::vector<TIMMessageAttribute>;

// True when "xmpp:" occurs anywhere in text (case-sensitive).
bool ContainsXmppScheme(std::string_view text);

// Looks the account of address up (with the domain rules). Found: true,
// presencePath = its mailbox folder + "~im\last.dat", presence = the file's
// trimmed content as an integer (0 when missing or empty; 0 means
// offline). An account without a mailbox folder has an empty path and
// presence 0. Not found (or a failure): false, empty path, presence 0;
// account then holds nothing of use.
bool GetIMLastPresence(const std::string& address, TAccountRecordSpan account, std::string& presencePath,
                       int32_t& presence);

// The recipient of a message to address to: its bare address, or for an
// "xmpp:" address the text after "xmpp:" cut before a "?". onlineOnly is
// set when the query (after the first "?", up to the first ";") is exactly
// "online".
std::string IMMessageTarget(const std::string& to, bool& onlineOnly);

// The stanza (no declaration, no indentation): element elementName
// ("message" when empty) with the attributes from (the bare address of
// from), to, type and the extra ones (a later one of the same name replaces
// an earlier; entries whose name is no XML name are left out; empty values
// are dropped), then the children nick (when from holds "<" after its first
// character: the text before it without double quotes), subject (when not
// empty), body, and x (delayed delivery, stamped stampUtc as
// "yyyymmddThh:nn:ss") when the body is not empty and offline is set;
// extraXML last, as it is. Texts are escaped, 8-bit text converted to
// UTF-8. Empty when elementName is no XML name.
std::string BuildInstantMessageStanza(const std::string& from, const std::string& target,
                                      const std::string& subject, const std::string& body,
                                      const std::string& messageType, const std::string& extraXML,
                                      const std::string& elementName, const TIMMessageAttributes& attributes,
                                      bool offline, int64_t stampUtcSeconds);

// Hands a message to the IM service ("IMSendMessage": the target, the bare
// address of from, the stanza). Nothing is sent when the recipient has no
// account, when "?online" was asked and the recipient is offline, or when
// elementName is no XML name. True exactly when the IM service took the
// request (the request was written and its reply read).
bool SendInstantMessage(const std::string& from, const std::string& to, const std::string& subject,
                        const std::string& body, const std::string& messageType, const std::string& extraXML,
                        const std::string& elementName, const TIMMessageAttributes& attributes);

// ---- Header lines of a message text --------------------------------------------------

// With firstOnly and firstListValue the first item of GetHeaderListFromText.
// Otherwise the value (rest of the line, trimmed) of each line of that name,
// in order: with firstOnly only the first, as it is; else each followed by
// CR LF. Empty when there is none.
std::string GetSIPHeaderValue(std::string_view text, std::string_view name, bool firstOnly, bool firstListValue);

// The values of every line of that name, split at each "," outside double
// quotes (a quote left open closes at the end of its line), trimmed, empty
// ones dropped, in order. True when there is at least one.
bool GetHeaderListFromText(std::string_view text, std::string_view name, std::vector<std::string>& list);

// With firstOnly and firstListValue: SplitHeaderInText. Otherwise removes
// the first line of that name (firstOnly) or all of them, each through its
// line feed. True when something was removed.
bool RemoveHeaderFromText(std::string& text, std::string_view name, bool firstOnly, bool firstListValue);

// Removes the first value of a comma-separated header: every line of the
// header goes and the remaining values come back, one line each, at the end
// of the header block. True when a line of that name existed.
bool SplitHeaderInText(std::string& text, std::string_view name);

// Inserts name + value + CR LF. The value is trimmed and written by the one
// header writer (FoldHeaderValue), so it stays in its own field. With
// beforeExisting the line goes before the first line of that name, or, when
// there is none, at the start of the second line; otherwise before the
// empty line that ends the header block. Without such a line it goes at the
// end of the text (after a CR LF of its own when the text's last line has
// no line feed). True; false (text unchanged) for a name that names no
// header.
bool InsertHeaderIntoText(std::string& text, std::string_view name, std::string_view value, bool beforeExisting);

// RemoveHeaderFromText, then with a non-empty value InsertHeaderIntoText
// (before the existing lines when firstOnly) and its result; with an empty
// value the removal's result.
bool ReplaceHeaderInText(std::string& text, std::string_view name, std::string_view value, bool firstOnly,
                         bool firstListValue);
