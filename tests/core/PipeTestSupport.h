// Helpers of the service pipe tests: a run folder of the test's own
// (TOLVANE_RUNDIR), a server written in the test that accepts one
// connection, and plain reads and writes on a connected socket.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "core/CommandUnit.h"
#include "core/PipeUnit.h"
#include "platform/Clock.h"
#include "platform/UnixSocket.h"
#include "support/FakeService.h"
#include "support/TestSupport.h"

namespace pipetest {

// Every test gets an empty run folder as $TOLVANE_RUNDIR, an empty registry
// store (no service is installed), no installation folder and the normal
// pipe time-out.
class RunDirTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(run_.path().empty());
    ASSERT_FALSE(registry_.path().empty());
    setenv("TOLVANE_RUNDIR", run_.path().c_str(), 1);
    setenv("TOLVANE_REGISTRY", registry_.path().c_str(), 1);
    SetInstallDir("");
    SetServicePipeTimeoutForTest(0);
  }
  void TearDown() override {
    unsetenv("TOLVANE_RUNDIR");
    unsetenv("TOLVANE_REGISTRY");
    SetServicePipeTimeoutForTest(0);
  }
  std::string Socket(const std::string& pipe) const { return run_.Lx(pipe); }

  testsupport::TempDir run_{"tolvane-run"};
  testsupport::TempDir registry_{"tolvane-reg"};
};

// Writes all of data (false when the peer has gone).
inline bool SendAll(platform::UnixStream& s, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    size_t sent = 0;
    if (s.Send(data.data() + done, data.size() - done, sent, platform::MonotonicMs() + 10000) != 0 || sent == 0)
      return false;
    done += sent;
  }
  return true;
}

// Reads n bytes (fewer when the peer closes first or after 10 s).
inline std::string ReadBytes(platform::UnixStream& s, size_t n) {
  std::string out;
  char buffer[4096];
  while (out.size() < n) {
    size_t got = 0;
    if (s.Receive(buffer, std::min(sizeof buffer, n - out.size()), got, platform::MonotonicMs() + 10000) != 0 ||
        got == 0)
      break;
    out.append(buffer, got);
  }
  return out;
}

// Waits (up to 10 s) until the peer closes its end; what it sent meanwhile.
inline std::string ReadToEnd(platform::UnixStream& s) {
  std::string out;
  char buffer[4096];
  for (;;) {
    size_t got = 0;
    if (s.Receive(buffer, sizeof buffer, got, platform::MonotonicMs() + 10000) != 0 || got == 0) break;
    out.append(buffer, got);
  }
  return out;
}

inline std::string Int32Bytes(int32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[size_t(i)] = char(uint8_t(uint32_t(v) >> (8 * i)));
  return out;
}

// A server written in the test: listens on path and hands the first
// connection to handler on a thread of its own.
class OneShotServer {
public:
  OneShotServer(const std::string& path, std::function<void(platform::UnixStream&)> handler, int backlog = 16) {
    listening_ = listener_.Listen(path, 0660, backlog) == 0;
    if (!listening_) return;
    thread_ = std::thread([this, handler = std::move(handler)] {
      platform::UnixStream s;
      if (listener_.Accept(s, 10000) == 0) handler(s);
    });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
  }
  bool Listening() const { return listening_; }

private:
  platform::UnixListener listener_;
  std::thread thread_;
  bool listening_ = false;
};

}  // namespace pipetest
