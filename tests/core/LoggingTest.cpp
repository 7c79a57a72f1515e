/*
 * Writes lines through WriteServiceLog and the helpers that format and route them, then reads back
 * what reached the daily files, the debug output sink, a local UDP socket or a fake database
 * library. The settings, the log name tag and the log buffers belong to the process, so the
 * fixture saves or resets them around each test and points the logs folder at a temporary
 * directory. A fake clock holds the time still, which lets expected file names and lines be
 * written as literals. One test starts this program again as a child, to see what happens to a
 * buffered line at exit.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/StructureUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/DebugOutput.h"
#include "platform/FileSystem.h"
#include "platform/Library.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Record.h"
#include "platform/Udp.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// The number in braces is the field's byte offset in the server settings image, as in
// KindRow::offset below.
constexpr platform::Int32Field kBufferSize{2878};
constexpr platform::Int32Field kLimitKB{22132};
constexpr platform::BoolField kFileLoggingOff{25811};
constexpr platform::BoolField kDebugOutput{3640};
constexpr platform::BoolField kSyslogOn{25812};
constexpr platform::ShortStringField kSyslogServer{25813, 127};
constexpr platform::ByteField kTimeFormat{28057};
constexpr platform::BoolField kDatabaseLogging{3381};
constexpr platform::ShortStringField kDatabaseLogConnection{3255, 125};
constexpr platform::BoolField kMaintenanceLog{28067};

// Turns a UTC calendar time into the microseconds since 1970 that the fake clock takes. A
// TDateTime counts days, so the time of day is a binary fraction that is rarely exact; rounding to
// whole seconds keeps 09:07:03 from turning into 09:07:02. For 2024-03-05 09:07:03 that is 19787
// days and 32823 seconds, or 1709629623 seconds, times 1000000.
int64_t RoundedWallAt(int y, int m, int d, int hh, int mm, int ss) {
  platform::TDateTime t;
  platform::TryEncodeDateTime({y, m, d, hh, mm, ss, 0, 0}, t);
  return int64_t(std::llround((t - platform::kUnixEpochDays) * 86400.0)) * 1000000;
}

// Splits at CR LF pairs; a lone CR or LF stays inside its line. A closing CR LF adds no empty
// entry, so "a\r\nb\r\n" gives two lines and the vector's size is the number of lines written. A
// last piece without CR LF still counts, and empty text gives an empty vector.
std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// A temporary logs folder, a fake clock standing at Tuesday 2024-03-05
// 09:07:03 (UTC), file logging unbuffered, nothing else switched on.
class LoggingTest : public ::testing::Test {
protected:
  // The settings, tag and install folder are saved before anything changes them, because TearDown
  // puts back exactly these copies.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    saved_ = ServerSettings().Snapshot();
    savedTag_ = GetLogNameTag();
    savedInstall_ = GetInstallDir();
    SetLogNameTag("");
    ResetServiceLogState();
    logs_ = platform::ToSystemPath(dir_.path()) + "\\logs\\";
    ServerSettings().Update([&](uint8_t* image) {
      platform::RecordSpan rec(image, kServerSettingsSize);
      kSettingsLogsDir.Set(rec, logs_);
      kBufferSize.Set(rec, 0);
      kLimitKB.Set(rec, 0);
      kFileLoggingOff.Set(rec, false);
      kDebugOutput.Set(rec, false);
      kSyslogOn.Set(rec, false);
      kDatabaseLogging.Set(rec, false);
      kTimeFormat.Set(rec, 0);
      kMaintenanceLog.Set(rec, false);
      platform::ByteField{2869}.Set(rec, 3);  // SMTP log mode
      return 0;
    });
    clock_.SetWall(RoundedWallAt(2024, 3, 5, 9, 7, 3));
    // The sink captures this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    platform::SetDebugOutputSink([this](std::string_view l) { debug_.emplace_back(l); });
  }
  // The log state is reset while the settings still name the temporary folder. Replacing the whole
  // settings image also undoes whatever single fields a test has set, so tests need no clean-up of
  // their own for settings.
  void TearDown() override {
    ResetServiceLogState();
    platform::SetDebugOutputSink(nullptr);
    ServerSettings().Replace(saved_.data(), saved_.size());
    SetLogNameTag(savedTag_);
    SetInstallDir(savedInstall_);
  }
  template <typename F, typename V>
  void Set(const F& field, const V& value) {
    ServerSettings().Set(field, value);
  }
  std::string Log(const std::string& rel) { return testsupport::ReadWholeFile(dir_.Lx("logs/" + rel)); }
  // An empty name asks about the logs folder itself.
  bool Exists(const std::string& rel) { return fs::exists(dir_.Lx("logs/" + rel)); }

  testsupport::TempDir dir_;
  platform::FakeClock clock_;
  // Declared after clock_, which it refers to: members are destroyed in reverse order, so the
  // clock outlives its use here.
  platform::ScopedClock useClock_{clock_};
  TServerSettingsImage saved_;
  std::string savedTag_, savedInstall_, logs_;
  std::vector<std::string> debug_;
};

// What decides whether a kind logs: a mode byte weighed against the line's level, a plain on/off
// field, or no setting at all.
enum class Rule { Mode, Switch, Always, Never };
struct KindRow {
  uint8_t kind;
  const char* prefix;  // nullptr: none of its own
  Rule rule;
  // Where the mode byte or switch lies in the settings image; 0 for the rules that read no
  // setting.
  size_t offset;
};
// One row per kind, in order of kind number. A prefix ending in a backslash is a subfolder, any
// other is the start of the file name: with tag "mx", kind 0 writes smx20240305.log and kind 14
// writes webmail\mx20240305.log.
const KindRow kKinds[] = {
    {0, "s", Rule::Mode, 2869},          {1, "p", Rule::Mode, 3126},
    {2, "m", Rule::Mode, 21390},         {3, "c", Rule::Mode, 3383},
    {4, "antivirus\\", Rule::Mode, 3635}, {5, "i", Rule::Mode, 227},
    {6, "im\\", Rule::Never, 0},          {7, "g", Rule::Mode, 153},
    {8, "f", Rule::Mode, 21389},          {9, "antispam\\", Rule::Mode, 22839},
    {10, "sip\\", Rule::Mode, 25403},     {11, "maintenance\\", Rule::Switch, 28067},
    {12, "e", Rule::Always, 0},           {13, "reports\\", Rule::Always, 0},
    {14, "webmail\\", Rule::Always, 0},   {15, "syncml\\", Rule::Always, 0},
    {16, "im-presence\\", Rule::Never, 0}, {17, "webdav\\", Rule::Always, 0},
    {18, nullptr, Rule::Always, 0},       {19, nullptr, Rule::Always, 0},
    {20, "queue\\", Rule::Switch, 29453}, {21, "sms\\", Rule::Mode, 30200},
    {22, "ldap\\", Rule::Mode, 21391},    {23, nullptr, Rule::Always, 0},
    {24, "syncmlpush\\", Rule::Mode, 30234},
};

TEST_F(LoggingTest, KindsPrefixesAndLevelRules) {
  // A kind added to the unit without a row here fails at once instead of going untested.
  ASSERT_EQ(std::size(kKinds), size_t(kLogKindCount));
  ASSERT_TRUE(SetLogNameTag("t1"));
  for (const KindRow& k : kKinds) {
    SCOPED_TRACE(int(k.kind));
    // A marker value: a kind without a prefix has to leave the caller's string as it was.
    std::string name = "as passed";
    // The last argument asks for the bare prefix; with false, the logs folder goes before it and
    // the name tag after it. The argument before it turns the level check on.
    GetLogKindPath(k.kind, name, 1, false, true);
    EXPECT_EQ(name, k.prefix ? k.prefix : "as passed");
    name = "as passed";
    GetLogKindPath(k.kind, name, 1, false, false);
    EXPECT_EQ(name, k.prefix ? logs_ + k.prefix + "t1" : "as passed");
    // Runs on to 4, one past the modes that log, where a Mode kind is expected to write nothing.
    for (uint8_t setting = 0; setting <= 4; ++setting) {
      if (k.rule == Rule::Mode) Set(platform::ByteField{k.offset}, setting);
      if (k.rule == Rule::Switch) Set(platform::BoolField{k.offset}, setting == 1);
      for (uint8_t level = 0; level <= 4; ++level) {
        bool expected = false;
        switch (k.rule) {
          case Rule::Always: expected = true; break;
          case Rule::Never: expected = false; break;
          case Rule::Switch: expected = setting == 1; break;
          case Rule::Mode:
            // The level is a set of bits. Modes 1 and 3 accept bit 1 or 2, mode 2 needs bit 2:
            // level 3 passes in mode 2 because 3 & 2 is 2, level 1 does not, and level 4 passes in
            // no mode.
            expected = (setting == 1 || setting == 3) ? (level & 3) != 0 : setting == 2 && (level & 2) != 0;
            break;
        }
        name.clear();
        EXPECT_EQ(GetLogKindPath(k.kind, name, level, true, false), expected)
            << "setting " << int(setting) << " level " << int(level);
        // A kind that does not log keeps only its prefix when the level is checked.
        if (k.prefix) {
          EXPECT_EQ(name, expected ? logs_ + k.prefix + "t1" : std::string(k.prefix));
        }
      }
    }
  }
  std::string name = "x";
  // 25 is one past the last kind: it is refused even with the level check off, and the name stays
  // untouched.
  EXPECT_FALSE(GetLogKindPath(25, name, 1, false, false));
  EXPECT_EQ(name, "x");
}

// The source is padded to 16 columns, and a longer one is kept whole with one blank after it. The
// thread id has at least four hex digits and always an even number, so 0x12345 becomes 012345.
// With options 0 the text ends at the first LF or CR LF, while a lone CR does not end it; options
// 1 and 3 keep the further lines.
TEST_F(LoggingTest, LineFormat) {
  const platform::TDateTime now = platform::NowLocal();
  struct Case {
    uint32_t thread;
    std::string source, text;
    uint8_t options, timeFormat;
    std::string line;
  } cases[] = {
      {0x1234, "SMTP", "hello", 0, 0, "SMTP            [1234] 09:07:03 hello"},
      {0, "SMTP", "x", 0, 1, "SMTP            [0000] 2024-03-05 09:07:03 x"},
      {0xABC, "S", "x", 0, 2, "S               [0ABC] Tue, 05 Mar 2024 09:07:03 -0000 x"},
      {0x12345, "S", "x", 0, 7, "S               [012345] Tue, 05 Mar 2024 09:07:03 -0000 x"},
      {0xFFFFFFFF, "S", "x", 0, 0, "S               [FFFFFFFF] 09:07:03 x"},
      {7, "A source of 22 chars..", "x", 0, 0, "A source of 22 chars.. [0007] 09:07:03 x"},
      {7, "S", "abc\r\ndef", 0, 0, "S               [0007] 09:07:03 abc"},
      {7, "S", "abc\ndef", 0, 0, "S               [0007] 09:07:03 abc"},
      {7, "S", "abc\rdef", 0, 0, "S               [0007] 09:07:03 abc\rdef"},
      {7, "S", "abc\r\ndef", 1, 0, "S               [0007] 09:07:03 abc\r\ndef"},
      {7, "S", "abc\r\ndef", 3, 0, "S               [0007] 09:07:03 abc\r\ndef"},
  };
  for (const Case& c : cases) {
    Set(kTimeFormat, c.timeFormat);
    EXPECT_EQ(FormatServiceLogLine(c.thread, c.source, c.text, c.options, now), c.line) << c.line;
  }
  Set(kTimeFormat, uint8_t(0));
  std::string line = FormatServiceLogLine(7, "S", std::string(400, 'z'), 0, now);
  // The limit covers the whole line: 31 characters of head and a blank leave room for 223 of the
  // 400 letters.
  EXPECT_EQ(line.size(), 255u);
  EXPECT_EQ(line.substr(0, 31), "S               [0007] 09:07:03");
}

TEST_F(LoggingTest, UnbufferedLinesGoToTheDailyFileAtOnce) {
  ASSERT_TRUE(SetLogNameTag("mx"));
  Set(kDebugOutput, true);
  WriteServiceLog(0x1234, lkSMTP, "SMTP", "first\r\nnot logged");
  WriteServiceLog(0x1234, lkSMTP, "SMTP", "second", 2);
  WriteServiceLog(0x1234, lkSMTP, "SMTP", "dropped", 4);  // no bit the mode allows
  // An empty source writes no line, which is what lets a flush-only call pass one.
  WriteServiceLog(0x1234, lkSMTP, "", "no source");
  EXPECT_EQ(Log("smx20240305.log"),
            "SMTP            [1234] 09:07:03 first\r\n"
            "SMTP            [1234] 09:07:03 second\r\n");
  // The debugger gets the same lines as the file, without the CR LF, and neither of the two that
  // were refused.
  EXPECT_EQ(debug_, (std::vector<std::string>{"SMTP            [1234] 09:07:03 first",
                                              "SMTP            [1234] 09:07:03 second"}));
  // Subfolder kinds create their folder.
  WriteServiceLog(1, lkWebMail, "WebMail", "page");
  EXPECT_EQ(CrLfLines(Log("webmail/mx20240305.log")).size(), 1u);
}

TEST_F(LoggingTest, NeverAndAlwaysKinds) {
  // Not even the subfolder of such a kind may appear, since folders are made when a line is
  // written.
  for (uint8_t kind : {6, 16}) WriteServiceLog(1, kind, "IM", "never");
  EXPECT_FALSE(Exists("im")) << "kind 6";
  EXPECT_FALSE(Exists("im-presence")) << "kind 16";
  WriteServiceLog(1, lkError, "SYSTEM", "always");
  EXPECT_EQ(CrLfLines(Log("e20240305.log")).size(), 1u);
  // Kinds without a prefix write beside the others, named by the date.
  WriteServiceLog(1, lkKind18, "X", "no prefix");
  EXPECT_EQ(CrLfLines(Log("20240305.log")).size(), 1u);
}

TEST_F(LoggingTest, FileLoggingOffStillFeedsTheDebugger) {
  Set(kFileLoggingOff, true);
  Set(kDebugOutput, true);
  WriteServiceLog(5, lkSMTP, "SMTP", "only to the debugger");
  // With file logging off the logs folder itself is not created.
  EXPECT_FALSE(Exists(""));
  ASSERT_EQ(debug_.size(), 1u);
  EXPECT_EQ(debug_[0], "SMTP            [0005] 09:07:03 only to the debugger");
}

TEST_F(LoggingTest, BufferedLinesAreWrittenWhenTheBufferIsFullOrForThreadZero) {
  Set(kBufferSize, 200);
  const std::string l1 = "SMTP            [0001] 09:07:03 line one";  // 40 + CR LF each
  WriteServiceLog(1, lkSMTP, "SMTP", "line one");
  WriteServiceLog(1, lkSMTP, "SMTP", "line one");
  WriteServiceLog(1, lkSMTP, "SMTP", "line one");
  WriteServiceLog(1, lkSMTP, "SMTP", "line one");
  EXPECT_FALSE(Exists("s20240305.log"));  // 168 characters buffered
  WriteServiceLog(1, lkSMTP, "SMTP", "line one");  // 210: above the size
  // The size is compared after the new line has joined the buffer, so the line that crosses it
  // goes out together with the four before it.
  EXPECT_EQ(CrLfLines(Log("s20240305.log")), std::vector<std::string>(5, l1));

  WriteServiceLog(1, lkSMTP, "SMTP", "buffered");
  // Thread 0 empties the buffer along with its own line, and the waiting line goes first, so the
  // file keeps the order of the calls.
  WriteServiceLog(0, lkSMTP, "SMTP", "at once");
  std::vector<std::string> lines = CrLfLines(Log("s20240305.log"));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "SMTP            [0001] 09:07:03 buffered");
  EXPECT_EQ(lines[6], "SMTP            [0000] 09:07:03 at once");

  // Done and the library's unload write what is still buffered.
  Set(platform::ByteField{3126}, uint8_t(1));  // POP3 log mode
  WriteServiceLog(1, lkSMTP, "SMTP", "pending");
  WriteServiceLog(2, lkPOP3, "POP3", "pending");
  Set(platform::ByteField{3126}, uint8_t(0));  // switched off meanwhile: still written
  EXPECT_EQ(CrLfLines(Log("s20240305.log")).size(), 7u);
  FlushServiceLogs();
  EXPECT_EQ(CrLfLines(Log("s20240305.log")).size(), 8u);
  EXPECT_EQ(CrLfLines(Log("p20240305.log")).size(), 1u);
  // A second flush finds nothing left, so no line is written twice.
  FlushServiceLogs();
  EXPECT_EQ(CrLfLines(Log("s20240305.log")).size(), 8u);
}

TEST_F(LoggingTest, DayChangeWritesThePreviousDaysBuffer) {
  // Large enough that only the change of day can cause the first write.
  Set(kBufferSize, 100000);
  WriteServiceLog(1, lkSMTP, "SMTP", "before midnight");
  clock_.SetWall(RoundedWallAt(2024, 3, 6, 0, 0, 5));
  WriteServiceLog(1, lkSMTP, "SMTP", "after midnight");
  EXPECT_EQ(Log("s20240305.log"), "SMTP            [0001] 09:07:03 before midnight\r\n");
  // The new day's line starts a buffer of its own and waits there; only the old day's text was
  // written, under the old date.
  EXPECT_FALSE(Exists("s20240306.log"));
  // A flush-only call writes the pending buffer without a line of its own.
  WriteServiceLog(1, lkSMTP, "", "", 1, true);
  EXPECT_EQ(Log("s20240306.log"), "SMTP            [0001] 00:00:05 after midnight\r\n");
}

TEST_F(LoggingTest, NumberedFilesWithASizeLimit) {
  // Any limit above 0 puts a two-digit number after the date in the file name.
  Set(kLimitKB, 1);
  // Each line is 98 characters, 100 with CR LF.
  const std::string text(98 - 32, 'x');
  for (int i = 0; i < 25; ++i) WriteServiceLog(1, lkSMTP, "SMTP", text);
  // File 00 takes lines while its size in whole KB is not above 1.
  EXPECT_EQ(fs::file_size(dir_.Lx("logs/s20240305-00.log")), 2100u);
  EXPECT_EQ(fs::file_size(dir_.Lx("logs/s20240305-01.log")), 400u);
  EXPECT_FALSE(Exists("s20240305.log"));

  // Buffered kinds start again at 00 on a new day; unbuffered kinds keep
  // their number across days.
  for (int i = 0; i < 22; ++i) WriteServiceLog(1, lkError, "SYSTEM", text);
  EXPECT_TRUE(Exists("e20240305-01.log"));
  clock_.SetWall(RoundedWallAt(2024, 3, 6, 8, 0, 0));
  WriteServiceLog(1, lkSMTP, "SMTP", text);
  WriteServiceLog(1, lkError, "SYSTEM", text);
  EXPECT_TRUE(Exists("s20240306-00.log"));
  EXPECT_TRUE(Exists("e20240306-01.log"));
  EXPECT_FALSE(Exists("e20240306-00.log"));
}

TEST_F(LoggingTest, SyslogDatagramsOverIPv4AndIPv6) {
  Set(kSyslogOn, true);
  // Leaves the socket as the place to look for the lines.
  Set(kFileLoggingOff, true);
  Set(platform::ByteField{3635}, uint8_t(2));  // antivirus log mode: level 2 only
  for (const char* address : {"127.0.0.1", "::1"}) {
    platform::UdpSocket receiver;
    // Port 0 lets the system pick a free port, which LocalPort then reports for the server
    // setting.
    ASSERT_EQ(receiver.Bind(address, 0), 0);
    // An IPv6 address needs brackets, or its own colons could not be told from the one before the
    // port.
    const std::string host = std::string(address) == "::1" ? "[::1]" : address;
    Set(kSyslogServer, host + ":" + std::to_string(receiver.LocalPort()));
    WriteServiceLog(4660, lkAntivirus, "AV", "  first line  \r\nsecond", 2);
    WriteServiceLog(7, lkSMTP, "SMTP", "mail", 1);
    std::string got;
    ASSERT_EQ(receiver.Receive(got, 5000), 0) << address;
    // The thread id is decimal here, unlike the hex of the log files. The kind's prefix is part of
    // the name, its backslash turned into a dot: "antivirus\" gives "antivirus.", "s" stays "s",
    // and a kind without a prefix adds nothing. The text is cut to its first line and trimmed.
    EXPECT_EQ(got, "<190>Mar 05 09:07:03 vuduze.antivirus.[4660]: AV first line");
    ASSERT_EQ(receiver.Receive(got, 5000), 0) << address;
    EXPECT_EQ(got, "<190>Mar 05 09:07:03 vuduze.s[7]: SMTP mail");
  }
  EXPECT_EQ(FormatSyslogDatagram(1, lkKind18, "X", "y", platform::NowLocal()),
            "<190>Mar 05 09:07:03 vuduze.[1]: X y");
  // Unreachable or unusable servers lose the line silently.
  for (const char* server : {"0.0.0.0:514", "[::]", "127.0.0.1:x", ""}) {
    Set(kSyslogServer, std::string(server));
    WriteServiceLog(1, lkSMTP, "SMTP", "lost");
  }
}

TEST_F(LoggingTest, SystemErrorsAndAccountChanges) {
  std::string program = platform::HostProgramPath();
  // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole name is kept.
  program = program.substr(program.find_last_of('/') + 1);
  // The flag says whether the argument is printed raw; false puts it in quotes.
  LogSystemError("LoadLibrary", "x.dll", false, 2);
  LogSystemError("Open", "raw arg", true, 13);
  // An error code of 0 makes LogSystemError take errno, so no other call may come between this
  // line and the next.
  errno = EEXIST;
  LogSystemError("Create", "f", false, 0);
  LogSystemError("Long", std::string(300, 'a'), true, 1);
  std::vector<std::string> lines = CrLfLines(Log("e20240305.log"));
  ASSERT_EQ(lines.size(), 4u);
  const std::string head = "SYSTEM          [0000] 09:07:03 ";
  EXPECT_EQ(lines[0], head + program + " function LoadLibrary('x.dll') error 2 : " + platform::FileErrorText(2));
  EXPECT_EQ(lines[1], head + program + " function Open(raw arg) error 13 : " + platform::FileErrorText(13));
  EXPECT_EQ(lines[2], head + program + " function Create('f') error " + std::to_string(EEXIST) + " : " +
                          platform::FileErrorText(EEXIST));
  EXPECT_EQ(lines[3].size(), 255u);

  LogAccountChange("", "", "a@example.com", true);  // maintenance log off
  EXPECT_FALSE(Exists("maintenance"));
  Set(kMaintenanceLog, true);
  Set(kBufferSize, 100000);  // kind 11 is never buffered
  // An empty first argument is logged as 'System'. With an empty action the flag picks "created"
  // or "updated"; an action that is given, such as "deleted", is used as it stands.
  LogAccountChange("", "", "a@example.com", true);
  LogAccountChange("", "", "b@example.com", false);
  LogAccountChange("admin", "deleted", "c@example.com", false);
  lines = CrLfLines(Log("maintenance/20240305.log"));
  ASSERT_EQ(lines.size(), 3u);
  // Formatting an empty text gives the head of the line up to and including the blank after the
  // time, with this thread's id in it. It matches because the clock stands still.
  const std::string tid = FormatServiceLogLine(CurrentThreadId(), "SYSTEM", "", 0, platform::NowLocal());
  EXPECT_EQ(lines[0], tid + "'System' created 'a@example.com'");
  EXPECT_EQ(lines[1], tid + "'System' updated 'b@example.com'");
  EXPECT_EQ(lines[2], tid + "'admin' deleted 'c@example.com'");
}

TEST_F(LoggingTest, ConcurrentWritersLoseNothing) {
  // Small enough that the thousand lines, about 40 bytes each, fill the buffer some ten times
  // while the threads are still writing.
  Set(kBufferSize, 4096);
  constexpr int kThreads = 4, kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        WriteServiceLog(CurrentThreadId(), lkSMTP, "SMTP", "t" + std::to_string(t) + " n" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  // The tail that never filled the buffer is written here, after the joins, when no thread can add
  // to it.
  FlushServiceLogs();
  std::set<std::string> texts;
  for (const std::string& line : CrLfLines(Log("s20240305.log"))) {
    ASSERT_GT(line.size(), 32u) << line;
    // Skips "] " (2), the time (8) and a blank (1), 11 characters in all, to leave the text. Each
    // text is unique, so a lost or torn line makes the set smaller than 1000 or trips the length
    // check.
    texts.insert(line.substr(line.find("] ") + 11));
  }
  EXPECT_EQ(texts.size(), size_t(kThreads * kLines));
}

// The database back end receives each line with the connection text, kind,
// level, tag, source, thread id (even hex digits, not padded), the time and
// the trimmed first line.
class DatabaseLoggingTest : public LoggingTest {
protected:
  // The base fixture goes first because it saves the install folder and switches database logging
  // off. Unloading the library makes the next line look for it again, now in the temporary folder.
  void SetUp() override {
    LoggingTest::SetUp();
    UnloadDatabaseLibrary();
    SetInstallDir(platform::ToSystemPath(dir_.path()));
    calls_ = dir_.Lx("db-calls.txt");
    // Names the file in which the fake library records its calls.
    setenv("TOLVANE_FAKEDB_LOG", calls_.c_str(), 1);
    Set(kDatabaseLogging, true);
  }
  void TearDown() override {
    UnloadDatabaseLibrary();
    // Cleared here rather than in the test, so that a failed assertion cannot leave the library
    // marked as missing for later tests.
    platform::SetLibraryMissingForTest("db.dll", false);
    unsetenv("TOLVANE_FAKEDB_LOG");
    LoggingTest::TearDown();
  }
  std::string calls_;
};

TEST_F(DatabaseLoggingTest, LinesReachTheBackEnd) {
  fs::copy_file(testsupport::BuildDir() + "/fakes/db.so", dir_.Lx("db.so"));
  Set(kDatabaseLogConnection, std::string("log-connection"));
  ASSERT_TRUE(SetLogNameTag("t9"));
  Set(platform::ByteField{21390}, uint8_t(3));
  WriteServiceLog(0x12, lkIMAP, "IMAP", "  text one \r\nline two", 2);
  std::string fakeLog = testsupport::ReadWholeFile(calls_);
  // The first 2 is the kind, the second the level.
  EXPECT_NE(fakeLog.find("DBDoLog\tlog-connection\t2\t2\tt9\tIMAP\t12\t2024-03-05 09:07:03\ttext one\n"),
            std::string::npos)
      << fakeLog;
  // The database is an addition: the line still goes to the file, named from prefix "m", tag "t9"
  // and the date.
  EXPECT_EQ(CrLfLines(Log("mt920240305.log")).size(), 1u);
  // The connection slot taken for the call has to be given back, here and after a failed load
  // below.
  EXPECT_EQ(GetPoolSemaphore(kDatabasePool).InUse(), 0);
}

TEST_F(DatabaseLoggingTest, MissingBackEndLogsItsFailureOnce) {
  platform::SetLibraryMissingForTest("db.dll", true);
  WriteServiceLog(1, lkError, "SRC", "hello");
  std::vector<std::string> lines = CrLfLines(Log("e20240305.log"));
  // The report of the failed load is itself a line of the error kind, yet it must not set off
  // another attempt and another report: one line written gives two in the file, and the next call
  // two more.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SRC             [0001] 09:07:03 hello");
  EXPECT_NE(lines[1].find("function LoadLibrary("), std::string::npos) << lines[1];
  WriteServiceLog(1, lkError, "SRC", "again");
  EXPECT_EQ(CrLfLines(Log("e20240305.log")).size(), 4u);
  EXPECT_EQ(GetPoolSemaphore(kDatabasePool).InUse(), 0);
}

// Lines still buffered when the process ends are written by the unit's
// finaliser: a child run of this program buffers a line and exits.
TEST_F(LoggingTest, BufferedLinesSurviveTheProcessEnd) {
  platform::ProcessOptions options;
  // The child test's DISABLED_ name keeps it out of normal runs, so the child needs the first flag
  // as well as the filter.
  options.argv = {platform::HostProgramPath(), "--gtest_also_run_disabled_tests",
                  "--gtest_filter=LoggingChild.DISABLED_BuffersOneLineAndExits"};
  setenv("TOLVANE_LOGGING_CHILD_DIR", logs_.c_str(), 1);
  std::string output;
  int exitCode = -1;
  auto outcome = platform::RunAndCapture(options, 60000, output, exitCode);
  unsetenv("TOLVANE_LOGGING_CHILD_DIR");
  ASSERT_EQ(outcome, platform::RunOutcome::Finished) << output;
  ASSERT_EQ(exitCode, 0) << output;
  // Exit code 0 is not enough: gtest also returns it when the filter matches nothing or the test
  // is skipped, and then no line would have been buffered.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  std::vector<std::string> lines = CrLfLines(Log("s20240305.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "SMTP            [0001] 09:07:03 left in the buffer");
}

TEST(LoggingChild, DISABLED_BuffersOneLineAndExits) {
  const char* logs = std::getenv("TOLVANE_LOGGING_CHILD_DIR");
  if (!logs) GTEST_SKIP() << "runs as the child of LoggingTest.BufferedLinesSurviveTheProcessEnd";
  // Kept alive past the end of the program: the finaliser runs after it.
  platform::SetClock(new platform::FakeClock(RoundedWallAt(2024, 3, 5, 9, 7, 3)));
  // The child has no fixture, so it sets up by itself what the line depends on. Nothing is
  // restored, as the process ends after this test.
  ServerSettings().Update([&](uint8_t* image) {
    platform::RecordSpan rec(image, kServerSettingsSize);
    kSettingsLogsDir.Set(rec, logs);
    kBufferSize.Set(rec, 100000);
    kLimitKB.Set(rec, 0);
    kFileLoggingOff.Set(rec, false);
    kTimeFormat.Set(rec, 0);
    platform::ByteField{2869}.Set(rec, 3);
    return 0;
  });
  // The thread id must not be 0, which would write the line at once.
  WriteServiceLog(1, lkSMTP, "SMTP", "left in the buffer");
  // Shows that the line is still only in memory when the test body ends, so the parent can find it
  // only if it was written during exit.
  EXPECT_FALSE(fs::exists(platform::ToLinuxPath(std::string(logs) + "s20240305.log")));
}

}  // namespace
