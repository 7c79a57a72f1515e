// The antispam settings: the table of the 134 spam.dat rows, their
// conversions both ways, the snapshot that reads swap in whole, the reload
// flags, and the entries of the core's hook table that answer from them.
#include "filtering/settings/AntispamSettings.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/CommandUnit.h"
#include "core/IMAPFolderUnit.h"
#include "core/NeighbourHooks.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/Mutex.h"
#include "platform/SharedSlot.h"

namespace {

using T = TSpamValueType;
using C = TSpamConversion;

// Columns: key, type, default, conversion, kept. The order is the file's.
constexpr std::array<TSpamSettingRow, kSpamSettingCount> kSpamRows = {{
    {"SpamBayesian", T::Flag, "1", C::None, false},  // 1
    {"SpamBayesianNoTag", T::Flag, "0", C::None, false},  // 2
    {"SpamBayesianIgnoreMissing", T::Flag, "1", C::None, false},  // 3
    {"SpamBayesMaxWords", T::Integer, "100000", C::None, false},  // 4
    {"SpamBayesCompactDays", T::Integer, "60", C::None, true},  // 5
    {"SpamPercentage", T::Integer, "90", C::Percentage, false},  // 6
    {"AddSubject", T::Flag, "1", C::None, false},  // 7
    {"AddSubjectString", T::Text, "[Spam]", C::None, false},  // 8
    {"OutgoingRules", T::Integer, "0", C::None, false},  // 9
    {"ArchiveIndexedMessages", T::Flag, "0", C::None, false},  // 10
    {"IgnoreMessagesLarger", T::Integer, "128", C::None, false},  // 11
    {"IndexGenuineAuth", T::Flag, "1", C::None, false},  // 12
    {"MaxIndexMessagesPerDay", T::Integer, "0", C::None, false},  // 13
    {"BypassLocalIPs", T::Flag, "1", C::None, false},  // 14
    {"BypassKeywords", T::Text, "", C::KeywordList, false},  // 15
    {"BlockKeywords", T::Text, "", C::LowerList, false},  // 16
    {"BlockKeywordScore", T::Points, "10.00", C::None, false},  // 17
    {"BypassLocalDomains", T::Flag, "0", C::None, false},  // 18
    {"WordStopList", T::Text, "fw;re", C::StopList, false},  // 19
    {"UseSpamFolder", T::Flag, "1", C::None, false},  // 20
    {"DeleteSpamMailOlder", T::Integer, "7", C::None, false},  // 21
    {"SpamUseIMAP", T::Flag, "1", C::None, true},  // 22
    {"SpamBypassNonUsers", T::Flag, "1", C::None, false},  // 23
    {"SpamBypassGroupware", T::Flag, "1", C::None, false},  // 24
    {"SpamBypassIMRoster", T::Flag, "0", C::None, false},  // 25
    {"SpamSkipBypassLocalUntrusted", T::Flag, "1", C::None, false},  // 26
    {"SpamIMAPFolder", T::Text, "Spam", C::None, false},  // 27
    {"SpamMaxThreads", T::Integer, "8", C::None, false},  // 28
    {"SkipIndexingForCharsets", T::Text, "gb2312;big5", C::NoBlanks, false},  // 29
    {"CharsetSpam", T::Flag, "1", C::None, false},  // 30
    {"MissingCharset", T::Flag, "1", C::None, false},  // 31
    {"SpamUpdate", T::Flag, "1", C::None, true},  // 32
    {"SpamUpdateDays", T::Byte, "0", C::None, true},  // 33
    {"SpamUpdateTime", T::Time, "3:00", C::None, true},  // 34
    {"SpamUseCustomDB", T::Flag, "1", C::None, false},  // 35
    {"SpamUpdateURL", T::Text, "http://update.invalid/update/spam.xml", C::None, true},  // 36
    {"SpamUpdateProxy", T::Text, "", C::None, true},  // 37
    {"SpamFilterRecords", T::Text, "7,0,1", C::None, true},  // 38
    {"SpamHTMLExternalURL", T::Flag, "1", C::None, false},  // 39
    {"SpamHTMLNoText", T::Flag, "1", C::None, false},  // 40
    {"SpamHTMLScript", T::Flag, "1", C::None, false},  // 41
    {"SpamHTMLEqual", T::Flag, "1", C::None, false},  // 42
    {"SpamHTMLEmbeddedImage", T::Flag, "1", C::None, false},  // 43
    {"SpamBlankMail", T::Flag, "1", C::None, false},  // 44
    {"SpamReceivedHeader", T::Flag, "1", C::None, false},  // 45
    {"SpamReset", T::Integer, "0", C::None, true},  // 46
    {"SpamRefuse", T::Integer, "0", C::None, false},  // 47
    {"SpamRefusePath", T::Text, "", C::None, false},  // 48
    {"SpamHTMLOtherFilters", T::Text, "", C::LowerList, false},  // 49
    {"SpamNoSenderDomain", T::Flag, "0", C::None, false},  // 50
    {"SpamNoSenderDomainScore", T::Points, "1.50", C::None, false},  // 51
    {"SpamHELOIP", T::Flag, "0", C::None, false},  // 52
    {"SpamHELOIPScore", T::Points, "1.50", C::None, false},  // 53
    {"SpamRemoteSMTP", T::Flag, "0", C::None, false},  // 54
    {"SpamRemoteSMTPScore", T::Points, "1.50", C::None, false},  // 55
    {"SpamRemoteSMTPConnectTimeout", T::Integer, "3000", C::None, false},  // 56
    {"SpamChallenge", T::Flag, "0", C::None, false},  // 57
    {"SpamChallengeLocalDomains", T::Integer, "0", C::None, false},  // 58
    {"SpamChallengeMoveToSpam", T::Flag, "0", C::None, true},  // 59
    {"SpamAddOutgoing", T::Flag, "1", C::None, true},  // 60
    {"SpamChallengeMarked", T::Flag, "0", C::None, false},  // 61
    {"SpamChallengeUnMarked", T::Flag, "0", C::None, false},  // 62
    {"SpamChallengeManual", T::Flag, "1", C::None, false},  // 63
    {"SpamChallengeExpires", T::Integer, "7", C::None, true},  // 64
    {"SpamChallengeURL", T::Text, "", C::TrailingSlash, false},  // 65
    {"SpamChallengeConnection", T::Text, "spam\\antispam.db;;;;7;3", C::PathSeparators, false},  // 66
    {"SpamChallengeEmailFrom", T::Text, "<>", C::None, false},  // 67
    {"SpamChallengeMailFrom", T::Text, "Challenge Response <>", C::None, false},  // 68
    {"SpamReportMailFrom", T::Text, "Spam Report <>", C::None, true},  // 69
    {"SpamReportMailSender", T::Text, "<>", C::None, true},  // 70
    {"SpamReportLogs", T::Flag, "0", C::None, true},  // 71
    {"SpamChallengePerc", T::Flag, "0", C::None, false},  // 72
    {"SpamChallengeOldCompatibility", T::Flag, "0", C::None, false},  // 73
    {"SpamChallengeSpam", T::Integer, "90", C::None, false},  // 74
    {"SpamChallengeGenuine", T::Integer, "30", C::None, false},  // 75
    {"SpamChallengeSeparateUsers", T::Integer, "1", C::None, false},  // 76
    {"SpamChallengeSAPerc", T::Flag, "0", C::None, false},  // 77
    {"SpamChallengeSASpam", T::Points, "10.00", C::None, false},  // 78
    {"SpamChallengeSAGenuine", T::Points, "2.00", C::None, false},  // 79
    {"SpamChallengeSendOnce", T::Flag, "1", C::None, false},  // 80
    {"SpamChallengeFont", T::Text, "", C::None, true},  // 81
    {"SpamChallengeFontSize", T::Integer, "22", C::None, true},  // 82
    {"SpamAssassinEnabled", T::Flag, "1", C::None, false},  // 83
    {"SpamAssassinMarked", T::Flag, "1", C::None, false},  // 84
    {"SpamAssassinRulesPath", T::Text, "", C::None, false},  // 85
    {"SpamAssassinRulesStats", T::Text, "", C::None, true},  // 86
    {"SpamAssassinReporting", T::Flag, "0", C::None, false},  // 87
    {"SpamAssassinThreadRegex", T::Flag, "0", C::None, false},  // 88
    {"SpamAssassinNoCustom", T::Flag, "0", C::None, false},  // 89
    {"SpamAssassinMaxScore", T::Integer, "10", C::Hundredths, false},  // 90
    {"SpamMaxTextBytes", T::Integer, "1536", C::None, false},  // 91
    {"CommTouch", T::Flag, "1", C::None, false},  // 92
    {"CommTouchForce", T::Flag, "0", C::None, false},  // 93
    {"CommTouchServer", T::Text, "localhost:8088", C::None, false},  // 94
    {"CommTouchHighestScore", T::Points, "10.00", C::None, false},  // 95
    {"CommTouchHighScore", T::Points, "7.00", C::None, false},  // 96
    {"CommTouchLowScore", T::Points, "0.00", C::None, false},  // 97
    {"SAScore", T::Flag, "1", C::None, false},  // 98
    {"SAScoreValue", T::Points, "3.00", C::None, false},  // 99
    {"SAQuarantine", T::Flag, "0", C::None, false},  // 100
    {"SAQuarantineScore", T::Points, "2.40", C::None, false},  // 101
    {"SADelete", T::Flag, "1", C::None, false},  // 102
    {"SADeleteScore", T::Points, "10.00", C::None, false},  // 103
    {"SpamGLActive", T::Flag, "0", C::None, true},  // 104
    {"SpamGLAllow", T::Integer, "120", C::None, true},  // 105
    {"SpamGLPending", T::Integer, "24", C::None, true},  // 106
    {"SpamGLAuthorized", T::Integer, "30", C::None, true},  // 107
    {"SpamGLResponse", T::Text, "", C::None, true},  // 108
    {"SpamGLMode", T::Byte, "1", C::None, true},  // 109
    {"SpamGLOwnerMode", T::Byte, "0", C::None, true},  // 110
    {"SpamGLDisconnect", T::Flag, "1", C::None, true},  // 111
    {"CharsetSpamScore", T::Points, "2.00", C::None, false},  // 112
    {"MissingCharsetScore", T::Points, "2.00", C::None, false},  // 113
    {"SpamHTMLExternalURLScore", T::Points, "1.50", C::None, false},  // 114
    {"SpamHTMLNoTextScore", T::Points, "1.50", C::None, false},  // 115
    {"SpamHTMLScriptScore", T::Points, "1.50", C::None, false},  // 116
    {"SpamHTMLEqualScore", T::Points, "1.50", C::None, false},  // 117
    {"SpamHTMLEmbeddedImageScore", T::Points, "1.00", C::None, false},  // 118
    {"SpamHTMLOtherFiltersScore", T::Points, "1.50", C::None, false},  // 119
    {"SpamBlankMailScore", T::Points, "1.00", C::None, false},  // 120
    {"SpamReceivedHeaderScore", T::Points, "1.00", C::None, false},  // 121
    {"SpamHashActive", T::Flag, "0", C::None, false},  // 122
    {"SpamHashScore", T::Points, "3.00", C::None, false},  // 123
    {"SpamHashThreshold", T::Integer, "10", C::None, false},  // 124
    {"SpamHashThresholdExpire", T::Integer, "10", C::None, false},  // 125
    {"SpamHashExpire", T::Integer, "360", C::None, true},  // 126
    {"SpamHashMode", T::Integer, "0", C::None, false},  // 127
    {"SpamBList", T::Flag, "0", C::None, false},  // 128
    {"SpamBDelete", T::Flag, "0", C::None, false},  // 129
    {"SpamWList", T::Flag, "1", C::None, false},  // 130
    {"SpamQReports", T::Flag, "1", C::None, true},  // 131
    {"SpamQReportsMode", T::Integer, "0", C::None, true},  // 132
    {"SpamFReports", T::Flag, "1", C::None, true},  // 133
    {"SpamLang", T::Text, "", C::None, true},  // 134
}};

// Joined directly to the spam folder when a caller gives no file name of its own.
constexpr const char* kSpamSettingsFileName = "spam.dat";

// Guards the changing calls (read, save, set); readers only load the
// snapshot pointer.
platform::Mutex& SpamWriterMutex() {
  // A function static is built on first use, so the mutex is ready even when a hook installer runs
  // during static initialisation.
  static platform::Mutex mu;
  return mu;
}

// The slot starts out holding the defaults, so a reader that comes before any file read still gets
// a complete settings object.
platform::SharedSlot<const TAntispamSettings>& SpamSnapshotSlot() {
  static platform::SharedSlot<const TAntispamSettings> current{
      std::make_shared<const TAntispamSettings>(DefaultAntispamSettings())};
  return current;
}

// These two flags change together on every read: the rules count as not loaded and the database as
// waiting for a reload. They are atomics outside the snapshot, so code that finishes a reload can
// set them without taking the writer mutex.
std::atomic<bool> gSpamRulesLoaded{false};
std::atomic<bool> gSpamDatabaseReloadPending{false};

// Takes blanks out everywhere, not just at the ends: "fw; re" becomes "fw;re".
std::string RemoveSpamBlanks(std::string_view s) {
  std::string out;
  for (char ch : s)
    if (ch != ' ' && ch != '\t') out += ch;
  return out;
}

// A 64-bit result brought into the 32-bit range, absurd values saturating.
int32_t SaturateSpamInt(int64_t v) {
  // The clamp happens while the value is still 64 bits wide; 3000000000 becomes 2147483647 instead
  // of wrapping to a negative number.
  return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Parses value into the row; fromFile applies the read-side conversions
// that a default does not go through (the "/" of a URL, path separators).
void SetSpamValue(TAntispamSettings& s, size_t row, std::string_view rawValue, bool fromFile) {
  // The row number indexes both the table and the values array, so the two must keep the same
  // order. The row is not checked here; callers pass one that is in range.
  const TSpamSettingRow& r = kSpamRows[row];
  TSpamValue& v = s.values[row];
  const std::string value = Trim(rawValue);
  switch (r.type) {
    // Only the number 1 switches a flag on; a 2 is stored as 0.
    case T::Flag: v.number = TextToInteger(value) == 1 ? 1 : 0; return;
    // Keeps the low eight bits, so 300 is stored as 44.
    case T::Byte: v.number = uint8_t(TextToInteger(value)); return;
    case T::Points: v.points = TextToFloat(value); return;
    case T::Time: {
      const size_t colon = value.find(':');
      // Without a colon the length is npos and the whole text is the hour: "3" gives 3 and minute
      // 0, while "3:05" gives 3 and 5.
      v.number = int32_t(TextToInteger(std::string_view(value).substr(0, colon)));
      v.minute = colon == std::string::npos ? 0 : int32_t(TextToInteger(std::string_view(value).substr(colon + 1)));
      return;
    }
    case T::Integer: {
      const int32_t n = int32_t(TextToInteger(value));
      // Percentage rows are kept as a fraction in points, so "90" becomes 0.9 and number is not
      // touched. Hundredths rows are kept scaled in number, so "10" becomes 1000; the product is
      // formed in 64 bits so that it can saturate. SpamSettingValueText must undo the same
      // scaling, or a save followed by a read would change the value.
      if (r.conversion == C::Percentage) v.points = n / 100.0;
      else if (r.conversion == C::Hundredths) v.number = SaturateSpamInt(int64_t(n) * 100);
      else v.number = n;
      return;
    }
    // Only text rows go on to the second switch; the other types have returned by now.
    case T::Text: break;
  }
  switch (r.conversion) {
    // Both list kinds are only lower-cased here. The extra rule for BypassKeywords is applied in
    // ApplySpamSettingLine, by row and not by conversion.
    case C::KeywordList:
    case C::LowerList: v.text = LowerCase(value); break;
    case C::StopList: v.text = LowerCase(RemoveSpamBlanks(value)); break;
    case C::NoBlanks: v.text = RemoveSpamBlanks(value); break;
    // A value from a line gets its closing "/" if it lacks one, and an empty value becomes "/"
    // too. The built-in default skips this and stays empty, which is how an untouched setting
    // differs from one read as blank.
    case C::TrailingSlash: v.text = value; if (fromFile && (v.text.empty() || v.text.back() != '/')) v.text += '/'; break;
    // The default keeps its separators as written in the table; only a value read from a line is
    // normalised.
    case C::PathSeparators: v.text = fromFile ? NormalizePathSeparators(value) : value; break;
    default: v.text = value; break;
  }
}

// Drops semicolons at both ends and leaves inner ones alone: ";;fw;re;" becomes "fw;re". Text made
// of semicolons only gives an empty result, and past that test the search from the end must find a
// character.
std::string TrimSpamListEnds(const std::string& s) {
  size_t b = s.find_first_not_of(';');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(';') - b + 1);
}

// The file's lines applied to s; BypassKeywords checked after each line.
void ApplySpamFileLines(TAntispamSettings& s, const std::vector<std::string>& lines) {
  // Lines apply in file order, so for a key that appears twice the later line wins.
  for (const std::string& line : lines) ApplySpamSettingLine(s, line);
}

// Publishes a finished settings object in one step. Readers that already hold the previous
// snapshot keep it alive and unchanged until they let go. Callers hold the writer mutex from
// copying the current snapshot to this store; otherwise two writers could start from the same copy
// and one would lose its changes.
void SwapInSpamSettings(TAntispamSettings&& s) {
  SpamSnapshotSlot().store(std::make_shared<const TAntispamSettings>(std::move(s)));
}

// The reload flags and the pool limit, set by every read.
void AfterSpamSettingsRead() {
  // Must run after the new snapshot is swapped in, because the pool limit below is computed from
  // the current snapshot; called earlier, it would set the old limit again.
  gSpamRulesLoaded.store(false);
  gSpamDatabaseReloadPending.store(true);
  GetPoolSemaphore(2).SetLimit(GetAntispamProcessingLimit());
}

// ---- Hook entries -----------------------------------------------------------

std::string HookSettingText(const std::string& key) {
  // An unknown key gives an empty text, which a caller can't tell from a known text setting that
  // is empty.
  const int row = FindSpamSettingRow(key);
  return row < 0 ? std::string() : SpamSettingValueText(*GetAntispamSettings(), size_t(row));
}

bool HookChallengeOn() { return GetAntispamSettings()->Flag(kSpamChallenge); }

// Hands out the encoded folder name computed by ComputeDerivedSpamValues, not the SpamIMAPFolder
// text itself.
std::string HookSpamFolderName() { return GetAntispamSettings()->spamFolderImapName; }

void InstallAntispamSettingsHooks(TNeighbourHooks& hooks) {
  // Every install (at load and at each hook reset) starts from the defaults.
  ResetAntispamSettings();
  hooks.LoadSaveSpamSettings = LoadSaveSpamSettings;
  hooks.GetSpamChallengeConnection = GetSpamChallengeConnection;
  hooks.SetSpamChallengeConnection = SetSpamChallengeConnection;
  hooks.IsSpamChallengeOn = HookChallengeOn;
  hooks.GetSpamFolderName = HookSpamFolderName;
  hooks.GetAntispamProcessingLimit = GetAntispamProcessingLimit;
  hooks.GetAntispamSettingText = HookSettingText;
}

// The constant exists for its initialiser, which registers the installer when the program's
// statics are set up.
const bool kAntispamSettingsHooksInstalled = AddNeighbourHooksInstaller(InstallAntispamSettingsHooks);

}  // namespace

