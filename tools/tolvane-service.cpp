// tolvane-service: looks at and drives one of the server's services.
//
//   tolvane-service [-i FOLDER] COMMAND NAME [ARGS]
//
//   status                 print "running" or "stopped"
//   start [--wait]         start the service's host (--wait: until it accepts)
//   stop [--wait]          stop it (--wait: until it has ended)
//   post MSG W L           post a service message
//   send MSG W L           send a service message and print its result
//   stats                  poll the statistics: ID=VALUE lines, ids ascending
//   sessions [history]     the session list, one line of hexadecimal per record
//   call FUNCTION [P1..P7] a named request; prints the reply
//
// NAME is a service name (SMTP, POP3, Control, IM, GW, LDAP, IMAP, FTP, SIP,
// WebMail, Tunnels; any case). FOLDER is the installation folder; without
// -i it is the registry value InstallDir. Exit status: 0 success, 1
// failure, 2 bad use.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "api/ScheduleExports.h"
#include "api/apishared.h"
#include "core/CommandUnit.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "foundation/Numbers.h"
#include "platform/Path.h"
#include "platform/Registry.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadUse = 2;

// Bytes of one session record.
constexpr size_t kSessionRecordSize = 122;

const char kUsage[] =
    "usage: tolvane-service [-i FOLDER] COMMAND NAME [ARGS]\n"
    "  status | start [--wait] | stop [--wait] | post MSG W L | send MSG W L |\n"
    "  stats | sessions [history] | call FUNCTION [P1..P7]\n"
    "NAME: SMTP, POP3, Control, IM, GW, LDAP, IMAP, FTP, SIP, WebMail, Tunnels.\n";

int BadUse(const std::string& why) {
  std::fprintf(stderr, "tolvane-service: %s\n%s", why.c_str(), kUsage);
  return kExitBadUse;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "tolvane-service: %s\n", why.c_str());
  return kExitFailed;
}

// A 32-bit message value: decimal, optionally signed, from -2^31 to 2^32-1
// (larger unsigned values keep their bits).
bool ParseValue(std::string_view text, int32_t& out) {
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || p != end || n < INT32_MIN || n > int64_t(UINT32_MAX)) return false;
  out = int32_t(uint32_t(uint64_t(n)));
  return true;
}

// The code of the named requests of the service's host.
bool FunctionCode(int32_t service, int32_t& code) {
  switch (service) {
    case kServiceSMTP: code = kServiceCallSMTP; return true;
    case kServiceGroupWare: code = kServiceCallGroupWare; return true;
    case kServiceIM:
    case kServiceSIP: code = kServiceCallIM; return true;
    case kServiceControl:
    case kServiceLDAP:
    case kServiceFTP:
    case kServiceWebMail:
    case kServiceTunnels: code = kServiceCallControl; return true;
  }
  return false;
}

bool SetInstallation(const std::string& folderArg) {
  std::string folder = folderArg;
  if (folder.empty()) {
    if (platform::RegGetString(kInstallDirKey, kInstallDirValue, folder) != platform::RegStatus::Ok) return false;
    folder = platform::ToLinuxPath(folder);
  }
  if (folder.empty()) return false;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) return false;
  SetInstallDir(platform::ToSystemPath(absolute.string()));
  return true;
}

int Status(int32_t service) {
  std::printf("%s\n", IsServerServiceRunning(service, kServiceStateRunning) ? "running" : "stopped");
  return kExitOk;
}

int StartStop(int32_t service, bool start, const std::vector<std::string>& args) {
  bool wait = false;
  for (const std::string& a : args) {
    if (a != "--wait") return BadUse("unknown option " + a);
    wait = true;
  }
  if (SetServerServiceRunning(service, start, wait)) return kExitOk;
  return Fail(start ? (wait ? "the service did not start" : "the service could not be started")
                    : (wait ? "the service did not stop" : "the service could not be asked to stop"));
}

