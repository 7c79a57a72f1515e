// System and process helpers on top of the platform layer.
#include "foundation/SystemUnit.h"

#include "platform/Clock.h"
#include "platform/Path.h"
#include "platform/Process.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// Small text helpers with the system's rules: trimmed means every code of
// 32 or less removed at both ends; lower case folds A-Z only.
std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return s;
}

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Field number index (0-based) of s split at sep, input and field trimmed;
// with mergeSeparators runs of sep count as one.
std::string Field(std::string s, int index, char sep, bool mergeSeparators = false) {
  if (mergeSeparators) {
    std::string merged;
    for (char c : s)
      if (!(c == sep && !merged.empty() && merged.back() == sep)) merged.push_back(c);
    s = merged;
  }
  s = Trimmed(s);
  if (s.empty() || index < 0) return {};
  size_t start = 0;
  for (int i = 0; i < index; ++i) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) return {};
    start = p + 1;
  }
  size_t end = s.find(sep, start);
  return Trimmed(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// The platform's integer reader: leading blanks, a sign, decimal or
// hexadecimal ("$", "x", "0x"); digits before a bad character count, without
// the sign. Reading stops before a digit that would overflow 32 bits.
int32_t TextToInteger(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int base = 10;
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return int32_t(value);  // a bad character: the digits so far, no sign
    int64_t next = value * base + d;
    if (next > INT32_MAX) return int32_t(value);
    value = next;
  }
  return int32_t(negative ? -value : value);
}

int64_t NormaliseTimeout(int64_t timeoutMs) {
  return timeoutMs < 0 || timeoutMs == 0xFFFFFFFFLL ? -1 : timeoutMs;
}

// Turns a command line (without credential suffix) into an argument vector
// whose first entry is the program's path. False when there is no program.
bool BuildProgramArguments(const std::string& command, platform::ProcessOptions& options) {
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
  bool hasSuffix = SplitCredentialSuffix(commandLine, command, credentials);
  bool ok = BuildProgramArguments(command, options);
  if (ok && hasSuffix) {
    ok = platform::LogonLocalAccount(credentials.user, credentials.password, account);
    if (ok) options.account = &account;
  }
  platform::WipeString(credentials.password);
  return ok;
}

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
  std::string s = platform::ToSystemPath(linuxFolder);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s + "\\";
}

std::string AbsoluteEnv(const char* name) {
  const char* v = getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

}  // namespace

// --- Processes ---------------------------------------------------------

bool SplitCredentialSuffix(const std::string& commandLine, std::string& command, TCredentialSuffix& credentials) {
  credentials = TCredentialSuffix();
  size_t bar = commandLine.find('|');
  if (bar == std::string::npos) {
    command = Trimmed(commandLine);
    return false;
  }
  command = Trimmed(commandLine.substr(0, bar));
  std::string rest = commandLine.substr(bar + 1);
  size_t next = rest.find('|');
  if (next != std::string::npos) rest.resize(next);
  credentials.user = Field(rest, 0, ';');
  credentials.domain = Field(rest, 1, ';');
  credentials.password = Field(rest, 2, ';');
  platform::WipeString(rest);
  return true;
}

bool RunProcessAndWait(const std::string& commandLine, int& exitCode, int showWindow, int64_t timeoutMs,
                       bool noWait) {
  (void)showWindow;
  exitCode = -1;
  platform::ProcessOptions options;
  platform::RunAsAccount account;
  if (!PrepareCommand(commandLine, options, account)) return false;
  if (noWait) {
    // Unobserved: it must not hold on to the host's output either.
    options.stdOut = platform::kStdNull;
    options.stdErr = platform::kStdNull;
    platform::StartDetached(options);
    return false;
  }
  platform::ChildProcess child;
  if (!child.Start(options)) return false;
  int code = -1;
  if (child.Wait(NormaliseTimeout(timeoutMs), code)) {
    exitCode = code;
    return true;
  }
  child.Kill();
  return false;
}