const std::array<TSpamSettingRow, kSpamSettingCount>& SpamSettingRows() { return kSpamRows; }

int FindSpamSettingRow(std::string_view key) {
  // The index is built once, on the first lookup, and is only read afterwards, so lookups need no
  // lock. Keys are lower-cased on both sides, which makes names in the file match in any case. The
  // stored number is the row's position, the same one that indexes the values array.
  static const std::unordered_map<std::string, int> index = [] {
    std::unordered_map<std::string, int> m;
    for (size_t i = 0; i < kSpamRows.size(); ++i) m.emplace(LowerCase(kSpamRows[i].key), int(i));
    return m;
  }();
  auto it = index.find(LowerCase(key));
  return it == index.end() ? -1 : it->second;
}

TAntispamSettings DefaultAntispamSettings() {
  TAntispamSettings s;
  // Passing false keeps the read-side conversions away from the defaults. Derived values are not
  // computed here.
  for (size_t i = 0; i < kSpamRows.size(); ++i) SetSpamValue(s, i, kSpamRows[i].defaultText, false);
  return s;
}

// The caller shares ownership of an immutable object. Code that needs several settings to agree
// with each other should take one snapshot and read them all from it, since a reload may come
// between two calls.
std::shared_ptr<const TAntispamSettings> GetAntispamSettings() { return SpamSnapshotSlot().load(); }

