// Date texts, SMTP path checks, condition expressions, the server host,
// deleting old files, the service messages and the antivirus update mail.
#include "core/AddressUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/NeighbourHooks.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "foundation/ArchiveUnit.h"
#include "platform/Clock.h"
#include "support/Dnsmasq.h"
#include "platform/DebugOutput.h"
#include "platform/FileSystem.h"
#include "platform/Path.h"
#include "platform/Record.h"
#include "support/FakeService.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Unix seconds of a date-time (tests run with TZ=UTC).
int64_t UnixAt(int y, int m, int d, int hh = 12, int mm = 0, int ss = 0) {
  platform::TDateTime t = 0;
  platform::TryEncodeDateTime({y, m, d, hh, mm, ss, 0, 0}, t);
  // The fraction of a day is a rounded binary value, so seconds are rounded to the nearest whole
  // number; plain truncation could land one second early.
  return int64_t(std::llround((t - platform::kUnixEpochDays) * 86400.0));
}

// ---- Date texts

TEST(DateTextTest, Table) {
  platform::TDateTime feb5 = 0;
  ASSERT_TRUE(platform::TryEncodeDate(2008, 2, 5, feb5));
  struct Case {
    const char* text;
    // Zero stands for a rejected text. It is also the serial of 1899/12/30, so a result of 0 alone
    // cannot tell that date from a failure.
    platform::TDateTime date;
  } cases[] = {
      {"2008/2/5", feb5}, {" 2008 / 02 / 05 ", feb5}, {"2008/2/30", 0}, {"2008/2", 0},       {"", 0},
      {"2008x/2/5", 0},   {"-2008/2/5", 0},           {"2008/13/1", 0}, {"0/1/1", 0},        {"a/b/c", 0},
      {"2008/2/5/9", feb5},
  };
  // The table requires exact calendar dates: 2008/2/30 is refused, not rolled into March. Spaces
  // around the numbers are accepted, and a fourth part, as in "2008/2/5/9", is ignored.
  for (const Case& c : cases) EXPECT_EQ(TextToDateYMD(c.text), c.date) << c.text;

  EXPECT_EQ(DateToTextYMD(false, feb5), "2008/02/05");
  // The time of day is dropped, not rounded: 0.99 of a day after February 5 is still February 5.
  EXPECT_EQ(DateToTextYMD(true, feb5 + 0.99), "2008/02/05");
  // The first argument only matters for a zero date here: true gives an empty text, false gives
  // the day that serial 0 stands for.
  EXPECT_EQ(DateToTextYMD(true, 0), "");
  EXPECT_EQ(DateToTextYMD(false, 0), "1899/12/30");
  // In a negative serial the whole part is the day and the fraction is still a time of day, so
  // -1.25 belongs to day -1. Rounding down would give day -2, 1899/12/28.
  EXPECT_EQ(DateToTextYMD(false, -1.25), "1899/12/29");
  // Values without a calendar date give an empty text: not a number, far beyond year 9999, and
  // before year 1, whose first day is -693593.
  EXPECT_EQ(DateToTextYMD(false, NAN), "");
  EXPECT_EQ(DateToTextYMD(false, 1e12), "");
  EXPECT_EQ(DateToTextYMD(false, -700000), "");
}

// Day serials against Python's datetime, over the years 1 to 9999.
TEST(DateTextTest, AgreesWithPythonDatetime) {
  testsupport::TempDir dir;
  // A fixed seed gives the same serials on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::vector<int> serials;
  // The remainder runs from 0 to 3652058. Less 693593, that is -693593 to 2958465, or 0001/01/01
  // to 9999/12/31, the same limits as Python's date type.
  for (int i = 0; i < 300; ++i) serials.push_back(int(rng() % (2958466 + 693593)) - 693593);
  // Random picks will hardly ever hit the two ends of the range, so both are added by hand.
  serials.push_back(-693593);
  serials.push_back(2958465);
  std::ostringstream input;
  for (int s : serials) input << s << "\n";
  dir.Put("in.txt", input.str());
  // The script adds the serial to 1899-12-30, the day numbered 0. It pads month and day to two
  // digits but not the year, so year 5 must come out as "5/01/02" from DateToTextYMD as well.
  dir.Put("days.py", R"(
import datetime, sys
base = datetime.date(1899, 12, 30)
for line in open(sys.argv[1]):
    d = base + datetime.timedelta(days=int(line))
    print("%d/%02d/%02d" % (d.year, d.month, d.day))
)");
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", dir.Lx("days.py"), dir.Lx("in.txt")}, out), 0) << out;
  std::istringstream lines(out);
  // The script prints one line per serial in input order, so walking the same vector again pairs
  // each line with its serial.
  for (int s : serials) {
    std::string want;
    std::getline(lines, want);
    EXPECT_EQ(DateToTextYMD(false, s), want) << s;
    // The way back is checked on Python's text, so an error shared by both of our routines cannot
    // cancel itself out.
    EXPECT_EQ(TextToDateYMD(want), s) << want;
  }
}

