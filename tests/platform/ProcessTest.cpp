/*
 * Checks the process layer against real programs and the kernel's view of them in /proc. Command
 * lines are split and programs looked up first; then children are started, waited for, killed,
 * captured and detached, and their exit codes, output and process state compared. A helper fills
 * the options for simple captures, and a count of zombies shows whether a start or a kill left a
 * child unreaped. Several tests change state of the whole process, such as PATH, the current
 * folder, signal handling or processor affinity, and put it back. Host arguments, logon input and
 * capabilities close the range.
 */
#include <gtest/gtest.h>

#include "support/TestSupport.h"

#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace platform;
namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

RunOutcome Capture(std::vector<std::string> argv, std::string& out, int& code, int64_t timeoutMs = 20000) {
  ProcessOptions o;
  o.argv = std::move(argv);
  return RunAndCapture(o, timeoutMs, out, code);
}

// Fields of /proc/<pid>/stat after the command name.
std::vector<std::string> StatFields(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::vector<std::string> out;
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // taken as its end: "12 (a) b) S 1 12 12" gives S, 1, 12, 12. A process that is gone has no line
  // and gives an empty list.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  while (rest >> field) out.push_back(field);
  return out;  // [0] state, [1] ppid, [2] pgrp, [3] session
}

// Counts the ended but unreaped children of the whole test process, so a child left over by one
// test also shows up in later ones.
int ZombieChildren() {
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Only names made of digits are processes; std::stoi would throw on the other entries of
    // /proc.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto f = StatFields(std::stoi(name));
    // A process may end between the listing and the read, which leaves no fields to look at.
    if (f.size() > 1 && f[0] == "Z" && f[1] == std::to_string(getpid())) ++count;
  }
  return count;
}

}  // namespace

TEST(CommandLine, SplitsWindowsStyle) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"x \"\" y", {"x", "", "y"}},
      {"   ", {}},
      {"", {}},
      {"a\tb", {"a", "b"}},
      {"C:\\path\\x.exe \"arg one\"", {"C:\\path\\x.exe", "arg one"}},
      {"a \"b c", {"a", "b c"}},
      {"x;y $(id) * `w` >f", {"x;y", "$(id)", "*", "`w`", ">f"}},
      // Backslashes before a quote: n/2 of them, the quote toggling (even n)
      // or literal (odd n); elsewhere backslashes are plain.
      {"p a\\\"b", {"p", "a\"b"}},
      {"p \"a\\\\\" b", {"p", "a\\", "b"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p a\\\\\\\\\"b c\"", {"p", "a\\\\b c"}},
      {"p a\\b\\\\c \\\\", {"p", "a\\b\\\\c", "\\\\"}},
      {"p \"C:\\dir\\\\\"", {"p", "C:\\dir\\"}},
      // Inside quotes "" is a literal quote and the group goes on; outside,
      // "" opens and closes a group.
      {"p \"a\"\"b c\"", {"p", "a\"b c"}},
      {"p \"\"\"\"", {"p", "\""}},
      {"p a\"\"b", {"p", "ab"}},
      {"p \"a b\"c\" d\"", {"p", "a bc d"}},
      // The program takes no escapes: its backslashes stay, its quotes toggle.
      {"\\\\srv\\x\\ a\\\"b", {"\\\\srv\\x\\", "a\"b"}},
      {"\\\\srv\\x\\\" a\\\"b", {"\\\\srv\\x\\ a\\b"}},
      {"\"C:\\Program Files\\x.exe\" -v", {"C:\\Program Files\\x.exe", "-v"}},
  };
  // The literals above double each backslash. The text a\\\"b has three backslashes before its
  // quote: 3/2 gives one backslash, and the odd one left makes the quote literal, so the word is
  // a\"b.
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
  // A text of arguments alone: the first word takes escapes too.
  EXPECT_EQ(SplitArguments("a\\\"b \"c d\""), (std::vector<std::string>{"a\"b", "c d"}));
  // The two backslashes before x stay, as no quote follows them. The two before the quote become
  // one and the quote opens a group, so the space belongs to the word and a single argument comes
  // out.
  EXPECT_EQ(SplitArguments("\\\\x\\\\\" y\""), (std::vector<std::string>{"\\\\x\\ y"}));
  EXPECT_EQ(SplitArguments(""), std::vector<std::string>{});
}