bool RunProcessCaptureOutput(const std::string& commandLine, int& exitCode, int showWindow, std::string& output,
                             int64_t timeoutMs) {
  (void)showWindow;
  output.clear();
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

int ShellExecuteFile(intptr_t window, const std::string& operation, const std::string& fileName,
                     const std::string& parameters, const std::string& directory, int showCommand) {
  (void)window;
  (void)showCommand;
  constexpr int kStarted = 42, kNotFound = 2, kNoAssociation = 31;
  std::string verb = LowerAscii(Trimmed(operation));
  if (!verb.empty() && verb != "open") return kNoAssociation;
  if (fileName.empty() || platform::HasDrivePrefix(fileName)) return kNotFound;

  platform::ProcessOptions options;
  options.stdOut = platform::kStdNull;
  options.stdErr = platform::kStdNull;
  if (!directory.empty()) options.workingDir = platform::ToLinuxPath(directory);

  std::string program = platform::FindProgram(fileName);
  if (!program.empty()) {
    options.argv = platform::SplitCommandLine(parameters);
    options.argv.insert(options.argv.begin(), program);
  } else {
    std::string document = platform::FindDocument(fileName, options.workingDir);
    if (document.empty()) return kNotFound;
    std::string opener = platform::FindProgram("xdg-open");
    if (opener.empty()) return kNoAssociation;
    options.argv = {opener, document};
  }
  return platform::StartDetached(options) > 0 ? kStarted : kNoAssociation;
}

// --- Versions and names ------------------------------------------------

int64_t VersionToNumber(const std::string& version) {
  int64_t a = TextToInteger(Field(version, 0, '.'));
  int64_t b = TextToInteger(Field(version, 1, '.'));
  std::string third = Field(version, 2, '.');
  int64_t c = TextToInteger(Field(third, 0, '-'));
  int64_t d = TextToInteger(Field(third, 1, '-'));
  return a * 1000000 + b * 10000 + c * 100 + d;
}

bool IsVersionAtLeast(const std::string& version1, const std::string& version2, bool compareSuffix) {
  int64_t n1 = VersionToNumber(Field(version1, 0, ' ', true));
  int64_t n2 = VersionToNumber(Field(version2, 0, ' ', true));
  if (!compareSuffix || n1 != n2) return n1 >= n2;
  std::string word1 = Field(version1, 1, ' ', true);
  std::string word2 = Field(version2, 1, ' ', true);
  if (word1.empty()) return true;
  if (word2.empty()) return false;
  return word1 >= word2;  // byte order
}

bool IsNumericText(const std::string& s, bool allowHex) {
  if (s.empty()) return false;
  for (char c : s) {
    bool digit = c >= '0' && c <= '9';
    bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !(allowHex && hex)) return false;
  }
  return true;
}

std::string GetHostFromUrl(const std::string& url) {
  size_t p = url.find("//");
  if (p == std::string::npos) return {};
  std::string host = url.substr(p + 2);
  size_t slash = host.find('/');
  if (slash != std::string::npos) host.resize(slash);
  size_t at = host.find('@');
  if (at != std::string::npos) host.erase(0, at + 1);
  return host;
}

const char* const SecondLevelSuffixes =
    " co.uk com.au net.au org.uk org.au me.uk com.cn asn.au uk.com net.nz id.au us.com eu.com co.nz ";

std::string GetRegistrableDomain(const std::string& hostOrUrl) {
  std::string s = LowerAscii(hostOrUrl);
  if (s.size() <= 1) return s;
  size_t scheme = s.find("://");
  if (scheme != std::string::npos) s.erase(0, scheme + 3);
  size_t slash = s.find('/');
  if (slash != std::string::npos) s.resize(slash);
  if (s.find('@') != std::string::npos) s = Field(s, 1, '@');
  size_t colon = s.find(':');
  if (colon != std::string::npos) s.resize(colon);
  while (!s.empty() && !IsAsciiAlnum(s.back())) s.pop_back();
  SanitizeHostName(s);

  size_t dots = 0;
  for (char c : s) dots += c == '.';
  size_t keep = 2;
  if (dots >= 2) {
    size_t last = s.rfind('.');
    size_t before = s.rfind('.', last - 1);
    std::string lastTwo = " " + s.substr(before + 1) + " ";
    if (std::string(SecondLevelSuffixes).find(lastTwo) != std::string::npos) keep = 3;
  }
  if (dots < keep) return s;
  size_t cut = std::string::npos;
  for (size_t i = 0; i < keep; ++i) cut = s.rfind('.', cut == std::string::npos ? cut : cut - 1);
  return s.substr(cut + 1);
}

