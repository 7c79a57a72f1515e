/*
 * Tests the loader of the database back end library and the CallDB wrappers that go through its
 * table of entry points. The fixture builds a throwaway installation folder, into which tests copy
 * fake libraries before they call LoadDatabaseLibrary. The fakes write their calls to a log file
 * named by an environment variable, and the tests compare that log, the wrappers' answers and the
 * error log with what they expect. Loaded library, settings, installation folder and environment
 * are shared by the whole process, so a test has to unload and restore them before the next one
 * starts. The system search path needs a fresh process, so one test starts this program again as
 * its own child.
 */
#include <gtest/gtest.h>

#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/SettingsFields.h"
#include "core/StructureUnit.h"
#include "platform/Library.h"
#include "platform/Path.h"
#include "support/TestSupport.h"
#include "platform/Process.h"
#include "platform/Record.h"

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Ends in a slash because file names are appended to it directly.
const std::string kFakes = testsupport::BuildDir() + "/fakes/";

// mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer. The result
// is canonical because tests compare it as plain text with DatabaseLibraryPath(), and a symbolic
// link in the temporary path could make equal folders look different. Returns an empty string if
// the folder can't be created.
std::string MakeTempDir(const char* stem) {
  std::string t = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!mkdtemp(t.data())) return {};
  return fs::canonical(t).string();
}

// A file that can't be opened gives an empty list, the same as an empty file. A trailing carriage
// return is cut off, so lines ending in CR LF and in LF compare equal.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Sets one settings field by its configuration identifier.
void SetSettingText(int id, const std::string& value) {
  // An unknown identifier ends only this helper, before the null pointer is used. The calling test
  // records the failure and carries on with the setting unchanged.
  const TSettingsField* f = FindSettingsFieldById(id);
  ASSERT_NE(f, nullptr) << id;
  ServerSettings().Set(platform::ShortStringField{size_t(f->offset), size_t(f->capacity)}, value);
}
void SetSettingByte(int id, uint8_t value) {
  const TSettingsField* f = FindSettingsFieldById(id);
  ASSERT_NE(f, nullptr) << id;
  ServerSettings().Set(platform::ByteField{size_t(f->offset)}, value);
}

// Pointers of a table that are bound.
int BoundCount(const TDatabaseBackEnd& t) {
  int n = 0;
// Expands to one addition per entry point, adding 1 for a bound pointer and 0 for a null one. The
// failure value in the list is not needed here.
#define TOLVANE_DB_COUNT(name, failure) n += t.name != nullptr;
  TOLVANE_DB_ENTRY_POINTS(TOLVANE_DB_COUNT)
#undef TOLVANE_DB_COUNT
  return n;
}

