// The antispam settings: the table against the documented rows, reading and
// writing spam.dat (conversions, edge cases, a round trip through Python),
// derived values and reload flags, the snapshot under concurrent readers,
// and the entries of the core's hook table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "filtering/settings/AntispamSettings.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

namespace antispam_settings_test {

using T = TSpamValueType;

// Each row as documented: key, type, default as written, kept.
struct TExpectedRow {
  // The exact spelling a save writes. Lookups ignore case, so this comparison is what pins the
  // capitals.
  const char* key;
  T type;
  // The default in its saved form, not its held form: points carry two decimals, a time pads the
  // minutes but not the hour, and a percentage is a whole number.
  const char* written;  // "*": the update address, checked by its path
  bool kept;
};

// The order is part of the check: row i here must be row i of the library's table, since settings
// are addressed by index. A new setting needs a row at the same position, and the line count in
// the Python check further down has to rise with it.
constexpr TExpectedRow kExpectedRows[] = {
      {"SpamBayesian", T::Flag, "1", false},
      {"SpamBayesianNoTag", T::Flag, "0", false},
      {"SpamBayesianIgnoreMissing", T::Flag, "1", false},
      {"SpamBayesMaxWords", T::Integer, "100000", false},
      {"SpamBayesCompactDays", T::Integer, "60", true},
      {"SpamPercentage", T::Integer, "90", false},
      {"AddSubject", T::Flag, "1", false},
      {"AddSubjectString", T::Text, "[Spam]", false},
      {"OutgoingRules", T::Integer, "0", false},
      {"ArchiveIndexedMessages", T::Flag, "0", false},
      {"IgnoreMessagesLarger", T::Integer, "128", false},
      {"IndexGenuineAuth", T::Flag, "1", false},
      {"MaxIndexMessagesPerDay", T::Integer, "0", false},
      {"BypassLocalIPs", T::Flag, "1", false},
      {"BypassKeywords", T::Text, "", false},
      {"BlockKeywords", T::Text, "", false},
      {"BlockKeywordScore", T::Points, "10.00", false},
      {"BypassLocalDomains", T::Flag, "0", false},
      {"WordStopList", T::Text, "fw;re", false},
      {"UseSpamFolder", T::Flag, "1", false},
      {"DeleteSpamMailOlder", T::Integer, "7", false},
      {"SpamUseIMAP", T::Flag, "1", true},
      {"SpamBypassNonUsers", T::Flag, "1", false},
      {"SpamBypassGroupware", T::Flag, "1", false},
      {"SpamBypassIMRoster", T::Flag, "0", false},
      {"SpamSkipBypassLocalUntrusted", T::Flag, "1", false},
      {"SpamIMAPFolder", T::Text, "Spam", false},
      {"SpamMaxThreads", T::Integer, "8", false},
      {"SkipIndexingForCharsets", T::Text, "gb2312;big5", false},
      {"CharsetSpam", T::Flag, "1", false},
      {"MissingCharset", T::Flag, "1", false},
      {"SpamUpdate", T::Flag, "1", true},
      {"SpamUpdateDays", T::Byte, "0", true},
      {"SpamUpdateTime", T::Time, "3:00", true},
      {"SpamUseCustomDB", T::Flag, "1", false},
      {"SpamUpdateURL", T::Text, "*", true},
      {"SpamUpdateProxy", T::Text, "", true},
      {"SpamFilterRecords", T::Text, "7,0,1", true},
      {"SpamHTMLExternalURL", T::Flag, "1", false},
      {"SpamHTMLNoText", T::Flag, "1", false},
      {"SpamHTMLScript", T::Flag, "1", false},
      {"SpamHTMLEqual", T::Flag, "1", false},
      {"SpamHTMLEmbeddedImage", T::Flag, "1", false},
      {"SpamBlankMail", T::Flag, "1", false},
      {"SpamReceivedHeader", T::Flag, "1", false},
      {"SpamReset", T::Integer, "0", true},
      {"SpamRefuse", T::Integer, "0", false},
      {"SpamRefusePath", T::Text, "", false},
      {"SpamHTMLOtherFilters", T::Text, "", false},
      {"SpamNoSenderDomain", T::Flag, "0", false},
      {"SpamNoSenderDomainScore", T::Points, "1.50", false},
      {"SpamHELOIP", T::Flag, "0", false},
      {"SpamHELOIPScore", T::Points, "1.50", false},
      {"SpamRemoteSMTP", T::Flag, "0", false},
      {"SpamRemoteSMTPScore", T::Points, "1.50", false},
      {"SpamRemoteSMTPConnectTimeout", T::Integer, "3000", false},
      {"SpamChallenge", T::Flag, "0", false},
      {"SpamChallengeLocalDomains", T::Integer, "0", false},
      {"SpamChallengeMoveToSpam", T::Flag, "0", true},
      {"SpamAddOutgoing", T::Flag, "1", true},
      {"SpamChallengeMarked", T::Flag, "0", false},
      {"SpamChallengeUnMarked", T::Flag, "0", false},
      {"SpamChallengeManual", T::Flag, "1", false},
      {"SpamChallengeExpires", T::Integer, "7", true},
      {"SpamChallengeURL", T::Text, "", false},
      {"SpamChallengeConnection", T::Text, "spam\\antispam.db;;;;7;3", false},
      {"SpamChallengeEmailFrom", T::Text, "<>", false},
      {"SpamChallengeMailFrom", T::Text, "Challenge Response <>", false},
      {"SpamReportMailFrom", T::Text, "Spam Report <>", true},
      {"SpamReportMailSender", T::Text, "<>", true},
      {"SpamReportLogs", T::Flag, "0", true},
      {"SpamChallengePerc", T::Flag, "0", false},
      {"SpamChallengeOldCompatibility", T::Flag, "0", false},
      {"SpamChallengeSpam", T::Integer, "90", false},
      {"SpamChallengeGenuine", T::Integer, "30", false},
      {"SpamChallengeSeparateUsers", T::Integer, "1", false},
      {"SpamChallengeSAPerc", T::Flag, "0", false},
      {"SpamChallengeSASpam", T::Points, "10.00", false},
      {"SpamChallengeSAGenuine", T::Points, "2.00", false},
      {"SpamChallengeSendOnce", T::Flag, "1", false},
      {"SpamChallengeFont", T::Text, "", true},
      {"SpamChallengeFontSize", T::Integer, "22", true},
      {"SpamAssassinEnabled", T::Flag, "1", false},
      {"SpamAssassinMarked", T::Flag, "1", false},
      {"SpamAssassinRulesPath", T::Text, "", false},
      {"SpamAssassinRulesStats", T::Text, "", true},
      {"SpamAssassinReporting", T::Flag, "0", false},
      {"SpamAssassinThreadRegex", T::Flag, "0", false},
      {"SpamAssassinNoCustom", T::Flag, "0", false},
      {"SpamAssassinMaxScore", T::Integer, "10", false},
      {"SpamMaxTextBytes", T::Integer, "1536", false},
      {"CommTouch", T::Flag, "1", false},
      {"CommTouchForce", T::Flag, "0", false},
      {"CommTouchServer", T::Text, "localhost:8088", false},
      {"CommTouchHighestScore", T::Points, "10.00", false},
      {"CommTouchHighScore", T::Points, "7.00", false},
      {"CommTouchLowScore", T::Points, "0.00", false},
      {"SAScore", T::Flag, "1", false},
      {"SAScoreValue", T::Points, "3.00", false},
      {"SAQuarantine", T::Flag, "0", false},
      {"SAQuarantineScore", T::Points, "2.40", false},
      {"SADelete", T::Flag, "1", false},
      {"SADeleteScore", T::Points, "10.00", false},
      {"SpamGLActive", T::Flag, "0", true},
      {"SpamGLAllow", T::Integer, "120", true},
      {"SpamGLPending", T::Integer, "24", true},
      {"SpamGLAuthorized", T::Integer, "30", true},
      {"SpamGLResponse", T::Text, "", true},
      {"SpamGLMode", T::Byte, "1", true},
      {"SpamGLOwnerMode", T::Byte, "0", true},
      {"SpamGLDisconnect", T::Flag, "1", true},
      {"CharsetSpamScore", T::Points, "2.00", false},
      {"MissingCharsetScore", T::Points, "2.00", false},
      {"SpamHTMLExternalURLScore", T::Points, "1.50", false},
      {"SpamHTMLNoTextScore", T::Points, "1.50", false},
      {"SpamHTMLScriptScore", T::Points, "1.50", false},
      {"SpamHTMLEqualScore", T::Points, "1.50", false},
      {"SpamHTMLEmbeddedImageScore", T::Points, "1.00", false},
      {"SpamHTMLOtherFiltersScore", T::Points, "1.50", false},
      {"SpamBlankMailScore", T::Points, "1.00", false},
      {"SpamReceivedHeaderScore", T::Points, "1.00", false},
      {"SpamHashActive", T::Flag, "0", false},
      {"SpamHashScore", T::Points, "3.00", false},
      {"SpamHashThreshold", T::Integer, "10", false},
      {"SpamHashThresholdExpire", T::Integer, "10", false},
      {"SpamHashExpire", T::Integer, "360", true},
      {"SpamHashMode", T::Integer, "0", false},
      {"SpamBList", T::Flag, "0", false},
      {"SpamBDelete", T::Flag, "0", false},
      {"SpamWList", T::Flag, "1", false},
      {"SpamQReports", T::Flag, "1", true},
      {"SpamQReportsMode", T::Integer, "0", true},
      {"SpamFReports", T::Flag, "1", true},
      {"SpamLang", T::Text, "", true},
};

TEST(AntispamSettingsTable, EveryRowHasItsKeyTypeDefaultAndOrder) {
  // Adding or dropping a setting on one side alone stops the build here, before the loop could run
  // past the shorter table.
  static_assert(std::size(kExpectedRows) == kSpamSettingCount);
  const auto& rows = SpamSettingRows();
  const TAntispamSettings defaults = DefaultAntispamSettings();
  for (size_t i = 0; i < kSpamSettingCount; ++i) {
    const TExpectedRow& e = kExpectedRows[i];
    SCOPED_TRACE(e.key);
    EXPECT_STREQ(rows[i].key, e.key);
    EXPECT_EQ(rows[i].type, e.type);
    EXPECT_EQ(rows[i].kept, e.kept);
    // Turns the held default back into text by the row's index, so this one comparison covers both
    // the default and its conversion.
    const std::string written = SpamSettingValueText(defaults, i);
    if (std::string(e.written) == "*") {
      // rfind with start position 0 can match only at the beginning, which makes this a prefix
      // test.
      EXPECT_EQ(written.rfind("http://", 0), 0u) << written;
      EXPECT_TRUE(written.ends_with("/update/spam.xml")) << written;
    } else {
      EXPECT_EQ(written, e.written);
    }
    // Keys are found without regard to case.
    std::string upper = e.key;
    for (char& ch : upper) ch = char(toupper(ch));
    EXPECT_EQ(FindSpamSettingRow(upper), int(i));
  }
  // Many keys end in "Score", but only a whole name matches. An unknown name gives -1, which must
  // not be used as an index.
  EXPECT_EQ(FindSpamSettingRow("Score"), -1);
  // Held forms of the converted defaults.
  EXPECT_DOUBLE_EQ(defaults.Points(kSpamPercentage), 0.9);
  // This score is held in hundredths, so the written 10 becomes 1000.
  EXPECT_EQ(defaults.Integer(kSpamAssassinMaxScore), 1000);
  // The ceiling is worked out by a read, not by the defaults. Reading a file with the same two
  // scores, 3 and 0, would give 299 instead of 0.
  EXPECT_EQ(defaults.commTouchScoreCeiling, 0);
  EXPECT_EQ(defaults.spamFolderImapName, "Spam");
}

// The settings belong to the process and not to the fixture, so the hook table, whose reset also
// restores the default settings, is reset on both sides of each test. Tests then load text through
// Load and look at the result through Saved or a snapshot.
class AntispamSettingsFile : public ::testing::Test {
protected:
  void SetUp() override { ResetNeighbourHooks(); }
  void TearDown() override {
    // Puts the real file calls back even if a test that replaced one of them stopped early.
    // Otherwise later tests would inherit the failing call.
    platform::ResetFileSyscalls();
    ResetNeighbourHooks();
  }
  // Overwrites in.dat and reads it on top of the present values. Two calls in a row therefore add
  // up, and a test that wants a clean start calls ResetNeighbourHooks in between.
  void Load(const std::string& content) {
    dir.Put("in.dat", content);
    NeighbourHooks().LoadSaveSpamSettings(dir.Sys("in.dat"), false);
  }
  // Saves and returns the lines as key -> value, checking the line ends.
  std::map<std::string, std::string> Saved() {
    // Saves to a different file than Load reads, so a test can load and save in turn without
    // feeding its own output back in.
    NeighbourHooks().LoadSaveSpamSettings(dir.Sys("out.dat"), true);
    const std::string text = testsupport::ReadWholeFile(dir.Lx("out.dat"));
    std::map<std::string, std::string> values;
    size_t pos = 0, lines = 0;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
      // Leaving the loop is needed: npos + 2 wraps round to 1, and the scan would start again near
      // the top of the text.
      if (end == std::string::npos) break;
      const std::string line = text.substr(pos, end - pos);
      EXPECT_EQ(line.find('\n'), std::string::npos);
      // Splits at the first "=" only, because a value may hold more of them, as "[SPAM] =x=" does.
      values[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
      pos = end + 2;
      ++lines;
    }
    // Lines are counted apart from the map, which would silently merge a key that was written
    // twice.
    EXPECT_EQ(lines, kSpamSettingCount);
    return values;
  }
  // Sys gives the path in the form the library's hooks take, Lx the form for direct system calls
  // and for Python.
  testsupport::TempDir dir{"tolvane-spam-settings"};
};

// One file per row; the saved file must differ from the defaults in that
// key only.
TEST_F(AntispamSettingsFile, ReadConversionsAndTheirWrittenForm) {
  // Some rows worked through. 300 in a byte leaves 300 - 256 = 44. 99999999 held in hundredths
  // stops at 2147483647, which is written as 21474836. A flag is set only by the number 1, so "2"
  // and "yes" both give 0. A bypass keyword text of a single character is emptied, while "Ab" is
  // kept as "ab".
  struct Case {
    const char* content;
    const char* key;
    const char* written;
  } cases[] = {
      {"spampercentage=75", "SpamPercentage", "75"},
      {"SpamPercentage=70", "SpamPercentage", "70"},
      {"SpamAssassinMaxScore=12", "SpamAssassinMaxScore", "12"},
      {"SpamBayesian=yes", "SpamBayesian", "0"},
      {"SpamBayesian=1abc", "SpamBayesian", "1"},  // digits before the bad character
      {"SpamBayesian=2", "SpamBayesian", "0"},
      {"SpamBayesian=", "SpamBayesian", "0"},
      {"SpamBayesian", "SpamBayesian", "0"},  // no "=": the key gets an empty value
      {"SpamChallenge = 1 ", "SpamChallenge", "1"},
      {"WordStopList= FW ; Re ;", "WordStopList", "fw;re"},
      {"BypassKeywords=a", "BypassKeywords", ""},
      {"BypassKeywords=Ab", "BypassKeywords", "ab"},
      {"BypassKeywords=Free;Cash\nBypassKeywords=x", "BypassKeywords", ""},  // last line wins, then emptied
      {"BlockKeywords=Viagra;CASINO", "BlockKeywords", "viagra;casino"},
      {"SpamHTMLOtherFilters=Click HERE", "SpamHTMLOtherFilters", "click here"},
      {"SkipIndexingForCharsets= gb2312 ; Big5 ", "SkipIndexingForCharsets", "gb2312;Big5"},
      {"SpamChallengeURL=cr", "SpamChallengeURL", "cr/"},
      {"SpamChallengeURL=http://x.example/cr/", "SpamChallengeURL", "http://x.example/cr/"},
      {"SpamChallengeConnection=db/x/a.db;;;;7;3", "SpamChallengeConnection", "db\\x\\a.db;;;;7;3"},
      {"SpamUpdateTime=7:05", "SpamUpdateTime", "7:05"},
      {"SpamUpdateTime=12:5", "SpamUpdateTime", "12:05"},
      {"SAQuarantineScore=2.4", "SAQuarantineScore", "2.40"},
      {"SAQuarantineScore=2,4", "SAQuarantineScore", "2.40"},  // "," read as the decimal separator
      {"SAQuarantineScore=abc", "SAQuarantineScore", "0.00"},
      {"SpamUpdateDays=300", "SpamUpdateDays", "44"},  // a byte keeps 8 bits
      {"AddSubjectString=  [SPAM] =x= ", "AddSubjectString", "[SPAM] =x="},  // a value may hold "="
      {"SAScore=0\r\nsascore=1\r\nSASCORE=0", "SAScore", "0"},  // last line wins
      {"SpamMaxThreads=12abc", "SpamMaxThreads", "12"},
      {"SpamAssassinMaxScore=99999999", "SpamAssassinMaxScore", "21474836"},  // hundredths saturate
      {"\r\n\r\nSpamLang=de\r\nUnknown=1\r\n=5\r\n", "SpamLang", "de"},  // blanks and strangers skipped
      {"\xff\xfe=1\n==\n;;;\nSpamLang= \x80x\r\r\n", "SpamLang", "\x80x"},  // garbled lines: no harm
  };
  ResetNeighbourHooks();
  // Taken from a real save rather than from the table above, so it is compared in exactly the same
  // form as the saves in the loop.
  const std::map<std::string, std::string> defaults = Saved();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Reads add up, so without this reset the key changed by one row would show as a difference in
    // the next.
    ResetNeighbourHooks();
    Load(c.content);
    std::map<std::string, std::string> saved = Saved();
    EXPECT_EQ(saved[c.key], c.written);
    // Puts the default back for the key under test. Comparing the whole maps then catches a change
    // to any other key.
    saved[c.key] = defaults.at(c.key);
    EXPECT_EQ(saved, defaults) << "other keys keep their values";
  }
}

