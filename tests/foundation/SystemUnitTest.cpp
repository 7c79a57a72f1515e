/*
 * Runs the system helpers on a real Linux machine and checks how Windows-style requests are
 * carried out there: command lines, paths, shell verbs, privileges and logons. Functions that only
 * work on text or numbers are driven by tables. Tests that start programs use small system tools
 * or a script written on the spot, and judge by exit codes, captured output and files left behind.
 * Clock, environment and host arguments are replaced only for the length of a test or block. The
 * tests at the end create a local account, so they need root and are skipped without it.
 */
#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "support/OtherAccount.h"

#include "foundation/SystemUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Path.h"
#include "platform/Process.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

// A file another process makes: only one that never runs leaves it missing.
bool WaitForFile(const std::string& path) {
  return testsupport::WaitUntil([&] { return fs::exists(path); });
}

using testsupport::ScopedEnv;

}  // namespace

// --- Versions and names ------------------------------------------------

TEST(Versions, ToNumber) {
  struct Case {
    const char* text;
    int64_t number;
  } cases[] = {
      {"9.3.1-2", 9030102}, {"10.0", 10000000}, {"8.5.0", 8050000}, {"9.3.1-2 beta", 9030102},
      {"", 0},              {"7", 7000000},     {"1.2.3.4", 1020300}, {" 2 . 5 . 7 - 1 ", 2050701},
      {"a.b.c-d", 0},       {"4.x5.6", 4050600},  {"1.2.3-$A", 1020310},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionToNumber(c.text), c.number) << c.text;
}

// Numbers decide first, part by part, so 9.2 is older than 9.10. Only when they are equal and
// suffix is true does the text behind them count: no suffix ranks above having one, and two
// suffixes compare as text, "beta" above "alpha". With suffix false such versions are equal, and
// each is at least the other.
TEST(Versions, AtLeast) {
  struct Case {
    const char* v1;
    const char* v2;
    bool suffix;
    bool result;
  } cases[] = {
      {"9.3.1-2", "9.3.1-2 beta", true, true},   {"9.3.1-2 beta", "9.3.1-2", true, false},
      {"9.3.1-2", "9.3.1-2 beta", false, true},  {"9.3.1-2 beta", "9.3.1-2", false, true},
      {"9.3.1-2 beta", "9.3.1-2 alpha", true, true}, {"9.3.1-2 alpha", "9.3.1-2 beta", true, false},
      {"9.3.1-3 alpha", "9.3.1-2", true, true},  {"9.2", "9.10", false, false},
      {"10.0", "9.9.9-9", false, true},          {"9.3.1-2  rc", "9.3.1-2", true, false},
      {"9.3.1-2", "9.3.1-2", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsVersionAtLeast(c.v1, c.v2, c.suffix), c.result) << c.v1 << " vs " << c.v2 << " " << c.suffix;
}

// The second argument admits hex digits. Only digits count, so a sign or a blank makes the answer
// false, and an empty text is not a number in either mode.
TEST(Names, NumericText) {
  EXPECT_TRUE(IsNumericText("0123", false));
  EXPECT_FALSE(IsNumericText("", false));
  EXPECT_FALSE(IsNumericText("", true));
  EXPECT_FALSE(IsNumericText("12a", false));
  EXPECT_TRUE(IsNumericText("12aF", true));
  EXPECT_FALSE(IsNumericText("12g", true));
  EXPECT_FALSE(IsNumericText("-1", false));
  EXPECT_FALSE(IsNumericText(" 1", false));
}

TEST(Names, HostFromUrl) {
  // The host runs from "//" to the next slash; without "//" there is none, so "host/path" gives
  // nothing. The user part ends at the first @, which leaves "b@c" of "a@b@c", while an @ in the
  // path is not looked at. A port stays in the result.
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://user:pw@host.example:8080/path/x", "host.example:8080"},
      {"host/path", ""},
      {"https://example.org", "example.org"},
      {"ftp://a@b@c/d", "b@c"},
      {"http:///path", ""},
      {"//h", "h"},
      {"", ""},
      {"http://h/p@q", "h"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetHostFromUrl(c.url), c.host) << c.url;
}

// The answer is the last two labels, or three when the last two are in SecondLevelSuffixes:
// "mx1.example.com.au" keeps "example" because "com.au" is listed. The suffix has to stand at the
// end, so "x.co.uk.example.net" gives "example.net". Scheme, user, port, path and a closing dot
// are removed, and letters become lower case.
TEST(Names, RegistrableDomain) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"mx1.example.com.au", "example.com.au"},
      {"localhost", "localhost"},
      {"mail.example.com.", "example.com"},
      {"https://user@mail.example.co.uk:8443/path/x", "example.co.uk"},
      {"a.b.example.com", "example.com"},
      {"example.com", "example.com"},
      {"Mail.Example.COM", "example.com"},
      {"example.co.uk", "example.co.uk"},
      {"x.co.uk.example.net", "example.net"},
      {"x", "x"},
      {"", ""},
      {"mail_host..example-org", "example.org"},
      {"user@smtp.example.org", "example.org"},
      {"a.b.c.us.com", "c.us.com"},
      {"...", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetRegistrableDomain(c.in), c.out) << c.in;
  // The suffix list holds 14 entries, each with a blank on both sides.
  std::string list = SecondLevelSuffixes;
  // Neighbours share one blank, so 14 entries make 15 blanks. With the outer two in place, a
  // search for a suffix wrapped in blanks can find the first and last entries as well, and does
  // not hit part of a longer one.
  EXPECT_EQ(list.front(), ' ');
  EXPECT_EQ(list.back(), ' ');
  EXPECT_EQ(std::count(list.begin(), list.end(), ' '), 15);
}

