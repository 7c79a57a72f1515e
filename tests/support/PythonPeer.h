// A Python peer for network tests: a script (given as text) started with
// its arguments and the name of a port file, which the script writes (via
// a rename) once it listens. The peer lives as long as the object.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "support/TestSupport.h"

namespace testsupport {

// A PythonPeer script: an HTTP server on 127.0.0.1 that answers every GET
// with the body "ok" and writes each request path, a line each, to the file
// named by its first argument.
constexpr const char* kRecordingHttpScript = R"PY(
import http.server, os, sys
log, portfile = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
with open(portfile + ".tmp", "w") as f:
    f.write(str(s.server_address[1]))
os.rename(portfile + ".tmp", portfile)
s.serve_forever()
)PY";

class PythonPeer {
public:
  explicit PythonPeer(const char* script) : script_(script) {}

  // Runs the script with args, then the port file's name; false when the
  // peer did not come up within 20 s (the test then fails).
  bool Start(const std::vector<std::string>& args) {
    dir_.Put("peer.py", script_);
    platform::ProcessOptions options;
    options.argv = {"/usr/bin/python3", dir_.Lx("peer.py")};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.argv.insert(options.argv.begin() + 3, dir_.Lx("port"));
    if (!child_.Start(options)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = ReadWholeFile(dir_.Lx("port"));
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
  std::string script_;
  TempDir dir_{"tolvane-peer"};
  platform::ChildProcess child_;
  int port_ = 0;
};

}  // namespace testsupport