// ---- SMTP path arguments

TEST(SMTPAddressSyntaxTest, Replies) {
  // This general reply does not quote the address. The 5.5.2 replies below do, followed by "..."
  // and the reason.
  const std::string syntax = "501 5.5.4 Syntax error in parameters scanning";
  struct Case {
    std::string address;
    // Demands a domain after the mailbox: "<postmaster>" passes only when this is false, while the
    // empty path "<>" passes even when it is true. A domain that is present has its characters
    // checked either way, as the two "exa" cases show.
    bool domainRequired;
    std::string reply;  // empty: accepted
  } cases[] = {
      {"", false, syntax},
      {"<a@b.example", false, "501 5.5.2 <a@b.example... Unbalanced \"<\""},
      {"a@b.example>", true, "501 5.5.2 a@b.example>... Unbalanced \">\""},
      {"<<a@b.example>", false, "501 5.5.2 <<a@b.example>... Unbalanced \"<\""},
      {"<a@[10.0.0.1>", false, "501 5.5.2 <a@[10.0.0.1>... Unbalanced \"[\""},
      {"<a@10.0.0.1]>", false, "501 5.5.2 <a@10.0.0.1]>... Unbalanced \"]\""},
      {"<postmaster>", true, "501 5.5.2 <postmaster>... Domain name required"},
      {"<postmaster>", false, ""},
      {"<>", true, ""},
      {"user@", true, syntax},
      {"<user@>", true, ""},  // the "@" is not the last character
      {"<user@exa_mple.com>", false, syntax},
      {"<user@exa mple.com>", false, syntax},
      {"<user@[10.0.0.1]>", true, ""},
      {"<user@[IPv6:2001:db8::1]>", true, ""},
      {"<user@b\xE4r.example>", true, ""},
      {"<User@Example.COM> SIZE=100", true, ""},
  };
  for (const Case& c : cases) {
    // The marker text shows that an accepted address leaves the caller's reply untouched instead
    // of clearing it.
    std::string reply = "unchanged";
    const bool ok = CheckSMTPAddressSyntax(c.address, reply, c.domainRequired);
    EXPECT_EQ(ok, c.reply.empty()) << c.address;
    EXPECT_EQ(reply, c.reply.empty() ? "unchanged" : c.reply) << c.address;
  }
  std::string reply;
  // The unbalanced address is quoted in the reply, and 400 letters would push it past 255
  // characters. The reply is cut at that length, keeping its start with the code.
  EXPECT_FALSE(CheckSMTPAddressSyntax("<" + std::string(400, 'a'), reply, false));
  EXPECT_EQ(reply.size(), 255u);
  // Searching backwards from position 0 can only match at the very start, so this is a "begins
  // with" test.
  EXPECT_EQ(reply.rfind("501 5.5.2 <aaa", 0), 0u);
}

// ---- Condition expressions

TEST(ConditionTest, Tokens) {
  // A value is stored as the byte 1 or 0, not as a digit. The explicit lengths here are needed
  // because a literal holding a zero byte would otherwise end at it.
  EXPECT_EQ(AppendConditionToken(true, false, 0, 0, false), std::string("\x01", 1));
  // The order within a token is operator, opening brackets, value, closing brackets. The last
  // argument says whether a token comes before this one; without it no operator is written, as the
  // line above shows.
  EXPECT_EQ(AppendConditionToken(false, true, 2, 1, true), std::string("&((\x00)", 5));
  EXPECT_EQ(AppendConditionToken(true, false, 0, 3, true), std::string("|\x01)))", 5));
  // Negative bracket counts are treated as none, leaving only the value byte.
  EXPECT_EQ(AppendConditionToken(false, false, -4, -1, false), std::string(1, '\0'));
  // 300 opening and 300 closing brackets with operator and value would make 602 bytes; the result
  // stops at 255.
  EXPECT_EQ(AppendConditionToken(true, true, 300, 300, true).size(), 255u);
}

