// The log, greylisting and challenge-response entry points of lib/db.so,
// called through the server's binding on an installation in a temporary
// folder. Stored rows are read back with the sqlite3 program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "platform/DateTime.h"
#include "platform/Process.h"
#include "BackEndTestSupport.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

using dbtest::kPassword;
// The challenge connection text the system starts with.
constexpr const char* kChallengeConnection = "spam\\antispam.db;;;;7;3";

// Base of the tests below. A test names its database by a connection text whose relative file part
// is resolved under dir, so a file written through the back end can then be examined there with
// Sql, fs::exists or ReadWholeFile.
class LogsChallengeBackEnd : public dbtest::BackEndTest {
protected:
  void SetUp() override {
    BackEndTest::SetUp();
    // The back end creates a missing database file on a write but not the folder around it.
    // Without this folder, adds through kChallengeConnection would answer 0.
    fs::create_directories(dir.Lx("spam"));
  }

  // A list result as a text; checks that it is released without harm.
  static std::string Take(char* list) {
    // EXPECT rather than ASSERT, as ASSERT cannot be used in a function that returns a value.
    // After a null list the text is empty and the release still runs, which CallDBFreeList
    // accepts.
    EXPECT_NE(nullptr, list);
    // The text is copied before the list is released, so the result does not depend on the back
    // end's memory.
    std::string text = list ? std::string(list) : std::string();
    CallDBFreeList(list);
    return text;
  }

};

// ---- Log lines ---------------------------------------------------------------

TEST_F(LogsChallengeBackEnd, DoLogStoresEachLineAtItsConnectionCreatingTheTable) {
  REQUIRE_SQLITE_PROGRAM();
  fs::create_directories(dir.Lx("logs"));
  // The fields are file, user, password, host and dialect, parted by semicolons. Dialect 7 is
  // SQLite, where the file field alone says which database is meant.
  const std::string logs = "logs\\server.db;user;" + std::string(kPassword) + ";host;7";
  EXPECT_EQ(1, CallDBDoLog(logs.c_str(), 3, 1, "tag", "SMTP", "1A2B", "2026-12-14 10:11:12", "first line"));
  // Kind 24 is the highest one accepted. The quote in the line must be stored as plain text: if it
  // ended the SQL string, the DROP could take the table and the row read back would differ.
  EXPECT_EQ(1, CallDBDoLog(logs.c_str(), 24, 2, "", "SYSTEM", "00", "2026-12-14 10:11:13", "x'; DROP TABLE log_lines"));
  // Null texts are stored as empty ones.
  EXPECT_EQ(1, CallDBDoLog(logs.c_str(), 0, 1, nullptr, nullptr, nullptr, nullptr, nullptr));
  // Ordering by id gives the rows in the order they were logged. In the last row the five texts
  // passed as null (tag, source, thread, logged and line) show as five empty columns after kind 0
  // and level 1.
  EXPECT_EQ(
      "3|1|tag|SMTP|1A2B|2026-12-14 10:11:12|first line\n"
      "24|2||SYSTEM|00|2026-12-14 10:11:13|x'; DROP TABLE log_lines\n"
      "0|1|||||\n",
      Sql("logs/server.db", "SELECT kind, level, tag, source, thread, logged, line FROM log_lines ORDER BY id"));
  // The directory database was not touched.
  EXPECT_FALSE(fs::exists(dir.Lx("main.db")));
}

TEST_F(LogsChallengeBackEnd, LogTablesAreCreatedAndDroppedAtTheCurrentConnection) {
  REQUIRE_SQLITE_PROGRAM();
  // These two calls take no connection text. They work on the one the base fixture set up, whose
  // file is main.db.
  EXPECT_EQ(1, CallDBCreateLogTables());
  EXPECT_EQ(1, CallDBCreateLogTables());  // idempotent
  EXPECT_EQ("log_lines\n", Sql("main.db", "SELECT name FROM sqlite_master WHERE type = 'table'"));
  // An empty log connection means the current one.
  EXPECT_EQ(1, CallDBDoLog("", 1, 1, "", "POP3", "01", "2026-12-14 00:00:00", "x"));
  EXPECT_EQ("1\n", Sql("main.db", "SELECT count(*) FROM log_lines"));
  // The drop takes the stored line "x" with it, which is why the read at the end finds "y" alone.
  EXPECT_EQ(1, CallDBDropLogTables());
  EXPECT_EQ("", Sql("main.db", "SELECT name FROM sqlite_master WHERE type = 'table'"));
  // The next line brings the table back.
  EXPECT_EQ(1, CallDBDoLog("", 1, 1, "", "POP3", "01", "2026-12-14 00:00:01", "y"));
  EXPECT_EQ("y\n", Sql("main.db", "SELECT line FROM log_lines"));
}

