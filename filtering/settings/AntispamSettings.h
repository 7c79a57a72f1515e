// The antispam settings: the 134 values kept in spam.dat, described by one
// table of rows (key, type, default, conversion, kept) that reading,
// writing, the tool and the tests all walk; the values derived from them;
// and the reload flags a read sets for the rule and word-database stages.
//
// The values live in an immutable snapshot. A read builds a new snapshot
// from the current one and swaps it in whole, so a reader (a message check)
// takes no lock and keeps one consistent set of values for as long as it
// holds its pointer.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// How a value is held and written.
//  Flag: 0 or 1, read as true only when TextToInteger gives exactly 1.
//  Integer: 32-bit, TextToInteger. Byte: as Integer, kept in 8 bits.
//  Points: a double, written with two decimals, read with "." or ",".
//  Text: the value after "=", trimmed. Time: hour ":" minute, written "h:nn".
enum class TSpamValueType : uint8_t { Flag, Integer, Byte, Points, Text, Time };

// The conversion a row applies on top of its type.
//  Percentage: an integer percentage held as a fraction (90 -> 0.9).
//  Hundredths: an integer number of points held in hundredths (10 -> 1000).
//  KeywordList: lower-cased; one character or none is stored empty.
//  LowerList: lower-cased. StopList: lower-cased, blanks removed, written
//  without leading or trailing ";". NoBlanks: blanks removed.
//  TrailingSlash: "/" appended when missing. PathSeparators: "/" read as "".
enum class TSpamConversion : uint8_t {
  None, Percentage, Hundredths, KeywordList, LowerList, StopList, NoBlanks, TrailingSlash, PathSeparators
};

struct TSpamSettingRow {
  const char* key;          // as written in spam.dat
  TSpamValueType type;
  const char* defaultText;  // the default as the file would hold it
  TSpamConversion conversion;
  bool kept;                // carried only: read and written, used by no check here
};

constexpr size_t kSpamSettingCount = 134;

// The rows in the order the file is written.
const std::array<TSpamSettingRow, kSpamSettingCount>& SpamSettingRows();
// The row index of a key, compared without ASCII case; -1 when unknown.
int FindSpamSettingRow(std::string_view key);

// Row indices by name, in table order.
enum TSpamKey : uint8_t {
  kSpamBayesian,
  kSpamBayesianNoTag,
  kSpamBayesianIgnoreMissing,
  kSpamBayesMaxWords,
  kSpamBayesCompactDays,
  kSpamPercentage,
  kAddSubject,
  kAddSubjectString,
  kOutgoingRules,
  kArchiveIndexedMessages,
  kIgnoreMessagesLarger,
  kIndexGenuineAuth,
  kMaxIndexMessagesPerDay,
  kBypassLocalIPs,
  kBypassKeywords,
  kBlockKeywords,
  kBlockKeywordScore,
  kBypassLocalDomains,
  kWordStopList,
  kUseSpamFolder,
  kDeleteSpamMailOlder,
  kSpamUseIMAP,
  kSpamBypassNonUsers,
  kSpamBypassGroupware,
  kSpamBypassIMRoster,
  kSpamSkipBypassLocalUntrusted,
  kSpamIMAPFolder,
  kSpamMaxThreads,
  kSkipIndexingForCharsets,
  kCharsetSpam,
  kMissingCharset,
  kSpamUpdate,
  kSpamUpdateDays,
  kSpamUpdateTime,
  kSpamUseCustomDB,
  kSpamUpdateURL,
  kSpamUpdateProxy,
  kSpamFilterRecords,
  kSpamHTMLExternalURL,
  kSpamHTMLNoText,
  kSpamHTMLScript,
  kSpamHTMLEqual,
  kSpamHTMLEmbeddedImage,
  kSpamBlankMail,
  kSpamReceivedHeader,
  kSpamReset,
  kSpamRefuse,
  kSpamRefusePath,
  kSpamHTMLOtherFilters,
  kSpamNoSenderDomain,
  kSpamNoSenderDomainScore,
  kSpamHELOIP,
  kSpamHELOIPScore,
  kSpamRemoteSMTP,
  kSpamRemoteSMTPScore,
  kSpamRemoteSMTPConnectTimeout,
  kSpamChallenge,
  kSpamChallengeLocalDomains,
  kSpamChallengeMoveToSpam,
  kSpamAddOutgoing,
  kSpamChallengeMarked,
  kSpamChallengeUnMarked,
  kSpamChallengeManual,
  kSpamChallengeExpires,
  kSpamChallengeURL,
  kSpamChallengeConnection,
  kSpamChallengeEmailFrom,
  kSpamChallengeMailFrom,
  kSpamReportMailFrom,
  kSpamReportMailSender,
  kSpamReportLogs,
  kSpamChallengePerc,
  kSpamChallengeOldCompatibility,
  kSpamChallengeSpam,
  kSpamChallengeGenuine,
  kSpamChallengeSeparateUsers,
  kSpamChallengeSAPerc,
  kSpamChallengeSASpam,
  kSpamChallengeSAGenuine,
  kSpamChallengeSendOnce,
  kSpamChallengeFont,
  kSpamChallengeFontSize,
  kSpamAssassinEnabled,
  kSpamAssassinMarked,
  kSpamAssassinRulesPath,
  kSpamAssassinRulesStats,
  kSpamAssassinReporting,
  kSpamAssassinThreadRegex,
  kSpamAssassinNoCustom,
  kSpamAssassinMaxScore,
  kSpamMaxTextBytes,
  kCommTouch,
  kCommTouchForce,
  kCommTouchServer,
  kCommTouchHighestScore,
  kCommTouchHighScore,
  kCommTouchLowScore,
  kSAScore,
  kSAScoreValue,
  kSAQuarantine,
  kSAQuarantineScore,
  kSADelete,
  kSADeleteScore,
  kSpamGLActive,
  kSpamGLAllow,
  kSpamGLPending,
  kSpamGLAuthorized,
  kSpamGLResponse,
  kSpamGLMode,
  kSpamGLOwnerMode,
  kSpamGLDisconnect,
  kCharsetSpamScore,
  kMissingCharsetScore,
  kSpamHTMLExternalURLScore,
  kSpamHTMLNoTextScore,
  kSpamHTMLScriptScore,
  kSpamHTMLEqualScore,
  kSpamHTMLEmbeddedImageScore,
  kSpamHTMLOtherFiltersScore,
  kSpamBlankMailScore,
  kSpamReceivedHeaderScore,
  kSpamHashActive,
  kSpamHashScore,
  kSpamHashThreshold,
  kSpamHashThresholdExpire,
  kSpamHashExpire,
  kSpamHashMode,
  kSpamBList,
  kSpamBDelete,
  kSpamWList,
  kSpamQReports,
  kSpamQReportsMode,
  kSpamFReports,
  kSpamLang,
};

