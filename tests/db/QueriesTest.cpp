// The list, query and migration entry points of lib/db.so, called through
// the server's binding on an installation in a temporary folder. The
// sqlite3 program reads the results back as an independent peer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "BackEndTestSupport.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

using dbtest::kPassword;

// Each test starts from the installation folder set up by the base fixture, with two more folders
// in it: lists for list databases and temp for written files. The tests name files to the entry
// points relative to that folder, as in lists\members.db, and check the outcome by return value,
// by Error(), by reading the file through dir, or by asking the sqlite3 program through Sql, where
// the same file is written lists/members.db.
class QueriesBackEnd : public dbtest::BackEndTest {
protected:
  // The base set-up goes first, then the folders are made under dir. They have to exist before a
  // test runs, because the entry points refuse a list database or a target file whose folder is
  // missing, as the refusal test expects with nofolder.
  void SetUp() override {
    BackEndTest::SetUp();
    fs::create_directories(dir.Lx("lists"));
    fs::create_directories(dir.Lx("temp"));
  }

  // A list database lists\members.db with two lists in one table.
  void MakeListTable() {
    const char* db = "lists\\members.db";
    // The column is created as City but asked for as city later, so matching has to ignore case.
    // The six rows stand for a numeric flags value, a NULL one, a non-numeric one with blanks
    // around the address, a second list, a blank address and an address with a semicolon. Only the
    // first four give member lines; later row counts still expect all six.
    const char* statements[] = {
        "CREATE TABLE members (email TEXT, flags INTEGER, list TEXT, first TEXT, City TEXT)",
        "INSERT INTO members VALUES ('b@x.test', 4, 'news', 'Bob & Co', 'Oslo')",
        "INSERT INTO members VALUES ('a@x.test', NULL, 'news', 'Ann', NULL)",
        "INSERT INTO members VALUES (' Carl <c@x.test> ', 'x1', 'news', 'Carl', 'Bergen')",
        "INSERT INTO members VALUES ('d@x.test', 2, 'staff', 'Dan', 'Oslo')",
        "INSERT INTO members VALUES ('   ', 1, 'news', 'nobody', '')",
        "INSERT INTO members VALUES ('e@x.test;3', 1, 'news', 'broken', '')",
    };
    // The statements go in one call each because DBProcessQuery refuses a text that holds two. A
    // failed ASSERT leaves this helper alone, not the test that called it.
    for (const char* s : statements) ASSERT_EQ(1, CallDBProcessQuery(db, s, 0)) << s << ": " << Error();
  }

};

// ---- Database lists ------------------------------------------------------------