// Bytes other than ASCII letters, digits, dots and hyphens become dots, and a run of dots shrinks
// to one; the two bytes of the accented letter in "h\xc3\xa9st" thus leave a single dot. A hyphen
// stays if a dot follows somewhere behind it, as in "a-b.c", but becomes a dot in the last label,
// as in "a.b-c".
TEST(Names, SanitizeHost) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"mail_host..example-org", "mail.host.example.org"},
      {"a-b.c", "a-b.c"},
      {"a.b-c", "a.b.c"},
      {"abc-", "abc."},
      {"a b\tc", "a.b.c"},
      {"x....y", "x.y"},
      {"h\xc3\xa9st", "h.st"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string h = c.in;
    SanitizeHostName(h);
    EXPECT_EQ(h, c.out) << c.in;
  }
}

// --- Command line --------------------------------------------------------

TEST(CommandLineSwitch, FindsSwitchesInTheHostArguments) {
  // A switch opens with one or two signs, - and / in any mix; with a third one "---config" is no
  // longer found. The value is what follows the first =. Without an =, it is the next argument,
  // even if that looks like a switch: -a gets "-config=2". The program name in front is not
  // searched, and an empty name finds nothing.
  struct Case {
    std::vector<std::string> args;
    const char* name;
    bool caseSensitive;
    bool found;
    const char* value;
  } cases[] = {
      {{"prog", "-config=a.cfg"}, "config", false, true, "a.cfg"},
      {{"prog", "/CONFIG=a.cfg"}, "config", false, true, "a.cfg"},
      {{"prog", "/CONFIG=a.cfg"}, "config", true, false, ""},
      {{"prog", "/CONFIG=A.cfg"}, "CONFIG", true, true, "A.cfg"},
      {{"prog", "--config", "a.cfg"}, "config", false, true, "a.cfg"},
      {{"prog", "//config=x=y"}, "config", false, true, "x=y"},
      {{"prog", "-config"}, "config", false, true, ""},
      {{"prog", "-config="}, "config", false, true, ""},
      {{"prog", "config=x"}, "config", false, false, ""},
      {{"prog", "-", "/"}, "", false, false, ""},
      {{"prog", "-a", "-config=2"}, "config", false, true, "2"},
      {{"prog", "-a", "-config=2"}, "a", false, true, "-config=2"},
      {{"-config=argv0"}, "config", false, false, ""},
      {{"prog", "-/config=z"}, "config", false, true, "z"},
      {{"prog", "---config=z"}, "config", false, false, ""},
  };
  for (const auto& c : cases) {
    platform::SetHostArgumentsForTest(&c.args);
    // The old text has to go even when the switch is not found, so that a caller does not take it
    // for a value.
    std::string value = "stale";
    EXPECT_EQ(GetCommandLineSwitch(c.name, value, c.caseSensitive), c.found) << c.args.back() << " " << c.name;
    EXPECT_EQ(value, c.value) << c.args.back() << " " << c.name;
  }
  // Ends the override before the table it points into goes out of scope.
  platform::SetHostArgumentsForTest(nullptr);
}

// Behind the first bar come user, domain and password, separated by semicolons and trimmed. What
// follows the password, be it another field or another bar, is dropped: "t|u;D;p;q|ignored" has
// the password "p". An empty domain still needs its semicolon, or the password would be read as
// the domain.
TEST(CredentialSuffix, SplitsUserDomainAndPassword) {
  std::string cmd;
  TCredentialSuffix cred;
  EXPECT_TRUE(SplitCredentialSuffix(" tool.exe x | bob ;; s3cret ", cmd, cred));
  EXPECT_EQ(cmd, "tool.exe x");
  EXPECT_EQ(cred.user, "bob");
  EXPECT_EQ(cred.domain, "");
  EXPECT_EQ(cred.password, "s3cret");
  EXPECT_TRUE(SplitCredentialSuffix("t|u;D;p;q|ignored", cmd, cred));
  EXPECT_EQ(cmd, "t");
  EXPECT_EQ(cred.user, "u");
  EXPECT_EQ(cred.domain, "D");
  EXPECT_EQ(cred.password, "p");
  // cred still holds "u" from the call before. A command without a bar has to clear it, or it
  // would seem to ask for that account.
  EXPECT_FALSE(SplitCredentialSuffix(" plain cmd ", cmd, cred));
  EXPECT_EQ(cmd, "plain cmd");
  EXPECT_EQ(cred.user, "");
}

