// tolvane-delivery's address-list commands on a real installation: each
// command's answer for a context the options build, and bad use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/ApiTestSupport.h"
#include "core/DomainUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace {

using testsupport::ToolResult;

// Writes small address lists into the installation and asks the tool about them with match, tarpit
// and in-list. A printed 0 stands for a match, and for tarpit it means that the sender is
// bypassed.
class DeliveryToolLists : public deliverytest::DeliveryToolTest {};

TEST_F(DeliveryToolLists, MatchTarpitAndInList) {
  // The first case can match only through the r: line, since zed is not local. The second can
  // match only through {more.dat}, whose l: line takes local senders, so it fails if the include
  // is not followed.
  install_.Put("config/bypass.dat", "# bypass\nr:fay@far.test\n{more.dat}\n");
  install_.Put("config/more.dat", "l:\n");
  install_.Put("config/tarpitbypass.dat", "s:*@remote.test\n");
  const std::string list = install_.Sys("config/bypass.dat");
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"single address matches", {"--ctx", "sender=<zed@remote.test>", "match", list, "--single", "fay@far.test"}, "0\n"},
      {"local sender through the include", {"--ctx", "sender=<ann@local.test>", "match", list}, "0\n"},
      {"tarpit bypassed for the sender", {"--ctx", "sender=<zed@remote.test>", "tarpit"}, "0\n"},
      {"tarpit applies", {"--ctx", "sender=<ann@local.test>", "tarpit"}, "1\n"},
      {"address in the list", {"in-list", "fay@far.test", list}, "0\n"},
  };
  for (const auto& c : cases) {
    const ToolResult t = Run(c.args);
    EXPECT_EQ(t.code, 0) << c.what << ": " << t.err;
    EXPECT_EQ(t.out, c.out) << c.what;
  }
  // An option that lacks its value is refused with exit code 2.
  const ToolResult bad = Run({"match", list, "--single"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err, "");
}

}  // namespace
