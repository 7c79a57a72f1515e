// The fixture of the suites that drive tolvane-delivery's domain-key
// commands against dnsmasq: one key and one DNS server publishing key
// records, made once for a suite and kept for its tests.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/DKIMKeys.h"
#include "support/Dnsmasq.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace dkimtest {

// Suite is the fixture derived from this one: each suite has a key and a
// server of its own. Its SetUpTestSuite calls StartZone.
template <class Suite>
class TDeliveryToolKeyZone : public deliverytest::DeliveryToolTest {
protected:
  // Makes the key (named keyName) in a new folder named folder, then
  // starts dnsmasq with the options zone gives for that key.
  static void StartZone(const std::string& folder, const std::string& keyName,
                        const std::function<std::vector<std::string>(const Key&)>& zone) {
    dir_ = std::make_unique<testsupport::TempDir>(folder);
    key_ = MakeKey(dir_->path(), keyName, 1024);
    dns_ = std::make_unique<dnstest::Dnsmasq>(dir_->path(), zone(key_));
  }
  static void TearDownTestSuite() {
    dns_.reset();
    dir_.reset();
  }
  void SetUp() override {
    DeliveryToolTest::SetUp();
    ASSERT_FALSE(key_.publicKey.empty()) << "openssl did not make a key";
    ASSERT_TRUE(dns_->ok()) << dns_->error();
  }
  // dkim-verify on file (a Linux path) against the suite's server: its verdict.
  std::string Verify(const std::string& file) {
    const testsupport::ToolResult r = Run({"--set", "40=" + dns_->address(), "dkim-verify", file});
    EXPECT_EQ(r.code, 0) << r.err;
    return deliverytest::WithoutLineEnd(r.out);
  }
  // Runs a dkimpy reference (argv) that prints "row pass" or "row fail" for
  // each of its rows: the verdicts, which must be one a row.
  static void RunDkimpy(const std::vector<std::string>& argv, size_t rows, std::vector<std::string>& verdicts) {
    std::string out;
    ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
    for (const std::string& line : dnstest::Lines(out))
      if (line.rfind("row ", 0) == 0) verdicts.push_back(line.substr(4));
    ASSERT_EQ(verdicts.size(), rows) << out;
  }

  static inline std::unique_ptr<testsupport::TempDir> dir_;
  static inline std::unique_ptr<dnstest::Dnsmasq> dns_;
  static inline Key key_;
};

}  // namespace dkimtest
