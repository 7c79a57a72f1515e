// The word database: loading spam.db files written by Python (LF and CR LF,
// long lines, repeated words, declared counts off, missing fields), the
// companion, learning with limit and reclassification, the shared database
// and its reload rule, the information record, and the probability of
// messages against real databases recomputed in Python.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/antispam/BayesianFilter.h"
#include "filtering/bayes/WordDatabase.h"
#include "filtering/record/ContentFilterRecord.h"
#include "filtering/settings/AntispamSettings.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace word_database_test {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// A settings change also raises the flag that asks for a reload of the shared database, so a test
// that depends on that flag must clear it after this call.
void Spam(const std::vector<std::string>& lines) { ApplySpamSettingLines(lines.data(), lines.size()); }

// A header line holds the declared word count, genuine messages, spam messages, date and
// description; a record line holds word, day, genuine and spam count. Text is written as latin-1,
// one byte to a character, so lengths in the script are byte lengths in the file.
const char kDatabaseScript[] = R"PY(
import sys, os
out = sys.argv[1]
def put(name, lines, eol=b"\n", final=True):
    data = eol.join(l if isinstance(l, bytes) else l.encode("latin-1") for l in lines)
    open(os.path.join(out, name), "wb").write(data + (eol if final else b""))

basic = ["3\t20\t10\t2024/06/01\twords of the test", "cash\t45000\t1\t9", "Meeting\t45001\t7\t0", "free\t45002\t2\t5"]
put("basic-lf.db", basic)
put("basic-crlf.db", basic, b"\r\n")
put("long.db", ["2\t1\t1\t2024/1/2\t" + "d" * 300, "w" * 250 + "\t45000\t7\t9", "tail\t1\t2\t3"])
put("repeated.db", ["3\t0\t0\t\t", "Cash\t1\t1\t2", "other\t2\t5\t5", "cash\t3\t3\t4"])
put("fewer.db", ["2\t0\t0", "aaa\t1\t1\t1", "bbb\t1\t1\t1", "ccc\t1\t1\t1", "ddd\t1\t1\t1"])
put("more.db", ["10\t0\t0", "aaa\t1\t1\t1", "bbb\t1\t1\t1", "ccc\t1\t1\t1"])
put("empty-lines.db", ["2\t0\t0", "", "aaa\t1\t1\t1", "", "", "bbb\t1\t2\t3", "ccc\t1\t1\t1"])
put("missing-fields.db", ["4", "lonely", "dayonly\t77", "twofields\t1\t5", ""])
put("zero.db", ["0\t5\t5\t2024/1/1\tnone", "aaa\t1\t1\t1"])
put("negative.db", ["-3\t5\t5", "aaa\t1\t1\t1"])
put("longword.db", ["1\t0\t0", "x" * 40 + "\t9\t1\t2"])
put("numbers.db", ["1\t$10\t007", "odd\t$10\tabc\t-5"])
put("no-final-eol.db", ["1\t0\t0", "last\t1\t2\t3"], final=False)
put("high.db", [b"1\t1\t1", b"caf\xe9\t1\t2\t3"])
open(os.path.join(out, "garbage.db"), "wb").write(bytes(range(256)) * 64 + b"\n\t\t\t\n" * 50)
# A database and its companion.
put("both.db", ["2\t20\t10\t2024/06/01\tmain", "cash\t1\t1\t9", "meeting\t1\t7\t0"])
put("both.db.usr", ["2\t4\t6\t2024/07/01\tuser", "CASH\t1\t0\t3", "offer\t1\t0\t2"])
# The learning start: 2 words, 5 genuine and 3 spam messages.
put("learn.db", ["2\t5\t3\t2024/1/1\tlearn", "known\t100\t4\t1", "single\t100\t1\t1"])
print("ok")
)PY";

class WordDatabase : public ::testing::Test {
protected:
  // The script runs once for the whole suite and its exit code is kept, not asserted here. SetUp
  // checks it, so a failed script stops each test with Python's output instead of showing up as
  // odd counts.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testsupport::TempDir>("word-db");
    std::string out;
    status_ = testsupport::RunProgram({testsupport::kPython, "-c", kDatabaseScript, dir_->path()}, out);
    output_ = out;
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    ASSERT_EQ(status_, 0) << output_;
    ResetAntispamSettings();
  }
  void TearDown() override { ResetAntispamSettings(); }

  static std::string Db(const std::string& name) { return dir_->Sys(name); }

  static inline std::unique_ptr<testsupport::TempDir> dir_;
  // The start value is a failure, so tests cannot pass on a script that was never run.
  static inline int status_ = -1;
  static inline std::string output_;
};

// What a lookup must find. The two words may differ in case, since lookups ignore it while the
// record keeps the spelling of the file.
struct TProbe {
  std::string ask;     // looked up as given
  std::string stored;  // the record's word; empty: absent
  int32_t day = 0;
  uint32_t genuine = 0, spam = 0;
};