// What the code works with differs from what it saves. 75 percent is held as 0.75, and a score of
// 12 as 1200 hundredths. The stop list is trimmed, lower-cased and ends in ";", a separator that
// the saved form drops again.
TEST_F(AntispamSettingsFile, HeldFormsOfTheConvertedValues) {
  Load("spampercentage=75\nSpamAssassinMaxScore=12\nWordStopList= FW ; Re ;\nSpamUpdateTime=7:05\n");
  auto s = GetAntispamSettings();
  EXPECT_DOUBLE_EQ(s->Points(kSpamPercentage), 0.75);
  EXPECT_EQ(s->Integer(kSpamAssassinMaxScore), 1200);
  EXPECT_EQ(s->Text(kWordStopList), "fw;re;");
  // A time is held in two parts, the hour in number and the minutes in minute.
  EXPECT_EQ(s->values[kSpamUpdateTime].number, 7);
  EXPECT_EQ(s->values[kSpamUpdateTime].minute, 5);
}

// A percentage is held as a fraction, and most hundredths have no exact binary form. 0.29 * 100,
// for example, comes out just below 29, so a save that cut off the decimals instead of rounding
// would write 28.
TEST_F(AntispamSettingsFile, EveryWholePercentageSurvivesAReadAndASave) {
  for (int p = 0; p <= 100; ++p) {
    Load("SpamPercentage=" + std::to_string(p) + "\r\n");
    EXPECT_EQ(Saved()["SpamPercentage"], std::to_string(p));
  }
}

