// Service table, service state, start and stop through the registry store
// and pid files, start types and the start modes of the settings record.
#include "core/ServicesFuncUnit.h"

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include "core/CommandUnit.h"
#include "core/PipeUnit.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Record.h"
#include "platform/Registry.h"
#include "platform/ServiceProcess.h"
#include "platform/UnixSocket.h"

namespace {

struct TServiceInfo {
  int32_t number;
  const char* name;        // accepted by ServerServiceNameToIndex
  const char* display;     // display name
  const char* subDisplay;  // display name with the sub-service flag
  const char* hostName;    // service name of the host = socket name
  const char* exeName;     // the host's program file
};

constexpr TServiceInfo kServiceTable[] = {
    {kServiceSMTP, "SMTP", "SMTP", "SMTP", "HalvorenSMTP", "smtp.exe"},
    {kServicePOP3, "POP3", "POP3", "POP3", "HalvorenPOP3", "pop3.exe"},
    {kServiceControl, "Control", "Control", "Control", "HalvorenControl", "control.exe"},
    {kServiceIM, "IM", "IM", "IM", "HalvorenIM", "im.exe"},
    {kServiceGroupWare, "GW", "GroupWare", "GroupWare", "HalvorenCalendar", "cal.exe"},
    {kServiceLDAP, "LDAP", "Control", "LDAP", "HalvorenControl", "control.exe"},
    {kServiceIMAP, "IMAP", "POP3", "IMAP", "HalvorenPOP3", "pop3.exe"},
    {kServiceFTP, "FTP", "Control", "FTP", "HalvorenControl", "control.exe"},
    {kServiceSIP, "SIP", "IM", "SIP", "HalvorenIM", "im.exe"},
    {kServiceWebMail, "WebMail", "", "", "HalvorenControl", "control.exe"},
    {kServiceTunnels, "Tunnels", "", "", "HalvorenControl", "control.exe"},
};

const TServiceInfo* FindService(int32_t service) {
  for (const TServiceInfo& s : kServiceTable)
    if (s.number == service) return &s;
  return nullptr;
}

std::string HostName(int32_t service) {
  const TServiceInfo* s = FindService(service);
  return s ? s->hostName : "";
}

std::string ServiceKey(const std::string& serviceName) { return std::string(kServicesRegistryKey) + "\\" + serviceName; }

// A service name becomes a registry key part and a file name in the run
// folder: it must be one plain component.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The installation folder as a Linux path without trailing "/"; empty while
// unknown.
std::string InstallFolderLinux() {
  std::string dir = platform::ToLinuxPath(GetInstallDir());
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The pid file sits beside the host's socket.
std::string PidFilePath(const std::string& serviceName) {
  if (!PlainName(serviceName)) return std::string();
  std::string socket = ServicePipePath(serviceName);
  return socket.empty() ? socket : socket + ".pid";
}

// What an installed host's ImagePath says: the argument vector (argv[0]
// the program's canonical path) and the program.
struct THostImage {
  std::vector<std::string> argv;
  std::string program;
};

bool ReadHostImage(const std::string& serviceName, THostImage& image) {
  if (!PlainName(serviceName)) return false;
  std::string text;
  if (platform::RegGetString(ServiceKey(serviceName), "ImagePath", text) != platform::RegStatus::Ok) return false;
  image.argv = platform::SplitCommandLine(text);
  if (image.argv.empty()) return false;
  image.program = platform::CanonicalFilePath(platform::FindProgram(image.argv[0]));
  if (image.program.empty()) return false;
  image.argv[0] = image.program;
  return true;
}

// The process the pid file names while it runs the host's program with the
// recorded start time and owner; pid 0 when the host does not run.
platform::ProcessIdentity RunningHost(const std::string& serviceName, const THostImage& image) {
  platform::ProcessIdentity host;
  if (!platform::ReadPidFile(PidFilePath(serviceName), host) || !platform::ProcessRunsProgram(host, image.program))
    return platform::ProcessIdentity();
  return host;
}

// Polls every kServicePollMs for up to timeoutMs until done() holds; the
// last answer of done().
template <typename Done>
bool PollUntil(int64_t timeoutMs, Done done) {
  const int64_t deadline = platform::MonotonicMs() + timeoutMs;
  for (;;) {
    if (done()) return true;
    if (platform::MonotonicMs() >= deadline) return done();
    platform::SleepMs(kServicePollMs);
  }
}

platform::ProcessOptions DetachedOptions(std::vector<std::string> argv) {
  platform::ProcessOptions options;
  options.argv = std::move(argv);
  options.workingDir = InstallFolderLinux();
  options.stdIn = platform::kStdNull;
  options.stdOut = platform::kStdNull;
  options.stdErr = platform::kStdNull;
  return options;
}

bool StartInstalledHost(int32_t service, const std::string& serviceName, bool wait) {
  THostImage image;
  if (!ReadHostImage(serviceName, image)) return false;
  platform::ProcessIdentity host = RunningHost(serviceName, image);
  if (host.pid == 0) {
    const std::string pidFile = PidFilePath(serviceName);
    if (pidFile.empty()) return false;
    // The host creates its socket in the run folder as it starts.
    ForceDirectoriesByName(pidFile.substr(0, pidFile.find_last_of('/')), true);
    platform::ProcessOptions options = DetachedOptions(image.argv);
    int pid = platform::StartDetached(options);
    if (pid < 0) pid = platform::StartDetached(options);  // one more attempt
    if (pid < 0) return false;
    // The pid file records the started process's start time and owner. A
    // host that already ended has none; a process of another account has
    // taken the pid over and is not the host.
    if (!platform::ReadProcessIdentity(pid, host) || host.owner != platform::CallerAccount()) return false;
    if (!platform::WritePidFile(pidFile, host)) {
      // A host nobody could find again must not be left running.
      platform::SignalProgramProcess(host, image.program, platform::StopSignal::Kill);
      return false;
    }
  }
  if (!wait) return true;
  bool gone = false;
  bool up = PollUntil(kServiceWaitMs, [&] {
    if (FindServerServiceWindow(service)) return true;
    gone = !platform::ProcessRunsProgram(host, image.program);
    return gone;
  });
  return up && !gone;
}

bool StopInstalledHost(const std::string& serviceName, bool wait) {
  THostImage image;
  if (!ReadHostImage(serviceName, image)) return false;
  const std::string pidFile = PidFilePath(serviceName);
  const platform::ProcessIdentity host = RunningHost(serviceName, image);
  if (host.pid == 0) return true;
  auto stopped = [&] { return !platform::ProcessRunsProgram(host, image.program); };
  if (!platform::SignalProgramProcess(host, image.program, platform::StopSignal::Terminate) && !stopped())
    return false;
  if (!wait) return true;
  if (!PollUntil(kServiceWaitMs, stopped)) {
    // SIGKILL only reaches the pid while it is still the recorded host.
    platform::SignalProgramProcess(host, image.program, platform::StopSignal::Kill);
    if (!PollUntil(kServiceWaitMs, stopped)) return false;
  }
  platform::RemovePidFile(pidFile, host);
  return true;
}

bool StartHostProgram(int32_t service, bool wait) {
  if (FindServerServiceWindow(service)) return true;
  const std::string folder = InstallFolderLinux();
  std::string exe = GetServerServiceExeName(service);
  if (folder.empty() || exe.empty()) return false;
  if (exe.size() > 4 && SameText(exe.substr(exe.size() - 4), ".exe")) exe.resize(exe.size() - 4);
  const std::string program = platform::CanonicalFilePath(folder + "/" + exe);
  if (program.empty()) return false;
  const int pid = platform::StartDetached(DetachedOptions({program, "/systray"}));
  if (pid < 0) return false;
  if (!wait) return true;
  // The program may be a script that becomes the host: only its end
  // counts, not which program it runs.
  bool gone = false;
  bool up = PollUntil(kServiceWaitMs, [&] {
    if (FindServerServiceWindow(service)) return true;
    gone = !platform::ProcessAlive(pid);
    return gone;
  });
  return up && !gone;
}

bool CloseHostProgram(int32_t service, bool wait) {
  if (!FindServerServiceWindow(service)) return true;
  if (!PostToServiceWindow(service, kMsgClose, 0, 0)) return !FindServerServiceWindow(service);
  if (!wait) return true;
  return PollUntil(kServiceWaitMs, [&] { return !FindServerServiceWindow(service); });
}

// ---- Start modes ----------------------------------------------------------

// Offsets of the start-mode bytes: SMTP, POP3, Control, IM, GroupWare.
constexpr platform::ByteField kStartModeFields[] = {{31625}, {31626}, {31627}, {31628}, {31629}};
constexpr int32_t kStartModeServices[] = {kServiceSMTP, kServicePOP3, kServiceControl, kServiceIM,
                                          kServiceGroupWare};
static_assert(platform::AllFitIn<kServerSettingsSize, kStartModeFields[0], kStartModeFields[4]>);

using TStartModes = std::array<uint8_t, 5>;

platform::Mutex gStartModesMu;
TStartModes gRememberedStartModes{};  // guarded by gStartModesMu

TStartModes CurrentStartModes() {
  return ServerSettings().Read([](const uint8_t* image) {
    platform::RecordView rec(image, kServerSettingsSize);
    TStartModes modes{};
    for (size_t i = 0; i < modes.size(); ++i) modes[i] = kStartModeFields[i].Get(rec);
    return modes;
  });
}

}  // namespace

// ---- Names ------------------------------------------------------------------

std::string GetServerServiceName(int32_t service, bool display, bool subService) {
  if (service == kServiceSelf) {
    if (!display) return std::string();
    std::string path = platform::HostProgramPath();
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  const TServiceInfo* s = FindService(service);
  if (!s) return std::string();
  if (!display) return s->hostName;
  return subService ? s->subDisplay : s->display;
}

std::string GetServerServiceExeName(int32_t service) {
  const TServiceInfo* s = FindService(service);
  return s ? s->exeName : "";
}

bool FindServerServiceIndex(std::string_view name, int32_t& service) {
  for (const TServiceInfo& s : kServiceTable) {
    if (SameText(name, s.name)) {
      service = s.number;
      return true;
    }
  }
  return false;
}

int32_t ServerServiceNameToIndex(std::string_view name) {
  int32_t service = kServiceSMTP;
  return FindServerServiceIndex(name, service) ? service : kServiceSMTP;
}

// ---- Files in the run folder -----------------------------------------------------

std::string GetServiceSocketPath(int32_t service) {
  const std::string name = HostName(service);
  return name.empty() ? std::string() : ServicePipePath(name);
}

std::string GetServicePidFilePath(int32_t service) { return PidFilePath(HostName(service)); }

// ---- The host's socket ------------------------------------------------------------

bool FindServerServiceWindow(int32_t service) {
  const std::string path = GetServiceSocketPath(service);
  if (path.empty()) return false;
  platform::UnixStream stream;
  int error = stream.Connect(path);
  // A full backlog still means somebody listens there.
  return error == 0 || error == EAGAIN;
}

int32_t SendToServiceWindow(int32_t service, int32_t msg, int32_t wparam, int32_t lparam) {
  return SendServiceCommand(service, msg, wparam, lparam, true);
}

bool PostToServiceWindow(int32_t service, int32_t msg, int32_t wparam, int32_t lparam) {
  return SendServiceCommand(service, msg, wparam, lparam, false) != 0;
}

// ---- State -------------------------------------------------------------------------

bool IsServerServiceInstalled(const std::string& serviceName) {
  if (!PlainName(serviceName)) return false;
  std::string image;
  return platform::RegGetString(ServiceKey(serviceName), "ImagePath", image) == platform::RegStatus::Ok;
}

bool HasWindowsServiceState(const std::string& serviceName, int32_t state) {
  THostImage image;
  if (!ReadHostImage(serviceName, image)) {
    // Installed, but its program is missing: it cannot run.
    return IsServerServiceInstalled(serviceName) && state == kServiceStateStopped;
  }
  int32_t current = RunningHost(serviceName, image).pid ? kServiceStateRunning : kServiceStateStopped;
  return current == state;
}

bool IsServerServiceRunning(int32_t service, int32_t state) {
  const std::string name = HostName(service);
  if (name.empty()) return false;
  return HasWindowsServiceState(name, state) || FindServerServiceWindow(service);
}

// ---- Start and stop -----------------------------------------------------------------

bool StartStopServerService(int32_t service, int32_t mode, bool wait) {
  try {
    const std::string name = HostName(service);
    if (name.empty() || (mode != 0 && mode != 1)) return false;
    if (IsServerServiceInstalled(name))
      return mode == 0 ? StartInstalledHost(service, name, wait) : StopInstalledHost(name, wait);
    return mode == 0 ? StartHostProgram(service, wait) : CloseHostProgram(service, wait);
  } catch (...) {
    return false;
  }
}

bool SetServerServiceRunning(int32_t service, bool run, bool wait) {
  return StartStopServerService(service, run ? 0 : 1, wait);
}

bool SetServerServiceStartType(int32_t service, int32_t mode) {
  const std::string name = HostName(service);
  if (!IsServerServiceInstalled(name)) return false;
  return platform::RegSetDword(ServiceKey(name), "Start", mode == 1 ? 3u : 2u) == platform::RegStatus::Ok;
}

// ---- Start modes ---------------------------------------------------------------------

void ApplyServiceStartModes() {
  std::lock_guard<platform::Mutex> guard(gStartModesMu);
  const TStartModes modes = CurrentStartModes();
  for (size_t i = 0; i < modes.size(); ++i) {
    if (modes[i] == gRememberedStartModes[i]) continue;
    try {
      SetServerServiceStartType(kStartModeServices[i], modes[i]);
    } catch (...) {
    }
  }
  gRememberedStartModes = modes;
}

void RememberServiceStartModes() {
  std::lock_guard<platform::Mutex> guard(gStartModesMu);
  gRememberedStartModes = CurrentStartModes();
}

// ---- Processes ------------------------------------------------------------------------

bool LoadProcessStatusApi() { return platform::ProcessTableAvailable(); }

bool KillProcessById(int pid, const std::string& program) {
  // The pid alone, as the caller names it: any start time and owner.
  platform::ProcessIdentity process;
  process.pid = pid;
  return platform::SignalProgramProcess(process, platform::CanonicalFilePath(program), platform::StopSignal::Kill);
}