TEST(CommandLine, FindsProgramsByPathAndSearchPath) {
  std::string echo = FindProgram("/bin/echo");
  ASSERT_FALSE(echo.empty());
  EXPECT_EQ(FindProgram("\\bin\\echo"), "/bin/echo");
  // The ending is dropped whatever the case of its letters, but the rest of the name must match
  // exactly.
  EXPECT_EQ(FindProgram("/bin/echo.EXE"), "/bin/echo");
  EXPECT_EQ(FindProgram("/bin/no-such-tool.exe"), "");
  // A drive letter is not mapped to any folder, although the same path without it is found.
  EXPECT_EQ(FindProgram("C:\\bin\\echo.exe"), "");
  EXPECT_EQ(FindProgram("/etc/passwd"), "");  // not executable
  EXPECT_EQ(FindProgram("/bin"), "");         // a folder
  std::string bare = FindProgram("printf");
  EXPECT_FALSE(bare.empty());
  EXPECT_EQ(bare[0], '/');
  EXPECT_EQ(FindProgram("printf.exe"), bare);
  EXPECT_EQ(FindProgram("PRINTF.EXE"), "");  // names are case-sensitive
  EXPECT_EQ(FindProgram(""), "");
}

TEST(CommandLine, SearchPathNeverMeansCurrentFolder) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string tool = dir.path() + "/tolv-local-tool";
  { std::ofstream(tool) << "#!/bin/sh\n"; }
  fs::permissions(tool, fs::perms::owner_all);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  fs::path oldCwd = fs::current_path();
  fs::current_path(dir.path());
  // An empty entry in PATH traditionally means the current folder, and "." and "bin" are relative
  // to it. The tool lies in the current folder, so a lookup that honoured the first two entries
  // would find it.
  setenv("PATH", ":.:bin", 1);
  std::string found = FindProgram("tolv-local-tool");
  std::string viaPath = FindProgram("./tolv-local-tool");
  setenv("PATH", oldPath.c_str(), 1);
  fs::current_path(oldCwd);
  EXPECT_EQ(found, "");
  // The folder is compared in canonical form because the temporary path may lead through a
  // symbolic link; the "./" of the request stays in the result.
  EXPECT_EQ(viaPath, fs::canonical(dir.path()).string() + "/./tolv-local-tool");  // an explicit relative path is a path
}

TEST(ChildProcess, ReportsExitCodes) {
  struct Case {
    std::vector<std::string> argv;
    int code;
  } cases[] = {
      {{"/bin/true"}, 0},
      {{"/bin/false"}, 1},
      {{"/bin/sh", "-c", "exit 42"}, 42},
      {{"/bin/sh", "-c", "kill -9 $$"}, 128 + 9},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.argv = c.argv;
    ChildProcess p;
    ASSERT_TRUE(p.Start(o)) << p.Error();
    // No case expects -5, so a Wait that left the code unset would be noticed. A child ended by a
    // signal reports 128 plus its number, here 137 for signal 9.
    int code = -5;
    EXPECT_TRUE(p.Wait(-1, code));
    EXPECT_EQ(code, c.code) << c.argv.back();
    EXPECT_FALSE(p.Running());
  }
}

TEST(ChildProcess, ProgramThatCannotRunIsNotStarted) {
  for (std::vector<std::string> argv : {std::vector<std::string>{"/no/such/program"},
                                        std::vector<std::string>{"/etc/passwd"}, std::vector<std::string>{}}) {
    ProcessOptions o;
    o.argv = argv;
    ChildProcess p;
    EXPECT_FALSE(p.Start(o));
    EXPECT_FALSE(p.Error().empty());
    EXPECT_FALSE(p.Running());
  }
  // The program itself is fine here; the missing working folder alone must make Start fail.
  ProcessOptions o;
  o.argv = {"/bin/true"};
  o.workingDir = "/no/such/folder";
  ChildProcess p;
  EXPECT_FALSE(p.Start(o));
  std::string out;
  int code = 0;
  EXPECT_EQ(Capture({"/no/such/program"}, out, code), RunOutcome::NotStarted);
  // A child made for an attempt that failed must have been reaped as well.
  EXPECT_EQ(ZombieChildren(), 0);
}

