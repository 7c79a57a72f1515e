// The server's services as processes: the table of service numbers and
// their names, whether a service runs, starting and stopping it, its start
// type, and the start modes of the settings record.
//
// Services are separate programs, one per host process; sub-services share
// a host (IMAP with POP3; LDAP, FTP, WebMail and Tunnels with Control; SIP
// with IM). A host's service name is also the name of its command socket,
// <run folder>/<service name>, and of its pid file,
// <run folder>/<service name>.pid; the run folder is $TOLVANE_RUNDIR, else
// <installation folder>/run.
//
// A host is "installed" when the registry store holds the key
// HKLM\SYSTEM\CurrentControlSet\Services\<service name> with a string value
// ImagePath (the program and its arguments: blanks separate, double quotes
// group, nothing is expanded) and a dword Start (2 automatic, 3 on demand).
// An installed host runs while the pid of its pid file is alive with
// /proc/<pid>/exe equal to its program and the start time and owner the pid
// file recorded (a pid file holding the pid alone counts only for a process
// of the caller's account). A host that is not installed is
// reached only through its socket ("its window exists" = the socket
// accepts).
//
// None of these routines raises: a missing service, program, socket or
// permission gives false, 0 or no action.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Service numbers (TServiceIndex).
constexpr int32_t kServiceSMTP = 0;
constexpr int32_t kServicePOP3 = 1;
constexpr int32_t kServiceControl = 2;
constexpr int32_t kServiceIM = 3;
constexpr int32_t kServiceGroupWare = 4;
constexpr int32_t kServiceLDAP = 7;
constexpr int32_t kServiceIMAP = 8;
constexpr int32_t kServiceFTP = 10;
constexpr int32_t kServiceSIP = 12;
constexpr int32_t kServiceWebMail = 14;
constexpr int32_t kServiceTunnels = 19;
constexpr int32_t kServiceSelf = 20;  // the calling program itself

// Service states as HasWindowsServiceState compares them.
constexpr int32_t kServiceStateStopped = 1;
constexpr int32_t kServiceStateRunning = 4;

// How long a start or stop with wait polls, and how often.
constexpr int64_t kServiceWaitMs = 10000;
constexpr int64_t kServicePollMs = 10;

// The registry key under which installed hosts are kept.
constexpr const char* kServicesRegistryKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services";

// ---- Names --------------------------------------------------------------------

// With display, the display name ("POP3"; with subService the sub-service's
// own name, "IMAP" for 8); else the host's service name ("HalvorenPOP3"),
// which is also its socket name. Empty for numbers outside the table; for
// 20 the display name is the calling program's file name without folder.
std::string GetServerServiceName(int32_t service, bool display, bool subService);
// The host's program file name ("pop3.exe"); empty for 20 and unknown numbers.
std::string GetServerServiceExeName(int32_t service);
// The number of a service name ("SMTP", "POP3", "Control", "IM", "GW",
// "LDAP", "IMAP", "FTP", "SIP", "WebMail", "Tunnels"), ignoring ASCII case.
// An empty or unknown name gives 0 (SMTP).
int32_t ServerServiceNameToIndex(std::string_view name);
// As ServerServiceNameToIndex, but false for an empty or unknown name.
bool FindServerServiceIndex(std::string_view name, int32_t& service);

// ---- Files in the run folder -----------------------------------------------------

// Linux path of the host's command socket (ServicePipePath of its service
// name) and of its pid file (the same with ".pid"); empty for numbers
// without a host or while there is no run folder.
std::string GetServiceSocketPath(int32_t service);
std::string GetServicePidFilePath(int32_t service);

// ---- The host's socket ("window") ------------------------------------------------

// True when the host's command socket accepts a connection (it is then
// closed again unused).
bool FindServerServiceWindow(int32_t service);
// A command with a 32-bit reply through the host's socket; 0 when the host
// cannot be reached.
int32_t SendToServiceWindow(int32_t service, int32_t msg, int32_t wparam, int32_t lparam);
// A command without reply; false when the host cannot be reached or the
// write failed.
bool PostToServiceWindow(int32_t service, int32_t msg, int32_t wparam, int32_t lparam);

// ---- State -----------------------------------------------------------------------

// True when the host (by service name) is installed in the registry store.
bool IsServerServiceInstalled(const std::string& serviceName);
// True when the installed host's state equals state (kServiceStateRunning
// while its checked pid runs, else kServiceStateStopped); false when it is
// not installed.
bool HasWindowsServiceState(const std::string& serviceName, int32_t state);
// HasWindowsServiceState of the service's host and, when that is false,
// whether the host's socket accepts. Callers pass kServiceStateRunning.
bool IsServerServiceRunning(int32_t service, int32_t state);

// ---- Start and stop ---------------------------------------------------------------

// Mode 0 starts the service's host, 1 stops it. An installed host is
// started from its ImagePath (never through a shell) in a session of its
// own, with the installation folder as working folder, its pid, start time
// and owner written to its pid file; stopped by SIGTERM to that pid, and,
// with wait, by SIGKILL to that pid when it has not ended after 10 s. A
// host that is not installed is started as <installation folder>/<program
// file without ".exe"> with the argument "/systray", and stopped by posting
// it message 16. With wait the call polls every 10 ms for up to 10 s until
// the requested state is reached.
// Result: with wait, whether the requested state was reached; without it,
// whether the request went out. A host already in the requested state
// answers true without any action.
bool StartStopServerService(int32_t service, int32_t mode, bool wait);
// StartStopServerService with mode 0 for run, else 1.
bool SetServerServiceRunning(int32_t service, bool run, bool wait);

// Sets the installed host's Start value: 3 (on demand) for mode 1, 2
// (automatic) for any other mode. False when the host is not installed or
// the store could not be written.
bool SetServerServiceStartType(int32_t service, int32_t mode);

// ---- Start modes of the settings record -------------------------------------------

// For SMTP, POP3, Control, IM and GroupWare in that order, applies the
// start-mode byte of the settings record (offsets 31625-31629) whose value
// differs from the remembered one, then remembers all five. Called after
// the settings record is saved. Thread-safe: concurrent calls apply a
// change once.
void ApplyServiceStartModes();

// Remembers the five start-mode bytes as they are now, so that only later
// changes are applied. Called after every settings load. Thread-safe.
void RememberServiceStartModes();

// ---- Processes -------------------------------------------------------------------

// True when the running processes can be told apart by program (/proc).
bool LoadProcessStatusApi();

// Sends SIGKILL to pid only while that process runs program (a Linux path;
// see platform/ServiceProcess.h). True when the signal was delivered.
bool KillProcessById(int pid, const std::string& program);
