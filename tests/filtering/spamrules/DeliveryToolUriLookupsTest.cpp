// tolvane-delivery sa-score against dnsmasq, as a sender would write a
// message: URLs of many hosts that all resolve to one address. A URI rule
// that resolves its hosts asks a bounded number of questions, however many
// URLs the message holds; the bound is seen in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/Dnsmasq.h"
#include "support/TestDnsBudget.h"
#include "support/TestSupport.h"

namespace {

// Every name under same.test has the one address 192.0.2.60; the list
// holds nothing.
const std::vector<std::string> kUriZone = {"--local=/same.test/", "--local=/urilist.test/",
                                          "--address=/same.test/192.0.2.60"};

class DeliveryToolUriLookups : public deliverytest::DeliveryToolTest {
protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testsupport::TempDir>("tool-uri-lookups");
    dns_ = std::make_unique<dnstest::Dnsmasq>(dir_->path(), kUriZone);
  }
  static void TearDownTestSuite() {
    dns_.reset();
    dir_.reset();
  }
  void SetUp() override {
    DeliveryToolTest::SetUp();
    ASSERT_TRUE(dns_->ok()) << dns_->error();
    rules.Put("20_uri.cf",
              "uridnsbl URI_SAME urilist.test. A\n"
              "body URI_SAME eval:check_uridnsbl('URI_SAME')\n"
              "score URI_SAME 1\n");
    rules.Put("local.cf", "use_bayes 0\nuse_surbl 1\nrequired_hits 5\n");
  }
  std::vector<std::string> SentSince(size_t since) {
    TDnsQuery q;
    q.server = dns_->address();
    const std::string mark = "mark" + std::to_string(++marks_) + ".urilist.test";
    q.QueryA(TestDnsBudget(), mark);
    std::vector<std::string> sent = dns_->QueriesAfter(since, mark);
    if (!sent.empty()) sent.pop_back();
    return sent;
  }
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

  testsupport::TempDir rules{"uri-lookup-rules"};
  testsupport::TempDir work{"uri-lookup-work"};
  static std::unique_ptr<testsupport::TempDir> dir_;
  static std::unique_ptr<dnstest::Dnsmasq> dns_;
  int marks_ = 0;
};
std::unique_ptr<testsupport::TempDir> DeliveryToolUriLookups::dir_;
std::unique_ptr<dnstest::Dnsmasq> DeliveryToolUriLookups::dns_;

TEST_F(DeliveryToolUriLookups, TheMessagesUrlsCannotChooseTheQuestions) {
  for (const int hosts : {5, 200}) {
    std::string body = "Received: from relay (relay [192.0.2.7]) by mx\r\nSubject: links\r\n\r\n";
    for (int i = 0; i < hosts; ++i) body += "http://h" + std::to_string(i) + ".same.test/\r\n";
    work.Put("msg.eml", body);
    const size_t since = dns_->Queries().size();
    const testsupport::ToolResult r =
        Run({"--spam", "SpamAssassinRulesPath=" + rules.Sys(""), "--set", "40=" + dns_->address(), "--ctx",
             "file=" + work.Sys("msg.eml"), "sa-score", "--param", "ip=192.0.2.7"});
    const std::vector<std::string> sent = SentSince(since);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "score=0.00\nhits=\n") << r.err;
    size_t resolved = 0, listed = 0;
    for (const std::string& q : sent) {
      resolved += q.find(".same.test from") != std::string::npos;
      listed += q.find(".urilist.test from") != std::string::npos;
    }
    // Each host is resolved, up to the rule's twenty; their one address
    // is asked of the list once.
    EXPECT_EQ(resolved, size_t(std::min(hosts, 20))) << hosts << "\n" << testsupport::Joined(sent);
    EXPECT_EQ(listed, 1u) << hosts;
  }
  // The bound reached by the larger message is named once.
  const std::vector<std::string> lines = DnsUsedUpLines();
  ASSERT_EQ(lines.size(), 1u) << testsupport::Joined(lines);
  EXPECT_NE(lines[0].find("urilist.test"), std::string::npos) << lines[0];
}

}  // namespace