TEST_F(LogsChallengeBackEnd, DoLogRefusesBadInputWithAClearTextWithoutThePassword) {
  // 4096 bytes of 'x' lack the header a SQLite file starts with, so the file exists but cannot be
  // used as a database.
  dir.Put("corrupt.db", std::string(4096, 'x'));
  // The password is part of the connections below, so an error text that quoted the whole
  // connection would be caught by the search for it.
  const std::string secret = std::string(";admin;") + kPassword + ";dbhost;7";
  struct Case {
    const char* what;
    std::string connection;
    // Kinds run from 0 to 24. The first two cases lie just outside that range on an otherwise good
    // connection; the others have a good kind and a bad connection.
    int32_t kind;
  } cases[] = {
      {"kind above 24", "ok.db" + secret, 25},
      {"negative kind", "ok.db" + secret, -1},
      {"folder missing", "missing\\log.db" + secret, 1},
      {"not a database", "corrupt.db" + secret, 1},
      {"other dialect", "ok.db;admin;" + std::string(kPassword) + ";dbhost;5", 1},
      {"no file", ";admin;" + std::string(kPassword) + ";dbhost;7", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, CallDBDoLog(c.connection.c_str(), c.kind, 1, "", "SMTP", "01", "2026-12-14 00:00:00", "t"));
    // Taken right after the failing call and kept, so that both checks look at the same text.
    const std::string error = Error();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(std::string::npos, error.find(kPassword)) << error;
  }
  // The corrupt file is left as it was.
  EXPECT_EQ(std::string(4096, 'x'), testsupport::ReadWholeFile(dir.Lx("corrupt.db")));
}

TEST_F(LogsChallengeBackEnd, ConcurrentCallersLoseNoLineAndNoEntry) {
  REQUIRE_SQLITE_PROGRAM();
  // The writers take turns at the file's lock; on a busy machine a turn can
  // take seconds, so they wait as long as the back end allows (DBLoadConfig
  // reads the wait).
  testsupport::ScopedEnv patient("TOLVANE_DB_BUSY_TIMEOUT_MS", "60000");
  // SetUp loaded the configuration before the variable was set, so it has to be loaded again for
  // the long wait to count.
  ASSERT_EQ(1, CallDBLoadConfig(dir.Sys("").c_str()));
  constexpr int kThreads = 4, kEach = 40;
  // One slot for each thread, made before the threads start. A thread writes to its own slot
  // alone, so no lock is needed and the vector does not move under them.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and step make the text unique, such as "3-17". A lost line would lower the row
        // count, and one stored twice in place of another would lower the distinct count.
        const std::string n = std::to_string(t) + "-" + std::to_string(i);
        // Log lines and greylist entries go to the same file, so both kinds of write compete for
        // one lock. The file does not exist yet, so the first calls of the threads also compete to
        // create it and its tables.
        if (CallDBDoLog("busy.db", 2, 1, "", "SMTP", "0A", "2026-12-14 00:00:00", n.c_str()) != 1)
          failures[t] += "log " + n + ": " + Error() + "\n";
        if (CallDBGLSet("busy.db", ("key" + n).c_str(), n.c_str()) != 1)
          failures[t] += "set " + n + ": " + Error() + "\n";
      }
    });
  // The failures may be read only once the threads have ended.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(std::vector<std::string>(kThreads), failures);
  // 4 threads with 40 lines each make 160 rows, and as many different texts.
  EXPECT_EQ("160|160\n", Sql("busy.db", "SELECT count(*), count(DISTINCT line) FROM log_lines"));
  char* list = nullptr;
  // The answer is the number of entries. The list itself is not looked at, just released.
  EXPECT_EQ(kThreads * kEach, CallDBGLGetList("busy.db", &list));
  CallDBFreeList(list);
}

// ---- Greylisting ---------------------------------------------------------------

TEST_F(LogsChallengeBackEnd, GreylistEntriesAreSetReadAndListed) {
  const char* grey = "grey.db;;;;7";
  char value[64];
  // Nothing set yet: not found, an empty list.
  EXPECT_EQ(0, CallDBGLGet(grey, "1.2.3.4;a@x.test;b@y.test", value, int32_t(sizeof value)));
  char* list = nullptr;
  EXPECT_EQ(0, CallDBGLGetList(grey, &list));
  EXPECT_EQ("", Take(list));
  EXPECT_FALSE(fs::exists(dir.Lx("grey.db")));  // reads create nothing

  // The back end takes the key as one text, though it holds semicolons itself. In the list further
  // down the value simply follows the key after one more semicolon.
  EXPECT_EQ(1, CallDBGLSet(grey, "1.2.3.4;a@x.test;b@y.test", "first"));
  EXPECT_EQ(1, CallDBGLSet(grey, "5.6.7.8;c@x.test;d@y.test", "second"));
  // Keys ignore ASCII case: this replaces the first value.
  EXPECT_EQ(1, CallDBGLSet(grey, "1.2.3.4;A@X.TEST;b@y.test", "third"));

  // This spelling matches neither of the two used to set the entry, so the look-up has to ignore
  // case as well, not just the replacing.
  EXPECT_EQ(1, CallDBGLGet(grey, "1.2.3.4;a@x.test;B@Y.TEST", value, int32_t(sizeof value)));
  EXPECT_STREQ("third", value);
  // A short buffer gets what fits and a zero.
  char small[4];
  // Four bytes hold three characters and the closing zero, so "second" comes back as "sec". The
  // answer is still 1: it does not tell the caller that the value was cut.
  EXPECT_EQ(1, CallDBGLGet(grey, "5.6.7.8;c@x.test;d@y.test", small, int32_t(sizeof small)));
  EXPECT_STREQ("sec", small);
  // The buffer still holds "third" from the earlier call. A key that is not found must empty it,
  // or a caller could take the old value for an answer.
  EXPECT_EQ(0, CallDBGLGet(grey, "9.9.9.9;c@x.test;d@y.test", value, int32_t(sizeof value)));
  EXPECT_STREQ("", value);

  list = nullptr;
  ASSERT_EQ(2, CallDBGLGetList(grey, &list));
  EXPECT_EQ(
      "1.2.3.4;a@x.test;b@y.test;third\r\n"
      "5.6.7.8;c@x.test;d@y.test;second\r\n",
      Take(list));
  CallDBFreeList(nullptr);  // harmless
}

