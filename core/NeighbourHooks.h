// The routines of message delivery and filtering that the server core and
// the administration interface call. Those folders sit above core, so core
// reaches them through this one table of hooks: every entry starts as the
// neutral answer (no action, false, -1, a failed conversion) and delivery
// and filtering put their own routines in when they are linked in.
//
// Records cross as byte images: an account record is kUserSettingsSize
// bytes, a domain record kDomainSettingsSize, a message context
// kSMTPConnectionSize. A null record pointer means "none".
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/HandOn.h"
#include "core/MessageFilePath.h"
#include "foundation/MimeUnit.h"
#include "platform/Record.h"

constexpr size_t kUserSettingsSize = 2848;
constexpr size_t kDomainSettingsSize = 1177;
constexpr size_t kSMTPConnectionSize = 4567;
constexpr size_t kMigrationCountersSize = 40;
constexpr size_t kSpamDatabaseInfoSize = 528;
// The word database's information record (GetSpamDatabaseInfo): the
// description and the date text, the declared words, the spam and the
// genuine messages, the size of the database file.
struct TSpamDatabaseInfoLayout {
  static constexpr platform::ShortStringField kText{0, 255};
  static constexpr platform::ShortStringField kDate{256, 255};
  static constexpr platform::Int32Field kCounter1{512};
  static constexpr platform::Int32Field kCounter2{516};
  static constexpr platform::Int32Field kCounter3{520};
  static constexpr platform::Int32Field kSize{524};
};
static_assert(platform::AllFitIn<kSpamDatabaseInfoSize, TSpamDatabaseInfoLayout::kText,
                                 TSpamDatabaseInfoLayout::kDate, TSpamDatabaseInfoLayout::kCounter1,
                                 TSpamDatabaseInfoLayout::kCounter2, TSpamDatabaseInfoLayout::kCounter3,
                                 TSpamDatabaseInfoLayout::kSize>);
constexpr size_t kAntivirusEngineInfoSize = 100;
// The antivirus engine information record (GetAntivirusEngineInfo): the
// database date, the version text, the engine's number.
constexpr platform::ShortStringField kAntivirusDate{0, 31};
constexpr platform::ShortStringField kAntivirusVersion{32, 63};
constexpr platform::Int32Field kAntivirusValue{96};
static_assert(platform::AllFitIn<kAntivirusEngineInfoSize, kAntivirusDate, kAntivirusVersion, kAntivirusValue>);

// One message part as the removal of infected parts takes it.
struct TAttachmentInfo {
  std::string name;         // the part's file name
  bool nameCut = false;     // the name was cut (at a control byte, or by a length limit)
  std::string file;         // the file holding its decoded body (a scan's part file, or the message)
  std::string virusName;
  TMessageFilePath messageFile;  // the message it was taken from
  bool notRemovable = false;
  bool written = false;     // the walk created the part's file
  uint8_t state = 0;        // 0 clean, 1 infected and to stay, 2 infected but removable
  int32_t size = 0;         // -1: no file
  bool repaired = false;
  std::string repairedCopy;
};

// The work state the antispam check, the content filters and the rules
// share for one message. Opaque here: the antispam check makes it, the
// content filters read it, ReleaseContentFilterRecord frees it.
struct TContentFilterRecord;

struct TNeighbourHooks {
  // Delivery.
  // Resets a message context image (a delivery record's or a bare one);
  // listsOnly clears only the lists, before the memory is freed.
  void (*ResetConnection)(uint8_t* context, bool listsOnly);
  // Converts the mailbox of a mailbox path field between the POP3 and the
  // IMAP layout (toPOP3: from IMAP to POP3); checkOnly only looks for a
  // message of the source layout, allFolders walks every folder, not only
  // the inbox. True when a message of the source layout was found.
  bool (*ConvertMailboxMessages)(const std::string& path, bool toPOP3, bool checkOnly, bool allFolders);
  bool (*QueryMigrationCounters)(uint8_t* counters /* kMigrationCountersSize */);
  // Writes the welcome message of a new account (a user record) chosen for
  // domain by the definition file; nothing when none applies.
  void (*PlaceWelcomeMessage)(const std::string& definitionFile, const std::string& domain,
                              const uint8_t* account);
  bool (*UpdateCounterFile)(const std::string& path, bool write, uint8_t value);
  void (*SendQuotaWarning)(uint8_t* context, const std::string& recipients, bool mailbox);
  bool (*IsDomainRedirectedUser)(const uint8_t* domainRecord, const std::string& alias);
  bool (*IsAddressInListFile)(const std::string& address, const std::string& listFile);
  // Writes the user statistics report for the dates from..to (filter on
  // the addresses) to fileName, one block per day with perDay; true when
  // written. Domain totals are never asked for here.
  bool (*BuildUserStatisticsReport)(const std::string& from, const std::string& to,
                                    const std::string& filter, const std::string& fileName,
                                    bool perDay);
  bool (*RequestMessageMigration)(bool single, const std::string& user, const std::string& pass,
                                  const std::string& domain, const std::string& bulkBuffer,
                                  bool accountsMode);
  int (*FinishMigration)();
  bool (*MigrateAccountOnLogin)(bool& migrationOn, uint8_t* migrationRecord /* 256 */, bool& queued,
                                uint8_t* account, const std::string& login,
                                const std::string& password, const std::string& peerAddress,
                                uint8_t protocol);