// --- Time and pacing -----------------------------------------------------

TEST(UnixTime, SecondsOfADateTime) {
  auto at = [](int y, int mo, int d, int h, int mi, int s, int ms) {
    platform::TDateTime v = 0;
    EXPECT_TRUE(platform::TryEncodeDateTime({y, mo, d, h, mi, s, ms, 0}, v));
    return v;
  };
  EXPECT_EQ(DateTimeToUnixSeconds(at(1970, 1, 1, 0, 0, 1, 900)), 1);
  EXPECT_EQ(DateTimeToUnixSeconds(at(1970, 1, 1, 0, 0, 0, 0)), 0);
  EXPECT_EQ(DateTimeToUnixSeconds(at(1969, 12, 31, 23, 59, 59, 0)), -1);
  EXPECT_EQ(DateTimeToUnixSeconds(at(1969, 12, 31, 23, 59, 59, 500)), 0);  // -0.5 s cut towards zero
  EXPECT_EQ(DateTimeToUnixSeconds(at(1900, 1, 1, 0, 0, 0, 0)), -2208988800LL);
  // One more than the largest signed 32-bit number, so the whole way has to be 64 bits wide.
  EXPECT_EQ(DateTimeToUnixSeconds(at(2038, 1, 19, 3, 14, 8, 0)), 2147483648LL);
  // Against glibc's timegm over many whole-second times.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Days stop at 28 so that the date exists in each month. The years run from 1900 to 2149, on
    // both sides of 1970 and past 2038.
    int y = 1900 + int(rng() % 250), mo = 1 + int(rng() % 12), d = 1 + int(rng() % 28);
    int h = int(rng() % 24), mi = int(rng() % 60), s = int(rng() % 60);
    tm t{};
    // tm counts years from 1900 and months from 0. timegm reads it as UTC, so the time zone of the
    // machine plays no part.
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    ASSERT_EQ(DateTimeToUnixSeconds(at(y, mo, d, h, mi, s, 0)), int64_t(timegm(&t)))
        << y << "-" << mo << "-" << d << " " << h << ":" << mi << ":" << s;
  }
  // Not-a-number cannot be converted to an integer with a defined result, so it has to be caught
  // first and gives 0.
  EXPECT_EQ(DateTimeToUnixSeconds(std::nan("")), 0);
}

TEST(Bandwidth, EachTransferPaysForItselfBeforeTheNext) {
  platform::FakeClock clock(0, 5000000);
  platform::ScopedClock use(clock);
  TBandwidthLimit limit;
  // The fake clock stands at 5000000 microseconds, 5000 ms, and the sleeps only move it forward. A
  // call first waits for the nextTick left by the one before, then sets it to the current time
  // plus its own cost: 500 bytes at 1000 per second cost 500 ms. The first call therefore sleeps
  // not at all, and the second one pays for the first.
  limit.bytesPerSecond = 1000;
  WaitForBandwidth(500, limit);
  EXPECT_EQ(clock.Slept(), 0);
  EXPECT_EQ(limit.nextTick, 5000 + 500);
  WaitForBandwidth(500, limit);
  EXPECT_EQ(clock.Slept(), 500000);  // 500 ms
  EXPECT_EQ(limit.nextTick, 5500 + 500);
  // The clock goes from 5500 to 7500 ms, past the nextTick of 6000. The next call does not sleep,
  // and its cost is counted from 7500, so a pause earns no later burst.
  clock.Advance(2000000);  // idle time is not saved up
  WaitForBandwidth(1, limit);
  EXPECT_EQ(clock.Slept(), 500000);
  EXPECT_EQ(limit.nextTick, 7500 + 1);
  WaitForBandwidth(3, limit);  // 3 bytes at 1000/s: 3 ms
  EXPECT_EQ(limit.nextTick, 7501 + 3);

  // Without a rate there is no limit: the call neither waits nor records a tick.
  TBandwidthLimit none;
  WaitForBandwidth(1000000, none);
  EXPECT_EQ(none.nextTick, 0);
  TBandwidthLimit odd;
  // One byte at 3 per second costs 333.3 ms, and the fraction is dropped.
  odd.bytesPerSecond = 3;
  WaitForBandwidth(1, odd);
  EXPECT_EQ(odd.nextTick, clock.MonotonicMicros() / 1000 + 333);
}

// --- Processes -----------------------------------------------------------

TEST(RunProcess, WaitsAndReportsTheExitCode) {
  // A value that no case expects, so the exit code has to come from the call.
  int code = 99;
  EXPECT_TRUE(RunProcessAndWait("/bin/sh -c \"exit 3\"", code, 0, kInfiniteTimeout, false));
  EXPECT_EQ(code, 3);
  // Windows spellings have to work: the ".exe" is dropped and the name looked up, and the
  // backslashes two calls below become slashes. The time-out is the 32-bit Windows value for "no
  // limit" in a 64-bit argument and must not be taken for a short or negative time.
  EXPECT_TRUE(RunProcessAndWait("false.exe", code, 5, 0xFFFFFFFFLL, false));
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(RunProcessAndWait("\\bin\\true", code, 0, 10000, false));
  EXPECT_EQ(code, 0);
  code = 99;
  // A program that cannot be started and a blank command answer alike: false, and -1 in place of
  // an exit code.
  EXPECT_FALSE(RunProcessAndWait("tolvane-no-such-program.exe", code, 0, 1000, false));
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(RunProcessAndWait("   ", code, 0, 1000, false));
  EXPECT_EQ(code, -1);
}

