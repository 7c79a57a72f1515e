// tolvane-delivery's dispatch and deliver commands on static route accounts
// of an installation made through the exports: a relay-host route writes
// the queue file for the recipient's own address after the copy, and a
// local route whose own address leads back to itself copies and queues
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_route_test {

namespace fs = std::filesystem;
using R = TUserSettings::Route;
using testsupport::ReadWholeFile;
using testsupport::ToolResult;

constexpr char kMessage[] = "From: a@far.test\r\nTo: someone@local.test\r\nSubject: s\r\n\r\nbody\r\n";

class DeliveryToolRoute : public deliverytest::DeliveryToolTest {
protected:
  // Adds the route account alias@local.test.
  void AddRoute(const std::string& alias, uint8_t mode, const std::string& target, bool keep,
                const std::string& copyTo) {
    TUserSettings r = accounttest::OfType(kAccountRoute, alias);
    R::kMode.Set(r.bytes, mode);
    R::kTarget.Set(r.bytes, target);
    R::kConditionMode.Set(r.bytes, 2);
    R::kKeepRecipients.Set(r.bytes, keep);
    R::kCopyTo.Set(r.bytes, copyTo);
    ASSERT_GE(AddUser("local.test", r.bytes.data(), int32_t(kUserSettingsSize)), 0);
  }
  // The texts of the outgoing queue files (installation and work area);
  // the files are removed.
  std::vector<std::string> TakeQueue() {
    std::vector<std::string> out;
    for (const std::string& root : {InstallArg(), work.Lx("")})
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path().parent_path().filename() == "_outgoing") {
          out.push_back(ReadWholeFile(e.path().string()));
          fs::remove(e.path());
        }
    return out;
  }
  // The copies in the work area's mail root folder "copies".
  size_t TakeCopies() {
    size_t n = 0;
    if (!fs::exists(work.Lx("mail/copies"))) return 0;
    for (const auto& e : fs::directory_iterator(work.Lx("mail/copies")))
      if (e.is_regular_file() && e.path().filename() != "size.dat") {
        EXPECT_EQ(ReadWholeFile(e.path().string()), kMessage);
        fs::remove(e.path());
        ++n;
      }
    return n;
  }
  std::vector<std::string> Context() {
    work.Put("m.eml", kMessage);
    fs::create_directories(work.Lx("temp"));
    return {"--set", "23=" + work.Sys("mail/"), "--set", "22=" + work.Sys("temp/"), "--ctx",
            "file=" + work.Sys("m.eml"), "--ctx", "sender=<a@far.test>"};
  }
  testsupport::TempDir work{"tolvane-dtool-route"};
};

TEST_F(DeliveryToolRoute, RelayHostRouteByDispatch) {
  AddRoute("relay", 2, "smarthost.far.test", false, "copies\\");
  std::vector<std::string> args = Context();
  for (const char* a : {"--ctx", "rcpts=<x@far.test>;<relay@local.test>;", "dispatch", "relay@local.test", "1"})
    args.push_back(a);
  const ToolResult t = Run(args);
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "1\n");
  EXPECT_EQ(TakeCopies(), 1u);
  const std::vector<std::string> queued = TakeQueue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(queued[0].find("Host: smarthost.far.test\r\n"), std::string::npos) << queued[0];
  EXPECT_NE(queued[0].find("From: <a@far.test>\r\nTo: <relay@local.test>\r\n"), std::string::npos) << queued[0];
  EXPECT_TRUE(fs::is_empty(work.Lx("temp")));
}

TEST_F(DeliveryToolRoute, LocalRouteToItselfByDeliver) {
  AddRoute("loop", 4, "", true, "copies\\");
  std::vector<std::string> args = Context();
  for (const char* a : {"deliver", "loop@local.test", "--direct"}) args.push_back(a);
  const ToolResult t = Run(args);
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "1\n");
  EXPECT_EQ(TakeCopies(), 1u);
  const std::vector<std::string> queued = TakeQueue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].find("Host: "), std::string::npos) << queued[0];
  EXPECT_NE(queued[0].find("From: <a@far.test>\r\nTo: <loop@local.test>\r\n"), std::string::npos) << queued[0];
  EXPECT_EQ(ReadWholeFile(work.Lx("m.eml")), kMessage);
  EXPECT_TRUE(fs::is_empty(work.Lx("temp")));
}

}  // namespace delivery_tool_route_test