  // Filtering.
  // Rewrites the message files of the parts: each matched part replaced by
  // its repaired file or a notice, or with rename renamed after the name
  // template (every part with matchAll). True when the files were taken
  // into the rewrite. parts may be null.
  bool (*StripInfectedAttachments)(std::vector<TAttachmentInfo>* parts, bool rename, bool matchAll,
                                   const std::string& nameTemplate);
  // Reads (save false) or writes the antispam settings file; an empty name
  // means "spam.dat" in the antispam folder.
  void (*LoadSaveSpamSettings)(const std::string& fileName, bool save);
  // The antispam setting "SpamChallengeConnection" as last loaded or set.
  std::string (*GetSpamChallengeConnection)();
  void (*SetSpamChallengeConnection)(const std::string& text);
  // The antispam setting "SpamChallenge" (1 = on).
  bool (*IsSpamChallengeOn)();
  // The concurrency limit of antispam checks held by the antispam settings
  // (0 = unlimited); the settings defaults give it to processing pool 2.
  int32_t (*GetAntispamProcessingLimit)();
  // The spam folder name (initially "Spam").
  std::string (*GetSpamFolderName)();
  void (*SubmitFolderForSpamIndexing)(uint8_t* context, const std::string& folder, bool isSpam);
  bool (*GetSpamDatabaseInfo)(uint8_t* info /* kSpamDatabaseInfoSize */);
  bool (*InitAntivirusEngines)();
  void (*DoneAntivirusEngines)();
  bool (*AntivirusEnginesLoaded)();
  bool (*GetAntivirusEngineInfo)(uint8_t* info /* kAntivirusEngineInfoSize */);
  // Both conversions set ok to false when they fail.
  std::string (*ConvertRulesToFilterXML)(const std::string& rulesText, int mode, bool& ok);
  std::string (*ConvertFilterXMLToRules)(const std::string& xmlText, int mode, bool& ok);
  bool (*IsPatternGroupReference)(const std::string& text);
  bool (*MatchPatternList)(const std::string& value, const std::string& listRef,
                           const std::string& ipAddress, bool wholeWord, bool caseSensitive,
                           bool substringMode, bool isFile);
  bool (*IsChallengeEnabledForUser)(const std::string& address, const uint8_t* account);
  bool (*IsAntispamEnabledForUser)(const std::string& address, const uint8_t* account);
  bool (*UpdateUserChallengeData)(const std::string& oldAddress, const std::string& newAddress,
                                  int32_t mode);
  bool (*DeleteDomainChallengeData)(const std::string& domainName);
  void (*PurgeSpamFolder)(const uint8_t* account);
  // Signs an outgoing message for its sender's domain; on success the
  // signed copy replaced the file and messageFile names it (neutral: false,
  // the file unchanged).
  bool (*SignOutgoingMessageDKIM)(std::string& messageFile);
  // Removes the field name ("DKIM-Signature: ") from a copy of the message
  // file; path then names the copy, the original deleted with deleteOld
  // (neutral: false, nothing changes).
  bool (*RemoveMessageHeader)(std::string& path, const std::string& name, bool deleteOld, bool nameIsMask);
  // Sets the field name to value in a copy of the message file (added when
  // missing with addIfMissing); path then names the copy, which takes the
  // message's place with deleteOld (neutral: false, nothing changes).
  bool (*SetMessageHeader)(std::string& path, const std::string& name, const std::string& value, bool deleteOld,
                           bool addIfMissing);
  // The sender rewritten for rewritingDomain with the key, in angle brackets
  // (neutral: the sender unchanged).
  std::string (*RewriteSenderSRS)(const std::string& key, const std::string& sender,
                                  const std::string& rewritingDomain);
  // One antispam setting's value by its spam.dat key (neutral: the value of
  // the key's line as last read, else the setting's default).
  std::string (*GetAntispamSettingText)(const std::string& key);
  // The names of the antispam reason bits, with their details when a
  // message context record (kSMTPConnectionSize bytes) is given (neutral:
  // empty).
  std::string (*GetSpamReasonText)(uint16_t reasons, const uint8_t* context);
  // The attachment names of the context's message file, comma-separated
  // (neutral: empty).
  std::string (*GetAttachmentNames)(const TMessageFilePath& messageFile);
  // True when the sender is in the instant-message roster of the account
  // (neutral: false).
  bool (*IsSenderInIMRoster)(const uint8_t* account, const std::string& sender);
  // The account's rules for one recipient (index) of the message context
  // record (kSMTPConnectionSize bytes); false when the message must not be
  // delivered to the account (neutral: true).
  bool (*ApplyAccountRules)(uint8_t* context, const uint8_t* account, const std::string& domain, int32_t index,
                            bool forwarded, const std::string& bypassFile);
  // Applies header edit lines to the context's message file: a changed copy
  // becomes the context's message file; with deleteOld the file before the
  // first edit is deleted (a working copy), later edits always delete theirs
  // (neutral: nothing changes).
  void (*EditMessageHeaders)(uint8_t* context, const std::string& edits, bool deleteOld);