// The expected cuts in long.db follow from the 255-byte limit. The header's fields before the
// description take 15 bytes, which leaves 240 of the 300 "d". The record's 250 "w" and a tab leave
// 4 bytes, so day 45000 is read as 4500 and both counts are 0, while the word itself is cut to 32.
TEST_F(WordDatabase, FilesLoadAsTheirLinesSay) {
  struct Case {
    const char* file;
    bool headerOnly;
    // The declared count limits how many records are read but is itself kept as the file states
    // it: more.db still says 10 with three records, and negative.db keeps -3 and reads none.
    int32_t declared, genuine, spam;
    std::string date, description;
    size_t records;
    // The totals add up the lines read, not the records kept. In repeated.db the lines give 1 + 5
    // + 3 = 9 and 2 + 5 + 4 = 11, although "cash" replaced "Cash". They are unsigned, so the -5 in
    // numbers.db becomes 4294967291, which is 2^32 - 5.
    uint32_t genuineOcc, spamOcc;
    TProbe probe;
  } cases[] = {
      {"basic-lf.db", false, 3, 20, 10, "2024/06/01", "words of the test", 3, 10, 14, {"CASH", "cash", 45000, 1, 9}},
      {"basic-crlf.db", false, 3, 20, 10, "2024/06/01", "words of the test", 3, 10, 14, {"meeting", "Meeting", 45001, 7, 0}},
      {"basic-lf.db", true, 3, 20, 10, "2024/06/01", "words of the test", 0, 0, 0, {"cash", ""}},
      // Only the first 255 bytes of a line count: the description and the
      // day are cut, the counts after them are lost.
      {"long.db", false, 2, 1, 1, "2024/1/2", std::string(240, 'd'), 2, 2, 3, {std::string(32, 'w'), std::string(32, 'w'), 4500, 0, 0}},
      // A later line replaces the record; both count in the totals.
      {"repeated.db", false, 3, 0, 0, "", "", 2, 9, 11, {"CASH", "cash", 3, 3, 4}},
      {"fewer.db", false, 2, 0, 0, "", "", 2, 2, 2, {"ccc", ""}},
      {"more.db", false, 10, 0, 0, "", "", 3, 3, 3, {"ccc", "ccc", 1, 1, 1}},
      {"empty-lines.db", false, 2, 0, 0, "", "", 2, 3, 4, {"bbb", "bbb", 1, 2, 3}},  // empty lines not counted
      {"missing-fields.db", false, 4, 0, 0, "", "", 3, 5, 0, {"twofields", "twofields", 1, 5, 0}},
      {"missing-fields.db", false, 4, 0, 0, "", "", 3, 5, 0, {"lonely", "lonely", 0, 0, 0}},
      {"zero.db", false, 0, 5, 5, "2024/1/1", "none", 0, 0, 0, {"aaa", ""}},
      {"negative.db", false, -3, 5, 5, "", "", 0, 0, 0, {"aaa", ""}},
      {"longword.db", false, 1, 0, 0, "", "", 1, 1, 2, {std::string(32, 'X'), std::string(32, 'x'), 9, 1, 2}},
      {"longword.db", false, 1, 0, 0, "", "", 1, 1, 2, {std::string(40, 'x'), ""}},
      // Numbers as TextToInteger reads them; a negative count wraps.
      {"numbers.db", false, 1, 16, 7, "", "", 1, 0, 4294967291u, {"ODD", "odd", 16, 0, 4294967291u}},
      {"no-final-eol.db", false, 1, 0, 0, "", "", 1, 2, 3, {"last", "last", 1, 2, 3}},
      {"high.db", false, 1, 1, 1, "", "", 1, 2, 3, {"CAF\xe9", "caf\xe9", 1, 2, 3}},  // 8-bit bytes compared as they are
      {"high.db", false, 1, 1, 1, "", "", 1, 2, 3, {"CAF\xc9", ""}},
      {"absent.db", false, 0, 0, 0, "", "", 0, 0, 0, {"cash", ""}},
  };
  for (const Case& c : cases) {
    // Some files appear in several cases, so the probe is needed to tell which one failed.
    SCOPED_TRACE(std::string(c.file) + (c.headerOnly ? " header only" : "") + " probe " + c.probe.ask);
    TDBWordList db;
    db.LoadWordDatabase(Db(c.file), c.headerOnly);
    EXPECT_EQ(db.fileName, Db(c.file));
    EXPECT_EQ(db.headerOnly, c.headerOnly);
    EXPECT_EQ(db.declaredWords, c.declared);
    EXPECT_EQ(db.genuineMessages, c.genuine);
    EXPECT_EQ(db.spamMessages, c.spam);
    EXPECT_EQ(db.dateText, c.date);
    EXPECT_EQ(db.descriptionText, c.description);
    EXPECT_EQ(db.WordCount(), c.records);
    EXPECT_EQ(db.genuineOccurrences, c.genuineOcc);
    EXPECT_EQ(db.spamOccurrences, c.spamOcc);
    // The start values are neither zero nor a count in the table, so the zeros expected below for
    // an absent word must have been written by LookUp.
    uint32_t spam = 99, genuine = 99;
    const bool found = db.LookUp(c.probe.ask, spam, genuine);
    EXPECT_EQ(found, !c.probe.stored.empty());
    // Find and LookUp are asked for the same word: the first gives the record with its day and
    // spelling, the second just says whether it exists and hands out the counts.
    if (const TWordRecord* r = db.Find(c.probe.ask)) {
      EXPECT_EQ(r->Word(), c.probe.stored);
      EXPECT_EQ(r->day, c.probe.day);
      EXPECT_EQ(r->genuine, c.probe.genuine);
      EXPECT_EQ(r->spam, c.probe.spam);
    } else {
      EXPECT_EQ(spam, 0u);
      EXPECT_EQ(genuine, 0u);
    }
    ASSERT_NE(db.companion, nullptr) << "the companion is always made";
    EXPECT_EQ(db.companion->WordCount(), 0u) << "and loaded only when used";
  }
}