TEST_F(LogsChallengeBackEnd, GreylistStampIsLocalNowAndOldEntriesGo) {
  REQUIRE_SQLITE_PROGRAM();
  const char* grey = "grey.db;;;;7";
  // The two clock readings enclose both sets, so a stamp taken from the local clock must lie
  // between them. A stamp in UTC would fall outside wherever local time differs from it.
  const double before = platform::NowLocal();
  ASSERT_EQ(1, CallDBGLSet(grey, "k1", "v1"));
  ASSERT_EQ(1, CallDBGLSet(grey, "k2", "v2"));
  const double after = platform::NowLocal();
  const double stamp = std::stod(Sql("grey.db", "SELECT stamp FROM greylist WHERE key = 'k1'"));
  // Stamps count days, so 1e-6 is a little under a tenth of a second. It leaves room for digits
  // lost when the sqlite3 program prints the number as text.
  EXPECT_GE(stamp, before - 1e-6);
  EXPECT_LE(stamp, after + 1e-6);

  EXPECT_EQ(0, CallDBGLDeleteOld(grey, before - 1.0));  // nothing older than yesterday
  // The limit is a day after both stamps, so both entries are older and the answer is the number
  // removed. The same call at the end of the test then finds none and answers 0.
  EXPECT_EQ(2, CallDBGLDeleteOld(grey, after + 1.0));
  char value[16];
  EXPECT_EQ(0, CallDBGLGet(grey, "k1", value, int32_t(sizeof value)));
  EXPECT_EQ(0, CallDBGLDeleteOld(grey, after + 1.0));
}

TEST_F(LogsChallengeBackEnd, GreylistRefusesBadInput) {
  dir.Put("corrupt.db", std::string(1024, 'g'));
  // The leading "missing\" is eight characters long. The last call of the test cuts it off with
  // substr(8), which leaves grey.db with the same user, password and dialect.
  const std::string missing = std::string("missing\\grey.db;u;") + kPassword + ";;7";
  const std::string corrupt = std::string("corrupt.db;u;") + kPassword + ";;7";
  const char* m = missing.c_str();
  const char* c = corrupt.c_str();
  // Filled beforehand so that the check after the loop can tell an emptied buffer from an
  // untouched one.
  char value[16] = "junk";
  // Starts as a non-null pointer so that a reset to null can be seen. It points at a local buffer
  // and must not reach CallDBFreeList.
  char* list = reinterpret_cast<char*>(&value);  // must come back NULL
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    // A set answers 0 when it fails. The get, the list and the delete answer -1, because for them
    // 0 is a good result: nothing found or nothing removed.
    int32_t expected;
  } cases[] = {
      {"set, folder missing", [&] { return CallDBGLSet(m, "k", "v"); }, 0},
      {"get, not a database", [&] { return CallDBGLGet(c, "k", value, int32_t(sizeof value)); }, -1},
      {"set, not a database", [&] { return CallDBGLSet(c, "k", "v"); }, 0},
      {"list, not a database", [&] { return CallDBGLGetList(c, &list); }, -1},
      {"delete, not a database", [&] { return CallDBGLDeleteOld(c, 1.0); }, -1},
      {"set, empty key", [&] { return CallDBGLSet("grey.db", "", "v"); }, 0},
      {"set, null key", [&] { return CallDBGLSet("grey.db", nullptr, "v"); }, 0},
      {"list, null pointer", [&] { return CallDBGLGetList("grey.db", nullptr); }, -1},
      {"delete, not a date", [&] { return CallDBGLDeleteOld("grey.db", std::nan("")); }, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.expected, k.call());
    const std::string error = Error();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(std::string::npos, error.find(kPassword)) << error;
  }
  // The failed get on the corrupt file emptied the buffer, and the failed list call there cleared
  // the pointer. A caller is thus not left with old contents after a -1.
  EXPECT_STREQ("", value);
  EXPECT_EQ(nullptr, list);
  EXPECT_EQ(std::string(1024, 'g'), testsupport::ReadWholeFile(dir.Lx("corrupt.db")));
  // Without the file (or its folder) reads find nothing, and create nothing.
  EXPECT_EQ(0, CallDBGLGet(m, "k", value, int32_t(sizeof value)));
  // Finding nothing is a success, unlike the failures above: the answer is 0 and the list is an
  // empty text rather than null, as Take checks.
  EXPECT_EQ(0, CallDBGLGetList(m, &list));
  EXPECT_EQ("", Take(list));
  EXPECT_EQ(0, CallDBGLDeleteOld(m, 1e6));
  // Neither the refused set in the cases nor the reads and the delete just made have created the
  // folder.
  EXPECT_FALSE(fs::exists(dir.Lx("missing")));
  // The same connection fields work with a folder that exists.
  EXPECT_EQ(1, CallDBGLSet(missing.substr(8).c_str(), "k", "v"));
}

