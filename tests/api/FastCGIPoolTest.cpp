// The FastCGI pool with real children: the environment block against
// `env -0` and the child's own environment, a request answered through the
// pool's socket, and the teardown: a busy running child delays it in 500 ms
// steps of the sleeper (driven by a fake clock), an exited one goes at once,
// a stuck one is killed after the limit, no child is left as a zombie and a
// process of the same program outside the pools survives.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "FastCGITestStarter.h"
#include "api/FastCGI.h"
#include "foundation/PeerReader.h"
#include "platform/Clock.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using fcgitest::ProcessGone;

// A fake clock whose sleeps call back (to release a busy flag).
class CallbackClock : public platform::FakeClock {
public:
  std::function<void(int)> onSleep;
  int sleeps = 0;
  void Sleep(int64_t micros) override {
    FakeClock::Sleep(micros);
    ++sleeps;
    if (onSleep) onSleep(sleeps);
  }
};

// The state letter of /proc/<pid>/stat ('Z' for a zombie); 0 when gone.
char ProcessState(int pid) {
  const std::string stat = testsupport::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Only a hang runs out the ceiling.
bool WaitFor(const std::function<bool()>& done, int ms = 120000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class FastCGIPool : public apitest::ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    ResetFastCGIOptions();
    BuildFastCGIEnvironment();
    dir_.Put("fcgi-echo", fcgitest::kEchoResponder);
    fs::permissions(Echo(), fs::perms(0755));
  }
  void TearDown() override {
    SetFastCGIStopLimitMs(0);
    StopAllFastCGIPools();
    SetFastCGIStopLimitMs(60000);
    ResetFastCGIOptions();
    BuildFastCGIEnvironment();
    ApiTest::TearDown();
  }
  std::string Echo() const { return dir_.Lx("fcgi-echo"); }

  // A pool of count echo children; their pids in pids.
  std::unique_ptr<TFastCGIPool> Pool(int count, std::vector<int>& pids) {
    auto pool = std::make_unique<TFastCGIPool>();
    pool->Name = "php";
    for (int i = 0; i < count; ++i) {
      std::string error;
      int pid = 0;
      auto server = fcgitest::StartFastCGIChild({Echo()}, error, &pid);
      EXPECT_TRUE(server) << error;
      if (!server) break;
      pids.push_back(pid);
      pool->Servers.push_back(std::move(server));
    }
    return pool;
  }

  testsupport::TempDir dir_{"tolvane-fcgi"};
};

TEST_F(FastCGIPool, EnvironmentBlockRules) {
  bool none = false;
  using namespace std::string_literals;
  EXPECT_EQ(MakeFastCGIEnvironmentBlock({"A=1", "B=2"}, "PHP_FCGI_MAX_REQUESTS=20000", none),
            "A=1\0B=2\0PHP_FCGI_MAX_REQUESTS=20000\0\0"s);
  EXPECT_FALSE(none);
  EXPECT_EQ(MakeFastCGIEnvironmentBlock({"A=1"}, " X=1\r\nY=2 \r\n", none), "A=1\0X=1\0Y=2\0\0"s);
  // Only CR LF separates: a bare LF stays inside its entry.
  EXPECT_EQ(MakeFastCGIEnvironmentBlock({}, "X=1\nY=2", none), "X=1\nY=2\0\0"s);
  EXPECT_EQ(MakeFastCGIEnvironmentBlock({"A=1"}, "", none), "");
  EXPECT_TRUE(none);
  EXPECT_EQ(SplitFastCGIEnvironmentBlock("A=1\0X=1\0\0"s), (std::vector<std::string>{"A=1", "X=1"}));
  EXPECT_TRUE(SplitFastCGIEnvironmentBlock("").empty());

  // The process's block: its environment, then the default option.
  std::string block;
  ASSERT_TRUE(GetFastCGIEnvironmentBlock(block));
  const std::string tail = "PHP_FCGI_MAX_REQUESTS=20000\0\0"s;
  ASSERT_GE(block.size(), tail.size());
  EXPECT_EQ(block.substr(block.size() - tail.size()), tail);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("PHP_FCGI_MAX_REQUESTS=20000");
  EXPECT_EQ(SplitFastCGIEnvironmentBlock(block), env);
  // An empty option: no block, children inherit.
  TFastCGIOptions options = GetFastCGIOptions();
  options.Environment = "";
  SetFastCGIOptions(options);
  BuildFastCGIEnvironment();
  EXPECT_FALSE(GetFastCGIEnvironmentBlock(block));
  EXPECT_EQ(block, "");
}