void SetSpamSettingFromText(TAntispamSettings& s, size_t row, std::string_view value) {
  // A row past the end is ignored. This sets the one value only: the derived values are not
  // refreshed, and the short-list rule for BypassKeywords is not applied, so a caller that changes
  // the spam folder name or the scores behind the ceiling has to call ComputeDerivedSpamValues
  // afterwards.
  if (row < kSpamRows.size()) SetSpamValue(s, row, value, true);
}

void ApplySpamSettingLine(TAntispamSettings& s, std::string_view line) {
  if (line.empty()) return;
  // The line is split at the first "=", so a value may itself contain the sign. A line without one
  // is taken as a key with an empty value, which blanks a plain text setting.
  const size_t eq = line.find('=');
  const int row = FindSpamSettingRow(Trim(line.substr(0, eq)));
  // An unknown key changes nothing. The test for npos is needed because npos + 1 wraps to 0, and
  // the whole line would then be taken as its own value.
  if (row >= 0) SetSpamValue(s, size_t(row), eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1), true);
  // A list of at most one byte, such as a lone ";", counts as no list. The test runs whatever key
  // the line named, so the rule holds after each line.
  if (s.values[kBypassKeywords].text.size() <= 1) s.values[kBypassKeywords].text.clear();
}

void ComputeDerivedSpamValues(TAntispamSettings& s) {
  // The name is converted to its IMAP form first and cut afterwards, so the limit of 255 counts
  // encoded bytes.
  s.spamFolderImapName = EncodeIMAPMailboxName(Utf8ToWideText(s.Text(kSpamIMAPFolder))).substr(0, 255);
  // The ceiling lies one hundredth below the distance between the two scores, in hundredths: with
  // the defaults 3.00 and 0.00 it comes to about 299. It depends on two rows, so it is recomputed
  // once all lines are in and not as each one is applied.
  const double ceiling = (s.Points(kSAScoreValue) - s.Points(kCommTouchLowScore) - 0.01) * 100;
  // Truncated toward zero; NaN and out-of-range scores saturate instead of
  // reaching an undefined conversion.
  s.commTouchScoreCeiling =
      std::isnan(ceiling) ? 0
                          : SaturateSpamInt(int64_t(std::clamp(ceiling, -2147483648.0, 2147483647.0)));
}

