// tolvane-delivery's client session command: one POP3 or IMAP session
// against a server with the remote account the options made, waited for.
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/collection/IMAPClient.h"
#include "delivery/collection/POP3Client.h"
#include "delivery/queue/IncomingPipeline.h"
#include "foundation/Numbers.h"
#include "foundation/SocketsUnit.h"

namespace {

using deliverytool::PrintLine;
using deliverytool::TakeOption;

// The results of a session, once it has ended.
template <class Session>
int Report(Session& session) {
  session.WaitUntilDone();
  return PrintLine("return=" + std::to_string(session.ReturnValue()) +
                   " login=" + std::to_string(session.LoginResult()) +
                   " downloaded=" + std::to_string(session.DownloadedCount()) +
                   " bytes=" + std::to_string(session.DownloadedBytes()));
}

// ra-session pop3|imap HOST:PORT [--mode N] [--security N] [--stop-in-pipeline FILE]
// With --stop-in-pipeline the first message that reaches the incoming
// pipeline creates FILE and the program waits there until it is killed.
int RemoteSession(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string mode = "1", security = "0", stopFile;
  bool ok = true;
  TakeOption(args, "--mode", mode, ok);
  TakeOption(args, "--security", security, ok);
  TakeOption(args, "--stop-in-pipeline", stopFile, ok);
  if (!ok || args.size() != 2)
    return probe::BadUse("ra-session wants pop3|imap HOST:PORT [--mode N] [--security N] [--stop-in-pipeline FILE]");
  if (!stopFile.empty())
    SetPipelineEntryForTest([stopFile](TSMTPConnection&) {
      std::ofstream(stopFile) << getpid() << "\n";
      for (;;) pause();
    });
  const bool imap = args[0] == "imap";
  if (!imap && args[0] != "pop3") return probe::BadUse("ra-session wants pop3 or imap");
  TPOP3SessionParams p;
  const int32_t defaultPort = imap ? 143 : 110;
  int32_t port = defaultPort;
  ParseHostPort(args[1], defaultPort, p.hostIP, p.hostName, port);
  if (port <= 0 || port > 65535) return probe::BadUse("ra-session: no port in " + args[1]);
  p.port = uint16_t(port);
  p.remoteAccount = deliverytool::RemoteAccount();
  p.mode = uint8_t(TextToInteger(mode));
  p.security = uint8_t(TextToInteger(security));
  if (imap) return Report(*TThreadClientSocket::Create<TIMAPClientThread>(p));
  return Report(*TThreadClientSocket::Create<TPOP3ClientThread>(p));
}


const ProbeCommand kRemoteSessionCommands[] = {
    {"ra-session", 2, 8,
     "ra-session pop3|imap HOST:PORT [--mode N] [--security N] [--stop-in-pipeline FILE]   one client session, "
     "waited for",
     RemoteSession},
};

}  // namespace