TEST(ChildProcess, ArgumentsReachTheProgramLiterally) {
  std::vector<std::string> tricky = {"a;b", "$(id -u)", "*", "`echo x`", "c && d", "'q'", "\"dq\"", "$HOME", ""};
  // printf repeats its format for each further argument, so every argument comes back on a line of
  // its own in brackets, the empty one as "[]". A shell in between would have expanded or split
  // them.
  std::vector<std::string> argv = {"/usr/bin/printf", "[%s]\\n"};
  argv.insert(argv.end(), tricky.begin(), tricky.end());
  std::string out;
  int code = -1;
  ASSERT_EQ(Capture(argv, out, code), RunOutcome::Finished);
  EXPECT_EQ(code, 0);
  std::string expected;
  for (const auto& t : tricky) expected += "[" + t + "]\n";
  EXPECT_EQ(out, expected);
}

TEST(ChildProcess, WaitTimesOutAndKillEndsIt) {
  ProcessOptions o;
  o.argv = {"/bin/sleep", "30"};
  ChildProcess p;
  ASSERT_TRUE(p.Start(o));
  auto t0 = std::chrono::steady_clock::now();
  int code = 77;
  EXPECT_FALSE(p.Wait(150, code));
  EXPECT_EQ(code, 77);  // untouched
  EXPECT_TRUE(p.Running());
  // Signal 0 sends nothing and only asks whether the process exists. A zombie still answers, so
  // the failing call after Kill shows that the child was reaped and not just ended.
  EXPECT_EQ(kill(p.Pid(), 0), 0);
  int pid = p.Pid();
  p.Kill();
  EXPECT_FALSE(p.Running());
  // The limit lies far below the 30 seconds of the sleep, so a Kill that merely waited for the
  // program's own end would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_NE(kill(pid, 0), 0);  // gone and reaped
}

TEST(ChildProcess, DestructorKillsAndReapsARunningChild) {
  int pid;
  {
    ProcessOptions o;
    o.argv = {"/bin/sleep", "30"};
    ChildProcess p;
    ASSERT_TRUE(p.Start(o));
    // The number must outlive p, whose destructor runs at the end of this block while the sleep is
    // still going.
    pid = p.Pid();
  }
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_EQ(ZombieChildren(), 0);
}

TEST(ChildProcess, InheritsOnlyTheStandardDescriptors) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // Descriptors 0 to 2 exist in the child anyway, so a lower number would prove nothing.
  ASSERT_GE(fd, 3);
  std::string out;
  int code = -1;
  ASSERT_EQ(Capture({"/usr/bin/test", "-e", "/proc/self/fd/" + std::to_string(fd)}, out, code),
            RunOutcome::Finished);
  // Closed only after the run, since the descriptor has to be open while the child is started. The
  // test program exits with 1 when the path does not exist.
  close(fd);
  EXPECT_EQ(code, 1) << "descriptor leaked into the child";
  // Standard input is empty: cat ends at once.
  ASSERT_EQ(Capture({"/bin/cat"}, out, code, 5000), RunOutcome::Finished);
  EXPECT_EQ(out, "");
}

TEST(ChildProcess, GivenDescriptorBecomesStandardInput) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "hello\n", 6), 6);
  // cat reads until end of file, which comes only when no write end is open; one left open here
  // could keep it waiting until the time-out. The six bytes fit in the pipe, so they can be
  // written before there is a reader.
  close(p[1]);
  ProcessOptions o;
  o.argv = {"/bin/cat"};
  o.stdIn = p[0];
  std::string out;
  int code = -1;
  EXPECT_EQ(RunAndCapture(o, 5000, out, code), RunOutcome::Finished);
  close(p[0]);
  EXPECT_EQ(out, "hello\n");
}