// The reverse of SetSpamValue, used both for the settings file and for the hook that returns a
// setting by key. A row out of range gives an empty text.
std::string SpamSettingValueText(const TAntispamSettings& s, size_t row) {
  if (row >= kSpamRows.size()) return {};
  const TSpamSettingRow& r = kSpamRows[row];
  const TSpamValue& v = s.values[row];
  switch (r.type) {
    case T::Flag: return v.number ? "1" : "0";
    case T::Byte: return std::to_string(v.number);
    case T::Points: return FloatToTextDecimals(v.points, 2);
    case T::Time: {
      // Pads the minute to two digits, so a time read as "3:5" is written as "3:05".
      std::string minute = std::to_string(v.minute);
      if (minute.size() < 2) minute.insert(0, 1, '0');
      return std::to_string(v.number) + ":" + minute;
    }
    case T::Integer:
      // Scales the fraction back, 0.9 to 90, and writes it without decimals.
      if (r.conversion == C::Percentage) return FloatToTextDecimals(v.points * 100, 0);
      // 1000 goes back to 10. A value that saturated on reading comes back as 21474836, not as the
      // number first given.
      if (r.conversion == C::Hundredths) return std::to_string(v.number / 100);
      return std::to_string(v.number);
    case T::Text: break;
  }
  // Only the stop list loses its outer semicolons on the way out; the snapshot keeps them as read.
  return r.conversion == C::StopList ? TrimSpamListEnds(v.text) : v.text;
}

