// What the POP3 and IMAP client session tests share: a scripted Python
// server started once for a suite, a fixture base that sets up the remote
// account and the shortened waits and resets the test switches, running
// one session to its end, the checks of the session history entry and
// the registry that read the same for both protocols, and a session of
// tolvane-delivery killed while a message is in the pipeline.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/NeighbourHooks.h"
#include "core/SessionHistory.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/collection/IMAPClient.h"
#include "delivery/collection/POP3Client.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Process.h"
#include "support/NetTestSupport.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"

namespace collectortest {

// A scripted server: the script reads the scenario (JSON) at each
// connection and appends each command line it receives to a log.
struct TScriptedServer {
  TScriptedServer(const char* tempName, const std::string& script) : dir(tempName), peer(script) {
    std::ofstream(dir.Lx("scenario.json")) << "{}";
    up = peer.Start({dir.Lx("scenario.json"), dir.Lx("commands.log")});
  }
  // The next sessions' scenario; the command log starts empty.
  void Scenario(const std::string& json) {
    std::ofstream(dir.Lx("scenario.json"), std::ios::trunc) << json;
    ForgetCommands();
  }
  void ForgetCommands() { std::filesystem::remove(dir.Lx("commands.log")); }
  std::string Commands() const { return testsupport::ReadWholeFile(dir.Lx("commands.log")); }
  // The command log once it reads expected, or as it stands after a
  // generous wait: a session that took an earlier reply as the answer to
  // its last command may end before the server has read that command.
  std::string CommandsOnceSeen(const std::string& expected) const {
    std::string seen;
    testsupport::WaitUntil([&] { return (seen = Commands()) == expected; });
    return seen;
  }