// Our standard input given as the child's output: making the child's own
// standard input (/dev/null) first must not overwrite that source.
TEST(ChildProcess, StandardDescriptorsMayComeFromOtherStandardDescriptors) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int savedIn = dup(0);
  ASSERT_GE(savedIn, 0);
  ASSERT_EQ(dup2(p[1], 0), 0);
  // Descriptor 0 is now this process's only write end of the pipe.
  close(p[1]);
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo out; echo err >&2; cat"};
  o.stdIn = kStdNull;
  o.stdOut = 0;
  o.stdErr = 0;
  ChildProcess child;
  const bool started = child.Start(o);
  // Putting standard input back also closes the last write end held here, without which the read
  // loop below would never see end of file. It comes before the assertion so that a failed start
  // does not leave the test process with a pipe as its input.
  dup2(savedIn, 0);
  close(savedIn);
  ASSERT_TRUE(started) << child.Error();
  int code = -1;
  // Waiting before reading works because the eight bytes of output fit in the pipe; a larger
  // output would block the child.
  EXPECT_TRUE(child.Wait(20000, code));
  EXPECT_EQ(code, 0);
  std::string out;
  char buf[256];
  ssize_t r;
  while ((r = read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(r));
  close(p[0]);
  EXPECT_EQ(out, "out\nerr\n");
}

// Ignored and blocked signals of the caller are not passed on.
TEST(ChildProcess, StartsWithDefaultSignalHandlingAndNothingBlocked) {
  struct sigaction ignore {}, oldPipe {}, oldUsr {};
  ignore.sa_handler = SIG_IGN;
  // Ignored signals and the blocked mask survive an exec, unlike handlers, so the launch has to
  // reset both in the child.
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigaction(SIGUSR1, &ignore, &oldUsr);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::string out;
  int code = -1;
  const RunOutcome outcome = Capture({"/bin/cat", "/proc/self/status"}, out, code);
  // Restored before the assertions, which may leave the test early.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  sigaction(SIGUSR1, &oldUsr, nullptr);
  ASSERT_EQ(outcome, RunOutcome::Finished);
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  const size_t at = out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << out;
  // The label is 8 characters long and 16 hex digits follow. Signal n is bit n - 1, so an ignored
  // SIGPIPE (13) would show as 0x1000, and the mask below clears bits 31 and 32 for signals 32 and
  // 33.
  const unsigned long long ignored = std::stoull(out.substr(at + 8, 16), nullptr, 16);
  // Signals 32 and 33 belong to the C library's threads and never reach a
  // program's own handling.
  EXPECT_EQ(ignored & ~0x180000000ull, 0u) << out;
}

TEST(ChildProcess, RunsInTheGivenFolderWithTheCallersEnvironment) {
  TempDir dir;
  ProcessOptions o;
  o.argv = {"/bin/pwd"};
  o.workingDir = dir.path();
  std::string out;
  int code = -1;
  ASSERT_EQ(RunAndCapture(o, 5000, out, code), RunOutcome::Finished);
  EXPECT_EQ(out, fs::canonical(dir.path()).string() + "\n");
  // Set while the process runs, so the child must get the environment as it is at the start of the
  // child.
  setenv("TOLV_PROCESS_TEST", "v1", 1);
  ASSERT_EQ(Capture({"/usr/bin/env"}, out, code), RunOutcome::Finished);
  unsetenv("TOLV_PROCESS_TEST");
  EXPECT_NE(out.find("TOLV_PROCESS_TEST=v1\n"), std::string::npos);
}

TEST(Capture, ReadsEverythingPastThePipeBuffer) {
  std::string out;
  int code = -1;
  ASSERT_EQ(Capture({"/usr/bin/seq", "1", "100000"}, out, code), RunOutcome::Finished);
  EXPECT_EQ(code, 0);
  std::string expected;
  for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\n";
  // A Linux pipe holds 64 KiB by default and seq writes 588895 bytes, so the capture must read
  // while the child runs; waiting for its exit first would block both.
  EXPECT_GT(out.size(), 64u * 1024);
  EXPECT_EQ(out, expected);
}

TEST(Capture, StandardErrorJoinsTheSamePipe) {
  std::string out;
  int code = -1;
  ASSERT_EQ(Capture({"/bin/sh", "-c", "echo one; echo two >&2; exit 3"}, out, code), RunOutcome::Finished);
  // The order of the two lines is certain only because both streams write to one pipe.
  EXPECT_EQ(out, "one\ntwo\n");
  EXPECT_EQ(code, 3);
}