std::string FormatSpamSettingsFile(const TAntispamSettings& s) {
  std::string text;
  // Writes every row in table order, including those still at their defaults, so a saved file
  // fixes the present values even if a default in the table changes later.
  for (size_t i = 0; i < kSpamRows.size(); ++i)
    text += std::string(kSpamRows[i].key) + "=" + SpamSettingValueText(s, i) + "\r\n";
  return text;
}

void LoadSaveSpamSettings(const std::string& fileName, bool save) {
  // Held over the file access as well, so saves and reads follow one another. Readers of the
  // snapshot don't take this mutex and are not held up by the disk.
  std::lock_guard<platform::Mutex> g(SpamWriterMutex());
  // Work starts from the settings in force, not from the defaults: a key missing from the file
  // keeps its present value.
  TAntispamSettings s = *GetAntispamSettings();
  std::string path = fileName;
  // Only a call without a file name refreshes the spam folder in the settings; an explicit path
  // leaves the folder as it was.
  if (path.empty()) {
    s.spamFolder = GetSpamDir();
    path = s.spamFolder + kSpamSettingsFileName;
  }
  if (save) {
    // The connection text may hold a password: a secret file, replaced whole.
    SaveStringToFile(FormatSpamSettingsFile(s), path, false, false, false, true);
    SwapInSpamSettings(std::move(s));  // the spam folder computed above
    return;
  }
  std::string content;
  // When the file can't be read, the values and the derived ones stay as they are. The swap and
  // the reload flags below still follow, so the rules and database are marked for loading again
  // either way.
  if (TryLoadFileToString(path, content)) {
    ApplySpamFileLines(s, SplitTextLines(content));
    ComputeDerivedSpamValues(s);
  }
  SwapInSpamSettings(std::move(s));
  AfterSpamSettingsRead();
}

