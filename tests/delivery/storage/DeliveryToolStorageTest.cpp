// tolvane-delivery's mailbox storage commands, each run once on a real
// installation: the store for an account (the file it names holds the
// message un-stuffed), the account-folder delivery, the IMAP-layout file,
// the archive copy, the archive address test and the copy into a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/ApiTestSupport.h"
#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_storage_test {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;
using testsupport::ToolResult;

using deliverytest::LinuxForm;

class DeliveryToolStorage : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    AddJoe([](TUserSettings& joe) { TUserSettings::User::kMailboxType.Set(joe.bytes, 2); });
  }
  testsupport::TempDir work{"tolvane-dtool-storage"};
};

TEST_F(DeliveryToolStorage, EachCommandOnce) {
  const std::string message = "Subject: s\r\n\r\n..dot\r\n.\r\n";
  const std::string unstuffed = "Subject: s\r\n\r\n.dot\r\n\r\n";
  work.Put("m.eml", message);
  // Archive patterns are read at the load with setting 438 on.
  ASSERT_TRUE(SetConfigFromText(438, "1"));
  ASSERT_EQ(SaveConfig(), 0);
  fs::create_directories(LinuxForm(GetConfigDir()));
  {
    std::ofstream(LinuxForm(GetConfigDir()) + "archivedomains.dat") << "Local.TEST\r\n";
  }

  ToolResult t = Run({"--ctx", "file=" + work.Sys("m.eml"), "store", "joe@local.test", "--folder", "Nope",
                      "--flags", "31", "--is-spam"});
  ASSERT_EQ(t.code, 0) << t.err;
  ASSERT_EQ(t.out.substr(0, 2), "1\n");
  const std::string stored = t.out.substr(2, t.out.size() - 3);
  EXPECT_TRUE(stored.ends_with("-0000001F.imap")) << stored;
  EXPECT_NE(stored.find("\\inbox\\"), std::string::npos) << stored;
  EXPECT_EQ(ReadWholeFile(LinuxForm(stored)), unstuffed);

  t = Run({"--ctx", "file=" + work.Sys("m.eml"), "account-folder", "nobody@local.test", "inbox"});
  EXPECT_EQ(t.out, "0\n") << t.err;

  t = Run({"imap-file", work.Sys("box/a.imap"), work.Sys("m.eml")});
  EXPECT_EQ(t.out, "1\n") << t.err;
  EXPECT_EQ(ReadWholeFile(work.Lx("box/a.imap")), unstuffed);

  t = Run({"--set", "154=" + work.Sys("arch/"), "archive", work.Sys("box/a.imap"), work.Sys("elsewhere/"),
           "joe@local.test"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(ReadWholeFile(work.Lx("arch/local.test/joe/a.imap")), unstuffed);

  t = Run({"archived", "joe@local.test"});
  EXPECT_EQ(t.out, "1\n") << t.err;

  t = Run({"copy-to-folder", work.Sys("m.eml"), work.Sys("copies/"), "--name", work.Sys("copies/c.tmp")});
  EXPECT_EQ(t.out, "1\n") << t.err;
  EXPECT_EQ(ReadWholeFile(work.Lx("copies/c.tmp")), message);
}

}  // namespace delivery_tool_storage_test