TEST(ConditionTest, EvaluationWithoutPrecedence) {
  struct Token {
    // The operator joins this token to the one before it, so isAnd has no effect on the first
    // token.
    bool value, isAnd;
    int open, close;
  };
  struct Case {
    std::vector<Token> tokens;
    bool result;
  } cases[] = {
      {{{true, false, 0, 0}, {false, false, 0, 0}, {false, true, 0, 0}}, false},  // (T or F) and F
      {{{true, false, 0, 0}, {false, false, 1, 0}, {false, true, 0, 1}}, true},   // T or (F and F)
      {{{false, false, 0, 0}, {true, false, 0, 0}, {true, true, 0, 0}}, true},
      {{{true, false, 2, 0}, {false, true, 0, 2}}, false},
      {{{false, false, 1, 0}, {true, false, 1, 0}, {false, true, 0, 2}, {true, false, 0, 0}}, true},
      {{{true, false, 0, 0}}, true},
      {{{false, false, 0, 0}}, false},
  };
  // Evaluation runs strictly from left to right. In the first case true OR false gives true, then
  // AND false gives false; with the usual precedence of AND the answer would be true. The second
  // case gets that answer by bracketing the last two values.
  for (const Case& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.tokens.size(); ++i)
      text += AppendConditionToken(c.tokens[i].value, c.tokens[i].isAnd, c.tokens[i].open, c.tokens[i].close, i > 0);
    // The expression holds bytes 0 and 1, which PrintToString shows as readable escapes in a
    // failure message.
    EXPECT_EQ(EvaluateConditionExpression(text), c.result) << testing::PrintToString(text);
  }
  EXPECT_FALSE(EvaluateConditionExpression(""));
  // Reading on past the bracket would compute true AND false, so a true result shows that
  // evaluation stopped there.
  EXPECT_TRUE(EvaluateConditionExpression(std::string("\x01)&\x00", 4))) << "an unmatched \")\" ends it";
  EXPECT_TRUE(EvaluateConditionExpression(std::string("((\x01", 3))) << "open groups close at the end";
  // Bytes that are neither value, operator nor bracket are skipped.
  EXPECT_TRUE(EvaluateConditionExpression(std::string("x\x01y", 3)));
  // Deep nesting and random bytes: an answer, never a crash.
  EXPECT_TRUE(EvaluateConditionExpression(std::string(1000000, '(') + "\x01"));
  std::mt19937 rng(3);
  // A list of single elements, not a string, so the zero is a real entry and no terminator is
  // added. The 7 in the loop below must match the number of entries.
  const char alphabet[] = {0, 1, '&', '|', '(', ')', 'x'};
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 39. The answers are not compared with anything; the loop only requires
    // that the call returns.
    std::string s;
    for (size_t n = rng() % 40; n > 0; --n) s += alphabet[rng() % 7];
    EvaluateConditionExpression(s);
  }
}

// ---- Server host

TEST(LocalServerHostTest, FirstItemOrLocalhost) {
  // The settings are shared by the whole test program, so the image is saved here and put back at
  // the end. The loop uses EXPECT, which carries on after a failure, so the restore is still
  // reached.
  const TServerSettingsImage saved = ServerSettings().Snapshot();
  const platform::ShortStringField addresses{1176, 127};
  struct Case {
    const char* setting;
    const char* host;
  } cases[] = {{" 192.0.2.7 ;192.0.2.8", "192.0.2.7"}, {"", "localhost"}, {" ;192.0.2.8", "localhost"},
               {"mail.example.org", "mail.example.org"}};
  // Only the text before the first ";" counts, with spaces trimmed. When that is blank the host is
  // localhost, even if a second address follows.
  for (const Case& c : cases) {
    ServerSettings().Set(addresses, std::string(c.setting));
    EXPECT_EQ(GetLocalServerHost(), c.host) << c.setting;
  }
  ServerSettings().Replace(saved.data(), saved.size());
}