// ---- Challenge-response ----------------------------------------------------------

TEST_F(LogsChallengeBackEnd, ChallengeIsRegisteredLookedUpAndDecided) {
  const char* db = kChallengeConnection;
  char state[16], folder[64];
  // Unknown before anything is stored (no table yet).
  EXPECT_EQ(0, CallDBSenderChallenge(db, "s@far.test", "joe@x.test", state, 16, folder, 64, "joe@x.test"));

  // The "2" is the state and "F0001" the folder id, which the look-up below hands back in its two
  // buffers. The id is also a key of its own for CallDBGetChallengeFolder.
  ASSERT_EQ(1, CallDBAddSenderChallenge(db, "s@far.test", "joe@x.test", "2", "F0001", "10.0.0.1", "ABCD EFGH",
                                        "Hello"));
  EXPECT_TRUE(fs::exists(dir.Lx("spam/antispam.db")));
  // Addresses ignore ASCII case.
  ASSERT_EQ(1, CallDBSenderChallenge(db, "S@Far.Test", "JOE@x.test", state, 16, folder, 64, "joe@x.test"));
  EXPECT_STREQ("2", state);
  EXPECT_STREQ("F0001", folder);

  // Sender and recipient together pick the entry. It exists already, so its state changes from "2"
  // to "1" in place.
  ASSERT_EQ(1, CallDBSetSenderChallenge(db, "s@far.test", "joe@x.test", "1"));
  ASSERT_EQ(1, CallDBSenderChallenge(db, "s@far.test", "joe@x.test", state, 16, folder, 64, "joe@x.test"));
  EXPECT_STREQ("1", state);
  EXPECT_STREQ("F0001", folder);  // the folder stays

  // A sender decided on in advance gets an entry without a folder.
  ASSERT_EQ(1, CallDBSetSenderChallenge(db, "boss@far.test", "joe@x.test", "1"));
  ASSERT_EQ(1, CallDBSenderChallenge(db, "boss@far.test", "joe@x.test", state, 16, folder, 64, "joe@x.test"));
  EXPECT_STREQ("1", state);
  EXPECT_STREQ("", folder);

  // Unknown sender and recipient: 0, buffers emptied.
  EXPECT_EQ(0, CallDBSenderChallenge(db, "other@far.test", "joe@x.test", state, 16, folder, 64, "joe@x.test"));
  EXPECT_STREQ("", state);
  EXPECT_STREQ("", folder);
  // The sender has an entry, but for joe. An entry for one recipient says nothing about another.
  EXPECT_EQ(0, CallDBSenderChallenge(db, "s@far.test", "ann@x.test", state, 16, folder, 64, "ann@x.test"));

  char recipient[64], other[64];
  // The reverse look-up, from folder id to the pair of addresses. The recipient comes out first
  // and the sender second, the other way round from the order in which an add takes them.
  ASSERT_EQ(1, CallDBGetChallengeFolder(db, "F0001", recipient, 64, other, 64));
  EXPECT_STREQ("joe@x.test", recipient);
  EXPECT_STREQ("s@far.test", other);
  EXPECT_EQ(0, CallDBGetChallengeFolder(db, "f0001", recipient, 64, other, 64));  // ids are exact
  EXPECT_STREQ("", recipient);
  EXPECT_EQ(0, CallDBGetChallengeFolder(db, "", recipient, 64, other, 64));
}

