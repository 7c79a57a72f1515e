// Automatic learning: the class rule, the daily allowance and its day
// change on the injected clock, the status header written before the
// learning, the archive copies, and the counters under concurrent checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "filtering/antispam/BayesianFilter.h"
#include "filtering/antispam/SpamIndexing.h"
#include "filtering/bayes/WordDatabase.h"
#include "filtering/record/ContentFilterRecord.h"
#include "filtering/settings/AntispamSettings.h"
#include "filtering/spamrules/SpamRuleEngine.h"
#include "foundation/FileUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace spam_indexing_test {

namespace fs = std::filesystem;
using SL = TSMTPConnectionLayout;

// Number of the setting for the folder that receives rewritten messages. SetUp points it into the
// temporary directory and TearDown empties it again.
constexpr int32_t kTempFolderId = 22;

// Applies NAME=value lines to the process-wide spam settings. They stay in force until
// ResetAntispamSettings, so a loop over cases has to set its value again each time.
void Spam(const std::vector<std::string>& lines) { ApplySpamSettingLines(lines.data(), lines.size()); }

// Unix microseconds of noon (UTC, the tests' zone) of a day.
int64_t NoonMicros(int year, int month, int day) {
  platform::TDateTime d = 0;
  EXPECT_TRUE(platform::TryEncodeDate(year, month, day, d));
  // The date counts days, so taking off the Unix epoch's day number leaves whole days since 1970.
  // For 2026-03-10 that is 46091 - 25569 = 20522 days, plus 12 hours, in microseconds. The 64-bit
  // cast comes before the multiplication, which would overflow 32 bits.
  return (int64_t(d - platform::kUnixEpochDays) * 86400 + 12 * 3600) * 1000000;
}

// Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
// returned.
std::string LastComponent(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

// The order of the tests matters: the genuine flag first, then score at or above the spam
// threshold (1), then at or below the genuine one (0), else -1. With both at 2.5, a score of 250
// meets both conditions and comes out as spam, while 249 is genuine.
TEST(AutoLearnClassRule, ScoreAgainstTheThresholds) {
  struct Case {
    bool genuineFlag;
    int32_t score;  // hundredths
    double spam, nonspam;
    int expected;
  } cases[] = {
      {false, 1250, 10.0, 0.0, 1},  // 12.5 points
      {false, 0, 10.0, 0.0, 0},
      {false, 400, 10.0, 0.0, -1},  // between: nothing
      {false, 1000, 10.0, 0.0, 1},  // the spam threshold counts
      {false, 1, 10.0, 0.0, -1},    // just above the genuine one
      {false, -300, 10.0, 0.0, 0},
      {true, 5000, 10.0, 0.0, 0},  // learn as genuine whatever the score
      {true, -1, 10.0, 0.0, 0},
      {false, 250, 2.5, 2.5, 1},   // equal thresholds: spam first
      {false, 249, 2.5, 2.5, 0},
      {false, 300, 10.0, 5.0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AutoLearnClass(c.genuineFlag, c.score, c.spam, c.nonspam), c.expected)
        << c.genuineFlag << " " << c.score << " " << c.spam << " " << c.nonspam;
}

// Runs AutoLearnMessage on real message files in a temporary directory. The settings, the shared
// word database and the counters are process-wide, so both SetUp and TearDown reset them.
class AutoLearning : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAntispamSettings();
    Spam({"SpamUseCustomDB=0"});  // learning goes into spam.db's own table
    SetSpamRuleEngineSettings(TSpamRuleEngineSettings{});
    fs::create_directories(dir_.Lx("spam"));
    fs::create_directories(dir_.Lx("work"));
    fs::create_directories(dir_.Lx("temp"));
    ASSERT_TRUE(SetConfigFromText(kTempFolderId, dir_.Sys("temp/")));  // header rewrites go there
    SetSpamDir(dir_.Sys("spam/"));
    dir_.Put("spam/spam.db", "1\t5\t5\t2024/1/1\tlearning\nknown\t1\t1\t1\n");
    // Drops a database left by an earlier test, so that the load below reads the spam.db just
    // written.
    ResetSharedWordDatabase();
    SetSpamDatabaseReloadPending(false);
    ResetAutoLearnCounters();
    clock_.SetWall(NoonMicros(2026, 3, 10));
    // Global lock 3 guards the shared word database: it is held for the load here and for each
    // direct read in the tests. The guard releases it at the end of SetUp, before any learning.
    TGlobalLockGuard lock(3);
    LoadSpamDatabase();
  }
  void TearDown() override {
    SetConfigFromText(kTempFolderId, "");
    ResetAutoLearnCounters();
    ResetSharedWordDatabase();
    SetSpamDatabaseReloadPending(false);
    SetSpamDir("");
    ResetAntispamSettings();
    SetSpamRuleEngineSettings(TSpamRuleEngineSettings{});
  }

  // A context naming a new message file work/NAME with the given body and
  // score (hundredths).
  std::vector<uint8_t> Message(const std::string& name, int32_t score, const std::string& head = "",
                               const std::string& body = "hello there\r\n") {
    // head is placed between the last fixed field and the blank line, so it has to bring its own
    // CRLF; without that it would run into the header's end.
    dir_.Put("work/" + name, "From: a@example.com\r\nSubject: test\r\n" + head + "\r\n" + body);
    // The context is a zero-filled connection record in which just the file name and the score are
    // set. The caller owns it and passes it to Learn by reference, since learning can change the
    // file name inside.
    std::vector<uint8_t> context(kSMTPConnectionSize, 0);
    const platform::RecordSpan c(context.data(), context.size());
    SL::kMessageFile.Set(c, testsupport::MessageFile(dir_.Sys("work/" + name)));
    SL::kSpamScore.Set(c, score);
    return context;
  }
  // Has to be read again after Learn, because a rewritten message has a new name.
  static std::string FileOf(std::vector<uint8_t>& context) {
    return testsupport::PathText(SL::kMessageFile.Get(platform::RecordView(context.data(), context.size())));
  }
  // Learns from the message file: no filter record, and the last argument false. The word-list
  // tests call AutoLearnMessage directly with true.
  static void Learn(std::vector<uint8_t>& context, bool asGenuine = false) {
    AutoLearnMessage(context.data(), nullptr, asGenuine, false);
  }
  // The shared database's messages of one class.
  static int32_t Messages(bool spam) {
    // The lock covers both fetching the pointer and reading the total. Without a database the
    // result is -1, which cannot be mistaken for an empty one.
    TGlobalLockGuard lock(3);
    TDBWordList* db = SharedWordDatabase();
    return db ? (spam ? db->spamMessages : db->genuineMessages) : -1;
  }
  // Spam first, then genuine, in the order all expected pairs below use.
  static std::pair<int32_t, int32_t> Counts() {
    const TAutoLearnCounters n = GetAutoLearnCounters();
    return {n.spam, n.genuine};
  }

  testsupport::TempDir dir_{"auto-learn"};
  platform::FakeClock clock_;
  // Declared after clock_ and therefore destroyed before it, so the installed clock never outlives
  // the object it points to.
  platform::ScopedClock scoped_{clock_};
};

TEST_F(AutoLearning, DailyLimitLetsOneMoreThroughPerClass) {
  struct Case {
    const char* limit;
    int32_t learned;  // of five messages of each class
  } cases[] = {{"2", 3}, {"0", 5}, {"-1", 5}, {"1", 2}};
  // Learning stops once the count is above the limit, not when it reaches it. With 2, the counts
  // 0, 1 and 2 still let a message through and 3 does not, so three of five are learned. 0 and -1
  // set no limit.
  for (const Case& c : cases) {
    ResetAutoLearnCounters();
    Spam({std::string("MaxIndexMessagesPerDay=") + c.limit});
    // The counters start again for each case but the database keeps growing, so its totals are
    // compared as differences.
    const int32_t spamBefore = Messages(true), genuineBefore = Messages(false);
    for (int i = 0; i < 5; ++i) {
      // Spam and genuine alternate, which shows that each class has an allowance of its own:
      // neither uses up the other's.
      auto spam = Message("s" + std::to_string(i) + ".tmp", 1250);
      auto genuine = Message("g" + std::to_string(i) + ".tmp", 0);
      Learn(spam);
      Learn(genuine);
    }
    EXPECT_EQ(Counts(), std::make_pair(c.learned, c.learned)) << c.limit;
    EXPECT_EQ(Messages(true) - spamBefore, c.learned) << c.limit;
    EXPECT_EQ(Messages(false) - genuineBefore, c.learned) << c.limit;
  }
}