// An installation folder with its logs folder; the fake's call log; the
// settings and installation folder restored afterwards.
class DatabaseBackEndTest : public ::testing::Test {
protected:
  // State is saved before the first assertion, because googletest runs TearDown even after SetUp
  // has failed, and TearDown writes the saved values back.
  void SetUp() override {
    savedSettings_ = ServerSettings().Snapshot();
    savedInstallDir_ = GetInstallDir();
    // With a library still loaded, LoadDatabaseLibrary would return true at once and never search
    // the new folder.
    UnloadDatabaseLibrary();
    dir_ = MakeTempDir("tolvdb");
    ASSERT_FALSE(dir_.empty());
    // The folder must exist even if nothing is logged, since LoadErrorLines iterates over it and
    // the iterator throws on a folder that isn't there.
    fs::create_directories(dir_ + "/logs");
    SetInstallDir(platform::ToSystemPath(dir_));
    SetSettingText(24, platform::ToSystemPath(dir_) + "\\logs\\");  // logs folder
    SetSettingByte(410, 0);                                         // file logging on
    SetSettingByte(108, 0);                                         // no database logging
    SetSettingByte(123, 0);                                         // no debugger output
    SetSettingByte(411, 0);                                         // no syslog
    ResetServiceLogState();
    // Lies in the new temporary folder, so a test starts without calls from an earlier one.
    callLog_ = dir_ + "/calls.log";
    setenv("TOLVANE_FAKEDB_LOG", callLog_.c_str(), 1);
  }
  // Unloads first, while the call log variable and the folder still exist, because unloading can
  // call DBDoneConnection in the fake. The missing mark is cleared so that later tests can load
  // db.dll again.
  void TearDown() override {
    UnloadDatabaseLibrary();
    platform::SetLibraryMissingForTest("db.dll", false);
    unsetenv("TOLVANE_FAKEDB_LOG");
    SetInstallDir(savedInstallDir_);
    ServerSettings().Replace(savedSettings_.data(), savedSettings_.size());
    // With an error code, a failed removal doesn't throw out of TearDown.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Copies build/fakes/<fake>.so to <installation>/<relative>.
  void Install(const std::string& fake, const std::string& relative) {
    fs::path target = fs::path(dir_) / relative;
    // Creates lib for places such as lib/db.so. For a file directly in the installation folder the
    // parent is there already.
    fs::create_directories(target.parent_path());
    fs::copy_file(kFakes + fake + ".so", target, fs::copy_options::overwrite_existing);
  }

  // Lines of the error log (kind 12, prefix "e") that mention the loader.
  std::vector<std::string> LoadErrorLines() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_ + "/logs")) {
      std::string name = entry.path().filename().string();
      if (name.empty() || name[0] != 'e') continue;
      for (const auto& line : ReadLines(entry.path().string()))
        if (line.find("LoadLibrary") != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // Empty if no call was logged, because the file then doesn't exist.
  std::vector<std::string> Calls() { return ReadLines(callLog_); }

  TServerSettingsImage savedSettings_;
  std::string savedInstallDir_;
  // The installation folder as a host path without a trailing slash. SetInstallDir and the logs
  // setting get the form converted by ToSystemPath instead.
  std::string dir_;
  std::string callLog_;
};

}  // namespace