TEST_F(LogsChallengeBackEnd, ChallengeListsAreCrLfLinesWithTheirCount) {
  const char* db = kChallengeConnection;
  // The entries go in out of order, b before a and joe before ann, so the order of the lists below
  // cannot come from the order of adding. Lists are sorted by recipient address and then by
  // sender.
  ASSERT_EQ(1, CallDBAddSenderChallenge(db, "b@far.test", "joe@x.test", "2", "F2", "10.0.0.2", "C2", "S2"));
  ASSERT_EQ(1, CallDBAddSenderChallenge(db, "a@far.test", "joe@x.test", "2", "F1", "10.0.0.1", "C1", "S1"));
  ASSERT_EQ(1, CallDBAddSenderChallenge(db, "a@far.test", "ann@y.test", "2", "F1", "10.0.0.1", "C1", "S1"));
  // A set without an earlier add makes an entry with no folder, shown in the list as a line that
  // ends in a bare semicolon.
  ASSERT_EQ(1, CallDBSetSenderChallenge(db, "c@far.test", "ann@y.test", "0"));

  char* list = nullptr;
  // An empty recipient selects the entries of all recipients; the next call shows that a given one
  // narrows the list, whatever its case.
  ASSERT_EQ(4, CallDBChallengeGetList(db, "", &list));
  EXPECT_EQ(
      "a@far.test;ann@y.test;2;F1\r\n"
      "c@far.test;ann@y.test;0;\r\n"
      "a@far.test;joe@x.test;2;F1\r\n"
      "b@far.test;joe@x.test;2;F2\r\n",
      Take(list));
  list = nullptr;
  ASSERT_EQ(2, CallDBChallengeGetList(db, "JOE@X.TEST", &list));
  EXPECT_EQ("a@far.test;joe@x.test;2;F1\r\nb@far.test;joe@x.test;2;F2\r\n", Take(list));
  list = nullptr;
  ASSERT_EQ(0, CallDBChallengeGetList(db, "nobody@x.test", &list));
  EXPECT_EQ("", Take(list));

  // Folders of challenges registered before the limit, each once.
  const double now = platform::NowLocal();
  list = nullptr;
  // Two folders from four entries: F1 is shared by two of them and named once, and the entry
  // without a folder adds no line. The limit lies a day ahead, so everything just registered
  // counts as older.
  ASSERT_EQ(2, CallDBGetChallengeOlderFolders(db, now + 1.0, &list));
  EXPECT_EQ("F1\r\nF2\r\n", Take(list));
  list = nullptr;
  ASSERT_EQ(0, CallDBGetChallengeOlderFolders(db, now - 1.0, &list));
  EXPECT_EQ("", Take(list));

  // Deleting a folder takes every entry filed under it.
  ASSERT_EQ(1, CallDBDeleteChallengeFolder(db, "F1"));
  list = nullptr;
  // F1 held one entry for joe and one for ann, and both are gone. The entry without a folder and
  // the one under F2 remain.
  ASSERT_EQ(2, CallDBChallengeGetList(db, "", &list));
  EXPECT_EQ("c@far.test;ann@y.test;0;\r\nb@far.test;joe@x.test;2;F2\r\n", Take(list));
  ASSERT_EQ(1, CallDBChallengeDeleteEmail(db, "B@FAR.TEST", "joe@x.test"));
  // The answer 1 says that the call went through, not that there was an entry to delete.
  ASSERT_EQ(1, CallDBChallengeDeleteEmail(db, "b@far.test", "joe@x.test"));  // gone already: still fine
  list = nullptr;
  ASSERT_EQ(1, CallDBChallengeGetList(db, "", &list));
  EXPECT_EQ("c@far.test;ann@y.test;0;\r\n", Take(list));
}

TEST_F(LogsChallengeBackEnd, AccountAndDomainChangesFollowTheEntries) {
  const char* db = kChallengeConnection;
  auto all = [&] {
    char* list = nullptr;
    // Any count will do here, as the cases leave different numbers of entries. Just the failure
    // answer -1 is ruled out.
    EXPECT_LE(0, CallDBChallengeGetList(db, "", &list));
    return Take(list);
  };
  // Each case needs the same four entries, so the table is dropped and filled anew. On the first
  // run there is no database yet, and the drop answers 1 all the same. A failed ASSERT in here
  // leaves the lambda, not the test.
  auto reset = [&] {
    ASSERT_EQ(1, CallDBChallengeDropTables(db));
    ASSERT_EQ(1, CallDBChallengeCreateTables(db));
    ASSERT_EQ(1, CallDBAddSenderChallenge(db, "s@far.test", "joe@x.test", "2", "F1", "", "", ""));
    ASSERT_EQ(1, CallDBAddSenderChallenge(db, "t@far.test", "joe@x.test", "1", "F2", "", "", ""));
    // The same sender as joe's first entry, under the address joe is renamed to. The rename case
    // needs this clash.
    ASSERT_EQ(1, CallDBAddSenderChallenge(db, "s@far.test", "jo@x.test", "0", "F3", "", "", ""));
    ASSERT_EQ(1, CallDBAddSenderChallenge(db, "s@far.test", "ann@y.test", "2", "F4", "", "", ""));
  };
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing; the connection
    // text reaches them as their argument.
    int32_t (*change)(const char*);
    // In the rename case joe's F1 and jo's F3 have the same sender, so F1 replaces F3, while F2
    // moves over without a clash: four entries become three. In the last case far.test occurs only
    // in sender addresses, and nothing goes, since the domain calls look at recipients.
    const char* expected;
  } cases[] = {
      {"rename account: the moved entry wins over one kept under the new address",
       [](const char* c) { return CallDBChallengeUpdateUser(c, "JOE@x.test", "jo@x.test", 0); },
       "s@far.test;ann@y.test;2;F4\r\ns@far.test;jo@x.test;2;F1\r\nt@far.test;jo@x.test;1;F2\r\n"},
      {"delete account",
       [](const char* c) { return CallDBChallengeUpdateUser(c, "joe@x.test", "", 1); },
       "s@far.test;ann@y.test;2;F4\r\ns@far.test;jo@x.test;0;F3\r\n"},
      {"rename domain",
       [](const char* c) { return CallDBChallengeRenameDomain(c, "X.test", "new.test"); },
       "s@far.test;ann@y.test;2;F4\r\ns@far.test;jo@new.test;0;F3\r\n"
       "s@far.test;joe@new.test;2;F1\r\nt@far.test;joe@new.test;1;F2\r\n"},
      {"delete domain",
       [](const char* c) { return CallDBChallengeDeleteDomain(c, "x.TEST"); },
       "s@far.test;ann@y.test;2;F4\r\n"},
      {"delete a domain with no entries",
       [](const char* c) { return CallDBChallengeDeleteDomain(c, "far.test"); },
       "s@far.test;ann@y.test;2;F4\r\ns@far.test;jo@x.test;0;F3\r\n"
       "s@far.test;joe@x.test;2;F1\r\nt@far.test;joe@x.test;1;F2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    EXPECT_EQ(1, c.change(db));
    EXPECT_EQ(c.expected, all());
  }
  // A renamed domain's entries are found under the new name, and its
  // domain column followed: deleting the new domain takes them.
  reset();
  ASSERT_EQ(1, CallDBChallengeRenameDomain(db, "x.test", "new.test"));
  ASSERT_EQ(1, CallDBChallengeDeleteDomain(db, "new.test"));
  // Only ann's entry is left. Had the rename changed the addresses but not the stored domain, the
  // three entries of new.test would still be listed.
  EXPECT_EQ("s@far.test;ann@y.test;2;F4\r\n", all());
}