TEST_F(FastCGIPool, ChildrenGetTheBlockAsTheirEnvironment) {
  testsupport::ScopedEnv dump("FCGI_ENV_DUMP", dir_.Lx("env"));
  TFastCGIOptions options = GetFastCGIOptions();
  // Python would add LC_CTYPE to its own environment under the C locale.
  options.Environment = "EXTRA_ONE=1\r\nEXTRA_TWO=two words\r\nPYTHONCOERCECLOCALE=0";
  SetFastCGIOptions(options);
  BuildFastCGIEnvironment();
  std::string block;
  ASSERT_TRUE(GetFastCGIEnvironmentBlock(block));
  const std::string expected = block.substr(0, block.size() - 1);  // each entry and its NUL

  // env -0 as the reference: started with the block as envp.
  std::vector<std::string> entries = SplitFastCGIEnvironmentBlock(block);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string outName = dir_.Lx("env0.out");
  const int out = ::open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  char arg0[] = "/usr/bin/env", arg1[] = "-0";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, arg0, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(testsupport::ReadWholeFile(outName), expected);

  // A real child writes what it got; it answers a request on the pool's
  // socket with an empty 200.
  std::vector<int> pids;
  auto pool = Pool(1, pids);
  ASSERT_EQ(pids.size(), 1u);
  const std::string dumpName = dir_.Lx("env") + "." + std::to_string(pids[0]);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dumpName); }));
  EXPECT_EQ(testsupport::ReadWholeFile(dumpName), expected);

  TCustomWinSocket& socket = *pool->Servers[0]->Socket;
  auto record = [](int type, const std::string& data) {
    std::string r = {1, char(type), 0, 1, char(data.size() >> 8), char(data.size() & 255), 0, 0};
    return r + data;
  };
  using namespace std::string_literals;
  ASSERT_TRUE(socket.SendAll(record(1, "\0\1\0\0\0\0\0\0"s) + record(4, "") + record(5, "")));
  std::string reply;
  ASSERT_TRUE(WaitFor([&] {
    std::string more;
    if (socket.WaitForData(50) && TPeerReader(socket, size_t(1) << 30).ReceiveAvailable(more)) reply += more;
    return reply.find("\x03\0\x01"s) != std::string::npos;
  }));
  EXPECT_NE(reply.find("Status: 200 OK"), std::string::npos);
  AddFastCGIPool(std::move(pool));
  EXPECT_EQ(StopAllFastCGIPools(), 0);
  EXPECT_TRUE(ProcessGone(pids[0]));
}

TEST_F(FastCGIPool, BusyRunningChildDelaysTheTeardownInSteps) {
  // A process of the same program outside the pools.
  platform::ChildProcess decoy;
  platform::ProcessOptions decoyOptions;
  decoyOptions.argv = {Echo()};
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  decoyOptions.stdIn = listener;
  ASSERT_TRUE(decoy.Start(decoyOptions));
  ::close(listener);

  std::vector<int> pids;
  auto pool = Pool(3, pids);
  ASSERT_EQ(pids.size(), 3u);
  TFastCGIServer* first = pool->Servers[0].get();
  first->Busy.store(true);
  std::vector<int> other;
  AddFastCGIPool(Pool(1, other));  // a second pool, stopped first
  AddFastCGIPool(std::move(pool));
  ASSERT_EQ(CountFastCGIPools(), 2u);

  CallbackClock clock;
  bool orderSeen = false;
  clock.onSleep = [&](int n) {
    if (n == 1) {
      // The walk went from the last server to the first and stopped at the
      // busy one: the later ones are gone, the pools before stay.
      orderSeen = ProcessGone(pids[2]) && ProcessGone(pids[1]) && ProcessState(pids[0]) != 0 &&
                  ProcessState(pids[0]) != 'Z' && !ProcessGone(other[0]);
    }
    if (n == 3) first->Busy.store(false);
  };
  {
    platform::ScopedClock scoped(clock);
    EXPECT_EQ(StopAllFastCGIPools(), 0);
  }
  EXPECT_TRUE(orderSeen);
  EXPECT_EQ(clock.sleeps, 3);
  EXPECT_EQ(clock.Slept(), 1500000);
  EXPECT_EQ(CountFastCGIPools(), 0u);
  for (int pid : pids) EXPECT_TRUE(ProcessGone(pid)) << pid;  // reaped: no zombie
  EXPECT_TRUE(ProcessGone(other[0]));
  EXPECT_TRUE(decoy.Running());
  const char state = ProcessState(decoy.Pid());
  EXPECT_TRUE(state != 0 && state != 'Z') << state;
}

