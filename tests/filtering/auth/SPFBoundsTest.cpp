// The SPF check's time bound, on the test's clock: a sender's zone that
// answers every question late (each answer moves the clock on by three
// seconds, as a slow server with TTL 0 would) ends the check at its bound,
// however long the chain of includes it serves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "filtering/auth/SPFCheck.h"
#include "foundation/DNSQueryUnit.h"
#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "platform/Udp.h"

namespace {

constexpr int64_t kAnswerLateMicros = 3'000'000;

// A DNS server on a thread of the test: every TXT question for cN.slow.test
// is answered with a record that includes c(N+1).slow.test, after moving
// the clock on; it counts the questions.
class SlowIncludeChain {
public:
  explicit SlowIncludeChain(platform::FakeClock& clock) : clock_(clock) {
    ok_ = socket_.Bind("127.0.0.1", 0) == 0;
    port_ = socket_.LocalPort();
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~SlowIncludeChain() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_ && port_ != 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int questions() const { return questions_; }

private:
  void Serve() {
    TDnsQuery builder;
    while (!stop_) {
      std::string data, from;
      uint16_t fromPort = 0;
      if (socket_.ReceiveFrom(data, 50, from, fromPort) != 0 || data.size() < 12) continue;
      std::string name;
      const size_t after = TDnsQuery::DecodeName(data, 12, name, false);
      if (after == 0 || after + 4 > data.size()) continue;
      ++questions_;
      const int next = std::atoi(name.c_str() + 1) + 1;  // "cN.slow.test"
      const std::string text = "v=spf1 include:c" + std::to_string(next) + ".slow.test -all";
      const std::string txt = std::string(1, char(text.size())) + text;
      const int32_t id = (uint8_t(data[0]) << 8) | uint8_t(data[1]);
      std::string reply = builder.BuildHeader(id, 16, 1, 1, 1, 0, 0) + data.substr(12, after + 4 - 12) +
                          builder.BuildResourceRecord(name, kDnsTypeTXT, 1, 0, txt);
      reply[3] = char(0x80);  // recursion available, code 0
      clock_.Advance(kAnswerLateMicros);
      socket_.SendTo(from, fromPort, reply);
    }
  }

  platform::FakeClock& clock_;
  platform::UdpSocket socket_;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

std::vector<std::string> gBudgetLines;
void KeepBudgetLine(const std::string& line) { gBudgetLines.push_back(line); }

// The slow zone on the test's clock, the resolver asking it and the bound's
// log lines kept in gBudgetLines; the resolver and the log put back after.
class SPFBounds : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(chain.ok());
    ResetDNSFailureStateForTest();
    SetDNSResolverConfig(chain.address(), 5, false, 1);
    gBudgetLines.clear();
    before_ = SetDnsBudgetLogger(KeepBudgetLine);
    set_ = true;
  }
  void TearDown() override {
    if (!set_) return;
    SetDnsBudgetLogger(before_);
    SetDNSResolverConfig("", 3, false, 1);
  }

  platform::FakeClock clock;
  platform::ScopedClock scoped{clock};
  SlowIncludeChain chain{clock};

private:
  TDnsBudgetLogger before_ = nullptr;
  bool set_ = false;
};

TEST_F(SPFBounds, ALateZoneEndsTheCheckAtItsTimeBound) {
  const uint8_t code = CheckSPF("192.0.2.66", "x@c0.slow.test", "helo.slow.test");
  // Questions are asked while the bound's time lasts: at 0, 3, ... 18 s.
  // Without the bound, the chain ran to the ten-term limit: 11 questions
  // and 33 s (with %{p} macros, hundreds).
  EXPECT_EQ(chain.questions(), int(kSPFMaxMillis / (kAnswerLateMicros / 1000)) + 1);
  EXPECT_EQ(code, kSPFTempError);
  ASSERT_EQ(gBudgetLines.size(), 1u);
  EXPECT_NE(gBudgetLines[0].find("the SPF check"), std::string::npos) << gBudgetLines[0];
}

// The message's bound, spent by its other checks before the SPF check
// asks: no question is sent and the result is a temporary error (the
// receiver's limit, not the sender's record), never the permanent one.
TEST_F(SPFBounds, AMessageBoundSpentElsewhereMakesATemporaryError) {
  struct TCase {
    const char* what;
    bool spendTime;
  };
  for (const TCase& c : {TCase{"questions", false}, TCase{"time", true}}) {
    SCOPED_TRACE(c.what);
    TMessageDnsScope message(true);
    TDnsBudget other("another check", kMessageDnsQueries + 1, 10 * kMessageDnsMillis);
    if (c.spendTime) {
      ASSERT_TRUE(other.Take());
      clock.Advance(kMessageDnsMillis * 1000);
      other.EndQuestion();
    } else {
      for (int32_t i = 0; i < kMessageDnsQueries; ++i) ASSERT_TRUE(other.Take());
    }
    const int asked = chain.questions();
    EXPECT_EQ(CheckSPF("192.0.2.66", "x@c0.slow.test", "helo.slow.test"), kSPFTempError);
    EXPECT_EQ(chain.questions(), asked);
  }
}

}  // namespace