// One held value; which member counts follows the row's type: number for
// Flag, Integer, Byte, Hundredths and the hour of Time (minute beside it),
// points for Points and Percentage, text for Text.
struct TSpamValue {
  int32_t number = 0;
  int32_t minute = 0;
  double points = 0;
  std::string text;
};

struct TAntispamSettings {
  std::array<TSpamValue, kSpamSettingCount> values;
  // Derived values: the spam folder (with one trailing "\"), the IMAP name
  // of the accounts' spam folder (modified UTF-7, at most 255 bytes) and the
  // score ceiling of the CommTouch stage in hundredths.
  std::string spamFolder;
  std::string spamFolderImapName = "Spam";
  int32_t commTouchScoreCeiling = 0;

  bool Flag(TSpamKey k) const { return values[k].number != 0; }
  int32_t Integer(TSpamKey k) const { return values[k].number; }
  double Points(TSpamKey k) const { return values[k].points; }
  const std::string& Text(TSpamKey k) const { return values[k].text; }
};

// The settings as every row's default gives them (derived values initial).
TAntispamSettings DefaultAntispamSettings();

// The current snapshot; never null. Holding it keeps its values unchanged.
std::shared_ptr<const TAntispamSettings> GetAntispamSettings();

// Sets the row's value from its text as a spam.dat line gives it.
void SetSpamSettingFromText(TAntispamSettings& s, size_t row, std::string_view value);
// Applies one spam.dat line: empty lines and unknown keys are ignored, a
// line without "=" gives its key an empty value; BypassKeywords of one
// character or none is emptied afterwards.
void ApplySpamSettingLine(TAntispamSettings& s, std::string_view line);
// Computes SpamFolderImapName and CommTouchScoreCeiling.
void ComputeDerivedSpamValues(TAntispamSettings& s);
// The row's value as written in spam.dat (after the "=").
std::string SpamSettingValueText(const TAntispamSettings& s, size_t row);
// The whole file: 134 "key=value" lines in table order, CR LF ended.
std::string FormatSpamSettingsFile(const TAntispamSettings& s);

// Reads (save false) or writes the settings file; an empty name means
// spam.dat in the spam folder (which is computed afresh first). A read that
// opened the file computes the derived values; every read sets the reload
// flags and the limit of processing pool 2. The file is replaced
// atomically, mode 0600. Failures are silent. Serialised with the other
// changing calls below; readers are never blocked.
void LoadSaveSpamSettings(const std::string& fileName, bool save);
// Applies spam.dat lines to the current values, then the derived values,
// and swaps the result in (the tool's --spam).
void ApplySpamSettingLines(const std::string* lines, size_t count);
// The held challenge-response connection text, and its change (in memory).
std::string GetSpamChallengeConnection();
void SetSpamChallengeConnection(const std::string& text);
// SpamMaxThreads, a negative value counting as 0 (no limit).
int32_t GetAntispamProcessingLimit();

// Reload flags: the rule stage reloads its rules while SpamRulesLoaded is
// false; the Bayesian stage rereads the word database's date while
// SpamDatabaseReloadPending is true. Each stage changes its own flag.
bool SpamRulesLoaded();
void SetSpamRulesLoaded(bool loaded);
bool SpamDatabaseReloadPending();
void SetSpamDatabaseReloadPending(bool pending);

// Back to the defaults (the library's state at load); used by the hook reset.
void ResetAntispamSettings();
