// System and process helpers: starting programs (waiting, capturing their
// output, optionally under another local account), version numbers, host
// and domain names from addresses and URLs, the special folders, libraries
// beside the host program, logon checks, privileges and CPU affinity,
// command-line switches of the host process, Unix time and the pacing of
// socket traffic to a byte rate.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Library.h"

// --- Processes ---------------------------------------------------------

// Time-out value meaning "wait without limit" (any negative value, or the
// Windows INFINITE value 0xFFFFFFFF, means the same).
constexpr int64_t kInfiniteTimeout = -1;
// Default limit of RunProcessCaptureOutput.
constexpr int64_t kDefaultCaptureTimeoutMs = 60000;

// A command line may end in "|user;domain;password": the command then runs
// under that local account after a PAM logon check (the domain is not used).
// Splits it off: command receives the text before the first "|" (trimmed);
// the fields are read from the text after it up to a further "|", each
// trimmed. False when the command line holds no "|".
struct TCredentialSuffix {
  std::string user;
  std::string domain;
  std::string password;
};
bool SplitCredentialSuffix(const std::string& commandLine, std::string& command, TCredentialSuffix& credentials);

// Starts the command line (split Windows-style, never through a shell; see
// platform/Process.h for the program lookup). exitCode starts at -1.
// noWait: the program is started detached and the result is False.
// Otherwise waits up to timeoutMs: True with exitCode when it ended in time;
// on time-out the program is killed and the result is False (exitCode -1).
// With a credential suffix a failed logon runs nothing and gives False.
// showWindow is accepted for callers and has no meaning here.
bool RunProcessAndWait(const std::string& commandLine, int& exitCode, int showWindow, int64_t timeoutMs,
                       bool noWait);

// How a program that RunProcessToEnd waited for ended.
enum class TProgramEnd { Exited, Signalled, TimedOut, NotStarted };
// RunProcessAndWait, waiting, telling how the program ended: Exited with its
// exit code; Signalled (a crash or a kill; exitCode 128 + the signal);
// TimedOut (killed at timeoutMs; exitCode -1); NotStarted (exitCode -1).
// An exit whose status was lost counts as Exited with exitCode -1.
TProgramEnd RunProcessToEnd(const std::string& commandLine, int& exitCode, int64_t timeoutMs);

// The argument-vector form of RunProcessAndWait, waiting: argv[0] is the
// program (looked up as FindProgram does), the other entries reach it as
// they are. With credentials the program runs under that local account after
// the logon check; a failed logon runs nothing. True with exitCode when it
// ended within timeoutMs; on time-out it is killed and the answer is False
// with exitCode -1; not started: False, exitCode -1.
bool RunProgramAndWait(const std::vector<std::string>& argv, const TCredentialSuffix* credentials, int& exitCode,
                       int64_t timeoutMs);

// Runs the command line with standard output and standard error on one pipe
// (standard input empty) and returns in output everything it wrote. True
// when it was started and ended within timeoutMs; exitCode is then its exit
// code. On time-out the program is killed, output keeps what was read and
// the result is False with exitCode -1. Not started: False, exitCode 0.
bool RunProcessCaptureOutput(const std::string& commandLine, int& exitCode, int showWindow, std::string& output,
                             int64_t timeoutMs = kDefaultCaptureTimeoutMs);

// ShellExecuteFile's results: above 32 started; else the error.
constexpr int kShellStarted = 42;
constexpr int kShellFileNotFound = 2;    // no such file or program
constexpr int kShellPathNotFound = 3;    // the file's folder or the directory is missing
constexpr int kShellAccessDenied = 5;    // the start was refused for want of permission
constexpr int kShellBadFormat = 11;      // it could not be executed (not a program, bad interpreter)
constexpr int kShellNoAssociation = 31;  // unknown verb, or nothing to open it with

// Opens a document or starts a program, detached, never through a shell. An
// executable fileName (a bare name searched in PATH) is started with
// parameters (split Windows-style) in directory (empty: the caller's
// folder); any other existing file, and a URL ("scheme:..."), is handed to
// xdg-open. Only the default verb (empty or "open") is known. window and
// showCommand are ignored. The start's errno decides the error code.
// fileName, parameters and directory are 8-bit text (Windows-1252): they
// reach the file system and the program as UTF-8.
int ShellExecuteFile(intptr_t window, const std::string& operation, const std::string& fileName,
                     const std::string& parameters, const std::string& directory, int showCommand);