TEST_F(WordDatabase, GarbageGivesWhatItGivesWithoutHarm) {
  TDBWordList db;
  // This load and the lookup after it have no expected result beyond coming back; the checks are
  // made on the second load.
  db.LoadWordDatabase(Db("garbage.db"), false);
  uint32_t s = 0, g = 0;
  db.LookUp("anything", s, g);
  // Loading again starts from an empty table.
  db.LoadWordDatabase(Db("fewer.db"), false);
  EXPECT_EQ(db.WordCount(), 2u);
  EXPECT_EQ(db.genuineOccurrences, 2u);
}

TEST_F(WordDatabase, CompanionLoadsBesideWhenUsed) {
  for (const bool headerOnly : {false, true}) {
    TDBWordList db;
    // Both settings are made before the load, because the load creates the companion and hands
    // them on to it.
    db.useCompanion = true;
    db.wordLimit = 7;
    db.LoadWordDatabase(Db("both.db"), headerOnly);
    ASSERT_NE(db.companion, nullptr);
    EXPECT_EQ(db.companion->fileName, Db("both.db") + ".usr");
    EXPECT_EQ(db.companion->headerOnly, headerOnly);
    EXPECT_EQ(db.companion->wordLimit, 7);
    // The message counts come from the header line, so they are there even when a header-only load
    // leaves both tables empty.
    EXPECT_EQ(db.companion->spamMessages, 6);
    EXPECT_EQ(db.companion->WordCount(), headerOnly ? 0u : 2u);
    EXPECT_EQ(db.WordCount(), headerOnly ? 0u : 2u);
  }
}

// ---- Learning --------------------------------------------------------------------------