void SanitizeHostName(std::string& host) {
  for (char& c : host)
    if (!(c == '-' || c == '.' || IsAsciiAlnum(c))) c = '.';
  size_t dash = host.rfind('-');
  size_t dot = host.rfind('.');
  if (dash != std::string::npos && (dot == std::string::npos || dash > dot)) host[dash] = '.';
  size_t p;
  while ((p = host.find("..")) != std::string::npos) host.erase(p, 1);
}

// --- Folders, libraries and accounts -----------------------------------

std::string GetSpecialDirectory(int kind, bool noFallback, bool utf8) {
  (void)utf8;  // names are bytes either way
  constexpr size_t kMaxLength = 255;
  std::string folder;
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
  if (path[0] != '/') {
    std::string folder = platform::HostProgramFolder();
    if (folder.empty()) return nullptr;
    path = folder + path;
  }
  return platform::OpenLibrary(path);
}

bool VerifyWindowsLogon(const std::string& user, const std::string& domain, const std::string& password) {
  (void)domain;
  return platform::CheckLocalLogon(user, password);
}

bool MapNetworkShare(const std::string& remoteName, const std::string& user, const std::string& password) {
  (void)remoteName;
  (void)user;
  (void)password;
  return false;
}

bool EnablePrivilege(const std::string& privilegeName, bool enable) {
  std::string name = LowerAscii(Trimmed(privilegeName));
  for (const auto& p : kPrivileges)
    if (name == LowerAscii(p.privilege)) return platform::SetCapabilitiesEffective(p.caps, enable);
  return false;
}

void SetProcessCpuAffinity(bool useAllCpus) { platform::SetProcessAffinity(useAllCpus); }

// --- Time and pacing ---------------------------------------------------

int64_t DateTimeToUnixSeconds(platform::TDateTime dateTime) {
  // Through whole milliseconds, so that a time stored as a day fraction is
  // not cut a second short by binary rounding.
  double ms = std::round((dateTime - platform::kUnixEpochDays) * platform::kMsPerDay);
  if (!std::isfinite(ms)) return 0;
  if (ms >= 9.2e18) return INT64_MAX / 1000;
  if (ms <= -9.2e18) return INT64_MIN / 1000;
  return int64_t(ms) / 1000;
}

void WaitForBandwidth(int64_t amount, TBandwidthLimit& limit) {
  if (limit.bytesPerSecond <= 0) return;
  int64_t now = platform::MonotonicMs();
  if (now < limit.nextTick) {
    platform::SleepMs(limit.nextTick - now);
    now = platform::MonotonicMs();
  }
  if (amount < 0) amount = 0;
  limit.nextTick = now + amount * 1000 / limit.bytesPerSecond;
}

bool GetCommandLineSwitch(const std::string& name, std::string& value, bool caseSensitive) {
  std::vector<std::string> args = platform::HostArguments();
  std::string wanted = caseSensitive ? name : LowerAscii(name);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() <= 1 || (arg[0] != '-' && arg[0] != '/')) continue;
    std::string rest = arg.substr(1);
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '/')) rest.erase(0, 1);
    std::string switchName, switchValue;
    size_t eq = rest.find('=');
    if (eq != std::string::npos) {
      switchName = rest.substr(0, eq);
      switchValue = rest.substr(eq + 1);
    } else {
      switchName = rest;
      switchValue = i + 1 < args.size() ? args[i + 1] : std::string();
    }
    if (!caseSensitive) switchName = LowerAscii(switchName);
    if (switchName == wanted) {
      value = switchValue;
      return true;
    }
  }
  value.clear();
  return false;
}

bool IsWindowsNT() { return true; }
