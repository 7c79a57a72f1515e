#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "platform/DebugOutput.h"
#include "platform/Random.h"
#include "platform/Thread.h"
#include "platform/Udp.h"

namespace {

TEST(UdpTest, SplitHostPortForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1", 514},
      {" logs.example:5514 ", true, "logs.example", 5514},
      {"[::1]:6514", true, "::1", 6514},
      {"[2001:db8::1]", true, "2001:db8::1", 514},
      {"[ ::1 ] : 77", true, "::1", 77},
      {"relay:x", false, "relay", 0},
      {"relay:0", false, "relay", 0},
      {"relay:65536", false, "relay", 0},
      {"relay:65535", true, "relay", 65535},
      {"", false, "", 514},
      {"::1", false, "", 0},  // an IPv6 address needs brackets
      {":514", false, "", 514},
  };
  for (const Case& c : cases) {
    std::string host;
    uint16_t port = 1;
    EXPECT_EQ(platform::SplitHostPort(c.text, 514, host, port), c.ok) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(UdpTest, SendsDatagramsOverIPv4AndIPv6Loopback) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    platform::UdpSocket receiver;
    ASSERT_EQ(receiver.Bind(address, 0), 0) << address;
    uint16_t port = receiver.LocalPort();
    ASSERT_NE(port, 0);
    platform::UdpSocket sender;
    std::string host = std::string(address) == "::1" ? "[::1]" : address;
    std::string payload("line one\0with a NUL", 19);
    ASSERT_EQ(sender.SendTo(host, port, payload), 0) << address;
    ASSERT_EQ(sender.SendTo(address, port, "second"), 0) << address;
    std::string got;
    ASSERT_EQ(receiver.Receive(got, 5000), 0);
    EXPECT_EQ(got, payload);
    ASSERT_EQ(receiver.Receive(got, 5000), 0);
    EXPECT_EQ(got, "second");
    EXPECT_EQ(receiver.Receive(got, 10), ETIMEDOUT);
  }
}

TEST(UdpTest, RefusesUnspecifiedAddressesAndPortZero) {
  platform::UdpSocket sender;
  EXPECT_EQ(sender.SendTo("0.0.0.0", 514, "x"), EADDRNOTAVAIL);
  EXPECT_EQ(sender.SendTo("::", 514, "x"), EADDRNOTAVAIL);
  EXPECT_EQ(sender.SendTo("[::]", 514, "x"), EADDRNOTAVAIL);
  EXPECT_EQ(sender.SendTo("::ffff:0.0.0.0", 514, "x"), EADDRNOTAVAIL);
  EXPECT_EQ(sender.SendTo("127.0.0.1", 0, "x"), EINVAL);
  EXPECT_EQ(sender.SendTo("", 514, "x"), EADDRNOTAVAIL);
}

TEST(DebugOutputTest, SinkReceivesLinesAndCanBeRemoved) {
  std::vector<std::string> lines;
  platform::SetDebugOutputSink([&](std::string_view l) { lines.emplace_back(l); });
  platform::OutputDebugString("first");
  platform::OutputDebugString("second");
  platform::SetDebugOutputSink(nullptr);
  testing::internal::CaptureStderr();
  platform::OutputDebugString("to stderr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
}

TEST(RandomTest, BoundsAndVariety) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    uint32_t v = platform::RandomBelow(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(platform::RandomBelow(0), 0u);
  unsigned char a[32] = {}, b[32] = {};
  platform::RandomBytes(a, sizeof a);
  platform::RandomBytes(b, sizeof b);
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
}

TEST(ThreadTest, ThreadIdsDifferPerThread) {
  uint32_t mine = platform::CurrentThreadId();
  uint32_t other = 0;
  std::thread t([&] { other = platform::CurrentThreadId(); });
  t.join();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(other, 0u);
  EXPECT_NE(mine, other);
}

}  // namespace