TEST_F(LogsChallengeBackEnd, ChallengeTablesAreCreatedAndDropped) {
  REQUIRE_SQLITE_PROGRAM();
  const char* db = kChallengeConnection;
  EXPECT_EQ(1, CallDBChallengeCreateTables(db));
  EXPECT_EQ(1, CallDBChallengeCreateTables(db));
  EXPECT_EQ("challenge\n", Sql("spam/antispam.db", "SELECT name FROM sqlite_master WHERE type = 'table'"));
  // user_version is a number SQLite keeps in the file for the program's own use. It is 0 in a new
  // database, so the 1 shows that creating the tables set it.
  EXPECT_EQ("1\n", Sql("spam/antispam.db", "PRAGMA user_version"));
  EXPECT_EQ(1, CallDBChallengeDropTables(db));
  EXPECT_EQ("", Sql("spam/antispam.db", "SELECT name FROM sqlite_master WHERE type = 'table'"));
  // Changes on a database without the table have nothing to do.
  EXPECT_EQ(1, CallDBChallengeDeleteDomain(db, "x.test"));
  EXPECT_EQ(1, CallDBChallengeRenameDomain(db, "x.test", "y.test"));
  EXPECT_EQ(1, CallDBChallengeUpdateUser(db, "a@x.test", "b@x.test", 0));
  EXPECT_EQ(1, CallDBDeleteChallengeFolder(db, "F1"));
  // The four changes above succeeded without bringing the table back, unlike a log line, which
  // creates its table when that is gone.
  EXPECT_EQ("", Sql("spam/antispam.db", "SELECT name FROM sqlite_master WHERE type = 'table'"));
}

TEST_F(LogsChallengeBackEnd, ChallengeCallsOnAMissingDatabaseAnswerAsOnAnEmptyOne) {
  // Without the file (or its folder) there is nothing to find, remove or
  // rename: such calls succeed and create nothing. Adds, sets and table
  // creation need the file and fail when its folder is missing.
  const std::string secret = std::string(";admin;") + kPassword + ";dbhost;7;3";
  // SetUp made the spam folder, so the first path lacks just the file. The second lacks the folder
  // too.
  for (const std::string rel : {"spam/none.db", "missing/antispam.db"}) {
    std::string text = rel + secret;
    // The path is written with a slash for the file checks, while the connection text takes a
    // backslash: "spam/none.db" becomes "spam\none.db" followed by the other fields.
    text[rel.find('/')] = '\\';
    const char* c = text.c_str();
    const bool folder = fs::exists(dir.Lx(rel.substr(0, rel.find('/'))));
    // Filled with "x" so that the checks after the loop can see that the look-ups emptied both
    // buffers although they found nothing.
    char a[32] = "x", b[32] = "x";
    char* list = nullptr;
    struct Case {
      const char* what;
      std::function<int32_t()> call;
      // Changes answer 1, as having nothing to change is a success. The two look-ups answer 0 for
      // not found.
      int32_t expected;
    } cases[] = {
        {"drop", [&] { return CallDBChallengeDropTables(c); }, 1},
        {"look up", [&] { return CallDBSenderChallenge(c, "s@a.test", "r@b.test", a, 32, b, 32, "r@b.test"); }, 0},
        {"folder", [&] { return CallDBGetChallengeFolder(c, "F", a, 32, b, 32); }, 0},
        {"delete folder", [&] { return CallDBDeleteChallengeFolder(c, "F"); }, 1},
        {"delete entry", [&] { return CallDBChallengeDeleteEmail(c, "s@a.test", "r@b.test"); }, 1},
        {"update user", [&] { return CallDBChallengeUpdateUser(c, "r@b.test", "q@b.test", 0); }, 1},
        {"delete user", [&] { return CallDBChallengeUpdateUser(c, "r@b.test", "", 1); }, 1},
        {"delete domain", [&] { return CallDBChallengeDeleteDomain(c, "b.test"); }, 1},
        {"rename domain", [&] { return CallDBChallengeRenameDomain(c, "b.test", "c.test"); }, 1},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(text + ": " + k.what);
      EXPECT_EQ(k.expected, k.call());
    }
    EXPECT_STREQ("", a);
    EXPECT_STREQ("", b);
    EXPECT_EQ(0, CallDBChallengeGetList(c, "", &list));
    EXPECT_EQ("", Take(list));
    list = nullptr;
    EXPECT_EQ(0, CallDBGetChallengeOlderFolders(c, 1e6, &list));
    EXPECT_EQ("", Take(list));
    // Checked before the calls that may create a file, so it covers the look-ups, removals,
    // renames and lists made so far.
    EXPECT_FALSE(fs::exists(dir.Lx(rel)));
    // With the folder there, the calls below would succeed and create the file. They can fail only
    // for the second path, and the add at the end of the test needs spam/none.db not to exist yet.
    if (folder) continue;
    struct Case2 {
      const char* what;
      std::function<int32_t()> call;
    } failing[] = {
        {"create", [&] { return CallDBChallengeCreateTables(c); }},
        {"add", [&] { return CallDBAddSenderChallenge(c, "s@a.test", "r@b.test", "2", "F", "", "", ""); }},
        {"set", [&] { return CallDBSetSenderChallenge(c, "s@a.test", "r@b.test", "1"); }},
    };
    for (const Case2& k : failing) {
      SCOPED_TRACE(text + ": " + k.what);
      EXPECT_EQ(0, k.call());
      const std::string error = Error();
      // The error should help an operator, so it has to name the database file, yet without the
      // password that stands in the same connection text.
      EXPECT_NE(std::string::npos, error.find("antispam.db")) << error;
      EXPECT_EQ(std::string::npos, error.find(kPassword)) << error;
    }
  }
  // With its folder there, the first add creates the database.
  ASSERT_EQ(1, CallDBAddSenderChallenge(("spam\\none.db" + secret).c_str(), "s@a.test", "r@b.test", "2", "F", "",
                                        "", ""));
  EXPECT_TRUE(fs::exists(dir.Lx("spam/none.db")));
}