TEST(Capture, TimeOutKillsAndKeepsWhatWasRead) {
  auto t0 = std::chrono::steady_clock::now();
  std::string out;
  // Starts at a value other than the -1 expected below, to show that a time-out overwrites the
  // code, whereas ChildProcess::Wait leaves it alone. The exec in the command makes the sleep take
  // the shell's place, so the kill hits the sleep itself and no grandchild keeps the pipe open.
  int code = 5;
  // The time-out leaves the shell seconds to write its line, even on a
  // loaded machine, and is still far from the sleep.
  ASSERT_EQ(Capture({"/bin/sh", "-c", "echo start; exec sleep 30"}, out, code, 3000), RunOutcome::TimedOut);
  EXPECT_EQ(out, "start\n");
  EXPECT_EQ(code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(ZombieChildren(), 0);
}

// End of file on the pipe is not the end of the child: the shell closes both outputs, sleeps and
// only then exits with 9, so the exit code must still be waited for.
TEST(Capture, ChildThatClosesItsOutputIsStillWaitedFor) {
  std::string out;
  int code = -1;
  ASSERT_EQ(Capture({"/bin/sh", "-c", "echo x; exec >&- 2>&-; sleep 0.3; exit 9"}, out, code, 10000),
            RunOutcome::Finished);
  EXPECT_EQ(out, "x\n");
  EXPECT_EQ(code, 9);
}

TEST(Detached, RunsInItsOwnSessionAndLeavesNoZombie) {
  ProcessOptions o;
  o.argv = {"/bin/sleep", "20"};
  o.stdOut = kStdNull;
  o.stdErr = kStdNull;
  std::string error;
  int pid = StartDetached(o, &error);
  ASSERT_GT(pid, 0) << error;
  auto f = StatFields(pid);
  ASSERT_GT(f.size(), 3u);
  // With another parent, the process is reaped by that parent when it ends and can't become a
  // zombie of ours.
  EXPECT_NE(f[1], std::to_string(getpid()));  // not our child
  EXPECT_EQ(f[3], std::to_string(pid));       // leads its own session
  EXPECT_EQ(ZombieChildren(), 0);
  // Nothing here owns the detached sleep, so the test ends it by hand.
  kill(pid, SIGKILL);

  o.argv = {"/no/such/program"};
  EXPECT_EQ(StartDetached(o, &error), -1);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ZombieChildren(), 0);
}