// The program names its own pid, then sleeps far past the time-out: when the
// call returns, that pid must be gone. No real wait beyond the time-out, so
// the verdict does not depend on how loaded the machine is.
TEST(RunProcess, TimeOutKillsAndReportsNotFinished) {
  TempDir dir;
  std::string pidFile = dir.path() + "/pid";
  int code = 99;
  auto t0 = std::chrono::steady_clock::now();
  // $$ is the pid of the shell, and exec puts sleep in its place under the same pid. The number in
  // the file is thus that of the program that has to be stopped, with no child left out.
  EXPECT_FALSE(RunProcessAndWait("/bin/sh -c \"echo $$ > '" + pidFile + "'; exec sleep 30\"", code, 0, 1000, false));
  EXPECT_EQ(code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "the 1 s time-out applies";
  // No pid yet means it was stopped even before it could write one.
  const int pid = std::atoi(testsupport::ReadWholeFile(pidFile).c_str());
  // An empty file gives 0 here, and kill() with 0 would mean the test's own process group.
  if (pid > 1) {
    // Signal 0 sends nothing and only asks whether the pid exists. A dead child that nobody has
    // waited for still exists in this sense, so the program must have been collected too.
    EXPECT_NE(::kill(pid, 0), 0) << "the timed-out program kept running";
  }
}

// How a waited-for program ended: a crash is not an exit, whatever number
// its status makes.
TEST(RunProcess, ToEndTellsExitCrashTimeOutAndNoStart) {
  // The first two rows both report 139: one program exits with that number, the other dies of
  // SIGSEGV, signal 11, reported as 128 + 11. Only TProgramEnd tells them apart. Where there is no
  // exit status, code is -1.
  struct {
    const char* command;
    int64_t timeoutMs;
    TProgramEnd end;
    int code;
  } cases[] = {
      {"/bin/sh -c \"exit 139\"", 10000, TProgramEnd::Exited, 139},
      {"/bin/sh -c \"kill -s SEGV $$\"", 10000, TProgramEnd::Signalled, 139},
      {"/bin/sh -c \"exec sleep 30\"", 100, TProgramEnd::TimedOut, -1},
      {"tolvane-no-such-program.exe", 1000, TProgramEnd::NotStarted, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    int code = 99;
    EXPECT_EQ(RunProcessToEnd(c.command, code, c.timeoutMs), c.end);
    EXPECT_EQ(code, c.code);
  }
}

TEST(RunProcess, NoWaitStartsAndReturnsFalse) {
  TempDir dir;
  std::string marker = dir.path() + "/ran";
  int code = 99;
  // With the last argument true nobody waits, so false and -1 are the normal answer and say
  // nothing about the start. The file made by touch is the proof that the program ran.
  EXPECT_FALSE(RunProcessAndWait("/usr/bin/touch \"" + marker + "\"", code, 0, kInfiniteTimeout, true));
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(WaitForFile(marker));
}

TEST(RunProcess, CapturedArgumentsAreNotInterpreted) {
  std::string out;
  int code = -1;
  // The words go to echo without a shell: the double quotes group and disappear, while single
  // quotes, backquotes, $(id), * and > arrive as plain text. A shell would have run id and sent
  // the output to a file.
  ASSERT_TRUE(RunProcessCaptureOutput("/bin/echo \"a;b\" $(id) * `w` 'q' >f", code, 0, out));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "a;b $(id) * `w` 'q' >f\n");
}

TEST(RunProcess, CaptureReadsEverything) {
  std::string out;
  int code = -1;
  // The numbers with their line ends take 9*2 + 90*3 + 900*4 + 9000*5 + 90000*6 + 7 = 588895
  // bytes. That is more than a Linux pipe holds by default, so the output has to be read while the
  // program runs, or both sides would wait for each other.
  ASSERT_TRUE(RunProcessCaptureOutput("/usr/bin/seq 1 100000", code, 0, out));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.size(), 588895u);
  EXPECT_EQ(out.substr(out.size() - 13), "99999\n100000\n");
  // Error output ends up in the same text as normal output, and a nonzero exit code still counts
  // as a successful run.
  ASSERT_TRUE(RunProcessCaptureOutput("/bin/sh -c \"echo err >&2; exit 4\"", code, 0, out));
  EXPECT_EQ(code, 4);
  EXPECT_EQ(out, "err\n");
}

