// The pipe objects against servers written in the test: where the socket
// is, connecting (busy and absent hosts), framed and plain reads, writes and
// the time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PipeTestSupport.h"
#include "core/InstallKey.h"
#include "platform/Registry.h"

namespace {

using pipetest::Int32Bytes;
using pipetest::OneShotServer;
using pipetest::ReadToEnd;
using pipetest::SendAll;

using PipePath = pipetest::RunDirTest;

TEST_F(PipePath, RunFolderFromTheEnvironmentOrTheInstallation) {
  EXPECT_EQ(ServicePipePath("HalvorenSMTP"), run_.Lx("HalvorenSMTP"));
  unsetenv("TOLVANE_RUNDIR");
  // SetUp has cleared the installation folder and supplied an empty registry, so with the variable
  // gone no source is left.
  EXPECT_EQ(ServicePipePath("HalvorenSMTP"), "") << "no run folder without an installation";
  testsupport::TempDir install("tolvane-inst");
  SetInstallDir(install.Sys(""));
  EXPECT_EQ(ServicePipePath("HalvorenSMTP"), install.Lx("run/HalvorenSMTP"));
  // The installation folder is global state, so it is cleared before the temporary folder it names
  // is removed.
  SetInstallDir("");
}

// Without a loaded installation the registry's folder names the run folder,
// read on every call: a value written, changed or removed later is followed.
TEST_F(PipePath, RunFolderFromTheRegistryReadPerCall) {
  // SetUp sets the variable, and it would win over the registry value that this test is about.
  unsetenv("TOLVANE_RUNDIR");
  testsupport::TempDir first("tolvane-inst"), second("tolvane-inst");
  ASSERT_EQ(platform::RegSetString(kInstallDirKey, kInstallDirValue, first.Sys("")), platform::RegStatus::Ok);
  EXPECT_EQ(ServicePipePath("HalvorenCalendar"), first.Lx("run/HalvorenCalendar"));
  // The first value was given through Sys, this one as a plain path; both must lead to the run
  // folder below it.
  ASSERT_EQ(platform::RegSetString(kInstallDirKey, kInstallDirValue, second.path()), platform::RegStatus::Ok);
  EXPECT_EQ(ServicePipePath("HalvorenCalendar"), second.Lx("run/HalvorenCalendar"));
  // A loaded installation comes first, the environment before both.
  testsupport::TempDir loaded("tolvane-inst");
  SetInstallDir(loaded.Sys(""));
  EXPECT_EQ(ServicePipePath("HalvorenSMTP"), loaded.Lx("run/HalvorenSMTP"));
  setenv("TOLVANE_RUNDIR", run_.path().c_str(), 1);
  EXPECT_EQ(ServicePipePath("HalvorenSMTP"), run_.Lx("HalvorenSMTP"));
  // Both stronger sources are taken away again, so the checks that follow depend on the registry
  // value alone.
  unsetenv("TOLVANE_RUNDIR");
  SetInstallDir("");
  // An empty value, a value of the other kind or none: no run folder.
  ASSERT_EQ(platform::RegSetString(kInstallDirKey, kInstallDirValue, ""), platform::RegStatus::Ok);
  EXPECT_EQ(ServicePipePath("HalvorenSMTP"), "");
  ASSERT_EQ(platform::RegSetDword(kInstallDirKey, kInstallDirValue, 1), platform::RegStatus::Ok);
  EXPECT_EQ(ServicePipePath("HalvorenSMTP"), "");
  ASSERT_EQ(platform::RegDeleteValue(kInstallDirKey, kInstallDirValue), platform::RegStatus::Ok);
  EXPECT_EQ(ServicePipePath("HalvorenSMTP"), "");
}

// A request reaches the service host of the registry's installation.
TEST_F(PipePath, RequestsReachTheRegistryInstallation) {
  unsetenv("TOLVANE_RUNDIR");
  testsupport::TempDir install("tolvane-inst");
  // The fake creates its socket inside this folder, so the folder must exist before the fake
  // starts.
  std::filesystem::create_directory(install.Lx("run"));
  ASSERT_EQ(platform::RegSetString(kInstallDirKey, kInstallDirValue, install.Sys("")), platform::RegStatus::Ok);
  testsupport::FakeService fake(install.Lx("run"), {"HalvorenSMTP"}, {"--reply", "Greylist=ok"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  std::string reply;
  EXPECT_TRUE(CallSMTPServiceFunction(reply, "Greylist", "a"));
  EXPECT_EQ(reply, "ok");
}

TEST_F(PipePath, NamesThatAreNoPlainFileNameReachNothing) {
  // The decoy has the name that several of the bad names would reach if a folder part were
  // resolved or cut off, or if the name ended at its zero byte.
  OneShotServer decoy(run_.Lx("x"), [](platform::UnixStream&) {});
  ASSERT_TRUE(decoy.Listening());
  const std::string names[] = {"", ".", "..", "../x", "sub/x", "sub\\x", std::string("x\0y", 3)};
  for (const std::string& name : names) {
    EXPECT_EQ(ServicePipePath(name), "") << name;
    TPipeClient pipe(name);
    EXPECT_FALSE(pipe.Connected()) << name;
  }
  // The decoy's thread waits in Accept for up to 10 s and its destructor joins it; this connection
  // lets it finish at once.
  TPipeClient good("x");  // lets the decoy end
  EXPECT_TRUE(good.Connected());
}

using PipeConnect = pipetest::RunDirTest;

TEST_F(PipeConnect, AHostThatDoesNotListenIsGivenUpAtOnce) {
  // A socket file nobody listens on any more: a host killed without
  // cleaning up.
  testsupport::FakeService fake(run_.path(), {"Stale"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  fake.Child().Kill();
  ASSERT_TRUE(std::filesystem::is_socket(Socket("Stale")));

  // The fake clock is installed only now, after the host was started and killed, so Slept covers
  // nothing but the two connection attempts.
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  // One name has a socket file that refuses connections, the other has no file. Neither state is
  // cured by waiting, unlike a full backlog.
  for (const char* name : {"Stale", "Missing"}) {
    TPipeClient pipe(name);
    EXPECT_FALSE(pipe.Connected()) << name;
  }
  EXPECT_EQ(clock.Slept(), 0) << "no busy wait for a host that is not there";
}

TEST_F(PipeConnect, ABusyHostIsWaitedForUpToTwoSeconds) {
  // Backlog 0 holds one pending connection; the next one finds it full.
  platform::UnixListener listener;
  ASSERT_EQ(listener.Listen(Socket("Busy"), 0660, 0), 0);
  platform::UnixStream first;
  ASSERT_EQ(first.Connect(Socket("Busy")), 0);
  platform::UnixStream probe;
  // Proves the precondition: a further connection really gets EAGAIN. Otherwise the wait below
  // would not be tested.
  ASSERT_EQ(probe.Connect(Socket("Busy")), EAGAIN) << "the backlog is full";

  {
    // With the fake clock the two seconds pass without real waiting. Slept counts microseconds, so
    // the range allows 2000 to 2020 ms, a margin of 20 ms over the limit.
    platform::FakeClock clock;
    platform::ScopedClock scoped(clock);
    TPipeClient pipe("Busy");
    EXPECT_FALSE(pipe.Connected());
    EXPECT_GE(clock.Slept(), 2000 * 1000);
    EXPECT_LE(clock.Slept(), 2020 * 1000);
  }

  // The host frees its backlog a little later: the wait gets in.
  std::thread accepter([&] {
    // The scoped clock is gone here, so the client waits in real time. 200 ms is well within its
    // two seconds, and accepting the first connection frees the place it needs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    platform::UnixStream taken;
    listener.Accept(taken, 5000);
  });
  TPipeClient pipe("Busy");
  accepter.join();
  EXPECT_TRUE(pipe.Connected());
}

using PipeRead = pipetest::RunDirTest;

// One reply as the server writes it and what ReadFramedText must make of it. The text is compared
// only when ok is true.
struct FramedCase {
  const char* what;
  std::vector<std::string> writes;  // each written on its own, with a pause between
  bool ok;
  std::string text;
};

TEST_F(PipeRead, FramedText) {
  const FramedCase cases[] = {
      {"length 0", {Int32Bytes(0)}, true, ""},
      {"negative length", {Int32Bytes(-5) + "junk"}, true, ""},
      {"whole", {Int32Bytes(3) + "abc"}, true, "abc"},
      {"in pieces, the length too", {"\x03", std::string("\0\0", 2), std::string("\0a", 2), "b", "c"}, true, "abc"},
      {"bytes after the frame are not read", {Int32Bytes(2) + "abXYZ"}, true, "ab"},
      {"cut short", {Int32Bytes(10) + "abc"}, false, ""},
      {"length cut short", {std::string("\x03\0", 2)}, false, ""},
      {"nothing", {}, false, ""},
      {"above the limit", {Int32Bytes(kMaxFramedTextLength + 1) + "abc"}, false, ""},
  };
  for (const FramedCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The handler refers to the case of the current round. The server is destroyed, and its thread
    // joined, at the end of that round, so the reference stays valid.
    OneShotServer server(Socket("Framed"), [&](platform::UnixStream& s) {
      for (const std::string& w : c.writes) {
        SendAll(s, w);
        // The pause lets the pieces arrive apart, so the client needs several reads even for the
        // four bytes of the length.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Ends the stream, so in the cut cases the client meets the end of the data and does not
      // have to wait for its time-out.
      s.Shutdown();
      ReadToEnd(s);
    });
    ASSERT_TRUE(server.Listening());
    TPipeClient pipe("Framed");
    ASSERT_TRUE(pipe.Connected());
    std::string text = "old";
    EXPECT_EQ(pipe.ReadFramedText(text), c.ok);
    if (c.ok) {
      EXPECT_EQ(text, c.text);
    }
  }  // the pipe closes first, so the server ends
}

TEST_F(PipeRead, FramedTextAtTheLimit) {
  std::string body(size_t(kMaxFramedTextLength), 'q');
  // A different last byte shows that the read got as far as the end of the body.
  body.back() = 'z';
  OneShotServer server(Socket("Big"), [&](platform::UnixStream& s) { SendAll(s, Int32Bytes(kMaxFramedTextLength) + body); });
  ASSERT_TRUE(server.Listening());
  TPipeClient pipe("Big");
  std::string text;
  // A length equal to the limit is accepted, while FramedText shows that one more is refused.
  ASSERT_TRUE(pipe.ReadFramedText(text));
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of this size.
  EXPECT_TRUE(text == body);
}

TEST_F(PipeRead, PlainReadsAndTheEndOfTheStream) {
  OneShotServer server(Socket("Plain"), [](platform::UnixStream& s) {
    SendAll(s, "hello");
    s.Shutdown();
  });
  TPipeClient pipe("Plain");
  ASSERT_TRUE(pipe.Connected());
  char buffer[8];
  // Starts at -1 to show that even the refused read sets the count to 0.
  int32_t got = -1;
  EXPECT_FALSE(pipe.ReadBuffer(buffer, 0, got)) << "a read of nothing fails";
  EXPECT_EQ(got, 0);
  // Gives the server time to send its five bytes. ReadBuffer is a plain read, and an early one
  // could wait or find fewer bytes than asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(pipe.ReadBuffer(buffer, 3, got));
  EXPECT_EQ(std::string(buffer, size_t(got)), "hel");
  std::string text;
  // A plain read returns what is there: 100 bytes are allowed, and the two left after "hel" are
  // enough for success.
  EXPECT_TRUE(pipe.ReadText(text, 100));
  EXPECT_EQ(text, "lo");
  EXPECT_FALSE(pipe.ReadText(text, 100)) << "the end of the stream is a failed read";
  EXPECT_EQ(text, "");
}

TEST_F(PipeRead, ReadFullyCollectsPiecesAndTellsWhyItStopped) {
  OneShotServer server(Socket("Pieces"), [](platform::UnixStream& s) {
    for (char c : std::string("abcdef")) {
      SendAll(s, std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s.Shutdown();
  });
  TPipeClient pipe("Pieces");
  char buffer[8] = {};
  int32_t got = 0;
  // Starts as true, so the check after the first read shows that success sets it to false.
  bool closed = true;
  EXPECT_TRUE(pipe.ReadFully(buffer, 4, got, &closed));
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_FALSE(closed);
  // Of the six bytes sent, four are already read. The read asks for four more, gets "ef" and then
  // the end of the stream, so it fails with a count of 2.
  EXPECT_FALSE(pipe.ReadFully(buffer, 4, got, &closed));
  EXPECT_EQ(got, 2);
  EXPECT_TRUE(closed);
}

TEST_F(PipeRead, AHungPeerEndsTheReadAtTheTimeOut) {
  SetServicePipeTimeoutForTest(200);
  // The handler reads and never writes, so the client has nothing to receive; the thread ends when
  // the client closes.
  OneShotServer server(Socket("Hung"), [](platform::UnixStream& s) { ReadToEnd(s); });
  TPipeClient pipe("Hung");
  ASSERT_TRUE(pipe.Connected());
  auto start = std::chrono::steady_clock::now();
  std::string text;
  EXPECT_FALSE(pipe.ReadFramedText(text));
  char buffer[4];
  int32_t got = 0;
  // True beforehand, so the false expected after the time-out must come from ReadFully.
  bool closed = true;
  EXPECT_FALSE(pipe.ReadFully(buffer, 4, got, &closed));
  EXPECT_FALSE(closed) << "a time-out, not the end of the stream";
  // Two reads of about 200 ms each are expected. The limit of 10 s leaves room for a slow machine
  // and still lies below one normal time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "the test's time-out applies, not the 30 s one";
}

using PipeWrite = pipetest::RunDirTest;

TEST_F(PipeWrite, EmptyTextIsWrittenWithoutASystemCall) {
  // No host has this name, so the object stays without a connection and a write that reaches the
  // socket must fail.
  TPipeClient nowhere("Nobody");
  ASSERT_FALSE(nowhere.Connected());
  EXPECT_TRUE(nowhere.WriteText("")) << "nothing to write: no call, so no failure";
  EXPECT_FALSE(nowhere.WriteText("x")) << "a real write on no connection fails";
  int32_t written = -1;
  EXPECT_FALSE(nowhere.WriteBuffer("x", 1, written));
  EXPECT_EQ(written, 0);
}

TEST_F(PipeWrite, LargeWritesLoopUntilDone) {
  // 4 MiB is more than a socket normally buffers, so the write has to go on in parts while the
  // server reads.
  std::string data(4 << 20, '\0');
  // The pattern repeats after 251 bytes, a prime, so it does not line up with blocks of a power of
  // two, and a block lost or sent twice shows. Byte 2, for example, is 262 % 251 = 11.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 % 251);
  std::string received;
  {
    OneShotServer server(Socket("Sink"), [&](platform::UnixStream& s) { received = ReadToEnd(s); });
    // Declared after the server and so destroyed first. Its close ends ReadToEnd, the server's
    // destructor then joins the thread, and received is complete when the block is left.
    TPipeClient pipe("Sink");
    int32_t written = 0;
    EXPECT_TRUE(pipe.WriteBuffer(data.data(), int32_t(data.size()), written));
    EXPECT_EQ(written, int32_t(data.size()));
  }
  EXPECT_TRUE(received == data);
}

TEST_F(PipeWrite, AClosedPeerFailsTheWriteWithoutASignal) {
  OneShotServer server(Socket("Gone"), [](platform::UnixStream& s) { s.Close(); });
  TPipeClient pipe("Gone");
  ASSERT_TRUE(pipe.Connected());
  // Leaves time for the handler to close its end, so the write meets a peer that has gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string data(1 << 20, 'x');
  EXPECT_FALSE(pipe.WriteText(data));  // the process is still alive: no SIGPIPE
}

TEST(ServiceCommandRecord, LayoutIsFiveLittleEndianIntegers) {
  // The values show the byte order: 4099 is 0x1003 and starts with 03 10, 1280 is 0x0500 and
  // starts with 00 05, and -2 becomes FE FF FF FF. The fifth integer is not an argument and must
  // be zero.
  TServiceCommand c = MakeServiceCommand(4099, 1280, -2, 0x01020304);
  const uint8_t expected[20] = {0x03, 0x10, 0, 0, 0x00, 0x05, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,
                                0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(c.bytes.data(), expected, 20), 0);
}

}  // namespace
