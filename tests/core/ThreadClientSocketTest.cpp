// Client threads that own a socket: the thread starts on a finished object,
// and destroying one that is blocked in a receive or a connect against a
// Python peer on 127.0.0.1 returns at once.
#include "core/ThreadClientSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/PeerReader.h"
#include "platform/Process.h"
#include "platform/Thread.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"

namespace {

using Steady = std::chrono::steady_clock;

// "silent": accepts and never answers; "full": a listener whose backlog is
// full, so connects are never answered. Writes its port to argv[2].
const char* kPeerScript = R"PY(
import socket, sys, time, os
mode, portfile = sys.argv[1], sys.argv[2]
srv = socket.socket()
srv.bind(('127.0.0.1', 0))
port = srv.getsockname()[1]
held = []
if mode == 'full':
    srv.listen(0)
    for i in range(4):
        c = socket.socket(); c.setblocking(False); c.connect_ex(('127.0.0.1', port)); held.append(c)
    time.sleep(0.1)
else:
    srv.listen(16)
with open(portfile + '.tmp', 'w') as f: f.write(str(port))
os.rename(portfile + '.tmp', portfile)
while mode == 'silent':
    held.append(srv.accept()[0])
time.sleep(3600)
)PY";

class PythonPeer : public testsupport::PythonPeer {
public:
  PythonPeer() : testsupport::PythonPeer(kPeerScript) {}
  bool Start(const std::string& mode) { return testsupport::PythonPeer::Start({mode}); }
};

// "Promptly": well under the minute a blocked receive or connect would
// otherwise take, so that only a wait left to run out reaches it on a busy
// machine.
constexpr int64_t kPromptMs = 20000;

int64_t MsSince(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

// Waits (in real time, bounded) until the flag is set.
bool WaitFor(const std::atomic<bool>& flag) {
  const auto deadline = Steady::now() + std::chrono::seconds(20);
  while (!flag && Steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag;
}

// What a client thread saw, kept outside the object so it outlives it.
struct ClientRecord {
  std::atomic<bool> ready{false};
  std::atomic<bool> executed{false};
  std::atomic<bool> terminated{false};
  std::atomic<bool> destroyed{false};
  std::atomic<int> seenValue{0};
  std::atomic<int32_t> connectResult{12345};
  std::atomic<int32_t> received{-1};
  int32_t handleAtStart = 0;
  bool connectedAtStart = true;
  bool blockingAtStart = false;
  int32_t timeoutAtStart = 0;
  uint32_t threadId = 0;
};

// Reads a member its own constructor sets: a thread started before the
// derived object was built would see 0 (or call a pure virtual Execute).
class ProbeClient : public TThreadClientSocket {
public:
  explicit ProbeClient(ClientRecord& record) : record_(record), value_(42) {}
  ~ProbeClient() override { record_.destroyed = true; }

protected:
  void Execute() override {
    record_.seenValue = value_;
    record_.handleAtStart = Socket().Handle();
    record_.connectedAtStart = Socket().Connected();
    record_.blockingAtStart = Socket().blocking;
    record_.timeoutAtStart = Socket().timeout;
    record_.threadId = platform::CurrentThreadId();
    record_.executed = true;
  }
  void DoTerminate() override { record_.terminated = record_.executed.load(); }

private:
  ClientRecord& record_;
  int value_;
};

// Connects to the peer, then waits for an answer that never comes.
class BlockedClient : public TThreadClientSocket {
public:
  BlockedClient(ClientRecord& record, int port) : record_(record), port_(port) {}

protected:
  void Execute() override {
    record_.connectResult = Socket().Connect("", "127.0.0.1", port_);
    record_.ready = true;
    if (record_.connectResult != 0) return;
    char buffer[64];
    record_.received = TPeerReader(Socket(), size_t(1) << 30).Receive(buffer, sizeof buffer);
  }

private:
  ClientRecord& record_;
  int port_;
};

class ThrowingClient : public TThreadClientSocket {
public:
  explicit ThrowingClient(ClientRecord& record) : record_(record) {}

protected:
  void Execute() override { throw std::runtime_error("client failed"); }
  void DoTerminate() override { record_.terminated = true; }

private:
  ClientRecord& record_;
};

TEST(ThreadClientSocketTest, ExecuteRunsOnAFullyBuiltObject) {
  for (int i = 0; i < 20; ++i) {
    ClientRecord record;
    {
      auto client = TThreadClientSocket::Create<ProbeClient>(record);
      ASSERT_TRUE(WaitFor(record.terminated));
      EXPECT_EQ(client->ThreadId(), record.threadId);
    }
    EXPECT_TRUE(record.destroyed);
    EXPECT_EQ(record.seenValue, 42);
    // The socket exists before the thread runs: no handle, blocking, the
    // default time-out.
    EXPECT_EQ(record.handleAtStart, -1);
    EXPECT_FALSE(record.connectedAtStart);
    EXPECT_TRUE(record.blockingAtStart);
    EXPECT_EQ(record.timeoutAtStart, GetDefaultSocketTimeout());
    EXPECT_NE(record.threadId, platform::CurrentThreadId());
  }
}

TEST(ThreadClientSocketTest, DestroyEndsABlockedReceivePromptly) {
  PythonPeer peer;
  ASSERT_TRUE(peer.Start("silent"));
  ClientRecord record;
  auto client = TThreadClientSocket::Create<BlockedClient>(record, peer.Port());
  ASSERT_TRUE(WaitFor(record.ready));
  ASSERT_EQ(record.connectResult, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the receive
  EXPECT_FALSE(client->Finished());
  const auto start = Steady::now();
  client.reset();  // shut down, join, free: the receive (a minute's time-out) returns
  EXPECT_LT(MsSince(start), kPromptMs);
  EXPECT_EQ(record.received, 0);
}

TEST(ThreadClientSocketTest, DestroyEndsAConnectToAFullBacklog) {
  PythonPeer peer;
  ASSERT_TRUE(peer.Start("full"));
  ClientRecord record;
  auto client = TThreadClientSocket::Create<BlockedClient>(record, peer.Port());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the connect
  const auto start = Steady::now();
  TThreadClientSocket::Destroy(client.release());
  EXPECT_LT(MsSince(start), kPromptMs);
  EXPECT_TRUE(record.ready);
  EXPECT_NE(record.connectResult, 0);
}

TEST(ThreadClientSocketTest, DestroyBeforeTheConnectRefusesIt) {
  PythonPeer peer;
  ASSERT_TRUE(peer.Start("silent"));
  for (int i = 0; i < 20; ++i) {
    ClientRecord record;
    const auto start = Steady::now();
    TThreadClientSocket::Create<BlockedClient>(record, peer.Port()).reset();
    EXPECT_LT(MsSince(start), kPromptMs);
    EXPECT_TRUE(record.ready);
    // Either connected and woken, or refused after the shutdown: never a
    // receive left waiting.
    if (record.connectResult == 0) {
      EXPECT_EQ(record.received, 0);
    }
  }
}

TEST(ThreadClientSocketTest, ExceptionsEndExecuteQuietly) {
  ClientRecord record;
  auto client = TThreadClientSocket::Create<ThrowingClient>(record);
  ASSERT_TRUE(WaitFor(record.terminated));
  client.reset();
}

TEST(ThreadClientSocketTest, FreeOnTerminateFreesItself) {
  ClientRecord record;
  TThreadClientSocket::CreateFreeOnTerminate<ProbeClient>(record);
  ASSERT_TRUE(WaitFor(record.destroyed));
  EXPECT_EQ(record.seenValue, 42);
}

}  // namespace
