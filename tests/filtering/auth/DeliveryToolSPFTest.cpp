// tolvane-delivery spf against dnsmasq on loopback, the DNS servers given
// as setting 40, with pyspf's codes beside the tool's.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/Dnsmasq.h"
#include "support/SPFZone.h"

namespace {

class DeliveryToolSPF : public deliverytest::DeliveryToolTest {
protected:
  static void SetUpTestSuite() {
    spfDnsDir_ = std::make_unique<testsupport::TempDir>("tool-spf");
    spfDns_ = std::make_unique<dnstest::Dnsmasq>(spfDnsDir_->path(), spftest::ZoneOptions());
  }
  static void TearDownTestSuite() {
    spfDns_.reset();
    spfDnsDir_.reset();
  }
  void SetUp() override {
    DeliveryToolTest::SetUp();
    ASSERT_TRUE(spfDns_->ok()) << spfDns_->error();
  }
  testsupport::ToolResult Spf(const spftest::Question& q) {
    return Run({"--set", "40=" + spfDns_->address(), "spf", q.ip, q.sender, q.helo});
  }

  static std::unique_ptr<testsupport::TempDir> spfDnsDir_;
  static std::unique_ptr<dnstest::Dnsmasq> spfDns_;
};
std::unique_ptr<testsupport::TempDir> DeliveryToolSPF::spfDnsDir_;
std::unique_ptr<dnstest::Dnsmasq> DeliveryToolSPF::spfDns_;

TEST_F(DeliveryToolSPF, PrintsTheCodePySPFGives) {
  const std::vector<spftest::Question> questions = {
      {"192.0.2.1", "x@basic.spf.test", "helo.test"},  {"192.0.2.2", "x@basic.spf.test", ""},
      {"192.0.2.31", "x@mx.spf.test", ""},              {"203.0.113.5", "x@exists.spf.test", ""},
      {"192.0.2.41", "x@victim.spf.test", ""},          {"192.0.2.99", "x@eleven.spf.test", ""},
      {"192.0.2.1", "x@nospf.spf.test", ""},            {"198.51.100.1", "x@plus.spf.test", ""},
      {"192.0.2.1", "", "basic.spf.test"},
  };
  std::string output;
  const std::vector<int> reference = spftest::PySPFCodes(spfDns_->port(), questions, output);
  ASSERT_EQ(reference.size(), questions.size()) << output;
  for (size_t i = 0; i < questions.size(); ++i) {
    const testsupport::ToolResult r = Spf(questions[i]);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(reference[i]) + "\n") << questions[i].ip << " " << questions[i].sender;
  }
}

TEST_F(DeliveryToolSPF, EmptyNamesAndBadUse) {
  testsupport::ToolResult r = Spf({"192.0.2.1", "", ""});
  EXPECT_EQ(r.out, "0\n");
  r = Spf({"", "x@basic.spf.test", ""});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "6\n") << "an empty IP matches no address term";
  r = Run({"spf", "192.0.2.1", "x@basic.spf.test"});
  EXPECT_EQ(r.code, 2);
}

}  // namespace