// Writes a small C source that includes the public header and has gcc check it under two C
// standards. With -Werror a mere warning also gives a nonzero exit code, and -fsyntax-only means
// nothing is linked, so DBNextUser needs no definition.
TEST(DatabaseBackEndHeader, CompilesAsStrictC99AndCxx) {
  std::string gcc = platform::FindProgram("gcc");
  ASSERT_FALSE(gcc.empty()) << "gcc not found";
  std::string dir = MakeTempDir("tolvdbh");
  ASSERT_FALSE(dir.empty());
  const std::string source = dir + "/check.c";
  {
    std::ofstream out(source);
    // Initialising the pointer with the function makes the compiler compare the PFN_DBNextUser
    // type with the declared prototype. Using it in size_of_enum avoids an unused variable
    // warning, which would count as an error.
    out << "#include \"tolvane/dbbackend.h\"\n"
           "static PFN_DBNextUser next = DBNextUser;\n"
           "int size_of_enum(void) { return next ? (int)sizeof(TAccountEnum) : 0; }\n";
  }
  const std::string include = testsupport::SourceDir() + "/include";
  for (const char* std : {"-std=c99", "-std=c11"}) {
    std::string output;
    // Starts as a failure, so a run that never sets it can't pass as success.
    int code = -1;
    platform::ProcessOptions o;
    o.argv = {gcc, std, "-pedantic", "-Wall", "-Wextra", "-Werror", "-fsyntax-only", "-I" + include, source};
    ASSERT_EQ(platform::RunAndCapture(o, 60000, output, code), platform::RunOutcome::Finished);
    EXPECT_EQ(code, 0) << std << ": " << output;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The fields are listed in offset order, which the running check below relies on.
TEST(DatabaseBackEndHeader, AccountEnumLayout) {
  struct Field {
    int offset;
    int width;
  } fields[] = {
      {DBENUM_RECORD, DB_USER_SETTINGS_SIZE},
      {DBENUM_OPEN_FLAG, 1},
      {DBENUM_FILE_STATE, DBENUM_FILE_STATE_SIZE},
      {DBENUM_POSITION, 4},
      {DBENUM_RECORD_COUNT, 4},
      {DBENUM_RESERVED1, 4},
      {DBENUM_DOMAIN, 1 + DBENUM_DOMAIN_CAPACITY},
      {DBENUM_BACKEND_FLAG, 1},
      {DBENUM_QUERY, 1 + DBENUM_QUERY_CAPACITY},
      {DBENUM_RESERVED2, 3},
  };
  // Sizes and key offsets are written as numbers, so changing the header's constants and
  // structures together still fails here. The numbers also fit each other: the three 4-byte fields
  // from 3184 end at 3196, where the domain starts, and the flag byte at 3292 is followed by the
  // query at 3293.
  EXPECT_EQ(sizeof(TAccountEnum), 3552u);
  EXPECT_EQ(sizeof(TDBUserSettings), 2848u);
  EXPECT_EQ(sizeof(TDBDomainSettings), 1177u);
  EXPECT_EQ(sizeof(TDBDomainListItem), 96u);
  EXPECT_EQ(DBENUM_OPEN_FLAG, 2848);
  EXPECT_EQ(DBENUM_POSITION, 3184);
  EXPECT_EQ(DBENUM_DOMAIN, 3196);
  EXPECT_EQ(DBENUM_BACKEND_FLAG, 3292);
  EXPECT_EQ(DBENUM_QUERY, 3293);
  // The fields follow each other up to the end (three unused bytes after
  // the open flag).
  int end = 0;
  for (const auto& f : fields) {
    // An offset below the previous end would be an overlap, and a gap above 3 bytes an unlisted
    // field. The open flag, for example, ends at 2849, so the next field may start at 2852 at the
    // latest.
    EXPECT_GE(f.offset, end);
    EXPECT_LE(f.offset - end, 3) << f.offset;
    end = f.offset + f.width;
  }
  EXPECT_EQ(end, DB_ACCOUNT_ENUM_SIZE);
}

TEST_F(DatabaseBackEndTest, BindsEveryEntryPointOfTheFake) {
  Install("db", "db.so");
  ASSERT_TRUE(LoadDatabaseLibrary());
  EXPECT_TRUE(DatabaseLibraryLoaded());
  EXPECT_EQ(DatabaseBoundEntryPointCount(), kDatabaseEntryPointCount);
  // Counts the pointers in the table itself, independently of the number the loader reports.
  EXPECT_EQ(BoundCount(DatabaseBackEnd()), kDatabaseEntryPointCount);
  // Every name of the table is one the fake exports, and they are distinct.
  std::set<std::string> names;
  for (int i = 0; i < kDatabaseEntryPointCount; ++i) {
    const char* name = DatabaseEntryPointName(i);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::strncmp(name, "DB", 2), 0) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), size_t(kDatabaseEntryPointCount));
  // An index just outside either end gives null, so callers can walk the names until null.
  EXPECT_EQ(DatabaseEntryPointName(kDatabaseEntryPointCount), nullptr);
  EXPECT_EQ(DatabaseEntryPointName(-1), nullptr);

  // Loaded already: true at once, the same library and table.
  const TDatabaseBackEnd* table = &DatabaseBackEnd();
  EXPECT_TRUE(LoadDatabaseLibrary());
  EXPECT_EQ(&DatabaseBackEnd(), table);
  EXPECT_EQ(DatabaseLibraryPath(), dir_ + "/db.so");
  EXPECT_TRUE(LoadErrorLines().empty());
}

