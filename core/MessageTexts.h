// The server's message texts and their localisation.
//
// Every text the server writes into the messages it generates (delivery
// reports, warnings, list-server answers, catalog answers, antivirus and
// monitoring reports) is a process-wide string with a built-in English
// default. 107 of them can be replaced by name in strings.dat in the
// configuration folder; every settings load applies the file.
//
// The texts are held as one immutable set behind a shared pointer: a reader
// takes the set (or one text) as it stands, a reload builds a new set and
// publishes it in one step, so a message under construction never sees a
// text half replaced and a reload never races a reader.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// ---- The named texts -------------------------------------------------------

// The replaceable texts in registration order (the order of kMessageTextDefs).
enum class TMessageText : uint8_t {
  stApprovalRequest, stDeliveryID, stDeliveryNotification, stDeliveryTo, stRelayed, stRelayedTo,
  stRelayedText, stSystemWarning, stServiceMonitorConn, stServiceMonitorData, stDiskSpace, stCPUUsage,
  stMemoryUsage, stRemoteServerMonitorSubject, stRemoteServerMonitorSubjectBack, stRemoteServerDown,
  stRemoteServerDownBack, stRemoteServerDownSince, stRemoteServerDownSinceBack, stReportURL,
  stReportURLLastUpdate, stReportURLSize, stAccountExpire, stDomainExpire, stCatalogMessage, stCatalogFile,
  stCatalogDir, stCatalogDirItem, stCatalogDirDirItem, stCatalogNoPass, stCatalogNoItem, stCatalogNoFile,
  stCatalogNoRights, stDeliveryProblems, stUnknownUser, stMaxList, stMaxSizeString, stRASessionProblems,
  stRASessionProblemsDesc, stWarningSpace, stWarningSpaceText, stWarningDomainSpace,
  stWarningDomainSpaceText, stReturnedMail, stResponseError, stServerDisconnected, stCouldNotSend,
  stInfoMess, stMailRejected, stFollowingAddress, stFollowingAddressTransient, stOriginalMessageAt,
  stCouldNotSSLVerify, stTranscript, stWhileTalkingTo, stConnectionError, stWhileMXTo,
  stCouldNotConnectHost, stCouldNotConnectToDNSServer, stTooManyHops, stWarningOnlyA, stWarningOnlyB,
  stWarnLine, stWarnLineA, stWarnLineB, stVirusAlert, stVirusError, stVirusSystem, stVirusResponse,
  stVirusName, stSenderVirus, stRecipientVirus, stVirusRemoved, stVirusUpdateProblem,
  stVirusUpdateProblemBody, stMailBoxSize, stMailListSize, stRRA, stRRB, stRRC, cLSError, cLSListError,
  cLSChangedModeTo, cLSNoSuchMailingList, cLSBLWLUpdated, cLSJoin, cLSConfirm, cLSConfirmA, cLSLeave,
  cLSNoLeave, cLSAlready, cLSMaxMembers, cLSRights, cLSPassword, cLSNotAllowed, cLSListServer, lsAddress,
  lsAllRecipients, lsAllRecipientsTotal, lsAllLists, lsAllWhich, lsMaxMembers, clsMessageDailyList,
  clsMessages, clsMessageItem, clsMessageDelimiter, stDigestList,
};
inline constexpr size_t kMessageTextCount = 107;

// One replaceable text: its strings.dat name and its built-in default
// ("%s" and "%d" are filled by the producer of the message, in order).
struct TMessageTextDef {
  std::string_view name;
  std::string_view defaultText;
};
// Indexed by TMessageText.
extern const std::array<TMessageTextDef, kMessageTextCount> kMessageTextDefs;

using TMessageTextSet = std::array<std::string, kMessageTextCount>;

// The texts as they stand now: an immutable set that stays valid (and
// unchanged) for as long as the caller holds it. Never null.
std::shared_ptr<const TMessageTextSet> MessageTexts();
// One text, copied from the current set.
std::string GetMessageText(TMessageText id);
// Puts every text back to its built-in default (process start; tests).
void ResetMessageTexts();

