// Runs the fake service host (tolvane-fake-service, built beside the test
// programs) on sockets in a run folder, and reads the lines it logs.
//
//   testsupport::TempDir run("tolvane-run");
//   testsupport::FakeService fake(run.path(), {"HalvorenSMTP"}, {"--result", "7"});
//   ASSERT_TRUE(fake.Started()) << fake.Error();
//   ... the code under test talks to run.path() + "/HalvorenSMTP" ...
//   EXPECT_EQ(fake.WaitForLines(1), std::vector<std::string>{"HalvorenSMTP send 1280 0 0"});
//
// The log is <run folder>/fake-<n>.log. The destructor kills the program
// (SIGKILL) when it still runs.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/UnixSocket.h"
#include "support/TestSupport.h"

namespace testsupport {

// The absolute path of a program built beside the running test program.
inline std::string BuiltProgram(const std::string& name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

class FakeService {
public:
  // Starts the fake on runDir/<pipe> for each pipe, with the options given,
  // and waits (up to 10 s) until every socket accepts.
  FakeService(const std::string& runDir, const std::vector<std::string>& pipes,
              const std::vector<std::string>& options = {}) {
    static std::atomic<int> counter{0};
    log_ = runDir + "/fake-" + std::to_string(counter++) + ".log";
    platform::ProcessOptions po;
    po.argv = {BuiltProgram("tolvane-fake-service"), "--log", log_};
    po.argv.insert(po.argv.end(), options.begin(), options.end());
    for (const std::string& p : pipes) {
      sockets_.push_back(runDir + "/" + p);
      po.argv.push_back(sockets_.back());
    }
    if (!child_.Start(po)) {
      error_ = "not started: " + child_.Error();
      return;
    }
    for (const std::string& s : sockets_) {
      if (!WaitUntilAccepting(s)) {
        error_ = "socket not accepting: " + s;
        return;
      }
    }
    started_ = true;
  }
  ~FakeService() { child_.Kill(); }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  bool Started() const { return started_; }
  const std::string& Error() const { return error_; }
  const std::string& LogPath() const { return log_; }
  int Pid() const { return child_.Pid(); }
  platform::ChildProcess& Child() { return child_; }

  // The lines logged so far.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadWholeFile(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The fields of each call the fake logged as "<pipe> call <code> ", in
  // order: split at ";", each "%XX" turned back into its byte. An empty pipe
  // and a negative code take every call.
  std::vector<std::vector<std::string>> CallFields(const std::string& pipe = "", int code = -1) const {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : Lines()) {
      const size_t call = line.find(" call ");
      if (call == std::string::npos) continue;
      const size_t end = line.find(' ', call + 6);
      if (end == std::string::npos) continue;
      if (!pipe.empty() && line.compare(0, call, pipe) != 0) continue;
      if (code >= 0 && line.compare(call + 6, end - call - 6, std::to_string(code)) != 0) continue;
      std::vector<std::string> fields(1);
      for (size_t i = end + 1; i < line.size(); ++i) {
        if (line[i] == ';') {
          fields.emplace_back();
        } else if (line[i] == '%' && i + 2 < line.size()) {
          fields.back() += char(std::stoi(line.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          fields.back() += line[i];
        }
      }
      out.push_back(fields);
    }
    return out;
  }

  // The lines once there are at least n of them (or after two minutes,
  // which only lines that never come take). A short pause first lets lines
  // that should not come show up.
  std::vector<std::string> WaitForLines(size_t n) const {
    WaitUntil([&] { return Lines().size() >= n; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Lines();
  }

  // Waits for the program to end (up to timeoutMs; by default two minutes,
  // which only a hang takes); its exit status, or -1.
  int WaitForExit(int64_t timeoutMs = 120000) {
    int code = -1;
    if (!child_.Wait(timeoutMs, code)) return -1;
    return code;
  }

  // Polls until the socket file accepts a connection (the fake does not log
  // a connection that sends nothing).
  static bool WaitUntilAccepting(const std::string& path, int timeoutMs = 120000) {
    return WaitUntil(
        [&] {
          platform::UnixStream probe;
          return probe.Connect(path) == 0;
        },
        std::chrono::milliseconds(timeoutMs));
  }

private:
  platform::ChildProcess child_;
  std::vector<std::string> sockets_;
  std::string log_;
  std::string error_;
  bool started_ = false;
};

}  // namespace testsupport
