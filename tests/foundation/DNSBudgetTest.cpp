// The bound of one message over the budgets of its checks, on the fake
// clock: every check's questions count in it, a check refused there is
// used up (and counted) like one past its own bound, and the message's one
// log line names them all.
#include "foundation/DNSBudget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Clock.h"

namespace {

std::vector<std::string> gMessageDnsLines;
void KeepMessageDnsLine(const std::string& line) { gMessageDnsLines.push_back(line); }

class MessageDnsBound : public testing::Test {
protected:
  void SetUp() override {
    gMessageDnsLines.clear();
    before_ = SetDnsBudgetLogger(KeepMessageDnsLine);
  }
  void TearDown() override { SetDnsBudgetLogger(before_); }

  platform::FakeClock clock_;
  platform::ScopedClock scoped_{clock_};
  TDnsBudgetLogger before_ = nullptr;
};

// Many checks, each well within its own bound, share the message's count
// of questions: the first refused is the one past it, and every check
// after it is refused too.
TEST_F(MessageDnsBound, ChecksShareTheMessagesQuestions) {
  {
    TMessageDnsScope message(true);
    int32_t taken = 0;
    int refusedChecks = 0;
    for (int check = 0; check < 2 * kMessageDnsQueries / 10; ++check) {
      TDnsBudget dns("check " + std::to_string(check), 10, kDnsCheckMillis);
      for (int q = 0; q < 10; ++q)
        if (dns.Take()) {
          ++taken;
          dns.EndQuestion();
        }
      refusedChecks += dns.UsedUp();
    }
    EXPECT_EQ(taken, kMessageDnsQueries);
    EXPECT_EQ(refusedChecks, kMessageDnsQueries / 10);
    EXPECT_EQ(DnsBoundRefusals(), kMessageDnsQueries / 10);
    // The address of a host to connect to is no check of the message: it
    // keeps its own bound only.
    TDnsBudget relay("the address of relay.test", 1, kDnsCheckMillis, false);
    EXPECT_TRUE(relay.Take());
    relay.EndQuestion();
    EXPECT_EQ(DnsBoundRefusals(), kMessageDnsQueries / 10);
    EXPECT_TRUE(gMessageDnsLines.empty());  // logged once, at the message's end
  }
  ASSERT_EQ(gMessageDnsLines.size(), 1u);
  EXPECT_NE(gMessageDnsLines[0].find("the message's own"), std::string::npos) << gMessageDnsLines[0];
  EXPECT_NE(gMessageDnsLines[0].find("check " + std::to_string(kMessageDnsQueries / 10)), std::string::npos);
  EXPECT_EQ(DnsBoundRefusals(), 0);
}

// The message's time is the time its questions waited: a question's
// answer deadline never passes what is left of it, and once it is spent
// the next question of any check is refused.
TEST_F(MessageDnsBound, QuestionsWaitWithinTheMessagesTime) {
  TMessageDnsScope message(true);
  const int64_t waitMicros = kDnsCheckMillis * 1000 / 2;
  int32_t asked = 0;
  for (int check = 0; check < 100; ++check) {
    TDnsBudget dns("slow check", 2, kDnsCheckMillis);
    if (!dns.Take()) break;
    ++asked;
    // The deadline of this question: its own check's, or sooner the
    // message's remaining time.
    EXPECT_LE(dns.Deadline(), platform::MonotonicMicros() + kMessageDnsMillis * 1000);
    const int64_t wait = std::min(waitMicros, dns.Deadline() - platform::MonotonicMicros());
    clock_.Advance(wait);  // each answer comes, just in time
    dns.EndQuestion();
    // Time spent outside the questions (other work) is not the message's.
    clock_.Advance(kMessageDnsMillis * 1000);
  }
  EXPECT_EQ(asked, int32_t(kMessageDnsMillis * 1000 / waitMicros));
  EXPECT_EQ(DnsBoundRefusals(), 1);
}

// Without a message (a check asked on its own), a check's bound logs its
// own line at once, as before.
TEST_F(MessageDnsBound, ACheckAloneLogsItsOwnLine) {
  TDnsBudget dns("the lone check", 1, kDnsCheckMillis);
  EXPECT_TRUE(dns.Take());
  EXPECT_FALSE(dns.Take());
  ASSERT_EQ(gMessageDnsLines.size(), 1u);
  EXPECT_NE(gMessageDnsLines[0].find("the lone check"), std::string::npos);
  EXPECT_EQ(DnsBoundRefusals(), 0);
}

}  // namespace