TEST(RunProcess, CaptureTimeOutKeepsWhatWasRead) {
  // The old text has to be replaced, not added to.
  std::string out = "old";
  int code = 7;
  auto t0 = std::chrono::steady_clock::now();
  // Seconds for the shell to write its line, even on a loaded machine.
  EXPECT_FALSE(RunProcessCaptureOutput("/bin/sh -c \"echo partial; exec sleep 30\"", code, 0, out, 3000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(out, "partial\n");
  EXPECT_EQ(code, -1);
  // A program that does not start leaves an empty text and the code 0 here, unlike the -1 of
  // RunProcessAndWait. Callers have to look at the returned bool before the code.
  EXPECT_FALSE(RunProcessCaptureOutput("/no/such/program", code, 0, out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(code, 0);
}

TEST(ShellExecute, StartsProgramsAndRefusesWhatItCannotOpen) {
  TempDir dir;
  // As with the Windows function of that name, a result above 32 means started and smaller ones
  // are error codes. The quotes keep "made by shell" one argument, so one file with blanks in its
  // name appears in the given folder.
  EXPECT_GT(ShellExecuteFile(0, "", "/usr/bin/touch", "\"made by shell\"", dir.path(), 5), 32);
  EXPECT_TRUE(WaitForFile(dir.path() + "/made by shell"));
  EXPECT_GT(ShellExecuteFile(0, "open", "touch.exe", "second", platform::ToSystemPath(dir.path()), 0), 32);
  EXPECT_TRUE(WaitForFile(dir.path() + "/second"));
  EXPECT_EQ(ShellExecuteFile(0, "print", "/usr/bin/touch", "x", dir.path(), 0), 31);
  EXPECT_EQ(ShellExecuteFile(0, "", dir.path() + "/missing.txt", "", "", 0), 2);
  EXPECT_EQ(ShellExecuteFile(0, "", "", "", "", 0), 2);
  EXPECT_EQ(ShellExecuteFile(0, "", "C:\\x.txt", "", "", 0), 2);
  // Only checked where no xdg-open is installed; elsewhere the call would really open the
  // document.
  if (platform::FindProgram("xdg-open").empty()) {
    { std::ofstream(dir.path() + "/doc.txt") << "x"; }
    EXPECT_EQ(ShellExecuteFile(0, "", "doc.txt", "", dir.path(), 0), 31);
  }
}

namespace {

// A program the test writes: it records its working folder and then each
// argument on a line of its own in record.
std::string ShellRecordingProgram(const std::string& folder, const std::string& record) {
  std::string path = folder + "/recorder";
  {
    // The lines go to a ".part" file that is renamed at the end. A reader waiting for the final
    // name thus finds either nothing or the whole record, not half of it.
    std::ofstream(path) << "#!/bin/sh\npwd > '" << record << ".part'\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record << ".part'; done\n"
                        << "/bin/mv '" << record << ".part' '" << record << "'\n";
  }
  // The execute right is what makes the file a program for ShellExecuteFile; without it, it would
  // be treated as a document.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Waits for a detached program's record; returns as soon as it is there.
std::string ShellReadRecord(const std::string& path) {
  if (!WaitForFile(path)) return "(nothing recorded)";
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Parameters reach the program as Windows-style words, without a shell in
// between: quotes group, and shell characters are plain text.
TEST(ShellExecute, ParametersAndFolderReachTheProgramUnchanged) {
  TempDir dir, work;
  const std::string record = dir.path() + "/record";
  const std::string program = ShellRecordingProgram(dir.path(), record);
  // The raw literal holds the words as a caller would write them: "a b" is one argument, and a
  // quote behind a backslash is a plain character, so \"x\" arrives as "x" with its quotes. The
  // rest would mean something to a shell and has to come through unchanged.
  EXPECT_EQ(ShellExecuteFile(0, "", program, R"("a b" $HOME;`id` 'q' \"x\" *|>out)",
                             platform::ToSystemPath(work.path()), 1),
            kShellStarted);
  EXPECT_EQ(ShellReadRecord(record), work.path() + "\na b\n$HOME;`id`\n'q'\n\"x\"\n*|>out\n");
  // Had a shell read the line, >out would have made this file.
  EXPECT_FALSE(fs::exists(work.path() + "/out"));

  // 8-bit text (Windows-1252) reaches the file system and the program as
  // UTF-8: "\xFC" is u with diaeresis.
  fs::create_directory(work.path() + "/Gr\xC3\xBC\xC3\x9F");
  // The old record has to go first, or the wait would end at once and return the lines of the
  // first run.
  fs::remove(record);
  EXPECT_EQ(ShellExecuteFile(0, "", program, "\xE9t\xE9", work.path() + "/Gr\xFC\xDF", 0), kShellStarted);
  EXPECT_EQ(ShellReadRecord(record), work.path() + "/Gr\xC3\xBC\xC3\x9F\n\xC3\xA9t\xC3\xA9\n");
}

// Each failure has its own code; nothing is started for any of them.
TEST(ShellExecute, FailuresGiveTheirCodes) {
  TempDir dir;
  auto file = [&](const std::string& name, const std::string& text, bool executable) {
    std::string path = dir.path() + "/" + name;
    { std::ofstream(path) << text; }
    if (executable) fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  fs::create_directory(dir.path() + "/sub");
  // Three executable files that the kernel refuses to run: one of no known format, one whose
  // interpreter does not exist, and one whose interpreter is a folder, which is refused as a
  // matter of access rather than of format.
  const std::string garbage = file("garbage", "\x01\x02 no program\n", true);
  const std::string noInterpreter = file("no-interpreter", "#!/no/such/interpreter\n", true);
  const std::string folderInterpreter = file("folder-interpreter", "#!" + dir.path() + "\n", true);
  ScopedEnv path("PATH", dir.path().c_str());  // no xdg-open, no other program
  struct Case {
    const char* what;
    std::string operation, fileName, folder;
    int result;
  };
  // The second row shows that " OPEN " is accepted as a verb: it gets as far as the missing
  // folder, while "print" is turned down with kShellNoAssociation. A missing folder and a missing
  // file in a folder that exists have different codes, for relative names as well.
  const Case cases[] = {
      {"unknown verb", "print", "/bin/true", "", kShellNoAssociation},
      {"verb in any case", " OPEN ", "/no/such/folder/x", "", kShellPathNotFound},
      {"empty name", "", "", "", kShellFileNotFound},
      {"drive", "", "C:\\x.txt", "", kShellFileNotFound},
      {"missing file", "", dir.path() + "/missing.txt", "", kShellFileNotFound},
      {"missing bare name", "", "no-such-program", "", kShellFileNotFound},
      {"missing folder", "", dir.path() + "/gone/x.txt", "", kShellPathNotFound},
      {"missing relative folder", "", "gone\\x.txt", dir.path(), kShellPathNotFound},
      {"missing file in a folder", "", "sub\\x.txt", dir.path(), kShellFileNotFound},
      {"missing working folder", "", "/bin/true", dir.path() + "/gone", kShellPathNotFound},
      {"working folder a file", "", "/bin/true", garbage, kShellPathNotFound},
      {"not a program", "", garbage, "", kShellBadFormat},
      {"missing interpreter", "", noInterpreter, "", kShellBadFormat},
      {"interpreter refused", "", folderInterpreter, "", kShellAccessDenied},
      {"document without xdg-open", "", file("doc.txt", "x", false), "", kShellNoAssociation},
      {"URL without xdg-open", "", "https://example.invalid/x", "", kShellNoAssociation},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShellExecuteFile(0, c.operation, c.fileName, "", c.folder, 0), c.result) << c.what;
  }
}

// Documents and URLs go to the first xdg-open on the PATH, each as its one
// argument; a name that looks like a URL but is a file is the file.
TEST(ShellExecute, DocumentsAndUrlsGoToXdgOpen) {
  TempDir bin, docs;
  const std::string record = bin.path() + "/record";
  // The recorder can be renamed because the place of its record is written into the script and not
  // derived from its own name.
  fs::rename(ShellRecordingProgram(bin.path(), record), bin.path() + "/xdg-open");
  // The test folder comes first, so the recorder is found before an xdg-open of the desktop, which
  // would open the things for real.
  ScopedEnv path("PATH", (bin.path() + ":/usr/bin:/bin").c_str());
  { std::ofstream(docs.path() + "/report.txt") << "x"; }
  { std::ofstream(docs.path() + "/notes:1") << "x"; }
  struct Case {
    std::string fileName, folder, argument;
  };
  // Relative names are joined with the given folder, and Windows-style paths arrive as Linux
  // paths. "notes:1" looks like a scheme with a colon but exists as a file, so its path is passed
  // on. The two real URLs go through unchanged, whatever the folder.
  const Case cases[] = {
      {"report.txt", docs.path(), docs.path() + "/report.txt"},
      {platform::ToSystemPath(docs.path() + "/report.txt"), "", docs.path() + "/report.txt"},
      {"notes:1", docs.path(), docs.path() + "/notes:1"},
      {"https://example.invalid/a?b=c&d", "", "https://example.invalid/a?b=c&d"},
      {"mailto:someone@example.invalid", docs.path(), "mailto:someone@example.invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName);
    fs::remove(record);
    // The parameters are meant for programs. For a document or URL they are dropped, so "ignored"
    // must not appear in the record.
    EXPECT_EQ(ShellExecuteFile(0, "open", c.fileName, "ignored", c.folder, 0), kShellStarted);
    // Without a folder the program starts in the current folder of the caller.
    const std::string folder = c.folder.empty() ? fs::current_path().string() : c.folder;
    EXPECT_EQ(ShellReadRecord(record), folder + "\n" + c.argument + "\n");
  }
}

// --- Folders and libraries -----------------------------------------------

TEST(SpecialFolders, MapToLinuxPlaces) {
  std::string host = platform::ToSystemPath(platform::HostProgramFolder());
  ASSERT_FALSE(host.empty());
  {
    // The value already ends with a slash; the result must not end with two separators.
    ScopedEnv tmp("TMPDIR", "/var/tmp/x/");
    EXPECT_EQ(GetTempDirectory(false, false), "\\var\\tmp\\x\\");
    // Number 0 stands for the temporary folder and 1 for the system folder. For a number that is
    // neither, the first flag decides: false gives the host program's folder, true an empty text.
    EXPECT_EQ(GetSpecialDirectory(0, true, true), "\\var\\tmp\\x\\");
  }
  {
    ScopedEnv tmp("TMPDIR", nullptr);
    EXPECT_EQ(GetTempDirectory(true, false), "\\tmp\\");
  }
  {
    // A relative path would mean something else after each change of folder, so it is treated as
    // if the variable were not set.
    ScopedEnv tmp("TMPDIR", "relative/tmp");
    EXPECT_EQ(GetTempDirectory(true, false), "\\tmp\\");
  }
  {
    ScopedEnv sys("TOLVANE_SYSTEMDIR", nullptr);
    EXPECT_EQ(GetSystemDirectoryPath(false, false), "\\etc\\");
    EXPECT_EQ(GetSpecialDirectory(1, false, false), "\\etc\\");
  }
  {
    ScopedEnv sys("TOLVANE_SYSTEMDIR", "/opt/sys");
    EXPECT_EQ(GetSystemDirectoryPath(false, true), "\\opt\\sys\\");
  }
  EXPECT_EQ(GetSpecialDirectory(9, false, false), host);
  EXPECT_EQ(GetSpecialDirectory(9, true, false), "");
  {
    std::string longDir = "/" + std::string(300, 'd');
    ScopedEnv tmp("TMPDIR", longDir.c_str());
    EXPECT_EQ(GetTempDirectory(false, false), host);
    EXPECT_EQ(GetTempDirectory(true, false), "");
  }
  EXPECT_EQ(host.back(), '\\');
  // Together with the line above: exactly one separator at the end, so callers can append a name
  // directly.
  EXPECT_NE(host[host.size() - 2], '\\');
}

TEST(Libraries, LoadBesideTheHostProgramWithoutChangingFolder) {
  std::string zlib;
  for (const char* p : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"})
    if (fs::exists(p)) zlib = p;
  ASSERT_FALSE(zlib.empty());
  // The process id keeps test runs that go on at the same time from removing each other's folder.
  std::string sub = "tolvlib-" + std::to_string(getpid());
  std::string folder = platform::HostProgramFolder() + sub;
  fs::create_directories(folder);
  // The copy gets a name of its own, so a success can only come from this folder and not from the
  // system's zlib. It also shows how names are mapped: "modz.dll" is found as "libmodz.so".
  fs::copy_file(zlib, folder + "/libmodz.so");
  fs::path cwd = fs::current_path();
  platform::LibraryHandle h = LoadLibraryFromModuleDir(sub + "\\modz.dll");
  // The search must not work by changing the current folder, which belongs to the whole process
  // and would disturb other threads.
  EXPECT_EQ(fs::current_path(), cwd);
  platform::LibraryHandle absolute = LoadLibraryFromModuleDir(platform::ToSystemPath(folder) + "\\modz.dll");
  platform::LibraryHandle missing = LoadLibraryFromModuleDir("tolvane-no-such.dll");
  platform::LibraryHandle drive = LoadLibraryFromModuleDir("C:\\x\\modz.dll");
  std::error_code ec;
  // Cleans up before the checks, because a failing ASSERT leaves the test at once. On Linux a
  // loaded library stays usable after its file is deleted.
  fs::remove_all(folder, ec);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(platform::FindLibrarySymbol(h, "zlibVersion"), nullptr);
  EXPECT_NE(absolute, nullptr);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(drive, nullptr);
  platform::CloseLibrary(h);
  platform::CloseLibrary(absolute);
}

TEST(Privileges, MapToCapabilities) {
  // Linux keeps capabilities per thread. Changing them in a thread of its own lets the change end
  // with it, and the other tests keep their rights.
  std::thread([] {
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    uint64_t permitted = 0;
    while (std::getline(status, line))
      if (line.rfind("CapPrm:", 0) == 0) permitted = std::stoull(line.substr(7), nullptr, 16);
    // What to expect depends on who runs the test. A capability outside the permitted set cannot
    // be switched, so both calls below then have to return false; with it, both succeed and the
    // effective set is checked after each.
    bool canBoot = (permitted >> 22) & 1;  // CAP_SYS_BOOT
    EXPECT_EQ(EnablePrivilege("SeShutdownPrivilege", false), canBoot);
    if (canBoot) {
      EXPECT_FALSE(platform::IsCapabilityEffective(platform::Capability::SysBoot));
    }
    // The privilege name is given in lower case here: case does not matter.
    EXPECT_EQ(EnablePrivilege("seshutdownprivilege", true), canBoot);
    if (canBoot) {
      EXPECT_TRUE(platform::IsCapabilityEffective(platform::Capability::SysBoot));
    }
    EXPECT_FALSE(EnablePrivilege("SeNoSuchPrivilege", true));
    EXPECT_FALSE(EnablePrivilege("", true));
  }).join();
}

TEST(Platform, FixedAnswers) {
  EXPECT_TRUE(IsWindowsNT());
  EXPECT_FALSE(MapNetworkShare("\\\\server\\share", "u", "p"));
  SetProcessCpuAffinity(true);  // must not fail or throw
}

// --- Another account -------------------------------------------------------

namespace {

// A throw-away local account (tests/support/OtherAccount.h) for the tests
// of running programs under another account.
class OtherAccount : public ::testing::Test {
protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's sanitizer runtime intercepts crypt_r but cannot reach the
    // real one when libcrypt arrives later with pam_unix: the password check
    // would jump to address 0. The normal build runs these tests.
    GTEST_SKIP() << "PAM password checks crash under this compiler's address sanitizer";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "creating a local account needs root";
    account_ = std::make_unique<testsupport::LocalAccount>();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // name or password.
    ASSERT_TRUE(account_->ok()) << account_->why();
    name_ = account_->name();
    password_ = account_->password();
    uid_ = account_->uid();
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed SetUp, when there may be no account to remove.
    if (account_) {
      EXPECT_TRUE(account_->Remove()) << "userdel failed for " << name_;
    }
  }

  std::unique_ptr<testsupport::LocalAccount> account_;
  std::string name_, password_;
  uid_t uid_ = 0;
};

}  // namespace

TEST_F(OtherAccount, RunsUnderTheAccountAfterLogon) {
  std::string out;
  int code = -1;
  // The empty text between the two semicolons is the domain. id prints the number of the user it
  // runs as, so the output itself shows which account was used.
  ASSERT_TRUE(RunProcessCaptureOutput("/usr/bin/id -u|" + name_ + ";;" + password_, code, 0, out)) << out;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, std::to_string(uid_) + "\n");
  // The domain is not used.
  ASSERT_TRUE(RunProcessCaptureOutput("/usr/bin/id -u | " + name_ + " ; WORKGROUP ; " + password_ + " ", code, 0, out));
  EXPECT_EQ(out, std::to_string(uid_) + "\n");
  // The child's own shell runs id and compares, so the account shows in the exit code alone,
  // without any captured output: 0 under the account, 1 under another.
  std::string check = "/bin/sh -c \"[ $(id -u) = " + std::to_string(uid_) + " ]\"";
  EXPECT_TRUE(RunProcessAndWait(check + "|" + name_ + ";;" + password_, code, 0, 20000, false));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(RunProcessAndWait(check, code, 0, 20000, false));
  EXPECT_EQ(code, 1);  // the caller is someone else
  EXPECT_TRUE(VerifyWindowsLogon(name_, "", password_));
  EXPECT_TRUE(VerifyWindowsLogon(name_, "ANYDOMAIN", password_));
}

TEST_F(OtherAccount, ChildSeesItsOwnAccountAndNoPassword) {
  std::string env, cmdline;
  int code = -1;
  ASSERT_TRUE(RunProcessCaptureOutput("/bin/cat /proc/self/environ|" + name_ + ";;" + password_, code, 0, env));
  ASSERT_TRUE(RunProcessCaptureOutput("/bin/cat /proc/self/cmdline|" + name_ + ";;" + password_, code, 0, cmdline));
  // The entries in environ are divided by NUL bytes. With line ends in their place, and one more
  // in front, each search covers a whole entry, so a longer variable name or value cannot match by
  // accident.
  std::replace(env.begin(), env.end(), '\0', '\n');
  env = "\n" + env;
  EXPECT_NE(env.find("\nUSER=" + name_ + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nLOGNAME=" + name_ + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nHOME=/home/" + name_ + "\n"), std::string::npos);
  EXPECT_EQ(env.find(password_), std::string::npos);
  // The length is given because the text holds NULs: 9 bytes for the program and 19 for its
  // argument make 28. An exact comparison shows that the bar and the logon data behind it do not
  // reach the command line.
  EXPECT_EQ(cmdline, std::string("/bin/cat\0/proc/self/cmdline\0", 28));
  EXPECT_EQ(cmdline.find(password_), std::string::npos);
}

TEST_F(OtherAccount, FailedLogonRunsNothing) {
  TempDir dir;
  std::string marker = dir.path() + "/ran";
  int code = 99;
  EXPECT_FALSE(RunProcessAndWait("/usr/bin/touch " + marker + "|" + name_ + ";;wrong-" + password_, code, 0, 20000,
                                 false));
  EXPECT_EQ(code, -1);
  // With no waiting, false would also be the answer of a successful start, so only the missing
  // marker can show that nothing ran.
  EXPECT_FALSE(RunProcessAndWait("/usr/bin/touch " + marker + "|" + name_ + ";;", code, 0, 20000, true));
  std::string out = "x";
  // The user does not exist. The call has to fail and empty the output, not fall back to the
  // caller's account.
  EXPECT_FALSE(RunProcessCaptureOutput("/usr/bin/touch " + marker + "|tolv-nobody-here;;" + password_, code, 0, out));
  EXPECT_EQ(out, "");
  // Something that must not happen cannot be waited for. The pause gives a program started by
  // mistake time to leave its marker.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker)) << "the program ran under the caller's account";
  EXPECT_FALSE(VerifyWindowsLogon(name_, "", "wrong"));
  // An empty password has to be refused like a wrong one.
  EXPECT_FALSE(VerifyWindowsLogon(name_, "", ""));
}