TEST_F(AntispamSettingsFile, MissingKeysKeepTheValuesOfAnEarlierRead) {
  Load("SAScoreValue=5\r\nSpamIMAPFolder=Junk\r\n");
  // There is no reset before this second read, and the file names neither of the two keys set
  // above. Their values can only come from the first read.
  Load("SADelete=0\r\n");
  auto saved = Saved();
  EXPECT_EQ(saved["SAScoreValue"], "5.00");
  EXPECT_EQ(saved["SADelete"], "0");
  EXPECT_EQ(saved["SpamIMAPFolder"], "Junk");
  // A file that does not open leaves every value as it was.
  NeighbourHooks().LoadSaveSpamSettings(dir.Sys("missing.dat"), false);
  // Compares the complete saved output, so a failed open that put even one key back to its default
  // would show.
  EXPECT_EQ(Saved(), saved);
}

TEST_F(AntispamSettingsFile, DerivedValuesFollowOnlyAReadThatOpenedTheFile) {
  // The three values are first set to the opposite of what the read should leave. Otherwise the
  // checks below would pass even if the call did nothing.
  SetSpamRulesLoaded(true);
  SetSpamDatabaseReloadPending(false);
  GetPoolSemaphore(2).SetLimit(0);
  NeighbourHooks().LoadSaveSpamSettings(dir.Sys("missing.dat"), false);
  // The reload flags and the pool limit are set even so.
  EXPECT_FALSE(SpamRulesLoaded());
  EXPECT_TRUE(SpamDatabaseReloadPending());
  // The file is missing, so the limit comes from the default SpamMaxThreads of 8.
  EXPECT_EQ(GetPoolSemaphore(2).Limit(), 8);
  // Still 0 and not 299, because the derived values are worked out only after a file was opened.
  EXPECT_EQ(GetAntispamSettings()->commTouchScoreCeiling, 0);

  struct Case {
    const char* content;
    // In hundredths, one below the gap between the two scores: (3 - 0) * 100 - 1 = 299, (5.5 -
    // 1.5) * 100 - 1 = 399, and two equal scores give -1.
    int32_t ceiling;
    // The folder name in the modified UTF-7 of IMAP: "ü" turns into "&APw-", and a plain "&" has
    // to be written as "&-". A null pointer marks the row whose only demand is that the read
    // returns.
    const char* imapName;
  } cases[] = {
      {"SAScoreValue=3\nCommTouchLowScore=0\n", 299, "Spam"},
      {"SAScoreValue=5,5\nCommTouchLowScore=1.5\nSpamIMAPFolder=Junk Mail\n", 399, "Junk Mail"},
      {"SAScoreValue=0\nCommTouchLowScore=0\nSpamIMAPFolder=Unerwünscht & Co\n", -1, "Unerw&APw-nscht &- Co"},
      {"SAScoreValue=1e999\nCommTouchLowScore=-99999999999.5\n", -1, nullptr},  // absurd: any value, no crash
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Rows build on each other without a reset. The first one expects "Spam" only because no row
    // before it has named a folder.
    Load(c.content);
    if (c.imapName) {
      EXPECT_EQ(GetAntispamSettings()->commTouchScoreCeiling, c.ceiling);
      // The hook answers with the encoded name, not with the text as it stands in the file.
      EXPECT_EQ(NeighbourHooks().GetSpamFolderName(), c.imapName);
    }
  }
}