// ---- Old files

// A folder of files dated relative to "today", 2024-03-10 (a fake clock
// 30 seconds after midnight).
class DeleteOldFilesTest : public ::testing::Test {
protected:
  // The fake clock takes microseconds, hence the factor on the Unix seconds.
  void SetUp() override { clock_.SetWall(UnixAt(2024, 3, 10, 0, 0, 30) * 1000000); }

  // rel is a Linux name: a "\\" in it is part of a file or folder name.
  void File(const std::string& rel, int64_t unixTime) {
    // The file has to be written before its time is set, because writing would move the time to
    // the present.
    dir_.Put(rel, "x");
    // The file clock may count from another epoch than the system clock, so the Unix time is
    // converted instead of being used as a raw count.
    fs::last_write_time(dir_.Lx(rel), fs::file_time_type::clock::from_sys(
                                          std::chrono::sys_seconds(std::chrono::seconds(unixTime))));
  }
  // Looks at the entry itself without following a link, so a link counts as present whatever its
  // target.
  bool Has(const std::string& rel) const { return fs::exists(fs::symlink_status(dir_.Lx(rel))); }
  std::string Folder(const std::string& rel = "") const { return dir_.Sys(rel); }

  testsupport::TempDir dir_;
  // Must be declared before use_, which is built on it. Members are destroyed in reverse order, so
  // the scope ends while the clock still exists.
  platform::FakeClock clock_;
  platform::ScopedClock use_{clock_};
};

TEST_F(DeleteOldFilesTest, DaysCountWholeCalendarDays) {
  File("today.log", UnixAt(2024, 3, 10, 0, 0, 1));
  File("6days.log", UnixAt(2024, 3, 4, 0, 0, 1));
  // Only 6 days and 31 seconds before "now", yet seven calendar days back, so it goes with a limit
  // of 7. The file above is two seconds younger but lies on the next date, counts as six days and
  // stays.
  File("7days.log", UnixAt(2024, 3, 3, 23, 59, 59));
  File("old.log", UnixAt(2024, 2, 9));
  File("future.log", UnixAt(2024, 3, 11));
  DeleteOldFiles(Folder(), false, ".log", 7, "", "");
  EXPECT_TRUE(Has("today.log"));
  EXPECT_TRUE(Has("6days.log"));
  EXPECT_FALSE(Has("7days.log"));
  EXPECT_FALSE(Has("old.log"));
  EXPECT_TRUE(Has("future.log"));
  // A limit of 0 takes today's files too, but a date in the future gives a negative age and is
  // kept. The empty part after ";" does no harm.
  DeleteOldFiles(Folder() + ";", false, ".log", 0, "", "");
  EXPECT_FALSE(Has("today.log"));
  EXPECT_FALSE(Has("6days.log"));
  EXPECT_TRUE(Has("future.log"));
}

// A folder named "x\\..\\..\\victim" is walked as itself: its old files go,
// the folder beside the tree is never touched. Names starting with "." are
// hidden and skipped, "..\\victim" included.
TEST_F(DeleteOldFilesTest, ListedNamesWithBackslashesStayInsideTheTree) {
  const int64_t old = UnixAt(2024, 1, 1);
  // A real folder "x" has to exist: if the backslashes were turned into separators,
  // "t/x/../../victim" would then truly lead to the victim folder and the test would notice.
  fs::create_directories(dir_.Lx("t/x"));
  // Both folder names and plain file names with backslashes are covered. Those in this list do not
  // start with ".", so they count as ordinary entries.
  const std::vector<std::string> walked = {"t/x\\..\\..\\victim/a.log", "t/\\..\\victim/a.log",
                                           "t/sub/x\\..\\..\\..\\victim/a.log", "t/x\\..\\..\\victim\\a.log"};
  const std::vector<std::string> hidden = {"t/..\\victim/a.log", "t/sub/..\\..\\victim/a.log", "t/..\\victim\\a.log"};
  // As old as the others and with the same extension, so neither age nor mask can be what saves
  // it.
  File("victim/a.log", old);
  for (const auto* list : {&walked, &hidden})
    for (const std::string& f : *list) File(f, old);
  DeleteOldFiles(Folder("t"), true, ".log", 0, "", "");
  EXPECT_TRUE(Has("victim/a.log"));
  for (const std::string& f : walked) EXPECT_FALSE(Has(f)) << f;
  for (const std::string& f : hidden) EXPECT_TRUE(Has(f)) << f;
}