TEST_F(WordDatabase, LearningCountsEachOccurrence) {
  // The clock counts microseconds, hence the factor on a time given in seconds. Learning stamps
  // the day from this clock.
  platform::FakeClock clock(int64_t(1797422400) * 1000000);  // 2026-12-16 12:00 UTC
  platform::ScopedClock scoped(clock);
  // The expected day is the whole part of the local time in days, worked out as the code under
  // test would see it, so it does not depend on the machine's time zone.
  const int32_t today = int32_t(std::floor(platform::NowLocal()));
  // A word's record after learning. With present false the word must have no record, and the other
  // fields are not looked at.
  struct TWordState {
    std::string word;
    bool present;
    uint32_t genuine = 0, spam = 0;
    int32_t day = 0;
  };
  // "messages" is the count passed to one LearnWordList call and "times" is how often the call is
  // made. In the first case two calls with one "known" and two "fresh" give "fresh" 2 x 2 = 4,
  // spam occurrences 2 + 2 x 3 = 8 and spam messages 3 + 2 = 5.
  struct Case {
    const char* name;
    Words words;
    bool asSpam, reclassify;
    int32_t limit, messages, times;
    // In the reclassify case "single" keeps its one genuine count, yet the genuine total falls by
    // both words, 5 to 3: the totals move for each occurrence, even where a record is held at one.
    // The case with five messages would use up all 5 genuine messages, and that count is left as
    // it was.
    std::vector<TWordState> after;
    uint32_t genuineOcc, spamOcc;
    int32_t genuineMessages, spamMessages;
  } cases[] = {
      // Start: known 4/1, single 1/1 (genuine/spam), day 100; occurrences
      // 5/2; messages 5/3.
      {"spam twice", {"known", "fresh", "fresh"}, true, false, 0, 1, 2,
       {{"known", true, 4, 3, today}, {"fresh", true, 0, 4, today}, {"single", true, 1, 1, 100}}, 5, 8, 5, 5},
      {"genuine, any case", {"KNOWN"}, false, false, 0, 1, 1, {{"known", true, 5, 1, today}}, 6, 2, 6, 3},
      // The limit skips new words; their occurrences still count.
      {"limit reached", {"fresh", "known"}, true, false, 2, 1, 1,
       {{"fresh", false}, {"known", true, 4, 2, today}}, 5, 4, 5, 4},
      {"limit not reached", {"fresh"}, true, false, 3, 1, 1, {{"fresh", true, 0, 1, today}}, 5, 3, 5, 4},
      // Reclassifying takes from the other class only above one.
      {"reclassify", {"known", "single"}, true, true, 0, 1, 1,
       {{"known", true, 3, 2, today}, {"single", true, 1, 2, today}}, 3, 4, 4, 4},
      {"reclassify many messages", {"known"}, true, true, 0, 5, 1, {{"known", true, 3, 2, today}}, 4, 3, 5, 8},
      {"reclassify to genuine", {"single"}, false, true, 0, 1, 1, {{"single", true, 2, 1, today}}, 6, 1, 6, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDBWordList db;
    db.wordLimit = c.limit;
    db.LoadWordDatabase(Db("learn.db"), false);
    TWordList list;
    list.words = c.words;
    for (int i = 0; i < c.times; ++i) db.LearnWordList(list, c.messages, c.reclassify, c.asSpam);
    for (const TWordState& w : c.after) {
      const TWordRecord* r = db.Find(w.word);
      // This one fatal check covers both directions, a missing record and one that should not
      // exist. After it, a null pointer can just mean an expected absence, which the next line
      // passes over.
      ASSERT_EQ(r != nullptr, w.present) << w.word;
      if (!r) continue;
      EXPECT_EQ(r->genuine, w.genuine) << w.word;
      EXPECT_EQ(r->spam, w.spam) << w.word;
      EXPECT_EQ(r->day, w.day) << w.word;
    }
    EXPECT_EQ(db.genuineOccurrences, c.genuineOcc);
    EXPECT_EQ(db.spamOccurrences, c.spamOcc);
    EXPECT_EQ(db.genuineMessages, c.genuineMessages);
    EXPECT_EQ(db.spamMessages, c.spamMessages);
  }
}

// The same learning call as without a companion, but the main database must come out untouched: 10
// messages, 9 occurrences and no "new". The companion goes from 6 to 7 spam messages and "CASH"
// from 3 to 4, keeping its spelling.
TEST_F(WordDatabase, CompanionLearnsInstead) {
  TDBWordList db;
  db.useCompanion = true;
  db.LoadWordDatabase(Db("both.db"), false);
  TWordList list;
  list.words = {"cash", "new"};
  db.LearnWordList(list, 1, false, true);
  EXPECT_EQ(db.spamMessages, 10);
  EXPECT_EQ(db.spamOccurrences, 9u);
  EXPECT_EQ(db.Find("cash")->spam, 9u);
  EXPECT_EQ(db.Find("new"), nullptr);
  EXPECT_EQ(db.companion->spamMessages, 7);
  EXPECT_EQ(db.companion->Find("cash")->spam, 4u);
  EXPECT_EQ(db.companion->Find("cash")->Word(), "CASH");
  EXPECT_EQ(db.companion->Find("new")->spam, 1u);
  // The file's records bring 3 + 2 spam occurrences and the two learned words one each.
  EXPECT_EQ(db.companion->spamOccurrences, 5u + 2u);
}

TEST_F(WordDatabase, LearnMessageIndexesTheFile) {
  dir_->Put("learn.eml", "From: a@example.com\r\nSubject: cheap pills\r\n\r\nbuy cheap pills now\r\n");
  TDBWordList db;
  db.LoadWordDatabase(Db("learn.db"), false);
  // Mind the order of the two flags: here the spam flag comes first and the reclassify flag
  // second, while LearnWordList takes reclassify before spam. Swapping them compiles without a
  // word.
  EXPECT_TRUE(db.LearnMessage(Db("learn.eml"), true, false));
  EXPECT_EQ(db.Find("cheap")->spam, 2u);
  EXPECT_EQ(db.Find("PILLS")->spam, 2u);
  EXPECT_EQ(db.Find("a@example.com")->spam, 1u);
  EXPECT_EQ(db.spamMessages, 4);
  // Seven words are learned: "cheap" and "pills" from the Subject, the sender's address, and four
  // from the body. They come on top of the 2 spam occurrences in learn.db.
  EXPECT_EQ(db.spamOccurrences, 2u + 7u);
  // A file that does not open teaches nothing but still counts a message.
  EXPECT_FALSE(db.LearnMessage(Db("absent.eml"), true, false));
  EXPECT_EQ(db.spamMessages, 5);
  EXPECT_EQ(db.spamOccurrences, 9u);
}

// ---- The shared database ------------------------------------------------------------------

class SharedWordDatabaseTest : public ::testing::Test {
protected:
  // The shared database and its reload flag outlive a test, so both are put back here as well as
  // in TearDown. The database is dropped after the folder is set, so the next load reads from this
  // test's folder.
  void SetUp() override {
    ResetAntispamSettings();
    fs::create_directories(dir_.Lx("spam"));
    SetSpamDir(dir_.Sys("spam/"));
    ResetSharedWordDatabase();
    SetSpamDatabaseReloadPending(false);
  }
  // The folder setting is cleared because the temporary directory goes away with the fixture, and
  // a later load must not be pointed at it.
  void TearDown() override {
    ResetSharedWordDatabase();
    SetSpamDatabaseReloadPending(false);
    SetSpamDir("");
    ResetAntispamSettings();
  }

  // Writes spam.db with the given words (count 1 genuine, n spam each) and
  // a modification time of minutes after a fixed hour.
  void WriteDatabase(const Words& words, int minutes) {
    // The declared count is taken from the list, so a load reads the file to its last word.
    std::string text = std::to_string(words.size()) + "\t10\t10\t2024/1/1\tshared\n";
    for (const std::string& w : words) text += w + "\t1\t1\t5\n";
    dir_.Put("spam/spam.db", text);
    // The date is set by hand because a reload tells files apart by it, and two quick writes could
    // otherwise share one. The base is a day before the call, so minutes 1 and 5 give two
    // different dates in the past.
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(dir_.Lx("spam/spam.db"), base + std::chrono::minutes(minutes));
  }

  testsupport::TempDir dir_{"word-db-shared"};
};

// LoadSpamDatabase returns true when it has read the file and false when it kept what it had. The
// test walks one database through first use, a reload, an unchanged date, a new file and a missing
// file, and each step relies on the state left by the one before.
TEST_F(SharedWordDatabaseTest, ReadAgainOnlyAfterAReloadFindsANewDate) {
  Spam({"SpamUseCustomDB=0"});
  SetSpamDatabaseReloadPending(false);  // set by the settings change
  WriteDatabase({"alpha", "beta"}, 1);
  {
    // These two calls are made with lock 3 already held by this thread and the later ones without
    // it, so the load has to work both ways.
    TGlobalLockGuard lock(3);
    EXPECT_TRUE(LoadSpamDatabase()) << "made at first use";
    EXPECT_FALSE(LoadSpamDatabase());
  }
  TDBWordList* first = SharedWordDatabase();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->WordCount(), 2u);
  TWordList learned;
  learned.words = {"gamma"};
  first->LearnWordList(learned, 1, false, true);

  // A settings reload: the date is taken (none was yet), the file read again.
  SetSpamDatabaseReloadPending(true);
  EXPECT_TRUE(LoadSpamDatabase());
  EXPECT_FALSE(SpamDatabaseReloadPending()) << "the flag is cleared";
  // The pointer is fetched again because a reload puts a new database in place of the old one. The
  // earlier pointer must not be used from here on.
  TDBWordList* second = SharedWordDatabase();
  EXPECT_EQ(second->Find("gamma"), nullptr) << "learned words are lost at a reload";
  second->LearnWordList(learned, 1, false, true);

  // Same date: kept, learned words too.
  SetSpamDatabaseReloadPending(true);
  EXPECT_FALSE(LoadSpamDatabase());
  EXPECT_EQ(SharedWordDatabase(), second);
  EXPECT_NE(second->Find("gamma"), nullptr);

  // A new file without a settings reload is not looked at.
  WriteDatabase({"alpha", "beta", "delta"}, 5);
  EXPECT_FALSE(LoadSpamDatabase());
  EXPECT_EQ(SharedWordDatabase()->WordCount(), 3u) << "2 read + 1 learned";

  // With a reload it is read whole; a missing file gives an empty database.
  SetSpamDatabaseReloadPending(true);
  EXPECT_TRUE(LoadSpamDatabase());
  EXPECT_EQ(SharedWordDatabase()->WordCount(), 3u);
  // The count alone proves little here: the old database held alpha, beta and the learned gamma,
  // also three words. Finding "delta" shows that the new file was read.
  EXPECT_NE(SharedWordDatabase()->Find("delta"), nullptr);
  fs::remove(dir_.Lx("spam/spam.db"));
  SetSpamDatabaseReloadPending(true);
  // A missing file counts as date 0, which differs from the last date taken, so this counts as a
  // change and empties the database.
  EXPECT_TRUE(LoadSpamDatabase());
  ASSERT_NE(SharedWordDatabase(), nullptr);
  EXPECT_EQ(SharedWordDatabase()->WordCount(), 0u);
  SetSpamDatabaseReloadPending(true);
  EXPECT_FALSE(LoadSpamDatabase()) << "still missing: the same date (0)";
}

