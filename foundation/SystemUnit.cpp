// System and process helpers on top of the platform layer.
#include <atomic>
#include "foundation/SystemUnit.h"

#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Path.h"
#include "platform/Process.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

// Negative values and 0xFFFFFFFF both become -1, so the platform calls see one form for them; 0
// and other positive values pass unchanged.
int64_t NormaliseTimeout(int64_t timeoutMs) {
  return timeoutMs < 0 || timeoutMs == 0xFFFFFFFFLL ? -1 : timeoutMs;
}

// Turns a command line (without credential suffix) into an argument vector
// whose first entry is the program's path. False when there is no program.
bool BuildProgramArguments(const std::string& command, platform::ProcessOptions& options) {
  // The remaining arguments stay as split and argv[0] alone is swapped for the found path. On
  // false options.argv may already be filled, so the caller must not start these options.
  options.argv = platform::SplitCommandLine(command);
  if (options.argv.empty()) return false;
  std::string program = platform::FindProgram(options.argv[0]);
  if (program.empty()) return false;
  options.argv[0] = program;
  return true;
}

// Prepares options from a command line that may carry a credential suffix;
// logs the account on when it does. False (nothing to run) when there is no
// program or the logon fails. The password copy is wiped either way.
bool PrepareCommand(const std::string& commandLine, platform::ProcessOptions& options,
                    platform::RunAsAccount& account) {
  std::string command;
  TCredentialSuffix credentials;
  // A "|" alone makes this true, even with nothing behind it; the logon is then tried with an
  // empty user name.
  bool hasSuffix = SplitCredentialSuffix(commandLine, command, credentials);
  bool ok = BuildProgramArguments(command, options);
  if (ok && hasSuffix) {
    // options keeps a pointer to the caller's account object, so account must outlive every use of
    // options. The callers hold both as locals until the child has been started or has ended.
    ok = platform::LogonLocalAccount(credentials.user, credentials.password, account);
    if (ok) options.account = &account;
  }
  platform::WipeString(credentials.password);
  return ok;
}

bool IsDirectoryPath(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports trouble without throwing, so a missing or unreadable path
  // simply gives false.
  return std::filesystem::is_directory(path, ec);
}

