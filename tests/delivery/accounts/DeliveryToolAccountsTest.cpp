// tolvane-delivery's dispatch command on an installation made through the
// exports: a user gets the message stored with its recipient's priority
// (read by Python), an unknown address gets 0, a bad index is bad use.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_accounts_test {

namespace fs = std::filesystem;
using testsupport::ToolResult;

// The message files stored below folder.
std::vector<std::string> StoredBelow(const std::string& folder) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string ext = it->path().extension().string();
    if (it->is_regular_file() && (ext == ".tmp" || ext == ".imap") &&
        it->path().string().find("/joe/") != std::string::npos)
      out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DeliveryToolAccounts : public deliverytest::DeliveryToolTest {
protected:
  testsupport::TempDir work{"tolvane-dtool-accounts"};
};

TEST_F(DeliveryToolAccounts, DispatchCommand) {
  AddJoe();
  work.Put("m.eml", "Subject: s\r\n\r\nbody\r\n");
  fs::create_directories(work.Lx("temp"));
  // Recipient 1 asks for priority 5 (flags 0x16); the edit's copy goes to
  // the temporary folder given.
  ToolResult t = Run({"--set", "22=" + work.Sys("temp/"), "--ctx", "file=" + work.Sys("m.eml"), "--ctx",
                      "rcpts=<x@far.test>;<joe@local.test>;", "--attr", "1:1=22", "dispatch", "joe@local.test", "1"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "1\n");
  const std::vector<std::string> stored = StoredBelow(InstallArg());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(deliverytest::RunPython("import sys, email\n"
                                    "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                                    "print(m['X-Priority'], m['Subject'], m.get_payload().strip())\n",
                                    {stored[0]}),
            "5 s body\n");

  t = Run({"--ctx", "file=" + work.Sys("m.eml"), "dispatch", "nobody@local.test"});
  EXPECT_EQ(t.out, "0\n") << t.err;
  t = Run({"--ctx", "file=" + work.Sys("m.eml"), "dispatch", "joe@local.test", "x"});
  EXPECT_EQ(t.code, 2);
  EXPECT_EQ(StoredBelow(InstallArg()).size(), 1u);
  EXPECT_TRUE(fs::is_empty(work.Lx("temp")));
}

}  // namespace delivery_tool_accounts_test