TEST_F(DeleteOldFilesTest, MasksFiltersAndFolders) {
  const int64_t old = UnixAt(2024, 1, 1);
  for (const char* f : {"a.log", "B.LOG", "c.txt", "SMTP-1.log", ".hidden.log", "sub/d.log", "sub/E.LOG",
                        "sub/deeper/f.log", ".dotdir/g.log"})
    File(f, old);
  // A link to a folder outside the tree, holding an old file.
  testsupport::TempDir outside;
  outside.Put("h.log", "x");
  // The linked file is made old as well; otherwise its age alone would keep it and the link check
  // would prove nothing.
  ASSERT_EQ(platform::SetFileModifyTime(outside.Lx("h.log"), true, old), 0);
  fs::create_directory_symlink(outside.path(), dir_.Lx("sub/link"));

  // Not recursive: the mask decides, without case.
  DeleteOldFiles(Folder("sub"), false, ".log", 0, "", "");
  // Both spellings of the extension go, while the file one level deeper stays because subfolders
  // are not entered.
  EXPECT_FALSE(Has("sub/d.log"));
  EXPECT_FALSE(Has("sub/E.LOG"));
  EXPECT_TRUE(Has("sub/deeper/f.log"));

  // A name filter is compared with the lower-cased name.
  DeleteOldFiles(Folder(), false, ".log", 0, "smtp", "");
  EXPECT_FALSE(Has("SMTP-1.log"));
  // This file fits the mask and is old enough, so only the name filter can have kept it.
  EXPECT_TRUE(Has("a.log"));

  // Recursive with an extension: exact extension, subfolders entered, names
  // beginning with "." and links left alone.
  DeleteOldFiles(Folder(), true, ".log", 0, "", "");
  EXPECT_FALSE(Has("a.log"));
  // Case matters in the recursive walk, unlike the single-folder call above that removed "E.LOG".
  EXPECT_TRUE(Has("B.LOG"));
  EXPECT_TRUE(Has("c.txt"));
  EXPECT_FALSE(Has("sub/deeper/f.log"));
  EXPECT_TRUE(Has(".hidden.log"));
  EXPECT_TRUE(Has(".dotdir/g.log"));
  EXPECT_TRUE(fs::exists(outside.Lx("h.log"))) << "the link is not followed";

  // Recursive without an extension: everything old goes, except what "."
  // protects.
  DeleteOldFiles(Folder(), true, "", 0, "", "");
  EXPECT_FALSE(Has("B.LOG"));
  EXPECT_FALSE(Has("c.txt"));
  EXPECT_TRUE(Has(".hidden.log"));
  // The link itself also stays, so a link is neither followed nor deleted.
  EXPECT_TRUE(Has("sub/link"));
  EXPECT_TRUE(fs::exists(outside.Lx("h.log")));
}

// Each old file goes into the ZIP under sub-path + name (8-bit names
// converted) before it is deleted; a second run appends to the archive.
TEST_F(DeleteOldFilesTest, OldFilesAreArchivedThenDeleted) {
  File("a.log", UnixAt(2024, 1, 1));
  // The two escaped bytes are one accented letter in UTF-8, which makes the name a test of the
  // conversion on the way into the archive and out again.
  File("sub/caf\xC3\xA9.log", UnixAt(2024, 1, 1));
  File("new.log", UnixAt(2024, 3, 10));
  // The text after ";" is the sub-path inside the archive, so sub/ files end up under logs/sub/.
  // The archive lies in the folder being cleaned, but its extension keeps it out of the ".log"
  // mask.
  DeleteOldFiles(Folder() + ";logs\\", true, ".log", 1, "", Folder("archive.zip"));
  EXPECT_FALSE(Has("a.log"));
  EXPECT_FALSE(Has("sub/caf\xC3\xA9.log"));
  EXPECT_TRUE(Has("new.log"));
  File("b.log", UnixAt(2024, 1, 2));
  DeleteOldFiles(Folder() + ";logs\\", false, ".log", 1, "", Folder("archive.zip"));
  EXPECT_FALSE(Has("b.log"));
  int code = -1;
  ASSERT_TRUE(ExtractArchive(Folder("archive.zip"), Folder("out"), code, false, "", "", "", true));
  // Finding a.log beside b.log shows that the second run added to the archive instead of replacing
  // it. Comparing the content shows that the data was stored, not just the name.
  for (const char* f : {"out/logs/a.log", "out/logs/b.log", "out/logs/sub/caf\xC3\xA9.log"})
    EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx(f)), "x") << f;
}