TEST_F(LogsChallengeBackEnd, ChallengeCallsRefuseBadInputWithTheirFailureAnswers) {
  dir.Put("spam/corrupt.db", std::string(2048, 'z'));
  const std::string secret = std::string(";admin;") + kPassword + ";dbhost;7;3";
  // The first connection leads to a file that is no database. The second has a good path but
  // dialect 6, which is refused before the path matters.
  const std::string connections[] = {"spam\\corrupt.db" + secret, "spam\\antispam.db;;;;6"};
  for (const std::string& text : connections) {
    const char* c = text.c_str();
    char a[32], b[32];
    char* list = nullptr;
    struct Case {
      const char* what;
      std::function<int32_t()> call;
      // A failed look-up by addresses answers -1, but a failed look-up by folder answers 0, the
      // same as for an unknown id. There the error text checked below has to show the failure.
      int32_t expected;
    } cases[] = {
        {"create", [&] { return CallDBChallengeCreateTables(c); }, 0},
        {"drop", [&] { return CallDBChallengeDropTables(c); }, 0},
        {"look up", [&] { return CallDBSenderChallenge(c, "s@a.test", "r@b.test", a, 32, b, 32, "r@b.test"); }, -1},
        {"add", [&] { return CallDBAddSenderChallenge(c, "s@a.test", "r@b.test", "2", "F", "", "", ""); }, 0},
        {"set", [&] { return CallDBSetSenderChallenge(c, "s@a.test", "r@b.test", "1"); }, 0},
        {"folder", [&] { return CallDBGetChallengeFolder(c, "F", a, 32, b, 32); }, 0},
        {"older folders", [&] { return CallDBGetChallengeOlderFolders(c, 1.0, &list); }, -1},
        {"delete folder", [&] { return CallDBDeleteChallengeFolder(c, "F"); }, 0},
        {"list", [&] { return CallDBChallengeGetList(c, "", &list); }, -1},
        {"delete entry", [&] { return CallDBChallengeDeleteEmail(c, "s@a.test", "r@b.test"); }, 0},
        {"update user", [&] { return CallDBChallengeUpdateUser(c, "r@b.test", "q@b.test", 0); }, 0},
        {"delete domain", [&] { return CallDBChallengeDeleteDomain(c, "b.test"); }, 0},
        {"rename domain", [&] { return CallDBChallengeRenameDomain(c, "b.test", "c.test"); }, 0},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(text + ": " + k.what);
      EXPECT_EQ(k.expected, k.call());
      const std::string error = Error();
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(std::string::npos, error.find(kPassword)) << error;
    }
    // Both list calls failed with -1 and left no list behind, so there is nothing to release.
    EXPECT_EQ(nullptr, list);
  }
  // Even the create and drop calls must not overwrite or empty a file that they cannot read as a
  // database.
  EXPECT_EQ(std::string(2048, 'z'), testsupport::ReadWholeFile(dir.Lx("spam/corrupt.db")));

  // Arguments the calls cannot do without.
  const char* db = kChallengeConnection;
  char a[8], b[8];
  // The connection is good here and its file does not exist. Deletes and renames with proper
  // arguments answer 1 in that state, so a 0 from them shows that the arguments were refused
  // before the database was looked for.
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t expected;
  } cases[] = {
      {"look up, null sender", [&] { return CallDBSenderChallenge(db, nullptr, "r@b.test", a, 8, b, 8, nullptr); }, -1},
      {"add, empty recipient", [&] { return CallDBAddSenderChallenge(db, "s@a.test", "", "2", "F", "", "", ""); }, 0},
      {"set, null sender", [&] { return CallDBSetSenderChallenge(db, nullptr, "r@b.test", "1"); }, 0},
      {"delete folder, empty id (would hit entries without one)", [&] { return CallDBDeleteChallengeFolder(db, ""); },
       0},
      {"older folders, null list", [&] { return CallDBGetChallengeOlderFolders(db, 1.0, nullptr); }, -1},
      {"list, null list", [&] { return CallDBChallengeGetList(db, "", nullptr); }, -1},
      {"update user, unknown mode", [&] { return CallDBChallengeUpdateUser(db, "r@b.test", "q@b.test", 2); }, 0},
      {"update user, rename to nothing", [&] { return CallDBChallengeUpdateUser(db, "r@b.test", "", 0); }, 0},
      {"delete domain, none named", [&] { return CallDBChallengeDeleteDomain(db, nullptr); }, 0},
      {"rename domain, no new name", [&] { return CallDBChallengeRenameDomain(db, "b.test", ""); }, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.expected, k.call());
    EXPECT_FALSE(Error().empty());
  }
}