  // ---- Account types: executable accounts and filter plug-ins ----
  // Content filters of an XML file as an opaque list; false (filters null)
  // when the file holds none (neutral: false, no filter).
  bool (*LoadContentFilters)(const std::string& fileName, std::shared_ptr<void>& filters);
  // The conditions of the filter at index of a loaded list hold for the
  // message; record is the work record shared by the conditions of one
  // message, null for a fresh one (neutral: false, no match).
  bool (*EvaluateFilterConditions)(uint8_t* context, const void* filters, size_t index, void* record);
  // The external filter of content filters (neutral: false).
  bool (*ExecuteExternalFilter)(uint8_t* context, uint8_t filterType, const std::string& target);
  // Makes a hand-on of the message outside the installation (a filter
  // action's program, library or URL call), named name, once for the queue
  // entry being delivered: one an earlier try of the entry made is not made
  // again (true); else run is called and, when it answers true (it was
  // made), recorded. Its answer (neutral: run's answer).
  bool (*RunOnceForEntry)(const std::string& name, const std::function<bool()>& run);
  // Calls a filter library's entry point with the message; true when one
  // was called, verdict its answer (neutral: false, verdict false).
  bool (*CallFilterLibrary)(uint8_t* context, const std::string& libraryPath, bool callerCleans, bool& verdict);
  // Fetches the URL with the message's values put in; true when the server
  // answered with a body (neutral: false).
  bool (*CallFilterURL)(uint8_t* context, const std::string& url, bool noIncludes);
  // Calls an extended filter plug-in entry point (int32_t(void*, void*,
  // int32_t*)) with the 768-byte message block; context may be null. The
  // plug-in's value; reply the SMTP reply it gave, else empty (neutral: 0,
  // nothing called).
  int32_t (*CallExtendedFilterPlugin)(void* entry, const uint8_t* block, uint8_t* context, std::string& reply);
  // The recipient list of a context ("<a@b>;<c@d>;"; neutral: empty).
  std::string (*GetContextRecipients)(const uint8_t* context);
  // True when an item of the address-list file (a full path) matches the
  // context's sender, recipients or peer, as the bypass lists read it
  // (neutral: false; a missing file matches nothing).
  bool (*MatchContextAddressListFile)(const uint8_t* context, const std::string& file);
  // The session's peer address of a context (neutral: the stored one).
  std::string (*GetContextPeerAddress)(const uint8_t* context);
  // Account types: notification accounts' conditions. Each call works on a
  // fresh content-filter work record of its own, released before it
  // returns; context is a message context record (kSMTPConnectionSize).
  // The conditions of the first filter of the content-filter file fileName
  // hold for the message; false when the file holds no filter (neutral:
  // false, no filter).
  bool (*EvaluateFirstContentFilter)(uint8_t* context, const std::string& fileName);
  // One body or attachment condition (kinds 6, 8, 13, 14, 17, 18, 21) on the
  // context's message file (neutral: false, no match).
  bool (*EvaluateBodyCondition)(uint8_t* context, uint8_t kind, uint8_t comparison, const std::string& text,
                                uint8_t modifiers);
  // One header condition of that kind; value is the text tested for the
  // kinds that test a given text (neutral: false, no match).
  bool (*EvaluateHeaderCondition)(uint8_t* context, uint8_t kind, uint8_t comparison, uint8_t modifiers,
                                  const std::string& value, const std::string& conditionText);
  // The incoming pipeline's filter stages (the filter pipeline feature).
  // Every context is a message context image (kSMTPConnectionSize bytes).
  // The antispam check: leaves the work record it made in record, or null
  // when the message bypassed the check (neutral: no check, no record).
  void (*CheckMessageForSpam)(uint8_t* context, TContentFilterRecord*& record);
  // Frees a work record CheckMessageForSpam made; null is ignored.
  void (*ReleaseContentFilterRecord)(TContentFilterRecord* record);
  // The antispam finalization: false refuses the message; held tells that
  // it was held for challenge-response (neutral: true, not held).
  bool (*FinishSpamCheck)(uint8_t* context, bool& held);
  // The policy for a spam message when OutgoingRules is not 0: false
  // refuses it (neutral: true).
  bool (*ApplyOutgoingSpamPolicy)(uint8_t* context);
  // The content filters: true when the message is to be rejected; reply and
  // customReply may be set; record may be null (neutral: not rejected).
  bool (*ApplyContentFilters)(uint8_t* context, std::string& reply, bool& customReply,
                              TContentFilterRecord* record);
  // The server rules: false when the message may not pass; title receives
  // the title of a matching rule (neutral: it passes).
  bool (*ApplyMessageRules)(uint8_t* context, std::string& title);
  // Adds address to the tarpit list with the source letter for minutes (0:
  // the default time); true when written (neutral: nothing, false).
  bool (*AddTarpitEntry)(const std::string& address, char source, int32_t minutes);
  // Whether the filter plug-in list exists (neutral: false).
  bool (*AreFilterPluginsLoaded)();
  // The static filter plug-ins over the message file: 0 when none objected,
  // else the first plug-in's value with reply set (neutral: 0).
  int32_t (*RunFilterPlugins)(const std::string& messageFile, std::string& reply, uint8_t* context);
  // The antivirus scan: true when the message is infected and was not
  // cleaned (the virus name is left in the context); errorCode is passed on
  // to the notifications; logKind is the kind of the "Virus found" line
  // (neutral: false, not scanned).
  bool (*ScanMessageForViruses)(uint8_t* context, const TMessageFilePath& messageFile, uint32_t& errorCode,
                                uint8_t logKind);
  // Incoming queue.
  // Stops the queue workers: none starts meanwhile, the running ones end
  // after their current message and are joined (neutral: nothing).
  void (*StopIncomingQueueThreads)();
  // Mailing lists: the sender check of members-only lists.
  // Whether address is a rewritten (SRS) sender address (neutral: false,
  // the sender is taken as it is).
  bool (*IsSRSAddress)(const std::string& address);
  // The address a rewritten sender address stands for (neutral: address
  // unchanged).
  std::string (*ReverseSRSAddress)(const std::string& address);
  // List server: the rules lines the BL and WL commands edit.
  // Splits one line of a rules file: 0 a level-only line, 1 an address
  // pattern, 2 coded conditions; ruleText, level, currentLevel and
  // actionText receive its parts (neutral: 0, the line as text).
  uint8_t (*ParseRuleLine)(const std::string& line, std::string& ruleText, uint8_t& level, uint8_t& currentLevel,
                           std::string& actionText);
  // Mailing-list distribution threads.
  // Waits until every running list distribution has ended; the library's
  // Done calls it before the queue workers stop (neutral: nothing).
  void (*WaitForListThreads)();
  // Collected messages: the rules file of a remote account.
  // Runs one rules file with message-wide scope over the context's message;
  // false when the message may not pass; a rule may set the context's
  // discard flag; title (may be null) receives a matching rule's title
  // (neutral: true, nothing discarded).
  bool (*ApplyRulesFile)(uint8_t* context, const std::string& rulesPath, std::string* title,
                         const std::string& bypassPath, bool contentAvailable);
  // Client sessions of remote accounts.
  // Waits until every running POP3 and IMAP client session has ended and
  // frees those nobody waits for (neutral: nothing).
  void (*StopClientSessions)();