TEST_F(DeleteOldFilesTest, ArchiveNotWrittenKeepsTheFiles) {
  File("a.log", UnixAt(2024, 1, 1));
  // The archive's name is taken by a folder: nothing can be archived.
  fs::create_directories(dir_.Lx("archive.zip"));
  // The file is old and fits the mask, so only the failed archiving can keep it: deletion depends
  // on the copy having been written.
  DeleteOldFiles(Folder() + ";logs\\", false, ".log", 0, "", Folder("archive.zip"));
  EXPECT_TRUE(Has("a.log"));
}

// An empty folder, a blank one before ";" and one that does not exist must each end the call
// quietly, with nothing deleted.
TEST_F(DeleteOldFilesTest, NothingToDo) {
  File("a.log", UnixAt(2024, 1, 1));
  DeleteOldFiles("", true, ".log", 0, "", "");
  DeleteOldFiles(" ;sub", true, ".log", 0, "", "");
  DeleteOldFiles(Folder("missing"), true, ".log", 0, "", "");
  EXPECT_TRUE(Has("a.log"));
}

// ---- Services

// A fake service host on the sockets of SMTP, POP3, Control, IM and
// GroupWare in a run folder of the test's own; the calls the routines make
// are also recorded in order.
class ServiceMessagesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Has to be set before StartFake and before any service call, so that both sides look for the
    // sockets in this test's own folder.
    setenv("TOLVANE_RUNDIR", run_.path().c_str(), 1);
    savedInstall_ = GetInstallDir();
    SetInstallDir("");
    SetServiceCallObserverForTest([this](char kind, int32_t service, int32_t msg, int32_t wparam, int32_t lparam) {
      // The observer, Calls() and the debug sink of the derived fixture share this lock.
      std::lock_guard<std::mutex> g(mu_);
      // The kind is made into a string first; adding a char to a literal would move a pointer
      // instead of joining text.
      calls_.push_back(std::string(1, kind) + " " + std::to_string(service) + " " + std::to_string(msg) + " " +
                       std::to_string(wparam) + " " + std::to_string(lparam));
    });
  }
  void TearDown() override {
    // The observer holds a pointer to this fixture, so it is removed before the fixture goes away.
    SetServiceCallObserverForTest(nullptr);
    SetInstallDir(savedInstall_);
    unsetenv("TOLVANE_RUNDIR");
  }
  // Not part of SetUp, so that a test can also run with no service present. The caller must keep
  // the returned object for as long as the host is needed.
  std::unique_ptr<testsupport::FakeService> StartFake(const std::vector<std::string>& options = {}) {
    std::vector<std::string> pipes;
    for (int32_t s : {kServiceSMTP, kServicePOP3, kServiceControl, kServiceIM, kServiceGroupWare})
      pipes.push_back(GetServerServiceName(s, false, false));
    auto fake = std::make_unique<testsupport::FakeService>(run_.path(), pipes, options);
    // ASSERT cannot be used in a function that returns a value, so a failed start is reported but
    // the test goes on.
    EXPECT_TRUE(fake->Started()) << fake->Error();
    return fake;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // Lines from separate sockets may arrive in varying order, so they are compared sorted. The
  // order of sending is checked through Calls().
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  testsupport::TempDir run_{"tolvane-run"};
  std::string savedInstall_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(ServiceMessagesTest, ReloadGoesToEachServiceSocket) {
  auto fake = StartFake();
  NotifyServiceWindowsReload(false);
  EXPECT_EQ(Sorted(fake->WaitForLines(4)),
            Sorted({"HalvorenSMTP send 1280 0 0", "HalvorenPOP3 send 1280 0 0", "HalvorenIM send 1280 0 0",
                    "HalvorenCalendar send 1280 0 0"}));
  NotifyServiceWindowsReload(true);
  // Four lines from the first call plus five from the second, since true adds the Control service.
  EXPECT_EQ(fake->WaitForLines(9).size(), 9u);
  EXPECT_EQ(fake->Lines().back(), "HalvorenControl send 1280 0 0");
  const std::vector<std::string> once = {"C 0 1280 0 0", "C 1 1280 0 0", "C 3 1280 0 0", "C 4 1280 0 0"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  // Control, service 2, is told last, after the four others.
  twice.push_back("C 2 1280 0 0");
  EXPECT_EQ(Calls(), twice);
}

TEST_F(ServiceMessagesTest, UpgradeSignalThenDatabaseClose) {
  auto fake = StartFake();
  // The result is that of the database close, not of the signals: it is false although the five
  // posts below all arrive.
  EXPECT_FALSE(SignalServicesBeforeUpgrade()) << "no database back end is loaded";
  EXPECT_EQ(Sorted(fake->WaitForLines(5)),
            Sorted({"HalvorenSMTP post 1280 257 0", "HalvorenPOP3 post 1280 257 0", "HalvorenIM post 1280 257 0",
                    "HalvorenCalendar post 1280 257 0", "HalvorenControl post 1280 257 0"}));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"M 0 1280 257 0", "M 1 1280 257 0", "M 3 1280 257 0",
                                                "M 4 1280 257 0", "M 2 1280 257 0"}));
}