// ---- A database locked by another process -------------------------------------------

using dbtest::WriteLockHolder;

// The back end, loaded with a short wait for other processes' locks.
class LockedLogsChallengeBackEnd : public LogsChallengeBackEnd {
protected:
  void SetUp() override {
    // Set before the base SetUp, because the wait is read when the back end loads its
    // configuration. Later it would have no effect without another load.
    setenv("TOLVANE_DB_BUSY_TIMEOUT_MS", "80", 1);
    LogsChallengeBackEnd::SetUp();
  }
  void TearDown() override {
    // The base class finishes first, still under the setting it was loaded with. Then the variable
    // goes, so that later tests in this process get the usual wait.
    LogsChallengeBackEnd::TearDown();
    unsetenv("TOLVANE_DB_BUSY_TIMEOUT_MS");
  }
};

TEST_F(LockedLogsChallengeBackEnd, WritesToALockedDatabaseFailCleanlyAndLoseNothing) {
  REQUIRE_SQLITE_PROGRAM();
  const char* db = kChallengeConnection;
  // The challenge, greylist and log tables are all put into one file before it is locked, so a
  // single lock stops every kind of write below. These first rows are what must survive unchanged.
  ASSERT_EQ(1, CallDBAddSenderChallenge(db, "s@far.test", "joe@x.test", "2", "F1", "", "", ""));
  ASSERT_EQ(1, CallDBGLSet(db, "k", "v1"));
  ASSERT_EQ(1, CallDBDoLog(db, 1, 1, "", "SMTP", "01", "2026-12-14 00:00:00", "before"));
  WriteLockHolder holder;
  ASSERT_TRUE(holder.Start(dir.Lx("spam/antispam.db")));

  // The time is taken once the lock is held, so it covers the waits of the writes and the reads
  // after them, not the start of the other process.
  const auto start = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    std::function<int32_t()> call;
  } writes[] = {
      {"add", [&] { return CallDBAddSenderChallenge(db, "t@far.test", "joe@x.test", "2", "F2", "", "", ""); }},
      {"set", [&] { return CallDBSetSenderChallenge(db, "s@far.test", "joe@x.test", "1"); }},
      {"delete folder", [&] { return CallDBDeleteChallengeFolder(db, "F1"); }},
      {"rename domain", [&] { return CallDBChallengeRenameDomain(db, "x.test", "y.test"); }},
      {"greylist set", [&] { return CallDBGLSet(db, "k", "v2"); }},
      {"log line", [&] { return CallDBDoLog(db, 1, 1, "", "SMTP", "01", "2026-12-14 00:00:01", "during"); }},
  };
  for (const Case& w : writes) {
    SCOPED_TRACE(w.what);
    // A write waits its 80 ms for the lock and then gives up with its ordinary failure answer. The
    // error text has to name the lock as the cause.
    EXPECT_EQ(0, w.call());
    EXPECT_NE(std::string::npos, Error().find("locked")) << Error();
  }
  // Readers are not held up by a writer.
  char state[8], folder[8], value[8];
  EXPECT_EQ(1, CallDBSenderChallenge(db, "s@far.test", "joe@x.test", state, 8, folder, 8, "joe@x.test"));
  // Still the state from before the lock: the refused set to "1" left no trace. The greylist value
  // below is checked the same way.
  EXPECT_STREQ("2", state);
  EXPECT_EQ(1, CallDBGLGet(db, "k", value, 8));
  EXPECT_STREQ("v1", value);
  // Over ten times the six waits of 80 ms, far under six of the default 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));

  // Without the release the two sets below would fail like the earlier ones.
  holder.Release();
  char* list = nullptr;
  ASSERT_EQ(1, CallDBChallengeGetList(db, "", &list));
  EXPECT_EQ("s@far.test;joe@x.test;2;F1\r\n", Take(list));
  // The same change that was refused under the lock. That it now succeeds shows that the failed
  // writes did not leave the back end stuck.
  EXPECT_EQ(1, CallDBSetSenderChallenge(db, "s@far.test", "joe@x.test", "1"));
  EXPECT_EQ(1, CallDBGLSet(db, "k", "v2"));
  // The refused line "during" is not kept and written later. The caller learns of the loss from
  // the answer 0.
  EXPECT_EQ("before\n", Sql("spam/antispam.db", "SELECT line FROM log_lines"));
}

}  // namespace