  // ---- The antispam finalization's calls into delivery ----
  // Folds the recipients' verdicts into the message-wide fields when every
  // recipient has one and all agree (neutral: nothing).
  void (*MergeContextRecipientVerdicts)(uint8_t* context);
  // The verdict (TRecipientVerdict) of the recipient at index, 0 when it has
  // none, and its change (neutral: 0, nothing changes).
  uint8_t (*GetContextRecipientVerdict)(const uint8_t* context, size_t index);
  void (*SetContextRecipientVerdict)(uint8_t* context, size_t index, uint8_t verdict);
  // Replaces the header field name ("Subject: ") of the context's message
  // file, adding it when missing: the changed copy becomes the context's
  // message file and the previous file is deleted. True when the copy was
  // written (neutral: false, nothing changes).
  bool (*SetContextMessageHeader)(uint8_t* context, const std::string& name, const std::string& value);
  // text with the context's system variables expanded; no file is included
  // and no program run (neutral: text unchanged).
  std::string (*ExpandContextVariables)(uint8_t* context, const std::string& text);
  // A recipient list an administrator wrote, filled from the context's
  // message by delivery's one recipient routine (ExpandRecipientItems): split
  // into its items before expansion (no file included, no program run), an
  // item a message value filled is the one address parsed from it, or is
  // left out. With copyList the result is for CopyOrForwardMessage: folder
  // items kept, the items a value filled between value marks. The items
  // joined by ";" (neutral: list unchanged).
  std::string (*ExpandContextRecipients)(uint8_t* context, const std::string& list, bool copyList);
  // Copies messageFile into each folder item of a ";"-list and forwards it
  // to the other items; with a null context the forward goes out as a new
  // message from "<>" (neutral: nothing).
  void (*CopyOrForwardMessage)(uint8_t* context, const TMessageFilePath& messageFile, const std::string& list,
                               uint8_t mailboxType, bool spam);