TEST(CloseDatabaseConnectionTest, CallsTheBackEndAndKeepsItLoaded) {
  // Starts from a known state, whatever earlier tests loaded, so the first close must report
  // false.
  UnloadDatabaseLibrary();
  EXPECT_FALSE(CloseDatabaseConnection());
  testsupport::TempDir install;
  fs::copy_file(testsupport::BuildDir() + "/fakes/db.so", install.Lx("db.so"));
  const std::string savedInstall = GetInstallDir();
  SetInstallDir(platform::ToSystemPath(install.path()));
  // Set before the library is loaded and used, so that the fake back end writes its calls to this
  // file.
  setenv("TOLVANE_FAKEDB_LOG", install.Lx("calls.log").c_str(), 1);
  ASSERT_TRUE(LoadDatabaseLibrary());
  EXPECT_TRUE(CloseDatabaseConnection());
  // Closing ends the connection only; the library stays loaded until it is unloaded explicitly.
  EXPECT_TRUE(DatabaseLibraryLoaded());
  EXPECT_NE(testsupport::ReadWholeFile(install.Lx("calls.log")).find("DBDoneConnection"), std::string::npos);
  UnloadDatabaseLibrary();
  unsetenv("TOLVANE_FAKEDB_LOG");
  SetInstallDir(savedInstall);
}

// ---- Antivirus update mail