TEST_F(SharedWordDatabaseTest, SettingsShapeTheSharedDatabase) {
  WriteDatabase({"alpha", "beta", "gamma"}, 1);
  dir_.Put("spam/spam.db.usr", "1\t1\t1\t\t\nalpha\t1\t2\t3\n");
  // Both settings must be in place before the load, since the limit and the use of the companion
  // are given to the database when it is made.
  Spam({"SpamUseCustomDB=1", "SpamBayesMaxWords=1"});
  LoadSpamDatabase();
  TDBWordList* db = SharedWordDatabase();
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(db->useCompanion);
  EXPECT_EQ(db->wordLimit, 1);
  EXPECT_EQ(db->companion->wordLimit, 1);
  EXPECT_EQ(db->companion->WordCount(), 1u);
  TWordList list;
  list.words = {"beta"};
  // The companion already has its one allowed word, "alpha". "beta" gets no record there although
  // the main file knows it, but its occurrence is added to the 3 from the file.
  db->LearnWordList(list, 1, false, true);
  EXPECT_EQ(db->companion->Find("beta"), nullptr) << "the companion is full";
  EXPECT_EQ(db->companion->spamOccurrences, 3u + 1u);
  EXPECT_TRUE(SharedWordDatabaseExists());
}

TEST_F(SharedWordDatabaseTest, InformationRecordSumsTheCompanion) {
  using I = TSpamDatabaseInfoLayout;
  // The word count reported is the sum of the declared counts, not of records read: the main file
  // declares 3 and has one record, and with the companion's 2 the answer is 5. A date that reads
  // as a real day is rewritten as 2024-06-01; 30 February and "June 2024" are passed on as they
  // stand.
  struct Case {
    const char* name;
    std::string main, companion;  // empty: no file
    bool useCompanion;
    std::string text, date;
    int32_t words, spam, genuine;
  } cases[] = {
      {"both", "3\t20\t10\t2024/06/01\tTest words\n", "2\t4\t5\t2024/7/1\tuser\n", true, "Test words", "2024-06-01",
       5, 15, 24},
      {"main only", "3\t20\t10\t2024/06/01\tTest words\n", "2\t4\t5\t2024/7/1\tuser\n", false, "Test words",
       "2024-06-01", 3, 10, 20},
      {"no companion file", "3\t20\t10\t2024/6/1\tx\n", "", true, "x", "2024-06-01", 3, 10, 20},
      {"no date", "3\t20\t10\tJune 2024\tx\n", "", true, "x", "June 2024", 3, 10, 20},
      {"bad day", "3\t20\t10\t2024/02/30\tx\n", "", true, "x", "2024/02/30", 3, 10, 20},
      {"no file", "", "", true, "", "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the case before would otherwise be read in the cases that leave one out. Removing a
    // file that is not there is no error.
    fs::remove(dir_.Lx("spam/spam.db"));
    fs::remove(dir_.Lx("spam/spam.db.usr"));
    if (!c.main.empty()) dir_.Put("spam/spam.db", c.main + "word\t1\t1\t1\n");
    if (!c.companion.empty()) dir_.Put("spam/spam.db.usr", c.companion);
    Spam({std::string("SpamUseCustomDB=") + (c.useCompanion ? "1" : "0")});
    // The buffer starts with non-zero bytes, so the empty texts and zeros expected without a file
    // must really have been written by the call.
    std::vector<uint8_t> info(kSpamDatabaseInfoSize, 0xEE);
    EXPECT_TRUE(NeighbourHooks().GetSpamDatabaseInfo(info.data()));
    const platform::RecordView rec(info);
    EXPECT_EQ(I::kText.Get(rec), c.text);
    EXPECT_EQ(I::kDate.Get(rec), c.date);
    EXPECT_EQ(I::kCounter1.Get(rec), c.words);
    // Counter 2 is spam and counter 3 genuine, the reverse of their order in the file's header
    // line.
    EXPECT_EQ(I::kCounter2.Get(rec), c.spam);
    EXPECT_EQ(I::kCounter3.Get(rec), c.genuine);
    // The size is that of the main file alone, companion not included. The 11 is the length in
    // bytes of the record line appended above, its tabs and line end counted.
    EXPECT_EQ(I::kSize.Get(rec), c.main.empty() ? 0 : int32_t(c.main.size() + 11));
  }
}

// ---- Probabilities against real databases ------------------------------------------------

// Recomputes p from the formulas: per word f from the counts (companion
// added), the 150 strongest (ties in message order), the chi-square
// distribution of even degrees in closed form.
const char kReferenceScript[] = R"PY(
import sys, math
db, words_file, ignore, companion = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4] == "1"
def load(name):
    table, S, G = {}, 0, 0
    try:
        lines = open(name, "rb").read().split(b"\n")
    except OSError:
        return table, 0, 0
    head = lines[0].rstrip(b"\r")[:255].split(b"\t")
    num = lambda b: int(b) if b.strip(b"-").isdigit() else 0
    declared, G, S = (num(head[i]) if i < len(head) else 0 for i in range(3))
    n = 0
    for line in lines[1:]:
        line = line.rstrip(b"\r")[:255]
        if not line: continue
        if n >= declared: break
        n += 1
        f = line.split(b"\t")
        table[f[0][:32].lower()] = (num(f[2]), num(f[3]))
    return table, S, G