// A negative thread count is raised to 0 before it becomes a limit. The hook and the semaphore
// must report the same number after each read, so a change while running takes effect at the next
// load.
TEST_F(AntispamSettingsFile, PoolTwoTakesSpamMaxThreadsOnEveryRead) {
  struct Case {
    const char* content;
    int32_t limit;
  } cases[] = {{"SpamMaxThreads=3", 3}, {"SpamMaxThreads=-5", 0}, {"SpamMaxThreads=0", 0}, {"SpamMaxThreads=12", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Load(c.content);
    EXPECT_EQ(NeighbourHooks().GetAntispamProcessingLimit(), c.limit);
    EXPECT_EQ(GetPoolSemaphore(2).Limit(), c.limit);
  }
  // The semaphore is shared by the whole process, so the 12 of the last row is not left behind for
  // other tests.
  GetPoolSemaphore(2).SetLimit(0);
}

// The save writes the table's lines only, replaces the file whole and keeps
// it private (the connection text may hold a password); a failed write
// leaves the old file as it was.
TEST_F(AntispamSettingsFile, SaveReplacesTheFileWholeAndPrivately) {
  // The old file holds lines the table does not know and is readable by others. Their absence and
  // the mode 0600 afterwards show that neither content nor permissions are carried over.
  dir.Put("out.dat", "Score=5.0\r\n; a comment\r\n");
  chmod(dir.Lx("out.dat").c_str(), 0644);
  Load("SpamChallengeConnection=user;secret;;;7;3\r\n");
  auto saved = Saved();
  EXPECT_EQ(saved.count("Score"), 0u);
  EXPECT_EQ(saved["SpamChallengeConnection"], "user;secret;;;7;3");
  struct stat st {};
  ASSERT_EQ(stat(dir.Lx("out.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The text to compare with must be read before the failing save, while the file still holds the
  // good one.
  const std::string before = testsupport::ReadWholeFile(dir.Lx("out.dat"));
  // Changes a value first, so that a save which got through despite the error would leave a
  // different file. With unchanged settings the comparison below would prove nothing.
  Load("SAScoreValue=7\r\n");
  // Makes each write fail as on a full disk. errno has to be set along with the -1, since that is
  // how a system call reports its reason.
  platform::FileSyscallTable().write = [](int, const void*, size_t) -> long {
    errno = ENOSPC;
    return -1;
  };
  NeighbourHooks().LoadSaveSpamSettings(dir.Sys("out.dat"), true);
  platform::ResetFileSyscalls();
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("out.dat")), before);
  // A failed save does not roll back the settings: 7 was read successfully and stays in force,
  // although the file on disk has the older score.
  EXPECT_EQ(GetAntispamSettings()->Points(kSAScoreValue), 7.0) << "the values in memory stay";
}

// Python writes a file as an administrator's script would (LF ends, mixed
// case, "," points); the library reads it and saves; Python reads the result.
TEST_F(AntispamSettingsFile, RoundTripThroughPython) {
  const std::string in = dir.Lx("in.dat"), out = dir.Lx("out.dat");
  std::string output;
  // newline='\n' keeps Python from translating the line ends, so the file really has bare LF. The
  // backslashes are doubled because the script passes through a C++ literal first.
  ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c",
                                     "import sys\n"
                                     "open(sys.argv[1],'w',newline='\\n').write("
                                     "'saScoreValue=4,25\\nSPAMBAYESIAN=0\\nAddSubjectString=[Junk] \\n"
                                     "SpamChallengeConnection=data/cr.db;u;p;;7;3\\nBlockKeywords=Lotto;WIN\\n')\n",
                                     in},
                                    output),
            0)
      << output;
  NeighbourHooks().LoadSaveSpamSettings(dir.Sys("in.dat"), false);
  NeighbourHooks().LoadSaveSpamSettings(dir.Sys("out.dat"), true);
  // Equal counts of LF and CR LF mean that no bare LF is left. The final CR LF leaves an empty
  // last piece, which [:-1] drops. The number 134 is kSpamSettingCount written out, as Python
  // cannot see the constant. Two wanted keys were not in the input and must show their defaults.
  ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c",
                                     "import sys\n"
                                     "data=open(sys.argv[1],'rb').read()\n"
                                     "assert data.endswith(b'\\r\\n') and data.count(b'\\n')==data.count(b'\\r\\n')\n"
                                     "lines=data.decode('ascii').split('\\r\\n')[:-1]\n"
                                     "d=dict(l.split('=',1) for l in lines)\n"
                                     "assert len(lines)==len(d)==134, len(lines)\n"
                                     "want={'SAScoreValue':'4.25','SpamBayesian':'0','AddSubjectString':'[Junk]',"
                                     "'SpamChallengeConnection':'data\\\\cr.db;u;p;;7;3','BlockKeywords':'lotto;win',"
                                     "'SpamPercentage':'90','SADeleteScore':'10.00'}\n"
                                     "bad={k:(d.get(k),v) for k,v in want.items() if d.get(k)!=v}\n"
                                     "assert not bad, bad\n"
                                     "assert float(d['SAScoreValue'])==4.25\n",
                                     out},
                                    output),
            0)
      << output;
}

