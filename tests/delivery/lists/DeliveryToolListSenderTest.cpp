// tolvane-delivery's list-sender command on a real installation: members-only
// lists asked about the context's sender, by member file, by account and by
// database with the back end missing; and bad use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/AccountTestSupport.h"
#include "support/ToolSupport.h"

namespace {

using LS = TUserSettings::List;
using testsupport::ToolResult;

class DeliveryToolListSender : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    AddJoe();
    AddList("news", 0, "lists\\news.txt");
    AddList("staff", 1, "");
    AddList("db", 5, "lists.db,,,list=news;;members,email,flags");
  }
  void AddList(const std::string& alias, uint8_t source, const std::string& memberFile) {
    TUserSettings l = accounttest::OfType(kAccountList, alias);
    LS::kMemberSource.Set(l.bytes, source);
    LS::kMemberFile.Set(l.bytes, memberFile);
    ASSERT_GE(AddUser("local.test", l.bytes.data(), int32_t(kUserSettingsSize)), 0);
  }
};

TEST_F(DeliveryToolListSender, AnswersForSendersAndSources) {
  std::filesystem::create_directories(deliverytest::LinuxForm(GetConfigDir()) + "lists");
  std::ofstream(deliverytest::LinuxForm(GetConfigDir()) + "lists/news.txt", std::ios::binary)
      << "joe@local.test;1\r\n*@LOCAL.test;2\r\nzed@remote.test;1\r\n";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"a later pattern line allows joe", {"--ctx", "sender=<Joe@Local.test>", "list-sender", "news@local.test"},
       "1\n"},
      {"receive-only member", {"--ctx", "sender=<zed@remote.test>", "list-sender", "news@local.test"}, "0\n"},
      {"account of the list's domain", {"--ctx", "sender=<joe@local.test>", "list-sender", "staff@local.test"},
       "1\n"},
      {"no account", {"--ctx", "sender=<zed@remote.test>", "list-sender", "staff@local.test"}, "0\n"},
      // Rewritten senders are taken as the sender they stand for.
      {"joe behind a forwarder",
       {"--ctx", "sender=<SRS0=1f2e=264=local.test=joe@fwd.test>", "list-sender", "news@local.test"}, "1\n"},
      {"joe behind two forwarders",
       {"--ctx", "sender=<SRS1=aa=fwd.test==bb=9=Local.Test=Joe@second.test>", "list-sender", "news@local.test"},
       "1\n"},
      // Only the member file check turns the sender back; the account
      // sources look the envelope sender up as it is.
      {"joe behind a forwarder, account source",
       {"--ctx", "sender=<SRS0=1f2e=264=local.test=joe@fwd.test>", "list-sender", "staff@local.test"}, "0\n"},
      {"receive-only member behind a forwarder",
       {"--ctx", "sender=<SRS0+h+1+remote.test+zed@fwd.test>", "list-sender", "news@local.test"}, "0\n"},
      {"database back end missing",
       {"--missing", "db.dll", "--ctx", "sender=<joe@local.test>", "list-sender", "db@local.test"},
       "0\n"},
  };
  for (const auto& c : cases) {
    const ToolResult t = Run(c.args);
    EXPECT_EQ(t.code, 0) << c.what << ": " << t.err;
    EXPECT_EQ(t.out, c.out) << c.what;
  }
  // The temporary folder holds no export afterwards.
  const std::string temp = deliverytest::LinuxForm(InstallSys()) + "temp";
  if (std::filesystem::exists(temp)) {
    EXPECT_TRUE(std::filesystem::is_empty(temp));
  }

  const ToolResult unknown = Run({"list-sender", "nolist@local.test"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("nolist@local.test"), std::string::npos) << unknown.err;
  const ToolResult notList = Run({"list-sender", "joe@local.test"});
  EXPECT_EQ(notList.code, 1);
  const ToolResult bad = Run({"list-sender"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err, "");
}

}  // namespace
