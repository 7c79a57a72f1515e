// The fake service host program itself: its sockets and files, the lines it
// logs for requests the library would never send, and how it ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PipeTestSupport.h"
#include "platform/Process.h"

namespace {

using Lines = std::vector<std::string>;
using pipetest::Int32Bytes;
using pipetest::ReadToEnd;
using pipetest::SendAll;
using testsupport::FakeService;
namespace fs = std::filesystem;

// lstat looks at the entry itself and does not follow a link. The mask keeps the permission bits
// and drops the file type. A missing file gives 0, which equals none of the modes expected below.
unsigned ModeOf(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return unsigned(st.st_mode & 07777);
}

// Sends raw bytes on a connection of its own; what comes back before the
// fake closes it.
std::string Exchange(const std::string& socket, const std::string& bytes) {
  platform::UnixStream s;
  // The marker keeps a failed connection apart from a host that accepted the request and answered
  // nothing, which gives an empty string.
  if (s.Connect(socket) != 0) return "<no connection>";
  SendAll(s, bytes);
  // Closing the write side tells the fake that no more bytes will come. Without it, a host waiting
  // for the rest of a cut request would keep both sides waiting until a time-out.
  s.ShutdownWrite();
  return ReadToEnd(s);
}

// Runs the program to its end; its exit status (-1 when it did not end).
int RunFake(const std::vector<std::string>& args, std::string& output, int64_t timeoutMs = 10000) {
  std::vector<std::string> argv{testsupport::BuiltProgram("tolvane-fake-service")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProgram(argv, output, timeoutMs);
}

// Builds the 20 bytes of a command by hand, with the fifth integer zero. The tests use code 4096
// for a post, which gets no answer, and 4099 for a request with a result.
std::string Command(int32_t code, int32_t msg, int32_t w, int32_t l) {
  return Int32Bytes(code) + Int32Bytes(msg) + Int32Bytes(w) + Int32Bytes(l) + Int32Bytes(0);
}

using FakeServiceProgram = pipetest::RunDirTest;

TEST_F(FakeServiceProgram, SocketsLogAndPidFileLiveWhileItRuns) {
  std::string pidFile = run_.Lx("fake.pid");
  FakeService fake(run_.path(), {"HalvorenSMTP", "HalvorenIM"}, {"--pidfile", pidFile});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  EXPECT_EQ(ModeOf(Socket("HalvorenSMTP")), 0660u);
  EXPECT_EQ(ModeOf(Socket("HalvorenIM")), 0660u);
  EXPECT_EQ(ModeOf(fake.LogPath()), 0600u);
  // The file holds the process number in decimal and a line feed, nothing else.
  EXPECT_EQ(testsupport::ReadWholeFile(pidFile), std::to_string(fake.Pid()) + "\n");

  EXPECT_EQ(Exchange(Socket("HalvorenIM"), Command(4096, 16, 0, 0)), "");
  // The program removes its sockets and pid file as it ends, so its exit must be awaited before
  // the checks that they are gone.
  EXPECT_EQ(fake.WaitForExit(), 0) << "a post of message 16 ends it";
  EXPECT_EQ(fake.Lines(), (Lines{"HalvorenIM post 16 0 0"}));
  EXPECT_FALSE(fs::exists(Socket("HalvorenSMTP")));
  EXPECT_FALSE(fs::exists(Socket("HalvorenIM")));
  EXPECT_FALSE(fs::exists(pidFile));
}

TEST_F(FakeServiceProgram, RequestsItCannotReadAreLoggedAsBadAndLeftUnanswered) {
  FakeService fake(run_.path(), {"HalvorenControl"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  const std::string s = Socket("HalvorenControl");
  const std::string named = Int32Bytes(4112) + Int32Bytes(2);  // length below its own 4 bytes
  // The cases are cut at different points. The second has 10 of the 20 bytes of a command, the
  // fourth a sessions text without its semicolon, and the last 10 of the 153 bytes that follow the
  // code of a reset.
  struct Case {
    std::string bytes;
    std::string line;
  } cases[] = {
      {"\x01\x02\x03\x04\x05", "bad 0102030405"},
      {Command(4099, 1, 2, 3).substr(0, 10), "bad 03100000010000000200"},
      {std::string("\x0e\x10", 2), "bad 0e10"},
      {Int32Bytes(4110) + "12", "bad 0e1000003132"},
      {named, "bad 1010000002000000"},
      {Int32Bytes(4102) + std::string(10, '\x01'), "bad 0610000001010101010101010101"},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(s, c.bytes), "") << c.line;
  // Connections that send nothing are not requests.
  for (int i = 0; i < 3; ++i) {
    platform::UnixStream empty;
    ASSERT_EQ(empty.Connect(s), 0);
  }
  // A valid request after the bad ones shows that the host still serves. As its line comes last,
  // any line logged for the empty connections would stand before it and break the comparison.
  EXPECT_EQ(Exchange(s, Command(4099, 7, 8, 9)), Int32Bytes(1));
  Lines expected;
  for (const Case& c : cases) expected.push_back("HalvorenControl " + c.line);
  expected.push_back("HalvorenControl send 7 8 9");
  EXPECT_EQ(fake.WaitForLines(expected.size()), expected);
}

TEST_F(FakeServiceProgram, NamedRequestFieldsAreDecodedAndEscaped) {
  // The key contains a blank, so the reply can be found only by the decoded name and not by its
  // Base64 form.
  FakeService fake(run_.path(), {"HalvorenSMTP"}, {"--reply", "A b=x"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  // Written by hand: four fields only, one not Base64 at all.
  std::string text = "QSBi;AAE7JSB+f/8=;!!!;";
  std::string reply = Exchange(Socket("HalvorenSMTP"), Int32Bytes(4107) + Int32Bytes(int32_t(4 + text.size())) + text);
  // The length in a reply counts the text alone, here 1. The length in a request also counts its
  // own four bytes.
  EXPECT_EQ(reply, Int32Bytes(1) + "x");
  // The second field decodes to the bytes 00 01 3B 25 20 7E 7F FF, of which only the tilde is
  // logged as it is. The field that is not Base64 becomes empty, and four fields stay four.
  EXPECT_EQ(fake.WaitForLines(1), (Lines{"HalvorenSMTP call 4107 A%20b;%00%01%3B%25%20~%7F%FF;;"}));
}

TEST_F(FakeServiceProgram, TermEndsItUnlessToldToIgnoreIt) {
  {
    FakeService fake(run_.path(), {"A"});
    ASSERT_TRUE(fake.Started()) << fake.Error();
    ASSERT_EQ(kill(fake.Pid(), SIGTERM), 0);
    EXPECT_EQ(fake.WaitForExit(), 0);
    EXPECT_FALSE(fs::exists(Socket("A")));
  }
  FakeService fake(run_.path(), {"B"}, {"--ignore-term", "--silent"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  // A held connection does not keep it from ending either.
  platform::UnixStream held;
  ASSERT_EQ(held.Connect(Socket("B")), 0);
  // The fake is silent, so this request is read and logged but not answered, and the connection
  // stays open while the fake is told to end.
  ASSERT_TRUE(SendAll(held, Command(4099, 1, 1, 1)));
  ASSERT_EQ(kill(fake.Pid(), SIGTERM), 0);
  // -1 means that the program had not ended after 300 ms, so the signal was ignored.
  EXPECT_EQ(fake.WaitForExit(300), -1) << "still running";
  EXPECT_EQ(Exchange(Socket("B"), Command(4096, 16, 0, 0)), "");
  EXPECT_EQ(fake.WaitForExit(), 0);
  EXPECT_EQ(fake.Lines(), (Lines{"B send 1 1 1", "B post 16 0 0"}));
}

TEST_F(FakeServiceProgram, AStaleSocketIsReplacedAndALiveOneIsNot) {
  {
    FakeService crashed(run_.path(), {"HalvorenPOP3"});
    ASSERT_TRUE(crashed.Started()) << crashed.Error();
    // A killed process cannot clean up, so its socket file stays behind; the check after the block
    // makes sure of that before the second host starts.
    crashed.Child().Kill();
  }
  ASSERT_TRUE(fs::is_socket(Socket("HalvorenPOP3")));
  FakeService fake(run_.path(), {"HalvorenPOP3"});
  ASSERT_TRUE(fake.Started()) << fake.Error();

  std::string output;
  // The same path is now served by a live host, so the second program must give up with status 1.
  EXPECT_EQ(RunFake({Socket("HalvorenPOP3")}, output), 1) << "somebody listens there already";
  EXPECT_TRUE(fs::is_socket(Socket("HalvorenPOP3"))) << "and its socket is left alone";
}

TEST_F(FakeServiceProgram, BadUse) {
  run_.Put("plain", "not a socket");
  // Status 2 stands for arguments that cannot be used, status 1 for a file or socket that cannot
  // be opened or set up. 4294967296 is 2 to the power 32 and does not fit a 32-bit result.
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, 2},
      {{"--split"}, 2},
      {{"--frobnicate", "x"}, 2},
      {{"--result", "12x", "s"}, 2},
      {{"--result", "4294967296", "s"}, 2},
      {{"--reply", "novalue", "s"}, 2},
      {{"--log"}, 2},
      {{"--stats", run_.Lx("missing"), "s"}, 1},
      {{run_.Lx("plain")}, 1},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(RunFake(c.args, output), c.code) << testing::PrintToString(c.args) << output;
  }
  EXPECT_EQ(testsupport::ReadWholeFile(run_.Lx("plain")), "not a socket");
}

TEST_F(FakeServiceProgram, LinesGoToStandardOutputWithoutALog) {
  std::string output;
  // RunFake returns only when the program has ended, so the requests must come from another
  // thread. The last of them, message 16, is what ends the program.
  std::thread client([&] {
    // A failed ASSERT leaves only this lambda. The program then gets no request to end, and
    // RunFake stops at its 20 s limit.
    ASSERT_TRUE(FakeService::WaitUntilAccepting(Socket("Out")));
    Exchange(Socket("Out"), Command(4096, 1280, 0, 0));
    Exchange(Socket("Out"), Int32Bytes(4100));
    Exchange(Socket("Out"), Command(4096, 16, 0, 0));
  });
  int code = RunFake({Socket("Out")}, output, 20000);
  client.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output, "Out post 1280 0 0\nOut migration\nOut post 16 0 0\n");
}

}  // namespace