TEST_F(AntispamSettingsFile, HookEntriesAnswerFromTheSettings) {
  // One reference serves the whole test, even after the reset near its end, so the table has to be
  // reset in place and not replaced by another object.
  TNeighbourHooks& h = NeighbourHooks();
  EXPECT_EQ(h.GetSpamChallengeConnection(), "spam\\antispam.db;;;;7;3");
  EXPECT_FALSE(h.IsSpamChallengeOn());
  EXPECT_EQ(h.GetSpamFolderName(), "Spam");
  EXPECT_EQ(h.GetAntispamProcessingLimit(), 8);
  EXPECT_EQ(h.GetAntispamSettingText("sascorevalue"), "3.00");
  // The written form is returned, 10, and not the 1000 that is held.
  EXPECT_EQ(h.GetAntispamSettingText("SpamAssassinMaxScore"), "10");
  // An unknown key gives an empty text, which a caller cannot tell from a setting that is empty.
  EXPECT_EQ(h.GetAntispamSettingText("NoSuchKey"), "");

  Load("SpamChallenge=1\nOutgoingRules= 2 \nSpamIMAPFolder=Junk\n");
  EXPECT_TRUE(h.IsSpamChallengeOn());
  EXPECT_EQ(h.GetAntispamSettingText("OUTGOINGRULES"), "2");
  EXPECT_EQ(h.GetSpamFolderName(), "Junk");

  // Changes the value in memory without a file. The save that follows shows that it reaches the
  // same settings the file is written from, and not a copy kept by the hook.
  h.SetSpamChallengeConnection("other.db;;;;7;3");
  EXPECT_EQ(h.GetSpamChallengeConnection(), "other.db;;;;7;3");
  EXPECT_EQ(Saved()["SpamChallengeConnection"], "other.db;;;;7;3");

  // The hook reset brings back the values of a fresh load.
  ResetNeighbourHooks();
  EXPECT_FALSE(h.IsSpamChallengeOn());
  EXPECT_EQ(h.GetSpamFolderName(), "Spam");
  EXPECT_EQ(h.GetSpamChallengeConnection(), "spam\\antispam.db;;;;7;3");
}

