// tolvane-rpc-host started by a test on a free loopback port: the server
// side of the automation objects' remote mode.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "support/TestSupport.h"

inline std::string RpcHostProgram() { return testsupport::BuildDir() + "/bin/tolvane-rpc-host"; }

// A running tolvane-rpc-host; killed by its destructor.
class RpcHost {
public:
  // Starts the host with the extra arguments and waits (at most 20 s) for
  // the port it listens on; false when it did not start or ended first.
  bool Start(const std::vector<std::string>& extra) {
    platform::ProcessOptions options;
    options.argv = {RpcHostProgram(), "--listen", "127.0.0.1:0", "--port-file", dir_.Lx("port")};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.stdOut = platform::kStdNull;
    if (!child_.Start(options)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = testsupport::ReadWholeFile(dir_.Lx("port"));
      if (!text.empty()) {
        port_ = std::stoi(text);
        return true;
      }
      int code = 0;
      if (child_.Wait(5, code)) return false;
    }
    return false;
  }
  int Port() const { return port_; }

private:
  testsupport::TempDir dir_{"tolvane-rpchost"};
  platform::ChildProcess child_;
  int port_ = 0;
};