// The folder counts before the file name: libdb.so in the installation folder wins over lib/db.so.
// A library that loads but is no back end doesn't end the search.
TEST_F(DatabaseBackEndTest, SearchesInstallationFolderThenItsLibFolder) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;  // fake, place
    const char* expected;                                    // relative to the installation
  } cases[] = {
      {"installation folder only", {{"db", "db.so"}}, "db.so"},
      {"lib folder only", {{"db", "lib/db.so"}}, "lib/db.so"},
      {"both: the installation folder wins", {{"db", "db.so"}, {"db", "lib/db.so"}}, "db.so"},
      {"libdb.so name in the installation folder", {{"db", "libdb.so"}, {"db", "lib/db.so"}}, "libdb.so"},
      {"a foreign db.so is passed over", {{"notdb", "db.so"}, {"db", "lib/db.so"}}, "lib/db.so"},
      {"a foreign library in both places of the folder", {{"notdb", "db.so"}, {"notdb", "libdb.so"}, {"db", "lib/libdb.so"}},
       "lib/libdb.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A file left from the case before could be found first and decide this case.
    fs::remove_all(dir_ + "/lib");
    for (const char* f : {"db.so", "libdb.so"}) fs::remove(dir_ + "/" + f);
    for (const auto& [fake, place] : c.files) Install(fake, place);
    ASSERT_TRUE(LoadDatabaseLibrary());
    EXPECT_EQ(DatabaseLibraryPath(), dir_ + "/" + c.expected);
    EXPECT_EQ(DatabaseBoundEntryPointCount(), kDatabaseEntryPointCount);
    // Without this the next case would get true at once, with the old path.
    UnloadDatabaseLibrary();
  }
  // Passing over a foreign library is not an error as long as a back end is found later, so even
  // those cases log nothing.
  EXPECT_TRUE(LoadErrorLines().empty());
}