TEST_F(AutoLearning, TheDayChangeStartsBothCountsAgain) {
  Spam({"MaxIndexMessagesPerDay=2"});
  const auto learnSpam = [&](int i) {
    auto m = Message("d" + std::to_string(i) + ".tmp", 2000);
    Learn(m);
  };
  for (int i = 0; i < 4; ++i) learnSpam(i);
  auto genuine = Message("g.tmp", 0);
  Learn(genuine);
  // Four spam messages against a limit of 2 leave 3 counted; the genuine one is still learned
  // because its own count was 0.
  EXPECT_EQ(Counts(), std::make_pair(3, 1));
  EXPECT_EQ(GetAutoLearnCounters().day, 46091);  // 2026-03-10

  // Late in the same day nothing changes; the next day begins at midnight.
  clock_.SetWall(NoonMicros(2026, 3, 10) + int64_t(11) * 3600 * 1000000 + int64_t(59) * 60 * 1000000);
  // The clock stands at 23:59 of the same day, so the spam class is still over its limit and this
  // message is not counted.
  learnSpam(10);
  EXPECT_EQ(Counts(), std::make_pair(3, 1));
  clock_.SetWall(NoonMicros(2026, 3, 11) - int64_t(12) * 3600 * 1000000);
  learnSpam(11);
  // Noon less twelve hours is the first moment of March 11. Both counts are cleared before the new
  // message is counted, so genuine falls from 1 to 0 although no genuine message came.
  EXPECT_EQ(Counts(), std::make_pair(1, 0));
  EXPECT_EQ(GetAutoLearnCounters().day, 46092);
  // A clock set back is a day change too.
  clock_.SetWall(NoonMicros(2026, 3, 9));
  auto back = Message("back.tmp", 0);
  Learn(back);
  // The earlier day clears the spam count of 1, and the genuine message is then counted as the
  // first of its class.
  EXPECT_EQ(Counts(), std::make_pair(0, 1));
}