t1, S, G = load(db)
t2, S2, G2 = load(db + ".usr") if companion else ({}, 0, 0)
S, G = (S + S2) or 1, (G + G2) or 1
fs = []
for w in open(words_file, "rb").read().split(b"\n"):
    if not w: continue
    k = w.lower()
    found = k in t1 or k in t2
    b1, a1 = t1.get(k, (0, 0)); b2, a2 = t2.get(k, (0, 0))
    a, b = a1 + a2, b1 + b2
    if not found:
        if not ignore: fs.append(0.5)
        continue
    ps, pg = a / S, b / G
    w_ = 0.5 if ps + pg == 0 else ps / (ps + pg)
    n = a + b
    fs.append((0.225 + n * w_) / (0.45 + n))
fs = sorted(fs, key=lambda f: -abs(f - 0.5))[:150]
if not fs:
    print(repr(0.5)); sys.exit()
def chi2(x, df):
    m = x / 2.0
    term = math.exp(-m); total = term
    for i in range(1, df // 2):
        term *= m / i; total += term
    return 1.0 - total
l1 = sum(math.log(f) for f in fs); l2 = sum(math.log(1 - f) for f in fs)
X = chi2(-2 * l2, 2 * len(fs)); Y = chi2(-2 * l1, 2 * len(fs))
print(repr(0.5 + (X - Y) / 2))
)PY";

// The fixed seed gives the same counts and text on each run. Lines are cut at 70 characters, which
// hold 14 four-letter words with their spaces, so no word is split. The companion covers a word in
// other case (W001), one in both files (w002) and one found nowhere else (extra).
const char kScoringFixtureScript[] = R"PY(
import sys, os, random
out = sys.argv[1]
rnd = random.Random(7)
words = ["w%03d" % i for i in range(300)]
lines = ["300\t120\t80\t2024/1/1\tscoring"]
for w in words:
    lines.append("%s\t45000\t%d\t%d" % (w, rnd.randint(0, 30), rnd.randint(0, 30)))