TEST_F(DatabaseBackEndTest, MissingLibraryLogsOneErrorNamingTheFirstPath) {
  struct Case {
    const char* what;
    bool placeFake;
    // Makes the library count as missing although its files are in place.
    bool markMissing;
    bool databaseLogging;
  } cases[] = {
      {"nothing installed but a foreign library", false, false, false},
      {"installed but marked missing", true, true, false},
      // Database logging asks for the back end again while the failure is
      // being logged: still one line, and no endless recursion.
      {"with database logging on", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the logs so that the single expected line belongs to this case.
    for (const auto& entry : fs::directory_iterator(dir_ + "/logs")) fs::remove(entry.path());
    for (const char* f : {"db.so", "libdb.so"}) fs::remove(dir_ + "/" + f);
    fs::remove_all(dir_ + "/lib");
    if (c.placeFake) {
      Install("db", "db.so");
      Install("db", "lib/db.so");
    } else {
      Install("notdb", "db.so");
      Install("notdb", "lib/libdb.so");
    }
    platform::SetLibraryMissingForTest("db.dll", c.markMissing);
    SetSettingByte(108, c.databaseLogging ? 1 : 0);
    // With nothing in the installation the system search path is tried
    // too; a back end installed there would make this case meaningless.
    if (!c.markMissing) {
      // Tells a back end from a foreign library by its DBSetConnection symbol. The handle is
      // closed before the assertion, which may leave the test.
      if (platform::LibraryHandle h = platform::OpenLibrary("db.dll")) {
        bool backEnd = platform::FindLibrarySymbol(h, "DBSetConnection") != nullptr;
        platform::CloseLibrary(h);
        ASSERT_FALSE(backEnd) << "a database back end is installed on the system search path";
      }
    }

    EXPECT_FALSE(LoadDatabaseLibrary());
    EXPECT_FALSE(DatabaseLibraryLoaded());
    EXPECT_EQ(BoundCount(DatabaseBackEnd()), 0);
    EXPECT_EQ(DatabaseLibraryPath(), "");
    auto lines = LoadErrorLines();
    // Has to stop the test on a mismatch, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("SYSTEM"), std::string::npos) << lines[0];
    // The message uses the system name db.dll, although the files on disk are called db.so.
    EXPECT_NE(lines[0].find("LoadLibrary('" + GetInstallDir() + "db.dll')"), std::string::npos) << lines[0];
  }
  // TearDown unloads before it restores the settings, so database logging is switched off here
  // already.
  SetSettingByte(108, 0);
}

TEST_F(DatabaseBackEndTest, UnloadClosesTheConnectionOnce) {
  Install("db", "db.so");
  ASSERT_TRUE(LoadDatabaseLibrary());
  EXPECT_EQ(CallDBSetConnection("dsn=directory"), 1);
  UnloadDatabaseLibrary();
  EXPECT_FALSE(DatabaseLibraryLoaded());
  EXPECT_EQ(BoundCount(DatabaseBackEnd()), 0);
  EXPECT_EQ(DatabaseLibraryPath(), "");
  UnloadDatabaseLibrary();  // not loaded: nothing happens
  // Compared after the second unload, so a repeated DBDoneConnection would show up as an extra
  // line.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"DBSetConnection\tdsn=directory", "DBDoneConnection"}));

  // Loads again after an unload.
  ASSERT_TRUE(LoadDatabaseLibrary());
  EXPECT_EQ(BoundCount(DatabaseBackEnd()), kDatabaseEntryPointCount);
}

TEST_F(DatabaseBackEndTest, CallsPassArgumentsAndAnswers) {
  Install("db", "db.so");
  ASSERT_TRUE(LoadDatabaseLibrary());

  EXPECT_EQ(CallDBChallengeUpdateUser("spam\\antispam.db;;;;7;3", "old@example.com", "", 1), 1);
  EXPECT_EQ(CallDBCheckForMailbox("john", "secret", "john;jd", "example.com", 1), 0);
  TAccountEnum accountEnum{};
  EXPECT_EQ(CallDBInitUsers("example.com", &accountEnum, -1, 0), 1);
  // The structure started zeroed, so the 1 was written by the back end through the pointer.
  EXPECT_EQ(accountEnum.bytes[DBENUM_OPEN_FLAG], 1);
  EXPECT_EQ(CallDBNextUser(&accountEnum), 1);  // the end
  // Passed in and out: the call log below shows -1 going in, and the fake's user count of 4 comes
  // back.
  int32_t index = -1;
  TDBUserSettings account{};
  setenv("TOLVANE_FAKEDB_USERS", "4", 1);
  EXPECT_EQ(CallDBSaveUsers("example.com", &account, &index), 1);
  EXPECT_EQ(index, 4);
  EXPECT_EQ(CallDBGetUsers("example.com", &account, 2), 4);
  unsetenv("TOLVANE_FAKEDB_USERS");
  // Makes the fake answer 1 for this one function. It is unset right after the call so that it
  // can't affect later ones.
  setenv("TOLVANE_FAKEDB_RESULT_DBProcessQuery", "1", 1);
  EXPECT_EQ(CallDBProcessQuery("dsn", "SELECT 1", 1), 1);
  unsetenv("TOLVANE_FAKEDB_RESULT_DBProcessQuery");
  EXPECT_EQ(CallDBEmailFile("a;b;c;d;e;f", "rest", "/tmp/x.tmp", nullptr), 0);

  // A text result: the full length comes back, the buffer holds what fits.
  CallDBSetConnection("a-long-connection-text");
  char small[8];
  // The text has 22 characters. The 8-byte buffer takes the first 7, "a-long-", and the
  // terminating zero, so a result not below the buffer size means the text was cut.
  EXPECT_EQ(CallDBGetConnection(small, int32_t(sizeof small)), 22);
  EXPECT_STREQ(small, "a-long-");

  // Lists are released by the back end that made them.
  char* list = nullptr;
  EXPECT_EQ(CallDBChallengeGetList("dsn", "", &list), 0);
  ASSERT_NE(list, nullptr);
  CallDBFreeList(list);

  // The fake writes one line per call, the name first and the arguments after tabs. Pointers to
  // structures and lists appear as the word record, which keeps the expected text free of
  // addresses, and a null string appears as (null), distinct from an empty one.
  auto calls = Calls();
  std::vector<std::string> expected = {
      "DBChallengeUpdateUser\tspam\\antispam.db;;;;7;3\told@example.com\t\t1",
      "DBCheckForMailbox\tjohn\tsecret\tjohn;jd\texample.com\t1",
      "DBInitUsers\texample.com\trecord\t-1\t0",
      "DBNextUser\trecord",
      "DBSaveUsers\texample.com\trecord\t-1",
      "DBGetUsers\texample.com\trecord\t2",
      "DBProcessQuery\tdsn\tSELECT 1\t1",
      "DBEmailFile\ta;b;c;d;e;f\trest\t/tmp/x.tmp\t(null)",
      "DBSetConnection\ta-long-connection-text",
      "DBGetConnection\t8",
      "DBChallengeGetList\tdsn\t\trecord",
      "DBFreeList\trecord",
  };
  EXPECT_EQ(calls, expected);
}

TEST_F(DatabaseBackEndTest, MissingEntryPointsAnswerTheirFailureValue) {
  // Not loaded: every call fails, none crashes.
  TAccountEnum accountEnum{};
  TDBUserSettings account{};
  int32_t index = -1;
  char buf[16] = "unchanged";
  char* list = nullptr;
  // Run twice, without a library and with one that lacks these functions, because both must give
  // the same answers. Output arguments have to stay as they were, so index, buf and list keep
  // their starting values for the second run.
  auto expectFailures = [&] {
    EXPECT_EQ(CallDBNextUser(&accountEnum), 1);  // the end
    EXPECT_EQ(CallDBCheckForMailbox("a", "b", "c", "d", 0), 1);  // taken: refuse
    EXPECT_EQ(CallDBCheckNewAlias("d", "a"), 0);                 // not free: refuse
    // The failure value belongs to the function, not to its result type: DBGetUsersReal gives -1
    // where DBGetUsers gives 0.
    EXPECT_EQ(CallDBGetUsersReal("d", &account, 0), -1);
    EXPECT_EQ(CallDBGetUsers("d", &account, 0), 0);
    EXPECT_EQ(CallDBGetUsersIndex("d", "a"), -1);
    EXPECT_EQ(CallDBSaveUsers("d", &account, &index), 0);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(CallDBGetConnection(buf, int32_t(sizeof buf)), -1);
    EXPECT_STREQ(buf, "unchanged");
    EXPECT_EQ(CallDBSenderChallenge("c", "s", "r", buf, 16, buf, 16, "r"), -1);
    EXPECT_EQ(CallDBChallengeGetList("c", "", &list), -1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(CallDBAuthenticateUser("john", 0), 0);
    EXPECT_EQ(CallDBGetDomains(nullptr, 0), -1);
    CallDBFreeList(nullptr);
  };
  expectFailures();
  EXPECT_EQ(CallDBSetConnection("x"), 0);
  EXPECT_EQ(CallDBGetDomainCount(), 0);

  // A back end with only two entry points: those answer, the rest fail.
  Install("dbpartial", "db.so");
  ASSERT_TRUE(LoadDatabaseLibrary());
  // Two bound entry points are enough for the library to be accepted; the other pointers stay
  // null.
  EXPECT_EQ(DatabaseBoundEntryPointCount(), 2);
  // The 7 here and the 3 below differ from the failure value 0 seen before loading, so they prove
  // that the calls reached the library.
  EXPECT_EQ(CallDBSetConnection("x"), 7);
  EXPECT_EQ(CallDBGetDomainCount(), 3);
  EXPECT_EQ(DatabaseBackEnd().DBDoneConnection, nullptr);
  expectFailures();
  UnloadDatabaseLibrary();  // without DBDoneConnection
  EXPECT_FALSE(DatabaseLibraryLoaded());
}

TEST_F(DatabaseBackEndTest, ReadersSeeAnEmptyOrAWholeTableWhileLoadingAndUnloading) {
  // Keeps the thousands of calls from several threads out of the call log.
  unsetenv("TOLVANE_FAKEDB_LOG");
  Install("db", "db.so");
  // Bounded by work: each reader makes a fixed number of calls, and the
  // loader cycles until every reader is through (at least a few times), so a
  // slow or loaded machine finishes the same test, only with fewer cycles.
  constexpr int kReaders = 4;
  constexpr int kCallsPerReader = 2000;
  std::atomic<int> readersDone{0};
  std::atomic<int> torn{0};
  std::atomic<int> badAnswers{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&] {
      for (int i = 0; i < kCallsPerReader; ++i) {
        // A count between zero and the full number would mean the reader saw a table while it was
        // being filled or cleared.
        int n = BoundCount(DatabaseBackEnd());
        if (n != 0 && n != kDatabaseEntryPointCount) ++torn;
        // Loaded: the fake's 1; not loaded: the failure value 0.
        int32_t answer = CallDBCheckNewAlias("example.com", "john");
        if (answer != 0 && answer != 1) ++badAnswers;
        std::this_thread::yield();
      }
      ++readersDone;
    });
  std::thread loader([&] {
    // Runs at least five cycles even if the readers finish first, and otherwise goes on until the
    // last reader has counted itself as done.
    for (int cycle = 0; cycle < 5 || readersDone.load() < kReaders; ++cycle) {
      EXPECT_TRUE(LoadDatabaseLibrary());
      UnloadDatabaseLibrary();
    }
  });
  // The threads use this function's local variables by reference, so they must have ended before
  // the counters are judged and the function returns.
  for (auto& t : readers) t.join();
  loader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(badAnswers.load(), 0);
  EXPECT_FALSE(DatabaseLibraryLoaded());
}

// The system search path comes last. The path the dynamic loader searches
// is fixed when a process starts, so this runs the test program again with
// LD_LIBRARY_PATH naming a folder that holds the fake.
TEST_F(DatabaseBackEndTest, FallsBackToTheSystemSearchPath) {
  std::string systemDir = MakeTempDir("tolvdbsys");
  ASSERT_FALSE(systemDir.empty());
  fs::copy_file(kFakes + "db.so", systemDir + "/db.so");
  setenv("TOLVANE_DBTEST_SYSTEM_DIR", systemDir.c_str(), 1);
  const char* oldPath = getenv("LD_LIBRARY_PATH");
  // Copied because setenv may invalidate the text getenv returned. Afterwards oldPath only tells
  // whether the variable was set at all.
  std::string savedPath = oldPath ? oldPath : "";
  setenv("LD_LIBRARY_PATH", systemDir.c_str(), 1);

  platform::ProcessOptions o;
  o.argv = {platform::HostProgramPath(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=DatabaseBackEndChild.DISABLED_LoadsFromTheSystemSearchPath"};
  std::string output;
  int code = -1;
  auto outcome = platform::RunAndCapture(o, 120000, output, code);

  // The environment is restored and the folder removed before the assertions, so a failure can't
  // leave them behind for later tests.
  if (oldPath)
    setenv("LD_LIBRARY_PATH", savedPath.c_str(), 1);
  else
    unsetenv("LD_LIBRARY_PATH");
  unsetenv("TOLVANE_DBTEST_SYSTEM_DIR");
  std::error_code ec;
  fs::remove_all(systemDir, ec);

  ASSERT_EQ(outcome, platform::RunOutcome::Finished);
  EXPECT_EQ(code, 0) << output;
  // An exit code of 0 is not enough, since googletest also returns it when the filter matches
  // nothing or the test is skipped.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

// Runs only as the child of FallsBackToTheSystemSearchPath (disabled in
// ordinary runs).
TEST(DatabaseBackEndChild, DISABLED_LoadsFromTheSystemSearchPath) {
  // Set only by the parent test. Without it there is no folder to compare with, so a direct run is
  // skipped.
  const char* systemDir = getenv("TOLVANE_DBTEST_SYSTEM_DIR");
  if (!systemDir) GTEST_SKIP() << "runs as the child of DatabaseBackEndTest.FallsBackToTheSystemSearchPath";
  std::string install = MakeTempDir("tolvdbinst");
  ASSERT_FALSE(install.empty());
  std::string saved = GetInstallDir();
  // The folder is still empty, so the search finds nothing there and goes on to the system search
  // path.
  SetInstallDir(platform::ToSystemPath(install));

  EXPECT_TRUE(LoadDatabaseLibrary());
  EXPECT_EQ(DatabaseLibraryPath(), std::string(systemDir) + "/db.so");
  EXPECT_EQ(DatabaseBoundEntryPointCount(), kDatabaseEntryPointCount);
  UnloadDatabaseLibrary();

  // A copy in the installation folder comes first.
  fs::copy_file(kFakes + "db.so", install + "/db.so");
  EXPECT_TRUE(LoadDatabaseLibrary());
  EXPECT_EQ(DatabaseLibraryPath(), install + "/db.so");
  UnloadDatabaseLibrary();

  // This test has no fixture, so it cleans up by itself. The checks above are EXPECTs, which let
  // it get here even after a failure.
  SetInstallDir(saved);
  std::error_code ec;
  fs::remove_all(install, ec);
}