TEST_F(AutoLearning, StatusHeaderIsWrittenBeforeTheFileIsLearned) {
  struct Case {
    int32_t score;
    bool asGenuine;
    const char* status;
  } cases[] = {{1250, false, "1"}, {0, false, "0"}, {9000, true, "0"}};
  int i = 0;
  for (const Case& c : cases) {
    // A different word for each case, so the lookup below sees the effect of this one message
    // only.
    const std::string word = "zebraword" + std::string(1, char('a' + i));
    auto m = Message("h" + std::to_string(i++) + ".tmp", c.score, "X-Spam-IndexStatus: 7\r\n", word + "\r\n");
    const std::string before = FileOf(m);
    Learn(m, c.asGenuine);
    const std::string after = FileOf(m);
    EXPECT_NE(after, before) << "the context names the rewritten file";
    EXPECT_FALSE(FileExistsByName(before, false)) << "the previous file is deleted";
    const std::string text = LoadFileToString(after);
    EXPECT_NE(text.find("X-Spam-IndexStatus: " + std::string(c.status) + "\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("X-Spam-IndexStatus: 7"), std::string::npos) << "the earlier value is replaced";
    // The learning read the new file.
    uint32_t spam = 0, genuine = 0;
    // Taken after Learn has returned and held until the end of the iteration, as the lookups read
    // the shared database.
    TGlobalLockGuard lock(3);
    ASSERT_TRUE(SharedWordDatabase()->LookUp(word, spam, genuine)) << word;
    // The word is counted once for the class written in the header and not at all for the other.
    // The third case has a score of 90 points but is learned as genuine because of the flag.
    EXPECT_EQ(spam, std::string(c.status) == "1" ? 1u : 0u);
    EXPECT_EQ(genuine, std::string(c.status) == "0" ? 1u : 0u);
  }
}

TEST_F(AutoLearning, UndecidedScoreLeavesEverythingAlone) {
  Spam({"ArchiveIndexedMessages=1"});
  // 4 points lie between the default thresholds, so no class is chosen. Archiving is switched on
  // to show that the message is left before that step too.
  auto m = Message("between.tmp", 400);
  const std::string before = FileOf(m);
  const std::string text = LoadFileToString(before);
  Learn(m);
  EXPECT_EQ(FileOf(m), before);
  EXPECT_EQ(LoadFileToString(before), text);
  EXPECT_EQ(Counts(), std::make_pair(0, 0));
  EXPECT_FALSE(fs::exists(dir_.Lx("spam/archive")));
}

TEST_F(AutoLearning, WordListIsLearnedAsOneMessage) {
  auto m = Message("list.tmp", 1500);
  TContentFilterRecord record;
  record.wordList = std::make_unique<TWordList>();
  // The repeated word separates the two kinds of counting: the list adds one message to the class,
  // but listword gets a count of 2.
  record.wordList->words = {"listword", "listword", "known"};
  const int32_t before = Messages(true);
  AutoLearnMessage(m.data(), &record, false, true);
  EXPECT_EQ(Messages(true), before + 1);
  uint32_t spam = 0, genuine = 0;
  TGlobalLockGuard lock(3);
  ASSERT_TRUE(SharedWordDatabase()->LookUp("listword", spam, genuine));
  EXPECT_EQ(spam, 2u);
  // The status header is written to the message file even though the words came from the list.
  EXPECT_NE(LoadFileToString(FileOf(m)).find("X-Spam-IndexStatus: 1\r\n"), std::string::npos);
}

TEST_F(AutoLearning, ArchiveCopyIsMadeEvenWhenNothingCouldBeLearned) {
  Spam({"ArchiveIndexedMessages=1"});
  auto spam = Message("kept.tmp", 1250);
  auto genuine = Message("lost.tmp", -100);
  Learn(spam);
  // Reads the archive folder of a class and checks that each copy bears the current name of its
  // message. FileOf runs at the time of the call, so this has to be used after Learn.
  const auto archived = [&](const std::string& cls) {
    std::vector<std::string> texts;
    for (const auto& e : fs::directory_iterator(dir_.Lx("spam/archive/" + cls))) {
      EXPECT_EQ(e.path().filename().string(), LastComponent(FileOf(cls == "spam" ? spam : genuine)));
      texts.push_back(testsupport::ReadWholeFile(e.path().string()));
    }
    return texts;
  };
  // Fatal, because the next line indexes the first text.
  ASSERT_EQ(archived("spam").size(), 1u);
  EXPECT_NE(archived("spam")[0].find("X-Spam-IndexStatus: 1"), std::string::npos);
  // Without a database the learning fails; the header and the copy stay.
  ResetSharedWordDatabase();
  Learn(genuine);
  // Still the one spam message from before: the header and the archive copy are made before the
  // learning, and the count follows only a learning that worked.
  EXPECT_EQ(Counts(), std::make_pair(1, 0)) << "a failed learning counts nothing";
  ASSERT_EQ(archived("genuine").size(), 1u);
  EXPECT_NE(archived("genuine")[0].find("X-Spam-IndexStatus: 0"), std::string::npos);
}

TEST_F(AutoLearning, ConcurrentChecksCountEveryLearning) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      std::vector<uint8_t> context(kSMTPConnectionSize, 0);  // no file: only the list is learned
      // Odd threads score 20 points and learn as spam, even ones score 0 and learn as genuine, so
      // both counters are under load at once.
      SL::kSpamScore.Set(platform::RecordSpan(context.data(), context.size()), t % 2 ? 2000 : 0);
      // The context and the record belong to the thread; what the threads share is the counters
      // and the database.
      TContentFilterRecord record;
      record.wordList = std::make_unique<TWordList>();
      record.wordList->words = {"threaded"};
      for (int i = 0; i < kEach; ++i) AutoLearnMessage(context.data(), &record, false, true);
    });
  for (std::thread& t : threads) t.join();
  // Two threads of 200 for each class make 400 and 400; a lost update would leave a lower number.
  // The fake clock stands still, so no day change can clear the counts midway.
  EXPECT_EQ(Counts(), std::make_pair(kThreads / 2 * kEach, kThreads / 2 * kEach));
}

}  // namespace spam_indexing_test