int Message(int32_t service, bool send, const std::vector<std::string>& args) {
  int32_t v[3];
  if (args.size() != 3) return BadUse("expected MSG W L");
  for (size_t i = 0; i < 3; ++i)
    if (!ParseValue(args[i], v[i])) return BadUse("not a number: " + args[i]);
  if (!FindServerServiceWindow(service)) return Fail("the service cannot be reached");
  if (!send) return PostToServiceWindow(service, v[0], v[1], v[2]) ? kExitOk : Fail("the message was not delivered");
  std::printf("%d\n", SendToServiceWindow(service, v[0], v[1], v[2]));
  return kExitOk;
}

// As the statistics object polls: a zeroed block, filled only when the
// service runs.
int Stats(int32_t service) {
  TServiceStatistics block{};
  if (!IsServerServiceRunning(service, kServiceStateRunning)) return Fail("the service is not running");
  if (!GetServiceStatistics(service, TServiceStatisticsSpan(block), true))
    return Fail("the service gave no statistics");
  for (int32_t id : kStatisticsIds) {
    int32_t value = 0;
    if (ReadStatisticsValue(block.data(), block.size(), id, value)) std::printf("%d=%d\n", id, value);
  }
  return kExitOk;
}

int Sessions(int32_t service, const std::vector<std::string>& args) {
  bool history = false;
  if (args.size() > 1 || (args.size() == 1 && args[0] != "history")) return BadUse("expected sessions [history]");
  history = args.size() == 1;
  if (!FindServerServiceWindow(service)) return Fail("the service cannot be reached");
  const std::string list = GetServiceSessions(service, history);
  for (size_t at = 0; at < list.size(); at += kSessionRecordSize)
    std::printf("%s\n", BytesToHexText(std::string_view(list).substr(at, kSessionRecordSize)).c_str());
  return kExitOk;
}

int Call(int32_t service, const std::vector<std::string>& args) {
  int32_t code = 0;
  if (!FunctionCode(service, code)) return BadUse("this service takes no named requests");
  if (args.empty() || args.size() > 8) return BadUse("expected call FUNCTION [P1..P7]");
  std::vector<std::string> p(args);
  p.resize(8);
  std::string reply;
  if (!CallServiceFunction(service, code, reply, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]))
    return Fail("the request got no reply");
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::printf("\n");
  return kExitOk;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string folder;
  size_t at = 0;
  if (at < args.size() && args[at] == "-i") {
    if (at + 1 >= args.size() || args[at + 1].empty()) return BadUse("-i needs a folder");
    folder = args[at + 1];
    at += 2;
  }
  if (args.size() < at + 2) return BadUse("expected COMMAND NAME");
  const std::string command = args[at];
  const std::string name = args[at + 1];
  std::vector<std::string> rest(args.begin() + long(at + 2), args.end());
  static const char* const kCommands[] = {"status", "start", "stop", "post", "send", "stats", "sessions", "call"};
  bool known = false;
  for (const char* c : kCommands) known = known || command == c;
  if (!known) return BadUse("unknown command " + command);
  int32_t service = 0;
  if (!FindServerServiceIndex(name, service)) return BadUse("unknown service " + name);
  if ((command == "status" || command == "stats") && !rest.empty()) return BadUse(command + " takes no arguments");
  if (!SetInstallation(folder)) return Fail("no installation folder (use -i FOLDER or set InstallDir)");

  if (command == "status") return Status(service);
  if (command == "start" || command == "stop") return StartStop(service, command == "start", rest);
  if (command == "post" || command == "send") return Message(service, command == "send", rest);
  if (command == "stats") return Stats(service);
  if (command == "sessions") return Sessions(service, rest);
  return Call(service, rest);
}

}  // namespace

int main(int argc, char** argv) {
  int code = Run(argc, argv);
  if (std::fflush(stdout) != 0 && code == kExitOk) code = kExitFailed;
  return code;
}