// The errno of the step that kept the program from running comes back
// from the child: its working folder, or the exec itself.
TEST(Detached, HandsBackTheErrnoOfTheFailedStep) {
  TempDir dir;
  // Writes an executable file and returns its path. The inner block closes the stream first,
  // because Linux refuses to execute a file that is still open for writing (ETXTBSY), which would
  // hide the expected error.
  auto script = [&](const std::string& name, const std::string& text) {
    std::string path = dir.path() + "/" + name;
    { std::ofstream(path) << text; }
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  struct Case {
    std::string program;
    std::string workingDir;
    int errorNumber;
  };
  // The garbage file has no "#!" line and must give ENOEXEC rather than be handed to a shell. A
  // missing interpreter gives ENOENT although the script itself exists.
  const Case cases[] = {
      {"/bin/true", dir.path() + "/no-such-folder", ENOENT},
      {"/bin/true", script("plain-file", ""), ENOTDIR},
      {script("garbage", "\x01\x02 not a program\n"), "", ENOEXEC},
      {script("no-interpreter", "#!/no/such/interpreter\n"), "", ENOENT},
      // An interpreter that is no regular file: refused even for root.
      {script("folder-interpreter", "#!" + dir.path() + "\n"), "", EACCES},
      {"/no/such/program", "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.workingDir);
    ProcessOptions o;
    o.argv = {c.program};
    o.workingDir = c.workingDir;
    std::string error;
    int errorNumber = -1;
    EXPECT_EQ(StartDetached(o, &error, &errorNumber), -1);
    EXPECT_EQ(errorNumber, c.errorNumber) << error;
    EXPECT_FALSE(error.empty());
  }
  ProcessOptions o;
  o.argv = {"/bin/true"};
  int errorNumber = -1;
  // Success sets the number to 0 in place of the earlier -1, and a null error text is accepted.
  EXPECT_GT(StartDetached(o, nullptr, &errorNumber), 0);
  EXPECT_EQ(errorNumber, 0);
  EXPECT_EQ(ZombieChildren(), 0);
}

TEST(HostProcess, KnowsItsProgramAndArguments) {
  std::string path = HostProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path, fs::read_symlink("/proc/self/exe").string());
  // The folder keeps its trailing slash: "/a/b/prog" gives "/a/b/".
  EXPECT_EQ(HostProgramFolder(), path.substr(0, path.rfind('/') + 1));
  std::vector<std::string> args = HostArguments();
  ASSERT_FALSE(args.empty());
  // Ties the test to the name of its binary, which must contain this text.
  EXPECT_NE(args[0].find("test_platform"), std::string::npos);

  std::vector<std::string> fake = {"prog", "-x=1", "a b"};
  SetHostArgumentsForTest(&fake);
  EXPECT_EQ(HostArguments(), fake);
  // Null brings the real arguments back, so that later tests don't see the fake ones.
  SetHostArgumentsForTest(nullptr);
  EXPECT_EQ(HostArguments(), args);
}

TEST(Logon, RefusesBadInputWithoutAskingForIt) {
  EXPECT_FALSE(CheckLocalLogon("", "x"));
  EXPECT_FALSE(CheckLocalLogon("root", ""));
  // The explicit lengths keep the zero byte inside the strings. Read as a C string, the name would
  // end at "root", so such input has to be refused and not cut short.
  EXPECT_FALSE(CheckLocalLogon(std::string("root\0x", 6), "x"));
  EXPECT_FALSE(CheckLocalLogon("root", std::string("a\0b", 3)));
  RunAsAccount acc;
  EXPECT_FALSE(LogonLocalAccount("tolv-no-such-user-x", "secret", acc));
  std::string s = "secret";
  WipeString(s);
  EXPECT_TRUE(s.empty());
}

TEST(Capabilities, SwitchTheEffectiveSetOfTheCallingThread) {
  // Runs on a thread of its own: the change dies with it.
  std::thread([] {
    // Capabilities belong to a thread, so the status of this thread is read and not that of the
    // process.
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    uint64_t permitted = 0;
    while (std::getline(status, line))
      if (line.rfind("CapPrm:", 0) == 0) permitted = std::stoull(line.substr(7), nullptr, 16);
    for (Capability cap : {Capability::SysBoot, Capability::SysResource, Capability::Kill}) {
      // The permitted set is a mask with one bit per capability: number 5 is allowed when 0x20 is
      // set. The test thus adapts to the rights it runs with.
      bool allowed = (permitted >> int(cap)) & 1;
      // For a capability that is not permitted, even switching it off reports failure.
      EXPECT_EQ(SetCapabilitiesEffective({cap}, false), allowed) << int(cap);
      if (allowed) {
        EXPECT_FALSE(IsCapabilityEffective(cap));
      }
      // Switching it on again works only if the step before left the permitted set alone and
      // cleared just the effective one.
      EXPECT_EQ(SetCapabilitiesEffective({cap}, true), allowed) << int(cap);
      if (allowed) {
        EXPECT_TRUE(IsCapabilityEffective(cap));
      }
    }
    // An empty list counts as a failure, not as nothing to do.
    EXPECT_FALSE(SetCapabilitiesEffective({}, true));
  }).join();
}

TEST(Affinity, AppliesToEveryThreadOfTheProcess) {
  int all = ThreadAffinityCount();
  ASSERT_GT(all, 0);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  int otherCount = -1;
  // Started before the change, because a thread created later would inherit the narrowed set
  // anyway and prove nothing. It waits for go, then reports its own count, which is read after the
  // join.
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return go; });
    otherCount = ThreadAffinityCount();
  });
  // False narrows the process to one processor and true widens it again. On a machine with a
  // single one, both counts are 1 and the test can't tell them apart.
  EXPECT_TRUE(SetProcessAffinity(false));
  EXPECT_EQ(ThreadAffinityCount(), 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  other.join();
  EXPECT_EQ(otherCount, 1);
  EXPECT_TRUE(SetProcessAffinity(true));
  EXPECT_EQ(ThreadAffinityCount(), all) << "all processors are those the process was started with";
}