open(os.path.join(out, "spam.db"), "w").write("\n".join(lines) + "\n")
open(os.path.join(out, "spam.db.usr"), "w").write(
    "3\t5\t9\t2024/2/2\tuser\nW001\t1\t0\t40\nextra\t1\t9\t0\nw002\t1\t7\t7\n")
body = " ".join(rnd.choice(words).upper() if i % 7 == 0 else rnd.choice(words) for i in range(200))
body += " unknownone unknowntwo extra"
msg = "From: a@example.com\r\nSubject: scoring sample\r\nContent-Type: text/plain\r\n\r\n"
msg += "\r\n".join(body[i:i + 70] for i in range(0, len(body), 70)) + "\r\n"
open(os.path.join(out, "sample.eml"), "w").write(msg)
# All words neutral: one spam and one genuine count against equal totals.
open(os.path.join(out, "neutral.db"), "w").write("3\t10\t10\t\t\nfoo\t1\t1\t1\nbar\t1\t2\t2\nbaz\t1\t3\t3\n")
open(os.path.join(out, "neutral.eml"), "w").write("Subject: x\r\n\r\nfoo bar baz foo bar\r\n")
print("ok")
)PY";

class BayesianScoring : public SharedWordDatabaseTest {
protected:
  void SetUp() override {
    SharedWordDatabaseTest::SetUp();
    std::string out;
    ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c", kScoringFixtureScript, dir_.Lx("spam")}, out), 0)
        << out;
    // The base class does not know this array, and its contents would be undefined without the
    // fill.
    std::memset(context_, 0, sizeof context_);
  }

  // The record's words after the scan of a message in the spam folder.
  std::unique_ptr<TContentFilterRecord> ScanRecord(const std::string& message) {
    // The scan learns which file to read from the connection record, so the name has to be stored
    // there before EvaluateBodyCondition is called.
    TSMTPConnectionLayout::kMessageFile.Set(platform::RecordSpan(context_, kSMTPConnectionSize),
                                            testsupport::MessageFile(dir_.Sys("spam/" + message)));
    auto rec = std::make_unique<TContentFilterRecord>();
    // Asks for the word list to be collected; the scan leaves it in rec->wordList, which the tests
    // then score.
    rec->wordsWanted = true;
    EvaluateBodyCondition(context_, kMarkerKindWordScan, 0, *rec, "", 0);
    return rec;
  }

  // The reference gets the words as the scan found them, in message order, so it checks the
  // scoring apart from the tokenizer. The order matters: Python's sort keeps ties in place, and
  // that decides which of equally strong words are among the 150.
  double Reference(const std::string& db, const Words& words, bool ignore, bool companion) {
    std::string text;
    for (const std::string& w : words) text += w + "\n";
    dir_.Put("words.txt", text);
    std::string out;
    EXPECT_EQ(testsupport::RunProgram({testsupport::kPython, "-c", kReferenceScript, dir_.Lx("spam/" + db),
                                       dir_.Lx("words.txt"), ignore ? "1" : "0", companion ? "1" : "0"},
                                      out),
              0)
        << out;
    return std::stod(out);
  }

  // The check leaves its result in the connection record as whole ten-thousandths, so 5000 stands
  // for one half.
  uint32_t Stored() {
    return uint32_t(TSMTPConnectionLayout::kBayesResult.Get(platform::RecordView(context_, kSMTPConnectionSize)));
  }

  uint8_t context_[kSMTPConnectionSize];
};

TEST_F(BayesianScoring, CheckMatchesTheFormulasOverRealDatabases) {
  // The four cases cover both settings in each combination. A missing word is dropped or counts as
  // 0.5, and "extra" is known just when the companion is used.
  struct Case {
    bool ignoreMissing, companion;
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ignore missing ") + (c.ignoreMissing ? "on" : "off") + ", companion " +
                 (c.companion ? "on" : "off"));
    Spam({std::string("SpamBayesianIgnoreMissing=") + (c.ignoreMissing ? "1" : "0"),
          std::string("SpamUseCustomDB=") + (c.companion ? "1" : "0")});
    // Dropping the database makes the next check load it afresh under the settings just applied.
    ResetSharedWordDatabase();
    auto rec = ScanRecord("sample.eml");
    // More than 150 words are needed to test the choice of the strongest. The 200 drawn words are
    // all in spam.db, so enough remain even when missing ones are left out.
    ASSERT_GT(rec->wordList->words.size(), 150u);
    const double expected = Reference("spam.db", rec->wordList->words, c.ignoreMissing, c.companion);
    // This has to come before the database is fetched below, because the check is what loads it
    // after the reset.
    const bool reached = CheckBayesianScore(context_, *rec, 0.5);
    TDBWordList* db = SharedWordDatabase();
    ASSERT_NE(db, nullptr);
    double p = -1;
    // The return value is false although a probability was computed, as it also is without a list
    // or database. The answer is in p, whose start value of -1 would show a call that wrote
    // nothing.
    EXPECT_FALSE(ComputeBayesianProbability(rec->wordList.get(), db, p));
    EXPECT_NEAR(p, expected, 2e-6);
    EXPECT_EQ(Stored(), uint32_t(p * 10000));
    EXPECT_EQ(reached, p >= 0.5);
  }
}