TEST_F(FastCGIPool, BusyChildThatExitedGoesAtOnce) {
  std::vector<int> pids;
  auto pool = Pool(2, pids);
  ASSERT_EQ(pids.size(), 2u);
  pool->Servers[1]->Busy.store(true);
  ::kill(pids[1], SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return ProcessState(pids[1]) == 'Z'; }));
  AddFastCGIPool(std::move(pool));
  CallbackClock clock;
  {
    platform::ScopedClock scoped(clock);
    EXPECT_EQ(StopAllFastCGIPools(), 0);
  }
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_TRUE(ProcessGone(pids[0]));
  EXPECT_TRUE(ProcessGone(pids[1]));
}

TEST_F(FastCGIPool, StuckBusyFlagIsKilledAfterTheLimit) {
  InitInstallation();
  std::vector<int> pids;
  auto pool = Pool(2, pids);
  ASSERT_EQ(pids.size(), 2u);
  pool->Servers[0]->Busy.store(true);
  AddFastCGIPool(std::move(pool));
  SetFastCGIStopLimitMs(2000);
  EXPECT_EQ(GetFastCGIStopLimitMs(), 2000);
  CallbackClock clock;
  {
    platform::ScopedClock scoped(clock);
    EXPECT_EQ(StopAllFastCGIPools(), 1);
  }
  EXPECT_EQ(clock.Slept(), 2000000);
  EXPECT_EQ(CountFastCGIPools(), 0u);
  for (int pid : pids) EXPECT_TRUE(ProcessGone(pid)) << pid;
  FlushServiceLogs();
  bool logged = false;
  if (fs::exists(install_.Lx("logs")))
    for (const auto& e : fs::recursive_directory_iterator(install_.Lx("logs")))
      if (e.is_regular_file() &&
          testsupport::ReadWholeFile(e.path().string()).find("FastCGI teardown") != std::string::npos)
        logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(FastCGIPool, ServerWithoutSocketIsLeftAsItIs) {
  std::vector<int> pids;
  auto pool = Pool(1, pids);
  ASSERT_EQ(pids.size(), 1u);
  TFastCGIServer& server = *pool->Servers[0];
  server.Socket.reset();
  EXPECT_TRUE(IsFastCGIProcessRunning(server));
  EXPECT_TRUE(StopFastCGIServer(server));
  EXPECT_TRUE(server.Process != nullptr);
  EXPECT_TRUE(StopFastCGIPool(*pool));
  EXPECT_TRUE(pool->Servers.empty());
  // The child was not stopped; the test ends it.
  EXPECT_EQ(::kill(pids[0], SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(waitpid(pids[0], &status, 0), pids[0]);

  // Empty records and a server without process stop at once.
  TFastCGIPool empty;
  empty.Servers.push_back(nullptr);
  empty.Servers.push_back(std::make_unique<TFastCGIServer>());
  empty.Servers.back()->Busy.store(true);
  EXPECT_TRUE(StopFastCGIPool(empty));
  AddFastCGIPool(nullptr);
  EXPECT_EQ(CountFastCGIPools(), 0u);
}

TEST_F(FastCGIPool, UnloadReleasesAndLoadBuildsAgain) {
  std::vector<int> pids;
  AddFastCGIPool(Pool(1, pids));
  UnloadFastCGIUnit();
  EXPECT_EQ(CountFastCGIPools(), 0u);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(ProcessGone(pids[0]));
  std::string block;
  EXPECT_FALSE(GetFastCGIEnvironmentBlock(block));
  EXPECT_EQ(GetFastCGIOptions().Environment, "");
  ResetFastCGIOptions();
  LoadFastCGIUnit();
  EXPECT_TRUE(GetFastCGIEnvironmentBlock(block));
}

}  // namespace
