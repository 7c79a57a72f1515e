// tolvane-delivery spf against dnsmasq, as a sender with a zone of its own
// would try it: a record whose %{p} macros, in address terms and in
// domain arguments, would have one check ask hundreds of questions. The
// questions are counted in dnsmasq's query log; the check's time is its
// questions times the configured wait, never past its own bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "filtering/auth/SPFCheck.h"
#include "support/Dnsmasq.h"
#include "support/SPFZone.h"
#include "support/TestDnsBudget.h"

namespace {

// n address terms whose argument is the %{p} macro, split into TXT strings
// of at most 255 characters (a record's strings are read joined).
std::vector<std::string> PTermStrings(const std::string& head, int n, const std::string& term) {
  std::vector<std::string> strings;
  std::string current = head;
  for (int i = 0; i < n; ++i) {
    if (current.size() + term.size() > 250) {
      strings.push_back(current);
      current.clear();
    }
    current += term;
  }
  strings.push_back(current + "-all");
  return strings;
}

std::string TxtRecord(const std::string& name, const std::vector<std::string>& strings) {
  std::string out = "--txt-record=" + name;
  for (const std::string& s : strings) out += "," + s;
  return out;
}

// The flood: ten includes, each holding forty ip4:%{p} terms, and twenty
// more in the record itself; every record fits a 512-byte reply. And a
// record of %{p} in domain arguments (a:%{p}.w.evil.test), each term a PTR
// question, an A question to validate the name it gives and the term's own
// A question. The IP's PTR name has an address (not the IP's: %{p} is
// "unknown") and every name under w.evil.test one, so no lookup is void.
std::vector<std::string> FloodZone() {
  std::vector<std::string> o = {"--local=/evil.test/", "--ptr-record=66.2.0.192.in-addr.arpa,p66.evil.test",
                                "--host-record=p66.evil.test,192.0.2.250", "--address=/w.evil.test/192.0.2.251"};
  std::string includes = "v=spf1 ";
  for (int i = 0; i < 10; ++i) {
    includes += "include:i" + std::to_string(i) + ".evil.test ";
    o.push_back(TxtRecord("i" + std::to_string(i) + ".evil.test", PTermStrings("v=spf1 ", 40, "ip4:%{p} ")));
  }
  o.push_back(TxtRecord("flood.evil.test", PTermStrings(includes, 20, "ip4:%{p} ")));
  o.push_back(TxtRecord("pterms.evil.test", PTermStrings("v=spf1 ", 12, "a:%{p}.w.evil.test ")));
  return o;
}

class DeliveryToolSPFBounds : public deliverytest::DeliveryToolTest {
protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testsupport::TempDir>("tool-spf-bounds");
    dns_ = std::make_unique<dnstest::Dnsmasq>(dir_->path(), FloodZone());
  }
  static void TearDownTestSuite() {
    dns_.reset();
    dir_.reset();
  }
  void SetUp() override {
    DeliveryToolTest::SetUp();
    ASSERT_TRUE(dns_->ok()) << dns_->error();
  }
  // The questions dnsmasq received since `since`, once a mark asked after
  // them has come.
  std::vector<std::string> SentSince(size_t since) {
    TDnsQuery q;
    q.server = dns_->address();
    const std::string mark = "mark" + std::to_string(++marks_) + ".evil.test";
    q.QueryA(TestDnsBudget(), mark);
    std::vector<std::string> sent = dns_->QueriesAfter(since, mark);
    if (!sent.empty()) sent.pop_back();
    return sent;
  }
  // The log lines of the installation naming a check whose DNS work was
  // used up.
  std::vector<std::string> DnsUsedUpLines() const {
    std::vector<std::string> lines;
    for (const auto& e : std::filesystem::recursive_directory_iterator(InstallArg())) {
      if (!e.is_regular_file() || e.path().extension() != ".log") continue;
      std::istringstream text(testsupport::ReadWholeFile(e.path().string()));
      for (std::string line; std::getline(text, line);)
        if (line.find("The DNS work of") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  static std::unique_ptr<testsupport::TempDir> dir_;
  static std::unique_ptr<dnstest::Dnsmasq> dns_;
  int marks_ = 0;
};
std::unique_ptr<testsupport::TempDir> DeliveryToolSPFBounds::dir_;
std::unique_ptr<dnstest::Dnsmasq> DeliveryToolSPFBounds::dns_;

size_t QuestionsOfKind(const std::vector<std::string>& sent, const std::string& kind) {
  return size_t(std::count_if(sent.begin(), sent.end(),
                              [&](const std::string& q) { return q.rfind("query[" + kind + "]", 0) == 0; }));
}

TEST_F(DeliveryToolSPFBounds, MacrosOfTheSenderCannotMultiplyTheQuestions) {
  struct Case {
    const char* sender;
    int code;          // what the check answers
    size_t questions;  // all it may ask
    size_t ptr;        // PTR questions among them
  } cases[] = {
      // %{p} stands only in a domain argument: the address terms ask nothing
      // (431 questions before, 420 of them PTR). The record's own TXT and
      // one an include; the address terms then match nothing and -all fails.
      {"x@flood.evil.test", 3, 11, 0},
      // Each %{p} lookup is one of the ten DNS-querying terms: five a:%{p}
      // terms (a PTR, the name's A and the term's A each) reach the limit,
      // the sixth's macro passes it: the permanent error, code 0 (22
      // questions before, 11 of them PTR: the limit was reached by the a
      // terms alone).
      {"x@pterms.evil.test", 0, 1 + 3 * kSPFMaxDNSTerms / 2, kSPFMaxDNSTerms / 2},
  };
  for (const Case& c : cases) {
    const size_t since = dns_->Queries().size();
    // The answer cache off, as answers with TTL 0 would leave it.
    const testsupport::ToolResult r = Run(
        {"--set", "40=" + dns_->address(), "--set", "230=0", "spf", "192.0.2.66", c.sender, "helo.evil.test"});
    const std::vector<std::string> sent = SentSince(since);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(c.code) + "\n") << c.sender;
    EXPECT_EQ(sent.size(), c.questions) << c.sender << "\n" << testsupport::Joined(sent);
    EXPECT_EQ(QuestionsOfKind(sent, "PTR"), c.ptr) << c.sender;
    // The check's time is these questions, each waiting at most the
    // configured time, and never past its own bound (SPFBoundsTest).
    EXPECT_LE(sent.size(), size_t(kSPFMaxQueries));
  }
  // The limit passed is seen: one log line, naming the check.
  const std::vector<std::string> lines = DnsUsedUpLines();
  ASSERT_EQ(lines.size(), 1u) << testsupport::Joined(lines);
  EXPECT_NE(lines[0].find("the SPF check"), std::string::npos) << lines[0];
}

}  // namespace