TEST_F(BayesianScoring, NeutralAndEmptyGiveOneHalf) {
  Spam({"SpamUseCustomDB=0"});
  auto rec = ScanRecord("neutral.eml");
  double p = -1;
  // Every word at f = 0.5: exactly 0.5, which reaches a threshold of 0.5.
  TDBWordList neutral;
  neutral.LoadWordDatabase(dir_.Sys("spam/neutral.db"), false);
  // For "foo" both rates are 1/10, so f = (0.225 + 2 x 0.5) / (0.45 + 2) = 0.5. With f equal to 1
  // - f throughout, the two chi-square terms cancel out exactly, so no tolerance is needed.
  ComputeBayesianProbability(rec->wordList.get(), &neutral, p);
  EXPECT_EQ(p, 0.5);
  EXPECT_EQ(Reference("neutral.db", rec->wordList->words, true, false), 0.5);
  // A missing database: no word found, 0.5 either way.
  fs::remove(dir_.Lx("spam/spam.db"));
  for (const char* ignore : {"1", "0"}) {
    Spam({std::string("SpamBayesianIgnoreMissing=") + ignore});
    ResetSharedWordDatabase();
    EXPECT_TRUE(CheckBayesianScore(context_, *rec, 0.5)) << ignore;
    EXPECT_EQ(Stored(), 5000u);
    // A threshold just above one half is not reached, which shows that the comparison uses the
    // computed value.
    EXPECT_FALSE(CheckBayesianScore(context_, *rec, 0.5001));
  }
  // Without a list or a database nothing is computed.
  EXPECT_FALSE(ComputeBayesianProbability(nullptr, &neutral, p));
  EXPECT_EQ(p, 0);
  EXPECT_FALSE(ComputeBayesianProbability(rec->wordList.get(), nullptr, p));
  EXPECT_EQ(p, 0);
  TContentFilterRecord empty;
  // A threshold of 0 would be reached by any probability, so a false answer means that the check
  // ended before comparing. The 1234 is a mark that must survive.
  TSMTPConnectionLayout::kBayesResult.Set(platform::RecordSpan(context_, kSMTPConnectionSize), 1234);
  EXPECT_FALSE(CheckBayesianScore(context_, empty, 0.0));
  EXPECT_EQ(Stored(), 1234u) << "nothing stored";
}

// Checks run while settings reloads replace the database: every answer is
// that of one whole database, the old or the new.
TEST_F(BayesianScoring, ReplacementWhileChecking) {
  Spam({"SpamUseCustomDB=0", "SpamBayesianIgnoreMissing=1"});
  auto rec = ScanRecord("sample.eml");
  ResetSharedWordDatabase();
  CheckBayesianScore(context_, *rec, 0.5);
  // The answer for the sample database, taken while nothing else runs. The neutral database knows
  // none of the sample's words and missing ones are ignored, so its answer is 5000.
  const uint32_t before = Stored();
  fs::copy_file(dir_.Lx("spam/neutral.db"), dir_.Lx("spam/other.db"));
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0}, runs{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 4; ++t) {
    checkers.emplace_back([&] {
      // Each thread has its own connection record, so a result read back is the one this thread's
      // check stored.
      uint8_t context[kSMTPConnectionSize] = {};
      // The condition is tested at the end, so a thread that starts late still makes one check.
      do {
        CheckBayesianScore(context, *rec, 0.5);
        const uint32_t v =
            uint32_t(TSMTPConnectionLayout::kBayesResult.Get(platform::RecordView(context, kSMTPConnectionSize)));
        // A database seen half filled or half replaced would score the sample differently from
        // both whole ones.
        if (v != before && v != 5000u) ++odd;
        ++runs;
      } while (!stop);
    });
  }
  const std::string sampleDb = testsupport::ReadWholeFile(dir_.Lx("spam/spam.db"));
  const std::string otherDb = testsupport::ReadWholeFile(dir_.Lx("spam/neutral.db"));
  for (int i = 0; i < 40; ++i) {
    {
      // The file is swapped under the lock the checks hold, as the indexing
      // service's rename would be seen by a reload.
      TGlobalLockGuard lock(3);
      // Even rounds put in the neutral database and odd rounds the sample one, so the content
      // changes in each round after the first as well as in the first.
      dir_.Put("spam/spam.db", i % 2 ? sampleDb : otherDb);
      // Each round sets another hour, because a reload that finds the date it already has keeps
      // the old database.
      fs::last_write_time(dir_.Lx("spam/spam.db"), fs::file_time_type::clock::now() - std::chrono::hours(i + 1));
    }
    // The flag is raised after the file and its date are complete; the reload itself is then done
    // by one of the checking threads.
    SetSpamDatabaseReloadPending(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The threads loop until they see this, so joining them first would never return.
  stop = true;
  for (std::thread& t : checkers) t.join();
  // Without a single run the count of odd answers would be zero too and prove nothing.
  EXPECT_GT(runs.load(), 0);
  EXPECT_EQ(odd.load(), 0);
}

}  // namespace word_database_test