// --- Versions and names ------------------------------------------------

// a.b.c-d (optionally followed by a blank and a word) as
// a*1000000 + b*10000 + c*100 + d; missing or bad parts count as 0.
int64_t VersionToNumber(const std::string& version);
// version1 >= version2 by number; with compareSuffix and equal numbers the
// words after the version decide (no word counts as newest).
bool IsVersionAtLeast(const std::string& version1, const std::string& version2, bool compareSuffix);
// True when s is not empty and only digits (with allowHex also A-F, a-f).
bool IsNumericText(const std::string& s, bool allowHex);
// Host of a URL: the text after the first "//" up to the next "/", without a
// user part; a port stays. Empty without "//".
std::string GetHostFromUrl(const std::string& url);
// Two-label public suffixes under which a registrable domain keeps three
// labels; each entry has a blank on both sides.
extern const char* const SecondLevelSuffixes;
// The registrable domain of a host name or URL ("mail.example.co.uk" gives
// "example.co.uk"), lower case.
std::string GetRegistrableDomain(const std::string& hostOrUrl);
// Replaces every character other than "-", ".", digits and ASCII letters
// with "."; a last "-" after the last "." becomes "."; ".." runs become ".".
void SanitizeHostName(std::string& host);

// --- Folders, libraries and accounts -----------------------------------

// Special folders in the system's path form with one trailing "\":
// kind 0 the temporary folder ($TMPDIR, else /tmp); kinds 1 (Windows
// folder) and 2 (system folder): $TOLVANE_SYSTEMDIR, else /etc. When that
// is empty or longer than 255 characters, the host program's folder,
// unless noFallback (then empty). Names are bytes and pass unchanged with
// or without utf8.
std::string GetSpecialDirectory(int kind, bool noFallback, bool utf8);
std::string GetTempDirectory(bool noFallback, bool utf8);
std::string GetSystemDirectoryPath(bool noFallback, bool utf8);

// Loads a library: a relative fileName (with or without a folder part) is
// taken beneath the host program's folder, an absolute one as it is; only
// that folder is searched ("X.dll" as "X.so", then "libX.so"). The current
// folder is not changed. Null when nothing loads.
platform::LibraryHandle LoadLibraryFromModuleDir(const std::string& fileName);

// True when the local account accepts the password (PAM service "tolvane").
// The domain is not used: accounts are the machine's own.
bool VerifyWindowsLogon(const std::string& user, const std::string& domain, const std::string& password);

// Mapping a network share needs root mount tools on Linux: always False.
bool MapNetworkShare(const std::string& remoteName, const std::string& user, const std::string& password);

// Switches the Linux capabilities that stand for a Windows privilege
// (table in SystemUnit.cpp, names in any case) in the calling thread's
// effective set. True when all are permitted and the change was accepted;
// False for an unknown name.
bool EnablePrivilege(const std::string& privilegeName, bool enable);

// Every thread of the process on all the processors it was started with, or
// on the first of those only; nothing when TOLVANE_KEEP_AFFINITY is set.
void SetProcessCpuAffinity(bool useAllCpus);

// Marks the calling process as a service host of the server: only such a
// process has the settings' processor affinity applied when it loads them.
// The environment variable TOLVANE_SERVICE_HOST (any value but "" and "0")
// declares it as well, for a service started by a manager. Any other program
// that loads the library keeps the processors it was started with.
void DeclareServiceHost();
bool IsServiceHost();

// --- Time and pacing ---------------------------------------------------

// Whole seconds since 1970-01-01 00:00 of the date-time as given (no zone
// conversion), cut towards zero.
int64_t DateTimeToUnixSeconds(platform::TDateTime dateTime);

// A byte rate limit (0 = none) and the monotonic millisecond tick before
// which the next transfer may not start. The socket's owner serialises use.
struct TBandwidthLimit {
  int32_t bytesPerSecond = 0;
  int64_t nextTick = 0;
};
// Sleeps until the limit's next tick, then sets it to now + the time the
// amount takes at the rate. Nothing happens without a rate.
void WaitForBandwidth(int64_t amount, TBandwidthLimit& limit);

// Looks for "-name", "/name", "--name" or "//name" among the host process's
// arguments (from the second on), with the value after "=" or else in the
// next argument. False with an empty value when absent.
bool GetCommandLineSwitch(const std::string& name, std::string& value, bool caseSensitive);

// Always True: the system runs as on the Windows NT family.
bool IsWindowsNT();
