// The budgeted peer reader over one end of a connected socket pair: what a
// reply may hold (the carried bytes, the released and the held ones), a
// receive near the budget asking for less, nothing read past it, and the
// peak the tests read.
#include "foundation/PeerReader.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "foundation/SocketsUnit.h"
#include "platform/Clock.h"

namespace {

TEST(PeerReader, BudgetCountsEverythingHeld) {
  struct Case {
    const char* name;
    size_t budget;
    size_t carried;   // held before the first receive
    size_t released;  // given up after the first receive
    size_t held;      // taken on after the first receive
    int32_t first, second;  // bytes of two receives of up to 64 bytes
    bool over;              // a third receive finds the budget spent
  } cases[] = {
      {"room for everything", 1000, 0, 0, 0, 64, 36, false},
      {"the budget cuts the first receive", 10, 0, 0, 0, 10, 0, true},
      {"carried bytes count", 10, 4, 0, 0, 6, 0, true},
      {"released bytes stop counting", 10, 0, 10, 0, 10, 10, true},
      {"held bytes count", 80, 0, 0, 10, 64, 6, true},
      {"a release of more than held leaves none", 10, 0, 50, 0, 10, 10, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::string data(100, 'x');
    ASSERT_EQ(::send(fds[1], data.data(), data.size(), 0), ssize_t(data.size()));
    ::shutdown(fds[1], SHUT_WR);
    TCustomWinSocket socket(fds[0]);
    TPeerReader reader(socket, k.budget);
    reader.BeginReply(k.carried);
    char buffer[64];
    EXPECT_EQ(reader.Receive(buffer, sizeof buffer), k.first);
    reader.Release(k.released);
    reader.Hold(k.held);
    EXPECT_EQ(reader.Receive(buffer, sizeof buffer), k.second);
    EXPECT_LE(reader.Held(), k.budget);
    const int32_t third = reader.Receive(buffer, sizeof buffer);
    EXPECT_EQ(reader.OverBudget(), k.over);
    if (k.over) {
      EXPECT_EQ(third, 0);
    }
    // A new reply starts with nothing spent.
    reader.BeginReply();
    EXPECT_FALSE(reader.OverBudget());
    EXPECT_EQ(reader.Held(), 0u);
    ::close(fds[1]);
  }
}

TEST(PeerReader, PeakIsTheMostHeldForOneReply) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string data(300, 'y');
  ASSERT_EQ(::send(fds[1], data.data(), data.size(), 0), ssize_t(data.size()));
  TCustomWinSocket socket(fds[0]);
  TPeerReader reader(socket, 200);
  ResetPeerReaderPeakForTest();
  char buffer[150];
  reader.BeginReply();
  EXPECT_EQ(reader.Receive(buffer, sizeof buffer), 150);
  reader.Release(150);
  EXPECT_EQ(reader.Receive(buffer, sizeof buffer), 150);
  EXPECT_EQ(PeerReaderPeakForTest(), 150u);  // never 300: the first half was given up
  ::close(fds[1]);
}

// The time of a reply, on the injected clock: bytes waiting are still not
// read once the reply's time has passed since its start, every wait is
// shortened to what is left, and a new reply starts its time afresh; a
// reader without a time reads whenever.
TEST(PeerReader, ReplyTimeBoundsTheWholeReply) {
  platform::FakeClock clock;
  platform::ScopedClock useClock(clock);
  struct Case {
    const char* name;
    int64_t replyTimeMs;  // 0: none
    int64_t elapsedMs;    // since BeginReply, before the receive
    bool late;
  } cases[] = {
      {"no time set", 0, 3600 * 1000, false},
      {"within the time", 1000, 999, false},
      {"at the time", 1000, 1000, true},
      {"past the time", 1000, 5000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::send(fds[1], "abcd", 4, 0), 4);
    ::shutdown(fds[1], SHUT_WR);  // the end of the stream after them: no receive blocks
    TCustomWinSocket socket(fds[0]);
    TPeerReader reader(socket, 1000);
    reader.SetReplyTime(k.replyTimeMs);
    reader.BeginReply();
    clock.Advance(k.elapsedMs * 1000);
    EXPECT_EQ(reader.WaitLeftMs(300 * 1000),
              k.late ? 0 : k.replyTimeMs ? std::min<int64_t>(300 * 1000, k.replyTimeMs - k.elapsedMs) : 300 * 1000);
    char buffer[2];
    EXPECT_EQ(reader.Receive(buffer, sizeof buffer), k.late ? 0 : 2);
    EXPECT_EQ(reader.OutOfTime(), k.late);
    std::string text;
    EXPECT_EQ(reader.ReceiveAvailable(text), !k.late);
    // The next reply has its whole time again.
    reader.BeginReply();
    EXPECT_FALSE(reader.OutOfTime());
    EXPECT_EQ(reader.Receive(buffer, sizeof buffer), k.late ? 2 : 0) << "what is left of the four bytes";
    ::close(fds[1]);
  }
}

}  // namespace