// ---- Fixed texts (not replaceable through strings.dat) -----------------------

// Extension lines the SMTP service announces after EHLO ("%s": the size).
inline constexpr std::string_view kSmtpExtensionLines =
    "250-ENHANCEDSTATUSCODES\r\n250-SIZE%s\r\n250-EXPN\r\n250-ETRN\r\n250-ATRN\r\n250-DSN\r\n250-CHUNKING\r\n"
    "250-CHECKPOINT\r\n250-8BITMIME\r\n";
// Marker that switches the CHUNKING announcement off.
inline constexpr std::string_view kChunkingOffMarker = "!CHUNKING";
// Suffix for a bracketed value.
inline constexpr std::string_view kBracketedValueSuffix = " [%s]";
inline constexpr std::string_view kPasswordExpiryWarning =
    "Your password will expire in %s days.\r\nPlease, change your password or contact the postmaster of the "
    "domain.";
// Subject and body of a challenge-response request. The body carries the
// message variables %%from%%, %%to%%, %%subject%%, %%date%% and
// %%to_domain%%, and one "%s" for the confirmation URL.
inline constexpr std::string_view kChallengeResponseSubject =
    "[Challenge Response] Confirm your email by visiting %s";
extern const std::string_view kChallengeResponseBody;
// Log lines of the remote-server watchdog.
inline constexpr std::string_view kWatchdogCheckingHost = "Remote Server Watchdog - checking  host %s, port %s";
inline constexpr std::string_view kWatchdogCheckingURL = "Remote Server Watchdog - checking  URL %s";
// Words of the antispam reports.
inline constexpr std::string_view kReportWordNever = "Never";
inline constexpr std::string_view kReportWordDays = "Days";
inline constexpr std::string_view kReportWordGenuine = "Genuine";

// ---- The named-string registry ---------------------------------------------------

// One registered name: lower-cased, cut to 127 characters; the text it is
// bound to (an index into a TMessageTextSet); a flag byte (always 0).
struct TLocalizationItem {
  std::string name;
  int32_t slot = 0;
  uint8_t flags = 0;
};

// A registry of named strings; its array grows by 100 entries when full.
struct TLocalizationStrings {
  int32_t count = 0;
  std::vector<TLocalizationItem> items;
};

// The registry calls below work on registry, or on the process's default
// registry when it is null (the default one under its own mutex).

// Appends name (lower-cased, cut to 127) bound to slot.
void RegisterNamedString(std::string_view name, int32_t slot, TLocalizationStrings* registry = nullptr);
// Index of the first entry whose stored name equals the lower-cased name
// exactly; -1 when none.
int FindNamedString(std::string_view name, const TLocalizationStrings* registry = nullptr);
// Empties the registry.
void ResetNamedStrings(TLocalizationStrings* registry = nullptr);
// The number of entries of the default registry (tests).
int32_t DefaultNamedStringCount();

// ---- strings.dat -------------------------------------------------------------------

// Decodes a strings.dat value, left to right, outside quotes at the start:
// "'" opens or closes a quoted run, whose characters are appended when it
// closes (so a doubled quote inside a run produces nothing); outside quotes
// "#" and decimal digits append the character of that number modulo 256
// (none for 0 or for "#" without digits); every other character outside
// quotes is ignored; a run still open at the end is dropped.
std::string DecodeQuotedStringLiteral(std::string_view value);

// Applies the lines of a strings.dat text to texts through registry: per
// line (trimmed; empty ones skipped) the name before the first "=" (trimmed,
// any case) and the value between the first and second "=" (trimmed); an
// unknown name, a line without a name or an empty value changes nothing;
// otherwise the decoded value replaces the bound text. A later line for the
// same name wins.
void ApplyMessageTextLines(std::string_view content, const TLocalizationStrings& registry,
                           TMessageTextSet& texts);

// When <configuration folder>strings.dat exists: resets the default
// registry, registers the 107 names in order, then applies the file to a
// copy of the current texts and publishes it. Without the file (or when it
// cannot be read) every text keeps its value. Run by every settings load
// (under global locks 5 then 0).
void LoadMessageTexts();