  testsupport::TempDir dir;
  testsupport::PythonPeer peer;
  bool up = false;
};

// What a session left behind.
struct TSessionOutcome {
  int32_t returnValue = -1;
  uint8_t login = 0;
  uint8_t state = 0;
  int32_t downloaded = 0;
  int64_t bytes = 0;
};

// Runs one session on 127.0.0.1 and waits for its end.
template <class TSession>
TSessionOutcome RunSession(const TRASettings& ra, int port, uint8_t mode, uint8_t security,
                           TCollectorAccountState* state = nullptr) {
  TPOP3SessionParams p;
  p.accountState = state;
  p.hostIP = "127.0.0.1";
  p.port = uint16_t(port);
  p.remoteAccount = ra;
  p.mode = mode;
  p.security = security;
  auto session = TThreadClientSocket::Create<TSession>(p);
  session->WaitUntilDone();
  TSessionOutcome out;
  out.returnValue = session->ReturnValue();
  out.login = session->LoginResult();
  out.state = session->FinalState();
  out.downloaded = session->DownloadedCount();
  out.bytes = session->DownloadedBytes();
  return out;
}

// Runs tolvane-delivery with args (which hold "--stop-in-pipeline" and
// marker) and input on standard input until a message has reached the
// incoming pipeline, then kills it with SIGKILL by its pid, as a crash or
// a kill -9 would end a session. False when it ended, or did not get
// there within a generous bound, first.
inline bool KillToolInPipeline(const std::vector<std::string>& args, const std::string& input,
                               const std::string& marker) {
  testsupport::TempDir dir("tolvane-killed-session");
  dir.Put("in", input);
  const int in = ::open(dir.Lx("in").c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  platform::ProcessOptions options;
  options.argv = {testsupport::BuildDir() + "/bin/tolvane-delivery"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdIn = in;
  platform::ChildProcess child;
  const bool started = child.Start(options);
  ::close(in);
  if (!started) return false;
  int code = 0;
  for (int i = 0; i < 6000 && !std::filesystem::exists(marker); ++i)
    if (child.Wait(10, code)) return false;  // ended without reaching the pipeline
  const bool there = std::filesystem::exists(marker);
  child.Kill();
  return there;
}

// The statistics line of the last collection session that wrote one to
// the logs' text ("" when none did), and whether it ends with status.
inline std::string LastSessionStats(const std::string& logs) {
  const size_t at = logs.rfind("Client session *** ");
  return at == std::string::npos ? std::string() : logs.substr(at, logs.find("\r\n", at) - at);
}
inline bool LastSessionStatsEnd(const std::string& logs, const std::string& status) {
  const std::string stats = LastSessionStats(logs);
  return stats.size() >= status.size() && stats.compare(stats.size() - status.size(), status.size(), status) == 0;
}

// The JSON text of a Latin-1 byte string.
inline std::string JsonText(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    char hex[8];
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) {
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// The protocols' test switches and settings.
struct TPOP3Switches {
  static constexpr int32_t kLogSetting = 105;
  static constexpr uint8_t kHistoryService = 1;
  static void WaitsInMilliseconds(bool on) { SetPOP3WaitsInMillisecondsForTest(on); }
  static void KeptReplyCap(size_t bytes) { SetPOP3KeptReplyCapForTest(bytes); }
  static void Handler(TPOP3MessageHandler handler) { SetPOP3MessageHandlerForTest(std::move(handler)); }
  static bool StartRegistered(const TPOP3SessionParams& p) { return StartPOP3CollectionSession(p); }
  static int32_t Running() { return RunningPOP3ClientSessions(); }
};
struct TIMAPSwitches {
  static constexpr int32_t kLogSetting = 271;
  static constexpr uint8_t kHistoryService = 8;
  static void WaitsInMilliseconds(bool on) { SetIMAPWaitsInMillisecondsForTest(on); }
  static void KeptReplyCap(size_t bytes) { SetIMAPKeptReplyCapForTest(bytes); }
  static void Handler(TPOP3MessageHandler handler) { SetIMAPMessageHandlerForTest(std::move(handler)); }
  static bool StartRegistered(const TPOP3SessionParams& p) { return StartIMAPCollectionSession(p); }
  static int32_t Running() { return RunningIMAPClientSessions(); }
};

// The fixture base: the remote account "joe" / "secret12" at 127.0.0.1,
// the waits counted in milliseconds (3 s), the protocol's log on at levels
// 1 and 2; the switches and the clock are put back afterwards.
template <class Switches>
class CollectorSessionTest : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    Switches::WaitsInMilliseconds(true);
    Set(12, "3000");  // milliseconds under the test hook
    Set(Switches::kLogSetting, "3");
    ra.kText796.Set(ra.bytes, "joe");
    ra.kText1054.Set(ra.bytes, "secret12");
    ra.kText540.Set(ra.bytes, "127.0.0.1");
    ra.kAccountText.Set(ra.bytes, "Joe's box");
  }
  void TearDown() override {
    Switches::Handler(nullptr);
    Switches::WaitsInMilliseconds(false);
    Switches::KeptReplyCap(0);
    platform::SetClock(nullptr);
    InstallationTest::TearDown();
  }

  void Set(int32_t id, const std::string& value) { ASSERT_TRUE(SetConfigFromText(id, value)) << id; }

  // The session history entry: the protocol's service, the socket handle,
  // the peer address and "user@server" cut to 63 characters; the login
  // result as its status, also when the connect fails. run(port) runs a
  // check-mode session (0: the scripted server's port).
  void ExpectSessionHistoryEntries(TScriptedServer& server, const std::function<void(int port)>& run) {
    ClearSessionHistoryForTest();
    const std::string user(60, 'u');
    ra.kText796.Set(ra.bytes, user);
    server.Scenario(R"({"users": {")" + user + R"(": "secret12"}})");
    run(0);
    run(testsupport::FreePort());
    const TSessionArray history = SessionHistory(Switches::kHistoryService);
    ASSERT_EQ(history.size(), 2u);
    const TSessionRecord& good = history[1];
    const TSessionRecord& failed = history[0];
    EXPECT_EQ(TSessionRecord::kService.Get(good.bytes), Switches::kHistoryService);
    EXPECT_EQ(TSessionRecord::kStatus.Get(good.bytes), kPOP3LoginOk);
    EXPECT_EQ(TSessionRecord::kPeerAddress.Get(good.bytes), "127.0.0.1");
    EXPECT_EQ(TSessionRecord::kText.Get(good.bytes), (user + "@127.0.0.1").substr(0, 63));
    EXPECT_LT(TSessionRecord::kSocket.Get(good.bytes), 0x10000u) << "a descriptor, not the unset -1";
    EXPECT_EQ(TSessionRecord::kStatus.Get(failed.bytes), kPOP3LoginNoConnection);
    EXPECT_EQ(TSessionRecord::kService.Get(failed.bytes), Switches::kHistoryService);
    EXPECT_EQ(TSessionRecord::kText.Get(failed.bytes), (user + "@127.0.0.1").substr(0, 63));
    // Nothing under the other protocol's service.
    EXPECT_TRUE(SessionHistory(Switches::kHistoryService == 1 ? 8 : 1).empty());
    ClearSessionHistoryForTest();
  }

  // The registry: three sessions nobody waits for end by themselves and
  // Done's hook waits for them; each handed on its message, no file and
  // no session thread is left. handed() counts the messages handed on.
  void ExpectRegistrySessionsEnd(int port, const std::function<size_t()>& handed) {
    auto threads = [] {
      size_t n = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
      return n;
    };
    const size_t before = threads();
    TPOP3SessionParams p;
    p.hostIP = "127.0.0.1";
    p.port = uint16_t(port);
    p.remoteAccount = ra;
    p.security = 2;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Switches::StartRegistered(p));
    NeighbourHooks().StopClientSessions();
    EXPECT_EQ(Switches::Running(), 0);
    EXPECT_EQ(handed(), 3u);
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ(threads(), before);
  }

  // One row of a delete-policy table: the UIDL file holds key as fetched
  // fetchedDaysAgo days ago (no file when negative); the account gets the
  // leave-on-server switch (243), the count kept (241) and the days (240).
  void SetDeletePolicy(const std::string& uidlFile, const std::string& key, int fetchedDaysAgo, bool leave,
                       int keepCount, int keepDays) {
    std::filesystem::remove(uidlFile);
    if (fetchedDaysAgo >= 0) {
      const platform::TDateTime when = platform::NowLocal() - fetchedDaysAgo - 0.5;
      std::ofstream(uidlFile) << key << " " << uint32_t(platform::DateTimeToDos(when)) << " 3\r\n";
    }
    ra.kSwitch1311.Set(ra.bytes, leave);
    ra.kNumber1276.Set(ra.bytes, uint16_t(keepCount));
    ra.kNumber1274.Set(ra.bytes, uint16_t(keepDays));
  }

  TRASettings ra;
};

}  // namespace collectortest