class AntivirusMailTest : public ServiceMessagesTest {
protected:
  void SetUp() override {
    ServiceMessagesTest::SetUp();
    saved_ = ServerSettings().Snapshot();
    // Leaves the debugger output as the one log target switched on here, so the log lines reach
    // the sink below and no files are written.
    ServerSettings().Update([](uint8_t* image) {
      platform::RecordSpan rec(image, kServerSettingsSize);
      platform::ByteField{2869}.Set(rec, 3);        // SMTP log mode
      platform::BoolField{25811}.Set(rec, true);    // no log files
      platform::BoolField{3640}.Set(rec, true);     // debugger output
      platform::BoolField{25812}.Set(rec, false);   // no syslog
      platform::BoolField{3381}.Set(rec, false);    // no database log
      return 0;
    });
    // Done after the settings change, so that log state from earlier tests does not carry over.
    // TearDown does the same.
    ResetServiceLogState();
    platform::SetDebugOutputSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      // The view is only borrowed for the call, so the line is copied into a string of its own.
      debug_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink captures this fixture and must go before debug_ does. The rest is undone in the
    // reverse order of SetUp.
    platform::SetDebugOutputSink(nullptr);
    ResetServiceLogState();
    ServerSettings().Replace(saved_.data(), saved_.size());
    ServiceMessagesTest::TearDown();
  }
  // A context record pointing at a message with that subject.
  std::array<uint8_t, kSMTPConnectionSize> Message(const std::string& name, const std::string& subject) {
    files_.Put(name, "From: a@b.example\r\nSubject: " + subject + "\r\n\r\nbody\r\n");
    std::array<uint8_t, kSMTPConnectionSize> context{};
    // The record carries the path of the message file, not the message; the subject is read from
    // that file. The path is limited to 255 characters.
    platform::ShortStringField{0, 255}.Set(context, files_.Sys(name));
    return context;
  }
  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    return std::any_of(debug_.begin(), debug_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  testsupport::TempDir files_;
  TServerSettingsImage saved_;
  std::vector<std::string> debug_;
};

TEST_F(AntivirusMailTest, TriggersOneUpdatePerMessage) {
  auto fake = StartFake();
  // The subject is matched without case and may continue after the phrase, here with a date.
  auto update = Message("1.tmp", "ANTIVIRUS Active Update 2024-03-10");
  EXPECT_EQ(ProcessAntivirusUpdateMail(update), 1);
  EXPECT_EQ(ProcessAntivirusUpdateMail(update), 0) << "the same message again";
  EXPECT_EQ(fake->WaitForLines(1), (std::vector<std::string>{"HalvorenControl post 1280 3 0"}));
  EXPECT_TRUE(Logged("Active Update activated"));
  EXPECT_TRUE(Logged("SYSTEM"));

  // The phrase must begin the subject, so a reply to such a mail starts nothing. The next line
  // shows that it need not end at a word boundary: "updates" is accepted. Separate file names keep
  // these from counting as repeats.
  EXPECT_EQ(ProcessAntivirusUpdateMail(Message("2.tmp", "Re: antivirus active update")), 0);
  EXPECT_EQ(ProcessAntivirusUpdateMail(Message("3.tmp", "antivirus active updates")), 1);
  // Two lines for four calls: the repeated message and the reply sent nothing to the Control
  // service.
  EXPECT_EQ(fake->WaitForLines(2).size(), 2u);
}

TEST_F(AntivirusMailTest, ServiceNotRunning) {
  // No fake host was started, so the subject matches but the signal cannot be delivered. That
  // gives 0 and a log entry.
  EXPECT_EQ(ProcessAntivirusUpdateMail(Message("4.tmp", "Antivirus Active Update")), 0);
  EXPECT_TRUE(Logged("Active Update could not be activated"));
  // A record too short for the path reads an empty path; no message, no update.
  EXPECT_EQ(ProcessAntivirusUpdateMail(platform::RecordView()), 0);
}

}  // namespace

namespace {

// The resolution check asks the configured servers for an MX record: true
// from dnsmasq answering it, false from a server that does not answer.
TEST(DNSResolutionCheck, AsksTheConfiguredServersForAnMXRecord) {
  testsupport::TempDir dir("tolvane-dnsmasq");
  dnstest::Dnsmasq dnsmasq(dir.path());
  // Without a working dnsmasq on the machine the test is skipped, not failed.
  if (!dnsmasq.ok()) GTEST_SKIP() << dnsmasq.error();
  SetDNSResolverConfig(dnsmasq.address(), 2, false, 1);
  EXPECT_TRUE(TestDNSResolution());
  // Shows that the question really reached the configured server, so the true result was not
  // produced without asking it.
  EXPECT_NE(dnsmasq.QueriesAfter(0, kDNSResolutionTestHost).size(), 0u);
  // Nobody answers on a port that is not listened on.
  platform::UdpSocket idle;
  // Port 0 lets the system choose a free port. The socket holds it but is never read, so queries
  // vanish without an answer instead of being refused at once.
  ASSERT_EQ(idle.Bind("127.0.0.1", 0), 0);
  SetDNSReplyWaitScaleForTest(100);
  SetDNSResolverConfig("127.0.0.1:" + std::to_string(idle.LocalPort()), 1, false, 1);
  EXPECT_FALSE(TestDNSResolution());
  // The wait scale and the server list apply beyond this test, so both are reset; later lookups
  // would otherwise go to the silent port.
  SetDNSReplyWaitScaleForTest(0);
  SetDNSResolverConfig("", 3, false, 1);
}

}  // namespace