  // ---- Challenge-response's calls into delivery ----
  // Adds reason bits to the word flags of the recipient at index (neutral:
  // nothing changes).
  void (*AddContextRecipientWordFlags)(uint8_t* context, size_t index, uint16_t flags);
  // A new message from envelopeSender: a file in the temporary folder with
  // the system-message header lines (From, To, Subject), then rest (the
  // other header lines, the empty line, the body), delivered to recipients
  // with these queue flags, as an answer to the message of origin (a
  // message context image), which must be one that may be answered
  // automatically (core/AutomaticAnswer.h). True when delivered or refused
  // as such an answer (neutral: false, nothing sent).
  THandOn (*SendGeneratedMessage)(const std::string& envelopeSender, const std::string& from, const std::string& to,
                               const std::string& subject, const SMTPData& rest, const std::string& recipients,
                               int32_t queueFlags, const uint8_t* origin);
  // ---- Content filters: the message format test ----
  // True when one of the format tests (bits: 1 bare LF, 2 an embedded
  // end-of-data line, 4 Ctrl-Z, 8 NUL byte) hits on the context's message
  // file (neutral: false).
  bool (*CheckMessageFormat)(const uint8_t* context, int32_t tests);
  // ---- Virus reports' and quarantine's calls into delivery ----
  // Delivers messageFile as a new message: a fresh context with the
  // envelope sender, message id and nesting depth, made about the message
  // of origin (a message context image; null for none): one that goes to
  // its sender answers it and is judged as an answer (neutral: false).
  THandOn (*DeliverFileAsNewMessage)(const std::string& envelopeSender, const TMessageFilePath& messageFile,
                                     const std::string& messageId, uint16_t depth, const std::string& recipients,
                                     bool deleteAfter, const uint8_t* origin);
  // The header block of a system message from and to, with Message-Id,
  // without Subject and Content-Type fields (neutral: empty).
  THeaderBlock (*SystemMessageHead)(const std::string& from, const std::string& to);
  // One template line expanded for a working context image (fields only)
  // with the session of context; includes allowed (neutral: unchanged).
  std::string (*ExpandWorkingContextLine)(const uint8_t* work, const uint8_t* context, const std::string& line);
  // Writes reportFile anew as a plain template message: the template's
  // header directives, the system-message header, an empty line and its
  // lines (neutral: false, the file untouched).
  bool (*WriteTemplateReportFile)(const uint8_t* work, uint8_t* context, const std::string& templateFile,
                                  const TMessageFilePath& reportFile, const std::string& from, const std::string& to,
                                  const std::string& subject);
  // ---- The content-filter stage's calls into delivery ----
  // Each works on the record owning the context image (kSMTPConnectionSize);
  // a bare image has no recipients.
  // Rewrites the message file with clean line ends; the context's message
  // path follows the rewrite (neutral: false, nothing changes).
  bool (*FixContextLineEnds)(uint8_t* context);
  // Delivers a new context holding the nesting depth, message path, envelope
  // sender, message id, spam and genuine flags, spam action and bypass bits
  // of context to recipients; the file is kept; direct as DeliverMessage
  // (neutral: false, nothing sent).
  THandOn (*DeliverContextCopy)(uint8_t* context, const std::string& recipients, bool direct);
  // SendSystemMessage with the context (neutral: nothing sent).
  void (*SendContextSystemMessage)(uint8_t* context, const std::string& from, const std::string& to,
                                   const std::string& subject, const std::string& body, bool bodyIsFile,
                                   uint8_t imMode, bool nullSender);
  // One header edit of the context's message file: op 0 replaces the field
  // name ("X-A: "), 1 adds it, 2 removes it, 3 removes every field matching
  // the mask; the changed copy becomes the context's message file, the one
  // before deleted with deleteOld (neutral: false, nothing changes).
  bool (*EditContextHeaderField)(uint8_t* context, int op, const std::string& name, const std::string& value,
                                 bool deleteOld);
  // Header and footer text files written into the message; the new file
  // becomes the context's message file (neutral: false, nothing changes).
  bool (*AddContextHeaderFooter)(uint8_t* context, const std::string& headerFiles,
                                 const std::string& footerFiles);
  // Every named part and uuencoded block replaced by an empty part (neutral:
  // nothing changes).
  void (*StripContextAttachments)(uint8_t* context);
  // The message's parts written into folder (ending in "\"); an existing
  // file is replaced with overwrite, else the part gets a unique name. The
  // full names of the files written (neutral: none).
  std::vector<std::string> (*ExtractContextAttachments)(uint8_t* context, const std::string& folder,
                                                        bool overwrite);
  // Every recipient's flags attribute, target folder attribute; a copy into
  // folder of every recipient's mailbox (neutral: nothing).
  void (*SetContextRecipientsFlags)(uint8_t* context, int32_t flags);
  void (*SetContextRecipientsFolder)(uint8_t* context, const std::string& folder);
  void (*CopyToContextRecipientsFolder)(uint8_t* context, const std::string& folder);
  // ---- Rules files' calls into delivery ----
  // The recipient at index gets folder and header edits (each when not
  // empty) and flags ORed into its flags (when not 0) (neutral: nothing).
  void (*SetContextRecipientRuleAttributes)(uint8_t* context, size_t index, const std::string& folder,
                                            const std::string& headerEdits, int64_t flags);
  // Delivers a copy to a ";"-list: the context's message file, or with
  // messageText that text saved as a new temporary file (deleted after).
  // False when nothing went to delivery (neutral: false).
  THandOn (*ForwardRuleCopy)(uint8_t* context, const std::string& recipients, const SMTPData* messageText);
  // A copy for the recipient at index in folder of its mailbox (neutral:
  // false).
  THandOn (*StoreRuleFolderCopy)(uint8_t* context, size_t index, const std::string& folder);
  // The "$$" header directives of a message text put into its header;
  // directive values are expanded for context, none without one (neutral:
  // text unchanged).
  void (*ApplyMessageHeaderDirectives)(uint8_t* context, std::string& text);
};

// The table; filled with the neutral answers at start.
TNeighbourHooks& NeighbourHooks();
// Puts every entry back to its neutral answer, then runs the installers of
// the folders linked in (tests).
void ResetNeighbourHooks();
// A folder above core puts its routines into the table through an
// installer: run at once and again by every ResetNeighbourHooks. Call it
// from a static initialiser; the answer is always true.
bool AddNeighbourHooksInstaller(void (*install)(TNeighbourHooks& hooks));

// The Bayesian auto-learning switch: set from the paths file at every
// settings load, read by the antispam stage.
void SetBayesianAutoLearningOff(bool off);
bool BayesianAutoLearningOff();
