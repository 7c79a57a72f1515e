// Record texts of the groupware service: header columns, record lines and
// their URL-encoded values.
#include "core/CalendarUnit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "platform/FileSystem.h"
#include "platform/Record.h"
#include "support/TestSupport.h"

namespace {

using Columns = std::vector<std::pair<std::string, size_t>>;

// Flattens the list into name and index pairs, so that one EXPECT_EQ compares order, names and
// positions and can print both sides when they differ.
Columns ColumnsOf(const THeaderIndexList& list) {
  Columns out;
  for (const THeaderIndexItem& item : list) out.emplace_back(item.name, item.index);
  return out;
}

// Names come out trimmed and folded to lower case, and the index is the position between the "&"
// signs. As the scan ends at the first empty item, the indexes run from 0 without gaps: "a&&b"
// gives only a at 0, not b at 2.
TEST(ParseHeaderIndexList, Table) {
  struct Case {
    std::string text;
    Columns columns;
  } cases[] = {
      {"Name&City", {{"name", 0}, {"city", 1}}},
      {"a&&b", {{"a", 0}}},  // the scan stops at the first empty item
      {" ID & Owner Name \r\nrow&row\r\n", {{"id", 0}, {"owner name", 1}}},
      {"a&b&", {{"a", 0}, {"b", 1}}},
      {"&a", {}},
      {"a& &b", {{"a", 0}}},  // a blank item is empty once trimmed
      {"a&a", {{"a", 0}, {"a", 1}}},
      {"\nName", {}},  // only the first line counts
      {"", {}},
      {"\xC4rger&X", {{"\xC4rger", 0}, {"x", 1}}},  // A-Z only are folded
  };
  for (const Case& c : cases) {
    // The list starts with a stale entry, so the cases that expect no columns also prove that the
    // parser empties its output first.
    THeaderIndexList list = {{"stale", 9}};
    ParseHeaderIndexList(c.text, list);
    EXPECT_EQ(ColumnsOf(list), c.columns) << c.text;
  }
}

TEST(DropFirstLine, Table) {
  struct Case {
    std::string text;
    // When true, a rest that is not empty and does not end in a line feed gets "\r\n" appended.
    // "row\r" ends in a carriage return only and so becomes "row\r\r\n", while an empty rest stays
    // empty.
    bool ensure;
    std::string rest;
  } cases[] = {
      {"head\r\nrow1\r\nrow2", true, "row1\r\nrow2\r\n"},
      {"head\r\nrow1\r\nrow2", false, "row1\r\nrow2"},
      {"head\nrow\n", true, "row\n"},
      {"head\r\n", true, ""},
      {"head", true, ""},  // no line feed: everything goes
      {"", true, ""},
      {"\nrow\r", true, "row\r\r\n"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    DropFirstLine(text, c.ensure);
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(ParseHeaderRecordLines, ColumnsAndRecordsOfAReply) {
  // The second record has spaces around its values and no final line break, which separates the
  // two stages: parsing keeps the spaces and only completes the line, and the lookup does the
  // trimming.
  std::string text = "Name&City\r\nJohn+Smith&New%20York\r\n  Ann & Oslo%2C%20Norway  ";
  THeaderIndexList list;
  ASSERT_TRUE(ParseHeaderRecordLines(text, list));
  EXPECT_EQ(text, "John+Smith&New%20York\r\n  Ann & Oslo%2C%20Norway  \r\n");
  const std::string first = "John+Smith&New%20York";
  // The lookup needs the list filled by the parse above, because a record line carries no names.
  // The decoding turns both "+" and "%20" into a space.
  EXPECT_EQ(GetHeaderRecordValue(first, "name", list), "John Smith");
  EXPECT_EQ(GetHeaderRecordValue(first, "City", list), "New York");
  // The asked name is folded like the stored ones, so "CITY" finds "city". The comma arrives as
  // "%2C" and is decoded after the field has been picked out.
  EXPECT_EQ(GetHeaderRecordValue("  Ann & Oslo%2C%20Norway  ", "CITY", list), "Oslo, Norway");

  // A header without columns: false, and the rest is still taken off.
  text = "&Name\r\nrow";
  EXPECT_FALSE(ParseHeaderRecordLines(text, list));
  // The list still held name and city from the first reply, so a failed parse must clear it as
  // well.
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(text, "row\r\n");
  text.clear();
  // Nothing is left after the header here, so no line break is added and the text stays empty.
  EXPECT_FALSE(ParseHeaderRecordLines(text, list));
  EXPECT_EQ(text, "");
}

// Every failed lookup gives an empty text, not an error. A malformed escape such as "%zz" stays as
// written, while "%4" at the end decodes from its single digit to byte 4. "%2B" gives a plus sign
// that is not turned into a space afterwards.
TEST(GetHeaderRecordValue, MissingColumnsFieldsAndBadEscapes) {
  THeaderIndexList list;
  ParseHeaderIndexList("a&b&c&a", list);
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  } cases[] = {
      {"1&2&3&4", "a", "1"},  // a repeated column: the first one wins
      {"1&2&3&4", "c", "3"},
      {"1&2&3&4", "d", ""},   // not a column
      {"1&2&3&4", " a", ""},  // names are not trimmed
      {"1&2", "c", ""},       // the line is short
      {"", "b", ""},
      {"&&%zz%4", "c", "%zz\x04"},
      {"&%25%41+%2B&", "b", "%A +"},
      {"&&%00", "c", "%"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetHeaderRecordValue(c.line, c.name, list), c.value) << c.line;
  EXPECT_EQ(GetHeaderRecordValue("x", "a", {}), "") << "no columns";
}

TEST(GetHeaderRecordValue, LongAndRandomTexts) {
  // Many columns and a long record line: the value at the far end is found.
  std::string header, line;
  // Each item is followed by "&", so the header ends in an empty item. That ends the scan without
  // adding a column, and the list holds exactly 20000 entries with the last index 19999.
  for (int i = 0; i < 20000; ++i) {
    header += "c" + std::to_string(i) + "&";
    line += std::to_string(i) + "&";
  }
  THeaderIndexList list;
  ParseHeaderIndexList(header, list);
  ASSERT_EQ(list.size(), 20000u);
  EXPECT_EQ(list.back().index, 19999u);
  EXPECT_EQ(GetHeaderRecordValue(line, "C19999", list), "19999");

  // A fixed seed produces the same 2000 texts on every run, so a failure can be repeated.
  std::mt19937 rng(2105);
  // "&" stands twice to make separators more frequent. The other characters form whole and broken
  // escapes, line breaks, blanks and a byte outside ASCII.
  const std::string alphabet = "&&%+aA1 \r\n\xFF";
  for (int i = 0; i < 2000; ++i) {
    // The length runs from 0 to 59, so empty texts are tried too.
    std::string text(rng() % 60, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    // The parse below changes text in place, so the failure messages need a copy of the input.
    const std::string original = text;
    ParseHeaderRecordLines(text, list);
    for (const THeaderIndexItem& column : list) {
      EXPECT_FALSE(column.name.empty()) << original;
      // The whole remaining text, line breaks included, is passed as one record line. Decoding may
      // only shorten it, as "%41" takes three bytes and gives one, so no value can be longer than
      // its source.
      EXPECT_LE(GetHeaderRecordValue(text, column.name, list).size(), text.size()) << original;
    }
  }
}

// ---- Calendar settings ---------------------------------------------------

constexpr platform::ByteField kSqlDialect{23394};

// An installation folder of its own with its calendar folder; the paths,
// the settings record and the calendar values are put back afterwards.
class CalendarSettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The settings and the installation folder are read before the first change, since TearDown
    // restores from these copies.
    savedSettings_ = ServerSettings().Snapshot();
    savedInstall_ = GetInstallDir();
    ResetPathOverrides();
    SetInstallDir(dir_.Sys(""));
    ResetCalendarSettings();
  }
  void TearDown() override {
    // Reset here as well as in the tests, so that a test ending early with a replaced system call
    // does not pass it on to the next one.
    platform::ResetFileSyscalls();
    ResetCalendarSettings();
    ServerSettings().Replace(savedSettings_.data(), savedSettings_.size());
    SetInstallDir(savedInstall_);
    ResetPathOverrides();
  }
  std::string CalendarFile() const { return dir_.Lx("calendar/calendar.dat"); }
  void WriteCalendar(const std::string& text) { dir_.Put("calendar/calendar.dat", text); }

  testsupport::TempDir dir_{"tolvane-calendar"};
  TServerSettingsImage savedSettings_;
  std::string savedInstall_;
};

TEST_F(CalendarSettingsTest, InitialValues) {
  const TCalendarSettings v = GetCalendarSettings();
  EXPECT_FALSE(v.dialectFlags.MagicQuotes);
  EXPECT_TRUE(v.dialectFlags.ODBCCursors);
  // The fields are separated by ";", and the fifth one, here 7, is the dialect from which a load
  // derives both flags.
  EXPECT_EQ(v.connectionString, "calendar\\groupware.db;;;;7;3");
  EXPECT_TRUE(v.anonymous);
  EXPECT_EQ(v.attachments, "attachments");
  // This is the start value. A Cache line that reads as 0 or lies above 1024 gives 1024 instead,
  // as LoadRules shows.
  EXPECT_EQ(v.cache, 64);
  EXPECT_FALSE(v.ldapActive);
  EXPECT_FALSE(v.connectorEnabled);
  for (const std::string* text :
       {&v.sender, &v.from, &v.ldapHost, &v.ldapBase, &v.ldapUser, &v.ldapPass, &v.connectorURL})
    EXPECT_EQ(*text, "");

  // Loading without a file derives the dialect of the initial connection
  // text (7: the default flags) and the attachment folder.
  LoadCalendarSettings();
  EXPECT_EQ(GetCalendarSettings().attachmentFolder, dir_.Sys("calendar/attachments/"));
}

TEST_F(CalendarSettingsTest, LoadRules) {
  // At 300 characters the text exceeds both limits tested below, 127 for the host and password and
  // 255 for the search base and sender.
  const std::string longText(300, 'x');
  const struct {
    std::string file;
    // Consulted only when the low 7 bits of the connection text's fifth field are 0: 128 & 127 = 0
    // falls back to this byte, whereas 131 & 127 = 3 is used directly.
    uint8_t dialect;  // settings byte 23394
    std::function<void(const TCalendarSettings&)> check;
  } cases[] = {
      {"cache=0", 0, [](auto& v) { EXPECT_EQ(v.cache, 1024); }},
      {"CACHE=2000", 0, [](auto& v) { EXPECT_EQ(v.cache, 1024); }},
      {"Cache=-5", 0, [](auto& v) { EXPECT_EQ(v.cache, -5); }},  // negatives stay
      {"Cache=1024", 0, [](auto& v) { EXPECT_EQ(v.cache, 1024); }},
      {"Cache = 1 ", 0, [](auto& v) { EXPECT_EQ(v.cache, 1); }},
      {"Cache=many", 0, [](auto& v) { EXPECT_EQ(v.cache, 1024); }},  // not a number reads as 0
      // The dialect overrides both flags after every load.
      {"MagicQuotes=1\r\nODBCCursors=0", 0,
       [](auto& v) {
         // The file asks for the opposite of both flags but names no connection, so the 7 in the
         // initial connection text decides.
         EXPECT_FALSE(v.dialectFlags.MagicQuotes);
         EXPECT_TRUE(v.dialectFlags.ODBCCursors);
       }},
      {"MagicQuotes=0\r\nODBCCursors=1\r\nConnectionString=db;;;;0", 3,
       [](auto& v) {
         // The fifth field is 0, so the settings byte 3 applies: magic quotes on and cursors off,
         // again against both lines of the file.
         EXPECT_TRUE(v.dialectFlags.MagicQuotes);
         EXPECT_FALSE(v.dialectFlags.ODBCCursors);
       }},
      {"ConnectionString=db;;;;3|rest", 0, [](auto& v) { EXPECT_TRUE(v.dialectFlags.MagicQuotes); }},
      {"ConnectionString=db;;;;131", 0, [](auto& v) { EXPECT_TRUE(v.dialectFlags.MagicQuotes); }},  // low 7 bits
      {"ConnectionString=db;;;;128", 3, [](auto& v) { EXPECT_TRUE(v.dialectFlags.MagicQuotes); }},  // 0: settings
      {"ConnectionString=db;;;;7", 3, [](auto& v) { EXPECT_FALSE(v.dialectFlags.MagicQuotes); }},
      {"", 3, [](auto& v) { EXPECT_FALSE(v.dialectFlags.MagicQuotes); }},  // the initial text says 7
      // Values are everything after the first "=", trimmed.
      {"CalendarConnectorURL= http://gw.test/x?a=b&c=d ", 0,
       [](auto& v) { EXPECT_EQ(v.connectorURL, "http://gw.test/x?a=b&c=d"); }},
      {"ConnectionString=data/gw.db;;;;7", 0, [](auto& v) { EXPECT_EQ(v.connectionString, "data\\gw.db;;;;7"); }},
      {"calendarldaphost=" + longText + "\r\ncalendarldappass=" + longText + "\r\nCalendarLDAPBase=" + longText +
           "\r\nCalendarSender=" + longText,
       0,
       [](auto& v) {
         EXPECT_EQ(v.ldapHost.size(), 127u);
         EXPECT_EQ(v.ldapPass.size(), 127u);
         EXPECT_EQ(v.ldapBase.size(), 255u);
         EXPECT_EQ(v.sender.size(), 255u);
       }},
      {"CalendarAnonymous=0\nCalendarLDAPActive= 1\nCalendarConnectorEnabled=01", 0,
       [](auto& v) {
         EXPECT_FALSE(v.anonymous);
         EXPECT_TRUE(v.ldapActive);
         // "01" counts as true because the value is read as an integer and not compared as text.
         EXPECT_TRUE(v.connectorEnabled);
       }},
      {"CalendarAnonymous=yes\nCalendarLDAPActive=2", 0,
       [](auto& v) {
         EXPECT_FALSE(v.anonymous);  // only the integer 1 is true
         EXPECT_FALSE(v.ldapActive);
       }},
      {"CalendarFrom\r\nUnknown=1\r\n=x\r\nCalendarFrom=Calendar", 0, [](auto& v) { EXPECT_EQ(v.from, "Calendar"); }},
      {"CalendarAttachments=/srv/att", 0, [](auto& v) { EXPECT_EQ(v.attachmentFolder, "/srv/att\\"); }},
      {"CalendarAttachments=files\\", 0,
       [this](auto& v) { EXPECT_EQ(v.attachmentFolder, dir_.Sys("calendar/files/")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case starts from the initial values. The empty file depends on this, since it expects
    // the dialect 7 of the initial connection text.
    ResetCalendarSettings();
    // Set before the load, because the flags are derived while loading and not when the values are
    // read.
    ServerSettings().Set(kSqlDialect, c.dialect);
    WriteCalendar(c.file);
    LoadCalendarSettings();
    c.check(GetCalendarSettings());
  }
}

TEST_F(CalendarSettingsTest, MissingFileKeepsValuesAndAnExplicitPathIsUsed) {
  WriteCalendar("CalendarSender=cal@example.org\r\nCache=10\r\n");
  LoadCalendarSettings();
  std::filesystem::remove(CalendarFile());
  LoadCalendarSettings();
  EXPECT_EQ(GetCalendarSettings().sender, "cal@example.org");
  // Still 10 and not the initial 64, so a load without a file does not reset anything either.
  EXPECT_EQ(GetCalendarSettings().cache, 10);

  dir_.Put("other.dat", "Cache=20\r\n");
  LoadCalendarSettings(dir_.Sys("other.dat"));
  EXPECT_EQ(GetCalendarSettings().cache, 20);
}

TEST_F(CalendarSettingsTest, SaveWritesFifteenLinesInOrderAsASecretFile) {
  // An older file readable by everybody: the new one is 0600 all the same.
  WriteCalendar("CalendarLDAPPass=old\r\n");
  // Sets the mode explicitly, so the starting point does not depend on the umask of the test run.
  ASSERT_EQ(chmod(CalendarFile().c_str(), 0644), 0);
  const std::string longHost(200, 'h');
  ASSERT_TRUE(UpdateCalendarSettings([&](TCalendarSettings& v) {
    v.sender = "cal@example.org";
    v.cache = 7;
    v.ldapHost = longHost;
    v.ldapPass = "s3cret";
    // The value contains "=" itself and survives the round trip because loading splits a line at
    // its first "=" only.
    v.connectorURL = "http://x/?a=b";
  }));
  // All keys are written, including those with empty values. The host keeps 144 - 17 = 127 of its
  // 200 characters, 17 being the length of "CalendarLDAPHost=".
  const std::string expected =
      "MagicQuotes=0\r\nODBCCursors=1\r\nConnectionString=calendar\\groupware.db;;;;7;3\r\n"
      "CalendarSender=cal@example.org\r\nCalendarFrom=\r\nCalendarAnonymous=1\r\nCalendarAttachments=attachments\r\n"
      "Cache=7\r\nCalendarLDAPActive=0\r\nCalendarLDAPHost=" +
      longHost.substr(0, 144 - 17) +
      "\r\nCalendarLDAPBase=\r\nCalendarLDAPUser=\r\nCalendarLDAPPass=s3cret\r\nCalendarConnectorEnabled=0\r\n"
      "CalendarConnectorURL=http://x/?a=b\r\n";
  EXPECT_EQ(testsupport::ReadWholeFile(CalendarFile()), expected);
  struct stat st {};
  ASSERT_EQ(stat(CalendarFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The old password was read back before the change, and only the file
  // remains in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Lx("calendar")), {}), 1);

  // Read back: the same values (the host as cut on writing, then to 127).
  ResetCalendarSettings();
  LoadCalendarSettings();
  EXPECT_EQ(GetCalendarSettings().ldapHost, longHost.substr(0, 127));
  EXPECT_EQ(GetCalendarSettings().connectorURL, "http://x/?a=b");
  EXPECT_EQ(GetCalendarSettings().cache, 7);
}

TEST_F(CalendarSettingsTest, FailedWriteLeavesTheOldFile) {
  WriteCalendar("CalendarSender=old\r\n");
  // Saving moves a finished file into place by renaming it. Failing that last step shows that the
  // old file stays untouched until then and that the temporary one is cleared away.
  platform::FileSyscallTable().rename = [](const char*, const char*) {
    errno = EIO;
    return -1;
  };
  EXPECT_FALSE(UpdateCalendarSettings([](TCalendarSettings& v) { v.sender = "new"; }));
  // The real calls return before the second part, so the save into the blocked folder fails
  // because of the folder alone.
  platform::ResetFileSyscalls();
  EXPECT_EQ(testsupport::ReadWholeFile(CalendarFile()), "CalendarSender=old\r\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Lx("calendar")), {}), 1) << "no temporary file left";

  // A folder that cannot be made: false, nothing written.
  dir_.Put("blocker", "a file");
  EXPECT_FALSE(SaveCalendarSettings(dir_.Sys("blocker/calendar.dat")));
}

// Readers copy the values while other threads reload two versions of the
// file and update it: every copy is one whole version.
TEST_F(CalendarSettingsTest, ReadersNeverSeeALoadHalfDone) {
  const std::string a = "CalendarSender=a\r\nCalendarFrom=a\r\nCalendarLDAPUser=a\r\n";
  const std::string b = "CalendarSender=b\r\nCalendarFrom=b\r\nCalendarLDAPUser=b\r\n";
  dir_.Put("a.dat", a);
  dir_.Put("b.dat", b);
  LoadCalendarSettings(dir_.Sys("a.dat"));
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        const TCalendarSettings v = GetCalendarSettings();
        // Both versions set the three texts to the same letter, so any difference within one copy
        // means that it was taken in the middle of a load.
        if (v.from != v.sender || v.ldapUser != v.sender) ++mixed;
      }
    });
  std::thread writer([&] {
    // Updates run against the loads and change only the cache, so the three texts must still match
    // in whatever they store.
    for (int i = 0; i < 50; ++i) UpdateCalendarSettings([](TCalendarSettings& v) { v.cache = 5; });
  });
  // Even rounds load b and odd rounds a, so successive loads here switch between the two versions.
  for (int i = 0; i < 300; ++i) LoadCalendarSettings(dir_.Sys(i % 2 ? "a.dat" : "b.dat"));
  writer.join();
  // Set only after the loads and the updates are finished, so the readers run during all of them.
  // The count is checked once every reader has been joined.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