// Readers take the snapshot while another thread reloads it again and
// again: every snapshot holds the values of one file, never a mix, and a
// snapshot held across a reload keeps its values.
TEST_F(AntispamSettingsFile, ReadersNeverSeeHalfAReload) {
  // Within a file the four values agree, all 1 with "A" or all 2 with "B". A snapshot that caught
  // a reload half way would pair values from both files, which the readers can detect without
  // knowing which file is current.
  const std::string fileA = "SAScoreValue=1\nSADeleteScore=1\nAddSubjectString=A\nSpamHashThreshold=1\n";
  const std::string fileB = "SAScoreValue=2\nSADeleteScore=2\nAddSubjectString=B\nSpamHashThreshold=2\n";
  dir.Put("a.dat", fileA);
  dir.Put("b.dat", fileB);
  // This read must come before the readers start. The defaults, with scores of 3 and 10, do not
  // agree with each other and would be counted as mixed.
  NeighbourHooks().LoadSaveSpamSettings(dir.Sys("a.dat"), false);
  auto held = GetAntispamSettings();

  std::atomic<bool> done{false};
  // Readers only count, and the check waits until they have ended. The counters are atomic because
  // eight threads raise them at once.
  std::atomic<int> mixed{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // The four values must come from this one snapshot. Fetching it anew for each value could
        // straddle a reload and report a mix that no snapshot ever held.
        auto s = GetAntispamSettings();
        const double p = s->Points(kSAScoreValue);
        const bool same = s->Points(kSADeleteScore) == p && s->Integer(kSpamHashThreshold) == int32_t(p) &&
                          s->Text(kAddSubjectString) == (p == 1 ? "A" : "B");
        if (!same) ++mixed;
        ++reads;
      }
    });
  }
  // Even rounds read b.dat and odd ones a.dat, so each reload changes all four values. Loading the
  // same file twice in a row would hide a partial update.
  for (int i = 0; i < 300; ++i)
    NeighbourHooks().LoadSaveSpamSettings(dir.Sys(i % 2 ? "a.dat" : "b.dat"), false);
  // Let every reader take at least a few snapshots (a count, not a time).
  while (reads.load() < 64) std::this_thread::yield();
  // Has to be set before the joins, because the readers loop until they see it and join would
  // otherwise wait forever.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(held->Points(kSAScoreValue), 1.0);
  EXPECT_EQ(held->Text(kAddSubjectString), "A");
}

}  // namespace antispam_settings_test