// A URL: a scheme of two or more letters, digits, "+", "-" or "." starting
// with a letter, then ":" (one letter and ":" is a drive).
bool LooksLikeUrl(std::string_view name) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  if (!IsAsciiAlnum(name[0]) || (name[0] >= '0' && name[0] <= '9')) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = name[i];
    if (!IsAsciiAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Whether the folder part of a file name (relative ones beneath folder, or
// the current folder) exists; a bare name has none and counts as existing.
bool FolderOfNameExists(const std::string& name, const std::string& folder) {
  std::string path = platform::ToLinuxPath(name);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return true;
  // The slash itself is kept, so "/a.txt" becomes "/" and path[0] below is valid. With folder
  // "/srv", "docs/a.txt" becomes "docs/" and then "/srv/docs/".
  path.resize(slash + 1);
  if (path[0] != '/') path = (folder.empty() ? std::string(".") : folder) + "/" + path;
  return IsDirectoryPath(path);
}

// One row of the table EnablePrivilege searches; the capabilities of a row are switched together
// in one call.
struct PrivilegeCapabilities {
  const char* privilege;
  std::vector<platform::Capability> caps;
};

// The Windows privileges the system asks for and the Linux capabilities
// that grant the same powers.
const PrivilegeCapabilities kPrivileges[] = {
    {"SeDebugPrivilege", {platform::Capability::SysPtrace, platform::Capability::Kill}},
    {"SeShutdownPrivilege", {platform::Capability::SysBoot}},
    {"SeBackupPrivilege", {platform::Capability::DacReadSearch}},
    {"SeRestorePrivilege",
     {platform::Capability::DacOverride, platform::Capability::Fowner, platform::Capability::Chown}},
    {"SeTakeOwnershipPrivilege", {platform::Capability::Chown, platform::Capability::Fowner}},
    {"SeSystemtimePrivilege", {platform::Capability::SysTime}},
    {"SeIncreaseBasePriorityPrivilege", {platform::Capability::SysNice}},
    {"SeIncreaseQuotaPrivilege", {platform::Capability::SysResource}},
    {"SeLoadDriverPrivilege", {platform::Capability::SysModule}},
    {"SeSecurityPrivilege", {platform::Capability::AuditControl}},
};

// A folder in the system's form with exactly one trailing "\".
std::string AsSystemFolder(const std::string& linuxFolder) {
  // Stripping before adding gives the same ending whether the folder came with no separator or
  // several. An empty text would come out as a lone "\", so GetSpecialDirectory checks for an
  // empty folder before calling.
  std::string s = platform::ToSystemPath(linuxFolder);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s + "\\";
}

// Unset, empty and relative values all give an empty text, which the caller takes as the sign to
// use its built-in folder.
std::string AbsoluteEnv(const char* name) {
  const char* v = getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

}  // namespace

// --- Processes ---------------------------------------------------------

bool SplitCredentialSuffix(const std::string& commandLine, std::string& command, TCredentialSuffix& credentials) {
  // Cleared first, so a command line without a suffix leaves no values from an earlier call.
  credentials = TCredentialSuffix();
  size_t bar = commandLine.find('|');
  if (bar == std::string::npos) {
    command = Trim(commandLine);
    return false;
  }
  // Example: "tool -x | ann;HOME;pw | more" gives command "tool -x", user "ann", domain "HOME" and
  // password "pw"; the text from the second "|" on is dropped. The first "|" splits even inside
  // quotes. Fields are trimmed, so a password cannot carry ";", "|" or blanks at its ends through
  // this form.
  command = Trim(commandLine.substr(0, bar));
  std::string rest = commandLine.substr(bar + 1);
  size_t next = rest.find('|');
  if (next != std::string::npos) rest.resize(next);
  credentials.user = GetFieldByIndex(rest, 0, ';');
  credentials.domain = GetFieldByIndex(rest, 1, ';');
  credentials.password = GetFieldByIndex(rest, 2, ';');
  platform::WipeString(rest);
  return true;
}

namespace {

// Starts the prepared child and waits up to timeoutMs; on time-out it is
// killed (exitCode -1).
TProgramEnd StartAndWaitEnd(const platform::ProcessOptions& options, int& exitCode, int64_t timeoutMs) {
  platform::ChildProcess child;
  if (!child.Start(options)) return TProgramEnd::NotStarted;
  // exitCode is written only after a successful wait. The -1 seen after a failed start or a
  // time-out was put there by the callers, which must set it before calling.
  int code = -1;
  if (child.Wait(NormaliseTimeout(timeoutMs), code)) {
    exitCode = code;
    return child.Signalled() ? TProgramEnd::Signalled : TProgramEnd::Exited;
  }
  child.Kill();
  return TProgramEnd::TimedOut;
}

// The same, true when the program ended in time (exited or signalled).
bool StartAndWait(const platform::ProcessOptions& options, int& exitCode, int64_t timeoutMs) {
  // A child ended by a signal also gives true here; RunProcessToEnd is the call that keeps the two
  // endings apart.
  const TProgramEnd end = StartAndWaitEnd(options, exitCode, timeoutMs);
  return end == TProgramEnd::Exited || end == TProgramEnd::Signalled;
}

}  // namespace

bool RunProcessAndWait(const std::string& commandLine, int& exitCode, int showWindow, int64_t timeoutMs,
                       bool noWait) {
  (void)showWindow;
  // Set before the first step that can fail, so each early return leaves -1.
  exitCode = -1;
  platform::ProcessOptions options;
  platform::RunAsAccount account;
  if (!PrepareCommand(commandLine, options, account)) return false;
  if (noWait) {
    // Unobserved: it must not hold on to the host's output either.
    options.stdOut = platform::kStdNull;
    options.stdErr = platform::kStdNull;
    // The start result is not passed on: with noWait the function returns false and leaves
    // exitCode at -1 whether or not the child started, so callers must not read that false as a
    // failure.
    platform::StartDetached(options);
    return false;
  }
  return StartAndWait(options, exitCode, timeoutMs);
}

// Works like RunProcessAndWait without its noWait mode, but returns the kind of ending, so a
// caller can tell a failed start from a time-out or a signal.
TProgramEnd RunProcessToEnd(const std::string& commandLine, int& exitCode, int64_t timeoutMs) {
  exitCode = -1;
  platform::ProcessOptions options;
  platform::RunAsAccount account;
  if (!PrepareCommand(commandLine, options, account)) return TProgramEnd::NotStarted;
  return StartAndWaitEnd(options, exitCode, timeoutMs);
}

// Takes arguments that are already separated: nothing is split and no "|" suffix is looked for, so
// an argument containing blanks or "|" reaches the program whole. A null credentials means no
// account is set.
bool RunProgramAndWait(const std::vector<std::string>& argv, const TCredentialSuffix* credentials, int& exitCode,
                       int64_t timeoutMs) {
  exitCode = -1;
  if (argv.empty()) return false;
  platform::ProcessOptions options;
  options.argv = argv;
  options.argv[0] = platform::FindProgram(argv[0]);
  if (options.argv[0].empty()) return false;
  platform::RunAsAccount account;
  if (credentials) {
    // The caller's structure is const and keeps its password; the logon works on this local copy,
    // which is wiped before the result is tested so that both outcomes clear it.
    std::string password = credentials->password;
    const bool ok = platform::LogonLocalAccount(credentials->user, password, account);
    platform::WipeString(password);
    if (!ok) return false;
    options.account = &account;
  }
  return StartAndWait(options, exitCode, timeoutMs);
}

bool RunProcessCaptureOutput(const std::string& commandLine, int& exitCode, int showWindow, std::string& output,
                             int64_t timeoutMs) {
  (void)showWindow;
  output.clear();
  // Starts at 0 here, not at -1 as in the other run functions. After a false result, 0 means the
  // program was not started and -1 that it timed out.
  exitCode = 0;
  platform::ProcessOptions options;
  platform::RunAsAccount account;
  if (!PrepareCommand(commandLine, options, account)) return false;
  int code = 0;
  switch (platform::RunAndCapture(options, NormaliseTimeout(timeoutMs), output, code)) {
    case platform::RunOutcome::Finished: exitCode = code; return true;
    case platform::RunOutcome::TimedOut: exitCode = -1; return false;
    case platform::RunOutcome::NotStarted: break;
  }
  return false;
}

int ShellExecuteFile(intptr_t window, const std::string& operation, const std::string& ansiFileName,
                     const std::string& ansiParameters, const std::string& ansiDirectory, int showCommand) {
  (void)window;
  (void)showCommand;
  // 8-bit texts, as the file layer takes them: Linux names and arguments
  // are UTF-8.
  const std::string fileName = platform::AnsiToUtf8(ansiFileName);
  const std::string parameters = platform::AnsiToUtf8(ansiParameters);
  const std::string directory = platform::AnsiToUtf8(ansiDirectory);
  std::string verb = LowerCase(Trim(operation));
  // Only an empty verb or "open", in either case and with blanks around it, is carried out;
  // another verb such as "print" ends here before any file is looked up.
  if (!verb.empty() && verb != "open") return kShellNoAssociation;
  if (fileName.empty() || platform::HasDrivePrefix(fileName)) return kShellFileNotFound;

  platform::ProcessOptions options;
  options.stdOut = platform::kStdNull;
  options.stdErr = platform::kStdNull;
  if (!directory.empty()) {
    options.workingDir = platform::ToLinuxPath(directory);
    // Tested before the start so that a missing working folder gets its own result code and is not
    // mixed up with a missing file.
    if (!IsDirectoryPath(options.workingDir)) return kShellPathNotFound;
  }

  // A program is tried first and gets the parameters. A name that is no program is treated as a
  // document or URL and handed to xdg-open, and the parameters are then not used.
  std::string program = platform::FindProgram(fileName);
  if (!program.empty()) {
    options.argv = platform::SplitArguments(parameters);
    // The parameters are split on their own and the program path is put in front afterwards, so a
    // path containing blanks stays one argument.
    options.argv.insert(options.argv.begin(), program);
  } else {
    std::string target = platform::FindDocument(fileName, options.workingDir);
    if (target.empty()) {
      // A name that is neither a document nor a URL fails here. If its folder exists the file is
      // reported missing, otherwise the path: "docs/a.txt" without a "docs" folder gives
      // kShellPathNotFound.
      if (!LooksLikeUrl(fileName))
        return FolderOfNameExists(fileName, options.workingDir) ? kShellFileNotFound : kShellPathNotFound;
      target = fileName;
    }
    std::string opener = platform::FindProgram("xdg-open");
    if (opener.empty()) return kShellNoAssociation;
    options.argv = {opener, target};
  }
  int errorNumber = 0;
  if (platform::StartDetached(options, nullptr, &errorNumber) > 0) return kShellStarted;
  switch (errorNumber) {
    case EACCES:
    case EPERM: return kShellAccessDenied;
    case ENOENT:
    case ENOTDIR:
      // The folder checked above went away before the child could enter it.
      if (!options.workingDir.empty() && !IsDirectoryPath(options.workingDir)) return kShellPathNotFound;
      // The program was found earlier, so a "not found" error at this point has another cause;
      // Linux reports ENOENT, for example, when the interpreter named in a script's first line is
      // missing.
      return kShellBadFormat;
    default: return kShellBadFormat;
  }
}

// --- Versions and names ------------------------------------------------

int64_t VersionToNumber(const std::string& version) {
  int64_t a = TextToInteger(GetFieldByIndex(version, 0, '.'));
  int64_t b = TextToInteger(GetFieldByIndex(version, 1, '.'));
  // The third field may carry a suffix number after "-", so it is split once more; further dotted
  // fields are ignored.
  std::string third = GetFieldByIndex(version, 2, '.');
  int64_t c = TextToInteger(GetFieldByIndex(third, 0, '-'));
  int64_t d = TextToInteger(GetFieldByIndex(third, 1, '-'));
  // Example: "2.5.13-4" gives 2000000 + 50000 + 1300 + 4 = 2051304. The order of versions holds
  // only while the second, third and suffix numbers stay below 100: "1.100" and "2.0" both give
  // 2000000.
  return a * 1000000 + b * 10000 + c * 100 + d;
}

bool IsVersionAtLeast(const std::string& version1, const std::string& version2, bool compareSuffix) {
  int64_t n1 = VersionToNumber(GetTokenByIndex(version1, 0, ' '));
  int64_t n2 = VersionToNumber(GetTokenByIndex(version2, 0, ' '));
  // The number before the first blank decides; the words after it matter only when the numbers are
  // equal and compareSuffix is set.
  if (!compareSuffix || n1 != n2) return n1 >= n2;
  std::string word1 = GetTokenByIndex(version1, 1, ' ');
  std::string word2 = GetTokenByIndex(version2, 1, ' ');
  // A version without a word ranks above the same version with one: "2.1" is at least "2.1 beta",
  // but not the reverse. Two words compare by bytes, so "beta" is at least "alpha", while upper
  // case sorts before lower case.
  if (word1.empty()) return true;
  if (word2.empty()) return false;
  return word1 >= word2;  // byte order
}

// Signs, blanks, decimal points and an "0x" prefix give false. The length is not limited, so true
// does not promise that the number fits an integer type.
bool IsNumericText(const std::string& s, bool allowHex) {
  if (s.empty()) return false;
  for (char c : s) {
    bool digit = c >= '0' && c <= '9';
    bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !(allowHex && hex)) return false;
  }
  return true;
}

// Example: "//ann@files:21/x" gives "files:21"; the port stays. A text without "//" gives an empty
// host.
std::string GetHostFromUrl(const std::string& url) {
  size_t p = url.find("//");
  if (p == std::string::npos) return {};
  std::string host = url.substr(p + 2);
  size_t slash = host.find('/');
  if (slash != std::string::npos) host.resize(slash);
  // Looked for after the path was cut off, so an "@" in the path cannot be taken for the end of
  // the user part.
  size_t at = host.find('@');
  if (at != std::string::npos) host.erase(0, at + 1);
  return host;
}

// Every entry needs a blank on both sides, including the first and the last: the lookup searches
// for the suffix wrapped in blanks, so that part of an entry cannot match.
const char* const SecondLevelSuffixes =
    " co.uk com.au net.au org.uk org.au me.uk com.cn asn.au uk.com net.nz id.au us.com eu.com co.nz ";

// Reduces the input to a bare lower-case host name, then keeps its last two labels, or three when
// the last two form a suffix from SecondLevelSuffixes.
std::string GetRegistrableDomain(const std::string& hostOrUrl) {
  std::string s = LowerCase(hostOrUrl);
  if (s.size() <= 1) return s;
  size_t scheme = s.find("://");
  if (scheme != std::string::npos) s.erase(0, scheme + 3);
  size_t slash = s.find('/');
  if (slash != std::string::npos) s.resize(slash);
  if (s.find('@') != std::string::npos) s = GetFieldByIndex(s, 1, '@');
  // The port is cut after the user part is gone; in "ann:pw@host" the first colon would otherwise
  // end the text too early.
  size_t colon = s.find(':');
  if (colon != std::string::npos) s.resize(colon);
  while (!s.empty() && !IsAsciiAlnum(s.back())) s.pop_back();
  SanitizeHostName(s);

  size_t dots = 0;
  for (char c : s) dots += c == '.';
  size_t keep = 2;
  // With two dots or more both searches from the right find one, so last - 1 and before + 1 are
  // valid positions.
  if (dots >= 2) {
    size_t last = s.rfind('.');
    size_t before = s.rfind('.', last - 1);
    std::string lastTwo = " " + s.substr(before + 1) + " ";
    if (std::string(SecondLevelSuffixes).find(lastTwo) != std::string::npos) keep = 3;
  }
  // Too few dots means there is nothing to cut: "shop.co.uk" has two where three are needed and is
  // returned whole. This test also ensures that each turn of the loop below finds a dot.
  if (dots < keep) return s;
  size_t cut = std::string::npos;
  // Steps leftwards one dot per turn. For "a.shop.co.uk" keep is 3, cut goes 9, 6, 1, and the text
  // from position 2 is "shop.co.uk".
  for (size_t i = 0; i < keep; ++i) cut = s.rfind('.', cut == std::string::npos ? cut : cut - 1);
  return s.substr(cut + 1);
}

// Turns foreign bytes into dots and then merges runs of dots, so "a_.b" becomes "a..b" and then
// "a.b". A single dot at either end stays.
void SanitizeHostName(std::string& host) {
  for (char& c : host)
    if (!(c == '-' || c == '.' || IsAsciiAlnum(c))) c = '.';
  // A hyphen in the last label is taken as a dot: "my-shop-com" becomes "my-shop.com". In
  // "my-shop.com" the hyphen stands before the last dot and stays. At most one hyphen is changed
  // per call.
  size_t dash = host.rfind('-');
  size_t dot = host.rfind('.');
  if (dash != std::string::npos && (dot == std::string::npos || dash > dot)) host[dash] = '.';
  size_t p;
  while ((p = host.find("..")) != std::string::npos) host.erase(p, 1);
}

// --- Folders, libraries and accounts -----------------------------------

std::string GetSpecialDirectory(int kind, bool noFallback, bool utf8) {
  (void)utf8;  // names are bytes either way
  // A longer result is discarded, not cut, since a shortened path would name another folder. The
  // limit counts the trailing "\" and applies to the fallback folder too.
  constexpr size_t kMaxLength = 255;
  std::string folder;
  // Kinds 1 and 2 give the same folder. Another kind leaves folder empty and so ends in the host
  // program's folder, or in an empty text with noFallback.
  if (kind == 0) {
    folder = AbsoluteEnv("TMPDIR");
    if (folder.empty()) folder = "/tmp";
  } else if (kind == 1 || kind == 2) {
    folder = AbsoluteEnv("TOLVANE_SYSTEMDIR");
    if (folder.empty()) folder = "/etc";
  }
  std::string result = folder.empty() ? std::string() : AsSystemFolder(folder);
  if (result.size() > kMaxLength) result.clear();
  if (result.empty() && !noFallback) {
    std::string host = platform::HostProgramFolder();
    // Even with the fallback allowed the result can be empty, when the host folder is unknown or
    // too long.
    if (!host.empty()) result = AsSystemFolder(host);
    if (result.size() > kMaxLength) result.clear();
  }
  return result;
}

std::string GetTempDirectory(bool noFallback, bool utf8) { return GetSpecialDirectory(0, noFallback, utf8); }

std::string GetSystemDirectoryPath(bool noFallback, bool utf8) { return GetSpecialDirectory(2, noFallback, utf8); }

platform::LibraryHandle LoadLibraryFromModuleDir(const std::string& fileName) {
  if (fileName.empty() || platform::HasDrivePrefix(fileName)) return nullptr;
  std::string path = platform::ToLinuxPath(fileName);
  // A relative name is tied to the host program's folder and is not passed on as a bare name. The
  // two parts are joined without a separator, so the folder has to end in "/".
  if (path[0] != '/') {
    std::string folder = platform::HostProgramFolder();
    if (folder.empty()) return nullptr;
    path = folder + path;
  }
  return platform::OpenLibrary(path);
}

// The domain has no influence: the same user and password get the same answer whatever domain is
// given.
bool VerifyWindowsLogon(const std::string& user, const std::string& domain, const std::string& password) {
  (void)domain;
  return platform::CheckLocalLogon(user, password);
}

bool MapNetworkShare(const std::string& remoteName, const std::string& user, const std::string& password) {
  (void)remoteName;
  (void)user;
  (void)password;
  // No mapping is attempted; callers must be ready for this failure on every call.
  return false;
}

bool EnablePrivilege(const std::string& privilegeName, bool enable) {
  std::string name = LowerCase(Trim(privilegeName));
  // Names match without regard to ASCII case or surrounding blanks. An unlisted name returns false
  // and changes no capability.
  for (const auto& p : kPrivileges)
    if (name == LowerCase(p.privilege)) return platform::SetCapabilitiesEffective(p.caps, enable);
  return false;
}

void SetProcessCpuAffinity(bool useAllCpus) {
  // TOLVANE_KEEP_AFFINITY (any value but "" and "0") leaves the processors
  // to whoever started the process: a service manager, or a test run that
  // spreads its processes over the machine.
  const char* keep = std::getenv("TOLVANE_KEEP_AFFINITY");
  if (keep && *keep && std::string_view(keep) != "0") return;
  platform::SetProcessAffinity(useAllCpus);
}

namespace {
// Goes from false to true and is not set back; atomic, so one thread may declare the host while
// others ask.
std::atomic<bool> gServiceHost{false};
}

void DeclareServiceHost() { gServiceHost = true; }

// The flag wins; without it the environment is read on each call. A value other than "" and "0"
// counts as a declaration, so even "false" does.
bool IsServiceHost() {
  if (gServiceHost) return true;
  const char* declared = std::getenv("TOLVANE_SERVICE_HOST");
  return declared && *declared && std::string_view(declared) != "0";
}

// --- Time and pacing ---------------------------------------------------

int64_t DateTimeToUnixSeconds(platform::TDateTime dateTime) {
  // Through whole milliseconds, so that a time stored as a day fraction is
  // not cut a second short by binary rounding.
  double ms = std::round((dateTime - platform::kUnixEpochDays) * platform::kMsPerDay);
  // Must come before the range tests: a NaN fails both comparisons and would reach the integer
  // cast, which is undefined for it.
  if (!std::isfinite(ms)) return 0;
  // The bounds lie just inside the 64-bit range, so the cast below cannot overflow; times beyond
  // them get the largest or smallest whole second.
  if (ms >= 9.2e18) return INT64_MAX / 1000;
  if (ms <= -9.2e18) return INT64_MIN / 1000;
  // The division cuts towards zero: 1500 ms gives 1, and -1500 ms gives -1, not -2.
  return int64_t(ms) / 1000;
}

// Each call waits out the time booked by the call before it and then books its own amount. At 1000
// bytes per second, 500 bytes set nextTick 500 ms ahead, and a call 200 ms later sleeps 300 ms.
// limit is read and written without a lock, so threads must not share one unguarded.
void WaitForBandwidth(int64_t amount, TBandwidthLimit& limit) {
  if (limit.bytesPerSecond <= 0) return;
  int64_t now = platform::MonotonicMs();
  if (now < limit.nextTick) {
    platform::SleepMs(limit.nextTick - now);
    // The clock is read again because a sleep can last longer than asked; booking from the old
    // time would let the next call through too early.
    now = platform::MonotonicMs();
  }
  if (amount < 0) amount = 0;
  // Counted from now and not from the old nextTick, so idle time is not saved up for a later
  // burst. The division drops parts of a millisecond: 5 bytes at 10000 per second book 0 ms.
  limit.nextTick = now + amount * 1000 / limit.bytesPerSecond;
}

bool GetCommandLineSwitch(const std::string& name, std::string& value, bool caseSensitive) {
  std::vector<std::string> args = platform::HostArguments();
  std::string wanted = caseSensitive ? name : LowerCase(name);
  // Starts at 1 to pass over the program name; the first matching switch wins and later repeats
  // are ignored.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() <= 1 || (arg[0] != '-' && arg[0] != '/')) continue;
    std::string rest = arg.substr(1);
    // Removes a second marker, so "--port" and "-port" name the same switch; name must be passed
    // without a marker.
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '/')) rest.erase(0, 1);
    std::string switchName, switchValue;
    // The first "=" splits, so "-a=b=c" gives the value "b=c".
    size_t eq = rest.find('=');
    if (eq != std::string::npos) {
      switchName = rest.substr(0, eq);
      switchValue = rest.substr(eq + 1);
    } else {
      switchName = rest;
      // The next argument is taken as the value even if it looks like a switch, and it is not
      // skipped: in "-v -port 5" the value of "v" is "-port", and "port" still finds "5". A switch
      // in last place gives true with an empty value.
      switchValue = i + 1 < args.size() ? args[i + 1] : std::string();
    }
    if (!caseSensitive) switchName = LowerCase(switchName);
    if (switchName == wanted) {
      value = switchValue;
      return true;
    }
  }
  // A caller's preset default does not survive a missing switch, so it has to be applied after a
  // false result.
  value.clear();
  return false;
}

bool IsWindowsNT() { return true; }
