// Child processes, never through a shell: start a program from an argument
// vector, wait with a time-out, kill, capture its output, start it detached,
// optionally under another local account after a PAM logon check. Also the
// host program's own path and argument vector, and the command-line splitter
// and program lookup that turn a Windows-style command line into an argument
// vector.
//
// Time-outs here are real time on the system's monotonic clock (a child runs
// in real time, so an injected test clock does not apply).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Choices for a child's standard descriptors besides a descriptor of the
// caller's (which the child gets as 0, 1 or 2).
constexpr int kStdNull = -1;     // /dev/null
constexpr int kStdInherit = -2;  // the caller's own descriptor of that number

// A local account a child may run under; filled by LogonLocalAccount.
struct RunAsAccount {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups, primary included
  std::string home;
};

// Checks user and password through PAM (service "tolvane": authentication
// with empty passwords refused, then account management) and, when both
// pass, looks up the local account PAM settled on. False when PAM rejects the
// logon, the account is unknown, or either text is empty or holds a NUL.
// The password goes to PAM through the conversation callback only; the
// caller keeps (and should wipe) its copy. Checking another account's
// password needs root.
bool LogonLocalAccount(const std::string& user, const std::string& password, RunAsAccount& account);

// The PAM check alone (as LogonLocalAccount, without the account lookup).
bool CheckLocalLogon(const std::string& user, const std::string& password);

// Overwrites the string's bytes and empties it (passwords).
void WipeString(std::string& s);

struct ProcessOptions {
  // argv[0] is the program's Linux path (FindProgram); it is executed as is,
  // with no PATH search and no shell.
  std::vector<std::string> argv;
  // Linux path of the child's current folder; empty keeps the caller's.
  std::string workingDir;
  // The child's descriptors 0, 1 and 2. No other descriptor is inherited.
  int stdIn = kStdNull;
  int stdOut = kStdInherit;
  int stdErr = kStdInherit;
  // Run under this account (groups, gid, uid switched in the child before
  // exec; HOME, USER and LOGNAME set for it). Null: the caller's account.
  const RunAsAccount* account = nullptr;
};

// A started child that the caller waits for. A child still running when the
// object goes away is killed and reaped, so none is left as a zombie.
class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the program could not be started (Error() says why); a
  // program that cannot be executed counts as not started.
  bool Start(const ProcessOptions& options);
  // Waits until the child ends or timeoutMs passes (negative: no limit).
  // True when it ended: exitCode is its exit status, or 128 + the signal
  // that ended it. False on time-out: the child keeps running.
  bool Wait(int64_t timeoutMs, int& exitCode);
  // After a Wait that answered true: the child was ended by a signal (a
  // crash or a kill), not by exiting; its exit code is then 128 + the
  // signal.
  bool Signalled() const { return signalled_; }
  // Ends the child with SIGKILL and reaps it.
  void Kill();
  int Pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && !reaped_; }
  const std::string& Error() const { return error_; }

private:
  int pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  bool signalled_ = false;
  std::string error_;
};

// Starts the program in a session of its own and lets it run unobserved: it
// is not the caller's child, so it never becomes the caller's zombie.
// Returns its pid, or -1 when it could not be started (error set; errorNumber
// set to the errno of the step that failed: the working folder, the account
// switch or the exec itself, as the child reports it, else fork or pipe).
int StartDetached(const ProcessOptions& options, std::string* error = nullptr, int* errorNumber = nullptr);

enum class RunOutcome { Finished, TimedOut, NotStarted };

// Runs the program with standard output and standard error on one pipe and
// collects everything written until the pipe closes and the child ends, for
// at most timeoutMs (negative: no limit). On time-out the child is killed,
// output keeps what was read and exitCode is -1. options.stdOut and
// options.stdErr are replaced by the pipe.
RunOutcome RunAndCapture(ProcessOptions options, int64_t timeoutMs, std::string& output, int& exitCode,
                         std::string* error = nullptr);

// Splits a Windows-style command line: blanks and tabs outside quotes
// separate words; a quote toggles grouping and is dropped (so "" alone is an
// empty word); n backslashes before a quote give n/2 backslashes, the quote
// toggling when n is even and literal when n is odd; other backslashes are
// plain; inside quotes "" is a literal quote and grouping goes on. The
// first word (the program) takes no escapes: its backslashes are plain and
// every quote toggles. Nothing is expanded.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);
// The same rules for a text of arguments only: every word takes escapes.
std::vector<std::string> SplitArguments(std::string_view arguments);

// Finds a program. A name holding "\" or "/" is a path ("\" read as "/",
// relative to the current folder unless rooted); a bare name is searched in
// the absolute folders of PATH (/usr/local/bin:/usr/bin:/bin when unset).
// When nothing executable is found and the name ends in ".exe" (any case),
// the name without it is tried the same way. Returns the absolute Linux path,
// or empty when not found. A drive prefix ("C:") is never found.
std::string FindProgram(std::string_view name);

// Finds an existing file (not a folder) for opening: name is a path in
// system or Linux form, relative ones taken beneath folder (Linux path;
// empty: the current folder). Returns its absolute Linux path, or empty.
std::string FindDocument(std::string_view name, std::string_view folder);

// The host program's absolute Linux path (/proc/self/exe) and its folder
// with a trailing "/". Empty when unreadable.
std::string HostProgramPath();
std::string HostProgramFolder();

// The host process's argument vector (/proc/self/cmdline), argv[0] first.
std::vector<std::string> HostArguments();
// Tests: replaces what HostArguments returns; null restores the real one.
void SetHostArgumentsForTest(const std::vector<std::string>* args);

// Linux capabilities by their kernel numbers.
enum class Capability : int {
  Chown = 0,
  DacOverride = 1,
  DacReadSearch = 2,
  Fowner = 3,
  Kill = 5,
  NetBindService = 10,
  NetAdmin = 12,
  SysModule = 16,
  SysPtrace = 19,
  SysAdmin = 21,
  SysBoot = 22,
  SysNice = 23,
  SysResource = 24,
  SysTime = 25,
  AuditControl = 30,
};

// Adds the capabilities to (or removes them from) the calling thread's
// effective set. True only when every one is in the permitted set and the
// kernel accepted the change. Linux keeps capabilities per thread; threads
// and children created afterwards inherit the change.
bool SetCapabilitiesEffective(const std::vector<Capability>& caps, bool enable);
// True when the capability is in the calling thread's effective set.
bool IsCapabilityEffective(Capability cap);

// Sets the affinity of every thread of the process to all the processors it
// was allowed when the library was loaded (allCpus), or to the
// lowest-numbered of those. False when the kernel refused it for any thread.
bool SetProcessAffinity(bool allCpus);
// Number of processors the calling thread may run on (0 when unknown).
int ThreadAffinityCount();

}  // namespace platform
