// The budgeted peer reader over one end of a connected socket pair: what a
// reply may hold (the carried bytes, the released and the held ones), a
// receive near the budget asking for less, nothing read past it, the peak
// the tests read, and the reply's time, in its own waits and in those of a
// transport below the socket.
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

// The waits of a transport below the socket (TLS reads many times for one
// receive), on the injected clock: only a bound in force on the thread,
// for a reader of that very socket with a time, bounds them; a wait is the
// socket's time-out shortened to what is left of the reply's time, and one
// so shortened that runs out ends the reply, where the time-out running
// out alone does not.
TEST(PeerReader, TransportWaitsKeepTheReplyTime) {
  platform::FakeClock clock;
  platform::ScopedClock useClock(clock);
  enum class Bound { None, Own, OwnWithoutTime, OtherSocket, OwnInsideOneWithoutTime };
  struct Case {
    const char* name;
    Bound bound;
    bool dataWaiting;
    int32_t socketTimeoutMs;
    int64_t replyTimeMs;
    int64_t elapsedMs;  // since BeginReply
    TTransportWait expected;
  } cases[] = {
      {"no bound on the thread", Bound::None, false, 20, 30, 0, TTransportWait::kUnbounded},
      {"the reader has no time", Bound::OwnWithoutTime, false, 20, 30, 0, TTransportWait::kUnbounded},
      {"a bound for another socket", Bound::OtherSocket, false, 20, 30, 0, TTransportWait::kUnbounded},
      {"the innermost bound has no time", Bound::OwnInsideOneWithoutTime, false, 20, 30, 0,
       TTransportWait::kUnbounded},
      {"data waiting", Bound::Own, true, 20, 30, 0, TTransportWait::kReady},
      {"data waiting, out of time", Bound::Own, true, 20, 30, 30, TTransportWait::kLate},
      {"silent for the socket's time-out", Bound::Own, false, 20, 60 * 1000, 0, TTransportWait::kSilent},
      {"silent for what is left of the time", Bound::Own, false, 60 * 1000, 1030, 1000, TTransportWait::kLate},
      {"no socket time-out, silent for what is left", Bound::Own, false, 0, 30, 0, TTransportWait::kLate},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int fds[2], other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    if (k.dataWaiting) {
      ASSERT_EQ(::send(fds[1], "ab", 2, 0), 2);
    }
    TCustomWinSocket socket(fds[0]), otherSocket(other[0]);
    socket.timeout = otherSocket.timeout = k.socketTimeoutMs;
    TPeerReader reader(socket, 1000), untimed(socket, 1000), elsewhere(otherSocket, 1000);
    reader.SetReplyTime(k.replyTimeMs);
    elsewhere.SetReplyTime(k.replyTimeMs);
    reader.BeginReply();
    clock.Advance(k.elapsedMs * 1000);
    TTransportWait got = TTransportWait::kUnbounded;
    switch (k.bound) {
      case Bound::None:
        got = WaitForPeerInTransport(socket.Handle());
        break;
      case Bound::Own: {
        const TPeerReader::TTransportBound bound(reader);
        got = WaitForPeerInTransport(socket.Handle());
        break;
      }
      case Bound::OwnWithoutTime: {
        const TPeerReader::TTransportBound bound(untimed);
        got = WaitForPeerInTransport(socket.Handle());
        break;
      }
      case Bound::OtherSocket: {
        const TPeerReader::TTransportBound bound(elsewhere);
        got = WaitForPeerInTransport(socket.Handle());
        break;
      }
      case Bound::OwnInsideOneWithoutTime: {
        const TPeerReader::TTransportBound outer(reader);
        {
          const TPeerReader::TTransportBound inner(untimed);
          got = WaitForPeerInTransport(socket.Handle());
        }
        // The outer bound is in force again once the inner one ends.
        clock.Advance(k.replyTimeMs * 1000);
        EXPECT_EQ(WaitForPeerInTransport(socket.Handle()), TTransportWait::kLate);
        break;
      }
    }
    EXPECT_EQ(got, k.expected);
    EXPECT_EQ(reader.OutOfTime(), k.expected == TTransportWait::kLate || k.bound == Bound::OwnInsideOneWithoutTime);
    // Once a bound ends, nothing bounds the thread's waits.
    EXPECT_EQ(WaitForPeerInTransport(socket.Handle()), TTransportWait::kUnbounded);
    for (int fd : {fds[1], other[1]}) ::close(fd);
  }
}