// The same course as reading a file, but with lines from memory and the spam folder left alone.
// Derived values are computed once after the last line. A count of 0 changes no value yet still
// raises the reload flags.
void ApplySpamSettingLines(const std::string* lines, size_t count) {
  std::lock_guard<platform::Mutex> g(SpamWriterMutex());
  TAntispamSettings s = *GetAntispamSettings();
  for (size_t i = 0; i < count; ++i) ApplySpamSettingLine(s, lines[i]);
  ComputeDerivedSpamValues(s);
  SwapInSpamSettings(std::move(s));
  AfterSpamSettingsRead();
}

std::string GetSpamChallengeConnection() { return GetAntispamSettings()->Text(kSpamChallengeConnection); }

void SetSpamChallengeConnection(const std::string& text) {
  std::lock_guard<platform::Mutex> g(SpamWriterMutex());
  TAntispamSettings s = *GetAntispamSettings();
  // The text is stored exactly as given, without the trimming and path separator conversion that a
  // line from the file goes through. The change lives in the snapshot until a save writes it out;
  // it raises no reload flag and touches no derived value, as none depends on this row.
  s.values[kSpamChallengeConnection].text = text;
  SwapInSpamSettings(std::move(s));
}

// A negative setting counts as 0. The default gives 8.
int32_t GetAntispamProcessingLimit() { return std::max<int32_t>(0, GetAntispamSettings()->Integer(kSpamMaxThreads)); }

bool SpamRulesLoaded() { return gSpamRulesLoaded.load(); }
void SetSpamRulesLoaded(bool loaded) { gSpamRulesLoaded.store(loaded); }
bool SpamDatabaseReloadPending() { return gSpamDatabaseReloadPending.load(); }
void SetSpamDatabaseReloadPending(bool pending) { gSpamDatabaseReloadPending.store(pending); }

// Puts back the defaults for the whole object, including the spam folder, which stays so until a
// load or save without a file name computes it again. Unlike a read, this clears the pending
// database reload and leaves the pool limit as it is.
void ResetAntispamSettings() {
  std::lock_guard<platform::Mutex> g(SpamWriterMutex());
  SwapInSpamSettings(DefaultAntispamSettings());
  gSpamRulesLoaded.store(false);
  gSpamDatabaseReloadPending.store(false);
}