TEST_F(QueriesBackEnd, EmailFileWritesTheMemberLinesOfTheSelectedRows) {
  MakeListTable();
  // The fields are read by position: database file, account, password, table, address column,
  // flags column. An empty last field means the list has no flags column.
  const std::string parameters = std::string("lists\\members.db;admin;") + kPassword + ";members;email;flags";
  const std::string target = dir.Sys("temp/m1.tmp");
  ASSERT_EQ(1, CallDBEmailFile(parameters.c_str(), "list=news", target.c_str(), "first;city;Missing;1bad;"))
      << Error();
  // Sorted by address, trimmed; blank addresses and ones holding ";" are no members;
  // a flags value that is not a number is left to the list's default;
  // variables are URL-encoded, named as the caller named them, and those
  // without a column are left out.
  EXPECT_EQ(
      "Carl <c@x.test>;;first=Carl&city=Bergen\r\n"
      "a@x.test;;first=Ann&city=\r\n"
      "b@x.test;4;first=Bob%20%26%20Co&city=Oslo\r\n",
      testsupport::ReadWholeFile(dir.Lx("temp/m1.tmp")));

  struct Case {
    const char* what;
    std::string parameters, rest;
    const char* variables;
    std::string expected;
  } cases[] = {
      {"no flags column, no variables", "lists\\members.db;;;members;email;", "list=news", nullptr,
       "Carl <c@x.test>\r\na@x.test\r\nb@x.test\r\n"},
      {"flags, no variables", "lists\\members.db;;;members;email;flags", " list = staff ", "",
       "d@x.test;2\r\n"},
      {"two conditions", "lists\\members.db;;;members;email;flags", "list=news,City=Oslo", nullptr,
       "b@x.test;4\r\n"},
      {"every row", "lists\\members.db;;;members;email;flags", "", nullptr,
       "Carl <c@x.test>\r\na@x.test\r\nb@x.test;4\r\nd@x.test;2\r\n"},
      {"no row", "lists\\members.db;;;members;email;flags", "list=none", nullptr, ""},
      {"value holding SQL is only a value", "lists\\members.db;;;members;email;flags", "list=news' OR '1'='1",
       nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases write to the same target, and the whole content is compared, so a call has to
    // replace what the previous one left. Selecting no row is a success with an empty result, not
    // a failure.
    ASSERT_EQ(1, CallDBEmailFile(c.parameters.c_str(), c.rest.c_str(), target.c_str(), c.variables)) << Error();
    EXPECT_EQ(c.expected, testsupport::ReadWholeFile(dir.Lx("temp/m1.tmp")));
  }
}

TEST_F(QueriesBackEnd, EmailFileUsesTheCurrentConnectionWhenNoFileIsNamed) {
  ASSERT_EQ(1, CallDBProcessQuery("", "CREATE TABLE lst (addr TEXT)", 0));
  ASSERT_EQ(1, CallDBProcessQuery("", "INSERT INTO lst VALUES ('z@y.test'), ('y@y.test')", 0));
  const std::string target = dir.Sys("temp/m2.tmp");
  // The empty first field sends the list query to the same database that the empty connection text
  // reached in the two calls above. The rows were inserted z first and come back y first, which
  // shows the sorting again.
  ASSERT_EQ(1, CallDBEmailFile(";;;lst;addr;", "", target.c_str(), nullptr)) << Error();
  EXPECT_EQ("y@y.test\r\nz@y.test\r\n", testsupport::ReadWholeFile(dir.Lx("temp/m2.tmp")));
}

TEST_F(QueriesBackEnd, EmailFileRefusesNamesThatAreNotPlainIdentifiers) {
  REQUIRE_SQLITE_PROGRAM();
  MakeListTable();
  // The target already has content, so the check after the loop can tell that a refused call
  // neither emptied nor replaced it.
  dir.Put("temp/keep.tmp", "old content\r\n");
  const std::string target = dir.Sys("temp/keep.tmp");
  // Because fields are split at semicolons, the first case does not deliver its SQL as part of the
  // table name: the table is members, and " DROP TABLE members" lands in the address column's
  // place, where it is refused as a name. The last case is the one that carries the password, so
  // it gives the password check below something to find.
  struct Case {
    const char* what;
    std::string parameters, rest;
  } cases[] = {
      {"table with SQL", "lists\\members.db;;;members; DROP TABLE members;email;flags", ""},
      {"table quoted", "lists\\members.db;;;\"members\";email;flags", ""},
      {"column starting with a digit", "lists\\members.db;;;members;1email;flags", ""},
      {"column with a comment", "lists\\members.db;;;members;email--;flags", ""},
      {"flags column with a blank inside", "lists\\members.db;;;members;email;fl ags", ""},
      {"no table", "lists\\members.db;;;;email;flags", ""},
      {"no address column", "lists\\members.db;;;members;;flags", ""},
      {"condition without =", "lists\\members.db;;;members;email;flags", "list"},
      {"condition column with SQL", "lists\\members.db;;;members;email;flags", "1=1 OR list=news"},
      {"table that does not exist", "lists\\members.db;;;nothere;email;flags", ""},
      {"column that does not exist", "lists\\members.db;;;members;mail;flags", ""},
      {"list database folder missing",
       "nofolder\\members.db;admin;" + std::string(kPassword) + ";members;email;flags", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, CallDBEmailFile(c.parameters.c_str(), c.rest.c_str(), target.c_str(), nullptr));
    // The text is taken before DBRemoveEmailList runs, so that it belongs to DBEmailFile. Both
    // entry points get the same parameters and condition and have to refuse them alike.
    const std::string error = Error();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(std::string::npos, error.find(kPassword)) << error;
    EXPECT_EQ(0, CallDBRemoveEmailList(c.parameters.c_str(), c.rest.c_str(), "a@x.test"));
    EXPECT_FALSE(Error().empty());
  }
  // Nothing was written or changed.
  EXPECT_EQ("old content\r\n", testsupport::ReadWholeFile(dir.Lx("temp/keep.tmp")));
  EXPECT_EQ("6\n", Sql("lists/members.db", "SELECT count(*) FROM members"));
  // Bad target names.
  EXPECT_EQ(0, CallDBEmailFile("lists\\members.db;;;members;email;", "", "", nullptr));
  EXPECT_EQ(0, CallDBEmailFile("lists\\members.db;;;members;email;", "", dir.Sys("nofolder/m.tmp").c_str(), nullptr));
  EXPECT_FALSE(Error().empty());
  EXPECT_EQ(0, CallDBEmailFile(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(QueriesBackEnd, RemoveEmailListDeletesOneAddressOfTheSelectedList) {
  REQUIRE_SQLITE_PROGRAM();
  MakeListTable();
  ASSERT_EQ(1, CallDBProcessQuery("lists\\members.db", "INSERT INTO members VALUES ('a@x.test', 1, 'staff', '', '')",
                                  0));
  const char* parameters = "lists\\members.db;;;members;email;flags";
  // Case is ignored; only the list of the condition loses the address.
  EXPECT_EQ(1, CallDBRemoveEmailList(parameters, "list=news", "A@X.Test")) << Error();
  EXPECT_EQ("a@x.test|staff\n", Sql("lists/members.db", "SELECT email, list FROM members WHERE email = 'a@x.test'"));
  // An address that is not there is no error; a quote is only a value.
  EXPECT_EQ(1, CallDBRemoveEmailList(parameters, "list=news", "nobody@x.test"));
  EXPECT_EQ(1, CallDBRemoveEmailList(parameters, "", "x' OR '1'='1"));
  EXPECT_EQ("6\n", Sql("lists/members.db", "SELECT count(*) FROM members"));
  // An empty or null address is a failure with an error text, unlike an unknown address, which
  // returns 1.
  EXPECT_EQ(0, CallDBRemoveEmailList(parameters, "", ""));
  EXPECT_EQ(0, CallDBRemoveEmailList(parameters, "", nullptr));
  EXPECT_FALSE(Error().empty());
}

// ---- Queries -------------------------------------------------------------------

TEST_F(QueriesBackEnd, ProcessQueryConditionIsTheTruthOfTheFirstColumn) {
  ASSERT_EQ(1, CallDBProcessQuery("q.db", "CREATE TABLE t (a TEXT)", 0));
  ASSERT_EQ(1, CallDBProcessQuery("q.db", "INSERT INTO t VALUES ('yes')", 0));
  // NULL, a missing row, blank text and the word False count as false. Text is trimmed before it
  // is read as a number, so ' 7 ' is 7 and true. A blob goes by its length and not its content:
  // x'' is false, while x'00' has one byte and is true.
  struct Case {
    const char* sql;
    int32_t expected;
  } cases[] = {
      {"SELECT 1", 1},
      {"SELECT 0", 0},
      {"SELECT -2", 1},
      {"SELECT 0.5", 1},
      {"SELECT 0.0", 0},
      {"SELECT NULL", 0},
      {"SELECT ''", 0},
      {"SELECT '  '", 0},
      {"SELECT 'abc'", 1},
      {"SELECT '0'", 0},   // a text that is a number counts as that number
      {"SELECT ' 7 '", 1},
      {"SELECT 'False'", 0},
      {"SELECT x''", 0},
      {"SELECT x'00'", 1},
      {"SELECT a FROM t WHERE a = 'yes'", 1},
      {"SELECT a FROM t WHERE a = 'no'", 0},  // no row
      {"SELECT count(*) > 0 FROM t", 1},
      {"  SELECT 1 ;  -- a comment after the one statement\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(c.expected, CallDBProcessQuery("q.db", c.sql, 1));
    // A false condition and a failure both return 0, so the error text is what tells them apart;
    // it has to be empty after a false answer.
    EXPECT_EQ("", Error());  // false answers are not failures
  }
}

TEST_F(QueriesBackEnd, ProcessQueryRunsOneStatementAndBindsNothing) {
  REQUIRE_SQLITE_PROGRAM();
  ASSERT_EQ(1, CallDBProcessQuery("q.db", "CREATE TABLE t (a INTEGER)", 0));
  struct Case {
    const char* what;
    const char* sql;
    int32_t mode;
  } cases[] = {
      {"a second statement after a condition", "SELECT 1; DROP TABLE t", 1},
      {"a second statement after an action", "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)", 0},
      {"a second statement after a comment", "INSERT INTO t VALUES (1); /* c */ DELETE FROM t", 0},
      {"a second statement that does not compile", "INSERT INTO t VALUES (1); nonsense", 0},
      {"a positional parameter", "INSERT INTO t VALUES (?)", 0},
      {"a named parameter", "SELECT :value", 1},
      {"a condition that writes", "INSERT INTO t VALUES (3) RETURNING 1", 1},
      {"another database file", "ATTACH 'other.db' AS o", 0},
      {"a connection setting", "PRAGMA journal_mode = DELETE", 0},
      {"a transaction left open", "BEGIN", 0},
      {"nothing but a comment", "-- nothing", 0},
      {"empty", "", 1},
      {"not SQL", "hello world", 0},
      {"unknown table", "SELECT * FROM missing", 1},
      {"unknown mode", "SELECT 1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, CallDBProcessQuery("q.db", c.sql, c.mode));
    EXPECT_FALSE(Error().empty());
  }
  EXPECT_EQ(0, CallDBProcessQuery("q.db", nullptr, 0));
  // A copy into another file.
  EXPECT_EQ(0, CallDBProcessQuery("q.db", (" /* c */ vacuum INTO '" + dir.Lx("copy.db") + "'").c_str(), 0));
  // Nothing ran: the table is there, empty, and no other file was made.
  EXPECT_EQ("0\n", Sql("q.db", "SELECT count(*) FROM t"));
  EXPECT_EQ("wal\n", Sql("q.db", "PRAGMA journal_mode"));
  EXPECT_FALSE(fs::exists(dir.Lx("other.db")));
  EXPECT_FALSE(fs::exists(dir.Lx("copy.db")));

  // One action runs; its effect is seen by the next condition.
  EXPECT_EQ(1, CallDBProcessQuery("q.db", "INSERT INTO t VALUES (42);", 0));
  EXPECT_EQ(1, CallDBProcessQuery("q.db", "SELECT a = 42 FROM t", 1));
  EXPECT_EQ(1, CallDBProcessQuery("q.db", "SELECT a FROM t", 0));  // rows of an action are passed over
  // A failing action reports it.
  EXPECT_EQ(0, CallDBProcessQuery("q.db", "INSERT INTO missing VALUES (1)", 0));
  // The folder does not exist, so opening fails. The error has to name the file for whoever reads
  // it, yet leave out the password from the same connection text.
  const std::string secret = std::string("nofolder\\q.db;sa;") + kPassword + ";host;7";
  EXPECT_EQ(0, CallDBProcessQuery(secret.c_str(), "SELECT 1", 1));
  EXPECT_NE(std::string::npos, Error().find("q.db"));
  EXPECT_EQ(std::string::npos, Error().find(kPassword));
}

TEST_F(QueriesBackEnd, ProcessQueryStopsAStatementThatRunsPastItsLimit) {
  // The variable belongs to the whole process, so it is unset below to give later tests the
  // default limit again.
  setenv("TOLVANE_DB_QUERY_LIMIT_MS", "200", 1);
  const auto start = std::chrono::steady_clock::now();
  // The recursion has no end, so count(*) never produces a row. A limit checked only between rows
  // would not be reached; the statement has to be interrupted while it computes its first one.
  const char* endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  EXPECT_EQ(0, CallDBProcessQuery("q.db", endless, 1));
  // The return value 0 could also mean a false condition, so the error text has to show that the
  // limit ended it.
  EXPECT_NE(std::string::npos, Error().find("stopped")) << Error();
  EXPECT_EQ(0, CallDBProcessQuery("q.db", endless, 0));
  // Over ten times the two limits of 200 ms, under one of the default 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  unsetenv("TOLVANE_DB_QUERY_LIMIT_MS");
  // The connection is usable afterwards.
  EXPECT_EQ(1, CallDBProcessQuery("q.db", "SELECT 1", 1));
}

TEST_F(QueriesBackEnd, ProcessQueryParamsBindsEveryValueAsItIs) {
  REQUIRE_SQLITE_PROGRAM();
  ASSERT_EQ(1, CallDBProcessQuery("q.db", "CREATE TABLE t (s TEXT)", 0));
  ASSERT_EQ(1, CallDBProcessQuery("q.db", "INSERT INTO t VALUES ('ok')", 0));
  // Pasted into the query's quotes, this value would give s = 'x' OR '1'='1', which counts the one
  // row and answers 1. Bound as a value it equals no row, the count is 0 and the answer is false
  // without an error.
  const char* hostile[] = {"x' OR '1'='1"};
  const char* plain[] = {"ok"};
  const char* twoValues[] = {"ok", "x"};
  const char* nullValue[] = {nullptr};
  EXPECT_EQ(1, CallDBProcessQueryParams("q.db", "SELECT count(*) FROM t WHERE s = ?", 1, 1, plain));
  // A value is never SQL text: a quote in it is a quote.
  EXPECT_EQ(0, CallDBProcessQueryParams("q.db", "SELECT count(*) FROM t WHERE s = ?", 1, 1, hostile));
  EXPECT_EQ("", Error());
  // A null pointer in the array is bound as SQL NULL, not as empty text, so IS NULL yields 1.
  EXPECT_EQ(1, CallDBProcessQueryParams("q.db", "SELECT ? IS NULL", 1, 1, nullValue));
  EXPECT_EQ(1, CallDBProcessQueryParams("q.db", "SELECT 'R: ' || ? = 'R: ok'", 1, 1, plain));
  // An action binds too, and runs one statement only.
  EXPECT_EQ(1, CallDBProcessQueryParams("q.db", "INSERT INTO t VALUES (?)", 0, 1, hostile));
  // The two rows are ok and the hostile text, stored literally by the action above.
  EXPECT_EQ("2\n", Sql("q.db", "SELECT count(*) FROM t"));
  EXPECT_EQ(0, CallDBProcessQueryParams("q.db", "INSERT INTO t VALUES (?); DELETE FROM t", 0, 1, plain));
  // The values must fit the parameters.
  EXPECT_EQ(0, CallDBProcessQueryParams("q.db", "SELECT ?", 1, 2, twoValues));
  // The message is checked because 0 alone could be a false answer. One parameter with two values
  // and two parameters with one value are both refused.
  EXPECT_NE(std::string::npos, Error().find("parameters")) << Error();
  EXPECT_EQ(0, CallDBProcessQueryParams("q.db", "SELECT ?, ?", 1, 1, plain));
  // A null array is refused when the count says 1, but accepted below when the count is 0. A
  // negative count is refused.
  EXPECT_EQ(0, CallDBProcessQueryParams("q.db", "SELECT ?", 1, 1, nullptr));
  EXPECT_EQ(0, CallDBProcessQueryParams("q.db", "SELECT 1", 1, -1, nullptr));
  EXPECT_EQ(1, CallDBProcessQueryParams("q.db", "SELECT 1", 1, 0, nullptr));
  // The rules of DBProcessQuery hold as well.
  EXPECT_EQ(0, CallDBProcessQueryParams("q.db", "INSERT INTO t VALUES (?) RETURNING 1", 1, 1, plain));
  // Still two rows: neither the INSERT followed by a DELETE nor the INSERT with RETURNING, run as
  // a condition, has added or removed anything.
  EXPECT_EQ("2\n", Sql("q.db", "SELECT count(*) FROM t"));
}

// ---- Migration -------------------------------------------------------------------

TEST_F(QueriesBackEnd, MigrationCopiesADatabaseThatSqliteReadsBack) {
  REQUIRE_SQLITE_PROGRAM();
  fs::create_directories(dir.Lx("old"));
  fs::create_directories(dir.Lx("new"));
  const std::string source = std::string("old\\logs.db;admin;") + kPassword + ";dbhost;7";
  const std::string target = std::string("new\\logs.db;admin;") + kPassword + ";dbhost;7";
  // Each line is over 200 characters long, so the 300 lines make more than 60,000 bytes and the
  // copy has to carry many pages, not just one.
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(1, CallDBDoLog(source.c_str(), i % 25, 1, "", "SMTP", "0A", "2026-12-14 12:00:00",
                             ("line " + std::to_string(i) + std::string(200, '.')).c_str()));

  // The last argument selects the kind of database to be copied: 1 goes with the log database here
  // and 3 with the challenge database below.
  ASSERT_EQ(1, CallDBMigrateDatabase(source.c_str(), target.c_str(), "temp\\migrate.log", 1)) << Error();
  EXPECT_EQ("ok\n", Sql("new/logs.db", "PRAGMA integrity_check"));
  EXPECT_EQ("300|299\n", Sql("new/logs.db", "SELECT count(*), max(CAST(substr(line, 6, 3) AS INTEGER)) FROM log_lines"));
  EXPECT_EQ("wal\n", Sql("new/logs.db", "PRAGMA journal_mode"));
  // The source is unchanged and still usable.
  EXPECT_EQ("ok\n", Sql("old/logs.db", "PRAGMA integrity_check"));
  EXPECT_EQ(1, CallDBDoLog(source.c_str(), 1, 1, "", "SMTP", "0A", "2026-12-14 12:00:01", "after"));

  const std::string log = testsupport::ReadWholeFile(dir.Lx("temp/migrate.log"));
  EXPECT_NE(std::string::npos, log.find("logs.db")) << log;
  EXPECT_NE(std::string::npos, log.find("pages\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find(" done\r\n")) << log;
  // Both connection texts hold the password, the account and the host, so any of them copied whole
  // into the log would be found here.
  EXPECT_EQ(std::string::npos, log.find(kPassword)) << log;
  EXPECT_EQ(std::string::npos, log.find("admin")) << log;
  EXPECT_EQ(std::string::npos, log.find("dbhost")) << log;

  // A migration into a file that already holds data replaces it whole.
  ASSERT_EQ(1, CallDBChallengeCreateTables("new\\chal.db"));
  ASSERT_EQ(1, CallDBAddSenderChallenge("new\\chal.db", "s@a.test", "r@b.test", "2", "F", "", "", ""));
  // The roles turn round: the challenge database is the source, and the former log database is
  // overwritten. The empty log name is accepted and means that no log is asked for.
  ASSERT_EQ(1, CallDBMigrateDatabase("new\\chal.db", source.c_str(), "", 3)) << Error();
  EXPECT_EQ("ok\n", Sql("old/logs.db", "PRAGMA integrity_check"));
  // A merge would have left log_lines beside challenge; a single table name shows that the old
  // content is gone.
  EXPECT_EQ("challenge\n", Sql("old/logs.db", "SELECT name FROM sqlite_master WHERE type = 'table'"));
  char state[4], folder[4];
  // The same connection text that wrote log lines earlier now has to find the challenge, so the
  // back end must not go on working with the replaced content.
  EXPECT_EQ(1, CallDBSenderChallenge(source.c_str(), "s@a.test", "r@b.test", state, 4, folder, 4, ""));
}

TEST_F(QueriesBackEnd, MigrationRefusesWhatItCannotCopy) {
  fs::create_directories(dir.Lx("old"));
  const std::string source = std::string("old\\logs.db;admin;") + kPassword + ";dbhost;7";
  ASSERT_EQ(1, CallDBDoLog(source.c_str(), 1, 1, "", "SMTP", "0A", "2026-12-14 12:00:00", "x"));
  // Without SQLite's header at its start, this file cannot be opened as a database.
  dir.Put("old/corrupt.db", std::string(4096, 'q'));
  // This tail puts the password into both connection texts in nearly all cases, so the check on
  // the error text has something to catch.
  const std::string secret = std::string(";admin;") + kPassword + ";dbhost;7";
  // Index 3 is a valid kind, but the source holds log lines, so the content has to be checked
  // against the index. The same-file case writes the path with a forward slash where the source
  // has a backslash, so comparing the texts would not reveal that both name one file. The dialect
  // case differs from the accepted form in its last field, 3 instead of 7.
  struct Case {
    const char* what;
    std::string from, to, log;
    int32_t index;
  } cases[] = {
      {"groupware index", source, "new.db" + secret, "", 2},
      {"unknown index", source, "new.db" + secret, "", 7},
      {"negative index", source, "new.db" + secret, "", -1},
      {"source missing", "old\\none.db" + secret, "new.db" + secret, "", 1},
      {"source of another family", source, "new.db" + secret, "", 3},
      {"source not a database", "old\\corrupt.db" + secret, "new.db" + secret, "", 1},
      {"same file", source, "old/logs.db" + secret, "", 1},
      {"target folder missing", source, "nofolder\\new.db" + secret, "", 1},
      {"target dialect", source, "new.db;admin;" + std::string(kPassword) + ";dbhost;3", "", 1},
      {"log folder missing", source, "new.db" + secret, "nofolder\\m.log", 1},
      {"no texts", "", "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, CallDBMigrateDatabase(c.from.c_str(), c.to.c_str(), c.log.c_str(), c.index));
    const std::string error = Error();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(std::string::npos, error.find(kPassword)) << error;
  }
  EXPECT_EQ(0, CallDBMigrateDatabase(nullptr, nullptr, nullptr, 1));
  // The source kept its line, the corrupt file its bytes.
  EXPECT_EQ(std::string(4096, 'q'), testsupport::ReadWholeFile(dir.Lx("old/corrupt.db")));
  // Another line can still be written, so the refused migrations have left no lock on the source.
  EXPECT_EQ(1, CallDBDoLog(source.c_str(), 1, 1, "", "SMTP", "0A", "2026-12-14 12:00:00", "y"));
}

}  // namespace
